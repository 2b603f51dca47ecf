// Reading an HTTP proxy's answer to CONNECT byte by byte, so that no byte of the tunnel after the
// blank line is consumed. The upstream is untrusted: lines and the whole header are bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrl::endpoint {

inline constexpr std::size_t kMaxReplyLine = 8 * 1024;
inline constexpr std::size_t kMaxReplyHeader = 64 * 1024;

// True for a status line with " 200 " anywhere, or one that ends with " 200" once trimmed.
bool connectStatusOk(std::string_view statusLine);

class ConnectReplyReader {
 public:
  enum class State { kNeedMore, kEstablished, kFailed };

  // Feeds one byte; once the state is no longer kNeedMore it stays as it is.
  State feed(char byte);
  // End of stream before the blank line: the line gathered so far counts as a last line.
  State finish();
  State state() const { return state_; }
  // When failed: "upstream CONNECT: <status line>" or the limit that was passed.
  const std::string& error() const { return error_; }

 private:
  State endLine();
  State fail(std::string message);

  State state_ = State::kNeedMore;
  bool haveStatus_ = false;
  std::string line_;
  std::size_t total_ = 0;
  std::string error_;
};

}  // namespace qrl::endpoint

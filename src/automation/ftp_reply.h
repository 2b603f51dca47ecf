// What an FTP server sends on the control connection, read without trusting it: replies assembled byte
// by byte within a size bound, their text made printable, and the port of a passive-mode answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrl::automation {

struct FtpReply {
  int code = 0;      // the three digits of the first line, 0 to 999
  std::string text;  // every line, joined by spaces, made printable
};

// One reply, single-line ("220 ready") or multi-line ("220-first", ..., "220 last"), as its bytes arrive.
// A line ends at LF (a CR before it is dropped). The reply fails when its first line does not start with
// three digits, when a line grows past kMaxLine, or when the reply takes more than its bound in bytes.
class FtpReplyReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };
  static constexpr std::size_t kMaxLine = 4096;

  explicit FtpReplyReader(std::size_t maxReplyBytes = 16 * 1024) : maxReplyBytes_(maxReplyBytes) {}

  // Takes the next byte; feeding after the reply is done or failed changes nothing.
  State feed(char c);
  State state() const { return state_; }
  // Valid once done.
  const FtpReply& reply() const { return reply_; }
  // Why the reply failed; empty otherwise.
  const std::string& error() const { return error_; }

 private:
  State endLine();
  State fail(std::string why);

  std::size_t maxReplyBytes_;
  std::size_t consumed_ = 0;  // bytes taken, line ends included
  State state_ = State::kNeedMore;
  std::string raw_;   // the finished lines, each followed by '\n'
  std::string line_;  // the line being read
  std::optional<int> firstCode_;
  FtpReply reply_;
  std::string error_;
};

// Server text shown to the user: invalid UTF-8 becomes U+FFFD, control bytes become spaces.
std::string printableReply(std::string_view raw);

// The port of "229 Entering Extended Passive Mode (|||6446|)"; none when the answer is malformed.
std::optional<std::uint16_t> epsvPort(std::string_view text);
// The port of "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"; the address part is not used.
std::optional<std::uint16_t> pasvPort(std::string_view text);

}  // namespace qrl::automation

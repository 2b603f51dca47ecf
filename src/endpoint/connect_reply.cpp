/*
 * Judges an upstream's CONNECT reply as its bytes arrive. Bytes gather into a line until a line
 * feed; the first line is tested as the status, and later ones are dropped until a blank one
 * establishes the tunnel.
 */
#include "endpoint/connect_reply.h"

#include "base/strings.h"

namespace qrl::endpoint {

bool connectStatusOk(std::string_view statusLine) {
  if (statusLine.find(" 200 ") != std::string_view::npos) return true;
  const std::string_view trimmed = trimSpace(statusLine);
  // Covers a status line without a reason phrase: "HTTP/1.1 200" has no space after the code, so
  // the search above misses it.
  return trimmed.size() >= 4 && trimmed.substr(trimmed.size() - 4) == " 200";
}

ConnectReplyReader::State ConnectReplyReader::fail(std::string message) {
  error_ = std::move(message);
  state_ = State::kFailed;
  return state_;
}

ConnectReplyReader::State ConnectReplyReader::feed(char byte) {
  if (state_ != State::kNeedMore) return state_;
  if (++total_ > kMaxReplyHeader) return fail("upstream CONNECT: reply header too long");
  if (byte == '\n') return endLine();
  if (byte == '\r') return state_;
  if (line_.size() >= kMaxReplyLine) return fail("upstream CONNECT: reply line too long");
  line_ += byte;
  return state_;
}

ConnectReplyReader::State ConnectReplyReader::finish() {
  if (state_ != State::kNeedMore) return state_;
  // An unterminated status line is still judged, so a refusal is reported with its own text
  // instead of the general message below.
  if (!line_.empty()) endLine();
  if (state_ != State::kNeedMore) return state_;
  return fail("upstream CONNECT: unexpected end of reply");
}

ConnectReplyReader::State ConnectReplyReader::endLine() {
  std::string line = std::move(line_);
  line_.clear();
  if (!haveStatus_) {
    haveStatus_ = true;
    if (!connectStatusOk(line)) return fail("upstream CONNECT: " + std::string(trimSpace(line)));
    return state_;
  }
  if (trimSpace(line).empty()) state_ = State::kEstablished;
  return state_;
}

}  // namespace qrl::endpoint

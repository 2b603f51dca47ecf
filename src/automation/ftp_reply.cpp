#include "automation/ftp_reply.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace qrl::automation {
namespace {

std::optional<int> replyCode(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Up to five digits and nothing else, 1 to 65535.
std::optional<std::uint16_t> portOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string printableReply(std::string_view raw) {
  std::string clean = utf8::sanitize(raw);
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return clean;
}

FtpReplyReader::State FtpReplyReader::feed(char c) {
  if (state_ != State::kNeedMore) return state_;
  // Every byte counts towards the bound, line ends included: a stream of empty lines is no cheaper.
  if (++consumed_ > maxReplyBytes_) return fail("reply too long");
  if (c == '\n') return endLine();
  line_.push_back(c);
  if (line_.size() > kMaxLine) return fail("reply too long");
  return state_;
}

FtpReplyReader::State FtpReplyReader::fail(std::string why) {
  error_ = std::move(why);
  state_ = State::kFailed;
  return state_;
}

FtpReplyReader::State FtpReplyReader::endLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  const std::optional<int> code = replyCode(line_);
  bool last = false;
  if (!firstCode_) {
    if (!code) return fail("malformed reply: " + printableReply(line_));
    firstCode_ = code;
    last = line_.size() == 3 || line_[3] != '-';
  } else {
    // A multi-line reply ends with its own code followed by a space (or by nothing).
    last = code == firstCode_ && (line_.size() == 3 || line_[3] == ' ');
  }
  raw_ += line_;
  raw_ += '\n';
  line_.clear();
  if (!last) return state_;
  raw_.pop_back();
  reply_.code = *firstCode_;
  reply_.text = printableReply(raw_);
  state_ = State::kDone;
  return state_;
}

std::optional<std::uint16_t> epsvPort(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  // "(<d><d><d>port<d>)" with one delimiter, a printable character other than a digit.
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  if (inner.size() < 5) return std::nullopt;
  const char delim = inner.front();
  if (delim < '!' || delim > '~' || (delim >= '0' && delim <= '9')) return std::nullopt;
  if (inner[1] != delim || inner[2] != delim || inner.back() != delim) return std::nullopt;
  return portOf(inner.substr(3, inner.size() - 4));
}

std::optional<std::uint16_t> pasvPort(std::string_view text) {
  // The six numbers start after "(" or, without one, at the first digit after the code; a number ends at
  // the first byte that is not a digit, and the list at the first byte that is neither a digit nor a comma.
  std::size_t at = text.find('(');
  at = at == std::string_view::npos ? std::min<std::size_t>(3, text.size()) : at + 1;
  while (at < text.size() && (text[at] < '0' || text[at] > '9'))
    ++at;
  std::vector<int> numbers;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    int n = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (++digits > 3) return std::nullopt;
      n = n * 10 + (text[at] - '0');
    }
    numbers.push_back(n);
    if (numbers.size() > 6) return std::nullopt;
    if (at < text.size() && text[at] == ',')
      ++at;
    else
      break;
  }
  if (numbers.size() != 6 || numbers[4] > 255 || numbers[5] > 255) return std::nullopt;
  const int port = numbers[4] * 256 + numbers[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace qrl::automation

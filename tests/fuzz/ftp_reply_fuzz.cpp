// Feeds arbitrary bytes to what the FTP client reads from a server: the control connection's replies,
// assembled byte by byte, and the port of an EPSV or PASV answer. The first byte sets the reply bound
// (small bounds reach the size checks quickly). Invariants: a reply is decided within its bound; a
// finished reply ends at a line end with its own code and holds printable UTF-8 only; a failure has a
// text; a port read from an answer is one the client can dial, and a well-formed answer naming a port
// gives exactly that port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/ftp_reply.h"
#include "base/utf8.h"

namespace {

using qrl::automation::FtpReplyReader;

void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool printableUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = qrl::utf8::decode(text, i);
    if (d.rune == qrl::utf8::kRuneError && d.size == 1) return false;
    if (d.rune < 0x20 || d.rune == 0x7f) return false;
    i += d.size;
  }
  return true;
}

void checkReply(std::string_view in, std::size_t bound) {
  FtpReplyReader reader(bound);
  std::size_t used = 0;
  for (const char c : in) {
    ++used;
    if (reader.feed(c) != FtpReplyReader::State::kNeedMore) break;
  }
  require(used <= bound + 1, "decided within the bound");
  switch (reader.state()) {
    case FtpReplyReader::State::kNeedMore:
      require(used == in.size(), "more wanted only at the end of the input");
      require(used <= bound, "an unfinished reply is within the bound");
      break;
    case FtpReplyReader::State::kFailed:
      require(!reader.error().empty(), "a failure has a text");
      require(printableUtf8(reader.error()), "the failure's text is printable");
      break;
    case FtpReplyReader::State::kDone: {
      const auto& reply = reader.reply();
      require(in[used - 1] == '\n', "a reply ends at a line end");
      require(reply.code >= 0 && reply.code <= 999, "three-digit code");
      char digits[4];
      std::snprintf(digits, sizeof digits, "%03d", reply.code);
      require(in.substr(0, 3) == digits, "the code is the first line's");
      require(std::string_view(reply.text).substr(0, 3) == digits, "the text starts with the code");
      require(printableUtf8(reply.text), "the text is printable UTF-8");
      // The last line carries the code and ends the reply; a multi-line reply has more than one line.
      std::string_view body = in.substr(0, used - 1);
      if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      const std::size_t lastStart = body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1;
      const std::string_view last = body.substr(lastStart);
      require(last.substr(0, 3) == digits, "the last line carries the code");
      if (lastStart == 0) {
        require(last.size() == 3 || last[3] != '-', "a single line is not a first line of many");
      } else {
        require(last.size() == 3 || last[3] == ' ', "the last line ends the reply");
      }
      if (in.size() > 3 && in[3] == '-') require(lastStart > 0, "a multi-line reply has a last line");
      // The answer in it is read like any other text.
      (void)qrl::automation::epsvPort(reply.text);
      (void)qrl::automation::pasvPort(reply.text);
      break;
    }
  }
}

void checkPorts(std::string_view in) {
  if (const auto port = qrl::automation::epsvPort(in)) require(*port != 0, "EPSV port dialable");
  if (const auto port = qrl::automation::pasvPort(in)) require(*port != 0, "PASV port dialable");

  // Well-formed answers built around a port taken from the input name that port.
  if (in.size() < 2) return;
  const unsigned hi = static_cast<unsigned char>(in[0]);
  const unsigned lo = static_cast<unsigned char>(in[1]);
  const unsigned port = hi * 256 + lo;
  const std::string tail(in.substr(2, 64));
  const std::string epsv = "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)" + tail;
  const std::string pasv = "227 Entering Passive Mode (198,51,100,22," + std::to_string(hi) + "," +
                           std::to_string(lo) + ")" + tail;
  const auto e = qrl::automation::epsvPort(epsv);
  const auto p = qrl::automation::pasvPort(pasv);
  if (port == 0) {
    require(!e && !p, "port 0 refused");
  } else {
    require(e && *e == port, "EPSV answer read back");
    require(p && *p == port, "PASV answer read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 0: the client's own bound; otherwise a small one, 1 to 255 bytes.
  const std::size_t bound = data[0] == 0 ? 16 * 1024 : data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkReply(in, bound);
  checkPorts(in);
  return 0;
}

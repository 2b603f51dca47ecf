/*
 * Uploads one text to an FTP server over a single control connection. `ftpPush` checks the
 * settings, resolves the host once and hands the checked addresses to a `Session`, which owns the
 * control socket and remembers the peer it reached. `upload` then holds the dialogue in a fixed
 * order: greeting, login, folders, binary type, data connection, STOR, final reply. Reads and
 * writes share the push deadline kept in the session, and the prefixes "dial", "login" and "stor"
 * tell which stage failed.
 */
#include "automation/ftp_push.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "automation/destination.h"
#include "automation/ftp_reply.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/outbound_policy.h"
#include "net/socket.h"

namespace qrl::automation {
namespace {

using Reply = FtpReply;

// `connect` must succeed before the other calls, since `openData` dereferences `peer_`. The
// options are held by reference and have to outlive the session.
class Session {
 public:
  Session(ContextPtr ctx, const FtpOptions& options, Clock::time_point pushDeadline)
      : ctx_(std::move(ctx)), options_(options), pushDeadline_(pushDeadline) {}

  // Tries the addresses in order and keeps the first that answers. The error returned is that of
  // the last address tried, so a refusal followed by a timeout reports the timeout.
  Status connect(const std::vector<net::IpAddress>& addresses, std::uint16_t port) {
    if (addresses.empty()) return Error("no address for host");
    Error last("no address for host");
    for (const auto& address : addresses) {
      // Checked again where the connection is made, whatever the earlier check saw.
      if (Status allowed = net::checkConnect(net::AddressRule::kPublicOnly, address, port); !allowed) {
        last = allowed.error();
        continue;
      }
      auto fd = net::dialTcp(ctx_, address, port, dialTimeout());
      if (fd) {
        fd_ = std::move(*fd);
        peer_ = address;
        return {};
      }
      last = fd.error();
    }
    return last;
  }

  // Reads one byte at a time so that nothing after the reply's last line leaves the socket; the
  // next call then starts on a fresh reply. The deadline is set once before the loop, so a server
  // sending slowly cannot extend it.
  Expected<Reply> readReply() {
    const Clock::time_point deadline = std::min(Clock::now() + options_.replyTimeout, pushDeadline_);
    FtpReplyReader reader(options_.maxReplyBytes);
    while (reader.state() == FtpReplyReader::State::kNeedMore) {
      char c = 0;
      if (Status got = net::readExactly(ctx_, fd_.get(), &c, 1, deadline); !got) return got.error();
      reader.feed(c);
    }
    if (reader.state() == FtpReplyReader::State::kFailed) return Error(reader.error());
    return reader.reply();
  }

  // Adds the line end itself, so `command` must hold none.
  Status send(std::string_view command) {
    const std::string line = std::string(command) + "\r\n";
    const Clock::time_point deadline = std::min(Clock::now() + options_.replyTimeout, pushDeadline_);
    return net::writeAll(ctx_, fd_.get(), line.data(), line.size(), deadline);
  }

  // Pairs one command with one reply. STOR has a second one, which `upload` reads after the data
  // is sent.
  Expected<Reply> command(std::string_view line) {
    if (Status sent = send(line); !sent) return sent.error();
    return readReply();
  }

  // A passive data connection to the control connection's peer; the address a PASV reply names is
  // ignored, so a server cannot point the upload elsewhere.
  Expected<net::UniqueFd> openData() {
    std::optional<std::uint16_t> port;
    auto epsv = command("EPSV");
    if (!epsv) return epsv.error();
    // A refused EPSV or an unreadable port only leads on to PASV; a failure to send or to read the
    // reply ends the attempt.
    if (epsv->code == 229) port = epsvPort(epsv->text);
    if (!port) {
      auto pasv = command("PASV");
      if (!pasv) return pasv.error();
      if (pasv->code != 227) return Error(pasv->text);
      port = pasvPort(pasv->text);
      if (!port) return Error("malformed passive reply: " + pasv->text);
    }
    // The server chose this port, so the rule is applied again although the address already passed
    // in `connect`.
    if (Status allowed = net::checkConnect(net::AddressRule::kPublicOnly, *peer_, *port); !allowed) {
      return allowed.error();
    }
    return net::dialTcp(ctx_, *peer_, *port, dialTimeout());
  }

  // Bounded by the push deadline alone, because a long text may need more time than one reply is
  // allowed.
  Status writeData(int fd, std::string_view bytes) {
    return net::writeAll(ctx_, fd, bytes.data(), bytes.size(), pushDeadline_);
  }

  // QUIT with a short wait for its answer; the connection closes either way.
  void quit() {
    if (!fd_.valid()) return;
    const Clock::time_point saved = pushDeadline_;
    // `send` and `readReply` both cap their deadline at this member, so lowering it limits the two
    // together to two seconds, or to less when the push has less left.
    pushDeadline_ = std::min(saved, Clock::now() + std::chrono::seconds(2));
    if (send("QUIT")) (void)readReply();
    pushDeadline_ = saved;
    fd_.reset();
  }

 private:
  // With a connect timeout of 15000 ms and 4000 ms left in the push, this gives 4000. Once the
  // deadline has passed `left` is negative, and the result is raised to 1 ms.
  std::chrono::milliseconds dialTimeout() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pushDeadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(options_.connectTimeout, left));
  }

  ContextPtr ctx_;
  const FtpOptions& options_;
  Clock::time_point pushDeadline_;
  net::UniqueFd fd_;
  std::optional<net::IpAddress> peer_;
};

// An empty secret would match at every position, hence the early return. The search resumes after
// the three stars just written: with the secret "*", "a*b" becomes "a***b" and the loop ends
// instead of matching its own output.
std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

Status upload(Session& session, std::string_view path, std::string_view text, const std::string& user,
              const std::string& password) {
  auto greeting = session.readReply();
  // Codes 100 to 199 are preliminary, so reading goes on until the server gives its real greeting.
  while (greeting && greeting->code >= 100 && greeting->code < 200)
    greeting = session.readReply();
  // The greeting belongs to opening the control connection.
  if (!greeting) return errorf("dial: %w", {greeting.error()});
  if (greeting->code != 220) return errorf("dial: %s", {greeting->text});

  auto userReply = session.command("USER " + user);
  if (!userReply) return errorf("login: %w", {userReply.error()});
  // Only 331 and 332 lead to PASS; a 230 here means the user name was enough, and the password is
  // not sent.
  if (userReply->code == 331 || userReply->code == 332) {
    auto passReply = session.command("PASS " + password);
    if (!passReply) return errorf("login: %w", {passReply.error()});
    if (passReply->code != 230 && passReply->code != 202) return errorf("login: %s", {passReply->text});
  } else if (userReply->code != 230) {
    return errorf("login: %s", {userReply->text});
  }

  const std::string parent = remoteParent(path);
  if (parent != "." && parent != "/") {
    // For "/a/b/list.txt" this sends MKD /a, then MKD /a/b.
    for (const std::string& level : mkdirLevels(parent)) {
      // Levels that already exist answer with an error; only the upload decides.
      auto made = session.command("MKD " + level);
      if (!made) return errorf("stor: %w", {made.error()});
    }
  }

  // Binary type keeps the server from converting line ends, so the bytes are stored as sent.
  auto type = session.command("TYPE I");
  if (!type) return errorf("stor: %w", {type.error()});
  if (type->code != 200) return errorf("stor: %s", {type->text});
  // In passive mode the server waits for this connection, so it is opened before STOR asks for the
  // transfer.
  auto data = session.openData();
  if (!data) return errorf("stor: %w", {data.error()});
  auto stor = session.command("STOR " + std::string(path));
  if (!stor) return errorf("stor: %w", {stor.error()});
  if (stor->code != 125 && stor->code != 150) return errorf("stor: %s", {stor->text});
  if (Status wrote = session.writeData(data->get(), text); !wrote) return errorf("stor: %w", {wrote.error()});
  ::shutdown(data->get(), SHUT_WR);
  // The end of the data connection is what marks the end of the file. It has to close before the
  // final reply is read, or each side would wait for the other.
  data->reset();
  auto done = session.readReply();
  if (!done) return errorf("stor: %w", {done.error()});
  if (done->code != 226 && done->code != 250) return errorf("stor: %s", {done->text});
  return {};
}

}  // namespace

// Works on the text alone: "/a/./b/../c.txt" reduces to the parts a and c.txt, and dropping the
// file leaves "/a". A bare "c.txt" gives "." and "/c.txt" gives "/".
std::string remoteParent(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  const bool rooted = path.starts_with('/');
  if (!parts.empty()) parts.pop_back();  // the file itself
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Parents come first because MKD creates one level at a time: "/a/b" gives "/a" and "/a/b", while
// "a/b" gives "a" and "a/b".
std::vector<std::string> mkdirLevels(std::string_view dir) {
  std::vector<std::string> levels;
  std::string current = dir.starts_with('/') ? "/" : "";
  for (std::string_view part : split(dir, "/")) {
    if (part.empty()) continue;
    if (current.empty() || current == "/") {
      current += part;
    } else {
      current += "/";
      current += part;
    }
    levels.push_back(current);
  }
  return levels;
}

Status ftpPush(const ContextPtr& ctx, std::string_view text, const AutomationSettings& settings,
               const FtpOptions& options) {
  const std::string_view host = trimSpace(settings.FtpHost);
  if (host.empty()) return Error("no ftp host set");
  const std::string hostPort = ftpHostWithPort(host);
  const net::Resolver& resolver = options.resolver ? options.resolver : net::systemResolver();
  if (Status valid = validateFTPHost(hostPort, resolver); !valid) return valid;
  const std::string path(trimSpace(settings.FtpPath));
  if (path.empty()) return Error("no ftp path set");
  // The user, the password and the path go on command lines: a line break would start a command.
  if (Status fields = checkFtpFields(settings); !fields) return fields;

  auto split = net::splitHostPort(hostPort);
  if (!split) return errorf("dial: %w", {split.error()});
  const auto port = parseInt(split->port);
  // Within this range the casts to 16 bits below keep the value.
  if (!port || *port <= 0 || *port > 65535) return errorf("dial: invalid port %q", {split->port});
  // The addresses dialled are the ones just checked; the name is not looked up again.
  auto addresses = checkedAddresses(split->host, static_cast<std::uint16_t>(*port), resolver, kFtpRefusals);
  if (!addresses) return addresses.error();

  const ContextPtr pushCtx = Context::withTimeout(ctx, options.pushTimeout);
  Session session(pushCtx, options, Clock::now() + options.pushTimeout);
  if (Status connected = session.connect(*addresses, static_cast<std::uint16_t>(*port)); !connected) {
    return errorf("dial: %w", {connected.error()});
  }
  // The result is held until `quit` has run, so a failed upload also ends its session with QUIT.
  Status pushed = upload(session, path, text, settings.FtpUser, settings.FtpPass);
  session.quit();
  // Server replies become part of the error text and may repeat the password, so it is masked
  // here.
  if (!pushed) return Error(without(pushed.error().message(), settings.FtpPass));
  return {};
}

}  // namespace qrl::automation

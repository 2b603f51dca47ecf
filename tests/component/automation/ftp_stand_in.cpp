/*
 * Serves one control connection at a time on its own thread, passing each command line to the
 * test's script and sending back what it returns. Both listening sockets are open before the
 * thread starts, so a client can connect as soon as the constructor returns. Waits for connections
 * and input go through readable(), which looks at stopping_ between short polls, and that is what
 * lets the destructor join the thread. The recorded commands and upload are shared with the test's
 * thread under mu_.
 */
#include "ftp_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qrl::testing {
namespace {

// The port stays 0 in the address, so the kernel picks a free one, and getsockname then reads back
// which it was. Servers running side by side therefore don't collide.
int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 8);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Waits for `fd` to be readable while the server runs; false when it stops first.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // Wakes at least every 20 ms to look at the stop flag. A hangup also counts as readable, and
    // the recv that follows reports it by returning 0 or less.
    const int rc = ::poll(&p, 1, 20);
    if (rc > 0) return true;
  }
  return false;
}

// Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
// process.
void sendText(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

FtpStandIn::FtpStandIn(std::string greeting, Script script)
    : greeting_(std::move(greeting)), script_(std::move(script)) {
  listenFd_ = listenLoopback(port_);
  dataFd_ = listenLoopback(dataPort_);
  thread_ = std::thread([this] { serve(); });
}

FtpStandIn::~FtpStandIn() {
  stopping_ = true;
  // The thread has to be finished before the sockets are closed, or it could still poll a
  // descriptor that no longer belongs to it.
  thread_.join();
  ::close(listenFd_);
  ::close(dataFd_);
}

std::vector<std::string> FtpStandIn::commands() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::string FtpStandIn::uploaded() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return uploaded_;
}

void FtpStandIn::serve() {
  while (readable(listenFd_, stopping_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    session(fd);
    ::close(fd);
  }
}

void FtpStandIn::session(int fd) {
  if (!greeting_.empty()) sendText(fd, greeting_);
  std::string buffer;
  for (;;) {
    // One recv may hold part of a line or several lines. With "USER a\r\nPA" in the buffer, eol is
    // 6, the line is "USER a", and "PA" waits for more bytes.
    const std::size_t eol = buffer.find("\r\n");
    if (eol == std::string::npos) {
      if (!readable(fd, stopping_)) return;
      char chunk[1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer.substr(0, eol);
    buffer.erase(0, eol + 2);
    {
      // Recorded before the script runs, so a command that the script stalls on is listed too.
      const std::lock_guard<std::mutex> lock(mu_);
      commands_.push_back(line);
    }
    const std::size_t space = line.find(' ');
    // Splits at the first space only, so an argument may contain spaces. Without a space, substr
    // takes the whole line: "QUIT" gives that verb and an empty argument.
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    const std::optional<std::string> reply = script_(verb, arg);
    if (!reply) {
      // Stalls: reads nothing more and answers nothing until the client hangs up.
      while (readable(fd, stopping_)) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) return;
      }
      return;
    }
    sendText(fd, *reply);
    // A script that refuses STOR, with 553 for example, opens no data phase, and the session goes
    // on to the next command.
    if (verb == "STOR" && reply->starts_with("150")) {
      if (!readable(dataFd_, stopping_)) return;
      const int data = ::accept4(dataFd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string received;
      char chunk[4096];
      // The client marks the end of the upload by closing the data connection, which makes recv
      // return 0.
      while (readable(data, stopping_)) {
        const ssize_t n = ::recv(data, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(data);
      {
        // Stored before the 226 goes out, so a client that has seen the 226 can count on
        // uploaded() holding the full text.
        const std::lock_guard<std::mutex> lock(mu_);
        uploaded_ = received;
      }
      sendText(fd, "226 Transfer complete.\r\n");
    }
    if (verb == "QUIT") return;
  }
}

FtpStandIn::Script FtpStandIn::friendly(std::uint16_t& dataPort, bool epsv, std::string pasvAddress) {
  // dataPort is captured by reference: it must outlive the script's use and be set before EPSV or
  // PASV arrives.
  return [&dataPort, epsv, pasvAddress](const std::string& verb,
                                        const std::string& arg) -> std::optional<std::string> {
    if (verb == "USER") return "331 Password required for " + arg + ".\r\n";
    if (verb == "PASS") return arg == "right" ? "230 Logged in.\r\n" : "530 Login incorrect.\r\n";
    if (verb == "MKD") return "257 \"" + arg + "\" created.\r\n";
    if (verb == "TYPE") return "200 Type set to I.\r\n";
    if (verb == "EPSV") {
      if (!epsv) return "500 EPSV not understood.\r\n";
      return "229 Entering Extended Passive Mode (|||" + std::to_string(dataPort) + "|)\r\n";
    }
    if (verb == "PASV") {
      // PASV gives the port as two numbers, high byte first: 50000 is sent as 195,80, since 195 *
      // 256 + 80 = 50000.
      return "227 Entering Passive Mode (" + pasvAddress + "," + std::to_string(dataPort / 256) + "," +
             std::to_string(dataPort % 256) + ").\r\n";
    }
    if (verb == "STOR") return "150 Opening BINARY mode data connection.\r\n";
    if (verb == "QUIT") return "221 Goodbye.\r\n";
    return "502 Command not implemented.\r\n";
  };
}

}  // namespace qrl::testing

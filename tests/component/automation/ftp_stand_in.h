// A scripted FTP server on loopback: answers each command as the test says, records what it was sent,
// and keeps what arrives on its passive data port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrl::testing {

class FtpStandIn {
 public:
  // The reply to one command line (verb and argument), or none to stall until the client goes.
  using Script = std::function<std::optional<std::string>(const std::string& verb, const std::string& arg)>;

  // `greeting` empty: no greeting is ever sent.
  FtpStandIn(std::string greeting, Script script);
  ~FtpStandIn();
  FtpStandIn(const FtpStandIn&) = delete;
  FtpStandIn& operator=(const FtpStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t dataPort() const { return dataPort_; }
  std::vector<std::string> commands() const;  // every line received, in order
  std::string uploaded() const;               // the bytes of the last data connection

  // A well-behaved server: any user, password "right", MKD answered 550 for existing levels, STOR
  // into the data port. `pasvAddress` is what PASV names (EPSV refused when `epsv` is false).
  static Script friendly(std::uint16_t& dataPort, bool epsv = true, std::string pasvAddress = "127,0,0,1");

 private:
  void serve();
  void session(int fd);

  std::string greeting_;
  Script script_;
  int listenFd_ = -1;
  int dataFd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t dataPort_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string uploaded_;
  std::thread thread_;
};

}  // namespace qrl::testing

// A small DNS server on loopback UDP for tests of DNS look-ups: answers A and PTR questions from a table,
// says "no such name" for anything else, and can hold back or delay the answer for a name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrl::testing {

class TestDnsServer {
 public:
  TestDnsServer();  // 127.0.0.1 at a free port
  ~TestDnsServer();
  TestDnsServer(const TestDnsServer&) = delete;
  TestDnsServer& operator=(const TestDnsServer&) = delete;

  // Names are compared ignoring case and a final dot. A name with records of another type only gets an
  // empty answer; a name without any gets NXDOMAIN.
  void addA(const std::string& name, const std::string& ipv4);
  void addPTR(const std::string& name, const std::string& target);  // name like "10.2.0.192.in-addr.arpa"
  void neverAnswer(const std::string& name);                        // questions for it are dropped
  void delayAnswer(const std::string& name, std::chrono::milliseconds delay);

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"
  // Every question received so far, as "name TYPE" ("10.2.0.192.zen.spamhaus.org A"), in order.
  std::vector<std::string> questions() const;

 private:
  struct Record {
    std::uint16_t type;
    std::string data;  // dotted IPv4 for A, a name for PTR
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> reply;
    std::vector<std::uint8_t> peer;  // the sockaddr_in it came from
  };

  void serve();
  std::vector<std::uint8_t> answer(const std::uint8_t* query, std::size_t len, std::string& name,
                                   std::uint16_t& type) const;

  int fd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Record>> records_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> silent_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace qrl::testing

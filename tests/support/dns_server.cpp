/*
 * Answers DNS queries on a loopback UDP socket from tables the test fills in. The constructor
 * binds the socket and starts a thread in serve(), which receives a query, lets answer() build the
 * reply bytes, logs the question and queues the reply until it is due. The tables and the log are
 * shared with the test under mu_; the queue is local to serve() and needs no lock. The destructor
 * signals stopFd_ and joins the thread before closing the descriptors it polls.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qrl::testing {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePTR = 12;

// Applied both when an entry is stored and when a query is looked up, since the map and the lists
// match exact strings: "Example.ORG." becomes "example.org".
std::string canonical(std::string name) {
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  // The cast to unsigned char matters because bytes from a query may be above 127, and tolower()
  // is undefined for negative values.
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// High byte first, as DNS wants it: 60 is written as 0x00 0x3C.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Writes each label after its length and ends with a zero byte: "ab.example" becomes 2 "ab" 7
// "example" 0. An empty name gives just the zero.
void putName(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  const std::string n = canonical(name);
  while (start < n.size()) {
    std::size_t dot = n.find('.', start);
    // The last label has no dot behind it, so it runs to the end of the name; start then passes
    // the size and ends the loop.
    if (dot == std::string::npos) dot = n.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), n.begin() + static_cast<std::ptrdiff_t>(start),
               n.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

}  // namespace

TestDnsServer::TestDnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The port stays zero, so the kernel picks a free one, which getsockname() reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || stopFd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test DNS server: cannot bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

TestDnsServer::~TestDnsServer() {
  // An eventfd takes an 8-byte value. serve() never reads it back, so it stays readable and the
  // thread sees it at its next poll.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

std::string TestDnsServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void TestDnsServer::addA(const std::string& name, const std::string& ipv4) {
  std::lock_guard<std::mutex> lock(mu_);
  records_[canonical(name)].push_back({kTypeA, ipv4});
}

void TestDnsServer::addPTR(const std::string& name, const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  records_[canonical(name)].push_back({kTypePTR, target});
}

void TestDnsServer::neverAnswer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_.push_back(canonical(name));
}

void TestDnsServer::delayAnswer(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[canonical(name)] = delay;
}

std::vector<std::string> TestDnsServer::questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

// The reply to one query; empty when the query is malformed or must go unanswered.
std::vector<std::uint8_t> TestDnsServer::answer(const std::uint8_t* q, std::size_t len, std::string& name,
                                                std::uint16_t& type) const {
  // The header takes 12 bytes, and bytes 4 and 5 hold the question count, which must be exactly
  // one.
  if (len < 12 || q[4] != 0 || q[5] != 1) return {};
  std::size_t pos = 12;
  std::string raw;
  while (pos < len && q[pos] != 0) {
    const std::size_t label = q[pos];
    // Lengths above 63 include compression pointers, which are refused rather than followed.
    if (label > 63 || pos + 1 + label > len) return {};
    if (!raw.empty()) raw += '.';
    raw.append(reinterpret_cast<const char*>(q + pos + 1), label);
    pos += 1 + label;
  }
  // The closing zero, two bytes of type and two of class must still fit. For "a.b" the zero is at
  // offset 16, so at least 21 bytes are needed and the question ends at 21.
  if (pos + 5 > len) return {};
  pos += 1;
  type = static_cast<std::uint16_t>((q[pos] << 8) | q[pos + 1]);
  const std::size_t questionEnd = pos + 4;
  name = canonical(raw);

  // Matches are copied so that the reply can be built after the lock is released.
  std::vector<Record> matching;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The name is already set here, so serve() can still log a question that gets no reply.
    if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) return {};
    if (const auto it = records_.find(name); it != records_.end()) {
      known = true;
      for (const Record& r : it->second) {
        if (r.type == type) matching.push_back(r);
      }
    }
  }
  // The first two bytes are the query's ID, which the client uses to match the reply to its
  // question.
  std::vector<std::uint8_t> out = {q[0], q[1]};
  // 0x79 keeps the opcode and RD bits of the query: a plain query with RD set, 0x01, gives 0x85.
  out.push_back(static_cast<std::uint8_t>(0x80 | (q[2] & 0x79) | 0x04));  // answer, opcode, RD, AA
  out.push_back(static_cast<std::uint8_t>(0x80 | (known ? 0 : 3)));       // RA, NOERROR or NXDOMAIN
  // The four counts are questions, answers, authority records and additional records.
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(matching.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), q + 12, q + questionEnd);
  for (const Record& r : matching) {
    // The two top bits mark a pointer and the rest is offset 12, where the copied question starts.
    out.push_back(0xC0);  // the question's name
    out.push_back(0x0C);
    put16(out, r.type);
    put16(out, 1);
    // The time to live is a 32-bit field, written as two halves: 60 seconds.
    put16(out, 0);
    put16(out, 60);
    std::vector<std::uint8_t> data;
    if (r.type == kTypeA) {
      in_addr a{};
      ::inet_pton(AF_INET, r.data.c_str(), &a);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
      data.assign(b, b + 4);
    } else {
      putName(data, r.data);
    }
    // The length goes before the data, which is why the data is encoded into its own buffer first.
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

void TestDnsServer::serve() {
  std::vector<Pending> pending;
  while (true) {
    int waitMs = 1000;
    const auto now = std::chrono::steady_clock::now();
    for (const Pending& p : pending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      // Shrinks the wait to the earliest due reply: with 250 ms and 40 ms left it goes from 1000
      // to 250 to 40. An overdue reply gives a negative value, clamped to 0.
      waitMs = std::clamp(static_cast<int>(left), 0, waitMs);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    ::poll(fds, 2, waitMs);
    // Stopping comes before any new query, and replies still queued are dropped.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint8_t buf[1500];
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (n > 0) {
        std::string name;
        std::uint16_t type = 0;
        std::vector<std::uint8_t> reply = answer(buf, static_cast<std::size_t>(n), name, type);
        std::chrono::milliseconds delay{0};
        {
          // Taken only after answer() has returned, because that locks mu_ itself and the mutex is
          // not recursive.
          std::lock_guard<std::mutex> lock(mu_);
          questions_.push_back(name + (type == kTypeA     ? " A"
                                       : type == kTypePTR ? " PTR"
                                                          : " " + std::to_string(type)));
          if (const auto it = delays_.find(name); it != delays_.end()) delay = it->second;
        }
        if (!reply.empty()) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(&peer);
          pending.push_back({std::chrono::steady_clock::now() + delay, std::move(reply),
                             std::vector<std::uint8_t>(p, p + sizeof peer)});
        }
      }
    }
    // Read after queueing, so a reply without delay is already due and leaves in this same pass.
    const auto sendTime = std::chrono::steady_clock::now();
    // The stable sort keeps replies with equal due times in order of arrival.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    while (!pending.empty() && pending.front().due <= sendTime) {
      const Pending& p = pending.front();
      ::sendto(fd_, p.reply.data(), p.reply.size(), 0, reinterpret_cast<const sockaddr*>(p.peer.data()),
               static_cast<socklen_t>(p.peer.size()));
      pending.erase(pending.begin());
    }
  }
}

}  // namespace qrl::testing

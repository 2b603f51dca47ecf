/*
 * Looks up IPv4 addresses by name and names by address through c-ares, giving up when the caller's
 * context ends. Both look-ups open a channel of their own, start their queries on it and call
 * `drive`, which polls the channel's sockets on the calling thread. The reply callbacks run inside
 * c-ares calls made there; each lowers the `pending` count that `drive` watches and hands over an
 * answer or an error. The callbacks write through pointers to the look-up's locals, so those must
 * outlive the channel.
 */
#include "net/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "net/socket.h"

namespace qrl::net {
namespace {

// Per-try time-out of the resolver itself; the caller's deadline normally ends a look-up first.
constexpr int kTryTimeoutMs = 1500;
constexpr int kTries = 3;
// Longest single wait, so a resolver time-out is noticed even if no socket becomes ready.
constexpr int kMaxPollMs = 500;

// The static makes concurrent first calls wait for a single initialisation. Its result is kept, so
// a failure lasts for the life of the process.
bool initLibrary() {
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

// Destroying a channel runs the callbacks of queries still open on it, with ARES_EDESTRUCTION, so
// their query objects must still exist.
struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// With no `servers` the channel keeps those of the system's configuration.
Expected<Channel> openChannel(const std::vector<std::string>& servers) {
  if (!initLibrary()) return Error("dns: cannot initialise the resolver library");
  ares_options options{};
  // No search domains and no HOSTALIASES: every name is asked exactly as given.
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // Read as milliseconds because ARES_OPT_TIMEOUTMS is set below; c-ares takes only the fields
  // named in that mask.
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  ares_channel raw = nullptr;
  const int rc = ares_init_options(&raw, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    if (raw != nullptr) ares_destroy(raw);
    return errorf("dns: %s", {ares_strerror(rc)});
  }
  Channel channel(raw);
  if (!servers.empty()) {
    std::string csv;
    for (const std::string& s : servers) {
      if (!csv.empty()) csv += ',';
      csv += s;
    }
    if (const int set = ares_set_servers_ports_csv(channel.get(), csv.c_str()); set != ARES_SUCCESS)
      return errorf("dns: servers %q: %s", {csv, ares_strerror(set)});
  }
  return channel;
}

// The fallback covers a cancellation the context did not cause, such as `drive` giving up after a
// failed poll.
Error cancelledError(const ContextPtr& ctx) {
  return ctx->err().value_or(Error("context canceled", ErrorKind::kCanceled));
}

// The failure of one query, worded by what the resolver said.
Error queryError(const ContextPtr& ctx, const std::string& name, int status) {
  switch (status) {
    // A name that does not exist and one without records of the type asked for read the same to
    // the caller.
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return errorf("lookup %s: no such host", {name});
    case ARES_ETIMEOUT:
      return Error(formatf("lookup %s: i/o timeout", {name}), ErrorKind::kTimeout);
    // The query was ended from this side, so the context is asked for the reason.
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return errorf("lookup %s: %w", {name, cancelledError(ctx)});
    default:
      return errorf("lookup %s: %s", {name, ares_strerror(status)});
  }
}

// Drives the channel until `pending` reaches 0 or the context ends; an ended context cancels what is
// still outstanding, which runs those queries' callbacks before this returns.
void drive(const ContextPtr& ctx, ares_channel channel, const std::size_t& pending) {
  // Lets a cancellation from another thread end the poll at once. Without the descriptor the loop
  // still works, but notices only when the current wait ends, after at most 500 ms.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after `wake`, so it is destroyed first, while the descriptor its callback writes to
  // is still open.
  CancelHook hook;
  if (wake.valid()) {
    const int fd = wake.get();
    hook = ctx->onCancel([fd] {
      // An eventfd takes writes of exactly 8 bytes, hence the 64-bit type.
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    });
  }
  while (pending > 0) {
    if (ctx->done()) {
      ares_cancel(channel);
      break;
    }
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i) != 0;
      const bool w = ARES_GETSOCK_WRITABLE(bits, i) != 0;
      // c-ares fills the slots from the front, so the first one with neither flag ends the list.
      if (!r && !w) break;
      fds.push_back(
          {socks[static_cast<std::size_t>(i)], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0});
    }
    // Counted before the wake descriptor is added, so that one is never passed to c-ares.
    const std::size_t nsocks = fds.size();
    if (wake.valid()) fds.push_back({wake.get(), POLLIN, 0});

    timeval maxtv{0, static_cast<suseconds_t>(kMaxPollMs) * 1000};
    timeval tv{};
    const timeval* next = ares_timeout(channel, &maxtv, &tv);
    auto waitMs = std::chrono::milliseconds(next->tv_sec * 1000 + next->tv_usec / 1000);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ctx->remaining(std::chrono::milliseconds(kMaxPollMs)));
    // The shortest of the next resolver time-out, the context's remaining time and 500 ms wins:
    // 120.3 ms left rounds up to a wait of 121. The lower bound of 1 ms keeps the loop from
    // spinning.
    waitMs = std::clamp(std::min(waitMs, left), std::chrono::milliseconds(1),
                        std::chrono::milliseconds(kMaxPollMs));

    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(waitMs.count()));
    // An interrupted wait is no failure: with `ready` at -1 the socket loop is skipped and only
    // time-outs are processed.
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel);
      break;
    }
    bool any = false;
    for (std::size_t i = 0; i < nsocks && ready > 0; ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      any = true;
      // Errors and hang-ups count as readable, so that c-ares reads the socket and meets the
      // failure itself.
      const bool readable = (ev & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (ev & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Resolver time-outs and retries are handled on a call without ready sockets.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

// State of one name's query. The pointers lead to locals and arguments of `lookupIPv4`, and
// `index` is the name's place in the caller's list.
struct AQuery {
  const ContextPtr* ctx = nullptr;
  const DnsClient::AnswerFn* onAnswer = nullptr;
  std::size_t* pending = nullptr;
  std::size_t index = 0;
  std::string name;
};

void onAReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<AQuery*>(arg);
  // Lowered before any return, so a failed query counts as finished too.
  --*q->pending;
  if (status != ARES_SUCCESS) {
    (*q->onAnswer)(q->index, queryError(*q->ctx, q->name, status));
    return;
  }
  std::array<ares_addrttl, 64> addrs{};
  // Goes in as the room in `addrs` and comes back as the number filled; addresses beyond 64 are
  // left out.
  int count = static_cast<int>(addrs.size());
  const int parsed = ares_parse_a_reply(abuf, alen, nullptr, addrs.data(), &count);
  if (parsed != ARES_SUCCESS || count <= 0) {
    (*q->onAnswer)(q->index, queryError(*q->ctx, q->name, parsed == ARES_SUCCESS ? ARES_ENODATA : parsed));
    return;
  }
  std::vector<IpAddress> out;
  for (int i = 0; i < count; ++i) {
    // The address is stored in network order, so reading its bytes in memory gives the dotted
    // order on any machine.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addrs[static_cast<std::size_t>(i)].ipaddr);
    out.push_back(IpAddress::v4(b[0], b[1], b[2], b[3]));
  }
  (*q->onAnswer)(q->index, out);
}

// State of one reverse query. `result` stays empty until the callback has run, which `lookupAddr`
// checks.
struct PtrQuery {
  const ContextPtr* ctx = nullptr;
  std::size_t* pending = nullptr;
  std::string name;
  std::vector<std::uint8_t> addr;
  int family = AF_INET;
  std::optional<Expected<std::vector<std::string>>> result;
};

void onPtrReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<PtrQuery*>(arg);
  --*q->pending;
  if (status != ARES_SUCCESS) {
    q->result = queryError(*q->ctx, q->name, status);
    return;
  }
  hostent* host = nullptr;
  const int parsed =
      ares_parse_ptr_reply(abuf, alen, q->addr.data(), static_cast<int>(q->addr.size()), q->family, &host);
  // Frees the host entry on each way out below; a null one is left alone.
  const std::unique_ptr<hostent, decltype(&ares_free_hostent)> owned(host, ares_free_hostent);
  if (parsed != ARES_SUCCESS || host == nullptr) {
    q->result = queryError(*q->ctx, q->name, parsed == ARES_SUCCESS ? ARES_ENODATA : parsed);
    return;
  }
  std::vector<std::string> names;
  // The aliases list every PTR name in answer order; the official name is the last one seen.
  for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a)
    names.emplace_back(*a);
  if (names.empty() && host->h_name != nullptr) names.emplace_back(host->h_name);
  // Makes the names absolute: "host.example" becomes "host.example.", and one that already ends in
  // a dot is kept.
  for (std::string& n : names) {
    if (n.empty() || n.back() != '.') n += '.';
  }
  if (names.empty()) {
    q->result = queryError(*q->ctx, q->name, ARES_ENODATA);
    return;
  }
  q->result = std::move(names);
}

}  // namespace

DnsClient::DnsClient(std::vector<std::string> servers) : servers_(std::move(servers)) {}

// Calls `onAnswer` once per name, on this thread and before returning. Answers come in the order
// replies arrive, so the index is what ties one to its name.
void DnsClient::lookupIPv4(const ContextPtr& ctx, const std::vector<std::string>& names,
                           const AnswerFn& onAnswer) const {
  if (names.empty()) return;
  auto channel = openChannel(servers_);
  if (!channel) {
    // Even without a channel each name gets its answer, so a caller counting answers is not left
    // short.
    for (std::size_t i = 0; i < names.size(); ++i)
      onAnswer(i, errorf("lookup %s: %w", {names[i], channel.error()}));
    return;
  }
  // The queries outlive every callback: the channel is destroyed first (declared after them), and all
  // callbacks have run by the time `drive` returns.
  std::size_t pending = names.size();
  // Sized in full at once, because c-ares keeps the address of each element and growth would move
  // them.
  std::vector<AQuery> queries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    queries[i] = AQuery{&ctx, &onAnswer, &pending, i, names[i]};
  Channel ch = std::move(*channel);
  if (ctx->done()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      onAnswer(i, errorf("lookup %s: %w", {names[i], cancelledError(ctx)}));
    return;
  }
  // A callback may run inside `ares_query` itself, which is why `pending` already holds the full
  // count.
  for (AQuery& q : queries)
    ares_query(ch.get(), q.name.c_str(), ns_c_in, ns_t_a, onAReply, &q);
  drive(ctx, ch.get(), pending);
}

Expected<std::vector<std::string>> DnsClient::lookupAddr(const ContextPtr& ctx,
                                                         const IpAddress& address) const {
  PtrQuery q;
  q.ctx = &ctx;
  q.name = reverseLookupName(address);
  // The same test as in `reverseLookupName`, so the family and the name asked for agree.
  if (const auto v4 = address.asV4()) {
    q.addr.assign(v4->begin(), v4->end());
    q.family = AF_INET;
  } else {
    q.addr.assign(address.bytes().begin(), address.bytes().end());
    q.family = AF_INET6;
  }
  auto channel = openChannel(servers_);
  if (!channel) return errorf("lookup %s: %w", {q.name, channel.error()});
  if (ctx->done()) return errorf("lookup %s: %w", {q.name, cancelledError(ctx)});
  std::size_t pending = 1;
  q.pending = &pending;
  Channel ch = std::move(*channel);
  ares_query(ch.get(), q.name.c_str(), ns_c_in, ns_t_ptr, onPtrReply, &q);
  drive(ctx, ch.get(), pending);
  // Destroyed before `result` is read, so a query still open has its callback run first.
  ch.reset();
  if (!q.result) return errorf("lookup %s: %w", {q.name, cancelledError(ctx)});
  return std::move(*q.result);
}

// Puts the most specific part first, as the reverse zones expect: IPv4 bytes 1, 2, 3, 4 give
// "4.3.2.1.in-addr.arpa".
std::string reverseLookupName(const IpAddress& address) {
  if (const auto v4 = address.asV4()) {
    const auto& b = *v4;
    return formatf("%d.%d.%d.%d.in-addr.arpa", {b[3], b[2], b[1], b[0]});
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const auto& bytes = address.bytes();
  // From the last byte to the first, low half before high: 0x2a adds "a.2.". The 16 bytes give 32
  // digits.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    out += kHex[*it & 0x0f];
    out += '.';
    out += kHex[*it >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

}  // namespace qrl::net

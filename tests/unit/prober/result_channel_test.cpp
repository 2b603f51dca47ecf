// The unbuffered hand-over between testing workers and the consumer of their results.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "prober/batch.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;

// Many senders racing for the one slot: every result arrives exactly once and every sender learns that
// its result was taken. A sender that is told "taken" too early, or never, shows up as a lost or
// duplicated result or as a hang that the deadline turns into a failure.
TEST(ResultChannelTest, ManySendersEveryResultTakenOnce) {
  constexpr int kSenders = 48;
  constexpr int kEach = 150;
  ResultChannel channel;
  const auto ctx = Context::withTimeout(Context::background(), 60s);
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        Result r;
        r.Proxy.Port = s * kEach + i;
        if (channel.send(std::move(r), ctx)) ++acknowledged;
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : senders)
      t.join();
    channel.close();
  });
  std::set<std::int64_t> seen;
  std::size_t received = 0;
  while (auto r = channel.receive(ctx)) {
    ++received;
    seen.insert(r->Proxy.Port);
  }
  closer.join();
  EXPECT_FALSE(ctx->done()) << "the hand-over stalled";
  EXPECT_EQ(received, static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(acknowledged.load(), kSenders * kEach);
}

// A sender returns only once its own result was taken, so a consumer that stops taking holds every
// sender back.
TEST(ResultChannelTest, SenderWaitsUntilItsResultIsTaken) {
  ResultChannel channel;
  const auto ctx = Context::withTimeout(Context::background(), 30s);
  std::atomic<int> returned{0};
  std::thread a([&] {
    channel.send(Result{}, ctx);
    ++returned;
  });
  std::thread b([&] {
    channel.send(Result{}, ctx);
    ++returned;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(returned.load(), 0);
  ASSERT_TRUE(channel.receive(ctx).has_value());
  while (returned.load() < 1 && !ctx->done())
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 1);  // the other one still waits for its taker
  ASSERT_TRUE(channel.receive(ctx).has_value());
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
}

// A cancelled sender withdraws its offer: the consumer never sees it.
TEST(ResultChannelTest, CancelledSenderWithdrawsItsOffer) {
  ResultChannel channel;
  const auto senderCtx = Context::withCancel(Context::background());
  bool sent = true;
  std::thread sender([&] { sent = channel.send(Result{}, senderCtx); });
  std::this_thread::sleep_for(100ms);
  senderCtx->cancel();
  sender.join();
  EXPECT_FALSE(sent);
  channel.close();
  EXPECT_FALSE(channel.receive(Context::withTimeout(Context::background(), 5s)).has_value());
}

}  // namespace
}  // namespace qrl::prober

/*
 * Checks the order and closing rules of AsyncMutex and Channel with tasks that share one loop. A
 * test spawns a task, yields a few times so that it reaches its waiting point, changes the state
 * from the main body, then yields again to see the effect. Moving a sender or receiver into a
 * block-scoped `gone` destroys that end at a chosen moment, which a structured binding could not
 * do by itself. Closing is seen as an empty optional on the receiving side and as a failed send on
 * the sending side.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/tests/test_support.h"

namespace runtime {
namespace {

using testing::run;
using testing::yield_times;

TEST(AsyncMutex, GrantsStrictlyInRequestOrder) {
  std::vector<int> order;
  run([&]() -> Task<void> {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    for (int i = 1; i <= 4; ++i) {
      spawn([](AsyncMutex& mutex, std::vector<int>& order, int i) -> Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await yield_times(2);  // hold it across waits: the others must stay queued
      }(mutex, order, i));
    }
    // Gives all four tasks time to queue on the held mutex; without it the main body's second
    // request could be queued ahead of theirs.
    co_await yield_times(3);
    EXPECT_TRUE(order.empty());
    held.unlock();
    // A late comer asks after the queue formed: it must not jump ahead of it.
    auto late = co_await mutex.lock();
    order.push_back(5);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, LastSenderGoneDrainsThenCloses) {
  run([&]() -> Task<void> {
    // Room for 8 values means that none of the three sends below has to wait for a receiver.
    auto [sender, receiver] = Channel<std::string>::create(8);
    {
      auto second = sender;
      co_await sender.send("a");
      co_await second.send("b");
    }
    // The copy has been destroyed by now, but the original sender still keeps the channel open.
    EXPECT_TRUE((co_await sender.send("c")).has_value());
    { auto gone = std::move(sender); }
    EXPECT_EQ(co_await receiver.receive(), std::optional<std::string>("a"));
    EXPECT_EQ(co_await receiver.receive(), std::optional<std::string>("b"));
    EXPECT_EQ(co_await receiver.receive(), std::optional<std::string>("c"));
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
    // Asked a second time, a closed and drained channel gives the same answer instead of waiting.
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  });
}

TEST(Channel, LastSenderGoneWakesAWaitingReceiver) {
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<int>::create(8);
    bool closed = false;
    spawn([](Channel<int>::Receiver& receiver, bool& closed) -> Task<void> {
      closed = !(co_await receiver.receive()).has_value();
    }(receiver, closed));
    // The task must already be suspended in `receive` when the sender goes, otherwise the wake-up
    // would not be tested.
    co_await yield_times(2);
    { auto gone = std::move(sender); }
    co_await yield_times(3);
    // `closed` starts as false and is set only after `receive` returns, so a receiver that is
    // never woken fails here rather than hanging the test.
    EXPECT_TRUE(closed);
  });
}

TEST(Channel, ReceiverGoneFailsSendsAndHandsTheValueBack) {
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<std::string>::create(8);
    { auto gone = std::move(receiver); }
    auto sent = co_await sender.send("kept");
    CO_ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "kept");
    EXPECT_TRUE(sender.is_closed());
  });
}

// A producer waiting for room must not wait forever, nor be told its value went through, when the
// receiver goes away.
TEST(Channel, ReceiverGoneFailsASendWaitingForRoom) {
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<int>::create(1);
    CO_ASSERT_TRUE((co_await sender.send(1)).has_value());
    // Three states are told apart: empty while the send still waits, true once the value was
    // accepted, false when the send failed.
    std::optional<bool> delivered;
    spawn([](Channel<int>::Sender& sender, std::optional<bool>& delivered) -> Task<void> {
      delivered = (co_await sender.send(2)).has_value();
    }(sender, delivered));
    co_await yield_times(3);
    // With a capacity of 1, the value 1 takes the only place, so the send of 2 has to be waiting
    // here.
    CO_ASSERT_FALSE(delivered.has_value());
    { auto gone = std::move(receiver); }
    co_await yield_times(3);
    CO_ASSERT_TRUE(delivered.has_value());
    EXPECT_FALSE(*delivered);
  });
}

TEST(Channel, FullChannelMakesSendersWaitAndKeepsOrder) {
  std::vector<int> received;
  int sent = 0;
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<int>::create(2);
    // The task owns the only sender, so the end of its frame closes the channel and thereby ends
    // the receive loop below.
    spawn([](Channel<int>::Sender sender, int& sent) -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE((co_await sender.send(int{i})).has_value());
        ++sent;
      }
    }(std::move(sender), sent));
    co_await yield_times(5);
    // 0 and 1 fill the two places and are counted; the third send is suspended before its
    // `++sent`.
    EXPECT_EQ(sent, 2) << "the sender must wait once the channel holds its capacity";
    while (auto value = co_await receiver.receive()) {
      received.push_back(*value);
      // The sender may be ahead by the capacity of 2 plus one value: after the first receive,
      // `sent` may be 4 at most.
      EXPECT_LE(sent, static_cast<int>(received.size()) + 3);
    }
  });
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The calls that never wait keep the order and the closing rules of the ones that do.
TEST(Channel, TryCallsKeepOrderAndClosing) {
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<std::string>::create(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_TRUE(sender.try_send(a));
    EXPECT_TRUE(sender.try_send(b));
    EXPECT_FALSE(sender.try_send(c));
    EXPECT_EQ(c, "c") << "a value that found no room must stay with the caller";
    // A sender waiting for room gets its turn after the two already queued.
    spawn([](Channel<std::string>::Sender sender) -> Task<void> {
      co_await sender.send("d");
    }(std::move(sender)));
    co_await yield_times(3);
    EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("a"));
    EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("b"));
    // Two places are free now, but the waiting sender needs its turn on the loop to put "d" in and
    // finish.
    co_await yield_times(3);
    // The waiting sender is gone by now, the last one: draining by try_receive closes the channel.
    EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("d"));
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    // `receive` would wait on a channel that is merely empty, so its returning nothing shows that
    // the channel is closed.
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  });
}

TEST(Channel, TrySendFailsOnceTheReceiverIsGone) {
  run([&]() -> Task<void> {
    auto [sender, receiver] = Channel<std::string>::create(8);
    { auto gone = std::move(receiver); }
    std::string value = "kept";
    // There is room for 8 values, so the refusal comes from the missing receiver and not from a
    // full channel.
    EXPECT_FALSE(sender.try_send(value));
    EXPECT_EQ(value, "kept");
    co_return;
  });
}

}  // namespace
}  // namespace runtime

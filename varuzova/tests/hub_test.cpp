/*
 * Entries are pushed through real source channels into a hub whose sinks just record them, and the
 * recordings are then compared for content, order and number. Delivery happens in other tasks, so
 * a test sends, lets the loop run until the expected count is reached, and only then looks at the
 * lists. The last two tests need no hub: they check the names of level ranges and the copying of
 * search conditions.
 */
#include "varuzova/hub.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/tests/test_support.h"

namespace varuzova {
namespace {

using runtime::testing::run;
using runtime::testing::yield_now;
using runtime::testing::yield_times;

// Keeps entries in the order of arrival for the tests to read directly, which is why reading and
// searching can answer with nothing.
class RecordingSink : public Sink {
 public:
  Task<void> write_entry(LogEntry entry) override {
    entries.push_back(std::move(entry));
    co_return;
  }
  Task<std::optional<LogEntry>> read_entry(runtime::Uuid) override { co_return std::nullopt; }
  Task<std::vector<runtime::Uuid>> search_entries(SearchCondition) override {
    co_return std::vector<runtime::Uuid>{};
  }

  std::vector<LogEntry> entries;
};

// Sets every field the tests care about except the uuid, which the hub is expected to supply.
LogEntry entry_with_message(std::string message) {
  LogEntry entry;
  entry.timestamp = 1234;
  entry.source = "Test/a/b";
  entry.tags = {"facility:user"};
  entry.level = 100;
  entry.message = std::move(message);
  return entry;
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.message);
  return out;
}

// Waits (bounded) until the condition holds, letting the loop run.
Task<bool> settle(const std::function<bool()>& done) {
  // The bound turns a lost entry into a failed assertion rather than a test that never ends.
  for (int i = 0; i < 10000; ++i) {
    if (done()) co_return true;
    co_await yield_now();
  }
  // One more look, because the last yield may have been the one that met the condition.
  co_return done();
}

TEST(Hub, EverySinkGetsAnEqualCopyWithOneFreshVersionSevenUuid) {
  run([&]() -> Task<void> {
    auto hub = new_hub();
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    add_sink(hub, a);
    add_sink(hub, b);
    auto [sender, source] = new_source_channel();
    add_source(hub, source);
    co_await sender.send(entry_with_message("one"));
    co_await sender.send(entry_with_message("two"));
    CO_ASSERT_TRUE(co_await settle([&] { return a->entries.size() == 2 && b->entries.size() == 2; }));
    EXPECT_EQ(a->entries, b->entries);
    for (const auto& entry : a->entries) {
      EXPECT_FALSE(entry.uuid.is_nil());
      EXPECT_EQ(entry.uuid.version(), 7);
      // The uuid cannot be predicted, so it is taken from the received entry; the comparison then
      // shows that the hub changed nothing else.
      LogEntry expected = entry_with_message(entry.message);
      expected.uuid = entry.uuid;
      EXPECT_EQ(entry, expected);
    }
    EXPECT_NE(a->entries[0].uuid, a->entries[1].uuid);
  });
}

TEST(Hub, ASinkAddedLaterSeesOnlyLaterEntries) {
  run([&]() -> Task<void> {
    auto hub = new_hub();
    auto early = std::make_shared<RecordingSink>();
    auto late = std::make_shared<RecordingSink>();
    add_sink(hub, early);
    auto [sender, source] = new_source_channel();
    add_source(hub, source);
    co_await sender.send(entry_with_message("before"));
    // "before" must have left the channel before the second sink joins; otherwise it could still
    // be waiting there and reach `late` too.
    CO_ASSERT_TRUE(co_await settle([&] { return early->entries.size() == 1; }));
    add_sink(hub, late);
    co_await sender.send(entry_with_message("after"));
    CO_ASSERT_TRUE(co_await settle([&] { return early->entries.size() == 2; }));
    // The wait above watches `early` alone, so these extra turns give `late` time to receive its
    // entry, or a wrong one to show up.
    co_await yield_times(5);
    EXPECT_EQ(messages(late->entries), std::vector<std::string>{"after"});
  });
}

TEST(Hub, ABurstThroughAFullChannelReachesEachSinkInOrder) {
  constexpr int COUNT = 2000;  // far beyond the channel's capacity
  run([&]() -> Task<void> {
    auto hub = new_hub();
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    add_sink(hub, a);
    add_sink(hub, b);
    auto [sender, source] = new_source_channel();
    add_source(hub, source);
    for (int i = 0; i < COUNT; ++i) {
      EXPECT_TRUE((co_await sender.send(entry_with_message(std::to_string(i)))).has_value());
    }
    CO_ASSERT_TRUE(co_await settle([&] { return a->entries.size() == COUNT && b->entries.size() == COUNT; }));
    std::vector<std::string> expected;
    for (int i = 0; i < COUNT; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(messages(a->entries), expected);
    EXPECT_EQ(messages(b->entries), expected);
  });
}

// A sink that takes some entries at once and leaves the others to a spawned write_entry, which
// fixes their place at its first step and completes only later.
class SometimesAtOnceSink : public RecordingSink {
 public:
  // Every refuse_every-th offer is turned down: 1 refuses all of them, 2 every other one, and 7
  // takes six out of seven.
  explicit SometimesAtOnceSink(int refuse_every) : refuse_every_(refuse_every) {}

  bool write_entry_now(LogEntry& entry) override {
    // Refusing leaves the entry untouched, since the same entry still has to go through
    // write_entry.
    if (++offered_ % refuse_every_ == 0) return false;
    ++taken_now;
    entries.push_back(std::move(entry));
    return true;
  }
  Task<void> write_entry(LogEntry entry) override {
    entries.push_back(std::move(entry));
    co_await yield_times(3);
  }

  int taken_now = 0;

 private:
  const int refuse_every_;
  int offered_ = 0;
};

// An entry handed over at once must not overtake one of the same sink still waiting in a spawned
// delivery, from this source or from another.
TEST(Hub, EntriesTakenAtOnceNeverOvertakeSpawnedDeliveries) {
  constexpr int COUNT = 1000;
  for (const int refuse_every : {1, 2, 7}) {
    run([&]() -> Task<void> {
      auto hub = new_hub();
      auto sink = std::make_shared<SometimesAtOnceSink>(refuse_every);
      // Serves as the yardstick: whatever way the two sources interleave, both sinks must record
      // the same sequence.
      auto plain = std::make_shared<RecordingSink>();
      add_sink(hub, sink);
      add_sink(hub, plain);
      auto [first, first_source] = new_source_channel();
      auto [second, second_source] = new_source_channel();
      add_source(hub, first_source);
      add_source(hub, second_source);
      for (int i = 0; i < COUNT; ++i) {
        co_await first.send(entry_with_message("a" + std::to_string(i)));
        co_await second.send(entry_with_message("b" + std::to_string(i)));
      }
      CO_ASSERT_TRUE(co_await settle([&] {
        return sink->entries.size() == 2 * COUNT && plain->entries.size() == 2 * COUNT;
      }));
      EXPECT_EQ(messages(sink->entries), messages(plain->entries)) << refuse_every;
      // How "a" and "b" entries mix is not fixed, so each source's entries are picked out and
      // checked alone: a0, a1, a2 and so on without gaps or swaps.
      for (const std::string prefix : {"a", "b"}) {
        std::vector<std::string> expected, got;
        for (int i = 0; i < COUNT; ++i) expected.push_back(prefix + std::to_string(i));
        for (const auto& message : messages(sink->entries)) {
          if (message.starts_with(prefix)) got.push_back(message);
        }
        EXPECT_EQ(got, expected) << refuse_every;
      }
      // Proves the intended path was really used: with 1 nothing may be taken at once, while 2 and
      // 7 must have taken something. Without this the order checks could pass on spawned
      // deliveries alone.
      EXPECT_EQ(sink->taken_now > 0, refuse_every > 1);
    });
  }
}

TEST(Hub, ForwardingEndsAfterDrainingOnceEverySenderIsGone) {
  run([&]() -> Task<void> {
    auto hub = new_hub();
    auto sink = std::make_shared<RecordingSink>();
    add_sink(hub, sink);
    auto [sender, source] = new_source_channel();
    // A weak pointer observes the hub's end without keeping it alive.
    std::weak_ptr<Hub> watch = hub;
    add_source(hub, source);
    for (int i = 0; i < 3; ++i) co_await sender.send(entry_with_message(std::to_string(i)));
    { auto gone = std::move(sender); }
    // The test's own share has to go too, or `watch` could never expire.
    hub.reset();
    // The forwarding task held the last share of the hub besides the caller's.
    CO_ASSERT_TRUE(co_await settle([&] { return watch.expired(); }));
    // The sink is still held by the test, so its list can be read after the hub is gone. All three
    // entries must be there although the sender was dropped right after sending them.
    EXPECT_EQ(messages(sink->entries), (std::vector<std::string>{"0", "1", "2"}));
    // With the channel drained and no sender left, asking for another entry reports the end
    // instead of waiting.
    auto next = co_await source->next_entry();
    EXPECT_FALSE(next.has_value());
  });
}

TEST(Hub, WithoutSinksEntriesAreTakenAndDropped) {
  run([&]() -> Task<void> {
    auto hub = new_hub();
    auto [sender, source] = new_source_channel();
    add_source(hub, source);
    // More than the channel holds: the sends only complete if forwarding keeps taking entries.
    for (int i = 0; i < 500; ++i) {
      EXPECT_TRUE((co_await sender.send(entry_with_message("x"))).has_value());
    }
  });
}

TEST(Levels, NamedBands) {
  // Values on both sides of each boundary, plus the two extremes of the type. A boundary belongs
  // to the upper band: -101 is still "TRACE", -100 already "DEBUG".
  const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
      {INT32_MIN, "TRACE"}, {-101, "TRACE"}, {-100, "DEBUG"}, {-1, "DEBUG"}, {0, "INFO"},
      {99, "INFO"},         {100, "WARN"},   {199, "WARN"},   {200, "ERROR"}, {INT32_MAX, "ERROR"}};
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(level_name(level), name) << level;
  }
}

TEST(SearchModel, DeepCopyIsEqualAndIndependent) {
  using namespace filter;
  // Held on the heap so that it can be destroyed while the copy lives on; the filter is nested to
  // make the copy go more than one level deep.
  auto original = std::make_unique<SearchCondition>(SearchCondition{
      Not{SearchFilter(Any{{HasTag{"x"}, LevelBetween{-5, 5}}})}, true, 3, 7});
  const SearchCondition copy = *original;
  EXPECT_EQ(copy, *original);
  // From here on, a copy that merely shared the inner filters would be reading destroyed objects.
  original.reset();
  const auto& any = std::get<Any>(std::get<Not>(copy.filter.value).filter->value);
  // Stops the test before the two index accesses below if the list has the wrong length.
  ASSERT_EQ(any.filters.size(), 2u);
  EXPECT_EQ(std::get<HasTag>(any.filters[0].value).tag, "x");
  EXPECT_EQ(std::get<LevelBetween>(any.filters[1].value).high, 5);
  // The same two filters in swapped order count as a different condition.
  EXPECT_NE(copy, (SearchCondition{Not{SearchFilter(Any{{LevelBetween{-5, 5}, HasTag{"x"}}})}, true, 3, 7}));
}

}  // namespace
}  // namespace varuzova

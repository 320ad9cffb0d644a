#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "varuzova/sink/sqlite.h"
#include "varuzova/source/velta.h"

namespace varuzova {
namespace {

using runtime::testing::run;

struct Line {
  std::string service;
  std::string module;
  std::string message;  // at most 8 bytes: it names the entry's identifier too
  std::int64_t timestamp;
};

// The same message is the same entry, in whichever sink it is stored. The identifiers fall as the
// messages rise, so neither sorts an answer into the expected order by chance.
runtime::Uuid uuid_of(const std::string& message) {
  runtime::Uuid uuid;
  uuid.bytes.fill(0xff);
  uuid.bytes[6] = 0x70;
  for (std::size_t i = 0; i < message.size() && i < 8; ++i) {
    uuid.bytes[8 + i] = static_cast<std::uint8_t>(0xff - message[i]);
  }
  return uuid;
}

// A SQLite sink of its own holding the lines, stored in the order given.
struct StoredSink {
  explicit StoredSink(const std::vector<Line>& lines) {
    auto opened = open_sqlite_sink({.path = dir / "log.db", .min_level = INT32_MIN});
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    sink = *opened;
    for (const Line& line : lines) {
      LogEntry entry = appended_entry({line.service, line.module, line.message}, line.timestamp);
      entry.uuid = uuid_of(line.message);
      static_cast<SqliteSink&>(*sink).insert_entry(entry);
    }
  }

  test_support::TempDir dir;
  std::shared_ptr<Sink> sink;
};

// "module:message" of every entry, in the order answered.
std::vector<std::string> tail(std::vector<std::shared_ptr<Sink>> sinks, const std::string& service,
                              std::uint64_t count) {
  std::vector<std::string> described;
  run([&]() -> Task<void> {
    for (const TailEntry& entry : co_await tail_entries(sinks, service_prefix(service), count)) {
      described.push_back(entry.module + ":" + entry.message);
    }
  });
  return described;
}

using Answer = std::vector<std::string>;

TEST(VeltaTail, EachServiceAnswersItsNewestLinesOldestFirst) {
  // "WEB" is newer than "web", and the sink's search cannot tell the two apart. Within the tie at
  // 20 the lines are stored in the order of their names.
  StoredSink stored({{"web", "main", "w1", 1000},
                     {"job", "main", "old", 10},
                     {"job", "a", "t0", 20},
                     {"web", "VeltaService/web/x", "w2", 2000},
                     {"job", "b", "t1", 20},
                     {"WEB", "main", "W3", 3000},
                     {"job", "a", "t2", 20},
                     {"job", "b", "t3", 20},
                     {"WEB", "main", "W4", 4000},
                     {"job", "main", "new", 30}});
  struct Case {
    std::string service;
    std::uint64_t count;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"web", 1, {"x:w2"}},
      {"web", 2, {"main:w1", "x:w2"}},
      {"web", 5, {"main:w1", "x:w2"}},
      {"WEB", 1, {"main:W4"}},
      {"WEB", 3, {"main:W3", "main:W4"}},
      {"Web", 3, {}},
      {"web", 0, {}},
      {"job", 1, {"main:new"}},
      {"job", 2, {"b:t3", "main:new"}},
      {"job", 4, {"b:t1", "a:t2", "b:t3", "main:new"}},
      {"job", 5, {"a:t0", "b:t1", "a:t2", "b:t3", "main:new"}},
      {"job", 6, {"main:old", "a:t0", "b:t1", "a:t2", "b:t3", "main:new"}},
      {"job", 1536, {"main:old", "a:t0", "b:t1", "a:t2", "b:t3", "main:new"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail({stored.sink}, c.service, c.count), c.expected) << c.service << " " << c.count;
  }
}

// Each sink gives its own newest lines, a copy of one it shares with an earlier sink counting
// among them; each share is in the order its sink stored it.
TEST(VeltaTail, SinksAnswerInTurnAndEachEntryOnce) {
  StoredSink first({{"web", "m", "o", 5},
                    {"web", "m", "s", 10},
                    {"web", "a", "a0", 20},
                    {"web", "a", "a1", 20}});
  StoredSink second({{"web", "m", "bold", 1},
                     {"web", "m", "o", 5},
                     {"web", "m", "s", 10},
                     {"web", "b", "b0", 20},
                     {"web", "b", "b1", 20}});
  struct Case {
    std::uint64_t count;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {2, {"a:a0", "a:a1", "b:b0", "b:b1"}},
      {3, {"m:s", "a:a0", "a:a1", "b:b0", "b:b1"}},
      {5, {"m:bold", "m:o", "m:s", "a:a0", "a:a1", "b:b0", "b:b1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail({first.sink, second.sink}, "web", c.count), c.expected) << c.count;
  }
}

// Passes everything on to a real sink and counts the searches.
class CountingSink : public Sink {
 public:
  explicit CountingSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}
  Task<void> write_entry(LogEntry entry) override { return inner_->write_entry(std::move(entry)); }
  Task<std::optional<LogEntry>> read_entry(runtime::Uuid uuid) override {
    return inner_->read_entry(uuid);
  }
  Task<std::vector<runtime::Uuid>> search_entries(SearchCondition condition) override {
    ++searches;
    return inner_->search_entries(std::move(condition));
  }

  int searches = 0;

 private:
  std::shared_ptr<Sink> inner_;
};

TEST(VeltaTail, ManyNewerLinesOfAnotherCaseCostFewSearches) {
  std::vector<Line> lines = {{"web", "main", "w", 1}};
  for (int i = 0; i < 100; ++i) lines.push_back({"WEB", "main", "W" + std::to_string(i), 2 + i});
  StoredSink stored(lines);
  auto counting = std::make_shared<CountingSink>(stored.sink);
  EXPECT_EQ(tail({counting}, "web", 1), Answer{"main:w"});
  // A page of one row at a time would take 101 searches; pages that double take 7.
  EXPECT_LE(counting->searches, 8);
}

}  // namespace
}  // namespace varuzova

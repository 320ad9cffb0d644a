// Insert and search rates of the SQLite sink on a database file in a fresh temporary directory.
// An insert commits by itself, so its rate is the disk's; a search reads the whole table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "varuzova/sink/sql.h"
#include "varuzova/sink/sqlite.h"

namespace {

using namespace varuzova;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varuzova-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string db() const { return (path_ / "log.db").string(); }

 private:
  std::filesystem::path path_;
};

LogEntry entry_number(std::int64_t i) {
  return LogEntry{.uuid = runtime::new_uuid_v7(),
                  .timestamp = 1700000000000 + i,
                  .source = i % 2 ? "Syslog/host/app" : "VeltaService/web/main",
                  .tags = {"facility:user", i % 3 ? "x" : "y"},
                  .level = static_cast<std::int32_t>(i % 4) * 100 - 100,
                  .message = "message number " + std::to_string(i),
                  .payloads = {}};
}

std::shared_ptr<SqliteSink> open_bench_sink(const std::string& path) {
  auto sink = open_sqlite_sink({.path = path});
  if (!sink) std::abort();
  return std::static_pointer_cast<SqliteSink>(*sink);
}

void BM_Insert(benchmark::State& state) {
  ScratchDir dir;
  auto sink = open_bench_sink(dir.db());
  std::int64_t i = 0;
  for (auto _ : state) sink->insert_entry(entry_number(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Searches a table of state.range(0) rows for the newest 50 of one source with one tag, the way
// the sink's pool job does.
void BM_Search(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.db();
  open_bench_sink(path);  // the schema
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) std::abort();
  auto connection = std::make_shared<SqliteConnection>(std::move(*db));
  // The fill in one transaction, which the sink itself never opens, to keep set-up short.
  SqliteSink filler(path, INT32_MIN, connection);
  if (!connection->db.execute("BEGIN")) std::abort();
  for (std::int64_t i = 0; i < state.range(0); ++i) filler.insert_entry(entry_number(i));
  if (!connection->db.execute("COMMIT")) std::abort();
  const SearchCondition condition{
      .filter = filter::All{{filter::SourceContains{"host/app"}, filter::HasTag{"x"}}},
      .rev = true,
      .from = 0,
      .limit = 50};
  for (auto _ : state) {
    auto found = run_search_query(connection, condition);
    if (!found || found->size() != 50) std::abort();
    benchmark::DoNotOptimize(found->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BuildSearchSql(benchmark::State& state) {
  SearchCondition condition{
      .filter = filter::All{{filter::SourceContains{"50%_off\\"}, filter::HasTag{"x"},
                             filter::TimestampBetween{0, 1000}, filter::LevelBetween{0, 200}}},
      .rev = true,
      .from = 0,
      .limit = 50};
  for (auto _ : state) benchmark::DoNotOptimize(build_search_sql(condition));
}
BENCHMARK(BM_BuildSearchSql);

}  // namespace

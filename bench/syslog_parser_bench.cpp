/*
 * Times parse_syslog_message on one fixed line per format, RFC 3164 and RFC 5424, both through the
 * loop in parse_each.
 */
#include <benchmark/benchmark.h>

#include <string_view>

#include "varuzova/source/syslog_parser.h"

namespace {

// Passed in rather than read from a clock, so each iteration parses with the same inputs.
constexpr std::int64_t NOW = 1'700'000'000'000;

void parse_each(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto entry = varuzova::parse_syslog_message(line, NOW);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ParseRfc3164(benchmark::State& state) {
  parse_each(
      state,
      "<38>Feb  5 17:32:18 buildhost sshd[4242]: Accepted publickey for deploy from "
      "192.0.2.17 port 52814 ssh2: ED25519 SHA256:q3Zl7p0XrPj2yW9cTn4bVfHk8mEuA1sDgL6oR5iKxYw");
}
BENCHMARK(BM_ParseRfc3164);

void BM_ParseRfc5424(benchmark::State& state) {
  // The \xBF escape ends only because 's' is no hex digit; a message starting with a to f would be
  // absorbed into it.
  parse_each(state,
             "<165>1 2024-01-02T03:04:05.123456+01:00 buildhost.example.org backupd 2871 SYNC "
             "[origin ip=\"192.0.2.17\" software=\"backupd\"][meta sequenceId=\"421\"] "
             "\xEF\xBB\xBFsnapshot 2024-01-02 finished: 18234 files, 4.2 GiB in 73 s");
}
BENCHMARK(BM_ParseRfc5424);

}  // namespace

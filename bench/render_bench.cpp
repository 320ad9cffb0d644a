// render_entry with the default format: the text-file sink's cost per entry on the event loop.
#include <benchmark/benchmark.h>

#include <string>

#include "varuzova/config.h"
#include "varuzova/sink/render.h"

namespace {

varuzova::LogEntry typical_entry() {
  varuzova::LogEntry entry;
  entry.timestamp = 1704164645678;
  entry.source = "Syslog/host.example/sshd";
  entry.tags = {"facility:auth", "pid:4242"};
  entry.level = 0;
  entry.message = "Accepted publickey for deploy from 192.0.2.10 port 51514 ssh2";
  return entry;
}

void BM_RenderDefaultFormat(benchmark::State& state) {
  const std::string format{varuzova::DEFAULT_TEXT_FILE_FORMAT};
  const varuzova::LogEntry entry = typical_entry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(varuzova::render_entry(format, entry));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderDefaultFormat);

// A long message: the reserved buffer should take it without growing.
void BM_RenderDefaultFormatLongMessage(benchmark::State& state) {
  const std::string format{varuzova::DEFAULT_TEXT_FILE_FORMAT};
  varuzova::LogEntry entry = typical_entry();
  entry.message.assign(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(varuzova::render_entry(format, entry));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderDefaultFormatLongMessage)->Arg(1024)->Arg(8192);

}  // namespace

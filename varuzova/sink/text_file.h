#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/byte_writer.h"
#include "varuzova/config.h"
#include "varuzova/hub.h"

namespace varuzova {

// "stdout" and "stderr" (the whole path, byte for byte) name the standard streams; any other path
// is opened for appending on the blocking pool, created with mode 0666 under the umask. Every sink
// on "stderr" writes through the runtime's standard-error writer, which the running daemon's
// warnings share; any other sink gets a writer of its own even when another sink names the same
// stream or file.
Task<tl::expected<std::shared_ptr<Sink>, IoError>> open_text_file_sink(TextFileSinkConfig config);

// One line per entry, rendered from the format, followed by a line feed. It keeps nothing that
// could be read back.
class TextFileSink : public Sink {
 public:
  TextFileSink(TextFileSinkConfig config, std::shared_ptr<runtime::ByteWriter> writer);

  // Entries below min_level are not written. The others are rendered and handed to the writer
  // in the order their calls arrived.
  Task<void> write_entry(LogEntry entry) override;
  // Whenever no write_entry holds or waits for the writer.
  bool write_entry_now(LogEntry& entry) override;
  Task<std::optional<LogEntry>> read_entry(runtime::Uuid uuid) override;
  Task<std::vector<runtime::Uuid>> search_entries(SearchCondition condition) override;

 private:
  // Holding writer_mutex_.
  void write_line(const LogEntry& entry);

  std::string format_;
  std::int32_t min_level_;
  std::shared_ptr<runtime::ByteWriter> writer_;
  // Held from before rendering until the line feed is queued, so that no other entry of this sink
  // comes between a line and its line feed; granted first come, first served.
  runtime::AsyncMutex writer_mutex_;
  std::string line_;  // holding writer_mutex_
};

}  // namespace varuzova

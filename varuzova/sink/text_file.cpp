/*
 * Renders log entries as lines and queues them on a byte writer for a file or a standard stream.
 * open_text_file_sink gets the writer first and builds the sink only if that succeeds. Both write
 * methods then check the level, take writer_mutex_ and call write_line; one waits for the mutex,
 * the other gives up when it is taken. Reads and searches answer empty.
 */
#include "varuzova/sink/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "varuzova/sink/render.h"

namespace varuzova {

namespace {

constexpr std::string_view STDOUT_PATH = "stdout";
constexpr std::string_view STDERR_PATH = "stderr";
constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";
constexpr std::string_view PATH_HAS_NUL = "path contains a NUL byte";
constexpr mode_t NEW_FILE_MODE = 0666;  // the umask takes its share
constexpr unsigned char LINE_FEED = 10;

using WriterResult = tl::expected<std::shared_ptr<runtime::ByteWriter>, IoError>;

Task<WriterResult> open_writer(const std::string& path);

}  // namespace

Task<tl::expected<std::shared_ptr<Sink>, IoError>> open_text_file_sink(TextFileSinkConfig config) {
  // open_writer takes the path by reference across its suspension; config lives in this
  // coroutine's frame and must not be moved from until the await is over.
  auto writer = co_await open_writer(config.path);
  if (!writer) {
    co_return tl::unexpected(std::move(writer.error()));
  }
  co_return std::make_shared<TextFileSink>(std::move(config), std::move(*writer));
}

TextFileSink::TextFileSink(TextFileSinkConfig config, std::shared_ptr<runtime::ByteWriter> writer)
    : format_(std::move(config.format)), min_level_(config.min_level), writer_(std::move(writer)) {}

Task<void> TextFileSink::write_entry(LogEntry entry) {
  if (entry.level < min_level_) {
    co_return;
  }
  auto guard = co_await writer_mutex_.lock();
  write_line(entry);
}

bool TextFileSink::write_entry_now(LogEntry& entry) {
  if (entry.level < min_level_) {
    // A filtered entry counts as dealt with, so the caller has no reason to try again.
    return true;
  }
  auto guard = writer_mutex_.try_lock();
  if (!guard) {
    // The entry is left untouched, so the caller can still pass it to write_entry.
    return false;
  }
  write_line(entry);
  return true;
}

void TextFileSink::write_line(const LogEntry& entry) {
  // The line feed is a run of its own, written with a write(2) call of its own. The writer copies
  // the line, so one buffer serves every line.
  line_.clear();
  render_entry_into(line_, format_, entry);
  writer_->write_then_byte(line_, LINE_FEED);
}

Task<std::optional<LogEntry>> TextFileSink::read_entry(runtime::Uuid) { co_return std::nullopt; }

Task<std::vector<runtime::Uuid>> TextFileSink::search_entries(SearchCondition) {
  co_return std::vector<runtime::Uuid>{};
}

namespace {

tl::expected<runtime::OwnedFd, IoError> open_for_append(const std::string& path) {
  // With O_APPEND the system places each write at the current end of the file, so several writers
  // of one file do not overwrite each other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, NEW_FILE_MODE);
  if (fd < 0) {
    return tl::unexpected(IoError::os(errno));
  }
  return runtime::OwnedFd(fd);
}

Task<WriterResult> open_writer(const std::string& path) {
  runtime::BlockingPool& pool = runtime::Runtime::current().pool();
  if (path == STDOUT_PATH) {
    co_return std::make_shared<runtime::ByteWriter>(pool, STDOUT_FILENO);
  }
  if (path == STDERR_PATH) {
    co_return runtime::Runtime::current().standard_error();
  }
  // The system would read the path only up to the NUL and open some other file.
  if (path.find('\0') != std::string::npos) {
    co_return tl::unexpected(
        IoError::other(runtime::ErrorKind::InvalidInput, std::string(PATH_HAS_NUL)));
  }
  // Two layers of failure come back: the outer one means the job itself failed, the inner one
  // carries the errno of open.
  auto opened = co_await runtime::run_blocking([path] { return open_for_append(path); });
  if (!opened) {
    co_return tl::unexpected(
        IoError::other(runtime::ErrorKind::Other, std::string(BACKGROUND_TASK_FAILED)));
  }
  if (!*opened) {
    co_return tl::unexpected(std::move(opened->error()));
  }
  co_return std::make_shared<runtime::ByteWriter>(pool, std::move(**opened));
}

}  // namespace

}  // namespace varuzova

/*
 * Carries log entries from sources to sinks. Each source has one forwarding task that pulls an
 * entry, stamps it and spawns a separate delivery per sink, so the forwarder does not wait for
 * sinks to write. The source and sink lists have their own locks, and payload files are shared
 * between the deliveries of an entry.
 */
#include "varuzova/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace varuzova {

PayloadFile::~PayloadFile() {
  if (!keep_) {
    ::unlink(path_.c_str());  // a failure to remove it is of no consequence
  }
}

Task<void> Sink::write_payload(runtime::Uuid, std::string, runtime::OwnedFd) { co_return; }

Task<std::optional<std::string>> Sink::read_payload(runtime::Uuid, std::string) {
  co_return std::nullopt;
}

Task<tl::expected<SourceItem, IoError>> ChannelSource::next_entry() {
  // Held across the receive, so concurrent callers wait here and take entries one at a time.
  auto guard = co_await mutex_.lock();
  std::optional<LogEntry> entry = co_await receiver_.receive();
  if (!entry) {
    co_return tl::unexpected(IoError::other(runtime::ErrorKind::ConnectionReset, "channel closed"));
  }
  co_return SourceItem{std::move(*entry), {}};
}

std::pair<EntrySender, std::shared_ptr<ChannelSource>> new_source_channel() {
  auto [sender, receiver] = runtime::Channel<LogEntry>::create(SOURCE_CHANNEL_CAPACITY);
  return {std::move(sender), std::make_shared<ChannelSource>(std::move(receiver))};
}

void Hub::add_source(std::shared_ptr<Source> source) {
  std::unique_lock lock(sources_lock_);
  sources_.push_back(std::move(source));
}

void Hub::add_sink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(sinks_lock_);
  sinks_.push_back(std::move(sink));
}

std::vector<std::shared_ptr<Sink>> Hub::sinks() const {
  std::shared_lock lock(sinks_lock_);
  return sinks_;
}

std::shared_ptr<Hub> new_hub() { return std::make_shared<Hub>(); }

void add_source(const std::shared_ptr<Hub>& hub, std::shared_ptr<Source> source) {
  // The hub must get its copy first: the next line moves the pointer away, and in the opposite
  // order the list would store null.
  hub->add_source(source);
  runtime::spawn(forward_entries(std::move(source), hub));
}

void add_sink(const std::shared_ptr<Hub>& hub, std::shared_ptr<Sink> sink) {
  hub->add_sink(std::move(sink));
}

Task<void> forward_entries(std::shared_ptr<Source> source, std::shared_ptr<Hub> hub) {
  for (;;) {
    auto item = co_await source->next_entry();
    if (!item) {
      co_return;
    }
    // Stamped once before the fan-out, so every sink gets the same identifier.
    item->entry.uuid = runtime::new_uuid_v7();
    // Deliveries are spawned under the read lock so that each sink sees this source's entries in
    // the order the channel yielded them: spawned tasks first run in spawn order.
    std::shared_lock lock(hub->sinks_lock_);
    for (const auto& sink : hub->sinks_) {
      // Each delivery owns a copy of the entry, but the copied map shares the PayloadFile objects.
      runtime::spawn(deliver_entry(sink, item->entry, item->payloads));
    }
  }
}

Task<void> deliver_entry(std::shared_ptr<Sink> sink, LogEntry entry, PayloadMap payloads) {
  for (auto& [name, file] : payloads) {
    const std::string path = file->path();
    auto opened = co_await runtime::run_blocking(
        [path] { return runtime::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); });
    // A payload that cannot be opened is skipped, and the entry is still written below.
    if (opened && opened->valid()) {
      co_await sink->write_payload(entry.uuid, name, std::move(*opened));
    }
    // Drops this delivery's hold at once; the last holder to let go triggers the removal.
    file.reset();
  }
  co_await sink->write_entry(std::move(entry));
}

}  // namespace varuzova

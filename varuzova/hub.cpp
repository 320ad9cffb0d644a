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

bool Sink::write_entry_now(LogEntry&) { return false; }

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

std::optional<SourceItem> Source::try_next_entry() { return std::nullopt; }

// Only while nobody holds or waits for the mutex: a caller of next_entry already waiting is
// served first.
std::optional<SourceItem> ChannelSource::try_next_entry() {
  auto guard = mutex_.try_lock();
  if (!guard) {
    return std::nullopt;
  }
  std::optional<LogEntry> entry = receiver_.try_receive();
  if (!entry) {
    return std::nullopt;
  }
  return SourceItem{std::move(*entry), {}};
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
  sinks_.push_back({std::move(sink), std::make_shared<UnstartedDeliveries>()});
}

std::vector<std::shared_ptr<Sink>> Hub::sinks() const {
  std::shared_lock lock(sinks_lock_);
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.reserve(sinks_.size());
  for (const SinkSlot& slot : sinks_) sinks.push_back(slot.sink);
  return sinks;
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

namespace {

Task<void> deliver_payloads(const std::shared_ptr<Sink>& sink, const runtime::Uuid& uuid,
                            PayloadMap& payloads);
Task<void> deliver_in_turn(std::shared_ptr<Hub::UnstartedDeliveries> unstarted,
                           std::shared_ptr<Sink> sink, LogEntry entry, PayloadMap payloads);

}  // namespace

Task<void> forward_entries(std::shared_ptr<Source> source, std::shared_ptr<Hub> hub) {
  for (;;) {
    std::optional<SourceItem> item = source->try_next_entry();
    if (!item) {
      auto next = co_await source->next_entry();
      if (!next) {
        co_return;
      }
      item = std::move(*next);
    }
    item->entry.uuid = runtime::new_uuid_v7();
    // Deliveries are handed out under the read lock so that each sink sees this source's entries
    // in the order the channel yielded them: an entry goes to a sink at once only when none
    // spawned before it is still waiting to run, and spawned tasks first run in spawn order.
    std::shared_lock lock(hub->sinks_lock_);
    const std::size_t count = hub->sinks_.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Hub::SinkSlot& slot = hub->sinks_[i];
      // The last sink gets the entry itself; every other one a copy of its own.
      const bool last = i + 1 == count;
      LogEntry entry = last ? std::move(item->entry) : item->entry;
      if (item->payloads.empty() && slot.unstarted->count == 0 &&
          slot.sink->write_entry_now(entry)) {
        continue;
      }
      ++slot.unstarted->count;
      runtime::spawn(deliver_in_turn(slot.unstarted, slot.sink, std::move(entry),
                                     last ? std::move(item->payloads) : item->payloads));
    }
  }
}

Task<void> deliver_entry(std::shared_ptr<Sink> sink, LogEntry entry, PayloadMap payloads) {
  co_await deliver_payloads(sink, entry.uuid, payloads);
  co_await sink->write_entry(std::move(entry));
}

namespace {

Task<void> deliver_payloads(const std::shared_ptr<Sink>& sink, const runtime::Uuid& uuid,
                            PayloadMap& payloads) {
  for (auto& [name, file] : payloads) {
    const std::string path = file->path();
    auto opened = co_await runtime::run_blocking(
        [path] { return runtime::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); });
    if (opened && opened->valid()) {
      co_await sink->write_payload(uuid, name, std::move(*opened));
    }
    file.reset();
  }
}

// deliver_entry for a spawned delivery. It stops counting as on its way right before
// write_entry, which runs up to its first step (where a sink fixes the entry's place) before
// anything else can: entries handed over at once from then on come after it.
Task<void> deliver_in_turn(std::shared_ptr<Hub::UnstartedDeliveries> unstarted,
                           std::shared_ptr<Sink> sink, LogEntry entry, PayloadMap payloads) {
  co_await deliver_payloads(sink, entry.uuid, payloads);
  --unstarted->count;
  co_await sink->write_entry(std::move(entry));
}

}  // namespace

}  // namespace varuzova

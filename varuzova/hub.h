#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/fd.h"
#include "runtime/io_error.h"
#include "runtime/runtime.h"
#include "varuzova/log_entry.h"
#include "varuzova/search.h"

namespace varuzova {

using runtime::IoError;
using runtime::Task;

// Every source channel holds at most this many entries; producers wait for room.
inline constexpr std::size_t SOURCE_CHANNEL_CAPACITY = 128;

// A payload file handed along with an entry: removed when its last holder lets go, unless kept.
class PayloadFile {
 public:
  PayloadFile(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {}
  ~PayloadFile();
  PayloadFile(const PayloadFile&) = delete;
  PayloadFile& operator=(const PayloadFile&) = delete;

  const std::string& path() const { return path_; }
  bool keep() const { return keep_; }

 private:
  std::string path_;
  bool keep_;
};

using PayloadMap = std::map<std::string, std::shared_ptr<PayloadFile>>;

struct SourceItem {
  LogEntry entry;
  PayloadMap payloads;
};

class Source {
 public:
  virtual ~Source() = default;
  // The next entry, or an error once the source can deliver no more.
  virtual Task<tl::expected<SourceItem, IoError>> next_entry() = 0;
  // The next entry when next_entry would yield it without waiting; otherwise nothing, and
  // next_entry is to be asked.
  virtual std::optional<SourceItem> try_next_entry();
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Task<void> write_entry(LogEntry entry) = 0;
  // Writes the entry at once, as write_entry would, when the sink can do that without waiting;
  // false when it cannot, with the entry left as it was, for write_entry.
  virtual bool write_entry_now(LogEntry& entry);
  // Both sinks close the stream unread.
  virtual Task<void> write_payload(runtime::Uuid uuid, std::string name, runtime::OwnedFd stream);
  virtual Task<std::optional<LogEntry>> read_entry(runtime::Uuid uuid) = 0;
  // Nobody calls it; both sinks answer nothing.
  virtual Task<std::optional<std::string>> read_payload(runtime::Uuid uuid, std::string name);
  virtual Task<std::vector<runtime::Uuid>> search_entries(SearchCondition condition) = 0;
};

using EntrySender = runtime::Channel<LogEntry>::Sender;
using EntryReceiver = runtime::Channel<LogEntry>::Receiver;

// The receiving end of a source's channel behind a first-come-first-served mutex; both the syslog
// and the supervisor source are this.
class ChannelSource : public Source {
 public:
  explicit ChannelSource(EntryReceiver receiver) : receiver_(std::move(receiver)) {}
  Task<tl::expected<SourceItem, IoError>> next_entry() override;
  std::optional<SourceItem> try_next_entry() override;

 private:
  runtime::AsyncMutex mutex_;
  EntryReceiver receiver_;
};

// A new source channel: the senders for the producers and the source that drains it.
std::pair<EntrySender, std::shared_ptr<ChannelSource>> new_source_channel();

class Hub {
 public:
  // Deliveries of one sink that have been spawned but have not reached the sink yet. While
  // there are any, an entry for that sink must queue behind them in a spawned delivery of its
  // own; with none, it can be handed to the sink at once without jumping ahead of anything.
  struct UnstartedDeliveries {
    std::size_t count = 0;
  };
  struct SinkSlot {
    std::shared_ptr<Sink> sink;
    std::shared_ptr<UnstartedDeliveries> unstarted;
  };

  void add_source(std::shared_ptr<Source> source);
  void add_sink(std::shared_ptr<Sink> sink);
  // A copy of the sink list, in the order the sinks were added.
  std::vector<std::shared_ptr<Sink>> sinks() const;

 private:
  friend Task<void> forward_entries(std::shared_ptr<Source>, std::shared_ptr<Hub>);

  mutable std::shared_mutex sources_lock_;
  std::vector<std::shared_ptr<Source>> sources_;
  mutable std::shared_mutex sinks_lock_;
  std::vector<SinkSlot> sinks_;
};

std::shared_ptr<Hub> new_hub();

// Appends the source and spawns its forwarding task.
void add_source(const std::shared_ptr<Hub>& hub, std::shared_ptr<Source> source);
// Appends the sink; entries forwarded from then on reach it.
void add_sink(const std::shared_ptr<Hub>& hub, std::shared_ptr<Sink> sink);

// One per source: stamps each entry with a new version 7 identifier and hands it to each sink in
// list order: at once when the sink can take it without waiting and no earlier delivery to it is
// still on its way, else in a spawned delivery. Ends silently when the source fails.
Task<void> forward_entries(std::shared_ptr<Source> source, std::shared_ptr<Hub> hub);

// One per entry and sink.
Task<void> deliver_entry(std::shared_ptr<Sink> sink, LogEntry entry, PayloadMap payloads);

}  // namespace varuzova

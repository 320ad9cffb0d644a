/*
 * Runs the API over scripted in-memory connections and over real Unix sockets, and compares the
 * replies as short texts. In the scripted tests a Script says what the client sends and how its
 * connection behaves, serve() runs one connection task to its end, and the Outcome keeps what was
 * written, how much was read and whether the connection was destroyed. FakeSink stands behind the
 * hub to answer and record requests, and one test uses a real SQLite sink instead. The listener
 * tests bind sockets in a temporary directory or the abstract namespace, or script the accepts
 * themselves. Work inside run() is a coroutine, so blocking client calls there go through
 * run_blocking.
 */
#include "varuzova/api/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api_client.h"
#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "varuzova/sink/sqlite.h"

namespace varuzova {
namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using runtime::testing::run;
using runtime::testing::yield_now;

// Spelled as describe() renders an error reply, so that expected lists can be compared with
// replies() directly.
const std::string BAD_REQUEST = "error " + std::string(e2e::BAD_REQUEST);
const std::string PERMISSION_DENIED = "error " + std::string(e2e::PERMISSION_DENIED);

// --- Fixtures ------------------------------------------------------------------------------

runtime::Uuid uuid_of(std::uint8_t n) {
  // Two calls with the same n name the same entry, and a different n changes the last byte; the
  // duplicate and lookup tests rest on this.
  runtime::Uuid uuid;
  uuid.bytes[6] = 0x70;
  uuid.bytes[15] = n;
  return uuid;
}

// An empty message stands for a generated one: entry(3, 10) says "entry 3". The remaining fields
// are the same for each entry, so a test that cares about them changes them afterwards.
LogEntry entry(std::uint8_t n, std::int64_t timestamp, std::string message = "") {
  LogEntry e;
  e.uuid = uuid_of(n);
  e.timestamp = timestamp;
  e.source = "Test/a/b";
  e.tags = {"facility:user", "x"};
  e.level = 100;
  e.message = message.empty() ? "entry " + std::to_string(n) : std::move(message);
  e.payloads = {"p"};
  return e;
}

// The initialisers are positional, so their order must follow the fields of e2e::Entry. The
// identifier is compared in its text form.
e2e::Entry as_reply_entry(const LogEntry& e) {
  return {e.uuid.to_string(), e.timestamp, e.source, e.tags, e.level, e.message, e.payloads};
}

// A sink that answers from a table: `read_entry` by the identifier asked, `search_entries` with
// a fixed list, whatever the condition. Both really suspend, as a sink does.
class FakeSink : public Sink {
 public:
  // Files the entry under its own identifier, while store_as can file it under a different one.
  // Either way an entry already under that key is replaced.
  void store(LogEntry e) { store_as(e.uuid, std::move(e)); }
  void store_as(runtime::Uuid key, LogEntry e) { table[key] = std::move(e); }

  // Writes are dropped: the table is filled only through store and store_as.
  Task<void> write_entry(LogEntry) override { co_return; }
  Task<std::optional<LogEntry>> read_entry(runtime::Uuid uuid) override {
    // Counted before the lookup, so a miss counts as a read too.
    ++reads;
    co_await yield_now();
    auto found = table.find(uuid);
    if (found == table.end()) co_return std::nullopt;
    co_return found->second;
  }
  // Records the condition before suspending, then answers the same list for any condition. The
  // list may name identifiers the table does not hold, which imitates an entry that disappears
  // between the search and the read.
  Task<std::vector<runtime::Uuid>> search_entries(SearchCondition condition) override {
    searches.push_back(std::move(condition));
    co_await yield_now();
    co_return search_answer;
  }

  // The key is what a caller asks for and may differ from the uuid inside the entry.
  std::map<runtime::Uuid, LogEntry> table;
  std::vector<runtime::Uuid> search_answer;
  std::vector<SearchCondition> searches;
  int reads = 0;
};

// What a scripted client sends and how its connection behaves.
struct Script {
  Bytes input;
  std::size_t read_chunk = SIZE_MAX;         // the most bytes one read yields
  bool fail_at_end = false;                  // an I/O error instead of the end of the stream
  std::size_t write_chunk = SIZE_MAX;        // the most bytes one write takes
  std::optional<std::size_t> zero_write_at;  // this write call (from 0) takes no byte
  std::optional<std::uint32_t> uid = 0;      // nothing: credentials cannot be read
};

// Lives outside the connection, because the serving task owns the connection and destroys it
// before the test looks at the results.
struct Outcome {
  Bytes output;
  // Bytes handed out by read, whether or not they made up a whole request.
  std::size_t consumed = 0;
  bool dropped = false;  // the task let go of its connection
};

// Plays one Script as the peer. It holds a reference to its Outcome, which must therefore stay at
// the same address until the connection is destroyed.
class ScriptedConnection : public api::ApiConnection {
 public:
  ScriptedConnection(Script script, Outcome& outcome)
      : script_(std::move(script)), outcome_(outcome) {}
  // The destructor is the only place that sets this flag, so a true value proves that the task
  // released the connection.
  ~ScriptedConnection() override { outcome_.dropped = true; }

  Task<tl::expected<std::size_t, IoError>> read(std::span<std::uint8_t> into) override {
    co_await yield_now();
    // The consumed count doubles as the read cursor, so no separate position has to be kept in
    // step with it.
    const std::size_t left = script_.input.size() - outcome_.consumed;
    // With the input used up, the script either fails with ECONNRESET or yields zero bytes, which
    // is how a read reports the end of the stream.
    if (left == 0) {
      if (script_.fail_at_end) co_return tl::unexpected(IoError::os(ECONNRESET));
      co_return std::size_t{0};
    }
    // The smallest of the three limits wins: with 7 bytes left, room for 2 and a read_chunk of 1,
    // this read yields 1 byte and the caller has to ask again.
    const std::size_t n = std::min({left, into.size(), script_.read_chunk});
    std::memcpy(into.data(), script_.input.data() + outcome_.consumed, n);
    outcome_.consumed += n;
    co_return n;
  }
  Task<tl::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> bytes) override {
    co_await yield_now();
    // The calls are counted only when zero_write_at is set. The count is compared before it is
    // raised, so a value of 1 lets the first write through and makes the second take nothing.
    if (script_.zero_write_at && writes_++ == *script_.zero_write_at) co_return std::size_t{0};
    // Taking fewer bytes than offered obliges the caller to send the remainder itself; only the
    // accepted bytes reach the output.
    const std::size_t n = std::min(bytes.size(), script_.write_chunk);
    outcome_.output.insert(outcome_.output.end(), bytes.begin(), bytes.begin() + n);
    co_return n;
  }
  // The group below answers from the same value, so an unset uid makes both unreadable while the
  // process id stays readable.
  std::optional<std::uint32_t> peer_uid() override { return script_.uid; }
  std::optional<std::uint32_t> peer_gid() override { return script_.uid; }
  std::optional<std::int32_t> peer_pid() override { return 1; }

 private:
  Script script_;
  Outcome& outcome_;
  std::size_t writes_ = 0;
};

// Each body gets its own frame header and the results are joined, so a list of three bodies
// becomes one pipelined stream of three requests.
Bytes frames(const std::vector<Bytes>& bodies) {
  Bytes all;
  for (const auto& body : bodies) {
    const Bytes framed = e2e::frame(body);
    all.insert(all.end(), framed.begin(), framed.end());
  }
  return all;
}

// Runs one connection task to its end over the script.
Outcome serve(Script script, const std::vector<std::shared_ptr<Sink>>& sinks = {}) {
  // Declared outside the coroutine so that it outlives the connection that refers to it.
  Outcome outcome;
  run([&]() -> Task<void> {
    auto hub = new_hub();
    for (const auto& sink : sinks) add_sink(hub, sink);
    // Awaited rather than spawned, so the outcome is complete when run() returns. The sinks were
    // added in list order, which is the order the dispatch tests depend on.
    co_await api::serve_api_connection(std::make_unique<ScriptedConnection>(script, outcome), hub);
  });
  return outcome;
}

// A reply in a few words: "error <identifier>", "null", "entry <message>", "entries <messages>".
std::string describe(const e2e::Reply& reply) {
  // The order of the checks matters: whatever is not an error, a null or a single entry is taken
  // to be a list and dereferenced as one. An empty list gives just "entries". Messages are joined
  // by single spaces, so "entries shared in a a2" holds two entries.
  if (reply.error) return "error " + *reply.error;
  if (reply.null_value) return "null";
  if (reply.entry) return "entry " + reply.entry->message;
  std::string text = "entries";
  for (const auto& e : *reply.entries) text += " " + e.message;
  return text;
}

// Every reply in the output, which must be whole frames and nothing else.
std::vector<std::string> replies(const Bytes& output) {
  // Broken framing or an unreadable body becomes a marker text instead of being skipped, so a
  // comparison with the expected replies fails and shows the reason.
  auto bodies = e2e::split_frames(output);
  if (!bodies) return {"<output ends inside a frame>"};
  std::vector<std::string> described;
  for (const auto& body : *bodies) {
    auto reply = e2e::parse_reply(body);
    described.push_back(reply ? describe(*reply)
                              : "<not a reply: " + e2e::bson_to_json(body) + ">");
  }
  return described;
}

// Unlike replies(), this drops bodies that do not parse and turns broken framing into an empty
// list. Callers must check the size before they index the result.
std::vector<e2e::Reply> parsed_replies(const Bytes& output) {
  std::vector<e2e::Reply> parsed;
  for (const auto& body : e2e::split_frames(output).value_or(std::vector<Bytes>{})) {
    if (auto reply = e2e::parse_reply(body)) parsed.push_back(std::move(*reply));
  }
  return parsed;
}

Bytes read_request(std::uint8_t n, bool params_first = false) {
  return e2e::read_entry_request(uuid_of(n).bytes, params_first);
}

// The default limit is the largest one the API accepts: the tests below see 4096 served and 4097
// refused.
Bytes search_all(bool rev = false, std::int64_t from = 0, std::int64_t limit = 4096) {
  return e2e::search_request(R"({"All": []})", rev, from, limit);
}

using test_support::TempDir;

// A leading zero byte puts the name in Linux's abstract namespace, where a socket leaves no file
// behind. The process id separates test processes running side by side, and the counter separates
// calls within one process.
std::string unique_abstract_name() {
  static int counter = 0;
  return std::string(1, '\0') + "varuzova-api-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

// A socket file left behind, as by an earlier run.
void leave_socket_file(const std::string& path) {
  // Closing a bound Unix socket does not remove its file, and that is what makes the leftover. The
  // path must be shorter than sun_path; the zeroed structure then supplies the terminator.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Uses lstat so that a symbolic link to a socket does not count as a socket itself.
bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// --- The connection loop -------------------------------------------------------------------

TEST(ApiConnection, BadFramesGetBadRequestAndTheConnectionStaysInStep) {
  // A BSON document starts with its own length, low byte first, so raising byte 0 makes the
  // document claim one byte more than its frame carries. The frame length added later still
  // matches the real body.
  Bytes wrong_length = read_request(1);
  wrong_length[0] += 1;
  Bytes last_byte_set = read_request(1);
  last_byte_set.back() = 1;
  // Only the bodies are bad, while each frame header gives the true length. That lets the loop
  // step over five bad bodies and still find the sixth request where it begins.
  const Bytes input = frames({
      {},               // length 0
      {4, 0, 0, 0},     // too short to be a document
      wrong_length,     // the length field says one byte more
      last_byte_set,    // not ended by a zero byte
      {5, 0, 0, 0, 0},  // well-formed but empty: no method
      read_request(1),
  });
  // However the client's bytes arrive and however few bytes each write takes, the replies are
  // the same whole frames.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    auto sink = std::make_shared<FakeSink>();
    sink->store(entry(1, 10, "found"));
    // With a chunk of 1 even the two bytes of a frame's length arrive in separate reads and leave
    // in separate writes.
    const Outcome outcome =
        serve({.input = input, .read_chunk = chunk, .write_chunk = chunk}, {sink});
    EXPECT_EQ(replies(outcome.output),
              (std::vector<std::string>{BAD_REQUEST, BAD_REQUEST, BAD_REQUEST, BAD_REQUEST,
                                        BAD_REQUEST, "entry found"}))
        << "chunk " << chunk;
    EXPECT_TRUE(outcome.dropped);
  }
}

TEST(ApiConnection, AStreamThatEndsOrFailsInsideAFrameGetsNoReply) {
  const Bytes whole = e2e::frame(read_request(1));
  const std::vector<Bytes> cut_inputs = {
      Bytes(whole.begin(), whole.begin() + 1),  // one length byte
      Bytes(whole.begin(), whole.begin() + 2),  // the length alone
      Bytes(whole.begin(), whole.end() - 1),    // one body byte short
  };
  // A clean end and an I/O error must look the same to the client: no reply for the unfinished
  // frame, and the connection released.
  for (const bool fail : {false, true}) {
    for (const auto& cut : cut_inputs) {
      // No sink is attached, so this complete request is answered with null. That single reply
      // shows that the cut frame neither produced a reply of its own nor cost the earlier one.
      Bytes input = e2e::frame(read_request(2));  // answered before the cut frame
      input.insert(input.end(), cut.begin(), cut.end());
      const Outcome outcome = serve({.input = input, .fail_at_end = fail});
      EXPECT_EQ(replies(outcome.output), std::vector<std::string>{"null"})
          << cut.size() << " bytes, fail " << fail;
      EXPECT_TRUE(outcome.dropped);
    }
  }
}

TEST(ApiConnection, AWriteThatTakesNothingEndsTheTask) {
  const Bytes input = frames({read_request(1), read_request(2)});
  for (const std::size_t failing_write : {std::size_t{0}, std::size_t{1}}) {
    // Write 0 is the first reply's length, write 1 its body.
    const Outcome outcome = serve({.input = input, .zero_write_at = failing_write});
    EXPECT_TRUE(outcome.dropped);
    // The scripted reads would hand over both frames at once if asked, so this equality also shows
    // that the loop requests no more bytes than the current frame needs.
    EXPECT_EQ(outcome.consumed, e2e::frame(read_request(1)).size())
        << "the second request must not be read after a failed write";
    // When write 0 takes nothing, nothing was sent. When write 1 does, the two length bytes are
    // already out and stay without a body.
    EXPECT_EQ(outcome.output.size(), failing_write == 0 ? 0u : 2u);
  }
}

TEST(ApiConnection, DecodingComesBeforeTheUserAndTheUserBeforeTheLimit) {
  // A method that is a number cannot be decoded, whoever sends it.
  const Bytes malformed = e2e::bson_from_json(R"({"method": 1, "params": 2})");
  struct Case {
    std::optional<std::uint32_t> uid;
    Bytes body;
    std::string expected;
  };
  // The order of the checks shows where two faults meet. User 65534 gets BadRequest for a
  // malformed body but PermissionDenied for a limit of 5000, so decoding precedes the user check
  // and the user check precedes the limit. User 0 with the same limit passes the user check and
  // gets BadRequest.
  const std::vector<Case> cases = {
      {0, malformed, BAD_REQUEST},
      {65534, malformed, BAD_REQUEST},
      {std::nullopt, malformed, BAD_REQUEST},
      {0, search_all(false, 0, 5000), BAD_REQUEST},
      {65534, search_all(false, 0, 5000), PERMISSION_DENIED},
      {std::nullopt, search_all(false, 0, 5000), PERMISSION_DENIED},
      {0, search_all(false, 0, 4096), "entries one"},
      {1000, search_all(false, 0, 4096), PERMISSION_DENIED},
      {0, read_request(1), "entry one"},
      {1, read_request(1), PERMISSION_DENIED},
      {std::nullopt, read_request(1), PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<FakeSink>();
    sink->store(entry(1, 10, "one"));
    sink->search_answer = {uuid_of(1)};
    const Outcome outcome = serve({.input = e2e::frame(c.body), .uid = c.uid}, {sink});
    const std::string who = c.uid ? std::to_string(*c.uid) : "unreadable";
    EXPECT_EQ(replies(outcome.output), std::vector<std::string>{c.expected})
        << who << ": " << e2e::bson_to_json(c.body);
    // Checks the side effects as well as the reply: the request has to be turned away before any
    // sink is read or searched.
    if (c.expected.starts_with("error")) {
      EXPECT_EQ(sink->reads, 0) << who << ": a refused request must not reach the sinks";
      EXPECT_TRUE(sink->searches.empty()) << who;
    }
  }
}

TEST(ApiConnection, ARefusedRequestLeavesTheConnectionServingLaterOnes) {
  auto sink = std::make_shared<FakeSink>();
  sink->store(entry(1, 10, "one"));
  // The middle request is one over the largest limit; the same read before and after it shows that
  // the refusal changed nothing for the connection.
  const Outcome outcome =
      serve({.input = frames({read_request(1), search_all(false, 0, 4097), read_request(1, true)})},
            {sink});
  EXPECT_EQ(replies(outcome.output),
            (std::vector<std::string>{"entry one", BAD_REQUEST, "entry one"}));
}

// --- Dispatch ------------------------------------------------------------------------------

TEST(ApiDispatch, WithoutSinksASearchIsEmptyAndAReadIsNull) {
  const Outcome outcome = serve({.input = frames({search_all(), read_request(1)})});
  EXPECT_EQ(replies(outcome.output), (std::vector<std::string>{"entries", "null"}));
}

TEST(ApiDispatch, TheFirstSinkThatHasTheEntryAnswersAndLaterOnesAreNotAsked) {
  auto empty = std::make_shared<FakeSink>();
  auto first = std::make_shared<FakeSink>();
  auto second = std::make_shared<FakeSink>();
  first->store(entry(1, 10, "from first"));
  second->store(entry(1, 10, "from second"));
  second->store(entry(2, 10, "only in second"));
  const Outcome outcome =
      serve({.input = frames({read_request(1), read_request(2), read_request(3)})},
            {empty, first, second});
  EXPECT_EQ(replies(outcome.output),
            (std::vector<std::string>{"entry from first", "entry only in second", "null"}));
  // All three identifiers miss in the empty sink and move on to the first one. That sink answers
  // identifier 1, so only 2 and 3 go on to the second.
  EXPECT_EQ(empty->reads, 3);
  EXPECT_EQ(first->reads, 3);
  EXPECT_EQ(second->reads, 2) << "the first read was answered before the second sink";
}

TEST(ApiDispatch, AReadEntryReplyCarriesTheWholeEntry) {
  auto sink = std::make_shared<FakeSink>();
  // Takes values that a careless encoding would lose: a negative timestamp, a two-byte UTF-8
  // character, an empty tag list and the lowest 32-bit level.
  LogEntry stored = entry(1, -5, "m\xc3\xa9");
  stored.tags = {};
  stored.level = INT32_MIN;
  sink->store(stored);
  const auto parsed = parsed_replies(serve({.input = e2e::frame(read_request(1))}, {sink}).output);
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_TRUE(parsed[0].entry) << parsed[0].json;
  EXPECT_EQ(*parsed[0].entry, as_reply_entry(stored));
}

// Two sinks whose answers overlap: the merged list keeps the first copy of each entry by its own
// identifier, skips what a sink no longer has, and sorts stably in both directions.
TEST(ApiDispatch, SearchMergesDropsDuplicatesAndSortsStably) {
  auto a = std::make_shared<FakeSink>();
  auto b = std::make_shared<FakeSink>();
  a->store(entry(1, 5, "a1"));
  a->store(entry(9, 3, "shared in a"));
  a->store(entry(2, 3, "a2"));
  // The answer is in neither time nor identifier order, so the sorted reply cannot simply be the
  // sink's own order passed through.
  a->search_answer = {uuid_of(1), uuid_of(9), uuid_of(2)};
  b->store(entry(3, 3, "b1"));
  b->store(entry(9, 3, "shared in b"));
  // Answered as 7 but holding entry 9: its own identifier makes it a duplicate.
  b->store_as(uuid_of(7), entry(9, 3, "shared in b under another name"));
  b->store(entry(4, 1, "b2"));
  b->search_answer = {uuid_of(3), uuid_of(9), uuid_of(7), uuid_of(8) /* gone */, uuid_of(4)};

  // Joined in sink order, the surviving entries are a1 at 5, then shared in a, a2 and b1 at 3,
  // then b2 at 1. Ascending order moves b2 to the front and a1 to the end; descending order keeps
  // the list as it is. The three entries at 3 never swap, which reversing an ascending result
  // would have done.
  const Outcome outcome =
      serve({.input = frames({search_all(false, 0, 2), search_all(true, 3, 2)})}, {a, b});
  EXPECT_EQ(replies(outcome.output), (std::vector<std::string>{"entries b2 shared in a a2 b1 a1",
                                                               "entries a1 shared in a a2 b1 b2"}))
      << "equal timestamps keep sink order in both directions; the list is not cut to the limit";
  // Every sink got the condition as decoded, window included.
  SearchCondition ascending{filter::All{}, false, 0, 2};
  SearchCondition descending{filter::All{}, true, 3, 2};
  EXPECT_EQ(a->searches, (std::vector<SearchCondition>{ascending, descending}));
  EXPECT_EQ(b->searches, (std::vector<SearchCondition>{ascending, descending}));
}

// Rows stored within one millisecond tie on the timestamp: a real SQLite sink answers them in the
// order it stored them, reversed for newest first, and a window cuts that order, not a random one.
TEST(ApiDispatch, EqualTimestampsComeBackInTheOrderTheSinkStoredThem) {
  TempDir dir;
  // The lowest possible min_level keeps the sink from filtering out any of the rows by level.
  auto opened = open_sqlite_sink({.path = dir / "log.db", .min_level = INT32_MIN});
  ASSERT_TRUE(opened);
  // Identifiers descend while the rows are stored: neither they nor the messages give the order.
  const std::vector<std::pair<std::int64_t, std::string>> stored = {
      {20, "b0"}, {10, "a0"}, {20, "b1"}, {20, "b2"}, {10, "a1"}, {30, "c0"}, {20, "b3"}};
  std::uint8_t n = 200;
  for (const auto& [timestamp, message] : stored) {
    // The rows go in through the concrete sink, one after another and before the loop runs, so the
    // storage order is exactly the order of the list.
    static_cast<SqliteSink&>(**opened).insert_entry(entry(n--, timestamp, message));
  }
  // Ascending order is a0 a1 b0 b1 b2 b3 c0, so skipping 1 and taking 3 gives a1 b0 b1. Descending
  // order is c0 b3 b2 b1 b0 a1 a0, so skipping 2 and taking 3 gives b2 b1 b0. The dispatcher's own
  // sort must leave this order among equal timestamps alone.
  const Outcome outcome = serve(
      {.input = frames({search_all(false, 0, 10), search_all(true, 0, 10), search_all(false, 1, 3),
                        search_all(true, 2, 3), search_all(true, 1, 1)})},
      {*opened});
  EXPECT_EQ(
      replies(outcome.output),
      (std::vector<std::string>{"entries a0 a1 b0 b1 b2 b3 c0", "entries c0 b3 b2 b1 b0 a1 a0",
                                "entries a1 b0 b1", "entries b2 b1 b0", "entries b3"}));
}

TEST(ApiDispatch, AReplyTooLongForOneFrameIsABadRequestAndTheStreamStaysInStep) {
  auto sink = std::make_shared<FakeSink>();
  sink->store(entry(1, 1, std::string(30000, 'x')));
  sink->store(entry(2, 2, std::string(30000, 'y')));
  sink->store(entry(3, 3, std::string(70000, 'z')));
  sink->store(entry(4, 4, "small"));
  // The three messages alone come to 130000 bytes, while a 16-bit frame length ends at 65535. The
  // third is too long even by itself, and one of 30000 bytes fits.
  sink->search_answer = {uuid_of(1), uuid_of(2), uuid_of(3)};
  const Outcome outcome = serve(
      {.input = frames({search_all(), read_request(3), read_request(1), read_request(4)})}, {sink});
  const auto described = replies(outcome.output);
  // Four replies to four requests show that a refused reply is still written as a whole frame. The
  // indexing below needs the count to be right.
  ASSERT_EQ(described.size(), 4u);
  EXPECT_EQ(described[0], BAD_REQUEST) << "three long entries do not fit one frame";
  EXPECT_EQ(described[1], BAD_REQUEST) << "one entry longer than a frame";
  EXPECT_EQ(described[2], "entry " + std::string(30000, 'x')) << "just under the limit is sent";
  EXPECT_EQ(described[3], "entry small");
}

// --- The listener and real sockets ---------------------------------------------------------

TEST(ApiListener, OnlyUnixAddressesAreAcceptedAndTheRestNamesTheScheme) {
  // The expected message is the text before the first colon, or the whole address when it has
  // none: "unix:/tmp/x" gives "unix" and "/dev/logctl" gives itself. The match is exact, so upper
  // case and a missing "//" are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp://127.0.0.1:7000", "tcp"},
      {"UNIX:///tmp/x", "UNIX"},
      {"/dev/logctl", "/dev/logctl"},
      {"unix:/tmp/x", "unix"},
      {"unixstream://x", "unixstream"},
      {"unix:", "unix"},
      {"", ""},
  };
  run([&]() -> Task<void> {
    for (const auto& [address, message] : cases) {
      auto started = api::start_api_listener(address, new_hub());
      // The plain ASSERT macros leave with a bare return, which a coroutine body may not contain;
      // hence the CO_ variants inside run().
      CO_ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind, runtime::ErrorKind::InvalidInput) << address;
      EXPECT_EQ(started.error().message, message) << address;
    }
  });
}

TEST(ApiListener, ServesPipelinedRequestsInOrderOverARealSocket) {
  TempDir dir;
  const std::string path = dir / "api.sock";
  auto sink = std::make_shared<FakeSink>();
  sink->store(entry(1, 10, "one"));
  sink->search_answer = {uuid_of(1)};
  std::vector<std::string> got;
  run([&]() -> Task<void> {
    auto hub = new_hub();
    add_sink(hub, sink);
    CO_ASSERT_TRUE(api::start_api_listener("unix://" + path, hub));
    // The client runs off the loop, because it waits for replies that the loop has to be free to
    // produce.
    auto done = co_await runtime::run_blocking([&] {
      auto client = e2e::ApiClient::connect(path);
      if (!client) return false;
      // All three in one write; the bad one in the middle does not stop the third.
      client->send(frames({read_request(1), {4, 0, 0, 0}, search_all()}));
      for (int i = 0; i < 3; ++i) {
        auto body = client->receive();
        if (!body) return false;
        auto reply = e2e::parse_reply(*body);
        got.push_back(reply ? describe(*reply) : "<not a reply>");
      }
      return true;
    });
    // Two failures are told apart by the types: the blocking job itself did not finish, or it
    // finished and reported false.
    EXPECT_TRUE(done && *done);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"entry one", BAD_REQUEST, "entries one"}));
  EXPECT_TRUE(is_socket(path)) << "the socket file stays after the listener is gone";
}

TEST(ApiListener, AStaleSocketIsReplacedAndAnythingElseIsLeftInPlace) {
  TempDir dir;
  const std::string stale = dir / "stale.sock";
  leave_socket_file(stale);
  const std::string regular = dir / "file";
  std::ofstream(regular) << "keep me";
  const std::string directory = dir / "dir";
  fs::create_directory(directory);
  const std::string target = dir / "target.sock";
  leave_socket_file(target);
  const std::string link = dir / "link";
  // The link leads to a stale socket, so a check that followed links would take it for
  // replaceable.
  fs::create_symlink(target, link);

  run([&]() -> Task<void> {
    auto rebound = api::start_api_listener("unix://" + stale, new_hub());
    EXPECT_TRUE(rebound) << (rebound ? "" : rebound.error().message);
    for (const std::string& path : {regular, directory, link}) {
      auto started = api::start_api_listener("unix://" + path, new_hub());
      CO_ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, "Address already in use (os error 98)") << path;
      EXPECT_EQ(started.error().kind, runtime::ErrorKind::AddrInUse) << path;
    }
    // Missing parent directories are reported and not created.
    auto missing = api::start_api_listener("unix://" + (dir / "no/such/dir/api.sock").string(), new_hub());
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // The stale socket's replacement answers.
    auto answered = co_await runtime::run_blocking([&] {
      auto client = e2e::ApiClient::connect(stale);
      return client && client->call(read_request(1)).has_value();
    });
    EXPECT_TRUE(answered && *answered);
  });
  // The refused attempts must leave what they found: the file keeps its content, and the
  // directory, the link and the link's target still exist.
  std::ifstream in(regular);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(is_socket(target)) << "a link to a socket is not a socket at the path itself";
}

TEST(ApiListener, PathLengthsAndZeroBytes) {
  TempDir dir;
  // Joining an empty name leaves a trailing separator, so the padding below becomes the file name.
  const std::string prefix = dir / "";
  // The length must not be below that of the prefix, or the unsigned subtraction wraps round. The
  // same holds for the abstract variant.
  auto path_of_length = [&](std::size_t length) {
    return prefix + std::string(length - prefix.size(), 's');
  };
  const std::string abstract = unique_abstract_name();
  auto abstract_of_length = [&](std::size_t length) {
    return abstract + std::string(length - abstract.size(), 'a');
  };
  const std::string guarded = dir / "guarded.sock";
  leave_socket_file(guarded);
  struct Case {
    std::string path;
    std::string error;  // empty: binds
  };
  // A socket address has 108 bytes for the path. A file path needs one of them for its terminator,
  // so 107 is the longest that binds. An abstract name is delimited by the address length instead
  // and may fill all 108, its leading zero included.
  const std::vector<Case> cases = {
      {path_of_length(107), ""},
      {path_of_length(108), "File name too long (os error 36)"},
      {abstract_of_length(108), ""},
      {abstract_of_length(109), "File name too long (os error 36)"},
      // Not a name for the socket at its prefix, which must survive.
      {guarded + std::string(1, '\0') + "x", "Invalid argument (os error 22)"},
      {"", "No such file or directory (os error 2)"},
  };
  run([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto started = api::start_api_listener("unix://" + c.path, new_hub());
      if (c.error.empty()) {
        EXPECT_TRUE(started) << c.path.size() << ": " << (started ? "" : started.error().message);
      } else {
        CO_ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error) << c.path.size();
      }
    }
    // The 108-byte abstract name answers.
    auto answered = co_await runtime::run_blocking([&] {
      // Getting through at the full 108 bytes shows that the listener bound the whole name and not
      // a shortened one. The hub has no sinks, so the read is answered with null.
      auto client = e2e::ApiClient::connect(abstract_of_length(108));
      if (!client) return std::string("no connection");
      auto reply = client->call(read_request(1));
      return reply ? describe(*reply) : std::string("no reply");
    });
    EXPECT_EQ(answered.value_or("job failed"), "null");
  });
  // Read as a C string, the path with the embedded zero would have ended here, and the stale
  // socket would have been replaced.
  EXPECT_TRUE(is_socket(guarded));
  EXPECT_TRUE(is_socket(path_of_length(107)));
}

TEST(ApiListener, AUnixConnectionReportsThePeerAndWritesRunsInOrder) {
  TempDir dir;
  const std::string path = dir / "api.sock";
  run([&]() -> Task<void> {
    auto listener = api::bind_api_listener(path);
    CO_ASSERT_TRUE(listener);
    auto client = e2e::ApiClient::connect(path);  // the backlog takes it before any accept
    CO_ASSERT_TRUE(client);
    auto connection = co_await (*listener)->accept();
    CO_ASSERT_TRUE(connection);
    auto& c = **connection;
    // Both ends of the connection belong to this test process, so the credentials reported for the
    // peer must be its own.
    EXPECT_EQ(c.peer_uid(), std::optional<std::uint32_t>(::getuid()));
    EXPECT_EQ(c.peer_gid(), std::optional<std::uint32_t>(::getgid()));
    EXPECT_EQ(c.peer_pid(), std::optional<std::int32_t>(::getpid()));
    EXPECT_EQ(c.peer_label(), std::nullopt);
    EXPECT_TRUE(c.is_write_vectored());
    // Together the runs form one frame: a length of 2, low byte first, then the two body bytes.
    // Swapped runs would give the client a different length and body.
    const Bytes first{2, 0}, second{'h', 'i'};
    const std::vector<std::span<const std::uint8_t>> runs{first, second};
    auto written = co_await c.write_vectored(runs);
    EXPECT_EQ(written.value_or(0), 4u);
    EXPECT_TRUE(co_await c.flush());
    EXPECT_TRUE(co_await c.shutdown());
    auto received = co_await runtime::run_blocking([&] {
      // The body has to be read before the check for the end of the stream, which the shutdown
      // above makes visible to the client.
      auto body = client->receive();
      return body && *body == Bytes{'h', 'i'} && client->closed_by_peer();
    });
    EXPECT_TRUE(received && *received) << "the two runs in order, then the end of the stream";
  });
}

// A listener whose accepts follow a script: failures, then connections, then nothing more.
class ScriptedListener : public api::ApiListener {
 public:
  explicit ScriptedListener(std::deque<std::optional<Script>> script,
                            std::vector<Outcome>& outcomes)
      : script_(std::move(script)), outcomes_(outcomes) {}

  // Each step of the script is one accept: an empty element fails as if descriptors had run out,
  // and a Script yields a connection that plays it.
  Task<tl::expected<std::unique_ptr<api::ApiConnection>, IoError>> accept() override {
    co_await yield_now();
    while (script_.empty()) {
      // No more clients: wait until the loop is destroyed.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      std::chrono::hours(24));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    if (!next) co_return tl::unexpected(IoError::os(EMFILE));
    // The slot is added first, so that back() names the new connection's own outcome. The vector
    // must not reallocate later, because earlier connections still refer to their slots.
    outcomes_.emplace_back();
    co_return std::make_unique<ScriptedConnection>(std::move(*next), outcomes_.back());
  }

 private:
  std::deque<std::optional<Script>> script_;
  std::vector<Outcome>& outcomes_;
};

TEST(ApiListener, AcceptFailuresAreDiscardedAndEveryClientIsServed) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(4);  // the connections hold references into it
  const Script client{.input = e2e::frame(read_request(1))};
  run([&]() -> Task<void> {
    // Failures come before, between and directly ahead of clients. A loop that stopped at a
    // failure would produce fewer than two outcomes.
    auto listener = std::make_unique<ScriptedListener>(
        std::deque<std::optional<Script>>{std::nullopt, std::nullopt, client, std::nullopt, client},
        outcomes);
    // Spawned rather than awaited, because after its script the listener waits on and the serving
    // loop does not return in the course of the test.
    runtime::spawn(api::serve_api_listener(std::move(listener), new_hub()));
    // The polling is bounded, so a client that is never served makes the checks below fail instead
    // of hanging the test. Each yield lets the spawned tasks advance.
    for (int i = 0; i < 1000; ++i) {
      if (outcomes.size() == 2 && outcomes[0].dropped && outcomes[1].dropped) break;
      co_await yield_now();
    }
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(replies(outcome.output), std::vector<std::string>{"null"});
  }
}

// Out of descriptors, accepting fails; the waiting client is not lost and is accepted once a
// descriptor is free again.
TEST(ApiListener, RunningOutOfDescriptorsDoesNotLoseTheWaitingClient) {
  TempDir dir;
  const std::string path = dir / "api.sock";
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  run([&]() -> Task<void> {
    auto listener = api::bind_api_listener(path);
    CO_ASSERT_TRUE(listener);
    // Both clients connect before the limit is lowered, since connecting needs descriptors too.
    // They wait in the listener's backlog until they are accepted.
    auto first = e2e::ApiClient::connect(path);
    auto second = e2e::ApiClient::connect(path);
    CO_ASSERT_TRUE(first && second);
    // One ordinary accept and one timer wait first: the undefined-behaviour sanitizer checks a
    // type at its first virtual call, and that check needs descriptors of its own.
    auto accepted_first = co_await (*listener)->accept();
    CO_ASSERT_TRUE(accepted_first);
    boost::asio::steady_timer warm_up(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(0));
    co_await warm_up.async_wait(boost::asio::use_awaitable);
    // The system hands out the lowest free descriptor number, so opening and closing a file
    // reveals which one comes next.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit tight = original;
    // The limit is one above the highest number allowed. If 12 is the lowest free one, a limit of
    // 12 permits 0 to 11, which are all taken, and the next accept has to fail.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    CO_ASSERT_TRUE(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    auto refused = co_await (*listener)->accept();
    ::setrlimit(RLIMIT_NOFILE, &original);
    // Checked only after the limit is restored, so that a failure here does not leave the whole
    // process short of descriptors.
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Too many open files (os error 24)");
    // The failed accept left the second client in the backlog, and the same listener picks it up
    // without a new connect.
    auto accepted_second = co_await (*listener)->accept();
    CO_ASSERT_TRUE(accepted_second);
    EXPECT_EQ((*accepted_second)->peer_pid(), std::optional<std::int32_t>(::getpid()));
  });
  // The limit belongs to the process and not to this test, so leaving it lowered would affect the
  // tests that run afterwards.
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, original.rlim_cur);
}

}  // namespace
}  // namespace varuzova

// The supervisor source end to end: the real daemon, the stand-in supervisor and SQLite or text
// sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "launcher.h"
#include "runtime/fd.h"
#include "tools/velta-stub/blocking_io.h"
#include "tools/velta-stub/stub.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using velta::ApiErrorKind;
using velta::RpcResponse;
using velta::cbor::Array;
using velta::cbor::Value;
using velta_stub::Supervisor;
using velta_stub::append_params;
using velta_stub::tail_params;

constexpr const char* START_WARNING = "varuzova: warning: Failed to start a source: ";

std::string config_with_sinks(const std::string& sinks) {
  return "[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"velta\"\n\n" + sinks;
}
const std::string SQLITE_SINK = "[[sinks]]\ntype = \"sqlite\"\npath = \"log.db\"\n";

Value bytes_of(const std::string& text) {
  Array bytes;
  for (unsigned char c : text) bytes.push_back(Value::unsigned_integer(c));
  return Value(std::move(bytes));
}

// A stand-in supervisor in a directory of its own and a daemon pointed at it.
struct Harness {
  explicit Harness(std::string config, std::map<std::string, std::optional<std::string>> env = {},
                 std::function<void(Supervisor&)> prepare = {},
                 std::optional<int> stderr_fd = std::nullopt)
      : owned_stub(std::make_unique<Supervisor>((stub_dir / "veruzu.sock").string(),
                                                velta_stub::test_manifest(stub_dir.path()))),
        stub(*owned_stub) {
    if (prepare) prepare(stub);
    env.try_emplace("VELTA_SOCK", stub.path());
    env.try_emplace("VELTA_SERVICE", "web");
    daemon.emplace(DaemonOptions{
        .config = std::move(config), .env = std::move(env), .stderr_fd = stderr_fd});
  }

  // Waits for the extension to be registered and announced, with SIGTERM handled from then on.
  bool wait_serving() {
    return stub.wait_for_extension(10s) && stub.wait_for("system.trigger_event", 10s) &&
           daemon->wait_catching(SIGTERM);
  }

  std::optional<RpcResponse> call(const std::string& method, Value params) {
    auto reply = stub.reply_to(stub.call(method, std::move(params)), 10s);
    if (!reply) return std::nullopt;
    return Supervisor::response_of(*reply);
  }

  TempDir stub_dir;
  std::unique_ptr<Supervisor> owned_stub;
  Supervisor& stub;
  std::optional<Daemon> daemon;
};

bool is_error(const std::optional<RpcResponse>& response, ApiErrorKind kind) {
  return response && !response->is_ok() && response->error().type == kind;
}

const RpcResponse OK_NULL = RpcResponse::ok(Value());

TEST(VeltaSource, AppendStoresOneEntryPerLine) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  EXPECT_EQ(setup.call("append", append_params("web", "main", "hi\n")), OK_NULL);
  // Line breaks inside are removed, not split on; bytes that are not UTF-8 are replaced.
  EXPECT_EQ(setup.call("append", append_params("web", "main", "a\r\nb\xff")), OK_NULL);
  // Elements after the third are ignored; an empty message and service are kept as they are.
  EXPECT_EQ(setup.call("append", Value(Array{Value(""), Value("m"), Value(Array{}), Value(1.5)})),
            OK_NULL);
  const fs::path db = setup.daemon->path("log.db");
  ASSERT_TRUE(wait_until([&] { return row_count(db) == 3; }));
  const Rows rows = sqlite3_rows(db, "SELECT source, tags, level, message FROM log ORDER BY rowid");
  const Rows expected = {{"VeltaService/web/main", "", "0", "hi"},
                         {"VeltaService/web/main", "", "0", "ab\xEF\xBF\xBD"},
                         {"VeltaService//m", "", "0", ""}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(setup.daemon->stderr_text(), "");
}

TEST(VeltaSource, ParametersOfTheWrongShapeAreInvalid) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  const std::vector<std::pair<std::string, Value>> cases = {
      {"append", Value(Array{Value("web"), Value("main"), Value(velta::cbor::Bytes{"hi"})})},
      {"append", Value(Array{Value("web"), Value("main")})},
      {"append", Value(Array{Value("web"), Value("main"),
                             Value(Array{Value::unsigned_integer(256)})})},
      {"append", Value(Array{Value(velta::cbor::Bytes{"web"}), Value("main"), bytes_of("x")})},
      {"append", Value()},
      {"tail", Value(Array{Value("web"), Value::integer(-1)})},
      {"tail", Value(Array{Value("web")})},
  };
  for (const auto& [method, params] : cases) {
    EXPECT_TRUE(is_error(setup.call(method, params), ApiErrorKind::InvalidParams))
        << method << " " << velta::cbor::encode(params).size();
  }
  EXPECT_EQ(row_count(setup.daemon->path("log.db")), 0u);
}

// A text that is not valid UTF-8 costs at most the one call that carries it: the frame is still
// read, and every later line is still taken.
TEST(VeltaSource, ABadTextCostsOnlyItsOwnCall) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  // The encoder writes a text's bytes as they are, valid or not.
  const auto text = [](const std::string& bytes) { return velta::cbor::encode(Value(bytes)); };
  const std::string bad = text("\xC3\x28");
  const auto frame_of = [&](std::uint64_t id, int request_class, const std::string& data,
                            const std::string& extra = "") {
    const std::string body = std::string(extra.empty() ? "\xA3" : "\xA4") + extra + text("id") +
                             velta::cbor::encode(Value::unsigned_integer(id)) + text("class") +
                             velta::cbor::encode(Value::unsigned_integer(request_class)) +
                             text("data") + data;
    return velta_stub::frame(body);
  };
  const auto call = [&](const std::string& method, const std::string& params) {
    return "\xA2" + text("method") + method + text("params") + params;
  };
  const std::string line = velta::cbor::encode(bytes_of("x"));
  enum class Outcome { EmptyMap, Ok, InvalidParams, NoReply };
  struct Case {
    const char* name;
    std::string frame;
    Outcome outcome;
  };
  const Case cases[] = {
      {"in the data of class 2", frame_of(101, 2, "\x82" + bad + bad), Outcome::EmptyMap},
      {"under a key nobody reads",
       frame_of(102, 1, call(text("append"), "\x83" + text("web") + text("main") + line),
                text("note") + bad),
       Outcome::Ok},
      {"in the method", frame_of(103, 1, call(bad, "\xF6")), Outcome::NoReply},
      {"in the service", frame_of(104, 1, call(text("append"), "\x83" + bad + text("m") + line)),
       Outcome::InvalidParams},
      {"in the module", frame_of(105, 1, call(text("append"), "\x83" + text("web") + bad + line)),
       Outcome::InvalidParams},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(setup.stub.send_raw(c.frame)) << c.name;
    if (c.outcome == Outcome::Ok) ++stored;
    // The call after it is answered and its line stored whatever became of the bad one, which is
    // answered first if at all (replies leave in the order they were finished).
    EXPECT_EQ(setup.call("append", append_params("web", "after", c.name)), OK_NULL) << c.name;
    ++stored;
    auto reply = setup.stub.reply_to(101 + (&c - cases), 0s);
    switch (c.outcome) {
      case Outcome::EmptyMap:
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->data, Value(velta::cbor::Map{})) << c.name;
        break;
      case Outcome::Ok:
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(Supervisor::response_of(*reply), OK_NULL) << c.name;
        break;
      case Outcome::InvalidParams:
        ASSERT_TRUE(reply) << c.name;
        EXPECT_TRUE(is_error(Supervisor::response_of(*reply), ApiErrorKind::InvalidParams))
            << c.name;
        break;
      case Outcome::NoReply: EXPECT_FALSE(reply) << c.name; break;
    }
  }
  const fs::path db = setup.daemon->path("log.db");
  ASSERT_TRUE(wait_until([&] { return row_count(db) == stored; }));
  const Rows rows = sqlite3_rows(db, "SELECT source, message FROM log ORDER BY rowid");
  Rows expected;
  for (const Case& c : cases) {
    if (c.outcome == Outcome::Ok) expected.push_back({"VeltaService/web/main", "x"});
    expected.push_back({"VeltaService/web/after", c.name});
  }
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(setup.daemon->stderr_text(), "");
}

TEST(VeltaSource, TailAnswersTheNewestEntriesOfAServiceOldestFirst) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  // Apart by more than a millisecond, so that "oldest first" is one order.
  for (const auto& [service, module, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"web", "main", "one"},
           {"db", "main", "elsewhere"},
           {"web", "VeltaService/web/x", "two"},
           {"web", "main", "three"}}) {
    ASSERT_EQ(setup.call("append", append_params(service, module, message)), OK_NULL);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(wait_until([&] { return row_count(setup.daemon->path("log.db")) == 4; }));

  auto all = setup.call("tail", tail_params("web", 1536));
  ASSERT_TRUE(all && all->is_ok());
  const auto* items = all->payload().get<Array>();
  ASSERT_TRUE(items);
  std::vector<std::pair<std::string, std::string>> got;
  std::int64_t previous = 0;
  for (const auto& item : *items) {
    const auto* map = item.get<velta::cbor::Map>();
    ASSERT_TRUE(map && map->size() == 3);
    EXPECT_EQ((*map)[0].first, Value("timestamp"));
    EXPECT_EQ((*map)[1].first, Value("module"));
    EXPECT_EQ((*map)[2].first, Value("message"));
    const auto* timestamp = (*map)[0].second.get<velta::cbor::Integer>();
    ASSERT_TRUE(timestamp && !timestamp->negative);
    EXPECT_GE(static_cast<std::int64_t>(timestamp->raw), previous);
    previous = static_cast<std::int64_t>(timestamp->raw);
    got.emplace_back(*(*map)[1].second.get<std::string>(), *(*map)[2].second.get<std::string>());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"main", "one"}, {"x", "two"}, {"main", "three"}};
  EXPECT_EQ(got, expected);

  // The newest one alone; none; too many.
  auto newest = setup.call("tail", tail_params("web", 1));
  ASSERT_TRUE(newest && newest->is_ok());
  ASSERT_EQ(newest->payload().get<Array>()->size(), 1u);
  EXPECT_EQ(*newest->payload().get<Array>()->at(0).get<velta::cbor::Map>()->at(2).second.get<std::string>(),
            "three");
  EXPECT_EQ(setup.call("tail", tail_params("web", 0)), RpcResponse::ok(Value(Array{})));
  EXPECT_TRUE(is_error(setup.call("tail", tail_params("web", 1537)), ApiErrorKind::TimedOut));
}

// A burst sent in one write is stored within a few milliseconds, on tmpfs so that the inserts keep
// up: most lines share their timestamp with others, and a tail must still cut at the newest.
TEST(VeltaSource, TailAfterABurstAnswersItsLastLinesInOrder) {
  TempDir shm("/dev/shm");
  const fs::path db = shm / "log.db";
  Harness setup(
      config_with_sinks("[[sinks]]\ntype = \"sqlite\"\npath = \"" + db.string() + "\"\n"));
  ASSERT_TRUE(setup.wait_serving());
  constexpr std::size_t COUNT = 2000;
  std::vector<Value> lines;
  for (std::size_t i = 0; i < COUNT; ++i) {
    lines.push_back(append_params("web", "main", std::to_string(i)));
  }
  const std::vector<std::uint64_t> ids = setup.stub.call_all("append", lines);
  ASSERT_EQ(ids.size(), COUNT);
  for (auto id : ids) ASSERT_TRUE(setup.stub.reply_to(id, 60s)) << id;
  ASSERT_TRUE(wait_until([&] { return row_count(db) == COUNT; }, 60s));

  for (const std::size_t count : {1, 5, 1536}) {
    auto tail = setup.call("tail", tail_params("web", count));
    ASSERT_TRUE(tail && tail->is_ok()) << count;
    std::vector<std::string> got;
    for (const auto& item : *tail->payload().get<Array>()) {
      got.push_back(*item.get<velta::cbor::Map>()->at(2).second.get<std::string>());
    }
    std::vector<std::string> expected;
    for (std::size_t i = COUNT - count; i < COUNT; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(got, expected) << count;
  }
}

TEST(VeltaSource, TwoSinksHoldingTheSameEntriesAnswerEachOnce) {
  Harness setup(config_with_sinks(SQLITE_SINK + "[[sinks]]\ntype = \"sqlite\"\npath = \"copy.db\"\n"));
  ASSERT_TRUE(setup.wait_serving());
  ASSERT_EQ(setup.call("append", append_params("web", "main", "one")), OK_NULL);
  ASSERT_EQ(setup.call("append", append_params("web", "main", "two")), OK_NULL);
  ASSERT_TRUE(wait_until([&] {
    return row_count(setup.daemon->path("log.db")) == 2 &&
           row_count(setup.daemon->path("copy.db")) == 2;
  }));
  auto tail = setup.call("tail", tail_params("web", 10));
  ASSERT_TRUE(tail && tail->is_ok());
  EXPECT_EQ(tail->payload().get<Array>()->size(), 2u);
}

TEST(VeltaSource, AppendsInFlightBeyondTheChannelAreEachStoredOnce) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  constexpr int COUNT = 200;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < COUNT; ++i) {
    ids.push_back(setup.stub.call("append", append_params("web", "main", "line " + std::to_string(i))));
  }
  for (auto id : ids) {
    auto reply = setup.stub.reply_to(id, 60s);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(Supervisor::response_of(*reply), OK_NULL);
  }
  const fs::path db = setup.daemon->path("log.db");
  ASSERT_TRUE(wait_until([&] { return row_count(db) >= COUNT; }, 60s));
  std::multiset<std::string> messages;
  for (const auto& row : sqlite3_rows(db, "SELECT message FROM log")) messages.insert(row.at(0));
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(messages.count("line " + std::to_string(i)), 1u) << i;
  }
}

// A second supervisor source registers a second "logger", but every "append" goes to the first
// source's channel: each line is stored once either way.
TEST(VeltaSource, ASecondSourceServesTooAndItsLinesGoThroughTheFirst) {
  Harness setup("[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"velta\"\n\n"
                "[[sources]]\ntype = \"velta\"\n\n" + SQLITE_SINK);
  // The stand-in keeps the later registration as its extension connection.
  ASSERT_TRUE(setup.stub.wait_for("session.into_extension", 10s, 2));
  ASSERT_TRUE(setup.stub.wait_for("system.trigger_event", 10s, 2));
  EXPECT_TRUE(setup.stub.wait_for("info.build_manifest", 1s, 2));
  EXPECT_EQ(setup.call("append", append_params("web", "main", "via the second")), OK_NULL);
  const fs::path db = setup.daemon->path("log.db");
  ASSERT_TRUE(wait_until([&] { return row_count(db) == 1; }));
  auto tail = setup.call("tail", tail_params("web", 5));
  ASSERT_TRUE(tail && tail->is_ok());
  EXPECT_EQ(tail->payload().get<Array>()->size(), 1u);
  EXPECT_EQ(setup.daemon->stderr_text(), "");
}

TEST(VeltaSource, StartFailuresAreWarnedWithTheirCause) {
  velta::BuildManifest no_runtime_dir = velta_stub::test_manifest("/tmp");
  struct Case {
    std::string name;
    std::function<void(Supervisor&)> prepare;
    std::map<std::string, std::optional<std::string>> env;
    std::string warning;  // the start of the text after the prefix
  };
  const std::vector<Case> cases = {
      {"socket missing", {}, {{"VELTA_SOCK", "missing.sock"}},
       "No such file or directory (os error 2)\n"},
      {"manifest without runtime_dir",
       [](Supervisor& stub) {
         velta::cbor::Map manifest = *velta::to_cbor(velta_stub::test_manifest("/tmp"))
                                          .get<velta::cbor::Map>();
         std::erase_if(manifest, [](const auto& e) { return e.first == Value("runtime_dir"); });
         stub.set_behaviour("info.build_manifest",
                            {.response = RpcResponse::ok(Value(std::move(manifest)))});
       },
       {}, "bad response (TypeError): missing field `runtime_dir`\n"},
      {"answer that is not a response",
       [](Supervisor& stub) {
         stub.set_behaviour("info.build_manifest",
                            {.raw_body = velta::cbor::encode(Value(velta::cbor::Map{
                                 {Value("payload"), Value()}}))});
       },
       {}, "response without \"status\"\n"},
      {"err answer",
       [](Supervisor& stub) {
         stub.set_behaviour("info.build_manifest",
                            {.response = RpcResponse::err(velta::ApiError::of(ApiErrorKind::NotFound))});
       },
       {}, "object not found\n"},
      {"service unset", {}, {{"VELTA_SERVICE", std::nullopt}}, "environment variable not found\n"},
      {"service not unicode", {}, {{"VELTA_SERVICE", "a\xff\"b"}},
       "environment variable was not valid unicode: \"a\\xFF\\\"b\"\n"},
  };
  for (const auto& c : cases) {
    Harness setup(config_with_sinks(SQLITE_SINK), c.env, c.prepare);
    ASSERT_TRUE(setup.daemon->wait_ready()) << c.name;
    // One line, and no extension task behind it.
    EXPECT_FALSE(setup.stub.wait_for_extension(300ms)) << c.name;
    const std::string warned = setup.daemon->stderr_text();
    EXPECT_EQ(warned.rfind(START_WARNING + c.warning, 0), 0u) << c.name << ": " << warned;
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << c.name << ": " << warned;
    if (c.name.rfind("service", 0) == 0) {
      // The manifest was fetched before the service was looked for.
      EXPECT_TRUE(setup.stub.wait_for("info.build_manifest", 1s)) << c.name;
    }
    // Nothing was registered, so SIGTERM still ends the process by the signal.
    setup.daemon->signal(SIGTERM);
    auto status = setup.daemon->wait_exit();
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << c.name;
  }
}

// A first source that fails leaves nothing in the way of a later one: its lines are stored.
TEST(VeltaSource, AfterAFailedStartALaterSourceStillStoresItsLines) {
  Harness setup("[api]\nlisten_addrs = []\n\n[[sources]]\ntype = \"velta\"\n\n"
                "[[sources]]\ntype = \"velta\"\n\n" + SQLITE_SINK,
                {}, [](Supervisor& stub) {
                  stub.set_behaviour(
                      "info.build_manifest",
                      {.response = RpcResponse::err(velta::ApiError::of(ApiErrorKind::NotFound)),
                       .times = 1});
                });
  ASSERT_TRUE(setup.wait_serving());
  EXPECT_EQ(setup.daemon->stderr_text(), std::string(START_WARNING) + "object not found\n");
  EXPECT_EQ(setup.call("append", append_params("web", "main", "kept")), OK_NULL);
  EXPECT_TRUE(wait_until([&] { return row_count(setup.daemon->path("log.db")) == 1; }));
}

TEST(VeltaSource, TailTellsServicesApartByTheLetterCase) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  ASSERT_EQ(setup.call("append", append_params("web", "main", "lower")), OK_NULL);
  std::this_thread::sleep_for(3ms);
  ASSERT_EQ(setup.call("append", append_params("WEB", "main", "upper")), OK_NULL);
  ASSERT_TRUE(wait_until([&] { return row_count(setup.daemon->path("log.db")) == 2; }));
  auto tail = setup.call("tail", tail_params("web", 5));
  ASSERT_TRUE(tail && tail->is_ok());
  const auto* items = tail->payload().get<Array>();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->at(0).get<velta::cbor::Map>()->at(2).second, Value("lower"));
}

TEST(VeltaSource, AnEmptyServiceNameIsAccepted) {
  Harness setup(config_with_sinks(SQLITE_SINK), {{"VELTA_SERVICE", ""}});
  ASSERT_TRUE(setup.wait_serving());
  for (const auto& request : setup.stub.received()) {
    if (request.method == "system.trigger_event") {
      EXPECT_EQ(request.params, Value(velta::cbor::Map{{Value("id"), Value("notify_active")},
                                                        {Value("payload"), Value("")}}));
    }
  }
}

// The extension's end is warned about; SIGTERM still unregisters and ends the process after it.
TEST(VeltaSignal, AfterTheExtensionHasEndedSigtermStillUnregisters) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  setup.stub.close_extension();
  ASSERT_TRUE(setup.daemon->wait_for_stderr(
      "varuzova: warning: Velta source failed: unexpected end of file\n"));
  setup.daemon->signal(SIGTERM);
  auto status = setup.daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_TRUE(setup.stub.wait_for("system.unregister_extension", 1s));
}

std::size_t open_descriptors(pid_t pid) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(fds, ignored), fs::directory_iterator()));
}

// Everything read from `fd` until the writers close it; nothing if that takes longer than
// `timeout`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Standard error is a pipe nobody reads, and a text sink on "stderr" has filled it, when the
// extension ends: the warning must not hold up the loop. The query API still answers and SIGTERM
// still unregisters; once the pipe is read, it holds every line once and in order, and the
// warning whole on a line of its own.
TEST(VeltaSignal, TheExtensionsEndLeavesTheLoopServingWhileStandardErrorIsFull) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  runtime::OwnedFd reader(ends[0]);
  runtime::OwnedFd writer(ends[1]);
  // Each line with its line feed is 64 bytes, so the lines fill the pipe's pages to the last
  // byte: no write of any size fits once the pipe is full.
  (void)::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(writer.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto line = [](int i) {
    std::string text = std::to_string(i);
    return text + std::string(63 - text.size(), '.');
  };
  Harness setup("[api]\nlisten_addrs = [\"unix://api.sock\"]\n\n[[sources]]\ntype = \"velta\"\n\n"
                "[[sinks]]\ntype = \"text-file\"\npath = \"stderr\"\nformat = \"%m\"\n",
                {}, {}, writer.get());
  writer.reset();
  ASSERT_TRUE(setup.wait_serving());
  // More than the pipe holds: the rest stays queued in the daemon.
  const int count = capacity / 64 + 64;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(setup.stub.call("append", append_params("web", "m", line(i))));
  }
  for (auto id : ids) ASSERT_TRUE(setup.stub.reply_to(id, 10s)) << id;
  ASSERT_TRUE(wait_until([&] {
    int held = 0;
    return ::ioctl(reader.get(), FIONREAD, &held) == 0 && held == capacity;
  }));

  // The daemon closes its end of the extension connection just before it warns.
  const std::size_t descriptors = open_descriptors(setup.daemon->pid());
  setup.stub.close_extension();
  ASSERT_TRUE(wait_until([&] { return open_descriptors(setup.daemon->pid()) < descriptors; }));
  auto client = ApiClient::connect(setup.daemon->path("api.sock").string(), 5s);
  ASSERT_TRUE(client);
  auto reply = client->call(search_request(R"({"All": []})"));
  ASSERT_TRUE(reply && reply->entries) << "the query API no longer answers";

  setup.daemon->signal(SIGTERM);
  ASSERT_TRUE(setup.stub.wait_for("system.unregister_extension", 10s));
  const std::optional<std::string> text = read_until_closed(reader.get(), 30s);
  ASSERT_TRUE(text);
  auto status = setup.daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);

  const std::string warning = "varuzova: warning: Velta source failed: unexpected end of file\n";
  const std::size_t at = text->find(warning);
  ASSERT_NE(at, std::string::npos) << *text;
  EXPECT_TRUE(at == 0 || (*text)[at - 1] == '\n') << *text;
  const std::string lines = text->substr(0, at) + text->substr(at + warning.size());
  std::string expected;
  for (int i = 0; i < count; ++i) expected += line(i) + "\n";
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_TRUE(lines == expected);
}

TEST(VeltaSignal, SigtermUnregistersAndExitsZeroOnceAnswered) {
  Harness setup(config_with_sinks(SQLITE_SINK), {}, [](Supervisor& stub) {
    stub.set_behaviour("system.unregister_extension", {.delay = 2s});
  });
  ASSERT_TRUE(setup.wait_serving());
  setup.daemon->signal(SIGTERM);
  ASSERT_TRUE(setup.stub.wait_for("system.unregister_extension", 10s));
  // The answer is still on its way: the process waits for it.
  EXPECT_TRUE(setup.daemon->running());
  auto status = setup.daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  for (const auto& request : setup.stub.received()) {
    if (request.method == "system.unregister_extension") {
      EXPECT_EQ(request.params, Value("logger"));
    }
  }
}

TEST(VeltaSignal, SigtermWithTheSupervisorGoneDoesNothing) {
  Harness setup(config_with_sinks(SQLITE_SINK));
  ASSERT_TRUE(setup.wait_serving());
  setup.owned_stub.reset();  // its socket file goes with it
  setup.daemon->signal(SIGTERM);
  EXPECT_FALSE(setup.daemon->wait_exit(1s));
  auto status = setup.daemon->interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
}

TEST(VeltaSignal, UntilTheAnnouncementIsAnsweredSigtermKills) {
  Harness setup(config_with_sinks(SQLITE_SINK), {}, [](Supervisor& stub) {
    stub.set_behaviour("system.trigger_event", {.no_answer = true});
  });
  ASSERT_TRUE(setup.stub.wait_for("system.trigger_event", 10s));
  setup.daemon->signal(SIGTERM);
  auto status = setup.daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// A text sink writing to a pipe: lines it holds queued when SIGTERM comes were accepted and must
// still come out before the process ends, unless nobody ever takes them.
class QueuedLinesAtExit : public ::testing::Test {
 protected:
  static constexpr int COUNT = 2000;  // far more than the pipe holds

  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    setup.emplace(config_with_sinks("[[sinks]]\ntype = \"text-file\"\npath = \"" + fifo.string() +
                                    "\"\nformat = \"%m\"\n"));
    ASSERT_TRUE(setup->wait_serving());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < COUNT; ++i) {
      ids.push_back(setup->stub.call("append", append_params("web", "m", line(i))));
    }
    for (auto id : ids) ASSERT_TRUE(setup->stub.reply_to(id, 60s)) << id;
    setup->daemon->signal(SIGTERM);
    ASSERT_TRUE(setup->stub.wait_for("system.unregister_extension", 10s));
  }
  void TearDown() override {
    if (reader >= 0) ::close(reader);
  }

  static std::string line(int i) { return std::to_string(i) + std::string(100, 'p'); }

  TempDir fifo_dir;
  fs::path fifo = fifo_dir / "out.fifo";
  int reader = -1;
  std::optional<Harness> setup;
};

TEST_F(QueuedLinesAtExit, AreWrittenBeforeTheProcessEnds) {
  const std::optional<std::string> text = read_until_closed(reader, 60s);
  ASSERT_TRUE(text);
  auto status = setup->daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  std::string expected;
  for (int i = 0; i < COUNT; ++i) expected += line(i) + "\n";
  EXPECT_EQ(text->size(), expected.size());
  EXPECT_TRUE(*text == expected);
}

TEST_F(QueuedLinesAtExit, DoNotKeepTheProcessAliveWhenNobodyTakesThem) {
  auto status = setup->daemon->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
}

}  // namespace

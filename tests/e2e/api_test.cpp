#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api_client.h"
#include "launcher.h"
#include "varuzova/config.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

const std::string API_ONLY = R"([api]
listen_addrs = ["unix://api.sock"]
)";

const std::string SYSLOG_TO_SQLITE = API_ONLY + R"(
[[sources]]
type = "syslog"
listen_addr = "unix://log.sock"

[[sinks]]
type = "sqlite"
path = "a.db"
)";

// The first sink keeps warnings and worse only, the second everything: a warning is in both.
const std::string SYSLOG_TO_TWO_SQLITE = SYSLOG_TO_SQLITE + R"(min_level = 100

[[sinks]]
type = "sqlite"
path = "b.db"
)";

// A level-100 ("<12>": user, warning) or level-0 ("<14>": user, info) message.
std::string syslog_line(bool warning, const std::string& text) {
  return std::string(warning ? "<12>" : "<14>") + "test: " + text;
}

bool send_datagram(const fs::path& socket_path, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool sent = ::sendto(fd, message.data(), message.size(), 0,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                    static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

// Searches until at least `count` entries come back; the last answer.
std::vector<Entry> wait_for_entries(ApiClient& client, std::size_t count) {
  std::vector<Entry> entries;
  wait_until([&] {
    auto reply = client.call(search_request(R"({"All": []})"));
    if (reply && reply->entries) entries = *reply->entries;
    return entries.size() >= count;
  });
  return entries;
}

std::string describe(const std::optional<Reply>& reply) {
  if (!reply) return "<no reply>";
  if (reply->error) return "error " + *reply->error;
  if (reply->null_value) return "null";
  if (reply->entry) return "entry " + reply->entry->message;
  return "entries " + std::to_string(reply->entries->size());
}

std::string describe(const Bytes& body) { return describe(parse_reply(body)); }

const std::string BAD = "error " + std::string(BAD_REQUEST);
const std::string DENIED = "error " + std::string(PERMISSION_DENIED);

std::optional<ApiClient> connect_to(const Daemon& daemon) {
  return ApiClient::connect(daemon.path("api.sock").string());
}

TEST(ApiEndToEnd, MalformedFramesGetBadRequestAndTheConnectionStaysUsable) {
  Daemon daemon({.config = API_ONLY});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  Bytes wrong_length = search_request(R"({"All": []})");
  wrong_length[0] -= 1;
  Bytes last_byte_set = search_request(R"({"All": []})");
  last_byte_set.back() = 7;
  for (const Bytes& body : {Bytes{}, Bytes{4, 0, 0, 0}, wrong_length, last_byte_set}) {
    EXPECT_EQ(describe(client->call(body)), BAD) << body.size() << " bytes";
  }
  // Without sinks there is nothing to find, and the connection still answers.
  EXPECT_EQ(describe(client->call(search_request(R"({"All": []})"))), "entries 0");
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

TEST(ApiEndToEnd, AFrameCutShortEndsTheConnectionWithoutAReply) {
  Daemon daemon({.config = API_ONLY});
  ASSERT_TRUE(daemon.wait_ready());
  const Bytes whole = frame(search_request(R"({"All": []})"));
  for (const std::size_t kept : {std::size_t{1}, std::size_t{2}, whole.size() - 1}) {
    auto client = connect_to(daemon);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(std::span(whole).first(kept)));
    client->shutdown_write();
    EXPECT_TRUE(client->closed_by_peer()) << kept << " bytes sent";
  }
  // The daemon serves on.
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(search_request(R"({"All": []})"))), "entries 0");
}

TEST(ApiEndToEnd, ThreeRequestsInOneWriteAreAnsweredInOrder) {
  Daemon daemon({.config = SYSLOG_TO_SQLITE});
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line(true, "stored")));
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  const auto stored = wait_for_entries(*client, 1);
  ASSERT_EQ(stored.size(), 1u);

  Bytes three = frame(read_entry_request(uuid_bytes(stored[0].uuid), true));
  for (const Bytes& body : {request(READ_ENTRY, R"({"$binary": {"base64": "AAAA", "subType": "00"}})"),
                            search_request(R"({"HasTag": "facility:user"})")}) {
    const Bytes framed = frame(body);
    three.insert(three.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(client->send(three));
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto body = client->receive();
    answers.push_back(body ? describe(*body) : "<none>");
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"entry " + stored[0].message, BAD, "entries 1"}));
}

TEST(ApiEndToEnd, OnlyTheSuperuserIsAnsweredAndDecodingComesFirst) {
  // The child that drops to nobody must reach the socket: a searchable directory, a socket
  // that everybody may write.
  Daemon daemon({.config = SYSLOG_TO_SQLITE, .umask = 0});
  fs::permissions(daemon.dir(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line(true, "secret")));
  auto root = connect_to(daemon);
  ASSERT_TRUE(root);
  const auto stored = wait_for_entries(*root, 1);
  ASSERT_EQ(stored.size(), 1u);
  const Bytes read = read_entry_request(uuid_bytes(stored[0].uuid));
  const Bytes malformed = request(std::string(READ_ENTRY) + " ", R"({"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "00"}})");
  const Bytes over_limit = search_request(R"({"All": []})", false, 0, 5000);
  const Bytes at_limit = search_request(R"({"All": []})", false, 0, 4096);

  auto as_nobody = call_as_user(NOBODY, daemon.path("api.sock").string(),
                                {read, malformed, over_limit, at_limit});
  ASSERT_TRUE(as_nobody) << "the child could not talk to the daemon";
  std::vector<std::string> answers;
  for (const auto& body : *as_nobody) answers.push_back(describe(body));
  EXPECT_EQ(answers, (std::vector<std::string>{DENIED, BAD, DENIED, DENIED}));

  EXPECT_EQ(describe(root->call(over_limit)), BAD);
  EXPECT_EQ(describe(root->call(at_limit)), "entries 1");
  EXPECT_EQ(describe(root->call(read)), "entry " + stored[0].message);
}

// Warnings are stored in both sinks, information only in the second. The merged list holds each
// entry once, sorted by timestamp, and among equal timestamps the first sink's entries come
// first, in either direction.
TEST(ApiEndToEnd, TwoSinksAnswerEachEntryOnceSortedStablyInBothDirections) {
  Daemon daemon({.config = SYSLOG_TO_TWO_SQLITE});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);

  // Three information entries first, strictly older than everything after them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line(false, "early-" + std::to_string(i))));
  }
  auto early = wait_for_entries(*client, 3);
  ASSERT_EQ(early.size(), 3u);
  const auto newest_early = std::max_element(early.begin(), early.end(), [](auto& a, auto& b) {
                              return a.timestamp < b.timestamp;
                            })->timestamp;
  ASSERT_TRUE(wait_until([&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() > newest_early;
  }));

  // Bursts of alternating levels until some millisecond holds entries of both sinks: only such a
  // millisecond shows whether the merge keeps sink order among equal timestamps.
  std::size_t total = 3;
  std::vector<Entry> ascending, descending;
  auto mixed_groups = [](const std::vector<Entry>& entries) {
    int mixed = 0;
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t j = i;
      bool warn = false, info = false;
      for (; j < entries.size() && entries[j].timestamp == entries[i].timestamp; ++j) {
        (entries[j].level == 100 ? warn : info) = true;
      }
      mixed += warn && info;
      i = j;
    }
    return mixed;
  };
  for (int burst = 0; burst < 5 && mixed_groups(ascending) == 0; ++burst) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(send_datagram(daemon.path("log.sock"),
                                syslog_line(i % 2 == 1, "burst-" + std::to_string(burst) + "-" +
                                                            std::to_string(i))));
    }
    total += 40;
    ASSERT_EQ(wait_for_entries(*client, total).size(), total);
    auto up = client->call(search_request(R"({"All": []})", false));
    auto down = client->call(search_request(R"({"All": []})", true));
    ASSERT_TRUE(up && up->entries && down && down->entries);
    ascending = *up->entries;
    descending = *down->entries;
  }
  ASSERT_GT(mixed_groups(ascending), 0) << "no millisecond held entries of both sinks";

  for (const auto* list : {&ascending, &descending}) {
    const bool rev = list == &descending;
    ASSERT_EQ(list->size(), total) << "rev " << rev;
    std::set<std::string> uuids;
    for (const auto& entry : *list) uuids.insert(entry.uuid);
    EXPECT_EQ(uuids.size(), total) << "an entry stored in both sinks came back twice; rev " << rev;
    for (std::size_t i = 1; i < list->size(); ++i) {
      const Entry& before = (*list)[i - 1];
      const Entry& after = (*list)[i];
      if (rev) {
        EXPECT_GE(before.timestamp, after.timestamp) << i;
      } else {
        EXPECT_LE(before.timestamp, after.timestamp) << i;
      }
      if (before.timestamp == after.timestamp) {
        EXPECT_FALSE(before.level == 0 && after.level == 100)
            << "an entry of the second sink before one of the first at equal timestamps, rev "
            << rev << ", at " << i;
      }
    }
  }

  // Each sink applies the limit itself and the merge does not cut: the first sink's three oldest
  // warnings and the second sink's three oldest entries, the early ones, make six.
  auto limited = client->call(search_request(R"({"All": []})", false, 0, 3));
  ASSERT_TRUE(limited && limited->entries);
  ASSERT_EQ(limited->entries->size(), 6u);
  std::vector<std::string> early_messages;
  for (const auto& entry : *limited->entries) {
    if (entry.level == 0) early_messages.push_back(entry.message);
  }
  std::vector<std::string> expected_early;
  for (const auto& entry : early) expected_early.push_back(entry.message);
  std::sort(early_messages.begin(), early_messages.end());
  std::sort(expected_early.begin(), expected_early.end());
  EXPECT_EQ(early_messages, expected_early);
}

TEST(ApiEndToEnd, AnAbstractNameListens) {
  const std::string name = "varuzova-e2e-" + std::to_string(::getpid());
  const std::string config = "[api]\nlisten_addrs = [\"unix://\\u0000" + name + "\"]\n";
  // A configuration that did not parse would send the daemon to its default socket.
  auto parsed = varuzova::parse_config(config);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->api.listen_addrs, std::vector<std::string>{"unix://" + std::string(1, '\0') + name});

  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  auto client = ApiClient::connect(std::string(1, '\0') + name);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
  EXPECT_EQ(daemon.stderr_text(), "");
}

TEST(ApiEndToEnd, UnusableAddressesAreWarnedAboutAndTheRestServe) {
  TempDir own;
  const fs::path file = own / "file";
  std::ofstream(file) << "keep me";
  const std::string config = "[api]\nlisten_addrs = [\"tcp://127.0.0.1:9\", \"unix://" +
                             file.string() + "\", \"unix://api.sock\"]\n";
  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.stderr_text(),
            "varuzova: warning: Failed to start IPC server on \"tcp://127.0.0.1:9\": tcp\n"
            "varuzova: warning: Failed to start IPC server on \"unix://" + file.string() +
                "\": Address already in use (os error 98)\n");
  EXPECT_EQ(read_file(file), "keep me");
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

TEST(ApiEndToEnd, ASocketLeftByAnEarlierRunIsBoundAnew) {
  TempDir own;
  const std::string socket = (own / "api.sock").string();
  const std::string config = "[api]\nlisten_addrs = [\"unix://" + socket + "\"]\n";
  {
    Daemon earlier({.config = config});
    ASSERT_TRUE(earlier.wait_ready());
    auto status = earlier.interrupt();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
  }
  ASSERT_TRUE(fs::is_socket(socket)) << "the socket file stays when the daemon exits";
  Daemon later({.config = config});
  ASSERT_TRUE(later.wait_ready());
  EXPECT_EQ(later.stderr_text(), "");
  auto client = ApiClient::connect(socket);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

}  // namespace

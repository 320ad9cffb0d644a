/*
 * End-to-end tests of the query API: each one starts a daemon from a configuration text, waits
 * until it is ready and talks to it over a socket. Replies are mostly boiled down to short
 * strings, so a failed comparison shows what came back. Entries get in either as syslog datagrams,
 * which the tests must poll for, or through database files written before the daemon starts. The
 * cases cover broken frames, the order of answers, permissions, merging two sinks and the kinds of
 * listening address.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Has to stand below API_ONLY, because globals of one file are initialised in the order of their
// definitions.
const std::string SYSLOG_TO_SQLITE = API_ONLY + R"(
[[sources]]
type = "syslog"
listen_addr = "unix://log.sock"

[[sinks]]
type = "sqlite"
path = "a.db"
)";

// A warning of the facility user.
std::string syslog_line(const std::string& text) { return "<12>test: " + text; }

bool send_datagram(const fs::path& socket_path, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  std::memcpy(address.sun_path, path.data(), path.size());
  // Passing the whole structure suits a path on disk, where the zeroed rest ends the path. For an
  // abstract name those zeros would become part of the name.
  const bool sent =
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

// Searches until at least `count` entries come back; the last answer.
std::vector<Entry> wait_for_entries(ApiClient& client, std::size_t count) {
  std::vector<Entry> entries;
  wait_until([&] {
    // A failed call leaves the previous list in place. Callers check the size afterwards, which
    // also catches more entries than expected.
    auto reply = client.call(search_request(R"({"All": []})"));
    if (reply && reply->entries) entries = *reply->entries;
    return entries.size() >= count;
  });
  return entries;
}

// The last line may read `entries` unchecked, since a parsed reply with none of the other three
// fields set holds a list.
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
  // Lowers the document's own length header by one, so it disagrees with the body's real size,
  // while the frame around it stays correct.
  wrong_length[0] -= 1;
  Bytes last_byte_set = search_request(R"({"All": []})");
  // A BSON document must end with a zero byte.
  last_byte_set.back() = 7;
  // The body 4, 0, 0, 0 states its own size correctly but is shorter than the smallest document,
  // which has five bytes. All four frames are whole, so the daemon can still find where the next
  // one starts.
  for (const Bytes& body : {Bytes{}, Bytes{4, 0, 0, 0}, wrong_length, last_byte_set}) {
    EXPECT_EQ(describe(client->call(body)), BAD) << body.size() << " bytes";
  }
  // Without sinks there is nothing to find, and the connection still answers.
  EXPECT_EQ(describe(client->call(search_request(R"({"All": []})"))), "entries 0");
  // An identifier that no entry has is answered with null, not with an error.
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

TEST(ApiEndToEnd, AFrameCutShortEndsTheConnectionWithoutAReply) {
  Daemon daemon({.config = API_ONLY});
  ASSERT_TRUE(daemon.wait_ready());
  const Bytes whole = frame(search_request(R"({"All": []})"));
  // One byte is half a length, two are a length without its body, and the last case lacks only the
  // final byte.
  for (const std::size_t kept : {std::size_t{1}, std::size_t{2}, whole.size() - 1}) {
    auto client = connect_to(daemon);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(std::span(whole).first(kept)));
    client->shutdown_write();
    // An error reply would arrive as a byte and fail this check, so it covers the silence as well
    // as the closing.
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
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line("stored")));
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  // The datagram reaches the database in its own time, so a read sent straight after it could come
  // too early.
  const auto stored = wait_for_entries(*client, 1);
  ASSERT_EQ(stored.size(), 1u);

  // The `true` puts "params" before "method", so this also checks that the daemon takes them in
  // either order.
  Bytes three = frame(read_entry_request(uuid_bytes(stored[0].uuid), true));
  // "AAAA" decodes to three bytes instead of sixteen, which places a bad request between two good
  // ones. The tag searched for comes from the <12> of the syslog line: 12 = 1 * 8 + 4, facility 1
  // (user) and severity 4 (warning).
  for (const Bytes& body :
       {request(READ_ENTRY, R"({"$binary": {"base64": "AAAA", "subType": "00"}})"),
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
  fs::permissions(daemon.dir(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line("secret")));
  auto root = connect_to(daemon);
  ASSERT_TRUE(root);
  const auto stored = wait_for_entries(*root, 1);
  ASSERT_EQ(stored.size(), 1u);
  const Bytes read = read_entry_request(uuid_bytes(stored[0].uuid));
  // Only the trailing blank in the method name is wrong; the base64 text decodes to a full 16
  // bytes.
  const Bytes malformed =
      request(std::string(READ_ENTRY) + " ",
              R"({"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "00"}})");
  const Bytes over_limit = search_request(R"({"All": []})", false, 0, 5000);
  const Bytes at_limit = search_request(R"({"All": []})", false, 0, 4096);

  // Changing the user id takes root, and the `root` connection expects answers, so this test must
  // itself run as the superuser.
  auto as_nobody = call_as_user(NOBODY, daemon.path("api.sock").string(),
                                {read, malformed, over_limit, at_limit});
  ASSERT_TRUE(as_nobody) << "the child could not talk to the daemon";
  std::vector<std::string> answers;
  for (const auto& body : *as_nobody) answers.push_back(describe(body));
  // The malformed request is called bad even for nobody, so decoding comes before the permission
  // check. The one over the limit is denied here but bad for root below, so the limit is checked
  // after the permission.
  EXPECT_EQ(answers, (std::vector<std::string>{DENIED, BAD, DENIED, DENIED}));

  EXPECT_EQ(describe(root->call(over_limit)), BAD);
  EXPECT_EQ(describe(root->call(at_limit)), "entries 1");
  EXPECT_EQ(describe(root->call(read)), "entry " + stored[0].message);
}

// A database as an earlier run of the SQLite sink leaves it: the table "log" with these rows.
struct Row {
  std::string uuid;
  std::int64_t timestamp;
  std::string message;
};

// Returns void because the ASSERT macros need it. A failed one leaves this function but not the
// calling test, which goes on with the failure recorded.
void write_database(const fs::path& path, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE log(uuid TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, "
                         "source TEXT NOT NULL, tags TEXT NOT NULL, level INTEGER NOT NULL, "
                         "message TEXT NOT NULL, payloads TEXT NOT NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& row : rows) {
    sqlite3_stmt* insert = nullptr;
    // Source, tags and level are the same for all rows, so the tests tell entries apart by message
    // and identifier.
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "INSERT INTO log VALUES(?1, ?2, 'Fixture/a/b', 'fixture', 0, ?3, '')", -1,
                  &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, row.uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, row.timestamp);
    sqlite3_bind_text(insert, 3, row.message.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
}

bool database_holds(const fs::path& path, const std::string& uuid) {
  sqlite3* db = nullptr;
  bool found = false;
  // Opening read-only keeps the check from creating a missing file. Any error counts as not found,
  // so a polling caller simply asks again.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM log WHERE uuid = ?1", -1, &select, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(select, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(select) == SQLITE_ROW;
    }
    // When preparing failed, `select` is still null, which sqlite3_finalize ignores.
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return found;
}

std::string fixture_uuid(int n) {
  // Adding 10 gives two digits for n from 0 to 89 and so keeps the text at 36 characters: 9 ends
  // in 19.
  return "00000000-0000-7000-8000-0000000000" + std::to_string(10 + n);
}

std::vector<std::string> messages_of(const std::optional<Reply>& reply) {
  std::vector<std::string> messages;
  if (reply && reply->entries) {
    for (const auto& entry : *reply->entries) messages.push_back(entry.message);
  } else {
    // Anything but a list becomes one descriptive string, so a failed comparison shows the error
    // itself and not an empty list.
    messages.push_back(describe(reply));
  }
  return messages;
}

// Two SQLite sinks behind a text sink, holding entries of equal timestamps and one entry in both
// (under one identifier with different messages), plus a live entry that the syslog source puts
// into both. The merged list holds each entry once, as the first sink has it, sorted by
// timestamp; among equal timestamps the first sink's entries come first in either direction.
TEST(ApiEndToEnd, TwoSinksAnswerEachEntryOnceSortedStablyInBothDirections) {
  // Declared before the daemon and so destroyed after it, which keeps the directory object alive
  // while the daemon uses the databases.
  TempDir own;
  const fs::path a = own / "a.db";
  const fs::path b = own / "b.db";
  // The timestamps 10, 20 and 30 occur in both files, so the expected lists show how ties are
  // settled.
  write_database(a, {{fixture_uuid(1), 10, "x1"},
                     {fixture_uuid(2), 20, "x2"},
                     {fixture_uuid(9), 30, "dup as in a"}});
  write_database(b, {{fixture_uuid(5), 5, "y3"},
                     {fixture_uuid(3), 10, "y1"},
                     {fixture_uuid(4), 20, "y2"},
                     {fixture_uuid(9), 30, "dup as in b"}});
  const std::string config = API_ONLY + R"(
[[sources]]
type = "syslog"
listen_addr = "unix://log.sock"

[[sinks]]
type = "text-file"
path = "out.log"

[[sinks]]
type = "sqlite"
path = ")" + a.string() + R"("

[[sinks]]
type = "sqlite"
path = ")" + b.string() + "\"\n";
  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_EQ(daemon.stderr_text(), "");
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), syslog_line("live")));
  // Three rows in a and four in b, less the shared one, plus the live entry make seven.
  const auto all = wait_for_entries(*client, 7);
  ASSERT_EQ(all.size(), 7u);
  // The live entry carries a current time, far above the fixtures' 5 to 30, so it sorts last.
  const std::string live = all.back().message;
  ASSERT_NE(live.find("live"), std::string::npos);
  // The search above may have seen the live entry through a alone. If b still lacked it, the
  // reverse search with limit 2 would get the shared entry and y2 from b, and y2 would show up in
  // the result.
  ASSERT_TRUE(wait_until([&] { return database_holds(b, all.back().uuid); }));

  auto search = [&](bool rev, std::int64_t limit) {
    return messages_of(client->call(search_request(R"({"All": []})", rev, 0, limit)));
  };
  using Messages = std::vector<std::string>;
  EXPECT_EQ(search(false, 4096), (Messages{"y3", "x1", "y1", "x2", "y2", "dup as in a", live}));
  EXPECT_EQ(search(true, 4096), (Messages{live, "dup as in a", "x2", "y2", "x1", "y1", "y3"}));
  // Each sink applies the limit itself and the merged list is not cut again.
  EXPECT_EQ(search(false, 2), (Messages{"y3", "x1", "y1", "x2"}));
  // Here both sinks give the same two entries, and dropping duplicates leaves two.
  EXPECT_EQ(search(true, 2), (Messages{live, "dup as in a"}));

  // A read asks past the text sink and stops at the first sink that has the entry.
  EXPECT_EQ(describe(client->call(read_entry_request(uuid_bytes(fixture_uuid(9))))),
            "entry dup as in a");
  // Only b holds y1, so a miss in a must not end the lookup.
  EXPECT_EQ(describe(client->call(read_entry_request(uuid_bytes(fixture_uuid(3))))), "entry y1");
}

TEST(ApiEndToEnd, AnAbstractNameListens) {
  // No directory keeps abstract names apart, so the process id prevents a clash between test runs
  // at the same time.
  const std::string name = "varuzova-e2e-" + std::to_string(::getpid());
  const std::string config = "[api]\nlisten_addrs = [\"unix://\\u0000" + name + "\"]\n";
  // A configuration that did not parse would send the daemon to its default socket.
  auto parsed = varuzova::parse_config(config);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->api.listen_addrs,
            std::vector<std::string>{"unix://" + std::string(1, '\0') + name});

  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  // The zero byte is built with a count because a string made from the literal "\0" would be
  // empty.
  auto client = ApiClient::connect(std::string(1, '\0') + name);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
  EXPECT_EQ(daemon.stderr_text(), "");
}

TEST(ApiEndToEnd, UnusableAddressesAreWarnedAboutAndTheRestServe) {
  TempDir own;
  const fs::path file = own / "file";
  // The stream is a temporary, so the text is written out and the file closed before the daemon
  // starts.
  std::ofstream(file) << "keep me";
  const std::string config = "[api]\nlisten_addrs = [\"tcp://127.0.0.1:9\", \"unix://" +
                             file.string() + "\", \"unix://api.sock\"]\n";
  Daemon daemon({.config = config});
  ASSERT_TRUE(daemon.wait_ready());
  // Comparing the whole text also proves that the third address causes no warning.
  EXPECT_EQ(daemon.stderr_text(),
            "varuzova: warning: Failed to start IPC server on \"tcp://127.0.0.1:9\": tcp\n"
            "varuzova: warning: Failed to start IPC server on \"unix://" +
                file.string() + "\": Address already in use (os error 98)\n");
  // A plain file in the way must survive, unlike a leftover socket, whose place the daemon takes
  // over.
  EXPECT_EQ(read_file(file), "keep me");
  auto client = connect_to(daemon);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

TEST(ApiEndToEnd, ASocketLeftByAnEarlierRunIsBoundAnew) {
  TempDir own;
  // The path lies in a directory apart from both daemons, so the two runs meet at the same file.
  const std::string socket = (own / "api.sock").string();
  const std::string config = "[api]\nlisten_addrs = [\"unix://" + socket + "\"]\n";
  {
    // The inner scope ends the first daemon before the second one binds the path.
    Daemon earlier({.config = config});
    ASSERT_TRUE(earlier.wait_ready());
    auto status = earlier.interrupt();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
  }
  // Without a leftover socket the second start would prove nothing, so its presence is checked
  // first.
  ASSERT_TRUE(fs::is_socket(socket)) << "the socket file stays when the daemon exits";
  Daemon later({.config = config});
  ASSERT_TRUE(later.wait_ready());
  EXPECT_EQ(later.stderr_text(), "");
  auto client = ApiClient::connect(socket);
  ASSERT_TRUE(client);
  EXPECT_EQ(describe(client->call(read_entry_request(UuidBytes{}))), "null");
}

}  // namespace

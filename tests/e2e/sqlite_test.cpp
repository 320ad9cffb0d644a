/*
 * Sends syslog datagrams to a running daemon and checks what reaches its SQLite files. Each test
 * waits for readiness before sending, polls row_count until the rows have arrived, then interrupts
 * the daemon and expects exit code 0. One test covers the stored columns and the level threshold,
 * the other a sink whose database cannot be opened.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr const char* SINK_WARNING = "varuzova: warning: Failed to start a sink: ";

// One syslog datagram source and two SQLite sinks: every level, and WARN and above.
constexpr const char* CONFIG = R"([api]
listen_addrs = []

[[sources]]
type = "syslog"
listen_addr = "unix://log.sock"

[[sinks]]
type = "sqlite"
path = "log.db"

[[sinks]]
type = "sqlite"
path = "high.db"
min_level = 100
)";

bool send_datagram(const fs::path& socket_path, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The address starts zeroed and the copy leaves the last byte alone, so the path stays
  // NUL-terminated.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  const auto sent = ::sendto(fd, message.data(), message.size(), 0,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  // True only if the whole message was accepted; one call makes one datagram.
  return sent == static_cast<ssize_t>(message.size());
}

// typeof is selected because the printed text of an integer and of a string holding the same
// digits is identical. Ordering by rowid lets rows be compared with the sending order. The tests
// index these nine columns by position.
const std::string SELECT_ALL =
    "SELECT uuid, typeof(timestamp), timestamp, source, tags, typeof(level), level, message, "
    "payloads FROM log ORDER BY rowid";

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_v7_text(const std::string& uuid) {
  if (uuid.size() != 36 || uuid[14] != '7') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12, which puts the version digit at
    // index 14, right after the second hyphen. Upper-case hex digits are rejected.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(SqliteEndToEnd, SyslogMessagesLandInTheTableColumnByColumn) {
  Daemon daemon({.config = CONFIG});
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_EQ(daemon.stderr_text(), "");
  // Taken before the first send, and its counterpart after the rows are visible, so each stored
  // timestamp must fall between the two.
  const std::int64_t before = now_millis();
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), "<11>1 - host app - - - first"));
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), "<12>u: second"));
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), "plain: third"));
  ASSERT_TRUE(wait_until([&] { return row_count(daemon.path("log.db")) == 3; }));
  // Two rows, not three: the last message is expected at level 0, below this sink's min_level of
  // 100.
  ASSERT_TRUE(wait_until([&] { return row_count(daemon.path("high.db")) == 2; }));
  const std::int64_t after = now_millis();
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_EQ(daemon.stderr_text(), "");

  // Read once the daemon is gone: what it left in the file is what counts.
  const Rows rows = sqlite3_rows(daemon.path("log.db"), SELECT_ALL);
  ASSERT_EQ(rows.size(), 3u);
  // A syslog priority is facility times 8 plus severity. 11 is 1*8+3, user and error, expected as
  // level 200; 12 is 1*8+4, user and warning, expected as 100. The third message has no priority,
  // hence no facility tag and level 0.
  const std::vector<std::vector<std::string>> expected_rest = {
      {"Syslog/host/app", "facility:user", "integer", "200", "first", ""},
      {"Syslog/u", "facility:user", "integer", "100", "second", ""},
      {"Syslog/plain", "", "integer", "0", "third", ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 9u) << i;
    EXPECT_TRUE(is_v7_text(rows[i][0])) << rows[i][0];
    EXPECT_EQ(rows[i][1], "integer");
    const std::int64_t timestamp = std::stoll(rows[i][2]);
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    // Columns from index 3 on are fixed by the input and compared exactly; uuid and timestamp vary
    // by run, so they are checked by form and range above.
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 3, rows[i].end()), expected_rest[i]) << i;
  }
  EXPECT_NE(rows[0][0], rows[1][0]);

  // The second sink kept only WARN and above, under the same identifiers.
  const Rows high = sqlite3_rows(daemon.path("high.db"), SELECT_ALL);
  ASSERT_EQ(high.size(), 2u);
  // Whole rows are compared, so uuid and timestamp must match across both files too.
  EXPECT_EQ(high[0], rows[0]);
  EXPECT_EQ(high[1], rows[1]);
}

TEST(SqliteEndToEnd, ADatabaseThatCannotBeOpenedIsWarnedAboutAndSkipped) {
  Daemon daemon({.config = R"([api]
listen_addrs = []

[[sources]]
type = "syslog"
listen_addr = "unix://log.sock"

[[sinks]]
type = "sqlite"
path = "missing/log.db"

[[sinks]]
type = "sqlite"
path = "log.db"
)"});
  ASSERT_TRUE(daemon.wait_ready());
  // An exact match, so a second warning or any other output fails the test as well.
  EXPECT_EQ(daemon.stderr_text(),
            std::string(SINK_WARNING) + "unable to open database file: missing/log.db\n");
  // The sink after it was started all the same.
  ASSERT_TRUE(send_datagram(daemon.path("log.sock"), "<14>app: still stored"));
  EXPECT_TRUE(wait_until([&] { return row_count(daemon.path("log.db")) == 1; }));
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  // The daemon must not have created the missing parent directory either.
  EXPECT_FALSE(fs::exists(daemon.path("missing")));
}

}  // namespace

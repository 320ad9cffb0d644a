/*
 * Runs the daemon with text-file sinks and checks the files and standard streams they write:
 * content, order, level filter, creation mode and open flags. Each test joins sink tables into a
 * configuration with one syslog datagram source, waits for readiness, and sends messages through
 * that socket where it needs any. Since writing happens in another process, the tests poll until
 * enough line feeds have arrived and then compare the exact text. Two tests look at the file
 * itself instead, through stat and through /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The daemon listens for syslog datagrams in its own directory and touches nothing shared.
std::string config_with_sinks(const std::string& sinks) {
  // The sink text is appended as it stands, so it must begin with its own table header.
  return "[api]\nlisten_addrs = []\n"
         "[[sources]]\ntype = \"syslog\"\nlisten_addr = \"unix://log.sock\"\n" +
         sinks;
}

// `extra` lands in the same table as the path and must end with a line feed, or the header of a
// following sink would not start on its own line.
std::string text_sink(const std::string& path, const std::string& extra = "") {
  return "[[sinks]]\ntype = \"text-file\"\npath = \"" + path + "\"\n" + extra;
}

// Sends each message as one datagram; a full receive queue makes the send wait, so none is lost.
void send_datagrams(const fs::path& socket_path, const std::vector<std::string>& messages) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failed ASSERT returns from this helper only; the calling test goes on and fails later at its
  // wait.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // Strictly less, because the terminating zero is copied too: with a sun_path of 108 bytes, a
  // path may have at most 107.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (const auto& message : messages) {
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    EXPECT_EQ(sent, static_cast<ssize_t>(message.size())) << std::strerror(errno);
  }
  ::close(fd);
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Counts line feeds, not messages, and returns false when the wait runs out.
bool wait_for_lines(const fs::path& file, std::size_t lines) {
  return wait_until([&] { return count_lines(read_file(file)) >= lines; });
}

// numbered("n", 3) gives "n0", "n1" and "n2".
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(prefix + std::to_string(i));
  return messages;
}

TEST(TextFileOutput, StandardStreamsGetOneLinePerMessage) {
  // Two sinks take the same message: stdout in the default format, stderr in one of its own, so
  // each stream can be checked for text meant for the other.
  Daemon daemon({.config = config_with_sinks(text_sink("stdout") +
                                             text_sink("stderr", "format = \"E %l{n} %s %m\"\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  send_datagrams(daemon.path("log.sock"), {"<14>Jan  2 03:04:05 myhost app: hello"});
  EXPECT_TRUE(daemon.wait_for_stderr("E 0 Syslog/myhost/app hello\n"));
  EXPECT_TRUE(daemon.wait_for_stdout(" UTC] [Syslog/myhost/app] [INFO] hello {facility:user}\n"));
  const std::string out = daemon.stdout_text();
  // The default format: "[<date> <time>.<ms> UTC] ..." and nothing but that line.
  EXPECT_EQ(count_lines(out), 1u) << out;
  // A search backwards from position 0 can match only there, so this asks whether the output
  // starts with the bracket.
  EXPECT_EQ(out.rfind("[", 0), 0u) << out;
  // The offset adds up as 1 for the bracket, 10 for the date, 1 for the space, 8 for the time, 1
  // for the dot and 3 for the milliseconds: 24.
  EXPECT_EQ(out.find(" UTC]"), 24u) << out;
  EXPECT_EQ(daemon.stderr_text(), "E 0 Syslog/myhost/app hello\n");
}

TEST(TextFileOutput, OneSourcesBurstKeepsItsOrder) {
  constexpr int COUNT = 1000;  // many times the source channel's capacity
  Daemon daemon({.config = config_with_sinks(text_sink("out.log", "format = \"%m\"\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  const auto messages = numbered("burst-", COUNT);
  send_datagrams(daemon.path("log.sock"), messages);
  ASSERT_TRUE(wait_for_lines(daemon.path("out.log"), COUNT));
  std::string expected;
  for (const auto& m : messages) expected += m + "\n";
  EXPECT_EQ(read_file(daemon.path("out.log")), expected);
}

TEST(TextFileOutput, TwoSinksOnOneFileEachWriteEveryLineWhole) {
  constexpr int COUNT = 500;
  Daemon daemon({.config = config_with_sinks(text_sink("shared.log", "format = \"<A %m>\"\n") +
                                             text_sink("shared.log", "format = \"<B %m>\"\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  const auto messages = numbered("n", COUNT);
  send_datagrams(daemon.path("log.sock"), messages);
  // Every message is written once by each sink, so 500 messages make 1000 lines.
  ASSERT_TRUE(wait_for_lines(daemon.path("shared.log"), 2 * COUNT));
  const std::string content = read_file(daemon.path("shared.log"));
  // The two sinks' writes may interleave between a line and its line feed; each line itself is
  // one write and stays whole, in its sink's order.
  std::size_t line_bytes = 0;
  for (const std::string sink : {"A", "B"}) {
    std::size_t last = 0;
    for (int i = 0; i < COUNT; ++i) {
      // The closing bracket makes each line unique: without it "<A n1" would also be found inside
      // "<A n10>".
      const std::string line = "<" + sink + " " + messages[i] + ">";
      line_bytes += line.size();
      const std::size_t at = content.find(line);
      ASSERT_NE(at, std::string::npos) << line << " is not whole";
      EXPECT_TRUE(i == 0 || at > last) << line << " is out of order";
      last = at;
    }
  }
  EXPECT_EQ(count_lines(content), 2u * COUNT);
  // The lengths of the expected lines plus one line feed for each must equal the file size, so
  // there is no room for stray or repeated bytes.
  EXPECT_EQ(content.size(), line_bytes + 2 * COUNT);
}

TEST(TextFileOutput, AFileInAMissingDirectoryIsWarnedAboutAndTheRestRuns) {
  // The sink that cannot start is listed first, so the test shows that the one after it still
  // does.
  Daemon daemon({.config = config_with_sinks(text_sink("no-such-dir/out.log") +
                                             text_sink("out.log", "format = \"%m\"\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  send_datagrams(daemon.path("log.sock"), {"<14>still running"});
  ASSERT_TRUE(wait_for_lines(daemon.path("out.log"), 1));
  EXPECT_EQ(read_file(daemon.path("out.log")), "still running\n");
  EXPECT_EQ(daemon.stderr_text(),
            "varuzova: warning: Failed to start a sink: No such file or directory (os error 2)\n");
  // The daemon is expected to report the missing directory, not to create it.
  EXPECT_FALSE(fs::exists(daemon.path("no-such-dir")));
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
}

TEST(TextFileOutput, TheFileIsCreatedWithMode666LessTheUmask) {
  // The expected modes are 0666, 0644, 0640 and 0. The last file can be opened by nobody without
  // special rights, yet the daemon still starts, since the mode does not restrict the call that
  // creates the file.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0777}}) {
    Daemon daemon({.config = config_with_sinks(text_sink("out.log")), .umask = mask});
    ASSERT_TRUE(daemon.wait_ready()) << mask;
    struct stat st {};
    ASSERT_EQ(::stat(daemon.path("out.log").c_str(), &st), 0) << mask;
    // The mask 07777 strips the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// The descriptor as the kernel sees it: write only, appending, and not handed to programs the
// daemon might run.
TEST(TextFileOutput, TheFileIsOpenedWriteOnlyForAppendingAndClosedOnExec) {
  Daemon daemon({.config = config_with_sinks(text_sink("out.log"))});
  ASSERT_TRUE(daemon.wait_ready());
  // On Linux this directory holds one symbolic link for each open descriptor of the process.
  const fs::path fds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  std::optional<std::string> fd;
  for (const auto& link : fs::directory_iterator(fds)) {
    std::error_code ec;
    // The overload with an error code returns an empty path if a descriptor was closed after it
    // was listed, where the other one would throw.
    if (fs::read_symlink(link.path(), ec) == daemon.path("out.log")) {
      ASSERT_FALSE(fd) << "the file is open twice";
      fd = link.path().filename().string();
    }
  }
  ASSERT_TRUE(fd) << "the file is not open";
  const std::string info = read_file("/proc/" + std::to_string(daemon.pid()) + "/fdinfo/" + *fd);
  const std::size_t at = info.find("flags:");
  ASSERT_NE(at, std::string::npos) << info;
  // The kernel prints these flags in octal, hence base 8. The 6 skips "flags:", and stoi skips the
  // white space after it.
  const int flags = std::stoi(info.substr(at + 6), nullptr, 8);
  // The access mode is a small number and not a set of separate bits, so it is masked out and
  // compared.
  EXPECT_EQ(flags & O_ACCMODE, O_WRONLY) << std::oct << flags;
  EXPECT_TRUE(flags & O_APPEND) << std::oct << flags;
  EXPECT_TRUE(flags & O_CLOEXEC) << std::oct << flags;
}

TEST(TextFileOutput, AnExistingFileIsAppendedTo) {
  // The sink writes to config.toml in the daemon's own directory, a file that already has content.
  // The leading "#" makes the added line a TOML comment.
  Daemon daemon({.config = config_with_sinks(text_sink("config.toml", "format = \"# %m\"\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  const std::string before = read_file(daemon.path("config.toml"));
  send_datagrams(daemon.path("log.sock"), {"<14>appended"});
  // Equality with the old text plus one line shows both that nothing was overwritten and that the
  // new line went to the end.
  EXPECT_TRUE(wait_until([&] {
    return read_file(daemon.path("config.toml")) == before + "# appended\n";
  })) << read_file(daemon.path("config.toml"));
}

TEST(TextFileOutput, MinLevelKeepsOutLowerLevels) {
  // Severities: 3 is 200 (ERROR), 4 is 100 (WARN), 6 is 0 (INFO), 7 is -100 (DEBUG).
  Daemon daemon({.config = config_with_sinks(
                     text_sink("warn.log", "format = \"%l{h} %m\"\nmin_level = 100\n") +
                     text_sink("default.log", "format = \"%l{h} %m\"\n") +
                     text_sink("all.log", "format = \"%l{h} %m\"\nmin_level = -2147483648\n"))});
  ASSERT_TRUE(daemon.wait_ready());
  // The priorities are 8 plus the severity, so 15, 14, 12 and 11 carry levels -100, 0, 100 and
  // 200. "last" has level 0 and reaches only the two sinks with the lower thresholds.
  send_datagrams(daemon.path("log.sock"), {"<15>d", "<14>i", "<12>w", "<11>e", "<14>last"});
  ASSERT_TRUE(wait_for_lines(daemon.path("all.log"), 5));
  ASSERT_TRUE(wait_for_lines(daemon.path("default.log"), 4));
  ASSERT_TRUE(wait_for_lines(daemon.path("warn.log"), 2));
  EXPECT_EQ(read_file(daemon.path("all.log")), "DEBUG d\nINFO i\nWARN w\nERROR e\nINFO last\n");
  // With no min_level given, level 0 still passes and -100 does not.
  EXPECT_EQ(read_file(daemon.path("default.log")), "INFO i\nWARN w\nERROR e\nINFO last\n");
  // A sink that let lower levels through would show "d" and "i" before "w".
  EXPECT_EQ(read_file(daemon.path("warn.log")), "WARN w\nERROR e\n");
}

}  // namespace

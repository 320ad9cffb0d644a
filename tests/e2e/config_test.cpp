#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>

#include "launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The daemon's open descriptors that are sockets, as the kernel names them ("socket:[inode]").
std::vector<std::string> open_sockets(pid_t pid) {
  std::vector<std::string> sockets;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(fd.path(), link_error).string();
    if (target.rfind("socket:", 0) == 0)
      sockets.push_back(fd.path().filename().string() + " -> " + target);
  }
  return sockets;
}

std::set<std::string> directory_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(DaemonConfig, EmptyListenAddrsOpensNoSocketAndWritesNothing) {
  Daemon daemon({.config = "[api]\nlisten_addrs = []\n"});
  ASSERT_TRUE(daemon.wait_ready());

  EXPECT_EQ(open_sockets(daemon.pid()), std::vector<std::string>{});
  EXPECT_EQ(directory_names(daemon.dir()),
            (std::set<std::string>{"config.toml", "stdout", "stderr"}));

  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_EQ(daemon.stderr_text(), "");
  EXPECT_EQ(daemon.stdout_text(), "");
}

// Every part of the file reaches start-up, in file order: an address the query API cannot use
// and a sink that cannot open each leave their warning, and neither touches anything shared.
TEST(DaemonConfig, TheNamedFileDrivesStartUp) {
  Daemon daemon({.config = "sinks = [['sqlite', 'no-such-dir/log.db']]\n"
                           "[api]\nlisten_addrs = ['tcp://127.0.0.1:9']\n"});
  ASSERT_TRUE(daemon.wait_ready());
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);

  const std::string api_warning =
      "varuzova: warning: Failed to start IPC server on \"tcp://127.0.0.1:9\": ";
  const std::string sink_warning = "varuzova: warning: Failed to start a sink: ";
  const std::string errors = daemon.stderr_text();
  EXPECT_EQ(errors.rfind(api_warning, 0), 0u) << errors;
  const auto sink_at = errors.find(sink_warning);
  ASSERT_NE(sink_at, std::string::npos) << errors;
  EXPECT_GT(sink_at, errors.find('\n')) << errors;
  EXPECT_FALSE(fs::exists(daemon.path("no-such-dir")));
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "launcher.h"

namespace {

using namespace e2e;

constexpr const char* USAGE =
    "usage: varuzova [-h | --help]\n"
    "environment variables:\n"
    "    VARUZOVA_CONFIG_FILE    path of config file\n";

// A configuration under which the daemon touches nothing outside its directory.
constexpr const char* QUIET_CONFIG = "[api]\nlisten_addrs = []\n";

TEST(DaemonCommandLine, HelpPrintsUsageAndExitsOneWithoutStarting) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"x", "--help"}, {"-H", "-h"}, {"--help", "-h"}};
  for (const auto& args : cases) {
    // The configuration would open a socket in the directory; usage must come before it.
    Daemon daemon({.config = "[api]\nlisten_addrs = [\"unix://api.sock\"]\n", .args = args});
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status) << args.back();
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_EQ(daemon.stderr_text(), USAGE);
    EXPECT_EQ(daemon.stdout_text(), "");
    EXPECT_FALSE(std::filesystem::exists(daemon.path("api.sock")));
  }
}

TEST(DaemonCommandLine, LookAlikesAreIgnored) {
  for (const std::string arg : {"-H", "-help", "--help=x", "--HELP", "h", "---help"}) {
    Daemon daemon({.config = QUIET_CONFIG, .args = {arg}});
    ASSERT_TRUE(daemon.wait_ready()) << arg;
    auto status = daemon.interrupt();
    ASSERT_TRUE(status) << arg;
    EXPECT_EQ(exit_code(*status), 0) << arg;
    EXPECT_EQ(daemon.stderr_text(), "") << arg;
  }
}

TEST(DaemonLifecycle, SigintAfterStartUpExitsZero) {
  Daemon daemon({.config = QUIET_CONFIG});
  ASSERT_TRUE(daemon.wait_ready());
  auto status = daemon.interrupt();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_EQ(daemon.stderr_text(), "");
}

// Only the first SIGINT counts: the ones that follow it, however close, must not end the process
// by the signal while it shuts down. A stream of them right behind the first one meets the moment
// in which the watcher is let go; it is paced, so that catching them leaves the daemon time to go
// on shutting down.
TEST(DaemonLifecycle, SigintsAfterTheFirstHaveNoEffect) {
  constexpr auto PACE = std::chrono::microseconds(5);
  // The sink's file is opened on the blocking pool, so the pool has a thread that could take one.
  const std::string config =
      std::string(QUIET_CONFIG) + "[[sinks]]\ntype = \"text-file\"\npath = \"out.log\"\n";
  for (int run = 0; run < 5; ++run) {
    Daemon daemon({.config = config});
    ASSERT_TRUE(daemon.wait_ready()) << run;
    for (int sent = 0; sent < 30'000 && daemon.running(); ++sent) {
      daemon.signal(SIGINT);
      const auto until = std::chrono::steady_clock::now() + PACE;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status) << run;
    EXPECT_TRUE(WIFEXITED(*status)) << "run " << run << " ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(exit_code(*status), 0) << run;
  }
}

TEST(DaemonLifecycle, SigtermEndsTheProcessByTheSignal) {
  // SIGTERM has no handler at all here: the default action ends the process.
  Daemon daemon({.config = QUIET_CONFIG});
  ASSERT_TRUE(daemon.wait_ready());
  daemon.signal(SIGTERM);
  auto status = daemon.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(DaemonLifecycle, ARuntimeThatCannotBeBuiltExits101WithTheCause) {
  // A limit on descriptors that leaves room for the loader (and a sanitizer's runtime) but not for
  // the event loop's own descriptors. How many the first need depends on the build, so walk up
  // from the smallest limit until one lands in that gap.
  std::string report;
  for (unsigned limit = 4; limit <= 32 && report.empty(); ++limit) {
    Daemon daemon({.config = QUIET_CONFIG, .max_fds = limit});
    auto status = daemon.wait_exit(3s);
    if (!status) {
      break;  // running: the runtime was built, so no smaller gap exists above this limit
    }
    if (exit_code(*status) == 101) {
      report = daemon.stderr_text();
    }
  }
  ASSERT_FALSE(report.empty()) << "no descriptor limit made the runtime fail";
  EXPECT_EQ(report.rfind("Failed building the Runtime: ", 0), 0u) << report;
  EXPECT_NE(report.find("Too many open files"), std::string::npos) << report;
}

}  // namespace

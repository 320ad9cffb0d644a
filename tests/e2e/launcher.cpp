/*
 * Runs the daemon as a child process in a temporary directory and observes it from outside,
 * through its captured output files, /proc and the sqlite3 tool. The constructor forks and execs;
 * the waiting methods poll a condition through wait_until. A child can be reaped once, so
 * running() stores the wait status in status_ when it does that, and wait_exit and interrupt hand
 * that value back.
 */
#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A file that cannot be opened reads as an empty string, so callers may poll before it exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string daemon_binary() {
  if (const char* override_path = std::getenv("VARUZOVA_TEST_BINARY")) {
    return override_path;
  }
  return VARUZOVA_BINARY;
}

int exit_code(int wait_status) {
  // Real exit codes lie in 0 to 255, so -1 cannot be confused with one.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Daemon::Daemon(DaemonOptions options) {
  if (options.config) {
    std::ofstream(dir_ / "config.toml", std::ios::binary) << *options.config;
  }
  const std::string binary = daemon_binary();
  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  const std::string out_path = (dir_ / "stdout").string();
  const std::string err_path = (dir_ / "stderr").string();
  const std::string dir = dir_.path().string();
  const std::string config_path = (dir_ / "config.toml").string();

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // _exit ends the child without running the exit handlers or flushing the stream buffers it
    // copied from the test process. A failed setup or exec shows up as exit code 127.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The order below matters: the descriptors, including a caller's stderr_fd, must be duplicated
    // onto 0, 1 and 2 before everything from 3 upwards is closed.
    if (null_fd < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(out, 1);
    ::dup2(options.stderr_fd.value_or(err), 2);
    // Nothing else of the test process leaks into the daemon (ctest may pass descriptors down).
    ::close_range(3, ~0u, 0);
    // The test runner may have left signals blocked or ignored; the daemon starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.config) {
      ::setenv("VARUZOVA_CONFIG_FILE", config_path.c_str(), 1);
    } else {
      ::unsetenv("VARUZOVA_CONFIG_FILE");
    }
    // Applied after the config variable is set, so an entry for VARUZOVA_CONFIG_FILE here wins.
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (options.umask) {
      ::umask(*options.umask);
    }
    if (options.max_fds) {
      const rlimit limit{*options.max_fds, *options.max_fds};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    // execv needs the null terminator. The other pointers refer into argv_storage, which must not
    // change after they are taken.
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  if (running()) {
    // No value means the daemon outlived the grace period. The wait after SIGKILL reaps it, so no
    // zombie is left.
    if (!interrupt(5s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
}

std::string Daemon::stdout_text() const { return read_file(dir_ / "stdout"); }
std::string Daemon::stderr_text() const { return read_file(dir_ / "stderr"); }

bool Daemon::wait_for_path(const fs::path& path, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        struct stat st {};
        // lstat does not follow links, so a dangling symbolic link counts as present.
        return ::lstat(path.c_str(), &st) == 0;
      },
      timeout);
}

bool Daemon::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stdout_text().find(text) != std::string::npos; }, timeout);
}

bool Daemon::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

bool Daemon::wait_catching(int signum, std::chrono::milliseconds timeout) const {
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  return wait_until(
      [&] {
        std::istringstream status(read_file(status_path));
        std::string line;
        while (std::getline(status, line)) {
          if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n-1 of the hexadecimal mask. With SigCgt 4002, SIGINT (2) shifts by
            // one and finds a set bit, so it is caught.
            return ((mask >> (signum - 1)) & 1) != 0;
          }
        }
        return false;
      },
      timeout);
}

void Daemon::signal(int signum) const { ::kill(pid_, signum); }

bool Daemon::running() {
  // Once reaped, the pid is no longer ours to wait for, so the stored status answers from then on.
  if (status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

std::optional<int> Daemon::interrupt(std::chrono::milliseconds timeout) {
  if (running()) {
    // SIGINT sent before the handler is installed would kill the process by default action, and
    // exit_code would give -1. The signal is sent even if this wait times out, and wait_exit then
    // gets the full timeout again.
    wait_catching(SIGINT, timeout);
    ::kill(pid_, SIGINT);
  }
  return wait_exit(timeout);
}

// The rows as the sqlite3 command-line tool prints them in its ascii mode: fields end at 0x1F,
// rows at 0x1E. A busy database is waited for rather than reported.
Rows sqlite3_rows(const std::filesystem::path& db, const std::string& sql) {
  const std::string command =
      "sqlite3 -bail -cmd '.timeout 2000' -ascii '" + db.string() + "' \"" + sql + "\" 2>&1";
  Rows rows;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  std::vector<std::string> row;
  std::string field;
  for (char c : out) {
    if (c == '\x1f') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\x1e') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field.push_back(c);
    }
  }
  // Error text from the tool has no row separator, so it is left over in field and becomes a
  // one-field row that a failing comparison can show.
  if (!field.empty()) rows.push_back({"unexpected output: " + field});
  return rows;
}

std::size_t row_count(const std::filesystem::path& db) {
  auto rows = sqlite3_rows(db, "SELECT count(*) FROM log");
  // The leading "0" keeps stoul from throwing on error text: "03" gives 3, while "0unexpected
  // output" gives 0. Polling can therefore begin before the table exists.
  return rows.size() == 1 && rows[0].size() == 1 ? std::stoul("0" + rows[0][0]) : 0;
}

}  // namespace e2e

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

// Polls `done` until it holds or the time is up; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

std::string read_file(const std::filesystem::path& path);

using test_support::TempDir;

struct DaemonOptions {
  // Written to config.toml in the directory and named by VARUZOVA_CONFIG_FILE, unless unset.
  std::optional<std::string> config;
  std::vector<std::string> args;
  // Extra environment; a value of nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // The file-creation mask the daemon starts with.
  std::optional<mode_t> umask;
  // A limit on open file descriptors (RLIMIT_NOFILE) for the daemon.
  std::optional<unsigned> max_fds;
  // Standard error goes to this descriptor instead of the file "stderr", which stays empty.
  std::optional<int> stderr_fd;
};

// The real varuzova binary, started in its own temporary directory (its working directory), with
// standard output and (unless told otherwise) standard error captured to files there. Its
// standard input is /dev/null.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  // Stops it with SIGINT if it is still running, then SIGKILL after a grace period.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until the file exists (a socket, say).
  bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout = 10s) const;
  // Waits until standard output or error holds the text.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

  // Waits until the daemon catches the signal: start-up has reached its wait for SIGINT.
  bool wait_catching(int signum, std::chrono::milliseconds timeout = 10s) const;
  bool wait_ready(std::chrono::milliseconds timeout = 10s) const { return wait_catching(2, timeout); }

  void signal(int signum) const;
  // Waits until SIGINT is caught, sends it and waits for the exit; the wait status as waitpid gives it, or nullopt on timeout.
  std::optional<int> interrupt(std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The exit code if the process exited normally, else -1 (ended by a signal).
int exit_code(int wait_status);

// Path of the varuzova binary under test.
std::string daemon_binary();

using Rows = std::vector<std::vector<std::string>>;

// The rows the sqlite3 command-line tool prints for `sql` on the database (ascii mode).
Rows sqlite3_rows(const std::filesystem::path& db, const std::string& sql);
// The number of rows in the table log.
std::size_t row_count(const std::filesystem::path& db);

}  // namespace e2e

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "varuzova/daemon.h"

int main(int argc, char** argv) {
  // Before anything else: a write to a closed socket or pipe must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    return 101;
  }
  std::vector<std::string> args(argv, argv + argc);
  (*runtime)->block_on(varuzova::run_daemon(std::move(args)));
  runtime->reset();
  return 0;
}

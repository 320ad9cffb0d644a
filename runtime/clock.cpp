/*
 * Turns the wall clock's seconds and nanoseconds into milliseconds; a failed read gives 0.
 */
#include "runtime/clock.h"

#include <ctime>

namespace runtime {

std::int64_t now_millis() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
    return 0;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace runtime

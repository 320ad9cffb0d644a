#pragma once

#include <cstdint>

namespace runtime {

// Milliseconds since the Unix epoch on the real-time clock; 0 when the clock reads before 1970.
std::int64_t now_millis();

}  // namespace runtime

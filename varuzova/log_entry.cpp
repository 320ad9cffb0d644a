/*
 * Names a level by testing ascending upper bounds, so -100 already gives DEBUG.
 */
#include "varuzova/log_entry.h"

namespace varuzova {

std::string_view level_name(std::int32_t level) {
  if (level < -100) return "TRACE";
  if (level < 0) return "DEBUG";
  if (level < 100) return "INFO";
  if (level < 200) return "WARN";
  return "ERROR";
}

}  // namespace varuzova

#pragma once

#include <string_view>

namespace velta {

// The supervisor's methods the daemon calls.
inline constexpr std::string_view INFO_BUILD_MANIFEST = "info.build_manifest";
inline constexpr std::string_view SESSION_INTO_EXTENSION = "session.into_extension";
inline constexpr std::string_view SYSTEM_TRIGGER_EVENT = "system.trigger_event";
inline constexpr std::string_view SYSTEM_UNREGISTER_EXTENSION = "system.unregister_extension";

}  // namespace velta

#pragma once

#include <string>
#include <string_view>

namespace runtime {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD: a truncated but
// valid prefix (E2 82) is one replacement; a byte that cannot start or continue a sequence at its
// place (C0, or A0 after ED) is a replacement of its own.
std::string lossy_utf8(std::string_view bytes);

}  // namespace runtime

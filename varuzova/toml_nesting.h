#pragma once

#include <cstddef>
#include <string_view>

namespace varuzova {

// Whether the tables and arrays of a TOML text may nest deeper than `limit`, judged from the text
// alone, before the TOML reader sees it. The reader builds, walks and frees its tree recursively
// and bounds only the nesting of arrays and inline tables, not that of dotted keys and table
// headers: a key such as a.a.a... a few tens of thousands of segments long overflows the stack.
// The answer errs on the deep side, but only for texts far deeper than any real file.
bool toml_may_nest_deeper_than(std::string_view text, std::size_t limit);

}  // namespace varuzova

#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "duverev-extension/extension.h"
#include "varuzova/hub.h"
#include "varuzova/source/velta_methods.h"

namespace varuzova {

// The supervisor source: asks the supervisor for its build manifest, then serves the extension
// "logger" ("append" and "tail") in a task of its own. Entries "append" makes go into the first
// supervisor source's channel. A failure's kind is AddrNotAvailable, its text the cause's own.
Task<tl::expected<std::shared_ptr<Source>, IoError>> start_velta_source(std::shared_ptr<Hub> hub);

Task<duverev::MethodResult> handle_append(velta::RpcRequest request);
Task<duverev::MethodResult> handle_tail(velta::RpcRequest request);

// What "tail" answers: from each sink in list order, its newest `count` entries whose source
// holds `prefix` with the letter case as given; an entry an earlier sink gave already is left
// out. Oldest first; equal timestamps in the order each sink stored them, one sink after another.
Task<std::vector<TailEntry>> tail_entries(std::vector<std::shared_ptr<Sink>> sinks,
                                          std::string prefix, std::uint64_t count);

// Lets go of what the supervisor source keeps for the whole run, once the run is over and
// before the loop goes, so the hub's sinks close as usual.
void release_velta_cells();

}  // namespace varuzova

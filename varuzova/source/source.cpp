/*
 * Starts the source that matches the alternative held by the configuration: SyslogSourceConfig
 * goes to start_syslog_source with its address, anything else to start_velta_source with the hub.
 * Failures are passed on to the caller.
 */
#include "varuzova/source/source.h"

#include <variant>

#include "varuzova/source/syslog.h"
#include "varuzova/source/velta.h"

namespace varuzova {

Task<tl::expected<std::shared_ptr<Source>, IoError>> start_source(SourceConfig config,
                                                                  std::shared_ptr<Hub> hub) {
  if (auto* syslog = std::get_if<SyslogSourceConfig>(&config)) {
    // A syslog source has no use for the hub.
    hub.reset();
    auto started = co_await start_syslog_source(std::move(syslog->listen_addr));
    if (!started) {
      co_return tl::unexpected(std::move(started.error()));
    }
    // Converts the pointer to the base type.
    co_return std::shared_ptr<Source>(std::move(*started));
  }
  co_return co_await start_velta_source(std::move(hub));
}

}  // namespace varuzova

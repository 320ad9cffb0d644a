#include "duverev-signal/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>

namespace duverev {

namespace {

using SignalStream = boost::asio::signal_set;

// Never ends while the loop runs: each delivery starts one handler task and goes back to waiting,
// so a slow handler never holds up the next delivery.
runtime::Task<void> signal_loop(std::unique_ptr<SignalStream> stream, std::string data,
                                SignalHandler handler) {
  for (;;) {
    auto [ec, signum] =
        co_await stream->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)signum;
    if (ec == boost::asio::error::operation_aborted) {
      co_return;
    }
    if (!ec) {
      runtime::spawn(handler(data));
    }
  }
}

}  // namespace

tl::expected<void, runtime::IoError> on_signal(int signum, std::string data,
                                               SignalHandler handler) {
  auto stream = std::make_unique<SignalStream>(runtime::Runtime::current().executor());
  boost::system::error_code ec;
  stream->add(signum, ec);
  if (ec) {
    return tl::unexpected(runtime::IoError::from(ec));
  }
  runtime::spawn(signal_loop(std::move(stream), std::move(data), std::move(handler)));
  return {};
}

}  // namespace duverev

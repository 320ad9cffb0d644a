#include "duverev-extension/extension.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "duverev-signal/signal.h"
#include "runtime/byte_writer.h"
#include "velta-sdk/calls.h"
#include "velta-sdk/frame.h"
#include "velta-sdk/methods.h"

namespace duverev {

namespace {

constexpr std::string_view NOTIFY_ACTIVE = "notify_active";
// Big enough to take a few hundred small requests in one read; a larger frame grows it.
constexpr std::size_t FRAME_BUFFER_CAPACITY = 64 * 1024;
constexpr std::size_t REPLY_BUFFER_CAPACITY = 128;
// How long the exit waits for the text writers; a device that takes nothing must not keep a
// stopped process alive.
constexpr std::chrono::seconds EXIT_FLUSH_TIME{5};

runtime::Task<std::string> serve_frames(velta::RpcConnection connection, Routes routes);
void flush_writers_within(std::chrono::seconds limit);

}  // namespace

Extension mount(Extension extension, std::string method, MethodHandler handler) {
  extension.routes.insert_or_assign(std::move(method), std::move(handler));
  return extension;
}

runtime::Task<std::string> run_extension(Extension extension) {
  auto connection = co_await velta::connect_rpc(velta::socket_path());
  if (!connection) {
    co_return connection.error().message;
  }
  // The registration is never answered on this connection: from here on it carries the
  // supervisor's requests instead.
  auto registered = co_await velta::send_request(
      *connection, velta::optional_text_request(std::string(velta::SESSION_INTO_EXTENSION), extension.name));
  if (!registered) {
    co_return registered.error().text();
  }
  auto second = co_await velta::connect_rpc(velta::socket_path());
  if (!second) {
    co_return second.error().message;
  }
  {
    velta::RpcConnection announcing = std::move(*second);
    // Whatever the supervisor makes of the event, serving goes on.
    (void)co_await velta::trigger_event(announcing,
                                        velta::Event{std::string(NOTIFY_ACTIVE), extension.service});
  }
  // Until here SIGTERM kills the process: only an extension the supervisor knows about has
  // anything to unregister. Without the handler the extension still serves.
  (void)on_signal(SIGTERM, extension.name, unregister_and_exit);
  co_return co_await serve_frames(std::move(*connection), std::move(extension.routes));
}

runtime::Task<void> serve_extension_request(ExtensionRequest request,
                                            std::shared_ptr<const Routes> routes,
                                            std::shared_ptr<ReplyWriter> writer) {
  std::string body;
  body.reserve(REPLY_BUFFER_CAPACITY);
  if (request.request_class != METHOD_CALL_CLASS) {
    encode_extension_reply(request.id, EMPTY_REPLY_DATA, body);
  } else {
    auto call = velta::read_request(request.data);
    // The frame's bytes are not needed once the call has been read out of them.
    std::string().swap(request.data);
    if (!call) {
      // Nothing to answer to: the supervisor's request stays unanswered.
      co_return;
    }
    velta::RpcResponse response = velta::RpcResponse::err(velta::ApiError::not_implemented());
    if (auto route = routes->find(call->method); route != routes->end()) {
      auto result = co_await route->second(std::move(*call));
      response = velta::make_response(std::move(result));
    }
    std::string data;
    velta::encode_response(response, data);
    encode_extension_reply(request.id, data, body);
  }
  co_await writer->send(body);
}

runtime::Task<void> ReplyWriter::send(std::string_view body) {
  if (broken_) {
    co_return;
  }
  const auto length = velta::encode_frame_length(body.size());
  waiting_.append(reinterpret_cast<const char*>(length.data()), length.size()).append(body);
  if (busy_) {
    co_return;
  }
  busy_ = true;
  while (!waiting_.empty()) {
    writing_.swap(waiting_);
    auto [ec, n] = co_await boost::asio::async_write(connection_.socket(),
                                                     boost::asio::buffer(writing_),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    writing_.clear();
    if (ec) {
      broken_ = true;
      waiting_.clear();
      waiting_.shrink_to_fit();
    }
  }
  busy_ = false;
}

runtime::Task<void> unregister_and_exit(std::string name) {
  auto connection = co_await velta::connect_rpc(velta::socket_path());
  if (!connection) {
    co_return;
  }
  (void)co_await velta::unregister_extension(*connection, std::move(name));
  // No teardown runs while pool threads and suspended tasks exist, and nothing else is resumed.
  flush_writers_within(EXIT_FLUSH_TIME);
  ::_exit(0);
}

namespace {

// Reads frames until the connection fails and hands each request to a task of its own, so a slow
// handler never holds up the next frame. Running request tasks keep the write half, and with it
// the socket, until they have replied.
runtime::Task<std::string> serve_frames(velta::RpcConnection connection, Routes routes) {
  auto [reader, writer_half] = std::move(connection).split(EXTENSION_SIZE_LIMIT);
  auto writer = std::make_shared<ReplyWriter>(std::move(writer_half));
  auto shared_routes = std::make_shared<const Routes>(std::move(routes));
  velta::FrameReader frames(std::move(reader), FRAME_BUFFER_CAPACITY);
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) {
      co_return frame.error().text();
    }
    auto request = decode_extension_request(*frame);
    if (!request) {
      co_return std::move(request.error());
    }
    runtime::spawn(serve_extension_request(std::move(*request), shared_routes, writer));
  }
}

// Lines already handed to a text writer were accepted, and a routine stop must not lose them. The
// writing runs on a thread of its own so that a stalled device (a pipe nobody reads) cannot hold
// the exit: when the time is up, the process ends all the same.
void flush_writers_within(std::chrono::seconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([done] {
      runtime::flush_all_byte_writers();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: write on this one.
    runtime::flush_all_byte_writers();
    return;
  }
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace

}  // namespace duverev

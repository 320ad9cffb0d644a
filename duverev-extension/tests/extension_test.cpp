// The extension task against the stand-in supervisor over real sockets: the test body runs on
// the loop and waits for the stand-in on the blocking pool, so the extension keeps serving.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "duverev-extension/extension.h"
#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/velta-stub/diag.h"
#include "tools/velta-stub/stub.h"
#include "velta-sdk/calls.h"

namespace {

using namespace std::chrono_literals;
using duverev::Extension;
using duverev::MethodResult;
using runtime::Task;
using velta::cbor::Value;
using velta_stub::Supervisor;

// Only the awaiting coroutine is suspended; the timer sits on its own executor, so other tasks on
// the loop go on running.
Task<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Polls on the loop, so the tasks under test keep running meanwhile.
Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds timeout = 10s) {
  // The condition is tested before the clock, so one that already holds returns true without
  // suspending even once. When time runs out the result is false, and the caller has to assert on
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// Runs a blocking wait on the stand-in off the loop.
template <class F>
auto off_loop(F f) -> Task<std::invoke_result_t<F&>> {
  // The caller stays suspended until the pool has finished with `f`, which is why the tests can
  // pass lambdas that capture their locals by reference.
  auto result = co_await runtime::run_blocking(std::move(f));
  co_return std::move(*result);
}

Extension test_extension() {
  Extension extension("tester", "web");
  // `mount` takes the extension by move and hands it back, so each result must be assigned again
  // before the next method is mounted.
  extension = duverev::mount(std::move(extension), "echo",
                             [](velta::RpcRequest request) -> Task<MethodResult> {
                               // A call without parameters is answered with a default `Value`;
                               // otherwise the raw parameter bytes are decoded here and sent back.
                               if (!request.params) co_return Value();
                               co_return *velta::cbor::decode(request.params->bytes);
                             });
  extension = duverev::mount(std::move(extension), "slow",
                             [](velta::RpcRequest) -> Task<MethodResult> {
                               // The delay is what lets a "fast" call sent later finish first. It
                               // suspends only this handler.
                               co_await sleep_for(300ms);
                               co_return Value("slow");
                             });
  extension = duverev::mount(std::move(extension), "fast",
                             [](velta::RpcRequest) -> Task<MethodResult> {
                               co_return Value("fast");
                             });
  return extension;
}

class ExtensionTest : public ::testing::Test {
 protected:
  // The socket path is exported before the cells are reset, and both happen before a test body can
  // start an extension.
  ExtensionTest()
      : socket_((dir_ / "veruzu.sock").string()),
        stub_(socket_, velta_stub::test_manifest(dir_.path().string())) {
    ::setenv("VELTA_SOCK", socket_.c_str(), 1);
    velta::testing::reset_cells();
  }
  ~ExtensionTest() override {
    ::unsetenv("VELTA_SOCK");
    velta::testing::reset_cells();
  }

  // Runs the extension task beside `body`; `ended` holds its failure text once it ends.
  void with_extension(std::function<Task<void>(std::shared_ptr<std::optional<std::string>>)> body) {
    runtime::testing::run([&]() -> Task<void> {
      // Shared between the extension task and the body, because the extension may still be running
      // when the body returns.
      auto ended = std::make_shared<std::optional<std::string>>();
      // The pointer is passed as a parameter and not captured. The lambda object dies at the end
      // of this statement, while the coroutine lives on; parameters are kept in the coroutine's
      // frame, but a capture would dangle.
      runtime::spawn([](std::shared_ptr<std::optional<std::string>> ended) -> Task<void> {
        *ended = co_await duverev::run_extension(test_extension());
      }(ended));
      // The extension registers from the loop, so waiting for it on the loop itself would block
      // the very work being waited for.
      const bool registered = co_await off_loop([this] { return stub_.wait_for_extension(10s); });
      CO_ASSERT_TRUE(registered);
      co_await body(ended);
    });
  }

  // Declaration order matters: `socket_` is built from `dir_`, and `stub_` from both. Destruction
  // runs in reverse, so the supervisor goes before its directory.
  test_support::TempDir dir_;
  std::string socket_;
  Supervisor stub_;
};

TEST_F(ExtensionTest, RegistersAnnouncesAndAnswersOtherClassesWithAnEmptyMap) {
  with_extension([&](auto) -> Task<void> {
    EXPECT_EQ(stub_.extension_name(), "tester");
    const bool announced =
        co_await off_loop([&] { return stub_.wait_for("system.trigger_event", 10s); });
    CO_ASSERT_TRUE(announced);
    for (const auto& request : stub_.received()) {
      if (request.method == "system.trigger_event") {
        // "web" is the second argument `test_extension` gives to `Extension`.
        EXPECT_EQ(request.params, Value(velta::cbor::Map{{Value("id"), Value("notify_active")},
                                                          {Value("payload"), Value("web")}}));
      }
    }
    CO_ASSERT_TRUE(stub_.send_request(7, 2, Value("ignored")));
    auto reply = co_await off_loop([&] { return stub_.next_reply(10s); });
    CO_ASSERT_TRUE(reply.has_value());
    // Comparing the framed bytes, not a decoded value, also pins the length prefix and the exact
    // encoding.
    EXPECT_EQ(velta_stub::to_hex(velta_stub::frame(reply->body)),
              "0b00000000000000a2626964076464617461a0");
  });
}

TEST_F(ExtensionTest, AnswersCallsAndRefusesUnknownMethods) {
  with_extension([&](auto) -> Task<void> {
    // Both calls go out before either reply is awaited. Replies are then picked by the id `call`
    // returned, so their order of arrival doesn't matter here.
    const auto echo = stub_.call("echo", Value::integer(-3));
    const auto unknown = stub_.call("no.such.method", std::nullopt);
    auto echoed = co_await off_loop([&] { return stub_.reply_to(echo, 10s); });
    auto refused = co_await off_loop([&] { return stub_.reply_to(unknown, 10s); });
    CO_ASSERT_TRUE(echoed && refused);
    EXPECT_EQ(Supervisor::response_of(*echoed), velta::RpcResponse::ok(Value::integer(-3)));
    EXPECT_EQ(refused->data, *velta::cbor::decode(velta::encode_response(velta::RpcResponse::err(
                                 velta::ApiError::not_implemented()))));
  });
}

TEST_F(ExtensionTest, AnUndecodableCallGetsNoReplyAndTheNextFrameIsServed) {
  with_extension([&](auto ended) -> Task<void> {
    // The envelope is well formed and of class 1, the class of method calls, but its data is a
    // text, so the failure comes from reading the call and not the frame.
    CO_ASSERT_TRUE(stub_.send_request(1, 1, Value("not a request")));
    const auto next = stub_.call("fast", std::nullopt);
    auto reply = co_await off_loop([&] { return stub_.next_reply(10s); });
    CO_ASSERT_TRUE(reply.has_value());
    // The first reply to arrive belongs to the second frame, which shows that none was sent ahead
    // of it for the broken call.
    EXPECT_EQ(reply->id, next);
    EXPECT_FALSE(ended->has_value());
  });
}

TEST_F(ExtensionTest, RepliesLeaveInTheOrderTheirWorkFinishes) {
  with_extension([&](auto) -> Task<void> {
    const auto slow = stub_.call("slow", std::nullopt);
    const auto fast = stub_.call("fast", std::nullopt);
    auto first = co_await off_loop([&] { return stub_.next_reply(10s); });
    auto second = co_await off_loop([&] { return stub_.next_reply(10s); });
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, fast);
    EXPECT_EQ(second->id, slow);
  });
}

TEST_F(ExtensionTest, AFrameAtTheSizeLimitIsReadAndOneByteMoreEndsTheExtension) {
  with_extension([&](auto ended) -> Task<void> {
    // {"id": 9, "class": 2, "data": <bytes>} with the byte string sized to fill the limit.
    std::string body;
    // Besides the filler, the body needs 22 bytes: 1 for the map head, 3 + 1 for the id, 6 + 1 for
    // the class, 5 for the "data" key and 5 for the byte string's head. The first pass therefore
    // fits already.
    for (std::size_t filler = duverev::EXTENSION_SIZE_LIMIT - 22;; ++filler) {
      body = velta::cbor::encode(Value(velta::cbor::Map{
          {Value("id"), Value::unsigned_integer(9)},
          {Value("class"), Value::unsigned_integer(2)},
          {Value("data"), Value(velta::cbor::Bytes{std::string(filler, 'x')})}}));
      if (body.size() >= duverev::EXTENSION_SIZE_LIMIT) break;
    }
    // The loop stops at or above the limit, so this catches an envelope that has grown and
    // overshot it.
    CO_ASSERT_TRUE(body.size() == duverev::EXTENSION_SIZE_LIMIT);
    // Off the loop: the extension must read while the frame is still being written.
    const bool sent = co_await off_loop([&] { return stub_.send_raw(velta_stub::frame(body)); });
    CO_ASSERT_TRUE(sent);
    auto reply = co_await off_loop([&] { return stub_.next_reply(10s); });
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 9u);

    // Only a length prefix is sent, with no body after it, so the extension has to refuse on the
    // announced length alone.
    CO_ASSERT_TRUE(stub_.send_raw(velta_stub::frame_length(duverev::EXTENSION_SIZE_LIMIT + 1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return ended->has_value(); }));
    EXPECT_EQ(**ended, "message too long: 6291457 bytes");
  });
}

// How the extension ends when the supervisor's side of the connection breaks off.
TEST_F(ExtensionTest, EndsOfTheStreamAreNamed) {
  struct Case {
    std::string sent;
    std::optional<std::string> text;  // nullopt: any text
  };
  // The stream stops before any prefix, inside the prefix, and inside a body that has 3 of its 10
  // bytes. The last case is a complete prefix announcing zero bytes. The explicit length 3 keeps
  // the zero bytes that a plain literal would lose.
  const std::vector<Case> cases = {
      {"", "unexpected end of file"},
      {std::string("\x05\x00\x00", 3), "unexpected end of file"},
      {velta_stub::frame_length(10) + "abc", "early eof"},
      {velta_stub::frame_length(0), std::nullopt},
  };
  for (const auto& c : cases) {
    velta::testing::reset_cells();
    velta_stub::Supervisor stub((dir_ / "other.sock").string(),
                                velta_stub::test_manifest(dir_.path().string()));
    ::setenv("VELTA_SOCK", stub.path().c_str(), 1);
    runtime::testing::run([&]() -> Task<void> {
      auto ended = std::make_shared<std::optional<std::string>>();
      runtime::spawn([](std::shared_ptr<std::optional<std::string>> ended) -> Task<void> {
        *ended = co_await duverev::run_extension(test_extension());
      }(ended));
      CO_ASSERT_TRUE(co_await off_loop([&] { return stub.wait_for_extension(10s); }));
      if (!c.sent.empty()) CO_ASSERT_TRUE(stub.send_raw(c.sent));
      // False only for the zero-length case, which has no expected text and is just the 8-byte
      // prefix. That connection stays open, so the extension must end because of the frame itself.
      if (c.text != std::nullopt || c.sent.size() != 8) stub.close_extension();
      CO_ASSERT_TRUE(co_await eventually([&] { return ended->has_value(); }));
      if (c.text) {
        EXPECT_EQ(**ended, *c.text) << velta_stub::to_hex(c.sent);
      } else {
        EXPECT_FALSE((*ended)->empty());
      }
    });
  }
}

// The fixture's supervisor is still alive, but the variable now names a socket that doesn't exist.
// The task can be awaited directly, as it ends when connecting fails.
TEST_F(ExtensionTest, WithoutASupervisorTheConnectErrorIsTheFailure) {
  ::setenv("VELTA_SOCK", (dir_ / "missing.sock").c_str(), 1);
  runtime::testing::run([&]() -> Task<void> {
    auto failure = co_await duverev::run_extension(test_extension());
    EXPECT_EQ(failure, "No such file or directory (os error 2)");
  });
}

}  // namespace

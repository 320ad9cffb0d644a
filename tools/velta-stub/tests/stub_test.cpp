#include "tools/velta-stub/stub.h"

#include <gtest/gtest.h>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "velta-sdk/connection.h"

namespace velta_stub {
namespace {

namespace cbor = velta::cbor;
using runtime::Task;

constexpr auto WAIT = 10s;

// Plays the extension by hand: the frames the stand-in sends and how it files the replies.
TEST(Supervisor, ExtensionConnectionCarriesRequestsAndReplies) {
  test_support::TempDir dir;
  Supervisor stub(dir / "veruzu.sock", test_manifest("/tmp/velta-run"));
  ASSERT_TRUE(stub.listening()) << stub.error();
  runtime::testing::run([&]() -> Task<void> {
    auto connection = co_await velta::connect_rpc(stub.path());
    CO_ASSERT_TRUE(connection);
    CO_ASSERT_TRUE(co_await velta::send_request(
        *connection, velta::optional_text_request("session.into_extension", "logger")));
    CO_ASSERT_TRUE(stub.wait_for_extension(WAIT));
    EXPECT_EQ(stub.extension_name(), "logger");

    const std::uint64_t first = stub.call("tail", tail_params("web", 3));
    const std::uint64_t second = stub.call("append", append_params("web", "main", "hi"));
    std::string body;
    for (const std::uint64_t id : {first, second}) {
      CO_ASSERT_TRUE(co_await velta::recv_frame(*connection, body));
      auto request = cbor::decode(body);
      CO_ASSERT_TRUE(request && request->is<cbor::Map>());
      const cbor::Map& entries = *request->get<cbor::Map>();
      CO_ASSERT_TRUE(entries.size() == 3);
      EXPECT_EQ(entries[0], (std::pair{cbor::Value("id"), cbor::Value::unsigned_integer(id)}));
      EXPECT_EQ(entries[1], (std::pair{cbor::Value("class"), cbor::Value::unsigned_integer(1)}));
      EXPECT_EQ(entries[2].first, cbor::Value("data"));
    }
    EXPECT_EQ(velta::read_request(cbor::encode(cbor::decode(body)->get<cbor::Map>()->at(2).second)),
              (velta::RpcRequest{"append", cbor::Encoded::of(append_params("web", "main", "hi"))}));

    // Answered in the other order; reply_to leaves the earlier reply for next_reply.
    for (const std::uint64_t id : {second, first}) {
      const cbor::Value reply(cbor::Map{
          {cbor::Value("id"), cbor::Value::unsigned_integer(id)},
          {cbor::Value("data"),
           *cbor::decode(velta::encode_response(
               velta::RpcResponse::ok(cbor::Value::unsigned_integer(id))))}});
      CO_ASSERT_TRUE(co_await velta::send_frame(*connection, cbor::encode(reply)));
    }
    auto to_first = stub.reply_to(first, WAIT);
    auto next = stub.next_reply(WAIT);
    CO_ASSERT_TRUE(to_first && next);
    EXPECT_EQ(next->id, second);
    EXPECT_EQ(Supervisor::response_of(*to_first),
              velta::RpcResponse::ok(cbor::Value::unsigned_integer(first)));

    stub.close_extension();
    auto after_close = co_await velta::recv_frame(*connection, body);
    CO_ASSERT_FALSE(after_close);
    EXPECT_EQ(after_close.error().text(), "unexpected end of file");
  });
  EXPECT_TRUE(stub.wait_extension_closed(WAIT));
  EXPECT_EQ(stub.received().front().method, "session.into_extension");
}

}  // namespace
}  // namespace velta_stub

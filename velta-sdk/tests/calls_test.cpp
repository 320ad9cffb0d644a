#include "velta-sdk/calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/velta-stub/stub.h"

namespace velta {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using velta_stub::Behaviour;
using velta_stub::Supervisor;

constexpr auto WAIT = 10s;

Behaviour answer(RpcResponse response) { return Behaviour{.response = std::move(response)}; }

class CallsTest : public ::testing::Test {
 protected:
  const BuildManifest manifest = velta_stub::test_manifest("/tmp/velta-run");
  test_support::TempDir dir;
  Supervisor stub{dir / "veruzu.sock", manifest};

  // Runs `call` on a connection of its own to the stand-in; empty when connecting failed.
  template <class Call>
  auto call_once(Call call) {
    using Result = typename decltype(call(std::declval<RpcConnection&>()))::value_type;
    std::optional<Result> result;
    runtime::testing::run([&]() -> Task<void> {
      auto connection = co_await connect_rpc(stub.path());
      CO_ASSERT_TRUE(connection);
      result.emplace(co_await call(*connection));
    });
    return result;
  }
};

TEST_F(CallsTest, FetchBuildManifest) {
  auto fetched = call_once([](RpcConnection& c) { return fetch_build_manifest(c); });
  ASSERT_TRUE(fetched && *fetched && **fetched);
  EXPECT_EQ(***fetched, manifest);
  ASSERT_EQ(stub.received().size(), 1u);
  EXPECT_EQ(stub.received()[0].method, "info.build_manifest");
  EXPECT_EQ(stub.received()[0].params, std::nullopt);

  cbor::Value without_runtime_dir = to_cbor(manifest);
  std::erase_if(*without_runtime_dir.get<cbor::Map>(),
                [](const auto& entry) { return entry.first == cbor::Value("runtime_dir"); });
  stub.set_behaviour("info.build_manifest", answer(RpcResponse::ok(without_runtime_dir)));
  auto incomplete = call_once([](RpcConnection& c) { return fetch_build_manifest(c); });
  ASSERT_TRUE(incomplete && *incomplete && !**incomplete);
  EXPECT_EQ((**incomplete).error().type, ApiErrorKind::BadResponse);
  EXPECT_EQ((**incomplete).error().kind, "TypeError");
}

struct NothingCase {
  const char* name;
  std::optional<RpcResponse> response;  // the stand-in's default when empty
  tl::expected<Nothing, ApiErrorKind> result;
};

TEST_F(CallsTest, TriggerEventAcceptsOnlyAnUntaggedNull) {
  const std::vector<NothingCase> cases = {
      {"null", std::nullopt, Nothing{}},
      {"integer_0", RpcResponse::ok(cbor::Value::integer(0)),
       tl::unexpected(ApiErrorKind::BadResponse)},
      {"tagged_null", RpcResponse::ok(cbor::Value::tagged(1, cbor::Null{})),
       tl::unexpected(ApiErrorKind::BadResponse)},
      {"not_found", RpcResponse::err(ApiError::of(ApiErrorKind::NotFound)),
       tl::unexpected(ApiErrorKind::NotFound)},
  };
  const Event event{"notify_active", "web"};
  for (const NothingCase& c : cases) {
    SCOPED_TRACE(c.name);
    stub.set_behaviour("system.trigger_event", c.response ? answer(*c.response) : Behaviour{});
    auto result = call_once([&](RpcConnection& conn) { return trigger_event(conn, event); });
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().text();
    const auto& inner = **result;
    EXPECT_EQ(inner.has_value(), c.result.has_value());
    if (!inner && !c.result) {
      EXPECT_EQ(inner.error().type, c.result.error());
      if (inner.error().type == ApiErrorKind::BadResponse) EXPECT_EQ(inner.error().kind, "TypeError");
    }
    EXPECT_EQ(stub.received().back().params, to_cbor(event));
  }
}

TEST_F(CallsTest, UnregisterExtensionSendsTheName) {
  auto result = call_once([](RpcConnection& c) { return unregister_extension(c, "logger"); });
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
  ASSERT_TRUE(stub.wait_for("system.unregister_extension", WAIT));
  EXPECT_EQ(stub.received().back().params, cbor::Value("logger"));
}

TEST_F(CallsTest, UndecodableAnswerIsCborDe) {
  stub.set_behaviour("system.unregister_extension", Behaviour{.raw_body = std::string("\xff")});
  auto result = call_once([](RpcConnection& c) { return unregister_extension(c, "logger"); });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().variant, IpcError::Variant::CborDe);
}

// The daemon relies on this while its "system.trigger_event" goes unanswered.
TEST_F(CallsTest, UnansweredCallHoldsUpNoOtherConnection) {
  stub.set_behaviour("system.trigger_event", Behaviour{.no_answer = true});
  std::optional<CallResult<BuildManifest>> fetched;
  runtime::testing::run([&]() -> Task<void> {
    auto waiting = co_await connect_rpc(stub.path());
    CO_ASSERT_TRUE(waiting);
    auto held = std::make_shared<RpcConnection>(std::move(*waiting));
    runtime::spawn([](std::shared_ptr<RpcConnection> c) -> Task<void> {
      co_await trigger_event(*c, Event{"notify_active", "web"});
      ADD_FAILURE() << "the unanswered call ended";
    }(held));
    // The call task runs only while this one waits on the loop.
    for (int i = 0; i < 1000 && !stub.wait_for("system.trigger_event", 10ms); ++i) {
      co_await runtime::testing::yield_now();
    }
    CO_ASSERT_TRUE(stub.wait_for("system.trigger_event", 0ms));
    auto connection = co_await connect_rpc(stub.path());
    CO_ASSERT_TRUE(connection);
    fetched.emplace(co_await fetch_build_manifest(*connection));
  });
  ASSERT_TRUE(fetched && *fetched && **fetched);
  EXPECT_EQ(***fetched, manifest);
}

}  // namespace
}  // namespace velta

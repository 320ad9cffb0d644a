// What a request costs in memory: while its frame is decoded, and while it waits for its turn.
// Every allocation of this test program goes through the counting operator new below.
#include <malloc.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "duverev-extension/extension.h"
#include "runtime/async_mutex.h"
#include "runtime/tests/test_support.h"
#include "velta-sdk/rpc.h"
#include "velta-sdk/tests/hex.h"

namespace {

// Counts blocks obtained through operator new; memory that C code takes straight from malloc is
// not included.
std::atomic<std::size_t> live_bytes{0};
// A high-water mark that only rises by itself, so a test sets it back to the current level before
// measuring.
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  // The usable size is counted, not the requested one, since an unsized delete knows only the
  // pointer. Both sides read the same figure, so the count balances.
  const std::size_t now = live_bytes += malloc_usable_size(p);
  // A failed exchange reloads `peak`. With `now` at 500, a peak of 400 is replaced, but if another
  // thread has stored 600 meanwhile, the loop ends and 600 stays.
  for (std::size_t peak = peak_bytes; now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is freed.
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// malloc(0) may return null, which `counted` would take for exhausted memory, so one byte is
// requested instead.
void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  // The size is rounded up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at
  // alignment 64 become 163 & ~63 = 128.
  return counted(std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using velta::testing::hex;
using velta::testing::text_item;

constexpr std::size_t FRAME_LIMIT = 6291456;

// `data` is spliced in already encoded, so passing an empty string yields the bare envelope, whose
// size the test below subtracts.
std::string request_body(std::uint64_t request_class, const std::string& data) {
  return hex("A3") + text_item("id") + hex("01") + text_item("class") +
         velta::cbor::encode(velta::cbor::Value::unsigned_integer(request_class)) +
         text_item("data") + data;
}

// The largest frame, filled with empty arrays: as another class's data, and as a call's
// parameters. Reading it may hold a few copies of its bytes, never a tree of its items.
TEST(RequestMemory, DecodingTheLargestFrameHoldsAFewTimesItsSize) {
  const std::string call_head =
      hex("A2") + text_item("method") + text_item("append") + text_item("params") + hex("9F");
  for (const std::uint64_t request_class : {2, 1}) {
    std::string data = request_class == 1 ? call_head : hex("9F");
    const std::string shell = request_body(request_class, "");
    // The last 1 leaves room for the closing byte. For class 2 this gives over six million items,
    // so even 16 bytes for each would take about 100 MB, far above the bound of three frames.
    data.append(FRAME_LIMIT - shell.size() - data.size() - 1, '\x80');
    data.push_back('\xFF');
    const std::string body = request_body(request_class, data);
    ASSERT_EQ(body.size(), FRAME_LIMIT);

    // Taken after `body` and `data` exist, so only what decoding allocates is measured.
    const std::size_t before = live_bytes;
    peak_bytes = before;
    {
      auto request = duverev::decode_extension_request(body);
      ASSERT_TRUE(request) << request.error();
      if (request_class == 1) {
        auto call = velta::read_request(request->data);
        ASSERT_TRUE(call) << call.error();
        // `call_head` ends with the byte that opens the parameter array. It belongs to the
        // parameters, hence the 1 added back.
        EXPECT_EQ(call->params->bytes.size(), data.size() - call_head.size() + 1);
      } else {
        EXPECT_TRUE(request->data.empty());
      }
    }
    EXPECT_LE(peak_bytes - before, 3 * FRAME_LIMIT) << "class " << request_class;
    // The decoded objects died with the block above, so any difference is memory still held.
    EXPECT_EQ(live_bytes, before) << "class " << request_class;
  }
}

// Requests whose handler waits: each costs its own frame's bytes and little more.
TEST(RequestMemory, ARequestWaitingForItsTurnCostsLittleBeyondItsFrame) {
  constexpr int WAITING = 2000;
  runtime::testing::run([&]() -> runtime::Task<void> {
    int fds[2];
    CO_ASSERT_TRUE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto ours =
        std::make_shared<velta::Socket>(executor, boost::asio::local::stream_protocol(), fds[0]);
    // Never read from; it keeps the other end of the pair open while replies are written.
    velta::Socket peer(executor, boost::asio::local::stream_protocol(), fds[1]);
    auto writer = std::make_shared<duverev::ReplyWriter>(velta::RpcConnection(ours, FRAME_LIMIT));
    runtime::AsyncMutex turn;
    auto routes = std::make_shared<duverev::Routes>();
    int answered = 0;
    (*routes)["append"] = [&](velta::RpcRequest) -> runtime::Task<duverev::MethodResult> {
      auto guard = co_await turn.lock();
      ++answered;
      co_return velta::cbor::Value();
    };
    const std::string data = hex("A2") + text_item("method") + text_item("append") +
                             text_item("params") + hex("83 63") + "web" + hex("64") + "main" +
                             hex("98 64") + std::string(100, '\x01');
    // Taken before any request is spawned, so every handler stops at `turn.lock()`.
    auto held = co_await turn.lock();
    co_await runtime::testing::yield_times(3);
    const std::size_t before = live_bytes;
    for (int i = 0; i < WAITING; ++i) {
      runtime::spawn(duverev::serve_extension_request(
          duverev::ExtensionRequest{static_cast<std::uint64_t>(i), 1, data}, routes, writer));
    }
    // Lets the spawned tasks run up to the lock; measured earlier, their waiting state would be
    // missing.
    co_await runtime::testing::yield_times(5);
    const std::size_t per_request = (live_bytes - before) / WAITING;
    // Confirms that the figure was taken while no handler had passed the lock.
    EXPECT_EQ(answered, 0);
    EXPECT_LE(per_request, data.size() + 1024) << per_request << " bytes a waiting request";
    held.unlock();
    // The lock is handed on one waiter a turn.
    for (int turns = 0; answered < WAITING && turns < 100 * WAITING; ++turns) {
      co_await runtime::testing::yield_now();
    }
    EXPECT_EQ(answered, WAITING);
  });
}

}  // namespace

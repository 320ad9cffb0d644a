#include "velta-sdk/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/velta-stub/blocking_io.h"
#include "tools/velta-stub/diag.h"

namespace velta {
namespace {

using namespace std::chrono_literals;
using runtime::ErrorKind;
using runtime::IoError;
using runtime::Task;

constexpr auto WAIT = 10s;
constexpr std::uint64_t EXTENSION_LIMIT = 6291456;

// A peer on a listening socket: accepts one connection, writes its bytes, ends its sending side
// and keeps whatever the client sends until the client closes.
class Peer {
 public:
  explicit Peer(const std::string& path) : listener_(velta_stub::listen_unix(path, error_)) {}
  ~Peer() { finish(); }

  bool listening() const { return listener_.valid(); }

  void serve(std::string bytes) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      runtime::OwnedFd fd = velta_stub::accept_within(listener_.get(), WAIT);
      accepted_ = fd.valid();
      if (!accepted_) return;
      velta_stub::write_all(fd.get(), bytes, WAIT);
      ::shutdown(fd.get(), SHUT_WR);
      received_ = velta_stub::read_to_end(fd.get(), WAIT);
    });
  }

  // Waits for the client to close; what it sent.
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool accepted() {
    finish();
    return accepted_;
  }

 private:
  std::string error_;
  runtime::OwnedFd listener_;
  std::thread thread_;
  bool accepted_ = false;
  std::string received_;
};

std::string unread_bytes(RpcConnection& connection) {
  char buffer[256];
  const ssize_t n = ::recv(connection.socket().native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

using FrameResult = tl::expected<std::string, IpcError>;

struct FrameCase {
  const char* name;
  std::string sent;
  std::uint64_t limit;
  FrameResult result;
  std::string unread;  // what must still wait in the socket afterwards
};

std::vector<FrameCase> frame_cases() {
  const std::string rest = "0123456789abcdef";
  const std::string at_limit(EXTENSION_LIMIT, 'x');
  auto io = [](ErrorKind kind, const char* text) {
    return tl::unexpected(IpcError::from_io(IoError::other(kind, text)));
  };
  return {
      {"at_limit", velta_stub::frame(at_limit), EXTENSION_LIMIT, at_limit, ""},
      {"above_limit_reads_no_body", velta_stub::frame_length(EXTENSION_LIMIT + 1) + rest,
       EXTENSION_LIMIT, tl::unexpected(IpcError::message_too_long(EXTENSION_LIMIT + 1)), rest},
      {"unobtainable_length_on_client", velta_stub::frame_length(std::uint64_t{1} << 63) + rest,
       NO_SIZE_LIMIT,
       io(ErrorKind::Other, "cannot allocate a buffer of 9223372036854775808 bytes"), rest},
      // Below what the string type can hold, above what the machine has: an allocator that
      // aborts instead of failing must never be asked.
      {"length_beyond_the_machine", velta_stub::frame_length(std::uint64_t{1} << 42) + rest,
       NO_SIZE_LIMIT, io(ErrorKind::Other, "cannot allocate a buffer of 4398046511104 bytes"),
       rest},
      {"shorter_than_the_last", velta_stub::frame("ab"), NO_SIZE_LIMIT, "ab", ""},
      {"empty", velta_stub::frame(""), NO_SIZE_LIMIT, "", ""},
      {"eof_inside_length", "\x01\x02\x03", NO_SIZE_LIMIT,
       io(ErrorKind::UnexpectedEof, "unexpected end of file"), ""},
      {"eof_inside_body", velta_stub::frame_length(10) + "abcd", NO_SIZE_LIMIT,
       io(ErrorKind::UnexpectedEof, "early eof"), ""},
  };
}

TEST(RecvFrame, LengthsLimitsAndEndsOfStream) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir / "peer.sock";
    Peer peer(path);
    ASSERT_TRUE(peer.listening());
    peer.serve(c.sent);
    runtime::testing::run([&]() -> Task<void> {
      auto connection = co_await connect_rpc(path);
      CO_ASSERT_TRUE(connection);
      auto halves = std::move(*connection).split(c.limit);
      std::string body = "stale bytes of an earlier frame";
      auto received = co_await recv_frame(halves.first, body);
      const FrameResult result =
          received ? FrameResult(body) : FrameResult(tl::unexpected(received.error()));
      EXPECT_TRUE(result == c.result) << (result ? "a body of " + std::to_string(body.size()) + " bytes" : result.error().text());
      EXPECT_EQ(unread_bytes(halves.first), c.unread);
    });
  }
}

struct RefusedPath {
  const char* name;
  std::string path;
  IoError error;
};

TEST(ConnectRpc, RefusedPathsAndMissingSocket) {
  test_support::TempDir dir;
  const std::vector<RefusedPath> cases = {
      {"abstract_109_bytes", std::string(1, '\0') + std::string(108, 'a'),
       IoError::other(ErrorKind::InvalidInput,
                      "abstract socket name must be shorter than SUN_LEN")},
      {"interior_nul", std::string("/tmp/a\0b", 8),
       IoError::other(ErrorKind::InvalidInput, "paths must not contain interior null bytes")},
      {"file_path_108_bytes", "/" + std::string(107, 'a'),
       IoError::other(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN")},
      {"missing_socket_file", dir / "missing.sock",
       IoError{ErrorKind::NotFound, "No such file or directory (os error 2)"}},
      {"empty_path", "", IoError{ErrorKind::InvalidInput, "Invalid argument (os error 22)"}},
  };
  for (const RefusedPath& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::testing::run([&]() -> Task<void> {
      auto connection = co_await connect_rpc(c.path);
      CO_ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error(), c.error);
    });
  }
}

TEST(ConnectRpc, LongestNamesConnect) {
  test_support::TempDir dir;
  const std::string abstract_name = "varuzova-test-" + std::to_string(::getpid()) + "-";
  const std::string directory = dir.path().string() + "/";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"abstract_108_bytes",
       std::string(1, '\0') + abstract_name + std::string(107 - abstract_name.size(), 'n')},
      {"file_path_107_bytes", directory + std::string(107 - directory.size(), 'f')},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(path.size(), std::string_view(name).starts_with("abstract") ? 108u : 107u);
    Peer peer(path);
    ASSERT_TRUE(peer.listening());
    peer.serve("");
    runtime::testing::run([&]() -> Task<void> {
      auto connection = co_await connect_rpc(path);
      EXPECT_TRUE(connection) << connection.error().message;
    });
    EXPECT_TRUE(peer.accepted());
  }
}

TEST(SendRequest, WritesTheWholeFrame) {
  test_support::TempDir dir;
  const std::string path = dir / "peer.sock";
  Peer peer(path);
  ASSERT_TRUE(peer.listening());
  peer.serve("");
  runtime::testing::run([&]() -> Task<void> {
    auto connection = co_await connect_rpc(path);
    CO_ASSERT_TRUE(connection);
    auto sent = co_await send_request(*connection, RpcRequest{"info.build_manifest", {}});
    EXPECT_TRUE(sent);
  });
  EXPECT_EQ(velta_stub::to_hex(peer.finish()),
            "2400000000000000"
            "a2666d6574686f647369" "6e666f2e6275696c645f" "6d616e6966657374"
            "66706172616d73f6");
}

}  // namespace
}  // namespace velta

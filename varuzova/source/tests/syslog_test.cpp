/*
 * Runs the syslog source end to end over real sockets, and its line framer on its own. A socket
 * test starts a source, spawns a task that moves its entries into a shared `Collected`, sends with
 * a blocking client and compares what came out. The test body shares one loop with the source's
 * tasks, so nothing is received until the test awaits; a send that could block for want of a
 * reader therefore goes on a thread of its own. `settle` waits for something to happen. Where
 * something must not happen, a fixed number of yields afterwards gives it the chance to show.
 */
#include "varuzova/source/syslog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/fd.h"
#include "runtime/tests/test_support.h"
#include "varuzova/source/source.h"
#include "tests/support/temp_dir.h"
#include "tests/support/sockets.h"

namespace varuzova {
namespace {

using test_support::free_port;
using test_support::loopback;
using test_support::unix_address;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::OwnedFd;
using runtime::testing::run;
using runtime::testing::yield_now;
using runtime::testing::yield_times;

// ---- the daemon's side ----

Task<tl::expected<std::shared_ptr<Source>, IoError>> start(std::string listen_addr) {
  // Goes through the general `start_source`, so the tests hold the result as a plain `Source` and
  // read it through `next_entry` alone.
  return start_source(SyslogSourceConfig{std::move(listen_addr)}, new_hub());
}

// Everything a source yields, taken as it comes.
struct Collected {
  // In order of arrival. The collecting task appends while the test is suspended in an await, so a
  // test may read it freely between awaits.
  std::vector<LogEntry> entries;
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.message);
    return out;
  }
};

// Both pointers are taken by value so that they live in the coroutine's frame; references would
// dangle once the spawning function has returned. Holding the source also keeps its receiving end
// open for as long as this task runs.
Task<void> collect(std::shared_ptr<Source> source, std::shared_ptr<Collected> into) {
  for (;;) {
    auto item = co_await source->next_entry();
    if (!item) co_return;
    into->entries.push_back(std::move(item->entry));
  }
}

// The vector is still empty on return and fills only as the caller awaits. The task keeps its own
// reference to the source, so a test that wants the channel to close must not start one.
std::shared_ptr<Collected> start_collecting(std::shared_ptr<Source> source) {
  auto collected = std::make_shared<Collected>();
  runtime::spawn(collect(std::move(source), collected));
  return collected;
}

// Lets the loop run until the condition holds; false once the bound has passed.
Task<bool> settle(const std::function<bool()>& done, std::chrono::seconds bound = 10s) {
  // The condition is tested before the deadline, so one that already holds costs no yield and one
  // that comes true late still counts. `done` is a reference to the caller's temporary, which
  // lives until the end of the full expression: await the returned task at once and do not store
  // it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await yield_now();
  }
  co_return true;
}

// ---- the client's side: plain blocking sockets, as a logging program would use ----

using test_support::TempDir;




// A stream may take only part of the bytes, so the loop continues with the rest; a datagram goes
// out whole in one write. An interrupted write is repeated, while any other error fails the test
// and returns from this function alone, leaving the caller to go on.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One client of one listen address: sends datagrams or writes on one connection.
class Client {
 public:
  // A failed connect is not a test failure here but is left for the test to read from
  // `connected()`. "unix" and "unixgram" both fall through to a datagram socket. For UDP a
  // successful connect only fixes the peer and does not show that anyone listens.
  Client(const std::string& transport, const std::string& address) {
    if (transport == "udp" || transport == "tcp") {
      connect_inet(transport == "udp" ? SOCK_DGRAM : SOCK_STREAM, address);
    } else {
      const int type = transport == "unixstream" ? SOCK_STREAM : SOCK_DGRAM;
      fd_ = OwnedFd(::socket(AF_UNIX, type, 0));
      sockaddr_un to = unix_address(address);
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
  }
  bool connected() const { return connected_; }
  // A whole datagram, or bytes on the stream.
  void send(std::string_view bytes) const {
    // `write_all` would loop zero times and send nothing, whereas a zero-length `send` on a
    // datagram socket does put an empty datagram on its way.
    if (bytes.empty()) {
      ASSERT_EQ(::send(fd_.get(), "", 0, 0), 0) << std::strerror(errno);
      return;
    }
    write_all(fd_.get(), bytes);
  }
  // Closing early lets the peer see the end of the stream, which is what hands over an
  // unterminated last line.
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  // "host:port", resolved the way the source resolves it, first address first.
  void connect_inet(int type, const std::string& address) {
    // Splits at the last colon: "localhost:5000" becomes "localhost" and "5000".
    const std::size_t colon = address.rfind(':');
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Stream entries are asked for even for UDP, so that each address comes back once and not once
    // per socket type; the type really wanted goes to `socket` below.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                      &found) != 0) {
      // A failed look-up leaves `connected_` false, the same as a failed connect.
      return;
    }
    // Stops at the first address that connects; assigning the next socket releases the one that
    // failed. A UDP connect can succeed with no listener behind it, so client and source meet only
    // because both walk the addresses in the same order.
    for (const addrinfo* info = found; info != nullptr && !connected_; info = info->ai_next) {
      fd_ = OwnedFd(::socket(info->ai_family, type, 0));
      connected_ = ::connect(fd_.get(), info->ai_addr, info->ai_addrlen) == 0;
    }
    ::freeaddrinfo(found);
  }

  OwnedFd fd_;
  bool connected_ = false;
};

// A listen address of the transport, inside the directory or on a free loopback port.
std::string listen_addr_for(const std::string& transport, const TempDir& dir) {
  // Port 0 would not do here, since the client needs the number for its own address.
  if (transport == "udp") return "udp://127.0.0.1:" + std::to_string(free_port(SOCK_DGRAM));
  if (transport == "tcp") return "tcp://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
  return transport + "://" + (dir / "log.sock").string();
}

std::string address_of(const std::string& listen_addr) {
  return listen_addr.substr(listen_addr.find("://") + 3);
}

// ---- starting ----

struct StartFailure {
  // A `std::string` and not a C string, because some cases carry a NUL byte inside the address.
  std::string listen_addr;
  runtime::ErrorKind kind;
  std::string message;
};

TEST(SyslogStart, FailuresCarryTheirKindAndText) {
  using runtime::ErrorKind;
  // One byte too many: a unix socket address has 108 bytes for the path, and the terminating NUL
  // needs one of them.
  const std::string long_path(108, 'p');
  // "unix:/dev/log" has no "://" and fails as a whole, while "://x" has one and fails for its
  // empty transport. The addresses with a NUL inside are built with an explicit length, 11 + 3 =
  // 14 and 7 + 9 = 16 bytes, because a plain literal would end at the NUL and test something else.
  const std::vector<StartFailure> cases = {
      {"unix:/dev/log", ErrorKind::InvalidInput, "invalid syslog listen address `unix:/dev/log`"},
      {"", ErrorKind::InvalidInput, "invalid syslog listen address ``"},
      {"UDP://127.0.0.1:514", ErrorKind::InvalidInput, "unsupported syslog transport `UDP`"},
      {"://x", ErrorKind::InvalidInput, "unsupported syslog transport ``"},
      {"unixdgram://x", ErrorKind::InvalidInput, "unsupported syslog transport `unixdgram`"},
      {"udp://localhost", ErrorKind::InvalidInput, "invalid socket address"},
      {"tcp://", ErrorKind::InvalidInput, "invalid socket address"},
      {"tcp://localhost:65536", ErrorKind::InvalidInput, "invalid port value"},
      {"udp://127.0.0.1:", ErrorKind::InvalidInput, "invalid port value"},
      {"udp://[::1]:70000", ErrorKind::InvalidInput, "invalid port value"},
      {"udp://localhost:-1", ErrorKind::InvalidInput, "invalid port value"},
      {"unix://" + long_path, ErrorKind::InvalidInput, "path must be shorter than SUN_LEN"},
      {"unixstream://" + long_path, ErrorKind::InvalidInput, "path must be shorter than SUN_LEN"},
      {std::string("unixgram://a\0b", 14), ErrorKind::InvalidInput,
       "file name contained an unexpected NUL byte"},
      {std::string("unix://\0abstract", 16), ErrorKind::InvalidInput,
       "file name contained an unexpected NUL byte"},
      {"unix://", ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"unix://no-such-dir/log.sock", ErrorKind::NotFound,
       "No such file or directory (os error 2)"},
  };
  run([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto started = co_await start(c.listen_addr);
      // A source that did start has no error to read, so the case is reported and skipped, and the
      // remaining ones still run.
      if (started) {
        ADD_FAILURE() << "started: " << c.listen_addr;
        continue;
      }
      EXPECT_EQ(started.error().message, c.message) << c.listen_addr;
      EXPECT_EQ(started.error().kind, c.kind) << c.listen_addr;
    }
  });
}

// Literal addresses bind as written; a look-up of "[::1]" would fail.
TEST(SyslogStart, LiteralAddressesBindWithoutALookUp) {
  // Finds out whether the machine has an IPv6 loopback at all; without one the "[::1]" cases could
  // not pass and the test is skipped. The port stays zero, so the kernel picks a free one.
  OwnedFd probe(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  run([&]() -> Task<void> {
    for (const char* listen_addr :
         {"udp://127.0.0.1:0", "tcp://127.0.0.1:0", "udp://[::1]:0", "tcp://[::1]:0"}) {
      // The streamed text below is evaluated only when the check fails, so `error()` is not called
      // on a source that started.
      auto started = co_await start(listen_addr);
      EXPECT_TRUE(started.has_value()) << listen_addr << ": " << started.error().message;
    }
  });
}

TEST(SyslogStart, AnUnresolvableHostGivesTheResolverText) {
  run([&]() -> Task<void> {
    // The top-level name "invalid" is reserved and does not resolve. Only the start of the message
    // is compared, since the rest is the resolver's own wording.
    auto started = co_await start("udp://no-such-host.invalid:514");
    // The plain ASSERT macros leave by `return`, which a coroutine does not allow, hence the CO_
    // forms inside the test coroutines.
    CO_ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message.starts_with("failed to lookup address information: "))
        << started.error().message;
  });
}

TEST(SyslogStart, APathHoldingAnythingButASocketIsLeftAlone) {
  TempDir dir;
  const std::string file = dir / "file";
  std::ofstream(file) << "keep me";
  const std::string directory = dir / "directory";
  fs::create_directory(directory);
  // A link that leads to a socket is still a link, not a socket.
  const std::string socket_file = dir / "real.sock";
  {
    OwnedFd s(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un address = unix_address(socket_file);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const std::string link = dir / "link";
  // A check that followed links would see a socket here and remove the link as a stale one.
  fs::create_symlink(socket_file, link);
  run([&]() -> Task<void> {
    for (const std::string transport : {"unix", "unixgram", "unixstream"}) {
      for (const auto& path : {file, directory, link}) {
        // All nine starts run against the same three paths, so a start that removed or replaced
        // one of them would also upset the ones after it.
        auto started = co_await start(transport + "://" + path);
        CO_ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message, "path `" + path + "` exists and is not a socket");
        EXPECT_EQ(started.error().kind, runtime::ErrorKind::AddrInUse);
      }
    }
  });
  // A refusal alone is not enough: the contents, the directory, the link and the socket it leads
  // to must all have survived.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_socket(socket_file));
}

TEST(SyslogStart, ASocketLeftAtThePathIsReplaced) {
  for (const std::string transport : {"unix", "unixstream"}) {
    TempDir dir;
    const std::string path = dir / "log.sock";
    {
      // What an earlier run leaves behind: the file of a socket nobody holds any more.
      OwnedFd s(::socket(AF_UNIX, SOCK_DGRAM, 0));
      // The leftover is a datagram socket even where a stream listener is to take its place; the
      // file shows that it is a socket but not of which type.
      sockaddr_un address = unix_address(path);
      ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    run([&]() -> Task<void> {
      auto started = co_await start(transport + "://" + path);
      CO_ASSERT_TRUE(started.has_value());
      auto collected = start_collecting(*started);
      // Connecting to the leftover file would be refused, so a connection shows that the new
      // socket now answers at the path.
      Client client(transport, path);
      CO_ASSERT_TRUE(client.connected());
      // The line feed completes the line on the stream and is stripped from the datagram, so both
      // transports yield "fresh".
      client.send("fresh\n");
      EXPECT_TRUE(co_await settle([&] { return collected->entries.size() == 1; })) << transport;
      EXPECT_EQ(collected->messages(), std::vector<std::string>{"fresh"}) << transport;
    });
  }
}

TEST(SyslogStart, ASecondSourceOnTheSamePathTakesItOver) {
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto first = co_await start("unix://" + path);
    // This start finds the file of a socket that is still open and removes it as it would a stale
    // one. The first source keeps its descriptor, but the path no longer leads to it.
    auto second = co_await start("unix://" + path);
    CO_ASSERT_TRUE(first.has_value() && second.has_value());
    auto to_first = start_collecting(*first);
    auto to_second = start_collecting(*second);
    Client client("unix", path);
    client.send("which");
    CO_ASSERT_TRUE(co_await settle([&] { return to_second->entries.size() == 1; }));
    // That nothing arrives cannot be waited for, so a few more turns of the loop give a stray
    // entry time to appear.
    co_await yield_times(20);
    EXPECT_TRUE(to_first->entries.empty());
  });
}

// 107 bytes is the longest path a unix socket address holds with its terminating NUL.
TEST(SyslogStart, APathOfTheLongestBindableLengthBinds) {
  TempDir dir;
  // Joining with an empty name leaves a trailing separator, so the size below already counts it: a
  // prefix of 20 bytes is followed by 87 times "p".
  const std::string prefix = dir / "";
  // Keeps the subtraction below from wrapping and leaves at least eight bytes for the file name.
  ASSERT_LT(prefix.size(), 100u);
  // Both rounds use the same path, so the stream round also has to replace the socket file that
  // the first one left.
  for (const std::string transport : {"unix", "unixstream"}) {
    const std::string path = prefix + std::string(107 - prefix.size(), 'p');
    ASSERT_EQ(path.size(), 107u);
    run([&]() -> Task<void> {
      auto started = co_await start(transport + "://" + path);
      EXPECT_TRUE(started.has_value()) << transport << ": " << started.error().message;
    });
    EXPECT_TRUE(fs::is_socket(path)) << transport;
  }
}

// Only the first "://" separates: the rest, separators and all, is a relative path.
TEST(SyslogStart, TheAddressIsEverythingAfterTheFirstSeparator) {
  TempDir dir;
  fs::create_directory(dir / "a:");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directory goes away.
  fs::current_path(dir / "");
  run([&]() -> Task<void> {
    auto started = co_await start("unix://a://b");
    EXPECT_TRUE(started.has_value()) << started.error().message;
  });
  fs::current_path(before);
  EXPECT_TRUE(fs::is_socket(dir / "a:/b"));
}

TEST(SyslogStart, AnAddressInUseGivesTheSystemText) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    OwnedFd holder(::socket(AF_INET, type, 0));
    sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux a listening socket keeps its port even from a bind that allows address reuse, so
    // the conflict does not depend on the source's socket options.
    if (type == SOCK_STREAM) ASSERT_EQ(::listen(holder.get(), 1), 0);
    // The bind was to port 0, so the number the kernel chose has to be read back, in network byte
    // order.
    socklen_t size = sizeof address;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const std::string transport = type == SOCK_DGRAM ? "udp" : "tcp";
    run([&]() -> Task<void> {
      auto started =
          co_await start(transport + "://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
      CO_ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message, "Address already in use (os error 98)") << transport;
      EXPECT_EQ(started.error().kind, runtime::ErrorKind::AddrInUse);
    });
  }
}

// ---- receiving ----

TEST(SyslogReceive, EveryTransportTurnsAMessageIntoAnEntry) {
  const std::vector<std::string> transports = {"udp", "tcp", "unix", "unixgram", "unixstream"};
  for (const auto& transport : transports) {
    TempDir dir;
    std::vector<std::string> listen_addrs = {listen_addr_for(transport, dir)};
    // A host name goes through the resolver and binds its first working address.
    if (transport == "udp" || transport == "tcp") {
      const int type = transport == "udp" ? SOCK_DGRAM : SOCK_STREAM;
      listen_addrs.push_back(transport + "://localhost:" + std::to_string(free_port(type)));
    }
    for (const auto& listen_addr : listen_addrs) {
      run([&]() -> Task<void> {
        auto started = co_await start(listen_addr);
        CO_ASSERT_TRUE(started.has_value());
        auto collected = start_collecting(*started);
        // Taken before the client sends, so that together with the later reading it encloses the
        // time the source gives the entry.
        const std::int64_t before = runtime::now_millis();
        Client client(transport, address_of(listen_addr));
        CO_ASSERT_TRUE(client.connected());
        // The connection stays open, so on a stream the line feed is what completes the message;
        // without it the text would wait for more.
        const bool stream = transport == "tcp" || transport == "unixstream";
        client.send(stream ? "<13>Feb 5 17:32:18 host2 sshd[42]: Accepted key\n"
                           : "<13>Feb 5 17:32:18 host2 sshd[42]: Accepted key");
        CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() == 1; }));
        const LogEntry& entry = collected->entries[0];
        EXPECT_TRUE(entry.uuid.is_nil()) << listen_addr;
        // The parser takes "host2" from the header and cuts the tag "sshd[42]" at its bracket. The
        // PRI 13 splits into 13 / 8 = 1, which is "user", and 13 % 8 = 5, the severity.
        EXPECT_EQ(entry.source, "Syslog/host2/sshd") << listen_addr;
        EXPECT_EQ(entry.tags, std::vector<std::string>{"facility:user"}) << listen_addr;
        EXPECT_EQ(entry.message, "Accepted key") << listen_addr;
        EXPECT_GE(entry.timestamp, before);
        EXPECT_LE(entry.timestamp, runtime::now_millis());
      });
    }
  }
}

TEST(SyslogReceive, ADatagramIsOneMessageCutToTheBuffer) {
  // Longer than the receive buffer, so only the first 8192 of its 10000 bytes can arrive. It
  // contains no NUL, so passing it as a C string below loses nothing.
  const std::string big(10000, 'x');
  for (const std::string transport : {"udp", "unix"}) {
    TempDir dir;
    const std::string listen_addr = listen_addr_for(transport, dir);
    run([&]() -> Task<void> {
      auto started = co_await start(listen_addr);
      CO_ASSERT_TRUE(started.has_value());
      auto collected = start_collecting(*started);
      Client client(transport, address_of(listen_addr));
      // The empty datagram and the one that is only a line feed give nothing.
      for (const std::string datagram : {"", "\n", "a\nb", big.c_str(), "last\r\n"}) {
        client.send(datagram);
      }
      CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() >= 3; }));
      // An entry made from the empty datagram or the bare line feed would push the count past
      // three; these turns let a late one show up before the comparison.
      co_await yield_times(20);
      // The line feed inside "a\nb" stays because a datagram is not split into lines; only the
      // line end after "last" is stripped.
      EXPECT_EQ(collected->messages(),
                (std::vector<std::string>{"a\nb", big.substr(0, SYSLOG_BUFFER_SIZE), "last"}))
          << transport;
    });
  }
}

// More datagrams than one receive takes, all queued before the listener gets to run: each arrives
// once and in order, the long one in the middle of a receive cut to its own buffer. The empty one
// near the start shifts the entries against the receives, so that a channel nobody drains yet
// fills up in the middle of one. Over UDP only: a unix datagram socket holds the sender back after
// a handful of queued datagrams (net.unix.max_dgram_qlen).
TEST(SyslogReceive, DatagramsQueuedBeyondOneReceiveArriveOnceAndInOrder) {
  constexpr int COUNT = 150;
  constexpr int EMPTY = 10;
  constexpr int LONG = 100;
  const std::string big = "long " + std::string(10000, 'y');
  // The first round has a reader from the beginning; the second lets the channel fill before
  // anybody takes an entry.
  for (const bool drained_from_the_start : {true, false}) {
    TempDir dir;
    const std::string listen_addr = listen_addr_for("udp", dir);
    run([&]() -> Task<void> {
      auto started = co_await start(listen_addr);
      CO_ASSERT_TRUE(started.has_value());
      std::shared_ptr<Collected> collected;
      if (drained_from_the_start) collected = start_collecting(*started);
      Client client("udp", address_of(listen_addr));
      std::vector<std::string> expected;
      // Nothing is awaited in this loop, so the listener cannot run in between and the datagrams
      // pile up in the kernel even where the collector has already been spawned. The empty one
      // yields no entry, which leaves 149 of the 150 to expect.
      for (int i = 0; i < COUNT; ++i) {
        if (i == EMPTY) {
          client.send("");
        } else if (i == LONG) {
          client.send(big);
          expected.push_back(big.substr(0, SYSLOG_BUFFER_SIZE));
        } else {
          // The parser takes "<14>" off as the PRI, so the message is what follows it.
          client.send("<14>queued " + std::to_string(i));
          expected.push_back("queued " + std::to_string(i));
        }
      }
      if (!drained_from_the_start) {
        // Lets the listener receive as far as it can while nobody takes entries.
        co_await yield_times(200);
        collected = start_collecting(*started);
      }
      CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() >= expected.size(); }));
      co_await yield_times(20);
      EXPECT_EQ(collected->messages(), expected)
          << "drained from the start: " << drained_from_the_start;
    });
  }
}

TEST(SyslogReceive, AStreamIsOneMessagePerLineAndItsUnterminatedTail) {
  for (const std::string transport : {"tcp", "unixstream"}) {
    TempDir dir;
    const std::string listen_addr = listen_addr_for(transport, dir);
    run([&]() -> Task<void> {
      auto started = co_await start(listen_addr);
      CO_ASSERT_TRUE(started.has_value());
      auto collected = start_collecting(*started);
      Client client(transport, address_of(listen_addr));
      // The framer hands out "a\r", "", three spaces and "b". The parser strips the first to "a"
      // and gives nothing for the two blank ones, and "last words" waits as the tail.
      client.send("a\r\n\n   \nb\nlast words");
      // The tail has no line feed and becomes a message only when the stream ends.
      client.close();
      CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() >= 3; }));
      co_await yield_times(20);
      EXPECT_EQ(collected->messages(), (std::vector<std::string>{"a", "b", "last words"}))
          << transport;
    });
  }
}

TEST(SyslogReceive, AnOverlongUnterminatedTailIsDropped) {
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unixstream://" + path);
    CO_ASSERT_TRUE(started.has_value());
    auto collected = start_collecting(*started);
    // Kept: exactly the limit without a line feed, delivered when the peer closes.
    Client kept("unixstream", path);
    kept.send(std::string(SYSLOG_BUFFER_SIZE, 'k'));
    kept.close();
    // Waiting here settles the order: the kept entry is in before the other two connections exist.
    CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() == 1; }));
    // Dropped: one byte more, however the reads fall.
    Client dropped("unixstream", path);
    // A read takes at most 8192 bytes, so this needs at least two. After the last one 8193 bytes
    // are pending, one over the limit, and the framer drops them, leaving an empty tail at the
    // close.
    dropped.send(std::string(SYSLOG_BUFFER_SIZE + 1, 'd'));
    dropped.close();
    // Shows that a dropped tail does not stop the listener. It comes over a connection of its own
    // and says nothing about when the dropped one is finished, hence the further turns below.
    Client marker("unixstream", path);
    marker.send("marker\n");
    CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() >= 2; }));
    co_await yield_times(50);
    EXPECT_EQ(collected->messages(),
              (std::vector<std::string>{std::string(SYSLOG_BUFFER_SIZE, 'k'), "marker"}));
  });
}

TEST(SyslogReceive, ABurstOverOneConnectionArrivesCompleteAndInOrder) {
  constexpr int COUNT = 3000;  // far beyond what the channel holds
  TempDir dir;
  const std::string listen_addr = listen_addr_for("tcp", dir);
  run([&]() -> Task<void> {
    auto started = co_await start(listen_addr);
    CO_ASSERT_TRUE(started.has_value());
    auto collected = start_collecting(*started);
    // The burst is about 44 KB. Written on the loop's thread, a blocking send could wait for a
    // reader that cannot run until the send returns.
    std::thread writer([address = address_of(listen_addr)] {
      Client client("tcp", address);
      std::string burst;
      for (int i = 0; i < COUNT; ++i) burst += "<14>burst " + std::to_string(i) + "\n";
      client.send(burst);
    });
    const bool all = co_await settle([&] { return collected->entries.size() >= COUNT; });
    // Joined before the check: a failed CO_ASSERT leaves the coroutine, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    CO_ASSERT_TRUE(all);
    for (int i = 0; i < COUNT; ++i) {
      if (collected->entries[i].message != "burst " + std::to_string(i)) {
        // Only the first mismatch is reported, since one lost entry would shift all those after
        // it.
        ADD_FAILURE() << "entry " << i << " is " << collected->entries[i].message;
        break;
      }
    }
  });
}

TEST(SyslogReceive, AFullChannelHoldsUnixDatagramsBackWithoutLosingAny) {
  constexpr int COUNT = 2000;
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unix://" + path);
    CO_ASSERT_TRUE(started.has_value());
    // Once the listener stops receiving, sending to a unix datagram socket blocks, and on the
    // loop's thread that would be for good. The thread borrows `path` by reference, which holds
    // because it is joined before this scope ends.
    std::thread writer([&] {
      Client client("unix", path);
      for (int i = 0; i < COUNT; ++i) client.send(std::to_string(i));
    });
    // Nobody takes entries yet: the channel fills and the listener stops receiving.
    co_await yield_times(500);
    auto collected = start_collecting(*started);
    const bool all = co_await settle([&] { return collected->entries.size() >= COUNT; });
    writer.join();
    CO_ASSERT_TRUE(all);
    std::vector<std::string> expected;
    for (int i = 0; i < COUNT; ++i) expected.push_back(std::to_string(i));
    // Comparing the whole list catches a lost, a repeated and a misplaced datagram alike.
    EXPECT_EQ(collected->messages(), expected);
  });
}

TEST(SyslogReceive, NewConnectionsAreServedWhileTheChannelIsFull) {
  // Has to exceed what the channel holds, or the first reader would not be left waiting.
  constexpr int FIRST = 300;
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unixstream://" + path);
    CO_ASSERT_TRUE(started.has_value());
    // The first connection stays open throughout, its reader waiting for room.
    Client first("unixstream", path);
    std::string lines;
    for (int i = 0; i < FIRST; ++i) lines += "first " + std::to_string(i) + "\n";
    first.send(lines);
    co_await yield_times(500);
    Client second("unixstream", path);
    second.send("second\n");
    co_await yield_times(500);
    auto collected = start_collecting(*started);
    CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() >= FIRST + 1; }));
    std::vector<std::string> from_first;
    int seconds = 0;
    // Where "second" lands among the others is not fixed, so it is counted apart and the order is
    // checked within the first connection only.
    for (const auto& message : collected->messages()) {
      if (message == "second") {
        ++seconds;
      } else {
        from_first.push_back(message);
      }
    }
    EXPECT_EQ(seconds, 1);
    // Checked before the loop below indexes by position.
    CO_ASSERT_TRUE(from_first.size() == static_cast<std::size_t>(FIRST));
    for (int i = 0; i < FIRST; ++i) EXPECT_EQ(from_first[i], "first " + std::to_string(i));
  });
}

// Runs out of descriptors until the end of its scope.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Lowering the soft limit to at most 1024 keeps the number of duplicates small; `min` makes
    // sure it is not raised where it was lower already. The hard limit stays as it was, so the old
    // soft limit can be restored without privileges.
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Each duplicate takes one free slot, and the first failure means that none is left.
    for (;;) {
      const int fd = ::dup(STDIN_FILENO);
      if (fd < 0) break;
      held_.emplace_back(fd);
    }
  }
  ~DescriptorExhaustion() { release(); }
  // May run more than once: a second call has nothing to close and sets the same limit again.
  void release() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<OwnedFd> held_;
};

TEST(SyslogReceive, AcceptingGoesOnAfterAFailure) {
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unixstream://" + path);
    CO_ASSERT_TRUE(started.has_value());
    auto collected = start_collecting(*started);
    // Created before the descriptors run out, because inside the block below no new socket could
    // be opened.
    OwnedFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address = unix_address(path);
    {
      DescriptorExhaustion exhaustion;
      // The connection waits in the backlog while accepting fails for want of a descriptor.
      CO_ASSERT_TRUE(
          ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
      // The kernel keeps these bytes with the waiting connection, so they are there to read once
      // it is accepted at last.
      write_all(client.get(), "after the drought\n");
      // Gives the listener time to fail at accepting. The end of the block then frees the
      // descriptors, and it must succeed on its own after that.
      co_await yield_times(200);
    }
    CO_ASSERT_TRUE(co_await settle([&] { return collected->entries.size() == 1; }));
    EXPECT_EQ(collected->messages(), std::vector<std::string>{"after the drought"});
  });
}

// A probe that makes the listener (or reader) try to send, then tells whether it has gone.
bool refused(const std::string& path) {
  // Non-blocking, so a full queue returns an error and does not stall the loop that has to empty
  // it.
  OwnedFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_un address = unix_address(path);
  const ssize_t sent =
      ::sendto(s.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Only this error tells that the file exists with no open socket behind it; a full queue or a
  // missing file gives another one and does not count.
  return sent < 0 && errno == ECONNREFUSED;
}

TEST(SyslogReceive, ADatagramListenerEndsOnceItsChannelHasClosed) {
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unix://" + path);
    CO_ASSERT_TRUE(started.has_value());
    // The arrow reaches the shared pointer inside the result. No collector has been started, so
    // this test holds no second reference that would keep the channel open.
    started->reset();  // the receiving end goes: the channel closes
    // The next datagram finds the channel closed; the task ends and its socket closes.
    EXPECT_TRUE(co_await settle([&] { return refused(path); }));
    // Closing a unix socket does not remove its file; a later start on the path replaces it.
    EXPECT_TRUE(fs::is_socket(path));  // the file stays
  });
}

TEST(SyslogReceive, AStreamReaderEndsOnceItsChannelHasClosed) {
  TempDir dir;
  const std::string path = dir / "log.sock";
  run([&]() -> Task<void> {
    auto started = co_await start("unixstream://" + path);
    CO_ASSERT_TRUE(started.has_value());
    Client client("unixstream", path);
    CO_ASSERT_TRUE(client.connected());
    started->reset();
    // The reader notices the closed channel when it has an entry to send, so a line is needed to
    // bring it to its end.
    client.send("nobody listens\n");
    ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
    char byte;
    // Zero is the end of the stream, meaning that the reader has closed its side. While the
    // connection is open the non-blocking read gives -1, and the loop turns once more.
    EXPECT_TRUE(co_await settle([&] { return ::read(client.fd(), &byte, 1) == 0; }));
  });
}

// ---- framing, read by read ----

struct FramingCase {
  // Each element of `reads` stands for one read. `lines` come without their line feed but with any
  // carriage return, which the framer leaves alone; `tail` is what is pending after the last read.
  std::string name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  std::string tail;
};

TEST(SyslogLineFramer, FramesByLineFeedAndBoundsWhatWaitsForOne) {
  const std::string full(SYSLOG_BUFFER_SIZE, 'x');
  // The limit is applied at the end of a read, not per byte. 8192 bytes and then "y" make 8193
  // pending and are dropped, as are 8191 and "yy"; but 8192 bytes and then "y\nrest" complete a
  // line of 8193 bytes before the limit is looked at, so it comes out whole and only "rest" is
  // measured.
  const std::vector<FramingCase> cases = {
      {"several lines in one read", {"a\nb\r\n\nc"}, {"a", "b\r", ""}, "c"},
      {"a line over several reads", {"ab", "c", "d\ne"}, {"abcd"}, "e"},
      {"the limit without a line feed stays", {full}, {}, full},
      {"the limit in pieces stays", {full.substr(0, 100), full.substr(100)}, {}, full},
      {"one byte over is dropped", {full, "y"}, {}, ""},
      {"one byte over in pieces is dropped", {full.substr(1), "yy"}, {}, ""},
      {"what follows a drop is a line of its own", {full, "y", "z\nw\n"}, {"z", "w"}, ""},
      {"a line feed in the read that passes the limit keeps the line whole",
       {full, "y\nrest"},
       {full + "y"},
       "rest"},
      {"only the part after the last line feed counts", {"a\n" + full}, {"a"}, full},
      {"a tail over the limit behind a line is dropped", {"a\n" + full + "y"}, {"a"}, ""},
  };
  for (const auto& c : cases) {
    SyslogLineFramer framer;
    std::vector<std::string> lines;
    for (const auto& read : c.reads) {
      // The order the framer needs: append, take every complete line, then close the read. Called
      // earlier, `end_of_read` would find finished lines among the pending bytes. Each line is
      // copied at once because its view lasts only until the next call.
      framer.append(read);
      while (auto line = framer.next_line()) lines.emplace_back(*line);
      framer.end_of_read();
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(framer.tail(), c.tail) << c.name;
  }
}

}  // namespace
}  // namespace varuzova

#pragma once

// The supervisor's road into the daemon: the stand-in supervisor the benchmark plays, and the
// frames it writes and reads. Line k of a run goes to service k % APPEND_SERVICES as that
// service's line number k / APPEND_SERVICES, in a request with id k + 1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace load {

inline constexpr unsigned APPEND_SERVICES = 50;
inline constexpr std::string_view APPEND_MODULE = "main";
// The service the daemon (or the floor) announces itself as.
inline constexpr std::string_view OWN_SERVICE = "varuzova";

std::string service_name(unsigned service);  // "svc00" .. "svc49"

// Frame bodies, encoded by hand for speed in the shapes the supervisor's codec gives them
// (append_encoding_matches checks that against velta-sdk's encoder).
void append_request_body(std::string& out, std::uint64_t id, std::string_view service,
                         std::string_view line);
void ok_reply_body(std::string& out, std::uint64_t id);
bool append_encoding_matches();
// Appends the 8-byte length and the body.
void append_frame(std::string& out, std::string_view body);

// Blocking frame input on a stream socket: false at the end of the stream, on a failure, or for a
// frame announcing more than 64 MiB.
bool read_frame(int fd, std::string& body);

// Reads what the floor needs of an append request: its id and the line's bytes (into `line`).
bool read_append_request(std::string_view body, std::uint64_t& id, std::string& line);

// What the stand-in made of the replies, once its threads have ended.
struct ReplyCount {
  std::uint64_t ok = 0;         // {"status": "ok", "payload": null} for an id sent, first time
  std::uint64_t not_ok = 0;     // any other answer, or a body that does not read as a reply
  std::uint64_t duplicated = 0; // a second reply to an id
  std::uint64_t unknown = 0;    // a reply to an id never sent
  std::uint64_t missing = 0;    // ids that got no reply at all
};

// A listening unix socket that plays the supervisor for one run: it answers the manifest request
// and the announcement, keeps the extension connection, then writes `count` append requests as
// fast as the connection takes them while a second thread reads and checks the replies.
class StandInSupervisor {
 public:
  explicit StandInSupervisor(std::string path);
  ~StandInSupervisor();
  StandInSupervisor(const StandInSupervisor&) = delete;
  StandInSupervisor& operator=(const StandInSupervisor&) = delete;

  bool listening() const { return listener_ >= 0; }
  // Until the extension connection is kept and the announcement has been answered.
  bool wait_registered(std::chrono::steady_clock::time_point deadline) const;
  void start(std::uint64_t count);

  bool all_sent() const { return sent_all_; }
  std::uint64_t replies() const { return replies_; }
  std::chrono::steady_clock::time_point last_reply() const;
  // Ends both directions of the extension connection, so neither thread waits any longer.
  void cut();
  // Joins the threads; call after the peer is gone or cut.
  ReplyCount finish();

 private:
  void serve_calls();
  void write_requests(std::uint64_t count);
  void read_replies(std::uint64_t count);

  std::string path_;
  int listener_ = -1;
  std::atomic<int> extension_{-1};
  std::atomic<bool> registered_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sent_all_{false};
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<std::int64_t> last_reply_ns_{0};
  ReplyCount count_;
  std::thread acceptor_, writer_, reader_;
};

}  // namespace load

#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A small blocking client of the query API for tests: request bodies built with libbson, frames,
// a connection with bounded reads, and replies taken apart.
namespace e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view SEARCH_ENTRIES =
    "/rud.evirevi.ze/Varuzova/SearchEntries@VARUZOVA_0.1.0";
inline constexpr std::string_view READ_ENTRY = "/rud.evirevi.ze/Varuzova/ReadEntry@VARUZOVA_0.1.0";
inline constexpr std::string_view BAD_REQUEST = "/Marlune/BadRequest@MARLUNE_VOSK_1";
inline constexpr std::string_view PERMISSION_DENIED = "/Marlune/PermissionDenied@MARLUNE_VOSK_1";

using Bytes = std::vector<std::uint8_t>;
using UuidBytes = std::array<std::uint8_t, 16>;

// --- Request bodies ------------------------------------------------------------------------

// One BSON document from extended JSON, keys in the order written: plain integers become int32
// when they fit, {"$numberLong": "5"} an int64, {"$binary": {"base64": ..., "subType": "00"}}
// a binary. Throws on JSON that libbson refuses.
Bytes bson_from_json(std::string_view json);
// The canonical extended JSON of a document, for failure messages; "<not BSON>" when it is not.
std::string bson_to_json(std::span<const std::uint8_t> body);

// {"method": ..., "params": <params_json>}, or "params" first when asked.
Bytes request(std::string_view method, std::string_view params_json, bool params_first = false);
// A ReadEntry whose "params" is the 16 bytes as a binary of subtype 0.
Bytes read_entry_request(const UuidBytes& uuid, bool params_first = false);
// A SearchEntries whose "params" is {"filter", "rev", "from", "limit"}, integers as int64.
Bytes search_request(std::string_view filter_json, bool rev = false, std::int64_t from = 0,
                     std::int64_t limit = 4096);

// 36-character hyphenated text -> bytes; throws on anything else.
UuidBytes uuid_bytes(std::string_view text);

// --- Frames --------------------------------------------------------------------------------

// The 2-byte little-endian length, then the body.
Bytes frame(std::span<const std::uint8_t> body);
// Whole frames one after another; nothing when the bytes end inside a frame.
std::optional<std::vector<Bytes>> split_frames(std::span<const std::uint8_t> bytes);

// --- Replies -------------------------------------------------------------------------------

struct Entry {
  std::string uuid;
  std::int64_t timestamp = 0;
  std::string source;
  std::vector<std::string> tags;
  std::int32_t level = 0;
  std::string message;
  std::vector<std::string> payloads;
  bool operator==(const Entry&) const = default;
};

// A reply body taken apart. A body that is not one of the reply shapes, or an entry that is not
// exactly the seven elements of the right types in order, is no reply at all.
struct Reply {
  std::optional<std::string> error;           // {"error": identifier}
  bool null_value = false;                    // {"value": null}
  std::optional<Entry> entry;                 // {"value": entry document}
  std::optional<std::vector<Entry>> entries;  // {"value": [entry documents]}
  std::string json;                           // the whole body, for messages
};
std::optional<Reply> parse_reply(std::span<const std::uint8_t> body);

// --- Connections ---------------------------------------------------------------------------

class ApiClient {
 public:
  // Connects to the socket at `path` (a leading zero byte names an abstract socket). Every read
  // gives up after `timeout`.
  static std::optional<ApiClient> connect(const std::string& path,
                                          std::chrono::milliseconds timeout = 10s);
  ApiClient(ApiClient&& other) noexcept;
  ApiClient& operator=(ApiClient&& other) noexcept;
  ~ApiClient();

  bool send(std::span<const std::uint8_t> bytes);
  bool send_frame(std::span<const std::uint8_t> body) { return send(frame(body)); }
  // One reply frame's body; nothing at the end of the stream, on an error or after the timeout.
  std::optional<Bytes> receive();
  // One framed request and its parsed reply.
  std::optional<Reply> call(std::span<const std::uint8_t> body);
  // True when the daemon closes the stream before sending another byte.
  bool closed_by_peer();
  void shutdown_write();

 private:
  explicit ApiClient(int fd) : fd_(fd) {}
  bool read_exactly(std::uint8_t* into, std::size_t count);

  int fd_ = -1;
};

// Sends the request bodies, framed, from a forked child that runs as `uid` (and its group the
// same number), then ends its write direction and collects the reply bodies until the daemon
// closes the stream. Nothing when the child could not do so.
std::optional<std::vector<Bytes>> call_as_user(uid_t uid, const std::string& path,
                                               const std::vector<Bytes>& bodies);

}  // namespace e2e

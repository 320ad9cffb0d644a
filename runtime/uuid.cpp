/*
 * Converts UUIDs to and from text and raw bytes, hashes them and builds version 7 ones. Each
 * accepted text form is cut down to 32 digits for one decoding routine, so digits become bytes in
 * a single place. A new identifier joins the clock's milliseconds with ten bytes from a pool owned
 * by the calling thread, which therefore needs no lock. The layout step is a pure function and
 * gives the same UUID for the same inputs.
 */
#include "runtime/uuid.h"

#include <sys/random.h>

#include <cstring>
#include <random>

#include "runtime/clock.h"

namespace runtime {

namespace {

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 characters without checking the length, so callers must have counted them first.
std::optional<Uuid> parse_hex32(std::string_view digits) {
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // The first digit of a pair is the high half: "7f" gives 7 << 4 | 15 = 127.
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return uuid;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) {
    return std::nullopt;
  }
  std::string digits;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing hyphen and a stray one; 36 characters less four
    // hyphens leave the 32 that parse_hex32 needs.
    if (hyphen_place != (text[i] == '-')) {
      return std::nullopt;
    }
    if (!hyphen_place) {
      digits.push_back(text[i]);
    }
  }
  return parse_hex32(digits);
}

// The URN prefix may come in any letter case; `prefix` is lower case.
bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

// Random bytes from the kernel, drawn in blocks so that a busy source costs one system call per
// few hundred identifiers.
class RandomPool {
 public:
  // A request may straddle two blocks: 409 requests of 10 bytes leave 6, so the next one takes
  // those, refills and takes 4 more.
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used_ == block_.size()) {
        refill();
      }
      out[i] = block_[used_++];
    }
  }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < block_.size()) {
      const ssize_t r = getrandom(block_.data() + got, block_.size() - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    if (got < block_.size()) {
      // getrandom cannot fail on a supported kernel; a seeded engine keeps us going if it does.
      std::random_device device;
      std::mt19937_64 engine(device());
      for (std::size_t i = got; i < block_.size(); ++i) {
        block_[i] = static_cast<std::uint8_t>(engine());
      }
    }
    used_ = 0;
  }

  std::array<std::uint8_t, 4096> block_{};
  // Starting at the end marks the block as spent, so the first fill refills instead of handing out
  // the initial zeros.
  std::size_t used_ = block_.size();
};

}  // namespace

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0xF]);
  }
  return out;
}

// The length picks the form (32, 36, 38 or 45 characters), so no text can match two of them.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) {
    return parse_hex32(text);
  }
  if (text.size() == 36) {
    return parse_hyphenated(text);
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view URN = "urn:uuid:";
  if (text.size() == URN.size() + 36 && has_prefix_ignoring_case(text, URN)) {
    return parse_hyphenated(text.substr(URN.size()));
  }
  return std::nullopt;
}

std::optional<Uuid> Uuid::from_bytes(std::string_view sixteen) {
  if (sixteen.size() != 16) {
    return std::nullopt;
  }
  Uuid uuid;
  std::memcpy(uuid.bytes.data(), sixteen.data(), 16);
  return uuid;
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, uuid.bytes.data(), 8);
  std::memcpy(&b, uuid.bytes.data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling to zero, as a plain xor would.
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

Uuid uuid_v7_from(std::int64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
  Uuid uuid;
  const auto ms = static_cast<std::uint64_t>(unix_millis);
  for (int i = 0; i < 6; ++i) {
    // Most significant byte first, so comparing bytes sorts by time: 0x0102 puts 01 in byte 4 and
    // 02 in byte 5.
    uuid.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  }
  std::memcpy(uuid.bytes.data() + 6, random.data(), 10);
  // This must follow the copy, since it replaces four random bits with the version: 0xAB becomes
  // 0x7B. The variant below takes two more, which leaves 74 random bits.
  uuid.bytes[6] = static_cast<std::uint8_t>(0x70 | (uuid.bytes[6] & 0x0F));
  uuid.bytes[8] = static_cast<std::uint8_t>(0x80 | (uuid.bytes[8] & 0x3F));
  return uuid;
}

Uuid new_uuid_v7() {
  thread_local RandomPool pool;
  std::array<std::uint8_t, 10> random{};
  pool.fill(random.data(), random.size());
  return uuid_v7_from(now_millis(), random);
}

}  // namespace runtime

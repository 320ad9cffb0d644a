// Any bytes are a message or nothing. Beyond what the sanitizers catch, the entry must hold valid
// UTF-8 and stay within a small multiple of the input: a replacement character is at most three
// bytes for each input byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/utf8.h"
#include "varuzova/source/syslog_parser.h"

namespace {

constexpr std::int64_t NOW = 1'700'000'000'000;

void check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entry = varuzova::parse_syslog_message(bytes, NOW);
  if (!entry) {
    return 0;
  }
  const std::size_t bound = 3 * size;
  check(size > 0);
  check(entry->message.size() <= bound && runtime::is_valid_utf8(entry->message));
  check(entry->source.size() <= bound + 16 && runtime::is_valid_utf8(entry->source));
  check(entry->tags.size() <= 1);
  check(entry->uuid == runtime::Uuid::nil() && entry->timestamp == NOW);
  check(entry->level == 200 || entry->level == 100 || entry->level == 0 || entry->level == -100);
  return 0;
}

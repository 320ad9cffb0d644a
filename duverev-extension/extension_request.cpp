/*
 * Decodes the body of a supervisor's frame into an ExtensionRequest and builds the body of the
 * reply. Decoding is one pass in which the map walker and its callback share one reader; the three
 * optional slots hold the values and also show which keys have been seen. Whether one is missing
 * is checked only after the walk, so the keys may come in any order. Errors travel back as text,
 * and serve_frames stops serving on the first one.
 */
#include "duverev-extension/extension_request.h"

#include <limits>
#include <optional>

#include "velta-sdk/cbor_reader.h"

namespace duverev {

namespace {

namespace cbor = velta::cbor;

constexpr std::string_view ID_KEY = "id";
constexpr std::string_view CLASS_KEY = "class";
constexpr std::string_view DATA_KEY = "data";

// 255, so the later cast to std::uint8_t cannot cut a value: class 256 is refused instead of
// turning into 0.
constexpr std::uint64_t MAX_CLASS = std::numeric_limits<std::uint8_t>::max();

cbor::Result<std::uint64_t> read_unsigned(cbor::Reader& reader, std::string_view key,
                                          std::uint64_t max);
cbor::Result<void> once(std::string_view key, bool seen);
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

}  // namespace

tl::expected<ExtensionRequest, std::string> decode_extension_request(std::string_view body) {
  cbor::Reader reader(body);
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> request_class;
  std::optional<std::string_view> data;
  // The callback has to consume the key's value from the shared reader, or the walk would take
  // that value for the next key.
  auto read = cbor::read_keyed_map(reader, [&](std::string_view key) -> cbor::Result<void> {
    if (key == ID_KEY || key == CLASS_KEY) {
      auto& slot = key == ID_KEY ? id : request_class;
      if (auto first = once(key, slot.has_value()); !first) {
        return first;
      }
      auto number = read_unsigned(reader, key,
                                  key == ID_KEY ? std::numeric_limits<std::uint64_t>::max()
                                                : MAX_CLASS);
      if (!number) {
        return fail(std::move(number.error()));
      }
      slot = *number;
      return {};
    }
    if (key == DATA_KEY) {
      if (auto first = once(key, data.has_value()); !first) {
        return first;
      }
    }
    // "data" and unknown keys share this step, which delimits one item without decoding it. The 2
    // is the item's nesting level, as the outer map is level 1.
    auto value = cbor::raw_item(reader, 2);
    if (!value) {
      return fail(std::move(value.error()));
    }
    if (key == DATA_KEY) {
      // Still a view into `body`; the bytes are copied only when the request is built.
      data = *value;
    }
    return {};
  });
  if (!read) {
    return tl::unexpected(std::move(read.error()));
  }
  if (!id || !request_class || !data) {
    // With several keys absent, only the first in the order id, class, data is named.
    const std::string_view missing = !id ? ID_KEY : !request_class ? CLASS_KEY : DATA_KEY;
    return fail("extension request without \"" + std::string(missing) + "\"");
  }
  // Only a method call's data is kept, as the bytes it came in; the handler decodes it.
  return ExtensionRequest{*id, static_cast<std::uint8_t>(*request_class),
                          *request_class == METHOD_CALL_CLASS ? std::string(*data) : std::string()};
}

// Appends to `out` without clearing it. The head promises two pairs, so `data` must be exactly one
// item: id 7 with an empty map gives 11 bytes.
void encode_extension_reply(std::uint64_t id, std::string_view data, std::string& out) {
  cbor::write_head(cbor::MAP, 2, out);
  cbor::write_text(ID_KEY, out);
  cbor::write_head(cbor::UNSIGNED, id, out);
  cbor::write_text(DATA_KEY, out);
  out.append(data);
}

std::string encode_extension_reply(std::uint64_t id, std::string_view data) {
  std::string out;
  encode_extension_reply(id, data, out);
  return out;
}

namespace {

cbor::Result<void> once(std::string_view key, bool seen) {
  if (seen) {
    return fail("extension request holds \"" + std::string(key) + "\" twice");
  }
  return {};
}

// Tags before the number are skipped, as they are before keys.
cbor::Result<std::uint64_t> read_unsigned(cbor::Reader& reader, std::string_view key,
                                          std::uint64_t max) {
  auto head = reader.next_untagged();
  if (!head) {
    return fail(std::move(head.error()));
  }
  // The kind must be checked as well as the range: -1 is encoded with argument 0, which would pass
  // the range check alone.
  if (head->kind != cbor::HeadKind::Unsigned || head->argument > max) {
    return fail("\"" + std::string(key) + "\" is not an unsigned integer up to " +
                std::to_string(max));
  }
  return head->argument;
}

}  // namespace

}  // namespace duverev

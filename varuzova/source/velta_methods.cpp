/*
 * Parameters of "append" and "tail" arrive here as one CBOR array and leave as typed structs, and
 * log entries are shaped for storing and for answering. Both decoders run the same course: the
 * array's head is read first, the elements are taken strictly in order from one shared reader, and
 * a final pass walks past whatever follows. The first failure ends a decode and its text is
 * returned. In the other direction, the source string built for an appended entry begins with the
 * same prefix that "tail" later searches for and strips, so the two builders must stay in step.
 */
#include "varuzova/source/velta_methods.h"

#include <algorithm>

#include "runtime/utf8.h"
#include "velta-sdk/cbor_reader.h"

namespace varuzova {

namespace {

namespace cbor = velta::cbor;
using cbor::Array;
using cbor::Value;

// Shared by appended_entry and service_prefix; if the two used different text, "tail" would no
// longer find what "append" stored.
constexpr std::string_view SERVICE_SOURCE_PREFIX = "VeltaService/";

// The elements of a parameter array, read one by one; what follows the ones a method takes is
// walked past unread.
class Elements {
 public:
  // Positions the reader on the array's first element; fails unless the item is an array.
  static tl::expected<Elements, std::string> of(cbor::Reader& reader, std::size_t wanted);

  // The label `what` appears in error texts alone and has no effect on decoding.
  tl::expected<std::string, std::string> text(std::string_view what);
  tl::expected<std::uint64_t, std::string> unsigned_integer(std::string_view what);
  tl::expected<std::string, std::string> bytes_from_integers();
  // Checks there were at least `wanted` elements, walking past the rest.
  tl::expected<void, std::string> finish();

 private:
  // Keeps a pointer to the caller's reader, so that reader must outlive this object.
  Elements(cbor::Reader& reader, const cbor::Head& head, std::size_t wanted)
      : reader_(&reader), members_(reader, head), wanted_(wanted) {}
  tl::expected<cbor::Head, std::string> next_element();
  tl::unexpected<std::string> too_few();

  cbor::Reader* reader_;
  cbor::Members members_;
  std::size_t wanted_;
  // Elements whose head has been read so far, for the "got" number in too_few.
  std::size_t taken_ = 0;
};

void remove_all(std::string& text, char c);

}  // namespace

// The calls must follow the order of the array, since each one consumes the next element. finish
// comes last even though its result carries no value: a malformed element after the third still
// refuses the call.
tl::expected<AppendParams, std::string> decode_append_params(std::string_view params) {
  cbor::Reader reader(params);
  auto items = Elements::of(reader, 3);
  if (!items) return tl::unexpected(std::move(items.error()));
  auto service = items->text("service name");
  if (!service) return tl::unexpected(std::move(service.error()));
  auto module = items->text("module");
  if (!module) return tl::unexpected(std::move(module.error()));
  auto message = items->bytes_from_integers();
  if (!message) return tl::unexpected(std::move(message.error()));
  if (auto rest = items->finish(); !rest) return tl::unexpected(std::move(rest.error()));
  return AppendParams{std::move(*service), std::move(*module), std::move(*message)};
}

tl::expected<TailParams, std::string> decode_tail_params(std::string_view params) {
  cbor::Reader reader(params);
  auto items = Elements::of(reader, 2);
  if (!items) return tl::unexpected(std::move(items.error()));
  auto service = items->text("service name");
  if (!service) return tl::unexpected(std::move(service.error()));
  auto count = items->unsigned_integer("count");
  if (!count) return tl::unexpected(std::move(count.error()));
  if (auto rest = items->finish(); !rest) return tl::unexpected(std::move(rest.error()));
  return TailParams{std::move(*service), *count};
}

// Service "web" and module "main" give the source "VeltaService/web/main". The caller passes the
// time in, and fields not set here keep their defaults.
LogEntry appended_entry(const AppendParams& params, std::int64_t timestamp) {
  LogEntry entry;
  entry.timestamp = timestamp;
  entry.source.reserve(SERVICE_SOURCE_PREFIX.size() + params.service.size() + 1 +
                       params.module.size());
  entry.source.append(SERVICE_SOURCE_PREFIX).append(params.service).append("/").append(
      params.module);
  entry.level = LEVEL_INFO;
  // The line is joined, not split: a service's line stays one entry.
  entry.message = runtime::lossy_utf8(params.message);
  // Nothing is put in place of a removed character: "a\r\nb" becomes "ab".
  remove_all(entry.message, '\n');
  remove_all(entry.message, '\r');
  return entry;
}

// The closing slash keeps one service apart from another whose name merely starts the same:
// "VeltaService/web/" does not occur in "VeltaService/web2/main".
std::string service_prefix(std::string_view service) {
  std::string prefix;
  prefix.reserve(SERVICE_SOURCE_PREFIX.size() + service.size() + 1);
  prefix.append(SERVICE_SOURCE_PREFIX).append(service).push_back('/');
  return prefix;
}

TailEntry tail_entry(const LogEntry& entry, std::string_view prefix) {
  std::string module;
  std::string_view rest = entry.source;
  // An empty prefix would be found at position 0 forever without shortening `rest`, hence the
  // check before find. Pieces are collected in `module` and not searched again, so a prefix formed
  // by joining two of them stays. With "VeltaService/web/", the source "VeltaService/web/main"
  // yields "main".
  for (std::size_t at; !prefix.empty() && (at = rest.find(prefix)) != std::string_view::npos;) {
    module.append(rest.substr(0, at));
    rest.remove_prefix(at + prefix.size());
  }
  module.append(rest);
  return TailEntry{entry.timestamp, std::move(module), entry.message};
}

Value encode_tail_entries(const std::vector<TailEntry>& entries) {
  Array items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    items.push_back(velta::cbor::Map{
        {Value("timestamp"), Value::integer(entry.timestamp)},
        {Value("module"), Value(entry.module)},
        {Value("message"), Value(entry.message)},
    });
  }
  return Value(std::move(items));
}

namespace {

tl::expected<Elements, std::string> Elements::of(cbor::Reader& reader, std::size_t wanted) {
  auto head = reader.next();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  // An array may state its length up front or run until an end mark; both forms are accepted, and
  // members_ deals with the difference.
  if (head->kind != cbor::HeadKind::Array && head->kind != cbor::HeadKind::ArrayStart) {
    return tl::unexpected("expected an array of at least " + std::to_string(wanted) +
                          " elements");
  }
  return Elements(reader, *head, wanted);
}

tl::expected<cbor::Head, std::string> Elements::next_element() {
  auto member = members_.next();
  if (!member) {
    return tl::unexpected(std::move(member.error()));
  }
  // An empty member means the array ended before the method had what it needs. An "append" call
  // with two elements reports "expected at least 3 elements, got 2".
  if (!*member) {
    return too_few();
  }
  ++taken_;
  return **member;
}

tl::unexpected<std::string> Elements::too_few() {
  return tl::unexpected("expected at least " + std::to_string(wanted_) + " elements, got " +
                        std::to_string(taken_));
}

tl::expected<std::string, std::string> Elements::text(std::string_view what) {
  auto head = next_element();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  if (head->kind != cbor::HeadKind::Text && head->kind != cbor::HeadKind::TextStart) {
    return tl::unexpected("expected the " + std::string(what) + " as a text string");
  }
  // The head is already consumed, so it is handed on and the reader continues with the text's
  // content.
  auto text = cbor::read_text(*reader_, *head);
  if (!text) {
    return tl::unexpected("the " + std::string(what) + ": " + text.error());
  }
  return std::move(*text);
}

tl::expected<std::uint64_t, std::string> Elements::unsigned_integer(std::string_view what) {
  auto head = next_element();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  if (head->kind != cbor::HeadKind::Unsigned) {
    return tl::unexpected("expected the " + std::string(what) + " as an unsigned integer");
  }
  // The full 64-bit range passes here; handle_tail applies the upper limit to the count.
  return head->argument;
}

tl::expected<std::string, std::string> Elements::bytes_from_integers() {
  auto head = next_element();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  if (head->kind != cbor::HeadKind::Array && head->kind != cbor::HeadKind::ArrayStart) {
    return tl::unexpected(std::string("expected the message as an array of byte values"));
  }
  std::string bytes;
  // Every byte value takes at least one byte of the item, so the item's size bounds the array.
  if (head->kind == cbor::HeadKind::Array) {
    bytes.reserve(std::min<std::uint64_t>(head->argument, reader_->remaining()));
  }
  // A working copy of the head whose count shrinks as the quick loop below takes values, so that
  // Members later expects just the ones left.
  cbor::Head rest = *head;
  if (head->kind == cbor::HeadKind::Array) {
    for (; rest.argument > 0; --rest.argument) {
      // The break skips the decrement, so the value that was not taken stays counted. If three of
      // five are read here, rest.argument is 2 and the checked loop below reads those two. This
      // relies on small_unsigned leaving the reader in place when it yields nothing.
      const auto byte = reader_->small_unsigned();
      if (!byte) break;
      bytes.push_back(static_cast<char>(*byte));
    }
  }
  cbor::Members values(*reader_, rest);
  for (;;) {
    auto value = values.next();
    if (!value) {
      return tl::unexpected(std::move(value.error()));
    }
    if (!*value) {
      return bytes;
    }
    // Tested before the cast, which would otherwise turn 256 into 0 without notice.
    if ((*value)->kind != cbor::HeadKind::Unsigned || (*value)->argument > 255) {
      return tl::unexpected(std::string("expected a byte value from 0 to 255 in the message"));
    }
    bytes.push_back(static_cast<char>((*value)->argument));
  }
}

tl::expected<void, std::string> Elements::finish() {
  for (;;) {
    auto member = members_.next();
    if (!member) {
      return tl::unexpected(std::move(member.error()));
    }
    if (!*member) {
      return {};
    }
    // The item's content has to be consumed as well as its head, or the next call would take the
    // inside of a nested item for a new element.
    if (auto skipped = cbor::skip_item(*reader_, **member, 2); !skipped) {
      return tl::unexpected(std::move(skipped.error()));
    }
  }
}

void remove_all(std::string& text, char c) {
  // std::remove moves the kept characters forward in one pass, and erase then cuts off the
  // leftover tail.
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

}  // namespace

}  // namespace varuzova

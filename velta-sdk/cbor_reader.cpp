/*
 * Turns encoded bytes into heads, and heads into values, skipped ranges or callbacks, all by
 * moving one shared position, the reader's offset, forward through the input. A head is read
 * first; the caller then looks at its kind and consumes what belongs to it (members, chunks, a
 * tagged item) before asking for the next head, since nothing else marks where an item ends.
 * Containers and tags recurse with a level that grows by one, which bounds the stack. Definite
 * strings travel as views into the input, so the input must outlive the heads and keys taken from
 * it. Failures are returned as text and passed up without rewinding the reader.
 */
#include "velta-sdk/cbor_reader.h"

#include <cbor.h>

#include <utility>

#include "runtime/utf8.h"

namespace velta::cbor {

namespace {

// What the callbacks of one cbor_stream_decode call record: it fires at most one.
struct Context {
  Head head;
  // Tells a recorded null from nothing recorded: a fresh Head already has kind Null, so the head
  // alone could not show whether a callback ran.
  bool fired = false;
};

// Declared ahead because reading is mutually recursive: read_item calls the container readers,
// which call read_item again for their members.
Result<Value> read_chunks(Reader& reader, HeadKind chunk_kind);
Result<Value> read_array(Reader& reader, const Head& head, std::size_t depth, Tags tags);
Result<Value> read_map(Reader& reader, const Head& head, std::size_t depth, Tags tags);
Result<Value> text_value(std::string_view bytes);
Result<std::string> joined_chunks(Reader& reader, HeadKind chunk_kind, bool keep);
// The bare unexpected converts to a Result of any value type, so one helper serves functions that
// return heads, values, views or nothing.
tl::unexpected<Failure> fail(std::string text) { return tl::unexpected(std::move(text)); }
const cbor_callbacks& callbacks();

}  // namespace

// The heads that carry the protocol (integers, strings, arrays, maps, tags, the simple values
// false, true, null and undefined, breaks) are read here; floats and whatever is malformed go to
// libcbor, whose judgement on them stands.
Result<Head> Reader::next() {
  if (offset_ >= bytes_.size()) {
    return fail("unexpected end of input");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data()) + offset_;
  const std::size_t left = bytes_.size() - offset_;
  const unsigned major = data[0] >> 5;
  const unsigned info = data[0] & 0x1F;
  // The initial byte splits into three bits of major type and five of info. Info below 24 is the
  // argument itself, and 24 to 27 announce 1, 2, 4 or 8 argument bytes. Info 28 to 30 falls
  // through to libcbor.
  if (major < 7 && info < 28) {
    std::uint64_t argument = info;
    std::size_t size = 1;
    if (info >= 24) {
      const std::size_t width = std::size_t{1} << (info - 24);
      // Must come before the loop below, which reads data[1] to data[width] without a check of its
      // own.
      if (left < 1 + width) {
        return fail("unexpected end of input");
      }
      argument = 0;
      // Big-endian: 19 01 F4 has info 25, so width is 2 and the argument becomes 0x01, then
      // 0x01F4, which is 500; size ends at 3.
      for (std::size_t i = 1; i <= width; ++i) {
        argument = argument << 8 | data[i];
      }
      size += width;
    }
    static constexpr HeadKind KINDS[] = {HeadKind::Unsigned, HeadKind::Negative, HeadKind::Bytes,
                                         HeadKind::Text,     HeadKind::Array,    HeadKind::Map,
                                         HeadKind::Tag};
    Head head{.kind = KINDS[major], .argument = argument};
    if (major == 2 || major == 3) {
      // The width check above keeps size at or below left, so the subtraction cannot wrap.
      // Comparing this way round, rather than adding the argument to the offset, also keeps a
      // length near the 64-bit maximum from overflowing.
      if (argument > left - size) {
        return fail("unexpected end of input");
      }
      head.bytes = bytes_.substr(offset_ + size, static_cast<std::size_t>(argument));
      size += static_cast<std::size_t>(argument);
    }
    offset_ += size;
    return head;
  }
  static constexpr HeadKind OPENED[] = {HeadKind::BytesStart, HeadKind::TextStart,
                                        HeadKind::ArrayStart, HeadKind::MapStart};
  // Info 31 opens an indefinite item for major types 2 to 5 alone, and major - 2 indexes the
  // table: 0x9F is major 4, hence ArrayStart. With majors 0, 1 and 6 it goes to libcbor; with
  // major 7 it is the break, matched below.
  if (info == 31 && major >= 2 && major <= 5) {
    ++offset_;
    return Head{.kind = OPENED[major - 2]};
  }
  switch (data[0]) {
    case 0xF4:
    case 0xF5: ++offset_; return Head{.kind = HeadKind::Bool, .boolean = data[0] == 0xF5};
    case 0xF6: ++offset_; return Head{.kind = HeadKind::Null};
    case 0xF7: ++offset_; return Head{.kind = HeadKind::Undefined};
    case 0xFF: ++offset_; return Head{.kind = HeadKind::Break};
    default: break;
  }
  return next_by_libcbor();
}

// Can be called directly as well as from next, so it repeats the check for the end of input before
// it looks at a byte.
Result<Head> Reader::next_by_libcbor() {
  if (offset_ >= bytes_.size()) {
    return fail("unexpected end of input");
  }
  const auto* data = reinterpret_cast<cbor_data>(bytes_.data()) + offset_;
  // libcbor 0.8 refuses the tag numbers 6 to 20 in their one-byte form (it calls them
  // unassigned) while it takes the same numbers in the longer forms.
  if (*data >= 0xC6 && *data <= 0xD4) {
    // The low bits are the tag number: 0xC6 gives 6 and 0xD4 gives 20. Only a direct call gets
    // here, because next reads one-byte tags itself.
    ++offset_;
    return Head{.kind = HeadKind::Tag, .argument = static_cast<std::uint64_t>(*data - 0xC0)};
  }
  Context context;
  const cbor_decoder_result result =
      cbor_stream_decode(data, bytes_.size() - offset_, &callbacks(), &context);
  if (result.status == CBOR_DECODER_NEDATA) {
    return fail("unexpected end of input");
  }
  if (result.status != CBOR_DECODER_FINISHED || !context.fired) {
    return fail("malformed or unsupported item at byte " + std::to_string(offset_));
  }
  // The count libcbor reports includes a definite string's payload, so the reader lands on the
  // following head, just as after next.
  offset_ += result.read;
  return context.head;
}

Result<Head> Reader::next_untagged() {
  auto head = next();
  if (!head) {
    return head;
  }
  return skip_tags(*this, *head);
}

// A loop rather than recursion, so a long run of tags costs no stack and no nesting level here,
// unlike a tag kept by read_item. The head returned may be a break, which the caller has to judge.
Result<Head> skip_tags(Reader& reader, const Head& head) {
  Result<Head> untagged = head;
  while (untagged && untagged->kind == HeadKind::Tag) {
    untagged = reader.next();
  }
  return untagged;
}

Result<Value> read_item(Reader& reader, std::size_t depth, Tags tags) {
  auto head = reader.next();
  if (!head) {
    return tl::unexpected(std::move(head.error()));
  }
  return read_item(reader, *head, depth, tags);
}

Result<Value> read_item(Reader& reader, const Head& head, std::size_t depth, Tags tags) {
  // Checked on entry, for scalars too: an item at level 256 passes, while anything inside a
  // container at that level stands at 257 and fails.
  if (depth > MAX_NESTING) {
    return fail("items nested deeper than " + std::to_string(MAX_NESTING) + " levels");
  }
  switch (head.kind) {
    case HeadKind::Unsigned: return Value(Integer{false, head.argument});
    case HeadKind::Negative: return Value(Integer{true, head.argument});
    case HeadKind::Bytes: return Value(Bytes{std::string(head.bytes)});
    case HeadKind::Text: return text_value(head.bytes);
    case HeadKind::BytesStart: return read_chunks(reader, HeadKind::Bytes);
    case HeadKind::TextStart: return read_chunks(reader, HeadKind::Text);
    case HeadKind::Array:
    case HeadKind::ArrayStart: return read_array(reader, head, depth, tags);
    case HeadKind::Map:
    case HeadKind::MapStart: return read_map(reader, head, depth, tags);
    case HeadKind::Tag: {
      if (tags == Tags::Refuse) {
        return fail("a tag is not allowed here");
      }
      // A tag takes up a level like a container does, so a run of tags cannot recurse without
      // bound.
      auto item = read_item(reader, depth + 1, tags);
      if (!item) {
        return item;
      }
      return Value::tagged(head.argument, std::move(*item));
    }
    case HeadKind::Float: return Value(head.number);
    case HeadKind::Bool: return Value(head.boolean);
    case HeadKind::Null: return Value(Null{});
    case HeadKind::Undefined: return Value(Undefined{});
    case HeadKind::Break: break;
  }
  // Members and joined_chunks consume the breaks that close something. One that arrives here
  // stands where an item was due: after a tag, inside a definite container, or in place of a map
  // value, as in BF 01 FF.
  return fail("unexpected break");
}

Result<std::string_view> short_string(const Head& head) {
  if (head.kind != HeadKind::Text && head.kind != HeadKind::Bytes) {
    return fail("expected a string of definite length");
  }
  // Exactly SCRATCH_SIZE bytes still pass. Testing the length first also bounds the UTF-8 scan; a
  // byte string is returned without that scan.
  if (head.bytes.size() > SCRATCH_SIZE) {
    return fail("string longer than " + std::to_string(SCRATCH_SIZE) + " bytes");
  }
  if (head.kind == HeadKind::Text && !runtime::is_valid_utf8(head.bytes)) {
    return fail("text string is not valid UTF-8");
  }
  return head.bytes;
}

Result<void> skip_item(Reader& reader, const Head& head, std::size_t depth) {
  if (depth > MAX_NESTING) {
    return fail("items nested deeper than " + std::to_string(MAX_NESTING) + " levels");
  }
  switch (head.kind) {
    case HeadKind::BytesStart:
    case HeadKind::TextStart: {
      const HeadKind chunk = head.kind == HeadKind::BytesStart ? HeadKind::Bytes : HeadKind::Text;
      auto walked = joined_chunks(reader, chunk, false);
      return walked ? Result<void>{} : fail(std::move(walked.error()));
    }
    case HeadKind::Array:
    case HeadKind::ArrayStart:
    case HeadKind::Map:
    case HeadKind::MapStart: {
      const bool map = head.kind == HeadKind::Map || head.kind == HeadKind::MapStart;
      Head rest = head;
      // At the deepest level the shortcut must stay off: it checks no depth, so it would accept
      // elements that the slower walk refuses for standing one level too deep.
      if (head.kind == HeadKind::Array && depth < MAX_NESTING) {
        // Works on a copy of the head, whose count drops with each integer passed, so Members
        // below walks just the rest. For the elements 1, 2, 300, 4 the loop passes 1 and 2, stops
        // at 300, and leaves a count of 2.
        while (rest.argument > 0 && reader.skip_small_integer()) {
          --rest.argument;
        }
      }
      Members members(reader, rest);  // a map's members are its keys
      for (;;) {
        auto member = members.next();
        if (!member || !*member) {
          return member ? Result<void>{} : fail(std::move(member.error()));
        }
        if (auto skipped = skip_item(reader, **member, depth + 1); !skipped) {
          return skipped;
        }
        if (!map) {
          continue;
        }
        // The value is read from the reader, not from Members, which counts entries and would take
        // a break here for the end of the map.
        auto value = reader.next();
        if (!value) {
          return fail(std::move(value.error()));
        }
        if (auto skipped = skip_item(reader, *value, depth + 1); !skipped) {
          return skipped;
        }
      }
    }
    case HeadKind::Tag: {
      auto item = reader.next();
      if (!item) {
        return fail(std::move(item.error()));
      }
      // One level deeper, as in read_item, so skipping an item and reading it apply the same
      // nesting limit.
      return skip_item(reader, *item, depth + 1);
    }
    case HeadKind::Break: return fail("unexpected break");
    // Scalars and definite strings are complete once their head is read, since next has already
    // moved past the payload.
    default: return {};
  }
}

Result<std::string_view> raw_item(Reader& reader, std::size_t depth) {
  // Noted before the head is read, so the returned view covers the head and any tags in front of
  // the item. It points into the input and copies nothing.
  const std::size_t start = reader.offset();
  auto head = reader.next();
  if (!head) {
    return fail(std::move(head.error()));
  }
  if (auto skipped = skip_item(reader, *head, depth); !skipped) {
    return fail(std::move(skipped.error()));
  }
  return reader.since(start);
}

// Does not skip tags: a caller that allows them must pass the head that follows them. No length
// limit applies, unlike in short_string.
Result<std::string> read_text(Reader& reader, const Head& head) {
  if (head.kind == HeadKind::TextStart) {
    return joined_chunks(reader, HeadKind::Text, true);
  }
  if (head.kind != HeadKind::Text) {
    return fail("expected a text string");
  }
  if (!runtime::is_valid_utf8(head.bytes)) {
    return fail("text string is not valid UTF-8");
  }
  return std::string(head.bytes);
}

// Keeps a pointer to the reader, which must outlive this object. The count is used for definite
// containers only and stands for entries, not items, when the container is a map.
Members::Members(Reader& reader, const Head& container)
    : reader_(&reader),
      indefinite_(container.kind == HeadKind::ArrayStart || container.kind == HeadKind::MapStart),
      left_(container.argument) {}

// No length from a head is trusted for reserving: every member takes at least one byte, so a
// hostile length runs into the end of the input instead of into the allocator.
Result<std::optional<Head>> Members::next() {
  if (!indefinite_ && left_ == 0) {
    return std::nullopt;
  }
  auto head = reader_->next();
  if (!head) {
    return fail(std::move(head.error()));
  }
  // A definite container counts down as each head is handed out. A break inside it is therefore
  // returned as a member, for the item readers to refuse.
  if (!indefinite_) {
    --left_;
  } else if (head->kind == HeadKind::Break) {
    // Turns the object into a finished definite container, so a further call returns nothing
    // instead of reading what follows the container.
    indefinite_ = false;
    left_ = 0;
    return std::nullopt;
  }
  return *head;
}

Result<void> read_keyed_map(Reader& reader,
                            const std::function<Result<void>(std::string_view key)>& on_entry) {
  auto head = reader.next_untagged();
  if (!head) {
    return fail(std::move(head.error()));
  }
  if (head->kind != HeadKind::Map && head->kind != HeadKind::MapStart) {
    return fail("expected a map");
  }
  Members keys(reader, *head);
  for (;;) {
    auto key_head = keys.next();
    // Two layers: an empty outer result is a failure, while a good result holding no head means
    // the container ended normally.
    if (!key_head || !*key_head) {
      return key_head ? Result<void>{} : fail(std::move(key_head.error()));
    }
    auto untagged = skip_tags(reader, **key_head);
    if (!untagged) {
      return fail(std::move(untagged.error()));
    }
    auto key = short_string(*untagged);
    if (!key) {
      return fail("map key: " + key.error());
    }
    // The callback must consume exactly one item, or the next key would be read from the middle of
    // this value. Keys arrive in input order, repeats included, and a failing callback ends the
    // walk with the rest of the map unread.
    if (auto entry = on_entry(*key); !entry) {
      return entry;
    }
  }
}

namespace {

Result<Value> text_value(std::string_view bytes) {
  if (!runtime::is_valid_utf8(bytes)) {
    return fail("text string is not valid UTF-8");
  }
  return Value(std::string(bytes));
}

Result<Value> read_chunks(Reader& reader, HeadKind chunk_kind) {
  auto joined = joined_chunks(reader, chunk_kind, true);
  if (!joined) {
    return tl::unexpected(std::move(joined.error()));
  }
  // The chunk kind also picks the type of the value: text becomes a string, anything else is
  // wrapped in Bytes, so the two stay distinct in the variant.
  if (chunk_kind == HeadKind::Text) {
    return Value(std::move(*joined));
  }
  return Value(Bytes{std::move(*joined)});
}

// An indefinite string is a run of definite strings of its own major type, then a break; each
// chunk of a text must be valid UTF-8 on its own, so a character never straddles two chunks.
// Not kept, the chunks are only walked, texts unjudged, and the result stays empty.
Result<std::string> joined_chunks(Reader& reader, HeadKind chunk_kind, bool keep) {
  std::string joined;
  for (;;) {
    auto chunk = reader.next();
    if (!chunk) {
      return tl::unexpected(std::move(chunk.error()));
    }
    if (chunk->kind == HeadKind::Break) {
      return joined;
    }
    // Also refuses a nested indefinite string and a tagged chunk, as their kinds differ from the
    // definite one. 7F 62 68 69 61 21 FF passes: the chunks "hi" and "!" join to "hi!".
    if (chunk->kind != chunk_kind) {
      return fail("an indefinite string holds a chunk of another type");
    }
    if (!keep) {
      continue;
    }
    if (chunk_kind == HeadKind::Text && !runtime::is_valid_utf8(chunk->bytes)) {
      return fail("text string is not valid UTF-8");
    }
    joined.append(chunk->bytes);
  }
}

Result<Value> read_array(Reader& reader, const Head& head, std::size_t depth, Tags tags) {
  Array array;
  Members members(reader, head);
  for (;;) {
    auto member = members.next();
    if (!member || !*member) {
      return member ? Result<Value>(Value(std::move(array))) : fail(std::move(member.error()));
    }
    // Members has already read this element's head, so it is passed on; the overload without a
    // head would read the next one and lose it.
    auto element = read_item(reader, **member, depth + 1, tags);
    if (!element) {
      return element;
    }
    array.push_back(std::move(*element));
  }
}

Result<Value> read_map(Reader& reader, const Head& head, std::size_t depth, Tags tags) {
  Map map;
  Members keys(reader, head);
  for (;;) {
    auto key_head = keys.next();
    if (!key_head || !*key_head) {
      return key_head ? Result<Value>(Value(std::move(map))) : fail(std::move(key_head.error()));
    }
    auto key = read_item(reader, **key_head, depth + 1, tags);
    if (!key) {
      return key;
    }
    // Here no head has been read yet, so read_item fetches its own. Keys may be any item, and
    // repeated keys are all kept in input order.
    auto value = read_item(reader, depth + 1, tags);
    if (!value) {
      return value;
    }
    map.emplace_back(std::move(*key), std::move(*value));
  }
}

// Every callback goes through here, so none can fill the head without also setting the flag that
// next_by_libcbor checks.
Head& fire(void* context) {
  auto* c = static_cast<Context*>(context);
  c->fired = true;
  return c->head;
}

// The kind is a template argument because the callbacks are not told which one fired. For
// negatives libcbor hands over the raw argument, so -500 arrives as 499, the same form next
// produces.
template <HeadKind K, class T>
void on_integer(void* context, T value) {
  Head& head = fire(context);
  head.kind = K;
  head.argument = value;
}

template <HeadKind K>
void on_string(void* context, cbor_data data, std::size_t length) {
  Head& head = fire(context);
  head.kind = K;
  // Keeps a view of the bytes libcbor points at, inside the input, so the payload is not copied.
  head.bytes = std::string_view(reinterpret_cast<const char*>(data), length);
}

template <HeadKind K>
void on_collection(void* context, std::size_t size) {
  on_integer<K>(context, static_cast<std::uint64_t>(size));
}

template <HeadKind K>
void on_simple(void* context) {
  fire(context).kind = K;
}

template <class T>
void on_float(void* context, T value) {
  Head& head = fire(context);
  head.kind = HeadKind::Float;
  // Widening to double is exact, so half and single precision values reach the head unchanged.
  head.number = static_cast<double>(value);
}

void on_bool(void* context, bool value) {
  Head& head = fire(context);
  head.kind = HeadKind::Bool;
  head.boolean = value;
}

// libcbor's field names for strings and collections are easy to misread: `byte_string` and
// `string` carry a definite string with its payload, `*_start` (no size) opens an indefinite one,
// while `array_start`/`map_start` carry a definite size and `indef_*_start` open indefinite ones.
const cbor_callbacks& callbacks() {
  // Built once and shared by later calls, which is possible because the state of a call lives in
  // its Context. Designated initialisers must follow the order of the struct's fields, and an
  // entry left out would be a null pointer.
  static const cbor_callbacks table{
      .uint8 = on_integer<HeadKind::Unsigned, std::uint8_t>,
      .uint16 = on_integer<HeadKind::Unsigned, std::uint16_t>,
      .uint32 = on_integer<HeadKind::Unsigned, std::uint32_t>,
      .uint64 = on_integer<HeadKind::Unsigned, std::uint64_t>,
      .negint64 = on_integer<HeadKind::Negative, std::uint64_t>,
      .negint32 = on_integer<HeadKind::Negative, std::uint32_t>,
      .negint16 = on_integer<HeadKind::Negative, std::uint16_t>,
      .negint8 = on_integer<HeadKind::Negative, std::uint8_t>,
      .byte_string_start = on_simple<HeadKind::BytesStart>,
      .byte_string = on_string<HeadKind::Bytes>,
      .string = on_string<HeadKind::Text>,
      .string_start = on_simple<HeadKind::TextStart>,
      .indef_array_start = on_simple<HeadKind::ArrayStart>,
      .array_start = on_collection<HeadKind::Array>,
      .indef_map_start = on_simple<HeadKind::MapStart>,
      .map_start = on_collection<HeadKind::Map>,
      .tag = on_integer<HeadKind::Tag, std::uint64_t>,
      .float2 = on_float<float>,
      .float4 = on_float<float>,
      .float8 = on_float<double>,
      .undefined = on_simple<HeadKind::Undefined>,
      .null = on_simple<HeadKind::Null>,
      .boolean = on_bool,
      .indef_break = on_simple<HeadKind::Break>,
  };
  return table;
}

}  // namespace

}  // namespace velta::cbor

#include "velta-sdk/cbor.h"

#include <bit>
#include <cstring>

#include "velta-sdk/cbor_reader.h"

namespace velta::cbor {

namespace {

void write_big_endian(std::uint64_t value, int bytes, std::string& out);

struct Writer {
  std::string& out;

  void operator()(const Null&) const { out.push_back(static_cast<char>(0xF6)); }
  void operator()(const Undefined&) const { out.push_back(static_cast<char>(0xF7)); }
  void operator()(bool b) const { out.push_back(static_cast<char>(b ? 0xF5 : 0xF4)); }
  void operator()(const Integer& i) const { write_head(i.negative ? NEGATIVE : UNSIGNED, i.raw, out); }
  void operator()(double d) const {
    out.push_back(static_cast<char>(0xFB));
    write_big_endian(std::bit_cast<std::uint64_t>(d), 8, out);
  }
  void operator()(const Bytes& b) const {
    write_head(BYTES, b.data.size(), out);
    out.append(b.data);
  }
  void operator()(const std::string& text) const {
    write_head(TEXT, text.size(), out);
    out.append(text);
  }
  void operator()(const Array& array) const {
    write_head(ARRAY, array.size(), out);
    for (const Value& element : array) {
      encode(element, out);
    }
  }
  void operator()(const Map& map) const {
    write_head(MAP, map.size(), out);
    for (const auto& [key, value] : map) {
      encode(key, out);
      encode(value, out);
    }
  }
  void operator()(const Tag& tag) const {
    write_head(TAG, tag.tag, out);
    encode(*tag.item, out);
  }
};

}  // namespace

const Value& Value::untagged() const {
  const Value* value = this;
  while (const Tag* tag = value->get<Tag>()) {
    value = tag->item.get();
  }
  return *value;
}

bool holds_tag(const Value& value) {
  if (value.is<Tag>()) {
    return true;
  }
  if (const auto* array = value.get<Array>()) {
    for (const Value& element : *array) {
      if (holds_tag(element)) {
        return true;
      }
    }
  }
  if (const auto* map = value.get<Map>()) {
    for (const auto& [key, entry] : *map) {
      if (holds_tag(key) || holds_tag(entry)) {
        return true;
      }
    }
  }
  return false;
}

void encode(const Value& value, std::string& out) { std::visit(Writer{out}, value.v); }

std::string encode(const Value& value) {
  std::string out;
  encode(value, out);
  return out;
}

tl::expected<Value, std::string> decode(std::string_view bytes) {
  Reader reader(bytes);
  return read_item(reader, 1, Tags::Keep);
}

// Shortest form: the argument in the initial byte below 24, else in 1, 2, 4 or 8 bytes.
void write_head(Major major, std::uint64_t argument, std::string& out) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<char>(initial | argument));
  } else if (argument <= 0xFF) {
    out.push_back(static_cast<char>(initial | 24));
    write_big_endian(argument, 1, out);
  } else if (argument <= 0xFFFF) {
    out.push_back(static_cast<char>(initial | 25));
    write_big_endian(argument, 2, out);
  } else if (argument <= 0xFFFFFFFF) {
    out.push_back(static_cast<char>(initial | 26));
    write_big_endian(argument, 4, out);
  } else {
    out.push_back(static_cast<char>(initial | 27));
    write_big_endian(argument, 8, out);
  }
}

void write_text(std::string_view text, std::string& out) {
  write_head(TEXT, text.size(), out);
  out.append(text);
}

namespace {

void write_big_endian(std::uint64_t value, int bytes, std::string& out) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

}  // namespace velta::cbor

/*
 * Turns CBOR values into readable text and back, and bytes into hexadecimal and back. to_diag()
 * visits the variant inside a value and calls itself for the members of arrays, maps and tags.
 * parse_diag() runs a recursive descent parser: whole() reads one value, value() picks a reading
 * method by the next characters, and the container methods call value() again. The methods share
 * one position in the text, and a failure travels up through them as a message in tl::expected.
 */
#include "tools/velta-stub/diag.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <variant>

namespace velta_stub {

namespace cbor = velta::cbor;

namespace {

std::string quoted(const std::string& text);
std::string integer_text(const cbor::Integer& integer);

// Holds a view, not a copy, so the text must outlive the parser. at_ is the offset of the next
// unread byte and never passes text_.size(). One parser serves one call of whole().
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  tl::expected<cbor::Value, std::string> whole();

 private:
  tl::expected<cbor::Value, std::string> value();
  tl::expected<cbor::Value, std::string> number();
  tl::expected<cbor::Value, std::string> text();
  tl::expected<cbor::Value, std::string> bytes();
  tl::expected<cbor::Value, std::string> array();
  tl::expected<cbor::Value, std::string> map();
  bool eat(char c);
  bool word(std::string_view w);
  void skip_blanks();
  tl::unexpected<std::string> fail(std::string_view what) const;

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string to_diag(const cbor::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain needs `if constexpr`: each branch uses members that the other types lack, so
        // only the matching one may be compiled.
        if constexpr (std::is_same_v<T, cbor::Null>) return "null";
        else if constexpr (std::is_same_v<T, cbor::Undefined>) return "undefined";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, cbor::Integer>) return integer_text(v);
        else if constexpr (std::is_same_v<T, double>) {
          // Seventeen significant digits tell any two finite doubles apart. The longest result,
          // such as -1.7976931348623157e+308, has 24 characters, so it fits with its terminator.
          char buffer[32];
          std::snprintf(buffer, sizeof buffer, "%.17g", v);
          return buffer;
        } else if constexpr (std::is_same_v<T, cbor::Bytes>) return "h'" + to_hex(v.data) + "'";
        else if constexpr (std::is_same_v<T, std::string>) return quoted(v);
        else if constexpr (std::is_same_v<T, cbor::Array>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + to_diag(v[i]);
          return out + "]";
        } else if constexpr (std::is_same_v<T, cbor::Map>) {
          std::string out = "{";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out += (i ? ", " : "") + to_diag(v[i].first) + ": " + to_diag(v[i].second);
          }
          return out + "}";
        } else {
          return std::to_string(v.tag) + "(" + to_diag(*v.item) + ")";
        }
      },
      value.v);
}

tl::expected<cbor::Value, std::string> parse_diag(std::string_view text) {
  return Parser(text).whole();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs digits across blanks, so "0 0 f f" gives the same two bytes as "00ff". Both letter cases
// are accepted, and empty input gives an empty string, not an error.
tl::expected<std::string, std::string> from_hex(std::string_view hex) {
  std::string out;
  // -1 means that no first digit is pending; 0 could not mark that, being a digit itself.
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int digit = 0;
    const auto [end, ec] = std::from_chars(&c, &c + 1, digit, 16);
    if (ec != std::errc() || end != &c + 1) {
      return tl::unexpected("not a hexadecimal digit: " + std::string(1, c));
    }
    if (high < 0) {
      high = digit;
    } else {
      // For "2f", high is 2 and digit is 15, so the byte is 2 << 4 | 15 = 47.
      out += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  if (high >= 0) return tl::unexpected(std::string("odd number of hexadecimal digits"));
  return out;
}

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 characters from 0x80 up pass through unchanged instead of
  // comparing as negative and being escaped as control characters.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A negative Integer stands for -1 - raw, so raw 2 is written as -3.
std::string integer_text(const cbor::Integer& integer) {
  if (!integer.negative) return std::to_string(integer.raw);
  // -1 - raw, written without overflowing when raw is the largest argument.
  if (integer.raw == UINT64_MAX) return "-18446744073709551616";
  return "-" + std::to_string(integer.raw + 1);
}

tl::expected<cbor::Value, std::string> Parser::whole() {
  auto result = value();
  skip_blanks();
  // An error from value() is returned as it is; only a value read in full is checked for trailing
  // text. "1 2" fails here at offset 2.
  if (result && at_ != text_.size()) return fail("nothing more");
  return result;
}

tl::expected<cbor::Value, std::string> Parser::value() {
  skip_blanks();
  if (at_ == text_.size()) return fail("a value");
  const char c = text_[at_];
  if (c == '"') return text();
  if (c == 'h' && at_ + 1 < text_.size() && text_[at_ + 1] == '\'') return bytes();
  if (c == '[') return array();
  if (c == '{') return map();
  if (word("null")) return cbor::Value(cbor::Null{});
  if (word("undefined")) return cbor::Value(cbor::Undefined{});
  if (word("true")) return cbor::Value(true);
  if (word("false")) return cbor::Value(false);
  // Whatever is left goes to number(), which also reports text that is no value at all.
  return number();
}

// An integer, a float (with a '.' or an exponent), or a tag: an unsigned integer and "(".
tl::expected<cbor::Value, std::string> Parser::number() {
  const std::size_t start = at_;
  const bool negative = eat('-');
  // Takes the whole run before judging it, so 12abc fails as one piece instead of reading as 12
  // with something behind it.
  while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                text_[at_] == '.' || text_[at_] == '+' || text_[at_] == '-')) {
    ++at_;
  }
  const std::string_view digits = text_.substr(start + (negative ? 1 : 0), at_ - start - (negative ? 1 : 0));
  std::uint64_t raw = 0;
  // Tried as an unsigned integer first. For 1.5 this stops at the dot, short of the end, and the
  // float attempt below takes over.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), raw);
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
    if (negative) {
      // Zero has no negative form, and raw - 1 would wrap round. For -3, raw is 3 and 2 is stored,
      // because the stored form means -1 - 2.
      if (raw == 0) return cbor::Value::integer(0);
      return cbor::Value(cbor::Integer{true, raw - 1});
    }
    // Reached for unsigned numbers only, so a tag number cannot be negative. eat() skips blanks,
    // so 6 (null) is a tag too.
    if (eat('(')) {
      auto item = value();
      if (!item) return item;
      if (!eat(')')) return fail("')'");
      return cbor::Value::tagged(raw, std::move(*item));
    }
    return cbor::Value::unsigned_integer(raw);
  }
  double d = 0;
  const std::string_view all = text_.substr(start, at_ - start);
  const auto [fend, fec] = std::from_chars(all.data(), all.data() + all.size(), d);
  if (fec != std::errc() || fend != all.data() + all.size() || all.empty()) {
    // Goes back so that the reported offset points at the start of the bad text, not behind it.
    at_ = start;
    return fail("a value");
  }
  return cbor::Value(d);
}

tl::expected<cbor::Value, std::string> Parser::text() {
  ++at_;
  std::string out;
  while (at_ < text_.size() && text_[at_] != '"') {
    char c = text_[at_++];
    if (c == '\\' && at_ < text_.size()) {
      const char e = text_[at_++];
      c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
    out += c;
  }
  if (!eat('"')) return fail("a closing '\"'");
  return cbor::Value(std::move(out));
}

tl::expected<cbor::Value, std::string> Parser::bytes() {
  at_ += 2;
  const std::size_t close = text_.find('\'', at_);
  if (close == std::string_view::npos) return fail("a closing \"'\"");
  auto decoded = from_hex(text_.substr(at_, close - at_));
  // from_hex() does not know the position in the whole text, so this message has no offset.
  if (!decoded) return tl::unexpected(decoded.error());
  at_ = close + 1;
  return cbor::Value(cbor::Bytes{std::move(*decoded)});
}

tl::expected<cbor::Value, std::string> Parser::array() {
  ++at_;
  cbor::Array items;
  while (!eat(']')) {
    // A comma is asked for only between items, and a value must follow it: [] is an empty array,
    // while [1,] is an error.
    if (!items.empty() && !eat(',')) return fail("',' or ']'");
    auto item = value();
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  return cbor::Value(std::move(items));
}

tl::expected<cbor::Value, std::string> Parser::map() {
  ++at_;
  cbor::Map entries;
  while (!eat('}')) {
    if (!entries.empty() && !eat(',')) return fail("',' or '}'");
    auto key = value();
    if (!key) return key;
    if (!eat(':')) return fail("':'");
    auto item = value();
    if (!item) return item;
    // Pairs keep the order of the text; a key may be any kind of value, and repeated keys are not
    // looked for.
    entries.emplace_back(std::move(*key), std::move(*item));
  }
  return cbor::Value(std::move(entries));
}

// Blanks are consumed even when `c` does not follow them.
bool Parser::eat(char c) {
  skip_blanks();
  if (at_ < text_.size() && text_[at_] == c) {
    ++at_;
    return true;
  }
  return false;
}

// Moves at_ only on a full match. The check of the next character keeps nullx from reading as null
// with an x behind it.
bool Parser::word(std::string_view w) {
  if (text_.substr(at_, w.size()) != w) return false;
  const std::size_t after = at_ + w.size();
  if (after < text_.size() && std::isalnum(static_cast<unsigned char>(text_[after]))) return false;
  at_ = after;
  return true;
}

void Parser::skip_blanks() {
  while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
}

tl::unexpected<std::string> Parser::fail(std::string_view what) const {
  return tl::unexpected("expected " + std::string(what) + " at offset " + std::to_string(at_));
}

}  // namespace

}  // namespace velta_stub

#include "varuzova/toml_nesting.h"

#include <vector>

namespace varuzova {

namespace {

// Which kind of string or comment the scan is inside, if any: only outside them do brackets,
// dots and equals signs mean anything.
enum class Lexeme { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

struct Container {
  bool inline_table;  // else an array
  std::size_t depth;
};

// Follows keys, table headers and brackets through the text and notes the deepest level any of
// them can reach. Levels are counted generously: a header segment counts twice, since each one
// may be an array of tables holding a table.
class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {
    start_key();
  }

  bool exceeded() {
    for (at_ = 0; at_ < text_.size() && !exceeded_; ++at_) {
      step();
    }
    return exceeded_;
  }

 private:
  void step();
  void plain(char c);
  void open_string(char quote);
  void close_multi_line_string(char quote);
  void newline();
  void start_key();
  void open_bracket();
  void close_bracket();
  void open_inline_table();
  void close_inline_table();
  void next_item();
  void end_key();
  void next_key_segment();
  bool at_triple(char quote) const;
  std::size_t base() const;
  std::size_t value_depth() const;
  void reach(std::size_t depth);

  std::string_view text_;
  std::size_t limit_;
  std::size_t at_ = 0;
  Lexeme lexeme_ = Lexeme::Plain;
  std::vector<Container> open_;
  std::size_t table_depth_ = 0;  // of the table the last header opened
  std::size_t value_depth_ = 0;  // of the value after the last "="
  bool in_key_ = false;          // reading a key (or a header) rather than a value
  bool key_started_ = false;
  bool header_ = false;
  std::size_t segments_ = 0;
  bool exceeded_ = false;
};

void NestingScan::step() {
  const char c = text_[at_];
  switch (lexeme_) {
    case Lexeme::Plain:
      plain(c);
      return;
    case Lexeme::Comment:
      if (c == '\n') {
        lexeme_ = Lexeme::Plain;
        newline();
      }
      return;
    case Lexeme::Basic:
    case Lexeme::Literal:
      // One-line strings: an escape hides the next character; a line feed ends the string (the
      // reader refuses it there, so what follows never reaches it).
      if (c == '\\' && lexeme_ == Lexeme::Basic) {
        ++at_;
      } else if (c == (lexeme_ == Lexeme::Basic ? '"' : '\'')) {
        lexeme_ = Lexeme::Plain;
      } else if (c == '\n') {
        lexeme_ = Lexeme::Plain;
        newline();
      }
      return;
    case Lexeme::MultiBasic:
      if (c == '\\') {
        ++at_;
      } else if (at_triple('"')) {
        close_multi_line_string('"');
      }
      return;
    case Lexeme::MultiLiteral:
      if (at_triple('\'')) {
        close_multi_line_string('\'');
      }
      return;
  }
}

void NestingScan::plain(char c) {
  switch (c) {
    case '#':
      lexeme_ = Lexeme::Comment;
      return;
    case '"':
    case '\'':
      open_string(c);
      return;
    case '\n':
      newline();
      return;
    case ' ':
    case '\t':
    case '\r':
      return;
    case '[':
      open_bracket();
      return;
    case ']':
      close_bracket();
      return;
    case '{':
      open_inline_table();
      return;
    case '}':
      close_inline_table();
      return;
    case ',':
      next_item();
      return;
    case '=':
      end_key();
      return;
    case '.':
      // Outside a key a dot belongs to a number or a time.
      if (in_key_) {
        next_key_segment();
      }
      return;
    default:
      key_started_ = key_started_ || in_key_;
      return;
  }
}

void NestingScan::open_string(char quote) {
  key_started_ = key_started_ || in_key_;
  const bool multi_line = at_triple(quote);
  if (quote == '"') {
    lexeme_ = multi_line ? Lexeme::MultiBasic : Lexeme::Basic;
  } else {
    lexeme_ = multi_line ? Lexeme::MultiLiteral : Lexeme::Literal;
  }
  if (multi_line) {
    at_ += 2;
  }
}

// Up to two more quotes right after the closing three still belong to the string.
void NestingScan::close_multi_line_string(char quote) {
  at_ += 2;
  for (int extra = 0; extra < 2 && at_ + 1 < text_.size() && text_[at_ + 1] == quote; ++extra) {
    ++at_;
  }
  lexeme_ = Lexeme::Plain;
}

// A line of the document itself begins a key or a header; inside a multi-line array it does not.
void NestingScan::newline() {
  if (open_.empty()) {
    start_key();
  }
}

void NestingScan::start_key() {
  in_key_ = true;
  key_started_ = false;
  header_ = false;
  segments_ = 1;
}

void NestingScan::open_bracket() {
  if (in_key_) {
    // "[" or "[[" before a key at the start of a line opens a header.
    header_ = header_ || (open_.empty() && !key_started_);
    return;
  }
  const std::size_t depth = value_depth() + 1;
  open_.push_back({false, depth});
  reach(depth);
}

void NestingScan::close_bracket() {
  if (in_key_ && header_) {
    table_depth_ = 2 * segments_;
    reach(table_depth_);
    in_key_ = false;
    return;
  }
  if (!open_.empty() && !open_.back().inline_table) {
    open_.pop_back();
  }
}

void NestingScan::open_inline_table() {
  if (in_key_) {
    return;
  }
  const std::size_t depth = value_depth() + 1;
  open_.push_back({true, depth});
  reach(depth);
  start_key();
}

void NestingScan::close_inline_table() {
  if (!open_.empty() && open_.back().inline_table) {
    open_.pop_back();
  }
  in_key_ = false;
}

void NestingScan::next_item() {
  if (!open_.empty() && open_.back().inline_table) {
    start_key();
  }
}

void NestingScan::end_key() {
  if (!in_key_) {
    return;
  }
  value_depth_ = base() + segments_;
  reach(value_depth_);
  in_key_ = false;
}

void NestingScan::next_key_segment() {
  ++segments_;
  reach(header_ ? 2 * segments_ : base() + segments_);
}

bool NestingScan::at_triple(char quote) const {
  return text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
}

// The depth of the table whose keys are being read.
std::size_t NestingScan::base() const { return open_.empty() ? table_depth_ : open_.back().depth; }

// The depth of the value being read: an array's element, or what follows the last "=".
std::size_t NestingScan::value_depth() const {
  if (!open_.empty() && !open_.back().inline_table) {
    return open_.back().depth;
  }
  return value_depth_;
}

void NestingScan::reach(std::size_t depth) { exceeded_ = exceeded_ || depth > limit_; }

}  // namespace

bool toml_may_nest_deeper_than(std::string_view text, std::size_t limit) {
  return NestingScan(text, limit).exceeded();
}

}  // namespace varuzova

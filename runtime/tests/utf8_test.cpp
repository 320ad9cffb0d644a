#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime {
namespace {

#define FFFD "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

// Short, so that test runners can show it in each test's name.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.bytes.size() << " bytes"; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndMaximalSubpartReplacement) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Test,
    ::testing::Values(
        Utf8Case{"", true, ""}, Utf8Case{"plain", true, "plain"},
        Utf8Case{std::string("a\0b", 3), true, std::string("a\0b", 3)},
        // the edges of every sequence length and of the ranges that exclude overlongs,
        // surrogates and values above U+10FFFF
        Utf8Case{"\x7F\xC2\x80\xDF\xBF", true, "\x7F\xC2\x80\xDF\xBF"},
        Utf8Case{"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true,
                 "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        Utf8Case{"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        Utf8Case{"\xEF\xBB\xBF", true, "\xEF\xBB\xBF"},
        // a byte that can never start a sequence is one replacement each
        Utf8Case{"\x80", false, FFFD}, Utf8Case{"\x80\xBF", false, FFFD FFFD},
        Utf8Case{"\xC0\xAF", false, FFFD FFFD}, Utf8Case{"\xC1\xBF", false, FFFD FFFD},
        Utf8Case{"\xF5\x80\x80\x80", false, FFFD FFFD FFFD FFFD}, Utf8Case{"\xFF", false, FFFD},
        // a second byte outside the lead's range ends the subpart at the lead
        Utf8Case{"\xE0\x80\x80", false, FFFD FFFD FFFD},
        Utf8Case{"\xED\xA0\x80", false, FFFD FFFD FFFD},
        Utf8Case{"\xF0\x8F\xBF\xBF", false, FFFD FFFD FFFD FFFD},
        Utf8Case{"\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD},
        // a truncated but valid prefix is one replacement, at the end or before other text
        Utf8Case{"x\xE2\x82", false, "x" FFFD}, Utf8Case{"\xE2\x82\x41", false, FFFD "A"},
        Utf8Case{"\xC2", false, FFFD}, Utf8Case{"\xF0\x9F\x98z", false, FFFD "z"},
        Utf8Case{"\xF0\x9F\x98\xF0\x9F\x98\x80", false, FFFD "\xF0\x9F\x98\x80"},
        Utf8Case{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        // ASCII is skipped in words of eight bytes: what follows it is looked at all the same,
        // right before, at and after a word's edge
        Utf8Case{"1234567\x80", false, "1234567" FFFD},
        Utf8Case{"12345678\x80", false, "12345678" FFFD},
        Utf8Case{"12345678\xC2\x80xyz", true, "12345678\xC2\x80xyz"},
        Utf8Case{"123456789abcdef\xC2", false, "123456789abcdef" FFFD},
        Utf8Case{"123456789abcdefg\xE2\x82", false, "123456789abcdefg" FFFD}));

#undef FFFD

}  // namespace
}  // namespace runtime

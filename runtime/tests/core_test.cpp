/*
 * Checks the exact text and layout that io_error, clock and uuid produce, mostly against fixed
 * inputs. Clock readings and fresh UUIDs change on each run, so those are held between bounds
 * instead.
 */
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/io_error.h"
#include "runtime/uuid.h"

namespace runtime {
namespace {

TEST(IoError, OsErrorReadsSystemTextAndNumber) {
  EXPECT_EQ(IoError::os(2).message, "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::os(2).kind, ErrorKind::NotFound);
  // The numbers and texts in this test are those of Linux with untranslated messages.
  EXPECT_EQ(IoError::os(98).message, "Address already in use (os error 98)");
  EXPECT_EQ(IoError::from(std::error_code(13, std::system_category())).message,
            "Permission denied (os error 13)");
}

TEST(Clock, ReadsMillisecondsSinceTheEpoch) {
  const auto now = now_millis();
  EXPECT_GT(now, 1'700'000'000'000);  // after November 2023
  EXPECT_LT(now, 4'102'444'800'000);  // before 2100
}

TEST(Uuid, VersionSevenLayout) {
  // All-ones random bytes show which bits the layout overwrites: ffff becomes 7fff for the
  // version, and the next ffff becomes bfff because its top two bits become 10.
  const Uuid a = uuid_v7_from(0x0123456789AB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(a.to_string(), "01234567-89ab-7fff-bfff-ffffffffffff");
  const auto before = now_millis();
  const Uuid b = new_uuid_v7();
  const auto after = now_millis();
  EXPECT_EQ(b.version(), 7);
  EXPECT_EQ(b.bytes[8] >> 6, 0b10);
  std::int64_t ms = 0;
  // The first six bytes hold the timestamp with the highest byte first, so shifting by 8 per byte
  // rebuilds the milliseconds.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | b.bytes[i];
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_NE(new_uuid_v7(), new_uuid_v7());
}

TEST(Uuid, TextForms) {
  const std::string canonical = "0189f7a2-3b4c-7d5e-8f60-0123456789ab";
  const auto parsed = Uuid::parse(canonical);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), canonical);
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  for (const std::string text :
       {"0189f7a23b4c7d5e8f600123456789ab", "0189F7A2-3B4C-7D5E-8F60-0123456789AB",
        "{0189f7a2-3b4c-7d5e-8f60-0123456789ab}", "urn:uuid:0189f7a2-3b4c-7d5e-8f60-0123456789ab",
        "URN:Uuid:0189f7a2-3b4c-7d5e-8f60-0123456789ab"}) {
    EXPECT_EQ(Uuid::parse(text), parsed) << text;
  }
  // Near misses: a digit short, a wrong separator, shifted hyphens in a text of the right length,
  // an unclosed brace, a non-hex digit, and the URN prefix on the unhyphenated form.
  for (const std::string text :
       {"", "0189f7a2-3b4c-7d5e-8f60-0123456789a", "0189f7a2-3b4c-7d5e-8f60_0123456789ab",
        "0189f7a23b4c-7d5e-8f60-0123456789ab-", "{0189f7a2-3b4c-7d5e-8f60-0123456789ab",
        "0189f7a2-3b4c-7d5e-8f60-0123456789ag", "urn:uuid:0189f7a23b4c7d5e8f600123456789ab"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

}  // namespace
}  // namespace runtime

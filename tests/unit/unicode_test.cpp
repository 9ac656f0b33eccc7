#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace velk::text {
namespace {

TEST(Unicode, ToLower) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"Report.PDF", "report.pdf"},
      {"\xC3\x84rger", "\xC3\xA4rger"},                          // Ärger
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ -> σοφ (simple mapping: σ, not ς)
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xC4\xB0", "i"},                                         // İ -> i (simple mapping)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid byte -> U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut-short sequence: one U+FFFD per byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
    EXPECT_EQ(IsLower(c.in), ToLower(c.in) == c.in) << c.in;
  }
}

TEST(Unicode, TrimSpaceAndValidity) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\xFF "), "x\xFF");
  EXPECT_TRUE(IsValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(IsValidUTF8("h\xC3llo"));
  EXPECT_EQ(ToValidUTF8("a\xC3"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velk::text

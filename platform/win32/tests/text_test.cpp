#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <string>

namespace win32 {
namespace {

TEST(TextTest, Cp1252SpecialsRoundTripThroughUtf8) {
  EXPECT_EQ(Cp1252ToUtf8("pi\xF9"), "pi\xC3\xB9");          // ù
  EXPECT_EQ(Cp1252ToUtf8("\x80"), "\xE2\x82\xAC");          // €
  EXPECT_EQ(Cp1252ToUtf8("\x8A\x9F"), "\xC5\xA0\xC5\xB8");  // Š Ÿ
  EXPECT_EQ(Utf8ToCp1252("\xE2\x82\xAC 5 pi\xC3\xB9"), "\x80 5 pi\xF9");

  // Every byte the code page defines comes back as it went.
  std::string all;
  for (int c = 1; c < 256; ++c) {
    if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) continue;
    all += static_cast<char>(c);
  }
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
  EXPECT_EQ(Cp1252ToUtf8("\x81"), "\xEF\xBF\xBD");  // undefined: the replacement character
}

TEST(TextTest, Utf8WithoutACp1252FormBecomesAQuestionMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xE4\xBD\xA0", "?"},        // a character outside the code page
      {"\xF0\x9F\x98\x80x", "?x"},  // four-byte form
      {"a\xFF"
       "b",
       "a?b"},                    // not a lead byte
      {"a\xC3", "a?"},            // cut short at the end
      {"\xC3(", "?("},            // a lead byte without its continuation
      {"\xC0\x80", "?"},          // overlong NUL
      {"\xC1\x81", "?"},          // overlong 'A'
      {"\xED\xA0\x80", "?"},      // a surrogate
      {"\xF4\x90\x80\x80", "?"},  // past U+10FFFF
  };
  for (const auto& [utf8, cp1252] : cases) {
    EXPECT_EQ(Utf8ToCp1252(utf8), cp1252) << utf8;
  }
}

TEST(TextTest, CopiesAreBoundedByTheField) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(CopyText(buf, sizeof buf, "abcdef"), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(CopyText(buf, sizeof buf, ""), 0u);
  EXPECT_STREQ(buf, "");
  buf[0] = 'X';
  EXPECT_EQ(CopyText(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 'X');

  const char field[4] = {'a', 'b', 'c', 'd'};  // no terminator
  EXPECT_EQ(FieldText(field, sizeof field), "abcd");
  EXPECT_EQ(FieldText("ab\0cd", 5), "ab");
}

TEST(TextTest, CaseRulesAreAscii) {
  EXPECT_TRUE(EqualsNoCase("ParametriGenerali", "PARAMETRIgenerali"));
  EXPECT_FALSE(EqualsNoCase("abc", "abd"));
  EXPECT_FALSE(EqualsNoCase("abc", "ab"));
  EXPECT_FALSE(EqualsNoCase("\xF9", "\xD9"));  // ù and Ù differ for the profile functions
  EXPECT_EQ(ToUpperAscii("vel_max \xF9"), "VEL_MAX \xF9");
}

}  // namespace
}  // namespace win32

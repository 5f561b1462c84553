/*
 * Pins down the value types that cross the interface: text, variants with their type codes, arrays
 * and result codes. The tests build values through the public factories and compare them with
 * literal bytes and numbers, so a changed encoding or code shows up here. Apart from the array
 * creation hook, which a scoped object installs and takes away again, the tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

namespace com {
namespace {

TEST(Bstr, NullReadsAsEmptyButKeepsItsState) {
  const Bstr null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.Utf8(), "");
  EXPECT_EQ(null.ToCp1252(), "");
  const Bstr empty("");
  EXPECT_FALSE(empty.IsNull());
  // Both read as "", yet they differ: comparison takes the null state into account.
  EXPECT_NE(null, empty);
}

TEST(Bstr, CrossesWindows1252AndReplacesWhatHasNoForm) {
  EXPECT_EQ(Bstr::FromCp1252("Velocit\xE0 \x80").Utf8(), "Velocit\xC3\xA0 \xE2\x82\xAC");
  // The euro sign has the single byte 0x80 in Windows-1252; the Chinese character has none, and
  // its three UTF-8 bytes become one question mark.
  EXPECT_EQ(Bstr("\xE2\x82\xAC \xE4\xB8\xAD").ToCp1252(), "\x80 ?");
}

// Each byte of a malformed sequence gives its own question mark: the overlong pair gives two, the
// three-byte surrogate three. The valid four-byte character passes unchanged.
TEST(Bstr, MalformedUtf8BecomesQuestionMarks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"\xC3", "?"},                 // cut sequence
      {"\xC0\xAF", "??"},            // overlong
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bstr(c.in).Utf8(), c.out) << c.in;
}

// A NUL is a character of the text, for the method to see; only the bus cannot carry it.
TEST(Bstr, KeepsANulForTheMethodAndTheBusGetsAQuestionMark) {
  // The explicit length keeps all three characters; built from the bare literal, the string would
  // end at the NUL.
  const Bstr text(std::string("a\0b", 3));
  EXPECT_TRUE(text.HoldsNul());
  EXPECT_EQ(text.Utf8(), std::string("a\0b", 3));
  EXPECT_EQ(text.ToCp1252(), std::string("a\0b", 3));
  EXPECT_EQ(BusText(text), "a?b");
  EXPECT_FALSE(Bstr("ab").HoldsNul());
  EXPECT_FALSE(Bstr().HoldsNul());
}

TEST(Variant, CodesCarryByRefAndArrayBits) {
  EXPECT_EQ(Variant().Vt(), 0);
  EXPECT_EQ(Variant::Int16(5).Vt(), 2);
  // 0x4005 is VT_BYREF (0x4000) plus VT_R8 (5); the array below adds VT_ARRAY (0x2000) and gives
  // 0x6005.
  EXPECT_EQ(Variant::Double(1.5, true).Vt(), 0x4005);
  EXPECT_EQ(Variant::Byte(200).Vt(), 17);
  EXPECT_EQ(Variant::Byte(200).AsByte(), 200);
  Variant array = Variant::Array(SafeArray::FromDoubles({1, 2}, 1), true);
  EXPECT_EQ(array.Vt(), 0x6005);
  EXPECT_TRUE(array.IsByRef());
  EXPECT_EQ(array.ArrayValue()->LowerBound(), 1);
  EXPECT_EQ(Variant::Array(SafeArray::FromTexts({Bstr("a")})).Vt(), 0x2008);
}

TEST(Variant, CopyIsDeepAndClearReleases) {
  Variant a = Variant::Array(SafeArray::FromDoubles({1, 2, 3}));
  // Writing through the copy's array must leave the first one alone, so the two may not share
  // storage.
  Variant b = a;
  (*b.ArrayValue()->Doubles())[0] = 9;
  EXPECT_EQ((*a.ArrayValue()->Doubles())[0], 1);
  EXPECT_NE(a, b);
  b.Clear();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.ArrayValue(), nullptr);
  auto taken = a.TakeArray();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Count(), 3u);
  EXPECT_TRUE(a.IsEmpty());
}

// The refused codes cover each rule: 0x2000 and 0x4000 put a flag over VT_EMPTY, 9 and 12 are base
// types not carried, and 0x1005 and 0x8005 have a bit outside the type mask and the two flags.
TEST(VarType, KnownCodes) {
  const struct {
    uint16_t vt;
    bool known;
  } cases[] = {
      {0, true},      {2, true},       {3, true},       {5, true},
      {8, true},      {17, true},      {0x2005, true},  {0x6008, true},
      {0x4005, true}, {0x2011, true},  {0x2000, false}, {0x4000, false},
      {9, false},     {0x1005, false}, {0x8005, false}, {12, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKnownVariantCode(c.vt), c.known) << std::hex << c.vt;
}

TEST(SafeArray, CreationFailsWhileTheHookRefuses) {
  {
    // The hook refuses text arrays only, and only inside this block; FromTexts must pass the
    // refusal on as null.
    ScopedSafeArrayFailure failing([](VarType type, size_t) { return type == VarType::Bstr; });
    EXPECT_EQ(SafeArray::Create(VarType::Bstr, 3), nullptr);
    EXPECT_EQ(SafeArray::FromTexts({Bstr("x")}), nullptr);
    EXPECT_NE(SafeArray::Create(VarType::R8, 3), nullptr);
  }
  auto texts = SafeArray::Create(VarType::Bstr, 2);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(texts->Texts()->size(), 2u);
  // An array of VT_EMPTY is refused even with no hook in place.
  EXPECT_EQ(SafeArray::Create(VarType::Empty, 1), nullptr);
}

TEST(HResult, ValuesAreTheSystemNumbers) {
  // Failure codes have the top bit set and are negative as signed numbers, hence the unsigned cast
  // for comparing.
  EXPECT_EQ(static_cast<uint32_t>(ToInt(CONNECT_E_ADVISELIMIT)), 0x80040201u);
  EXPECT_EQ(static_cast<uint32_t>(ToInt(CONNECT_E_NOCONNECTION)), 0x80040200u);
  EXPECT_EQ(static_cast<uint32_t>(ToInt(E_NOINTERFACE)), 0x80004002u);
  EXPECT_EQ(static_cast<uint32_t>(ToInt(REGDB_E_CLASSNOTREG)), 0x80040154u);
  EXPECT_EQ(static_cast<uint32_t>(ToInt(RPC_E_DISCONNECTED)), 0x80010108u);
  EXPECT_TRUE(Succeeded(S_FALSE));
  EXPECT_TRUE(Failed(E_FAIL));
}

}  // namespace
}  // namespace com

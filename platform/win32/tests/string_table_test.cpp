/*
 * Checks a string table that starts from built-in id and text pairs and can then take overrides
 * from a language file. Both tests start from the same Italian table, so what the file changes can
 * be told from what it leaves alone.
 */
#include "platform/win32/string_table.h"

#include <gtest/gtest.h>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::TempFolder;

StringTable ItalianTable() {
  return StringTable(
      {{113, "Linea: "}, {114, "Codice: "}, {223, "Handler non pi\xF9 disponibile"}});
}

TEST(StringTableTest, BuiltInItalianTexts) {
  const StringTable table = ItalianTable();
  EXPECT_EQ(table.Load(113), "Linea: ");
  EXPECT_EQ(table.Load(114), "Codice: ");
  EXPECT_EQ(table.Load(223), "Handler non pi\xF9 disponibile");  // Windows-1252
  // The second argument caps the length: the first 7 bytes are "Handler".
  EXPECT_EQ(table.Load(223, 7), "Handler");
  EXPECT_EQ(table.Load(9999), "");
}

TEST(StringTableTest, LanguageFileOverridesAndAdds) {
  TempFolder folder;
  // Mixes CRLF and LF endings with four lines that lack a numeric id or an equals sign; those are
  // skipped without failing the load.
  const std::string path = folder.Write("en.txt",
                                        "223=Handler no longer available \xE2\x82\xAC\r\n"
                                        "1000=Citt\xC3\xA0\n"
                                        "abc=not an id\r\n"
                                        "=no id\r\n"
                                        "12x=trailing letters\r\n"
                                        "114\r\n");
  StringTable table = ItalianTable();
  ASSERT_TRUE(table.LoadLanguageFile(path));
  EXPECT_EQ(table.Load(223),
            "Handler no longer available \x80");  // UTF-8 file, stored as Windows-1252
  EXPECT_EQ(table.Load(1000), "Citt\xE0");
  EXPECT_EQ(table.Load(113), "Linea: ");  // not in the file: the built-in text stays
  EXPECT_EQ(table.Load(114), "Codice: ");
  // "12x" is dropped whole rather than read as id 12.
  EXPECT_EQ(table.Load(12), "");

  // A failed load leaves the earlier overrides in place.
  EXPECT_FALSE(table.LoadLanguageFile(folder.File("missing.txt")));
  EXPECT_EQ(table.Load(223), "Handler no longer available \x80");
}

}  // namespace
}  // namespace win32

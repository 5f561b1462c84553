// The document reader: paths on a context node, text values, the variant's number forms, and
// documents that try to reach outside their file.
#include "platform/com/xml_document.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

using com::XmlDocument;
using com::XmlNode;

// Covers selection by attribute and by text, and how an element's text is put together. A path
// that finds nothing gives a null node instead of an error, so callers can chain calls and test at
// the end.
TEST(XmlDocument, PathsFromAContextNodeInDocumentOrder) {
  XmlDocument doc;
  ASSERT_TRUE(
      doc.LoadText("<Config><Slave><Port Selected='0'>A</Port><Port Selected='1'> B </Port>"
                   "<P>CoE</P><P>FoE</P><Name><![CDATA[ drive <1> ]]></Name></Slave>"
                   "<Slave><Name>two<b>nes<i>t</i><e/>ed</b><c/>!</Name><After>x</After></Slave>"
                   "</Config>"));
  const XmlNode root = doc.DocumentElement();
  const std::vector<XmlNode> slaves = root.SelectList("Slave");
  ASSERT_EQ(slaves.size(), 2u);
  // The text is " B " in the document; surrounding blanks are trimmed, also for the CDATA name
  // below.
  EXPECT_EQ(slaves[0].SelectSingle("Port[@Selected='1']").Text(), "B");
  EXPECT_FALSE(slaves[0].SelectSingle("P[.='CoE']").IsNull());
  EXPECT_TRUE(slaves[0].SelectSingle("P[.='SoE']").IsNull());
  EXPECT_EQ(slaves[0].SelectSingle("Name").Text(), "drive <1>");
  // Text is joined from all depths in document order: two, nes, t, ed and ! give "twonested!". The
  // sibling After adds nothing.
  EXPECT_EQ(slaves[1].SelectSingle("Name").Text(), "twonested!");  // its own texts only
  EXPECT_TRUE(slaves[1].SelectSingle("Port").IsNull());
  EXPECT_TRUE(root.SelectSingle("Slave[").IsNull());  // a path that does not compile
  EXPECT_TRUE(root.SelectList("((").empty());
  // A null node can be searched too: the result is again null and its text is empty.
  EXPECT_EQ(XmlNode().SelectSingle("x").Text(), "");
}

// A form that does not fit the target type gives no value rather than a cut one: 256 is fine for
// I4 and UI2 but gives nothing for UI1. Hexadecimal is read as a 32-bit pattern, so #xFFFFFFFF is
// -1, while #x100000000 needs 33 bits and is refused. A sign before a hexadecimal number, a
// fraction, a thousands separator or an exponent refuses the whole text.
TEST(XmlDocument, NumberForms) {
  const struct {
    const char* text;
    std::optional<std::int32_t> i4;
    std::optional<std::uint8_t> ui1;
    std::optional<std::uint16_t> ui2;
  } cases[] = {
      {"12", 12, 12, 12},
      {" -3 ", -3, std::nullopt, std::nullopt},
      {"+7", 7, 7, 7},
      {"#x10", 16, 16, 16},
      {"0x1F4", 500, std::nullopt, 500},
      {"2147483647", 2147483647, std::nullopt, std::nullopt},
      {"2147483648", std::nullopt, std::nullopt, std::nullopt},
      {"-2147483648", INT32_MIN, std::nullopt, std::nullopt},
      {"#xFFFFFFFF", -1, std::nullopt, std::nullopt},
      {"#x100000000", std::nullopt, std::nullopt, std::nullopt},
      {"256", 256, std::nullopt, 256},
      {"65536", 65536, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"#x", std::nullopt, std::nullopt, std::nullopt},
      {"-#x10", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(com::TextToI4(c.text), c.i4) << c.text;
    EXPECT_EQ(com::TextToUI1(c.text), c.ui1) << c.text;
    EXPECT_EQ(com::TextToUI2(c.text), c.ui2) << c.text;
  }
}

TEST(XmlDocument, ADocumentReachesNothingOutsideItself) {
  win32::testing::TempFolder folder;
  const std::string secret = folder.Write("secret.txt", "TOPSECRET");
  // The entity s names the secret file by a file URL, so a reader that expanded external entities
  // would put its content into Name.
  const std::string path =
      folder.Write("eni.xml", "<?xml version='1.0'?><!DOCTYPE Config [<!ENTITY s SYSTEM 'file://" +
                                  secret + "'>]><Config><Name>&s;</Name></Config>");
  XmlDocument doc;
  std::string error;
  // Refusing the document and loading it without the entity's content are both accepted; only the
  // secret showing up in the text fails.
  if (doc.LoadFile(path, &error)) {
    EXPECT_EQ(doc.DocumentElement().SelectSingle("Name").Text().find("TOPSECRET"),
              std::string::npos);
  }
  EXPECT_FALSE(doc.LoadFile(folder.File("missing.xml"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(doc.LoadText("<a><b></a>", &error));
  // After a failed load there is no document element, whatever was loaded before.
  EXPECT_TRUE(doc.DocumentElement().IsNull());
}

}  // namespace

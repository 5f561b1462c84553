/*
 * Saves drawings as DXF and checks the result in three ways: by searching the written bytes, by
 * loading the file with the project's own reader and, where ezdxf is installed, by having Python
 * read or audit it. The whole-store tests go from a filled or loaded store through SaveDxfFile and
 * back through LoadDxfFile, then compare dumps of both stores. Two tests drive the writer classes
 * call by call: sections and tables must be opened and closed in order, and a call out of turn
 * returns 0. Others look at what becomes of the file being replaced.
 */
#include "dxf_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dxf_reader.h"
#include "model_fixture.h"
#include "oracle_entities.h"

namespace durvane {
namespace {

using fixture::Drawing;
using fixture::Dump;
using fixture::HaveEzdxf;
using fixture::ReadAll;
using fixture::TempDxf;

// args holds the script's name and its options, and input reaches the script on standard input.
// The shell sees input inside single quotes, so it must not contain one. Error output is merged
// in, which puts a Python traceback into the message of a failed expectation.
std::string RunOracle(const std::string& args, const std::string& input) {
  const std::string command = std::string("echo '") + input + "' | /usr/bin/python3 " +
                              DURVANE_ORACLE_DIR + "/" + args + " 2>&1";
  return fixture::CommandOutput(command);
}

uint32_t Add(DrawingHandle h, uint32_t block, uint16_t kind, const void* data, int16_t colour,
             uint32_t layer, double thickness = 0) {
  // The data is copied into a zeroed, aligned buffer large enough for any kind, so callers can
  // pass const records. data must point to at least EntityDataSize(kind) bytes of the matching
  // type. The result is the new entity's id, which FillStore needs to delete one again.
  EntityHeader header{};
  header.kind = kind;
  header.colour = colour;
  header.layerId = layer;
  header.thickness = thickness;
  header.lineTypeScale = 1;
  alignas(8) unsigned char copy[kMaxEntityData]{};
  std::memcpy(copy, data, EntityDataSize(kind));
  return AddEntity(h, block, &header, copy);
}

// A store with every kind the writer writes, a block, its INSERT, a closed bulged polyline, an
// ELLIPSE and a deleted line.
void FillStore(DrawingHandle h) {
  // Records are added before whatever refers to them: a layer stores its line type's id, a text
  // its style's, and an INSERT its block's.
  LineTypeRecord lt{};
  CopyName(lt.name, kNameSize, "CONTINUOUS");
  CopyName(lt.description, kNameSize, "Solid line");
  const uint32_t solid = AddTableEntry(h, TAB_LTYPE, &lt);
  LayerRecord layer{};
  CopyName(layer.name, kNameSize, "0");
  layer.colour = 7;
  layer.lineTypeId = solid;
  const uint32_t zero = AddTableEntry(h, TAB_LAYER, &layer);
  CopyName(layer.name, kNameSize, "OFF");
  // In DXF a negative colour marks a layer as switched off, so the sign has to survive the save.
  layer.colour = -3;
  const uint32_t off = AddTableEntry(h, TAB_LAYER, &layer);
  TextStyleRecord style{};
  CopyName(style.name, kNameSize, "STANDARD");
  CopyName(style.fontFile, kNameSize, "txt");
  style.widthFactor = 1;
  const uint32_t standard = AddTableEntry(h, TAB_STYLE, &style);
  BlockRecord block{};
  CopyName(block.name, kNameSize, "BOLT");
  block.basePoint = {1.5, 2.25, 0};
  const uint32_t bolt = AddBlock(h, &block);
  const CircleData hole{{0, 0, 0}, 2.5};
  Add(h, bolt, ENT_CIRCLE, &hole, 1, off);

  const LineData line{{0, 0, 0}, {100, 50.125, 0}};
  Add(h, 0, ENT_LINE, &line, 7, off);
  // Deleted at once: the dump compared later and the saved file must both be without it.
  const uint32_t gone = Add(h, 0, ENT_LINE, &line, 256, zero);
  DeleteEntity(h, nullptr, gone);
  const PointData point{{3, 4, 0}};
  // The thickness of -1 here must come out as a 39 group, while the same value on the arc below
  // must not.
  Add(h, 0, ENT_POINT, &point, 256, zero, -1);
  // Colour 0 means by block. It has no 62 group in the file, so it is the one entity here whose
  // colour changes on the way back.
  Add(h, 0, ENT_CIRCLE, &hole, 0, zero);
  const ArcData arc{{5, 5, 0}, 3, 30, 270};
  Add(h, 0, ENT_ARC, &arc, 256, zero, -1);
  TextData text{};
  text.insertion = {1, 2, 0};
  text.height = 2.5;
  text.styleId = standard;
  std::strcpy(text.text, "Plain");
  Add(h, 0, ENT_TEXT, &text, 256, zero);
  // The horizontal code sits in the low byte and the vertical one in the next: 1 | (2 << 8) is
  // 513. A justified text also needs its alignment point, which the plain text above leaves at
  // zero.
  text.justification = 1 | (2 << 8);
  text.alignment = {8, 2, 0};
  text.widthFactor = 0.75;
  text.rotation = 90;
  std::strcpy(text.text, "Centred");
  Add(h, 0, ENT_TEXT, &text, 256, zero);
  // The last two corners are the same point, which makes the solid a triangle.
  const SolidData corners{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}}};
  Add(h, 0, ENT_SOLID, &corners, 256, zero);
  InsertData insert{{20, 30, 0}, 2, 2, 1, 45, bolt};
  Add(h, 0, ENT_INSERT, &insert, 256, zero);
  // Stored order is the reverse of the file's; bulges sit with the vertex they were read with.
  PolylineVertex v[4] = {
      {0, 5, 0, {}, 0, 0}, {10, 5, 0, {}, -0.5, 0}, {10, 0, 0, {}, 0, 0}, {0, 0, 0, {}, 0.25, 0}};
  // In the file the vertices run (0, 0), (10, 0), (10, 5), (0, 5), with bulge 0.25 on the first
  // and -0.5 on the third. The test looks for exactly that order in ezdxf's answer.
  PolylineData poly{v, 4, 1};
  Add(h, 0, ENT_POLYLINE, &poly, 256, zero);
  DimStyleRecord dim{};
  CopyName(dim.name, kNameSize, "ISO");
  dim.textStyleId = standard;
  dim.arrowSize = 2.5;
  dim.textHeight = 2.5;
  dim.textPlacement = 1;
  dim.dimLineColour = 1;
  dim.extLineColour = 2;
  dim.textColour = 3;
  std::strcpy(dim.arrowBlock1, "ClosedFilled");
  std::strcpy(dim.arrowBlock2, "ClosedFilled");
  DimensionData dimension{};
  // The first extension line's origin stays at (0, 0) from the zeroed record, so the dimension
  // spans 100 units with its line at y = 20.
  dimension.extLine2Origin = {100, 0, 0};
  dimension.dimLinePoint = {50, 20, 0};
  dimension.dimStyleId = AddTableEntry(h, TAB_DIMSTYLE, &dim);
  std::strcpy(dimension.text, "100");
  Add(h, 0, ENT_DIMENSION, &dimension, 256, zero);
  // The dimension and the ellipse must stay the last two entities, because the test takes them off
  // the end of its dump.
  const EllipseData ellipse{{0, 0, 0}, {5, 0, 0}, 0.5, 0, 6.28};
  Add(h, 0, ENT_ELLIPSE, &ellipse, 256, zero);
}

// The saved file is examined first as text, then through our reader, then through ezdxf. The last
// part is skipped without ezdxf, after the others have run.
TEST(DxfWriterTest, SavedStoreReadsBackAndPassesTheAudit) {
  Drawing d;
  FillStore(d.h);
  TempDxf folder({});
  const std::string path = std::string(folder.path()) + ".saved.dxf";
  std::vector<int> progress;
  ASSERT_EQ(SaveDxfFile(d.h, path.c_str(), [&](int p) { progress.push_back(p); }), 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  const std::string text = ReadAll(path);
  // CR LF line ends, colours only for 1-255, every layer 70 0 with its colour's sign kept.
  EXPECT_NE(text.find("0\r\nLAYER\r\n2\r\nOFF\r\n70\r\n0\r\n62\r\n-3\r\n6\r\nCONTINUOUS\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("0\r\nLINE\r\n8\r\nOFF\r\n62\r\n7\r\n10\r\n0.000000\r\n"), std::string::npos);
  EXPECT_NE(text.find("0\r\nCIRCLE\r\n8\r\n0\r\n10\r\n"), std::string::npos);       // colour 0
  EXPECT_NE(text.find("0\r\nARC\r\n8\r\n0\r\n10\r\n5.000000"), std::string::npos);  // no 39
  EXPECT_NE(text.find("0\r\nPOINT\r\n8\r\n0\r\n10\r\n3.000000\r\n20\r\n4.000000\r\n39\r\n"
                      "-1.000000\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("20\r\n2.000000\r\n40\r\n2.500000\r\n50\r\n0.000000\r\n1\r\nPlain"),
            std::string::npos);  // no 72, 73, 11, 21 or 41
  EXPECT_EQ(text.find("ELLIPSE"), std::string::npos);
  // Some C runtimes print infinity and NaN as text beginning with 1.#, which no DXF reader could
  // take for a number.
  EXPECT_EQ(text.find("\r\n1.#"), std::string::npos);

  // Our reader loads it back as stored, the deleted line and the ellipse aside, the dimension
  // exploded into the graphics of its block.
  Drawing back;
  ASSERT_EQ(LoadDxfFile(back.h, 0, path.c_str(), nullptr), 1);
  // The expected list is the first store's own dump, adjusted for what a save changes. Index 2 is
  // the by-block circle, after the line and the point; its first five characters, kind and colour,
  // are replaced further down.
  std::vector<std::string> expected = Dump(d.h);
  expected.pop_back();  // the ellipse
  expected.pop_back();  // the dimension
  // The dimension was the last entity written, so its eight parts belong at the end of the list.
  const std::vector<std::string> exploded = Dump(d.h, "*D1");
  ASSERT_EQ(exploded.size(), 8u);  // two points, line, text, two arrows, two extension lines
  expected.insert(expected.end(), exploded.begin(), exploded.end());
  // BYBLOCK goes out without a 62 group and comes back by layer.
  expected[2].replace(0, 5, "3 c256 ");
  EXPECT_EQ(Dump(back.h), expected);
  EXPECT_EQ(Dump(back.h, "BOLT"), Dump(d.h, "BOLT"));

  if (!HaveEzdxf()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  const std::string out = RunOracle("dxf_entities.py --audit", path);
  EXPECT_NE(out.find("AUDIT 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("LINE - 0 0 0 100 50.125 0"), std::string::npos) << out;
  EXPECT_NE(out.find("INSERT BOLT 20 30 0 2 2 1 45"), std::string::npos) << out;
  // The vertices appear in file order, the reverse of the order in which FillStore stored them.
  EXPECT_NE(out.find("POLYLINE - 0 0 0 0.25 10 0 0 0 10 5 0 -0.5 0 5 0 0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("SOLID - 0 0 0 1 0 0 0 1 0 0 1 0"), std::string::npos) << out;
  // ezdxf and our reader read the same entities from the saved file.
  std::FILE* oracle = popen(
      ("echo '" + path + "' | /usr/bin/python3 " + DURVANE_ORACLE_DIR + "/dxf_entities.py 2>&1")
          .c_str(),
      "r");
  ASSERT_NE(oracle, nullptr);
  size_t skipped = 0;
  auto theirs = fixture::ReadOracle(oracle, skipped);
  pclose(oracle);
  ASSERT_EQ(skipped, 0u);
  // If ezdxf reported nothing under this path, operator[] yields an empty list and the size check
  // fails. Both lists are sorted before they are compared pair by pair.
  std::vector<fixture::Entity> expectedEntities = theirs[path], got = fixture::Ours(back.h);
  std::sort(expectedEntities.begin(), expectedEntities.end());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), expectedEntities.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(fixture::Near(got[i], expectedEntities[i])) << got[i].kind << " #" << i;
  std::filesystem::remove(path);
}

// An empty store still gets every section and table; a deleted entity is not written but
// counts for the progress.
TEST(DxfWriterTest, EmptyStoreAndDeletedEntity) {
  TempDxf folder({});
  const std::string path = std::string(folder.path()) + ".empty.dxf";
  Drawing d;
  ASSERT_EQ(SaveDxfFile(d.h, path.c_str(), nullptr), 1);
  // Compared whole, so an extra group or a changed order of sections or tables fails as well.
  EXPECT_EQ(ReadAll(path),
            "0\r\nSECTION\r\n2\r\nHEADER\r\n0\r\nENDSEC\r\n0\r\nSECTION\r\n2\r\nTABLES\r\n"
            "0\r\nTABLE\r\n2\r\nLTYPE\r\n0\r\nENDTAB\r\n0\r\nTABLE\r\n2\r\nLAYER\r\n0\r\n"
            "ENDTAB\r\n0\r\nTABLE\r\n2\r\nSTYLE\r\n0\r\nENDTAB\r\n0\r\nTABLE\r\n2\r\n"
            "DIMSTYLE\r\n0\r\nENDTAB\r\n0\r\nENDSEC\r\n0\r\nSECTION\r\n2\r\nBLOCKS\r\n0\r\n"
            "ENDSEC\r\n0\r\nSECTION\r\n2\r\nENTITIES\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n");
  const LineData line{{0, 0, 0}, {1, 1, 0}};
  Add(d.h, 0, ENT_LINE, &line, 256, 0);
  DeleteEntity(d.h, nullptr, Add(d.h, 0, ENT_LINE, &line, 256, 0));
  std::vector<int> progress;
  ASSERT_EQ(SaveDxfFile(d.h, path.c_str(), [&](int p) { progress.push_back(p); }), 1);
  // Two entities make steps of 50. The deleted one is the second, and the progress still reaches
  // 100 by way of 50.
  EXPECT_EQ(progress, (std::vector<int>{0, 50, 100}));
  const std::string text = ReadAll(path);
  // The first and last places of the word coincide only if it does not occur twice, so the deleted
  // line cannot have been written beside the live one.
  EXPECT_EQ(text.find("LINE"), text.rfind("LINE"));
  std::filesystem::remove(path);
}

// A layer naming an empty line type, and one whose line type went, are saved on CONTINUOUS,
// which the file then defines: saved, read and saved again, it stays byte for byte.
TEST(DxfWriterTest, SavedFileDefinesTheLineTypesItsLayersName) {
  // Pairs of group code and value. Layer EMPTY has a blank line type name and layer GONE names
  // DASHED, which is removed from the store after loading. One line lies on each layer.
  TempDxf file({"0",  "SECTION", "2",  "TABLES",  "0",  "TABLE",    "2",  "LTYPE",  "0",  "LTYPE",
                "2",  "DASHED",  "73", "2",       "40", "1",        "49", "0.5",    "49", "-0.5",
                "0",  "ENDTAB",  "0",  "TABLE",   "2",  "LAYER",    "0",  "LAYER",  "2",  "EMPTY",
                "6",  "",        "0",  "LAYER",   "2",  "GONE",     "6",  "DASHED", "0",  "ENDTAB",
                "0",  "ENDSEC",  "0",  "SECTION", "2",  "ENTITIES", "0",  "LINE",   "8",  "EMPTY",
                "11", "1",       "0",  "LINE",    "8",  "GONE",     "11", "2",      "0",  "ENDSEC",
                "0",  "EOF"});
  Drawing d;
  ASSERT_EQ(LoadDxfFile(d.h, 0, file.path(), nullptr), 1);
  LineTypeRecord dashed{};
  CopyName(dashed.name, kNameSize, "DASHED");
  // The return value of 1 shows that a line type can be deleted while a layer still refers to it,
  // which leaves GONE with an id that finds nothing.
  ASSERT_EQ(DeleteTableEntry(d.h, TAB_LTYPE, FindTableEntry(d.h, TAB_LTYPE, FIND_BY_NAME, &dashed)),
            1);
  const std::string first = std::string(file.path()) + ".1.dxf";
  const std::string second = std::string(file.path()) + ".2.dxf";
  ASSERT_EQ(SaveDxfFile(d.h, first.c_str(), nullptr), 1);
  Drawing back;
  ASSERT_EQ(LoadDxfFile(back.h, 0, first.c_str(), nullptr), 1);
  ASSERT_EQ(SaveDxfFile(back.h, second.c_str(), nullptr), 1);
  const std::string text = ReadAll(first);
  // The second file comes from a store loaded from the first. Equal bytes mean that whatever the
  // writer filled in reads back as ordinary data and is not added again.
  EXPECT_EQ(text, ReadAll(second));
  EXPECT_NE(text.find("0\r\nLTYPE\r\n2\r\nCONTINUOUS\r\n"), std::string::npos);
  if (!HaveEzdxf()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  const std::string out = RunOracle("dxf_entities.py --audit", first);
  EXPECT_NE(out.find("AUDIT 0 "), std::string::npos) << out;
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

// A new file gets the permissions the umask gives; a replaced one keeps its own.
TEST(DxfWriterTest, SavedFileTakesTheUmaskOrTheOldMode) {
  TempDxf folder({});
  const std::string path = std::string(folder.path()) + ".mode.dxf";
  Drawing d;
  // A umask of 022 takes the write bits from group and others, so a new file's 0666 becomes 0644.
  // The mask belongs to the whole process, hence the old one is put back at the end.
  const mode_t saved = umask(022);
  ASSERT_EQ(SaveDxfFile(d.h, path.c_str(), nullptr), 1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // 0600 differs from what the umask would give, so a replacement created with default permissions
  // would show up as 0644.
  chmod(path.c_str(), 0600);
  ASSERT_EQ(SaveDxfFile(d.h, path.c_str(), nullptr), 1);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(saved);
  std::filesystem::remove(path);
}

// Drives the writer by hand through an abandoned file, then a complete one with a table and
// entities. The complete file is loaded back, so the calls that returned 0 can be seen to have
// left nothing behind.
TEST(DxfWriterTest, FileWriterMethods) {
  TempDxf old({"0", "EOF"});
  const std::string before = ReadAll(old.path());
  DxfFileWriter w;
  EXPECT_EQ(w.WriteCircle(0, 0, 1), 0);  // nothing open
  {
    // Left unfinished: the old file stays.
    DxfFileWriter unfinished;
    ASSERT_EQ(unfinished.Open(old.path()), 1);
    EXPECT_EQ(unfinished.BeginSection(SEC_ENTITIES), 1);
    EXPECT_EQ(unfinished.WriteCircle(0, 0, 1), 1);
    // Close refuses while the section is still open. The target's bytes are compared after the
    // writer has gone out of scope, so neither Open, the writes nor the destructor may touch them.
    EXPECT_EQ(unfinished.Close(), 0);
  }
  EXPECT_EQ(ReadAll(old.path()), before);
  ASSERT_EQ(w.Open(old.path()), 1);
  EXPECT_EQ(w.BeginSection(SEC_TABLES), 1);
  EXPECT_EQ(w.BeginTable(TAB_DIMSTYLE), 1);
  DimStyleRecord iso{};
  std::strcpy(iso.name, "ISO");
  iso.arrowSize = 2.5;
  iso.textHeight = 2.5;
  iso.textPlacement = 1;
  std::strcpy(iso.arrowBlock1, "ClosedFilled");
  std::strcpy(iso.arrowBlock2, "ClosedFilled");
  EXPECT_EQ(w.AddDimStyle(iso, "STANDARD"), 1);
  EXPECT_EQ(w.EndTable(), 1);
  EXPECT_EQ(w.EndSection(), 1);
  EXPECT_EQ(w.BeginSection(SEC_ENTITIES), 1);
  // A dimension needs a style chosen by SelectDimStyle. Having defined ISO in the table is not
  // enough, and an unknown name is refused.
  EXPECT_EQ(w.WriteDimension(0, 0, 100, 0, 50, 20, 0, "100"), 0);  // no style selected
  EXPECT_EQ(w.SelectDimStyle("NONE"), 0);
  EXPECT_EQ(w.SelectDimStyle("ISO"), 1);
  EXPECT_EQ(w.SetLayerAndLineType("PARTS", nullptr), 1);
  EXPECT_EQ(w.WriteDimension(0, 0, 100, 0, 50, 20, 0, "100"), 1);
  // Both measured points are (5, 5), so there is no length to draw.
  EXPECT_EQ(w.WriteDimension(5, 5, 5, 5, 50, 20, 0, "0"), 0);  // degenerate: nothing
  const Point3 corners[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 0}};
  // With a count of 3 the fourth corner, (9, 9), is ignored and the third is written twice. A
  // count of 5 is refused.
  EXPECT_EQ(w.WriteSolid(corners, 3), 1);
  EXPECT_EQ(w.WriteSolid(corners, 5), 0);
  EXPECT_EQ(w.WriteText("T", 1, 2, 3, 4, 2.5, 1, 90, 0, nullptr), 1);
  EXPECT_EQ(w.EndSection(), 1);
  EXPECT_EQ(w.Close(), 1);
  EXPECT_EQ(w.Close(), 0);

  Drawing back;
  ASSERT_EQ(LoadDxfFile(back.h, 0, old.path(), nullptr), 1);
  const std::vector<std::string> got = Dump(back.h);
  // The dimension's two points, line, text, two arrows and two extension lines, then the
  // solid (its third corner repeated) and the text.
  ASSERT_EQ(got.size(), 10u);
  // rfind with position 0 tests how the string begins: entries 0 to 7 are the dimension's parts, 8
  // is the solid and 9 the text.
  EXPECT_EQ(got[8].rfind("11 ", 0), 0u);
  EXPECT_EQ(got[9].rfind("7 ", 0), 0u);
  const std::string text = ReadAll(old.path());
  EXPECT_NE(text.find("0\r\nSOLID\r\n8\r\nPARTS\r\n10\r\n0.000000\r\n20\r\n0.000000\r\n30\r\n"
                      "0.000000\r\n11\r\n1.000000\r\n21\r\n0.000000\r\n31\r\n0.000000\r\n12\r\n"
                      "0.000000\r\n22\r\n1.000000\r\n32\r\n0.000000\r\n13\r\n0.000000\r\n23\r\n"
                      "1.000000\r\n"),
            std::string::npos);
  // The point (3, 4) given to WriteText comes out in groups 11 and 21, after the justification in
  // 72 and 73.
  EXPECT_NE(text.find("72\r\n1\r\n73\r\n0\r\n11\r\n3.000000\r\n21\r\n4.000000\r\n"),
            std::string::npos);
}

// Starts from a file made by ezdxf rather than by our own writer, so an error that reader and
// writer share cannot cancel out.
TEST(DxfWriterTest, EzdxfR12DrawingKeepsVertexOrderAndBulges) {
  if (!HaveEzdxf()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  TempDxf folder({});
  const std::string made = std::string(folder.path()) + ".r12.dxf";
  const std::string saved = std::string(folder.path()) + ".again.dxf";
  RunOracle("make_r12.py " + made, "");
  Drawing first;
  ASSERT_EQ(LoadDxfFile(first.h, 0, made.c_str(), nullptr), 1);
  ASSERT_EQ(Dump(first.h).size(), 2u);
  ASSERT_EQ(SaveDxfFile(first.h, saved.c_str(), nullptr), 1);
  Drawing second;
  ASSERT_EQ(LoadDxfFile(second.h, 0, saved.c_str(), nullptr), 1);
  ASSERT_EQ(Dump(second.h), Dump(first.h));
  // The bulge must still sit on the vertex (10, 5) after two loads and a save. Moving it to a
  // neighbour would bend another segment.
  EXPECT_NE(Dump(second.h)[0].find("10,5@-0.5"), std::string::npos) << Dump(second.h)[0];
  // And ezdxf reads the saved file as it wrote its own.
  const std::string theirs = RunOracle("dxf_entities.py", made);
  const std::string ours = RunOracle("dxf_entities.py", saved);
  // Each answer is compared from its first line break on, so the first lines may differ. substr
  // throws if an answer has no line break.
  EXPECT_EQ(ours.substr(ours.find('\n')), theirs.substr(theirs.find('\n')));
  std::filesystem::remove(made);
  std::filesystem::remove(saved);
}

TEST(DxfWriterTest, FailedSaveKeepsTheOldFile) {
  TempDxf old({"0", "EOF"});
  const std::string before = ReadAll(old.path());
  Drawing d;
  const LineData bad{{0, 0, 0}, {NAN, 1, 0}};
  EntityHeader header{};
  header.kind = ENT_LINE;
  LineData copy = bad;
  // The store itself accepts the NaN, so it is the save that has to refuse it.
  ASSERT_NE(AddEntity(d.h, 0, &header, &copy), 0u);
  EXPECT_EQ(SaveDxfFile(d.h, old.path(), nullptr), 0);  // nothing not finite reaches a file
  EXPECT_EQ(ReadAll(old.path()), before);
  EXPECT_EQ(SaveDxfFile(d.h, "/nonexistent/folder/x.dxf", nullptr), 0);
  EXPECT_EQ(SaveDxfFile(nullptr, old.path(), nullptr), 0);
  // No temporary file is left beside the target.
  size_t files = 0;
  // Counts what lies in the target's folder after the failed saves: the old file alone may be
  // there.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(old.path()).parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

// Checks the order the stream writer enforces. Refused calls must leave the stream usable, since
// the sequence goes on after each, and must write nothing: the final comparison finds just the one
// empty BLOCKS section and the end mark.
TEST(DxfWriterTest, StreamStates) {
  TempDxf file({});
  DxfStreamWriter w(file.path());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.WriteLine(0, 0, 1, 1), 0);  // no section
  EXPECT_EQ(w.BeginSection(SEC_BLOCKS), 1);
  EXPECT_EQ(w.BeginSection(SEC_ENTITIES), 0);  // one open
  EXPECT_EQ(w.Close(), 0);                     // a section open
  EXPECT_EQ(w.EndSection(), 1);
  EXPECT_EQ(w.BeginSection(SEC_BLOCKS), 0);  // written once
  EXPECT_EQ(w.BeginTable(TAB_LAYER), 0);     // not in TABLES
  EXPECT_EQ(w.Close(), 1);
  EXPECT_EQ(ReadAll(file.path()), "0\r\nSECTION\r\n2\r\nBLOCKS\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n");
}

}  // namespace
}  // namespace durvane

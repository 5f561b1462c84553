/*
 * Loads small DXF drawings from temporary files and checks what the reader puts into the store and
 * into its LoadReport. A file is a list of line pairs, a numeric code and then its value, which
 * the tests spell out as strings. The result is read back by name through Block and Table, and as
 * one string per entity through Dump. Sections are read in file order, so an INSERT finds just the
 * blocks read before it. A bad record is counted and loading goes on, while a bad code line ends
 * it with result 0.
 */
#include "dxf_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"

namespace durvane {
namespace {

using namespace durvane::fixture;

// The result of FindBlock is not needed: b starts zeroed, so an unknown name comes back with id 0,
// and the tests check for that.
BlockRecord Block(DrawingHandle h, const char* name) {
  BlockRecord b{};
  CopyName(b.name, kNameSize, name);
  FindBlock(h, FIND_BY_NAME, &b);
  return b;
}

// Record has to be the type that belongs to kind, since the found bytes are copied into it
// unchecked. The name goes in through the layer member whatever the kind. As in Block, an unknown
// name gives id 0.
template <class Record>
Record Table(DrawingHandle h, uint32_t kind, const char* name) {
  AnyTableRecord r{};
  CopyName(r.layer.name, kNameSize, name);
  FindTableEntry(h, kind, FIND_BY_NAME, &r);
  Record out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// Tables, blocks and entities that the edge cases of the reader need, in one drawing.
const std::vector<std::string> kDrawing = {
    "999", "a comment",
    // "SECTION " with a blank is no section start: its HEADER is never read.
    "0", "SECTION ", "2", "ENTITIES", "0", "LINE", "10", "900", "0", "ENDSEC", "  0", "SECTION",
    "2", "TABLES", "0", "TABLE", "2", "LTYPE", "70", "1", "0", "LTYPE", "2", "DASHED", "70", "0",
    "3", "__ __", "72", "65", "73", "2", "40", "0.75", "49", "0.5", "49", "-0.25", "0", "ENDTAB",
    "0", "TABLE", "2", "LAYER", "70", "2", "0", "LAYER", "2", "WALLS", "70", "0", "62", "-3", "6",
    "DASHED", "0", "LAYER", "2", "HOLES", "70", "0", "62", "1", "6", "NOSUCHTYPE", "0", "LAYER",
    "2", "PLAIN", "70", "0", "62", "2", "0", "ENDTAB", "0", "TABLE", "2", "STYLE", "0", "STYLE",
    "5", "1A", "2", "FIRST", "70", "0", "3", "txt.shx", "40", "0", "0", "STYLE", "5", "2B", "2",
    "SECOND", "70", "0", "3", "../../etc/fonts/x.shx", "40", "0", "0", "ENDTAB", "0", "TABLE", "2",
    "DIMSTYLE", "0", "DIMSTYLE", "2", "BYHANDLE", "70", "0", "41", "2.5", "340", "2b", "0",
    "DIMSTYLE", "2", "NOHANDLE", "70", "0", "0", "ENDTAB", "0", "TABLE", "2", "VPORT", "0", "VPORT",
    "2", "*ACTIVE", "0", "ENDTAB", "0", "ENDSEC", "0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "8",
    "0", "2", "BASE", "10", "2.75", "20", "-1.5", "30", "0", "70", "0", "0", "CIRCLE", "8", "HOLES",
    "10", "0", "20", "0", "40", "1", "0", "ENDBLK", "8", "0", "0", "BLOCK", "2", "EMPTY", "70", "0",
    "10", "1", "20", "1", "30", "0", "0", "ENDBLK", "0", "BLOCK", "2", "*D7", "70", "1", "10", "0",
    "20", "0", "30", "0", "0", "LINE", "10", "0", "20", "0", "11", "5", "21", "0", "0", "ENDBLK",
    "0", "ENDSEC", "0", "SECTION", "2", "ENTITIES", "0", "LINE", "8", "WALLS", "10", "1", "20", "2",
    "30", "0", "0", "LWPOLYLINE", "90", "2", "10", "0", "20", "0", "10", "1", "20", "1", "0",
    "TEXT", "8", "PLAIN", "10", "3", "20", "4", "40", "2.5", "1", "Hello", "7", "SECOND", "72", "1",
    "73", "2", "0", "SPLINE", "70", "8", "0", "INSERT", "2", "BASE", "10", "5", "20", "6", "0",
    "INSERT", "2", "BASE", "10", "5", "20", "6", "41", "2", "42", "-3", "43", "4", "0", "INSERT",
    "2", "LATER", "10", "7", "20", "8", "0", "MTEXT", "1", "passed over", "0", "POLYLINE", "8",
    "WALLS", "66", "1", "70", "1", "0", "VERTEX", "10", "1", "20", "1", "42", "0.25", "0", "VERTEX",
    "10", "2", "20", "2", "0", "VERTEX", "10", "3", "20", "3", "42", "-1", "0", "SEQEND", "0",
    "DIMENSION", "2", "*D7", "3", "BYHANDLE", "13", "0", "23", "0", "14", "10", "24", "0", "0",
    "ENDSEC", "0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "2", "LATER", "0", "ENDBLK", "0",
    "ENDSEC", "0", "EOF"};

// Of the ten records in the drawing's real ENTITIES section, six are stored, three are of types
// the reader passes over, and one INSERT is refused. The padded "  0" still counts as code 0.
TEST(DxfReaderTest, EdgeCasesOfOneDrawing) {
  TempDxf file(kDrawing);
  Drawing d;
  LoadReport report;
  ASSERT_EQ(LoadDxfFile(d.h, 0, file.path(), nullptr, &report), 1) << report.error;

  // Tables: a missing line type is made solid; none at all makes CONTINUOUS.
  const auto dashed = Table<LineTypeRecord>(d.h, TAB_LTYPE, "DASHED");
  EXPECT_EQ(dashed.elementCount, 2);
  EXPECT_EQ(dashed.elements[1], -0.25);
  EXPECT_EQ(dashed.patternLength, 0.75);
  // The sign has to survive loading, because DXF marks a layer as switched off by a negative
  // colour.
  EXPECT_EQ(Table<LayerRecord>(d.h, TAB_LAYER, "WALLS").colour, -3);
  EXPECT_EQ(Table<LayerRecord>(d.h, TAB_LAYER, "WALLS").lineTypeId, dashed.id);
  // Compared with 0 first, because the next check would also pass if the type were missing and
  // both ids were 0.
  EXPECT_NE(Table<LineTypeRecord>(d.h, TAB_LTYPE, "NOSUCHTYPE").id, 0u);
  EXPECT_EQ(Table<LayerRecord>(d.h, TAB_LAYER, "HOLES").lineTypeId,
            Table<LineTypeRecord>(d.h, TAB_LTYPE, "NOSUCHTYPE").id);
  EXPECT_EQ(Table<LayerRecord>(d.h, TAB_LAYER, "PLAIN").lineTypeId,
            Table<LineTypeRecord>(d.h, TAB_LTYPE, "CONTINUOUS").id);
  // A font path is text, kept as it stands.
  EXPECT_STREQ(Table<TextStyleRecord>(d.h, TAB_STYLE, "SECOND").fontFile, "../../etc/fonts/x.shx");
  // 340 names its style by handle; without one the first style stands in (no STANDARD).
  const uint32_t second = Table<TextStyleRecord>(d.h, TAB_STYLE, "SECOND").id;
  // The handle is written 2b here and 2B in the style, so the match must not depend on letter
  // case.
  EXPECT_EQ(Table<DimStyleRecord>(d.h, TAB_DIMSTYLE, "BYHANDLE").textStyleId, second);
  EXPECT_EQ(Table<DimStyleRecord>(d.h, TAB_DIMSTYLE, "BYHANDLE").arrowSize, 2.5);
  EXPECT_EQ(Table<DimStyleRecord>(d.h, TAB_DIMSTYLE, "NOHANDLE").textStyleId,
            Table<TextStyleRecord>(d.h, TAB_STYLE, "FIRST").id);

  // Blocks: the base point keeps its fraction; the empty block holds nothing and the next one
  // is read; the block after the ENTITIES section comes too late for its INSERT.
  EXPECT_EQ(BlockCount(d.h), 4);
  const BlockRecord base = Block(d.h, "BASE");
  EXPECT_EQ(base.basePoint.x, 2.75);
  EXPECT_EQ(base.basePoint.y, -1.5);
  EXPECT_EQ(base.layerId, 0u);
  EXPECT_EQ(Dump(d.h, "BASE").size(), 1u);
  EXPECT_TRUE(Dump(d.h, "EMPTY").empty());
  EXPECT_EQ(Block(d.h, "EMPTY").basePoint.x, 1);
  EXPECT_EQ(Dump(d.h, "*D7").size(), 1u);

  const uint32_t walls = Table<LayerRecord>(d.h, TAB_LAYER, "WALLS").id;
  const uint32_t plain = Table<LayerRecord>(d.h, TAB_LAYER, "PLAIN").id;
  // The strings hold kind, colour, layer id and then the data of that kind. No entity here gives
  // code 62, hence c256. The text's j513 packs codes 72 = 1 and 73 = 2 as 2 * 256 + 1. An INSERT
  // without codes 41 to 43 gets scale 1/1/1, and the LINE without an end point ends at the origin.
  // The polyline is listed last vertex first.
  const std::vector<std::string> expected = {
      "1 c256 L" + std::to_string(walls) + " (1,2,0)(0,0,0)",
      "7 c256 L" + std::to_string(plain) + " (3,4,0) h2.5 w0 j513 s" + std::to_string(second) +
          " 'Hello'",
      "14 c256 L0 (5,6,0) 1/1/1 b" + std::to_string(base.id),
      "14 c256 L0 (5,6,0) 2/-3/4 b" + std::to_string(base.id),
      "19 c256 L" + std::to_string(walls) + " f1 3,3@-1 2,2@0 1,1@0.25",
      "23 c256 L0 (0,0,0)(10,0,0) b" + std::to_string(Block(d.h, "*D7").id) + " s" +
          std::to_string(Table<DimStyleRecord>(d.h, TAB_DIMSTYLE, "BYHANDLE").id),
  };
  EXPECT_EQ(Dump(d.h), expected);
  EXPECT_EQ(LastDimBlockNumber(d.h), 7u);
  EXPECT_EQ(report.passedOver["LWPOLYLINE"], 1u);
  EXPECT_EQ(report.passedOver["SPLINE"], 1u);
  EXPECT_EQ(report.passedOver["MTEXT"], 1u);
  // refused counts records of a known type that could not be stored, here the INSERT of LATER,
  // while passedOver counts types the reader does not take.
  EXPECT_EQ(report.refused["INSERT"], 1u);
  EXPECT_EQ(report.dimensionsWithoutBlock, 0u);  // *D7 is its own

  // The same drawing with LF or lone CR line ends loads the same.
  for (const char* eol : {"\n", "\r"}) {
    TempDxf twin(kDrawing, eol);
    Drawing t;
    ASSERT_EQ(LoadDxfFile(t.h, 0, twin.path(), nullptr), 1);
    // The strings contain ids, so equal lists also mean that ids were given out in the same order.
    EXPECT_EQ(Dump(t.h), Dump(d.h));
    EXPECT_EQ(BlockCount(t.h), 4);
  }
}

// A dimension the store cannot build a block for (no style, or the same two points) is stored
// without one and reported; one it builds is not.
TEST(DxfReaderTest, DimensionsWithoutBlockAreReported) {
  TempDxf file({"0", "SECTION", "2", "TABLES", "0", "TABLE", "2", "STYLE", "0", "STYLE", "2",
                "STANDARD", "70", "0", "0", "ENDTAB", "0", "TABLE", "2", "DIMSTYLE", "0",
                "DIMSTYLE", "2", "ISO", "70", "0", "41", "2.5", "140", "2.5", "0", "ENDTAB", "0",
                "ENDSEC", "0", "SECTION", "2", "ENTITIES",
                // built: *D1
                "0", "DIMENSION", "3", "ISO", "13", "0", "23", "0", "14", "10", "24", "0", "10",
                "5", "20", "10",
                // degenerate: E1 = E2
                "0", "DIMENSION", "3", "ISO", "13", "4", "23", "4", "14", "4", "24", "4", "10", "5",
                "20", "10",
                // no such style
                "0", "DIMENSION", "3", "NONE", "13", "0", "23", "0", "14", "10", "24", "0", "10",
                "5", "20", "10", "0", "ENDSEC", "0", "EOF"});
  Drawing d;
  LoadReport report;
  ASSERT_EQ(LoadDxfFile(d.h, 0, file.path(), nullptr, &report), 1) << report.error;
  const std::vector<std::string> dims = Dump(d.h);
  ASSERT_EQ(dims.size(), 3u);
  // The number after b is the block id, so " b0 " marks a dimension without a block. The blanks
  // around it keep a longer id from matching.
  EXPECT_EQ(dims[0].find(" b0 "), std::string::npos) << dims[0];
  EXPECT_NE(dims[1].find(" b0 "), std::string::npos) << dims[1];
  EXPECT_NE(dims[2].find(" b0 "), std::string::npos) << dims[2];
  EXPECT_EQ(report.dimensionsWithoutBlock, 2u);
}

// Each block holds one POINT, and B256 to B299 come after the store is full. Loading still returns
// 1.
TEST(DxfReaderTest, ThreeHundredBlocksKeepTheFirst256) {
  std::vector<std::string> lines = {"0", "SECTION", "2", "BLOCKS"};
  for (int i = 0; i < 300; ++i) {
    // The literals are wrapped because a braced list in a range-for needs elements of one type,
    // and two of them are built strings.
    for (const std::string& s :
         {std::string("0"), std::string("BLOCK"), std::string("2"), "B" + std::to_string(i),
          std::string("0"), std::string("POINT"), std::string("10"), std::to_string(i),
          std::string("0"), std::string("ENDBLK")})
      lines.push_back(s);
  }
  for (const char* s : {"0", "ENDSEC", "0", "SECTION", "2", "ENTITIES", "0", "INSERT", "2", "B299",
                        "0", "INSERT", "2", "B255", "0", "ENDSEC", "0", "EOF"})
    lines.push_back(s);
  TempDxf file(lines);
  Drawing d;
  ASSERT_EQ(LoadDxfFile(d.h, 0, file.path(), nullptr), 1);
  EXPECT_EQ(BlockCount(d.h), 256);
  EXPECT_EQ(Block(d.h, "B299").id, 0u);
  ASSERT_EQ(Dump(d.h).size(), 1u);  // only the INSERT of B255
  // The points of the 44 dropped blocks must not land in the last kept block, nor in the drawing's
  // own list, which the check before this one covers.
  EXPECT_EQ(Dump(d.h, "B255").size(), 1u);
}

TEST(DxfReaderTest, BadDrawings) {
  const std::string longCode(33, '1');
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int result;
    uint64_t malformedLine;
    size_t entities;
  } rows[] = {
      {"code line over 31 characters",
       {"0", "SECTION", "2", "ENTITIES", "0", "POINT", "10", "1", longCode, "x", "0", "EOF"},
       0,
       9,
       0},
      {"code line not a number",
       {"0", "SECTION", "2", "ENTITIES", "0", "POINT", "0", "POINT", "ten", "1", "0", "EOF"},
       0,
       9,
       1},
      {"nan refuses its record",
       {"0",  "SECTION", "2", "ENTITIES", "0",  "POINT", "10", "nan",    "0", "POINT",
        "10", "1e999",   "0", "POINT",    "10", "1,5",   "0",  "ENDSEC", "0", "EOF"},
       1,
       0,
       1},
      {"truncated inside an entity",
       {"0", "SECTION", "2", "ENTITIES", "0", "LINE", "10", "1", "0", "POLYLINE", "0", "VERTEX",
        "10"},
       1,
       0,
       2},
      {"no section at all", {"hello", "world"}, 0, 1, 0},
      {"empty file", {}, 1, 0, 0},
      {"value over 2047 is cut",
       {"0", "SECTION", "2", "ENTITIES", "0", "TEXT", "1", std::string(5000, 'x'), "0", "ENDSEC"},
       1,
       0,
       1},
  };
  // Rows 2 and 6 are loaded again by index after the loop, so a row added before them shifts those
  // lookups. Each row gets a new drawing and report, so counts do not carry over.
  for (const auto& row : rows) {
    TempDxf file(row.lines);
    Drawing d;
    LoadReport report;
    EXPECT_EQ(LoadDxfFile(d.h, 0, file.path(), nullptr, &report), row.result) << row.what;
    EXPECT_EQ(report.malformedLine, row.malformedLine) << row.what;
    EXPECT_EQ(Dump(d.h).size(), row.entities) << row.what;
  }
  // The point read from "1,5" is 1, as the C conversion stops at the comma; nan and overflow
  // are counted refused.
  TempDxf file(rows[2].lines);
  Drawing d;
  LoadReport report;
  LoadDxfFile(d.h, 0, file.path(), nullptr, &report);
  EXPECT_EQ(report.refused["POINT"], 2u);
  EntityHeader h{};
  alignas(8) unsigned char data[kMaxEntityData];
  ASSERT_NE(FindEntity(d.h, nullptr, &h, data, FIND_FIRST), 0u);
  EXPECT_EQ(reinterpret_cast<PointData*>(data)->position.x, 1.0);
  // A text value is cut to its field.
  TempDxf text(rows[6].lines);
  Drawing t;
  LoadDxfFile(t.h, 0, text.path(), nullptr);
  ASSERT_NE(FindEntity(t.h, nullptr, &h, data, FIND_FIRST), 0u);
  // Of the 5000 characters the first kMaxValueLine are kept. The rest of the line is skipped, so
  // the next line is still read as a code.
  EXPECT_EQ(std::strlen(reinterpret_cast<TextData*>(data)->text), kMaxValueLine);
}

TEST(DxfReaderTest, UnreadableFileLeavesTheStoreAlone) {
  Drawing d;
  LoadReport report;
  EXPECT_EQ(LoadDxfFile(d.h, 0, "/nonexistent/drawing.dxf", nullptr, &report), 0);
  EXPECT_NE(report.error.find("cannot open"), std::string::npos);
  EXPECT_EQ(LoadDxfFile(d.h, 0, nullptr, nullptr), 0);
  EXPECT_EQ(LoadDxfFile(nullptr, 0, "/dev/null", nullptr), 0);
  // What is no file is refused at once rather than waited on: a pipe without a writer, a
  // device, a folder.
  TempDxf file({});
  const std::string folder = std::filesystem::path(file.path()).parent_path();
  const std::string fifo = folder + "/PIPE.DXF";
  // Opening a pipe for reading normally blocks until a writer comes, so a reader that simply
  // opened it would hang this test. /dev/zero would never reach an end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LoadDxfFile(d.h, 0, path.c_str(), nullptr, &report), 0);
    // The exact match also shows that a load replaces the error text in the reused report instead
    // of adding to it.
    EXPECT_EQ(report.error, "cannot open " + path);
  }
  EntityHeader h{};
  alignas(8) unsigned char data[kMaxEntityData];
  EXPECT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_FIRST), 0u);
}

TEST(DxfReaderTest, ProgressRisesFromZeroToHundred) {
  std::vector<std::string> lines = {"0", "SECTION", "2", "ENTITIES"};
  for (int i = 0; i < 5000; ++i)
    for (const std::string& s : {std::string("0"), std::string("POINT"), std::string("10"),
                                 std::to_string(i), std::string("20"), std::string("0.5")})
      lines.push_back(s);
  lines.insert(lines.end(), {"0", "ENDSEC", "0", "EOF"});
  TempDxf file(lines);
  Drawing d;
  std::vector<int> seen;
  ASSERT_EQ(LoadDxfFile(d.h, 0, file.path(), [&](int p) { seen.push_back(p); }), 1);
  // Three values or more mean at least one between 0 and 100. Whole numbers that rise strictly
  // from 0 to 100 can number 101 at most.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 101u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(Dump(d.h).size(), 5000u);
}

}  // namespace
}  // namespace durvane

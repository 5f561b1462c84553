/*
 * Checks the in-memory drawing store through its calls: a handle and a record go in, and an add or
 * find gives back an id, with 0 for a refused add or a failed find. Except for the palette check,
 * each test builds its own Drawing. Order matters in the setup, since a layer needs a stored line
 * type and a dimension style a stored text style. A find uses the caller's record both ways: a
 * name or id goes in, and the match is written over it.
 */
#include "drawing_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "model_fixture.h"

namespace durvane {
namespace {

using fixture::Drawing;

uint32_t AddLineType(DrawingHandle h, const char* name) {
  LineTypeRecord lt{};
  CopyName(lt.name, kNameSize, name);
  return AddTableEntry(h, TAB_LTYPE, &lt);
}

uint32_t AddLayer(DrawingHandle h, const std::string& name, uint32_t lineType) {
  LayerRecord layer{};
  CopyName(layer.name, kNameSize, name.c_str());
  layer.lineTypeId = lineType;
  layer.colour = 7;
  return AddTableEntry(h, TAB_LAYER, &layer);
}

// Block 0 is the drawing's own entity list, the one FindEntity reaches with a null block name. The
// line runs from (x, 0, 0) to (x + 1, 1, 0), so start.x tells later which call made it.
uint32_t AddLine(DrawingHandle h, uint32_t block, double x) {
  EntityHeader header{};
  header.kind = ENT_LINE;
  header.colour = COLOR_BYLAYER;
  LineData line{{x, 0, 0}, {x + 1, 1, 0}};
  return AddEntity(h, block, &header, &line);
}

TEST(DrawingStoreTest, PaletteEntries) {
  EXPECT_EQ(AciPalette[0].r, 255);
  const struct {
    int index, r, g, b;
  } rows[] = {{1, 255, 0, 0},      {5, 0, 0, 255},    {8, 128, 128, 128}, {10, 255, 0, 0},
              {11, 255, 127, 127}, {249, 76, 38, 47}, {250, 51, 51, 51},  {255, 255, 255, 255}};
  for (const auto& row : rows) {
    const Rgb c = AciPalette[static_cast<size_t>(row.index)];
    EXPECT_EQ(c.r, row.r) << row.index;
    EXPECT_EQ(c.g, row.g) << row.index;
    EXPECT_EQ(c.b, row.b) << row.index;
  }
}

TEST(DrawingStoreTest, TablesRefuseAndKeepOrder) {
  Drawing d;
  // No line type yet: no layer; id 0 never names one.
  EXPECT_EQ(AddLayer(d.h, "A", 0), 0u);
  const uint32_t solid = AddLineType(d.h, "CONTINUOUS");
  EXPECT_EQ(solid, 16u);  // the first id
  EXPECT_EQ(AddLayer(d.h, "A", 999), 0u);
  EXPECT_NE(AddLayer(d.h, "A", solid), 0u);
  EXPECT_NE(AddLayer(d.h, "a", solid), 0u);  // case-different names coexist
  EXPECT_EQ(AddLayer(d.h, "A", solid), 0u);
  const uint32_t third = AddLayer(d.h, "B", solid);
  ASSERT_NE(third, 0u);
  EXPECT_EQ(DeleteTableEntry(d.h, TAB_LAYER, 12345), 0);
  LayerRecord first{};
  ASSERT_NE(FindTableEntry(d.h, TAB_LAYER, FIND_FIRST, &first), 0u);
  // The layers now stand as A, a, B. Taking out the first must leave a and B in the order they
  // were added, which the walk below follows to the 0 at its end.
  EXPECT_EQ(DeleteTableEntry(d.h, TAB_LAYER, first.id), 1);
  LayerRecord r{};
  ASSERT_NE(FindTableEntry(d.h, TAB_LAYER, FIND_FIRST, &r), 0u);
  EXPECT_STREQ(r.name, "a");
  ASSERT_NE(FindTableEntry(d.h, TAB_LAYER, FIND_NEXT, &r), 0u);
  EXPECT_STREQ(r.name, "B");
  EXPECT_EQ(FindTableEntry(d.h, TAB_LAYER, FIND_NEXT, &r), 0u);
  // By name over every table.
  AnyTableRecord key{};
  // Kind 0 searches across the tables. The name goes in through the layer member and the match
  // comes out through lineType, which relies on the records keeping the name in the same place.
  CopyName(key.layer.name, kNameSize, "CONTINUOUS");
  EXPECT_EQ(FindTableEntry(d.h, 0, FIND_BY_NAME, &key), solid);
  EXPECT_EQ(key.lineType.id, solid);
}

TEST(DrawingStoreTest, Capacities) {
  Drawing d;
  const uint32_t solid = AddLineType(d.h, "CONTINUOUS");
  // L0 to L126 make 127 layers, one below the limit of 128, so the two calls after the loop sit on
  // either side of it.
  for (int i = 0; i < 127; ++i) ASSERT_NE(AddLayer(d.h, "L" + std::to_string(i), solid), 0u);
  EXPECT_NE(AddLayer(d.h, "L127", solid), 0u);  // the 128th
  EXPECT_EQ(AddLayer(d.h, "L128", solid), 0u);
  TextStyleRecord style{};
  CopyName(style.name, kNameSize, "STANDARD");
  const uint32_t styleId = AddTableEntry(d.h, TAB_STYLE, &style);
  DimStyleRecord dim{};
  dim.textStyleId = 0;
  CopyName(dim.name, kNameSize, "X");
  EXPECT_EQ(AddTableEntry(d.h, TAB_DIMSTYLE, &dim), 0u);  // no style
  dim.textStyleId = styleId;
  // The refused X took no place: D0 to D63 still fit, and D64 is the first over the limit of 64.
  for (int i = 0; i < 64; ++i) {
    CopyName(dim.name, kNameSize, ("D" + std::to_string(i)).c_str());
    ASSERT_NE(AddTableEntry(d.h, TAB_DIMSTYLE, &dim), 0u);
  }
  CopyName(dim.name, kNameSize, "D64");
  EXPECT_EQ(AddTableEntry(d.h, TAB_DIMSTYLE, &dim), 0u);
  BlockRecord block{};
  for (int i = 0; i < 256; ++i) {
    CopyName(block.name, kNameSize, ("B" + std::to_string(i)).c_str());
    ASSERT_NE(AddBlock(d.h, &block), 0u);
  }
  CopyName(block.name, kNameSize, "B256");
  EXPECT_EQ(AddBlock(d.h, &block), 0u);
  EXPECT_EQ(BlockCount(d.h), 256);
}

TEST(DrawingStoreTest, OnlyBlockDeleted) {
  Drawing d;
  BlockRecord block{};
  CopyName(block.name, kNameSize, "ONE");
  const uint32_t id = AddBlock(d.h, &block);
  ASSERT_NE(id, 0u);
  EXPECT_NE(AddLine(d.h, id, 0), 0u);
  // Deleting a block that still holds an entity succeeds. The checks after it cover the emptied
  // list: there is no first block, and the old id no longer accepts entities.
  EXPECT_EQ(DeleteBlock(d.h, id), 1);
  EXPECT_EQ(BlockCount(d.h), 0);
  EXPECT_EQ(FindBlock(d.h, FIND_FIRST, &block), 0u);
  EXPECT_EQ(AddLine(d.h, id, 0), 0u);
}

TEST(DrawingStoreTest, EntitiesFindChangeDelete) {
  Drawing d;
  EntityHeader h{};
  alignas(8) unsigned char data[kMaxEntityData];
  EXPECT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_FIRST), 0u);  // empty list
  const uint32_t a = AddLine(d.h, 0, 0);
  const uint32_t b = AddLine(d.h, 0, 10);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // No find has succeeded yet, so h marks no entity to step back from, although the list now holds
  // two.
  EXPECT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_PREVIOUS), 0u);
  EXPECT_EQ(DeleteEntity(d.h, nullptr, a), 1);
  // Deletion marks the entity rather than removing it: FIND_FIRST still returns a, with deleted
  // set to 1.
  ASSERT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_FIRST), a);
  EXPECT_EQ(h.deleted, 1u);
  LineData line;
  std::memcpy(&line, data, sizeof line);
  line.end.x = 42;
  // h still describes a from the find above, which is how the change reaches the right entity. The
  // end point moves from x = 1 to 42.
  EXPECT_EQ(ChangeEntity(d.h, nullptr, &h, &line), 1);  // a deleted entity can be changed
  ASSERT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_NEXT), b);
  EXPECT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_NEXT), 0u);
  h.id = a;
  ASSERT_EQ(FindEntity(d.h, nullptr, &h, data, FIND_BY_ID), a);
  std::memcpy(&line, data, sizeof line);
  EXPECT_EQ(line.end.x, 42);
  // A kind mismatch changes nothing.
  h.kind = ENT_POINT;
  line.end.x = 7;
  EXPECT_EQ(ChangeEntity(d.h, nullptr, &h, &line), 0);
  // The find also rewrites h.kind, which was set to ENT_POINT for the refused change, so the last
  // check sees the stored kind.
  h.id = a;
  FindEntity(d.h, nullptr, &h, data, FIND_BY_ID);
  std::memcpy(&line, data, sizeof line);
  EXPECT_EQ(line.end.x, 42);
  EXPECT_EQ(h.kind, ENT_LINE);
  // Unknown kinds and null handles.
  h.kind = 4;
  EXPECT_EQ(AddEntity(d.h, 0, &h, data), 0u);
  EXPECT_EQ(AddEntity(nullptr, 0, &h, data), 0u);
  EXPECT_EQ(BlockCount(nullptr), -1);
}

TEST(DrawingStoreTest, ExactFitEnlargesFirst) {
  Drawing d;
  ASSERT_EQ(EntityListCapacity(d.h, 0), 65536u);
  // 498 lines (128 bytes each with the header) and 16 points (104) leave exactly one line's 128.
  for (int i = 0; i < 498; ++i) ASSERT_NE(AddLine(d.h, 0, i), 0u);
  EntityHeader h{};
  h.kind = ENT_POINT;
  PointData point{};
  for (int i = 0; i < 16; ++i) ASSERT_NE(AddEntity(d.h, 0, &h, &point), 0u);
  EXPECT_EQ(EntityListCapacity(d.h, 0), 65536u);
  // 498 * 128 + 16 * 104 = 65408, so this line would end exactly at 65536. The store grows all the
  // same before adding it, to at least 131072 bytes.
  ASSERT_NE(AddLine(d.h, 0, 1000), 0u);
  EXPECT_GE(EntityListCapacity(d.h, 0), 2u * 65536u);
  // Offsets and contents stayed valid across the growth.
  alignas(8) unsigned char data[kMaxEntityData];
  ASSERT_NE(FindEntity(d.h, nullptr, &h, data, FIND_LAST), 0u);
  LineData line;
  std::memcpy(&line, data, sizeof line);
  EXPECT_EQ(line.start.x, 1000);
  // This is the offset of the 16th point, the entity just before the line: 63744 + 1560 = 65304.
  EXPECT_EQ(h.previousOffset, 498u * 128u + 15u * 104u);
}

TEST(DrawingStoreTest, DimensionSharesIdWithItsBlock) {
  Drawing d;
  TextStyleRecord style{};
  CopyName(style.name, kNameSize, "STANDARD");
  DimStyleRecord dim{};
  CopyName(dim.name, kNameSize, "ISO");
  dim.textStyleId = AddTableEntry(d.h, TAB_STYLE, &style);
  const uint32_t dimStyle = AddTableEntry(d.h, TAB_DIMSTYLE, &dim);
  EntityHeader h{};
  h.kind = ENT_DIMENSION;
  DimensionData data{};
  data.extLine2Origin = {100, 0, 0};
  data.dimLinePoint = {50, 20, 0};
  data.dimStyleId = dimStyle;
  const uint32_t id = AddEntity(d.h, 0, &h, &data);
  ASSERT_NE(id, 0u);
  BlockRecord block{};
  CopyName(block.name, kNameSize, "*D1");
  EXPECT_EQ(FindBlock(d.h, FIND_BY_NAME, &block), id);
  alignas(8) unsigned char out[kMaxEntityData];
  ASSERT_EQ(FindEntity(d.h, nullptr, &h, out, FIND_FIRST), id);
  DimensionData stored;
  std::memcpy(&stored, out, sizeof stored);
  EXPECT_EQ(stored.blockId, id);
  // Its graphics follow with the next ids: two points, the line, the text, two extension lines.
  EntityHeader g{};
  ASSERT_EQ(FindEntity(d.h, "*D1", &g, out, FIND_FIRST), id + 1);
  EXPECT_EQ(g.kind, ENT_POINT);
  // No style, or E1 = E2: no block.
  data.dimStyleId = 9999;
  EXPECT_NE(AddEntity(d.h, 0, &h, &data), 0u);
  data.dimStyleId = dimStyle;
  data.extLine2Origin = data.extLine1Origin;
  EXPECT_NE(AddEntity(d.h, 0, &h, &data), 0u);
  // The last two dimensions were stored, but *D1 is still the one block.
  EXPECT_EQ(BlockCount(d.h), 1);
}

TEST(DrawingStoreTest, VerticesSurviveTheCallersFree) {
  Drawing d;
  auto vertices = std::make_unique<PolylineVertex[]>(3);
  for (int i = 0; i < 3; ++i) vertices[static_cast<size_t>(i)] = {i + 1.0, i + 1.0, 0, {}, 0.5, 0};
  EntityHeader h{};
  h.kind = ENT_POLYLINE;
  PolylineData p{vertices.get(), 3, 1};
  ASSERT_NE(AddEntity(d.h, 0, &h, &p), 0u);
  // Adding has to copy the vertices. Had the store kept the caller's pointer, the reads below
  // would touch freed memory.
  vertices.reset();
  alignas(8) unsigned char out[kMaxEntityData];
  ASSERT_NE(FindEntity(d.h, nullptr, &h, out, FIND_FIRST), 0u);
  PolylineData stored;
  std::memcpy(&stored, out, sizeof stored);
  ASSERT_EQ(stored.vertexCount, 3u);
  EXPECT_EQ(stored.vertices[2].x, 3.0);
  EXPECT_EQ(stored.vertices[0].bulge, 0.5);
}

}  // namespace
}  // namespace durvane

#include "drawing_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "model_fixture.h"

namespace durvane {
namespace {

LayerRecord Layer(const char* name, uint32_t lineType) {
  LayerRecord r{};
  CopyName(r.name, kNameSize, name);
  r.colour = 7;
  r.lineTypeId = lineType;
  return r;
}

TEST(DxfDrawingTest, StoreLifeAndCurrentSettings) {
  DxfDrawing d;
  EXPECT_EQ(d.IsOpen(), 0);
  EXPECT_EQ(d.AddLine(0, 0, 1, 1), 0u);
  ASSERT_EQ(d.Create(), 1);
  const DrawingHandle store = d.Store();
  EXPECT_EQ(d.Create(), 0);  // one store at a time, the first kept
  EXPECT_EQ(d.Store(), store);

  LineTypeRecord dashed{};
  CopyName(dashed.name, kNameSize, "DASHED");
  const uint32_t dashedId = d.AddLineType(dashed);
  const uint32_t walls = d.AddLayer(Layer("WALLS", dashedId));
  ASSERT_NE(walls, 0u);
  ASSERT_EQ(d.SetLineType("DASHED"), 1);
  EXPECT_EQ(d.SetLineType("NONE"), 0);
  // A layer made current resets the line type to by layer; an unknown one changes nothing.
  ASSERT_EQ(d.SetLayer("WALLS"), 1);
  ASSERT_EQ(d.SetLineType("DASHED"), 1);
  EXPECT_EQ(d.SetLayer("NOSUCH"), 0);
  d.SetColour(3);
  d.SetThickness(0.5);
  EXPECT_EQ(d.SetLineTypeScale(2), 1.0);
  const uint32_t dashedLine = d.AddLine(0, 0, 1, 1);
  ASSERT_EQ(d.SetLayer("WALLS"), 1);
  const uint32_t plainLine = d.AddLine(1, 1, 2, 2);
  EntityHeader h{};
  alignas(8) unsigned char data[kMaxEntityData];
  ASSERT_EQ(d.FindEntity(FIND_FIRST, &h, data, nullptr), dashedLine);
  EXPECT_EQ(h.layerId, walls);
  EXPECT_EQ(h.lineTypeId, dashedId);
  EXPECT_EQ(h.colour, 3);
  EXPECT_EQ(h.thickness, 0.5);
  EXPECT_EQ(h.lineTypeScale, 2);
  ASSERT_EQ(d.FindEntity(FIND_NEXT, &h, data, nullptr), plainLine);
  EXPECT_EQ(h.lineTypeId, 0u);

  // The active block: 0 always, an unknown id refused and the block kept.
  BlockRecord b{};
  CopyName(b.name, kNameSize, "PART");
  const uint32_t part = d.AddBlock(b, nullptr);
  ASSERT_EQ(d.SetActiveBlock(part), 1);
  EXPECT_EQ(d.SetActiveBlock(part + 1000), 0);
  EXPECT_EQ(d.GetActiveBlock(), part);
  EXPECT_EQ(d.SetActiveBlockByName("NOSUCH"), 0);
  d.AddCircle(0, 0, 1);
  EXPECT_EQ(fixture::Dump(store, "PART").size(), 1u);
  EXPECT_EQ(d.SetActiveBlock(0), 1);

  // Text at a point: alignment there too, justification 0; the vertices are the store's.
  const uint32_t text = d.AddTextAt("A", 3, 4, 2.5, 0, 1);
  ASSERT_NE(text, 0u);
  auto vertices = std::make_unique<PolylineVertex[]>(2);
  vertices[0] = {1, 2, 0, {}, 0, 0};
  vertices[1] = {3, 4, 0, {}, 0.5, 0};
  const uint32_t poly = d.AddPolyline(vertices.get(), 2, 0);
  vertices.reset();
  ASSERT_NE(poly, 0u);
  for (uint32_t id = d.FindEntity(FIND_FIRST, &h, data, nullptr); id;
       id = d.FindEntity(FIND_NEXT, &h, data, nullptr)) {
    if (id == text) {
      const auto* t = reinterpret_cast<TextData*>(data);
      EXPECT_EQ(t->alignment.x, 3);
      EXPECT_EQ(t->alignment.y, 4);
      EXPECT_EQ(t->justification, 0);
    }
    if (id == poly) {
      const auto* p = reinterpret_cast<PolylineData*>(data);
      EXPECT_EQ(p->vertices[1].x, 3);
      EXPECT_EQ(p->vertices[1].bulge, 0.5);
    }
  }

  // After Destroy nothing reaches a store until the next Create.
  ASSERT_EQ(d.Destroy(), 1);
  EXPECT_EQ(d.IsOpen(), 0);
  EXPECT_EQ(d.AddLine(0, 0, 1, 1), 0u);
  EXPECT_EQ(d.SetLayer("WALLS"), 0);
  EXPECT_EQ(d.FindEntity(FIND_FIRST, &h, data, nullptr), 0u);
  EXPECT_EQ(d.InitView(0, 0, 10, 10), 0);
  EXPECT_EQ(d.GetZoom(), 0);
  EXPECT_EQ(d.Destroy(), 0);
  ASSERT_EQ(d.Create(), 1);
  EXPECT_NE(d.AddLine(0, 0, 1, 1), 0u);
}

TEST(DxfDrawingTest, DimensionGetsItsBlockWithACurrentStyle) {
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  const uint32_t bare = d.AddDimension(0, 0, 100, 0, 50, 20, 0, "100");
  TextStyleRecord style{};
  CopyName(style.name, kNameSize, "STANDARD");
  DimStyleRecord iso{};
  CopyName(iso.name, kNameSize, "ISO");
  iso.textStyleId = d.AddTextStyle(style);
  iso.arrowSize = 2.5;
  iso.textHeight = 2.5;
  iso.textPlacement = 1;
  ASSERT_NE(d.AddDimStyle(iso), 0u);
  ASSERT_EQ(d.SetDimStyle("ISO"), 1);
  const uint32_t styled = d.AddDimension(0, 0, 100, 0, 50, 20, 0, "100");
  BlockRecord b{};
  CopyName(b.name, kNameSize, "*D1");
  EXPECT_EQ(FindBlock(d.Store(), FIND_BY_NAME, &b), styled);
  EntityHeader h{};
  alignas(8) unsigned char data[kMaxEntityData];
  ASSERT_EQ(d.FindEntity(FIND_FIRST, &h, data, nullptr), bare);
  EXPECT_EQ(reinterpret_cast<DimensionData*>(data)->blockId, 0u);
  EXPECT_EQ(BlockCount(d.Store()), 1);
}

struct Fit {
  const char* name;
  std::vector<std::vector<double>> lines;  // x1, y1, x2, y2
  int32_t width, height;
  double zoom, originX, originY, rightX, topY;
};

TEST(DrawingViewTest, MappingAndZoomExtents) {
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  ASSERT_EQ(d.InitView(0, 0, 800, 600), 1);
  EXPECT_EQ(d.GetZoom(), 1.0);
  ViewState v{};
  ASSERT_EQ(d.GetView(&v), 1);
  EXPECT_EQ(PixelX(v, 10), 200);
  EXPECT_EQ(PixelY(v, 5), 500);
  // Wild coordinates saturate instead of overflowing.
  EXPECT_EQ(PixelX(v, 1e300), INT32_MAX);
  EXPECT_EQ(PixelY(v, 1e300), 600 - INT32_MAX);
  EXPECT_EQ(PixelY(v, -1e300), INT32_MAX);
  EXPECT_EQ(PixelX(v, -1e300), INT32_MIN);

  const std::vector<Fit> fits = {
      {"0..100 by 0..50",
       {{0, 0, 100, 0}, {0, 50, 100, 50}},
       420,
       220,
       0.2,
       -2.5,
       -2.5,
       102.5,
       52.5},
      {"negative range", {{-200, -50, -100, -10}}, 420, 220, 0.2, -202.5, -57.5, -97.5, -2.5},
      // Flat: the width alone decides; a single point keeps zoom 1 centred on it.
      {"flat", {{0, 5, 100, 5}}, 420, 220, 0.2, -2.5, -22.5, 102.5, 32.5},
      {"a point", {{10, 10, 10, 10}}, 400, 200, 1, 0, 5, 20, 15},
  };
  for (const Fit& f : fits) {
    SCOPED_TRACE(f.name);
    DxfDrawing fit;
    ASSERT_EQ(fit.Create(), 1);
    for (const auto& l : f.lines) fit.AddLine(l[0], l[1], l[2], l[3]);
    ASSERT_EQ(fit.InitView(0, 0, f.width, f.height), 1);
    ASSERT_EQ(fit.ZoomExtents(), 1);
    ASSERT_EQ(fit.GetView(&v), 1);
    EXPECT_NEAR(v.zoom, f.zoom, 1e-12);
    EXPECT_NEAR(v.originX, f.originX, 1e-9);
    EXPECT_NEAR(v.originY, f.originY, 1e-9);
    EXPECT_NEAR(v.rightX, f.rightX, 1e-9);
    EXPECT_NEAR(v.topY, f.topY, 1e-9);
  }

  // Arcs and texts have no extents: the view stays as it was.
  DxfDrawing arcs;
  ASSERT_EQ(arcs.Create(), 1);
  arcs.AddArc(5, 5, 3, 0, 90);
  arcs.AddTextAt("T", 1, 1, 2, 0, 1);
  ASSERT_EQ(arcs.InitView(0, 0, 800, 600), 1);
  double box[4];
  EXPECT_FALSE(DrawingExtents(arcs.Store(), box));
  EXPECT_EQ(arcs.ZoomExtents(), 0);
  ASSERT_EQ(arcs.GetView(&v), 1);
  EXPECT_EQ(v.zoom, 1);
  EXPECT_EQ(v.originX, 0);
}

// An INSERT's box is its block's, scaled and moved (rotation ignored); a dimension's its own.
TEST(DrawingViewTest, EntityBoundsOfInsertsAndDimensions) {
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  BlockRecord b{};
  CopyName(b.name, kNameSize, "PART");
  const uint32_t part = d.AddBlock(b, nullptr);
  ASSERT_EQ(d.SetActiveBlock(part), 1);
  d.AddCircle(1, 1, 1);
  ASSERT_EQ(d.SetActiveBlock(0), 1);
  d.AddInsert(part, 10, 20, -2, 3, 45);
  double box[4];
  ASSERT_TRUE(DrawingExtents(d.Store(), box));
  EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{26, 6, 20, 10}));
  d.AddDimension(0, 0, 100, 0, 50, 30, 0, "100");
  ASSERT_TRUE(DrawingExtents(d.Store(), box));
  EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{30, 0, 0, 100}));
}

// Blocks that insert themselves or each other are measured as they are drawn, once each: a
// block inside itself adds nothing, and a block reached by many INSERTs is not walked again.
TEST(DrawingViewTest, BlocksInsertingEachOtherAreMeasuredOnce) {
  const std::vector<std::string> line = {"0", "LINE", "10", "0", "20", "0", "11", "1", "21", "1"};
  std::vector<std::string> self = {"0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "2", "A"};
  self.insert(self.end(), line.begin(), line.end());
  self.insert(self.end(),
              {"0",  "INSERT", "2", "A",      "10", "5",      "0", "INSERT",  "2", "A",
               "20", "5",      "0", "ENDBLK", "0",  "BLOCK",  "2", "B",       "0", "INSERT",
               "2",  "C",      "0", "ENDBLK", "0",  "BLOCK",  "2", "C",       "0", "INSERT",
               "2",  "B",      "0", "ENDBLK", "0",  "ENDSEC", "0", "SECTION", "2", "ENTITIES",
               "0",  "INSERT", "2", "A",      "0",  "INSERT", "2", "B",       "0", "ENDSEC",
               "0",  "EOF"});
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<double> box;  // top, left, bottom, right
  } rows[] = {
      {"a block inserting itself twice", self, {1, 0, 0, 1}},
      // 10^29 instances of B0's line: the 29th level spans 9 · 29 + 1 in X.
      {"thirty levels of ten INSERTs", fixture::InsertChain(30, 10, line), {1, 0, 0, 262}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::TempDxf file(row.lines);
    DxfDrawing d;
    ASSERT_EQ(d.Create(), 1);
    ASSERT_EQ(d.Load(file.path(), nullptr), 1);
    double box[4];
    ASSERT_TRUE(DrawingExtents(d.Store(), box));
    EXPECT_EQ(std::vector<double>(box, box + 4), row.box);
    ASSERT_EQ(d.InitView(0, 0, 800, 600), 1);
    EXPECT_EQ(d.ZoomExtents(), 1);
  }
}

TEST(DrawingViewTest, SetZoomKeepsTheCentre) {
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  ASSERT_EQ(d.InitView(0, 0, 801, 601), 1);  // half sizes truncate to 400 and 300 pixels
  ViewState before{};
  ASSERT_EQ(d.GetView(&before), 1);
  before.originX = 3;
  before.originY = -7;
  ASSERT_EQ(d.SetView(before), 1);
  ASSERT_EQ(d.GetView(&before), 1);
  ASSERT_EQ(d.SetZoom(2.0), 1);
  ViewState after{};
  ASSERT_EQ(d.GetView(&after), 1);
  EXPECT_EQ(after.zoom, 2.0);
  // The drawing point at the centre pixel stays; the visible width halves.
  EXPECT_DOUBLE_EQ(before.originX + 400 / 20.0, after.originX + 400 / 40.0);
  EXPECT_DOUBLE_EQ(before.originY + 300 / 20.0, after.originY + 300 / 40.0);
  EXPECT_DOUBLE_EQ(after.rightX - after.originX, (before.rightX - before.originX) / 2);
  EXPECT_EQ(d.SetZoom(0), 0);
  EXPECT_EQ(d.SetZoom(NAN), 0);
}

// The operator's rectangle in whole drawing units, truncated toward zero as the window does, and
// the pan that makes the drawing follow the mouse.
TEST(DrawingViewTest, RectangleAndPan) {
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  ASSERT_EQ(d.InitView(0, 0, 800, 600), 1);
  ViewState v{};
  ASSERT_EQ(d.GetView(&v), 1);
  ASSERT_EQ(d.SetView(v), 1);  // derives topY = 30
  ASSERT_EQ(d.GetView(&v), 1);
  int32_t r[4];
  ASSERT_TRUE(RectangleInDrawing(v, {100, 100, 300, 250}, r));
  EXPECT_EQ(std::vector<int32_t>(r, r + 4), (std::vector<int32_t>{5, 17, 15, 25}));
  v.originX = -10.7, v.originY = -3.2;
  ASSERT_EQ(d.SetView(v), 1);
  ASSERT_EQ(d.GetView(&v), 1);
  ASSERT_TRUE(RectangleInDrawing(v, {100, 100, 300, 250}, r));
  EXPECT_EQ(std::vector<int32_t>(r, r + 4), (std::vector<int32_t>{-5, 13, 5, 21}));
  // A click or a drag of 4 square pixels is no rectangle.
  EXPECT_FALSE(RectangleInDrawing(v, {100, 100, 100, 100}, r));
  EXPECT_FALSE(RectangleInDrawing(v, {100, 100, 102, 102}, r));
  EXPECT_EQ(std::vector<int32_t>(r, r + 4), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(RectangleInDrawing(v, {100, 100, 105, 101}, r));

  PanView(v, 20, -10);
  EXPECT_DOUBLE_EQ(v.originX, -11.7);
  EXPECT_DOUBLE_EQ(v.originY, -3.7);
}

// A block first reached beyond the nesting limit is measured whole where it is inserted directly.
TEST(DrawingViewTest, ABlockCutDeepIsMeasuredWholeNearTheTop) {
  const std::vector<std::string> line = {"0", "LINE", "10", "0", "20", "0", "11", "1", "21", "1"};
  std::vector<std::string> l = fixture::InsertChain(33, 1, line);
  l.insert(l.end() - 4, {"0", "INSERT", "2", "B1", "10", "-1000"});
  fixture::TempDxf file(l);
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  ASSERT_EQ(d.Load(file.path(), nullptr), 1);
  double box[4];
  ASSERT_TRUE(DrawingExtents(d.Store(), box));
  EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{1, -1000, 0, -999}));
}

}  // namespace
}  // namespace durvane

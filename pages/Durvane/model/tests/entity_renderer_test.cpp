/*
 * Draws entities and whole stores into a device that only records the calls, then checks pixels,
 * boxes, arc ends, polygons and texts against worked-out positions. Scene supplies a drawing with
 * a fixed view and helpers for layers and line types; Recorder takes the place of the screen. Some
 * tests hand one entity straight to DisegnaEnte, others fill the store and let DisegnaEnti walk
 * it. Solid circles and arcs reach the device as single calls, while lines and dashed curves
 * arrive pixel by pixel, which is why the recorder keeps them apart.
 */
#include "entity_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drawing_object.h"
#include "model_fixture.h"

namespace durvane {
namespace {

// Records what the renderer asks of its device.
class Recorder : public RenderDevice {
 public:
  // The map is keyed by position, so a pixel set twice counts once and keeps the later colour.
  void SetPixel(int32_t x, int32_t y, Rgb colour) override { pixels[{x, y}] = colour; }
  void MoveTo(int32_t x, int32_t y) override { moves.push_back({x, y}); }
  void LineTo(int32_t x, int32_t y, Rgb) override { lines.push_back({x, y}); }
  void Ellipse(const ViewRect& box, Rgb) override { ellipses.push_back(box); }
  // The bounding box is dropped; the tests look at the start and end points alone.
  void Arc(const ViewRect&, int32_t sx, int32_t sy, int32_t ex, int32_t ey, Rgb) override {
    arcs.push_back({sx, sy, ex, ey});
  }
  void Polygon(const int32_t corners[4][2], Rgb colour) override {
    std::vector<int32_t> c;
    for (int i = 0; i < 4; ++i) c.push_back(corners[i][0]), c.push_back(corners[i][1]);
    polygons.push_back(c);
    polygonColour = colour;
  }
  // Text heights depend on this: 50 pixels become 50 × 96 / 72, rounded to 67.
  int VerticalDpi() const override { return 96; }
  // Half the height a character wide.
  void MeasureText(std::string_view text, const TextFont& font, int& width, int& height) override {
    // Font heights arrive negative, hence abs. A fixed rule in place of real font metrics keeps
    // the expected anchors the same on each machine.
    height = std::abs(font.height);
    width = static_cast<int>(text.size()) * height / 2;
  }
  void DrawText(std::string_view text, const TextFont& font, int32_t x, int32_t y, TextAlign align,
                Rgb) override {
    texts.push_back({std::string(text), font.height, font.width, font.escapement, x, y, align});
  }
  bool Set(int32_t x, int32_t y) const { return pixels.count({x, y}) != 0; }

  // The expected rows fill this by position, so the order of the members matters.
  struct Text {
    std::string text;
    int height, width, escapement;
    int32_t x, y;
    TextAlign align;
  };
  std::vector<Text> texts;

  std::map<std::pair<int32_t, int32_t>, Rgb> pixels;
  std::vector<std::pair<int32_t, int32_t>> moves, lines;
  std::vector<ViewRect> ellipses;
  std::vector<std::vector<int32_t>> arcs, polygons;
  Rgb polygonColour{};
};

bool Same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// An 800 × 600 view at 20 pixels a unit: (x, y) lands on pixel (20x, 600 − 20y).
struct Scene {
  Scene() {
    d.Create();
    d.InitView(0, 0, 800, 600);
    ViewState v{};
    d.GetView(&v);
    d.SetView(v);
    d.GetView(&view);
  }
  // Positive elements are dashes and negative ones gaps, in drawing units. The names run LT1, LT2
  // and so on in order of creation, and one test selects LT1 by name.
  uint32_t LineType(std::vector<double> elements, double length) {
    LineTypeRecord lt{};
    CopyName(lt.name, kNameSize, ("LT" + std::to_string(++count)).c_str());
    lt.elementCount = static_cast<uint16_t>(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) lt.elements[i] = elements[i];
    lt.patternLength = length;
    return d.AddLineType(lt);
  }
  // A header of colour 7 on a new line type of those elements.
  EntityHeader Dashed(uint16_t kind, std::vector<double> elements, double length) {
    EntityHeader h{};
    h.kind = kind;
    h.colour = 7;
    h.lineTypeScale = 1;
    h.lineTypeId = LineType(std::move(elements), length);
    return h;
  }
  uint32_t Layer(const char* name, int16_t colour) {
    // CONTINUOUS is created with the first layer and shared by later ones; 0 means that it does
    // not exist yet.
    if (!solid) {
      LineTypeRecord lt{};
      CopyName(lt.name, kNameSize, "CONTINUOUS");
      solid = d.AddLineType(lt);
    }
    LayerRecord l{};
    CopyName(l.name, kNameSize, name);
    l.colour = colour;
    l.lineTypeId = solid;
    return d.AddLayer(l);
  }
  void Draw(Recorder& r) { DisegnaEnti(d.Store(), r); }

  DxfDrawing d;
  ViewState view{};
  int count = 0;
  uint32_t solid = 0;
};

TEST(EntityRendererTest, ColoursLayersAndBlocks) {
  Scene s;
  const uint32_t off = s.Layer("OFF", -3), red = s.Layer("RED", 1);
  ASSERT_NE(off, 0u);
  struct Row {
    const char* name;
    uint32_t layer;
    uint16_t colour;
    bool drawn;
    int index;
  };
  const std::vector<Row> rows = {
      {"by layer on a switched-off layer", off, 256, false, 0},
      {"own colour on a switched-off layer", off, 5, false, 0},
      {"by layer", red, 256, true, 1},
      {"own colour", red, 5, true, 5},
      {"300 on a missing layer: white", 999, 300, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntityHeader h{};
    h.kind = ENT_LINE;
    h.layerId = row.layer;
    h.colour = static_cast<int16_t>(row.colour);
    int index = -1;
    // The function returns whether the entity is drawn at all and gives the palette index through
    // its last argument. The index is compared only for rows that are drawn.
    EXPECT_EQ(EntityColour(s.d.Store(), h, index), row.drawn);
    if (row.drawn) {
      EXPECT_EQ(index, row.index);
    }
  }
  // A by-block entity takes its INSERT's colour; an off layer's line draws nothing.
  BlockRecord b{};
  CopyName(b.name, kNameSize, "B");
  const uint32_t block = s.d.AddBlock(b, nullptr);
  // The line goes into the block while that is active. Block 0 has to be active again before
  // AddInsert, or the INSERT would land inside its own block.
  s.d.SetActiveBlock(block);
  s.d.SetColour(COLOR_BYBLOCK);
  s.d.AddLine(1, 1, 2, 1);
  s.d.SetActiveBlock(0);
  s.d.SetColour(1);
  s.d.AddInsert(block, 0, 0, 1, 1, 0);
  ASSERT_EQ(s.d.SetLayer("OFF"), 1);
  s.d.SetColour(3);
  s.d.AddLine(0, 5, 10, 5);
  Recorder r;
  s.Draw(r);
  // The block's line from (1, 1) to (2, 1) covers x 20 to 40 on row 580, so (30, 580) lies on it
  // and must have the INSERT's colour 1. The line on layer OFF would pass through (100, 500).
  ASSERT_TRUE(r.Set(30, 580));
  EXPECT_TRUE(Same(r.pixels[{30, 580}], AciPalette[1]));
  EXPECT_FALSE(r.Set(100, 500));
}

TEST(EntityRendererTest, LinePixelsClippedToTheWindow) {
  Scene s;
  Recorder r;
  LineaPixel(s.view, r, AciPalette[7], -50, 10, 900, 10);
  EXPECT_EQ(r.pixels.size(), 801u);  // 0 … 800: the right edge too
  r.pixels.clear();
  // A line without length sets no pixel, not even its own point.
  LineaPixel(s.view, r, AciPalette[7], 5, 5, 5, 5);
  EXPECT_TRUE(r.pixels.empty());
  LineaPixel(s.view, r, AciPalette[7], 10, 20, 12, 0);  // steep, from its upper end
  // Steep lines step by row: y from 0 to 20 gives 21 pixels, both ends included.
  EXPECT_EQ(r.pixels.size(), 21u);
  EXPECT_TRUE(r.Set(12, 0));
  EXPECT_TRUE(r.Set(10, 20));
}

TEST(EntityRendererTest, DashedLines) {
  struct Row {
    const char* name;
    std::vector<double> elements;
    double patternLength, scale, length;
    std::vector<std::pair<int, int>> set, unset;  // pixel x ranges on y = 400
  };
  // At 20 pixels a unit the 2.5-unit line is 50 pixels long and a pattern of 1 takes 20. The
  // 0.8-unit line has 16 pixels, less than one pattern. A line type scale of 0.2 shrinks the
  // pattern to 4 pixels, below the limit of 5.
  const std::vector<Row> rows = {
      // 2.5 patterns: 0.25 solid at each end, the dashes centred between.
      {"2.5 patterns", {0.5, -0.5}, 1, 1, 2.5, {{0, 10}, {20, 30}, {40, 50}}, {{11, 19}, {31, 39}}},
      {"shorter than its pattern: solid", {0.5, -0.5}, 1, 1, 0.8, {{0, 16}}, {}},
      {"pattern under 5 pixels: solid", {0.5, -0.5}, 1, 0.2, 2.5, {{0, 50}}, {}},
      {"all elements 0: solid", {0, 0}, 1, 1, 2.5, {{0, 50}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    EntityHeader h{};
    h.kind = ENT_LINE;
    h.colour = 7;
    h.lineTypeScale = row.scale;
    h.lineTypeId = s.LineType(row.elements, row.patternLength);
    const LineData l{{row.length, 10, 0}, {0, 10, 0}};  // drawn from its left end
    Recorder r;
    DisegnaEnte(s.d.Store(), s.view, r, h, &l, RenderPlacement{});
    for (auto [from, to] : row.set)
      for (int x = from; x <= to; ++x) EXPECT_TRUE(r.Set(x, 400)) << x;
    for (auto [from, to] : row.unset)
      for (int x = from; x <= to; ++x) EXPECT_FALSE(r.Set(x, 400)) << x;
  }
}

// A dashed circle whose circumference is not finite under its blocks' scales (a zero radius
// times an infinite scale, or any radius) has no chords to count: it is drawn solid.
TEST(EntityRendererTest, DashedCircleWithoutFiniteCircumferenceIsSolid) {
  for (double radius : {0.0, 1.0}) {
    SCOPED_TRACE(radius);
    Scene s;
    const EntityHeader h = s.Dashed(ENT_CIRCLE, {0.5, -0.5}, 1);
    const CircleData c{{5, 5, 0}, radius};
    RenderPlacement placement;
    // 0 × infinity is NaN and 1 × infinity is infinite, so the two radii cover both ways of not
    // being finite.
    placement.scaleX = INFINITY;
    Recorder r;
    DisegnaEnte(s.d.Store(), s.view, r, h, &c, placement);
    EXPECT_EQ(r.ellipses.size(), 1u);
  }
}

TEST(EntityRendererTest, CirclesArcsSolidsAndPolylines) {
  Scene s;
  const uint32_t dashed = s.LineType({0.5, -0.5}, 1);
  s.d.AddCircle(10, 10, 2);  // solid: the device's ellipse
  s.d.SetLineType("LT1");
  ASSERT_NE(dashed, 0u);
  s.d.AddCircle(20, 20, 2);  // dashed: chords walked here
  s.d.SetLineType(nullptr);
  // The bulge belongs to the arc from (10, 0) back to (0, 0), as vertices are stored in reverse.
  // Its size of 1 makes a half circle.
  const PolylineVertex v[2] = {{0, 0, 0, {}, 0, 0}, {10, 0, 0, {}, -1, 0}};
  s.d.AddPolyline(v, 2, 0);
  s.d.AddArc(30, 10, 5, 0, 90);
  const SolidData solid{{{1, 1, 0}, {2, 1, 0}, {1, 2, 0}, {2, 2, 0}}};
  EntityHeader h{};
  h.kind = ENT_SOLID;
  h.colour = 3;
  SolidData copy = solid;
  s.d.AddEntity(0, &h, &copy);
  Recorder r;
  s.Draw(r);
  ASSERT_EQ(r.ellipses.size(), 1u);
  EXPECT_EQ(r.ellipses[0].left, 160);
  EXPECT_EQ(r.ellipses[0].top, 360);
  EXPECT_EQ(r.ellipses[0].right, 240);
  EXPECT_EQ(r.ellipses[0].bottom, 440);
  // The dashed circle's pixels lie on it, and some of it is gap.
  size_t onCircle = 0;
  // The other shapes went to the device as ellipse, arc or polygon calls, so these pixels can only
  // come from the dashed circle. Its centre (20, 20) is pixel (400, 200) and its radius 40 pixels.
  for (const auto& [p, colour] : r.pixels) {
    const double d = std::hypot(p.first - 400, p.second - 200);
    EXPECT_NEAR(d, 40, 2);
    ++onCircle;
  }
  EXPECT_GT(onCircle, 100u);
  EXPECT_LT(onCircle, 251u);  // 2π·40 px around, less the gaps
  // A negative bulge turns clockwise: the screen's counter-clockwise arc runs from its end.
  // The arc goes counter-clockwise from its start angle.
  ASSERT_EQ(r.arcs.size(), 2u);
  EXPECT_EQ(r.arcs[0], (std::vector<int32_t>{0, 600, 200, 600}));
  // Centre (30, 10) and radius 5 put the start at (35, 10), pixel (700, 400), and the end at (30,
  // 15), pixel (600, 300).
  EXPECT_EQ(r.arcs[1], (std::vector<int32_t>{700, 400, 600, 300}));
  // The solid's corners in the order 1, 2, 4, 3.
  ASSERT_EQ(r.polygons.size(), 1u);
  EXPECT_EQ(r.polygons[0], (std::vector<int32_t>{20, 580, 40, 580, 40, 560, 20, 560}));
  EXPECT_TRUE(Same(r.polygonColour, AciPalette[3]));
}

// A dashed line reaching far outside the window is walked only where it shows.
TEST(EntityRendererTest, FarDashedLineStaysInTheWindow) {
  Scene s;
  const EntityHeader h = s.Dashed(ENT_LINE, {0.25, -0.25}, 0.5);
  // The line holds 4e12 patterns of 0.5 units, far too many to step through one by one. A pattern
  // is 10 pixels long, so it is still drawn dashed.
  const LineData l{{-1e12, 10, 0}, {1e12, 10, 0}};
  Recorder r;
  DisegnaEnte(s.d.Store(), s.view, r, h, &l, RenderPlacement{});
  // More than 300 pixels shows that dashes were drawn; fewer than the 801 of a full row shows that
  // gaps remain.
  EXPECT_GT(r.pixels.size(), 300u);
  EXPECT_LT(r.pixels.size(), 801u);
  for (const auto& [p, colour] : r.pixels) {
    EXPECT_GE(p.first, 0);
    EXPECT_LE(p.first, 800);
    EXPECT_EQ(p.second, 400);
  }
}

// Texts anchored by their justification, in the pixel height the view gives them.
// Blocks inserting each other reach every instance up to a limit per paint: 10^29 circles
// would never end, 1000 are all drawn.
TEST(EntityRendererTest, BlockInstancesStopAtTheLimitOfAPaint) {
  // Counts circles without storing them, since the larger case may draw a very great number.
  struct Circles : Recorder {
    void SetPixel(int32_t, int32_t, Rgb) override {}
    void Ellipse(const ViewRect&, Rgb) override { ++count; }
    uint64_t count = 0;
  };
  const std::vector<std::string> circle = {"0", "CIRCLE", "10", "0", "20", "0", "40", "1"};
  const struct {
    int levels;
    uint64_t least, most;
  } rows[] = {{4, 1000, 1000}, {30, kMaxBlockEntities / 4, kMaxBlockEntities}};
  // Each level inserts the next ten times, so 4 levels give 10 × 10 × 10 = 1000 circles, and all
  // must appear. For 30 levels the count must come near the limit, at least a quarter of it,
  // without going over.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.levels);
    fixture::TempDxf file(fixture::InsertChain(row.levels, 10, circle));
    DxfDrawing d;
    ASSERT_EQ(d.Create(), 1);
    ASSERT_EQ(d.Load(file.path(), nullptr), 1);
    ASSERT_EQ(d.InitView(0, 0, 800, 600), 1);
    ASSERT_EQ(d.ZoomExtents(), 1);
    Circles device;
    DisegnaEnti(d.Store(), device);
    EXPECT_GE(device.count, row.least);
    EXPECT_LE(device.count, row.most);
  }
}

// The row number is the packed justification: 513 is 1 + 2 × 256, centred and at middle height.
// Justification 0 uses the insertion point and the others the alignment point. A fifth of the
// 67-pixel height moves 500 down to 513, and half of it moves 400 up to 367. The literal for %%c
// is split after \xD8 because the digits 25 would otherwise be read as part of the hex escape.
TEST(EntityRendererTest, TextAnchors) {
  struct Row {
    const char* name;
    const char* text;
    double height, rotation;
    uint16_t justification;
    std::vector<Recorder::Text> drawn;
    double widthFactor = 1;
  };
  // Insertion (5, 5) lands on pixel (100, 500), alignment (10, 10) on (200, 400); 2.5 units
  // are 50 pixels, 67 at 96 dots an inch; anchors to the nearest pixel.
  const std::vector<Row> rows = {
      {"0: bottom-left 20 % below the insertion point",
       "AB",
       2.5,
       0,
       0,
       {{"AB", -67, 33, 0, 100, 513, TextAlign::LeftBottom}}},
      {"257: centred, bottom on the alignment point",
       "AB",
       2.5,
       0,
       257,
       {{"AB", -67, 33, 0, 200, 400, TextAlign::CentreBottom}}},
      {"513: half its height up",
       "AB",
       2.5,
       0,
       513,
       {{"AB", -67, 33, 0, 200, 367, TextAlign::CentreTop}}},
      {"512 turned 90: half its height to the left",
       "AB",
       2.5,
       90,
       512,
       {{"AB", -67, 33, 900, 167, 400, TextAlign::LeftTop}}},
      {"codes replaced",
       "%%c25",
       2.5,
       0,
       256,
       {{"\xD8"
         "25",
         -67, 33, 0, 200, 400, TextAlign::LeftBottom}}},
      {"the style's last height for none",
       "AB",
       0,
       0,
       256,
       {{"AB", -67, 33, 0, 200, 400, TextAlign::LeftBottom}}},
      {"one pixel: not drawn", "AB", 0.05, 0, 0, {}},
      {"a wild width factor: the font's width saturated",
       "AB",
       2.5,
       0,
       0,
       {{"AB", -67, INT32_MAX, 0, 100, 513, TextAlign::LeftBottom}},
       1e300},
      {"a wild negative width factor",
       "AB",
       2.5,
       0,
       0,
       {{"AB", -67, INT32_MIN, 0, 100, 513, TextAlign::LeftBottom}},
       -1e300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    TextStyleRecord style{};
    CopyName(style.name, kNameSize, "STANDARD");
    // Used by the row whose own height is 0, which must therefore come out the same size as the
    // others.
    style.lastHeight = 2.5;
    const uint32_t standard = s.d.AddTextStyle(style);
    EntityHeader h{};
    h.kind = ENT_TEXT;
    h.colour = 7;
    TextData t{};
    t.insertion = {5, 5, 0};
    t.alignment = {10, 10, 0};
    t.height = row.height;
    t.rotation = row.rotation;
    t.widthFactor = row.widthFactor;
    t.justification = row.justification;
    t.styleId = standard;
    std::strcpy(t.text, row.text);
    Recorder r;
    DisegnaEnte(s.d.Store(), s.view, r, h, &t, RenderPlacement{});
    // A text of 0.05 units is one pixel high and is expected to leave the list empty, so the count
    // is checked before any entry.
    ASSERT_EQ(r.texts.size(), row.drawn.size());
    for (size_t i = 0; i < r.texts.size(); ++i) {
      const Recorder::Text &got = r.texts[i], &want = row.drawn[i];
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.escapement, want.escapement);
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.align, want.align);
    }
  }
}

}  // namespace
}  // namespace durvane

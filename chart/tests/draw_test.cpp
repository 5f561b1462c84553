/*
 * Checks the arithmetic of a drawing surface on numbers alone, with no window and nothing painted.
 * A test that needs pixels lays the surface out after setting its margins, and again when they
 * change, because the net rectangle comes from them; coordinates are then converted to pixels and
 * back within that rectangle. The stream section, the label callbacks, the zoom-out zone and the
 * walk over tick positions need no layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "chart/cartesian_draw.h"

namespace diagrex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A surface laid out on a 96-dpi device.
struct Surface : CCartesianDraw {
  Surface() : CCartesianDraw(nullptr) {}
  // The last pixel is one less than the size, so a width of 101 spans 100 pixels and a scale of 0
  // … 10 gets exactly 10 pixels per unit.
  void LayOut(int width, int height) { Layout({0, 0, width, height}, 96, 96); }
  mfc::CRect NetRect() const {
    mfc::CRect r;
    GetNetRectangle(r);
    return r;
  }
};

// Millimetres become whole pixels by dropping the fraction: 5 mm is 18.9 pixels and gives 18, 3 mm
// is 11.3 and takes 11 off the right edge.
TEST(Surface, MarginsPlaceTheNetRectangle) {
  Surface s;
  s.SetMargins(5, 2, 3, 4, 0);  // millimetres
  s.LayOut(400, 300);
  // Outer rectangle 0..399 × 0..299; 96 dpi is 3.78 pixels per millimetre.
  EXPECT_EQ(s.NetRect(), (mfc::CRect{18, 7, 399 - 11, 299 - 15}));

  s.SetMargins(-1, 10, -1, -1, 1);  // only the top changes, all become pixels
  double left, top, right, bottom;
  int inPixels;
  s.GetMargins(&left, &top, &right, &bottom, &inPixels);
  EXPECT_EQ((std::vector<double>{left, top, right, bottom}), (std::vector<double>{5, 10, 3, 4}));
  EXPECT_EQ(inPixels, 1);
  s.LayOut(400, 300);
  // The 5, 3 and 4 kept from before now count as pixels: 399 - 3 = 396 and 299 - 4 = 295.
  EXPECT_EQ(s.NetRect(), (mfc::CRect{5, 10, 396, 295}));
  s.GetMargins(nullptr, nullptr, nullptr, nullptr, nullptr);  // null pointers skipped

  int cx = 0, cy = 0;
  s.GetMinimumRectSize(&cx, &cy);
  EXPECT_EQ(cx, 5 + 3 + 40);
  EXPECT_EQ(cy, 10 + 4 + 40);
}

// Without margins the net area would be 399 × 299. Equal units make it 299 × 299, and the 100
// spare pixels are split between both sides, hence left at 50.
TEST(Surface, IsotropicScaleHasEqualPixelsPerUnit) {
  Surface s;
  s.SetMargins(0, 0, 0, 0, 1);
  s.SetScale(0, 10, 0, 10, 1);
  s.LayOut(400, 300);
  const mfc::CRect r = s.NetRect();
  EXPECT_EQ(r.right - r.left, r.bottom - r.top);  // shrunk on the wider axis
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.left, 50);
}

TEST(Surface, DeviceCoordinatesAreClampedAndRoundedAwayFromZero) {
  Surface s;
  s.SetMargins(0, 0, 0, 0, 1);
  s.LayOut(1025, 1025);  // net width 1024, height -1024: the products below are exact
  // 9000 / 1024 of the width would be pixel 9000 and is cut to 8192. NaN compares with nothing, so
  // it needs a defined answer of its own, the upper limit.
  const struct {
    double ix;
    int px;
  } cases[] = {{9000.0 / 1024, 8192}, {-8, -8192},  {2.5 / 1024, 3}, {-2.5 / 1024, -3},
               {kNaN, 8192},          {kInf, 8192}, {-kInf, -8192},  {1, 1024}};
  for (const auto& c : cases) {
    CPoint p;
    s.ItoP({c.ix, 0}, p);
    EXPECT_EQ(p.x, c.px) << c.ix;
    EXPECT_EQ(p.y, 1024);
  }
  CCoord back;
  // Y runs upwards from the bottom edge: pixel 256 lies 768 of 1024 above it, hence 0.75.
  s.PtoI({512, 256}, back);
  EXPECT_DOUBLE_EQ(back.x, 0.5);
  EXPECT_DOUBLE_EQ(back.y, 0.75);
}

TEST(Surface, StreamSectionRoundTrip) {
  Surface saved;
  // Given as left, top, right, bottom, but written with the bottom before the right: 7.5, 1, 3, 2.
  // Four different values make a swap show.
  saved.SetMargins(7.5, 1, 2, 3, 1);
  saved.SetLabelColors(0x0000FF, 0x00FF00);
  saved.SetCursorColors(0x123456, 0xFF00FF);
  std::ostringstream out;
  EXPECT_EQ(saved.SaveOntoStream(out), 1);
  EXPECT_EQ(out.str(),
            "DrawStart\r\n7.5\r\n1\r\n3\r\n2\r\n1\r\n255\r\n65280\r\n1193046\r\n16711935\r\n"
            "DrawEnd\r\n");

  Surface loaded;
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.LoadFromStream(in), 1);
  std::ostringstream again;
  loaded.SaveOntoStream(again);
  EXPECT_EQ(again.str(), out.str());

  // A wrong closing word, a wrong opening word and a value that is no number are each refused.
  for (const char* bad : {"DrawStart 1 2 3 4 0 0 0 0 0 DrawStop\r\n",
                          "Draw 1 2 3 4 0 0 0 0 0 DrawEnd\r\n", "DrawStart 1 2 x\r\n"}) {
    std::istringstream badIn(bad);
    EXPECT_EQ(loaded.LoadFromStream(badIn), 0) << bad;
  }
}

void Labeller(char* out, int size, double value, int decimals, unsigned long user) {
  // Fills the whole buffer, its last byte too: the library terminates the text.
  std::memset(out, 'x', static_cast<size_t>(size));
  out[0] = static_cast<char>('0' + user % 10);
  (void)value;
  (void)decimals;
}

TEST(Surface, LabelTextsFromTheCallbackOrTheFormatter) {
  Surface s;
  EXPECT_EQ(s.CallLabelFunctionX(2.5, 2), "2.50");
  s.SetLabelFunctionY(Labeller, 7);
  const std::string y = s.CallLabelFunctionY(1, 0);
  EXPECT_EQ(y.size(), 31u);
  EXPECT_EQ(y[0], '7');
  unsigned long user = 0;
  EXPECT_EQ(s.GetLabelFunctionY(&user), &Labeller);
  EXPECT_EQ(user, 7u);
  s.SetLabelFunctionY(nullptr, 9);  // a null callback clears the user word
  EXPECT_EQ(s.GetLabelFunctionY(&user), nullptr);
  EXPECT_EQ(user, 0u);
}

TEST(CartesianDraw, ScaleTransformsAndOrigin) {
  Surface s;
  EXPECT_FALSE(s.IsScaleValid());
  EXPECT_EQ(s.GetPointZone({0, 0}), ZoneOutside);  // no scale yet
  s.SetMargins(0, 0, 0, 0, 1);
  s.LayOut(101, 101);
  // The axes cross at zero when the range holds it, otherwise at the range's first value: -10 … -2
  // gives -10, not the nearer -2.
  const struct {
    double x0, x1, y0, y1, originX, originY;
  } origins[] = {{-5, 10, -1, 1, 0, 0}, {2, 10, 3, 9, 2, 3}, {-10, -2, 0, 5, -10, 0}};
  for (const auto& o : origins) {
    s.SetScale(o.x0, o.x1, o.y0, o.y1, 0);
    CCoord origin;
    s.GetAxesOrigin(origin);
    EXPECT_EQ(origin, (CCoord{o.originX, o.originY})) << o.x0 << ".." << o.x1;
  }
  s.SetScale(0, 10, -5, 5, 0);
  CPoint p;
  s.FtoP({5, 0}, p);
  EXPECT_EQ(p, (CPoint{50, 50}));
  CCoord back;
  s.PtoF({100, 0}, back);
  EXPECT_EQ(back, (CCoord{10, 5}));
  EXPECT_EQ(s.GetPointZone({50, 50}), ZoneGraph);
  EXPECT_EQ(s.GetGraphZone({11, 0}), ZoneOutside);
  EXPECT_EQ(s.ClosestCoordInGraph({-3, 7}), (CCoord{0, 5}));

  s.SetScaleX(10, 0);  // reversed: drawn mirrored, nothing is inside
  EXPECT_TRUE(s.IsScaleValid());
  EXPECT_FALSE(s.IsInsideX(5));
  s.SetScaleX(3, 3);
  EXPECT_FALSE(s.IsScaleValid());
  EXPECT_EQ(s.GetPointZone({50, 50}), ZoneOutside);
}

// The zone grows until the present scale takes the place in it that the given zone has in the
// scale. 4 … 6 is a fifth of 0 … 10, so the new width is 50, and it starts 0.4 of that before 0,
// at -20.
TEST(CartesianDraw, ZoomOutZone) {
  Surface s;
  s.SetScale(0, 10, 0, 10, 0);
  const struct {
    CZone given;
    int answer;
    CZone want;
  } cases[] = {
      {{4, 6, 4, 6}, 1, {-20, 30, -20, 30}},
      {{4, 4.05, 0, 10}, 1, {-400, 600, 0, 10}},  // a hundredth or less: 100 times
      {{4, 4, 0, 10}, 0, {4, 4, 0, 10}},          // empty: left as it is
      {{6, 4, 0, 10}, 0, {6, 4, 0, 10}},          // reversed
  };
  for (const auto& c : cases) {
    CZone zone = c.given;
    EXPECT_EQ(s.GetZoomOutZone(&zone), c.answer);
    EXPECT_NEAR(zone.xFrom, c.want.xFrom, 1e-9);
    EXPECT_NEAR(zone.xTo, c.want.xTo, 1e-9);
    EXPECT_NEAR(zone.yFrom, c.want.yFrom, 1e-9);
    EXPECT_NEAR(zone.yTo, c.want.yTo, 1e-9);
  }
  // A hundredfold zoom-out of a width of 2e29 would be 2e31 wide, so both ends are cut. The limit
  // is a float widened to double, not exactly 1e30, hence the casts.
  s.SetScale(-1e29, 1e29, 0, 10, 0);
  CZone huge{0, 1e25, 0, 10};
  ASSERT_EQ(s.GetZoomOutZone(&huge), 1);
  EXPECT_EQ(huge.xFrom, -static_cast<double>(1e30f));
  EXPECT_EQ(huge.xTo, static_cast<double>(1e30f));
}

std::vector<double> Steps(double origin, double lo, double hi, double step, StepReach reach,
                          int pixels = 400) {
  std::vector<double> at;
  ForEachStep(origin, lo, hi, step, reach, pixels, [&at](double x) { at.push_back(x); });
  return at;
}

TEST(ForEachStep, FromTheOriginOutwards) {
  using V = std::vector<double>;
  EXPECT_EQ(Steps(0, 0, 10, 2.5, StepReach::ToLimits), (V{0, 2.5, 5, 7.5, 10}));
  // A limit that misses a multiple by less than step / 512 keeps its tick.
  EXPECT_EQ(Steps(0, 0, 10 - 2.5 / 1024, 2.5, StepReach::ToLimits), (V{0, 2.5, 5, 7.5, 10}));
  // Short by 2.5 / 256, more than the 2.5 / 512 allowed, so the tick at 10 is lost.
  EXPECT_EQ(Steps(0, 0, 10 - 2.5 / 256, 2.5, StepReach::ToLimits), (V{0, 2.5, 5, 7.5}));
  // Positions above the origin come first, then those below; the origin and the limits themselves
  // are left out.
  EXPECT_EQ(Steps(0, -10, 10, 5, StepReach::InsideLimits), (V{5, -5}));  // grid
  EXPECT_EQ(Steps(2, 2, 10, 4, StepReach::ToLimits), (V{2, 6, 10}));
  // Steps that draw nothing, at once.
  for (double bad : {0.0, -1.0, kInf, kNaN, 1e-15})
    EXPECT_EQ(Steps(0, -10, 10, bad, StepReach::ToLimits), V{}) << bad;
  EXPECT_EQ(Steps(0, 0, 1000, 1, StepReach::ToLimits, 400), V{});  // 1000 positions on 400 px
  // Two positions per pixel still pass, and the origin makes it 801.
  EXPECT_EQ(Steps(0, 0, 800, 1, StepReach::ToLimits, 400).size(), 801u);
}

}  // namespace
}  // namespace diagrex

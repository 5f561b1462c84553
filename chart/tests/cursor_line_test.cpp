// The cursor's reading of a line in the read-out band, drawn offscreen.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <set>
#include <string>

#include "chart/cartesian_draw.h"
#include "chart/points_line.h"
#include "platform/mfc/device_context.h"

namespace diagrex {
namespace {

constexpr COLORREF kWordColour = 0x00FF00, kNumberColour = 0x0000FF, kBandOutside = 0xC0C0C0;

struct CursorReading : ::testing::Test {
  CursorReading() : image(400, 300, QImage::Format_RGB32), dc(image) {
    image.fill(mfc::ToQColor(kBandOutside).rgb());
    s.SetScale(0, 10, 0, 10, 0);
    s.SetColors(0xFFFFFF, kBandOutside);
    s.SetMargins(12, 8, 6, 12, 0);
    s.SetCursorColors(kWordColour, kNumberColour);
    line.SetLine(10, 0, 10, 0, 0);
    for (int i = 0; i <= 10; ++i) line.SetValue(i, i * 0.5);
    const mfc::CRect rect{0, 0, 400, 300};
    EXPECT_EQ(s.StartReDrawing(&dc, &rect), 1);
    s.GetCursorTextRect(band);
  }
  ~CursorReading() override { s.StopDrawing(); }
  int Count(COLORREF colour) const {
    int n = 0;
    const QRect box = band.ToQRect().intersected(image.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        n += image.pixel(x, y) == mfc::ToQColor(colour).rgb();
    return n;
  }
  QImage image;
  mfc::DeviceContext dc;
  CCartesianDraw s{nullptr};
  CPointsLine line;
  mfc::CRect band;
};

void Millimetres(char* out, int size, double value, int decimals, unsigned long) {
  std::snprintf(out, static_cast<size_t>(size), "%.*f mm", decimals, value);
}

TEST_F(CursorReading, WordsAndValuesInTheirColours) {
  line.SetCursorFormatText("speed @y at @x");
  s.ShowCursorText(3, line);
  const int words = Count(kWordColour), numbers = Count(kNumberColour);
  EXPECT_GT(words, 20);
  EXPECT_GT(numbers, 10);
  // One colour when there are no placeholders.
  line.SetCursorFormatText("no values here");
  s.ShowCursorText(3, line);
  EXPECT_EQ(Count(kNumberColour), 0);
  EXPECT_GT(Count(kWordColour), 20);
  // The line's own label function writes y: a longer text, more number pixels.
  line.SetCursorFormatText("@Y");
  s.ShowCursorText(3, line);
  const int plain = Count(kWordColour);  // colours differ: the value alone in the number colour
  const int bare = Count(kNumberColour);
  line.SetLabelFunction(Millimetres, 0);
  s.ShowCursorText(3, line);
  EXPECT_EQ(plain, 0);
  EXPECT_GT(Count(kNumberColour), bare);
  // Too wide for the band, or an empty format: the band stays clear.
  line.SetCursorFormatText(std::string(400, 'W'));
  s.ShowCursorText(3, line);
  EXPECT_EQ(Count(kWordColour) + Count(kNumberColour), 0);
  line.SetCursorFormatText("");
  s.ShowCursorText(3, line);
  EXPECT_EQ(Count(kWordColour) + Count(kNumberColour), 0);
}

std::set<double> asked;
int askedDecimals = -1;
void Recording(char* out, int size, double value, int decimals, unsigned long user) {
  asked.insert(value + static_cast<double>(user));
  askedDecimals = decimals;
  std::snprintf(out, static_cast<size_t>(size), "%g", value);
}

TEST_F(CursorReading, YLabelsInTheLineUnitsAndBack) {
  line.SetScaling(2, 1);
  line.SetDecimals(3);
  line.SetLabelFunction(Recording, 0);
  s.SetLabelFunctionY(Recording, 1000);
  asked.clear();
  EXPECT_EQ(s.DrawLabelsYOfLine(5, line), 1);
  EXPECT_EQ(asked, (std::set<double>{-0.5, 2, 4.5}));  // (y - 1) / 2 at 0, 5 and 10
  EXPECT_EQ(askedDecimals, 3);
  asked.clear();
  s.DrawLabelsY(5);  // the surface's own function and word again
  EXPECT_EQ(asked, (std::set<double>{1000, 1005, 1010}));
  EXPECT_EQ(s.DrawLabelsYOfLine(0, line), 0);
  line.SetScaling(0, 1);
  EXPECT_EQ(s.DrawLabelsYOfLine(5, line), 0);
}

}  // namespace
}  // namespace diagrex

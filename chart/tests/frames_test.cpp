#include "chart/frames.h"

#include <gtest/gtest.h>

#include <QImage>
#include <string>

namespace diagrex {
namespace {

// The image's pixels as letters: W white, G gray, K black, A and B the frame's colours, . the
// ground.
std::string Letters(const QImage& image) {
  std::string rows;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      switch (image.pixel(x, y) & 0xFFFFFFu) {
        case 0xFFFFFF:
          rows += 'W';
          break;
        case 0x808080:
          rows += 'G';
          break;
        case 0x000000:
          rows += 'K';
          break;
        case 0xFF0000:
          rows += 'A';
          break;
        case 0x0000FF:
          rows += 'B';
          break;
        default:
          rows += '.';
      }
    }
    rows += '\n';
  }
  return rows;
}

QImage Ground(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(0, 200, 0));
  return image;
}

TEST(Frames, ThreeDFrameNestsItsEdges) {
  QImage image = Ground(6, 5);
  mfc::DeviceContext dc(image);
  // 0x0000FF is red in a COLORREF, 0xFF0000 blue: A and B as the letters read pixels.
  Draw3DFrame(&dc, 0, 0, 6, 5, 1, 2, 0x0000FF, 0xFF0000);
  EXPECT_EQ(Letters(image),
            "AAAAAB\n"
            "AAAABB\n"
            "AA..BB\n"
            "ABBBBB\n"
            "BBBBBB\n");
  QImage small = Ground(3, 3);
  mfc::DeviceContext sd(small);
  Draw3DFrame(&sd, 0, 0, 3, 3, 0, 2, 0x0000FF, 0xFF0000);  // too small for two edges
  EXPECT_EQ(small, Ground(3, 3));
}

TEST(Frames, PopupBorderIsSunken) {
  QImage image = Ground(6, 6);
  mfc::DeviceContext dc(image);
  DrawPopupBorder(&dc, {0, 0, 6, 6});
  EXPECT_EQ(Letters(image),
            "GGGGGK\n"
            "GWWWGK\n"
            "GW..GK\n"
            "GW..GK\n"
            "GGGGGK\n"
            "KKKKKK\n");
}

}  // namespace
}  // namespace diagrex

#pragma once
// What the picture tests read: an 8-bit bitmap file's grey values from its own bytes, and the
// green text pixels of a grab.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pages/BLOB/finestra_immagine.h"

namespace visione::testing {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;  // rows from the top
  int At(int x, int y) const { return grey[static_cast<size_t>(y * width + x)]; }
};

inline Picture ReadBmp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                 b.at(at + 3) << 24);
  };
  Picture p;
  p.width = static_cast<int>(u32(18));
  p.height = static_cast<int>(u32(22));
  const size_t offset = u32(10), stride = (static_cast<size_t>(p.width) + 3) / 4 * 4;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      p.grey.push_back(
          b.at(offset + static_cast<size_t>(p.height - 1 - y) * stride + static_cast<size_t>(x)));
    }
  }
  return p;
}

// Green pixels (a text drawn in (0, 255, 0), smoothed) in the box of a text whose top-left
// is at (x, y).
inline int GreenTextPixels(const QImage& image, int x, int y) {
  int green = 0;
  for (int row = y - 5; row < y + 25; ++row) {
    for (int column = x - 5; column < x + 40; ++column) {
      const QRgb p = image.pixel(column, row);
      green += qGreen(p) > 200 && qRed(p) < 100 && qBlue(p) < 100;
    }
  }
  return green;
}

// The blob view of TEST1.BMP (shown 8 pixels in): inside each dark disc a blob's colour, on
// its edge the blue contour, beyond it the gradient; inside the ring's dark band its colour.
inline void ControllaDischi(const QImage& blobs, const Picture& test1) {
  std::set<QRgb> colours;
  for (int i = 0; i < 10; ++i) {
    const COLORREF c = ColoreBlob(i);
    colours.insert(qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
  }
  struct Disc {
    int x, y, r;
  };
  for (const Disc& d : {Disc{120, 120, 20}, Disc{260, 110, 35}, Disc{600, 140, 55},
                        Disc{150, 430, 35}, Disc{620, 440, 20}, Disc{470 + 35, 430, 0}}) {
    SCOPED_TRACE(std::to_string(d.x) + ", " + std::to_string(d.y));
    EXPECT_EQ(colours.count(blobs.pixel(d.x + 8, d.y + 8)), 1u);
    if (d.r == 0) continue;
    bool blue = false;
    for (int dx = -2; dx <= 2; ++dx)
      blue |= blobs.pixel(d.x + d.r + dx + 8, d.y + 8) == qRgb(0, 0, 255);
    EXPECT_TRUE(blue);
    const int g = test1.At(d.x + d.r + 4, d.y);
    EXPECT_EQ(blobs.pixel(d.x + d.r + 4 + 8, d.y + 8), qRgb(g, g, g));
  }
}

}  // namespace visione::testing

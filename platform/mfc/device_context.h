#pragma once
// A device context on a MemDC's image, with the selections GDI keeps: pen (solid, cosmetic,
// 1 pixel), brush (hollow or the default white), font by height, text colour, background
// mode and palette (a true-colour image realises nothing). Boxes exclude their right and
// bottom edges, as Windows' do.
#include <QFont>
#include <QImage>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/mfc/cstring.h"
#include "platform/mfc/mem_dc.h"

namespace mfc {

// The colours of a logical palette's entries.
using PaletteEntries = std::array<COLORREF, 256>;

// An 8-bit device-independent bitmap in memory: rows bottom-up, stride bytes apart, and its
// colour table of 256 entries as the bitmap stores them (blue, green, red, 0), read as
// little-endian words: 0x00RRGGBB.
struct DibBits {
  const uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  const uint32_t* colours = nullptr;
};

class DeviceContext {
 public:
  explicit DeviceContext(MemDC& surface) : image_(surface.Image()) {}

  COLORREF SelectPen(COLORREF colour) { return std::exchange(pen_, colour); }
  bool SelectHollowBrush(bool hollow) { return std::exchange(hollowBrush_, hollow); }
  int SelectFont(int height);  // Arial of that cell height; returns the previous height
  COLORREF SetTextColor(COLORREF colour) { return std::exchange(textColour_, colour); }
  bool SetBkTransparent(bool transparent) { return std::exchange(transparent_, transparent); }
  COLORREF SetBkColor(COLORREF colour) { return std::exchange(background_, colour); }
  const PaletteEntries* SelectPalette(const PaletteEntries* palette) {
    return std::exchange(palette_, palette);
  }
  void RealizePalette() {}

  void MoveTo(int x, int y) { position_ = QPoint(x, y); }
  // The end pixel is not drawn, as GDI's LineTo leaves it.
  void LineTo(int x, int y);
  void Polyline(const QPoint* points, int count);
  void Ellipse(const CRect& box);
  // Counter-clockwise from the ray through start to the ray through end.
  void Arc(const CRect& box, QPoint start, QPoint end);
  void SetPixel(int x, int y, COLORREF colour);
  // Windows-1252 text with its top-left at (x, y).
  void TextOut(int x, int y, std::string_view text);
  // SetDIBitsToDevice: width x height pixels at (x, y) from the bitmap's column sourceLeft and
  // row sourceTop counted from its top, each through the colour table. Pixels outside the
  // bitmap or the image are left as they are.
  void SetDIBitsToDevice(int x, int y, int width, int height, const DibBits& dib, int sourceLeft,
                         int sourceTop);
  // StretchDIBits: the source box (rows from the top) stretched over the target box, each
  // pixel the nearest source pixel.
  void StretchDIBits(const CRect& target, const DibBits& dib, const CRect& source);

  QPoint Position() const { return position_; }

 private:
  QImage& image_;
  COLORREF pen_ = RGB(0, 0, 0);
  bool hollowBrush_ = false;
  int fontHeight_ = 16;
  QFont font_;
  COLORREF textColour_ = RGB(0, 0, 0);
  COLORREF background_ = RGB(255, 255, 255);
  bool transparent_ = false;
  const PaletteEntries* palette_ = nullptr;
  QPoint position_;
};

}  // namespace mfc

#pragma once
// What the library draws on: a device context in the client's window. Every drawing export
// takes one where the original took a device context; the client supplies the
// implementation (vision/canvas draws into an image). No selection owns what it selects.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pixora {

// A Windows colour value: red in the low byte, then green, then blue.
using ColourRef = uint32_t;
constexpr ColourRef Rgb(uint8_t red, uint8_t green, uint8_t blue) {
  return red | static_cast<ColourRef>(green) << 8 | static_cast<ColourRef>(blue) << 16;
}

// A colour table entry as a bitmap stores it (blue, green, red, 0), read as a little-endian
// word: 0x00RRGGBB.
using ColourTable = std::array<uint32_t, 256>;

// A logical palette: the colours realised for each pixel value, as colour values.
struct Palette {
  std::array<ColourRef, 256> entries{};
};

// A window handle: the library reads only the client area's size.
struct WindowRef {
  int clientWidth = 0;
  int clientHeight = 0;
};

struct CanvasPoint {
  int x = 0;
  int y = 0;
  bool operator==(const CanvasPoint&) const = default;
};

// A box of device pixels, right and bottom exclusive.
struct CanvasBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CanvasBox&) const = default;
};

// An 8-bit picture stored bottom-up, rows of width bytes.
struct PictureView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  // Selections, each returning what was selected before.
  virtual ColourRef SelectPen(ColourRef colour) = 0;  // solid, 1 pixel wide
  virtual bool SelectHollowBrush(bool hollow) = 0;    // false: the default white brush
  virtual int SelectFont(int height) = 0;             // Arial of that cell height in pixels
  virtual ColourRef SetTextColour(ColourRef colour) = 0;
  virtual bool SetTransparent(bool transparent) = 0;  // the background mode of text
  // Background palette; realising it changes nothing on a true-colour image.
  virtual const Palette* SelectPalette(const Palette* palette) = 0;

  virtual void MoveTo(int x, int y) = 0;
  // A line from the current position to (x, y), the end pixel not drawn; (x, y) becomes the
  // current position.
  virtual void LineTo(int x, int y) = 0;
  virtual void Polyline(std::span<const CanvasPoint> points) = 0;
  // The ellipse inscribed in box, outlined with the pen and filled with the brush.
  virtual void Ellipse(const CanvasBox& box) = 0;
  // The arc of the ellipse in box, counter-clockwise from the ray through start to the ray
  // through end.
  virtual void Arc(const CanvasBox& box, CanvasPoint start, CanvasPoint end) = 0;
  virtual void SetPixel(int x, int y, ColourRef colour) = 0;
  // Windows-1252 text, its top-left at (x, y), in the selected font and text colour.
  virtual void TextOut(int x, int y, std::string_view text) = 0;
  // width x height pixels at (x, y) from the picture's column sourceLeft and picture row
  // sourceTop (0 = top), each through the colour table; parts outside the picture are left.
  virtual void DrawPicture(int x, int y, int width, int height, const PictureView& picture,
                           int sourceLeft, int sourceTop, const ColourTable& colours) = 0;
  // The source box of the picture stretched over the target box.
  virtual void StretchPicture(const CanvasBox& target, const PictureView& picture,
                              const CanvasBox& source, const ColourTable& colours) = 0;
};

}  // namespace pixora

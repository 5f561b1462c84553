#pragma once
// An off-screen drawing surface (CMemDC's ground): a QImage in RGB32 drawn with QPainter,
// then copied to the screen in one piece. Rectangles are (left, top, right, bottom)
// exclusive of right and bottom, as Windows keeps them.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/mfc/cstring.h"

namespace mfc {

// Windows' RECT, with the few operations the drawing code uses.
struct CRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  // Edges may lie anywhere in the int range: the difference is taken wide and held within
  // int, so a rect wider than INT_MAX stays non-empty and a reversed one negative.
  int Width() const { return Span(left, right); }
  int Height() const { return Span(top, bottom); }
  void DeflateRect(int dx, int dy) { left += dx, top += dy, right -= dx, bottom -= dy; }
  void InflateRect(int dx, int dy) { DeflateRect(-dx, -dy); }
  void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
  // From the corners, so that no width is added back to an edge; an edge at INT_MIN has no
  // corner before it, and its rect is empty.
  QRect ToQRect() const {
    if (right == INT_MIN || bottom == INT_MIN) return QRect();
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
  }
  static CRect FromQRect(const QRect& r) {
    return {r.left(), r.top(), r.right() + 1, r.bottom() + 1};
  }
  bool operator==(const CRect&) const = default;

 private:
  static int Span(int from, int to) {
    return static_cast<int>(std::clamp<int64_t>(int64_t{to} - from, INT_MIN, INT_MAX));
  }
};

enum class Edge { Raised, Sunken };

// The magenta key colour of masked images.
inline constexpr COLORREF kMaskMagenta = RGB(255, 0, 255);

// A strip of equal-width images, cut from one bitmap; pixels of the mask colour are
// transparent.
class ImageList {
 public:
  bool Create(const QImage& strip, int imageWidth, COLORREF mask);
  int GetImageCount() const { return static_cast<int>(images_.size()); }
  const QImage& Image(int index) const { return images_.at(static_cast<size_t>(index)); }
  QSize ImageSize() const;
  bool Empty() const { return images_.empty(); }
  void Clear() { images_.clear(); }

 private:
  std::vector<QImage> images_;  // ARGB32 with the mask colour made transparent
};

class MemDC {
 public:
  // false when the size is empty or the image cannot be made.
  bool Create(int width, int height);
  void Destroy();
  bool IsCreate() const { return created_; }
  const QImage& Image() const { return image_; }
  QImage& Image() { return image_; }

  void FillSolidRect(const CRect& r, COLORREF color);
  // Top and left lines in topLeft, bottom and right ones in bottomRight.
  void Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight);
  void FrameRect(const CRect& r, COLORREF color) { Draw3dRect(r, color, color); }
  // DrawEdge with EDGE_RAISED or EDGE_SUNKEN on every side, from the system colours.
  void DrawEdge(const CRect& r, Edge edge);
  void StretchImage(const QImage& image, const CRect& target);
  // The image with its mask-colour pixels left out, top-left at (x, y).
  void DrawMasked(const QImage& image, int x, int y, COLORREF mask = kMaskMagenta);
  void DrawImage(const QImage& image, int x, int y);
  // Raster-op NOT: every pixel of r inverted.
  void InvertRect(const CRect& r);
  void SetPixel(int x, int y, COLORREF color);
  // Text in a transparent background, its top-left at (x, y).
  void TextOut(int x, int y, const CString& text, const QFont& font, COLORREF color);
  // One line, horizontally centred in r, cut with an ellipsis when too long.
  void DrawTextEndEllipsis(const CRect& r, const CString& text, const QFont& font, COLORREF color);
  // Copies the whole surface to target at (x, y).
  void BitBlt(QPainter& target, int x, int y) const;

 private:
  QImage image_;
  bool created_ = false;
};

// Width and height of a single line of text.
QSize GetTextExtent(const QFont& font, const CString& text);

// A font asked by face and cell height in pixels, as CreateFont asks (fontconfig
// substitutes when the face is missing).
QFont MakeFont(const char* face, int height, int weight = 400);

// A bitmap file (BMP or any format Qt reads); a null image when it does not load.
QImage LoadBitmapFile(const std::string& hostPath, std::string* error = nullptr);

}  // namespace mfc

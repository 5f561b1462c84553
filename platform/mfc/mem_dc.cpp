/*
 * Draws on an in-memory image, opening a short-lived QPainter for fills, edges, images and text,
 * and lays the result on another painter with BitBlt. Create must succeed first, since it makes
 * the image that the drawing methods share. ImageList turns a bitmap strip into frames with a
 * transparent mask colour, and DrawMasked reuses it for a single image. The free functions measure
 * text, build fonts and load bitmaps.
 */
#include "platform/mfc/mem_dc.h"

#include <QFile>
#include <QFontMetrics>
#include <algorithm>

#include "platform/mfc/sys_colors.h"

namespace mfc {

namespace {

// A rect cut to the surface before the painter gets it: the painter measures a rect by its
// width, which one past the int range does not have. An empty or reversed rect goes as given.
QRect OnSurface(const CRect& r, const QImage& image) {
  if (r.Width() <= 0 || r.Height() <= 0) return r.ToQRect();
  // On a 100 by 50 surface, (-10, 5, 200, 20) becomes (0, 5, 100, 20). A rect wholly to the right
  // gets left = right = 100, so it is empty.
  const CRect cut{std::clamp(r.left, 0, image.width()), std::clamp(r.top, 0, image.height()),
                  std::clamp(r.right, 0, image.width()), std::clamp(r.bottom, 0, image.height())};
  return cut.ToQRect();
}

}  // namespace

bool ImageList::Create(const QImage& strip, int imageWidth, COLORREF mask) {
  // Cleared before the checks, so a failed call leaves an empty list.
  images_.clear();
  if (strip.isNull() || imageWidth <= 0) return false;
  // ARGB32 gives one QRgb per pixel, which the scan-line cast below relies on, and an alpha
  // channel to clear.
  const QImage source = strip.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = ToQColor(mask).rgb();
  // Only whole frames are cut: a strip 50 wide with imageWidth 16 gives frames at 0, 16 and 32,
  // and the last 2 columns are dropped.
  for (int x = 0; x + imageWidth <= source.width(); x += imageWidth) {
    QImage image = source.copy(x, 0, imageWidth, source.height());
    for (int row = 0; row < image.height(); ++row) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
      for (int col = 0; col < image.width(); ++col) {
        // Alpha is left out of the comparison, so a pixel matches on its colour alone.
        if ((line[col] & 0xFFFFFF) == (key & 0xFFFFFF)) line[col] = 0;
      }
    }
    images_.push_back(std::move(image));
  }
  return !images_.empty();
}

// The first frame speaks for the rest, as Create cuts them to one size.
QSize ImageList::ImageSize() const { return images_.empty() ? QSize() : images_.front().size(); }

bool MemDC::Create(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  image_ = QImage(width, height, QImage::Format_RGB32);
  if (image_.isNull()) return false;
  // A new QImage holds uninitialised pixels.
  image_.fill(Qt::black);
  created_ = true;
  return true;
}

void MemDC::Destroy() {
  image_ = QImage();
  created_ = false;
}

void MemDC::FillSolidRect(const CRect& r, COLORREF color) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  QPainter p(&image_);
  p.fillRect(OnSurface(r, image_), ToQColor(color));
}

void MemDC::Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  QPainter p(&image_);
  const QColor tl = ToQColor(topLeft), br = ToQColor(bottomRight);
  // The topLeft lines stop one pixel short, leaving the top-right and bottom-left corners to
  // bottomRight. For (0, 0, 10, 5) the top line covers x 0 to 8 and the right line takes x 9.
  p.fillRect(QRect(r.left, r.top, r.Width() - 1, 1), tl);
  p.fillRect(QRect(r.left, r.top, 1, r.Height() - 1), tl);
  p.fillRect(QRect(r.right - 1, r.top, 1, r.Height()), br);
  p.fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), br);
}

void MemDC::DrawEdge(const CRect& r, Edge edge) {
  // Two nested one-pixel frames make the edge. A rect 2 pixels wide is empty after the deflate, so
  // its inner frame is skipped.
  CRect inner = r;
  if (edge == Edge::Raised) {
    Draw3dRect(inner, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW));
    inner.DeflateRect(1, 1);
    Draw3dRect(inner, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  } else {
    Draw3dRect(inner, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    inner.DeflateRect(1, 1);
    Draw3dRect(inner, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
  }
}

void MemDC::StretchImage(const QImage& image, const CRect& target) {
  if (image.isNull()) return;
  QPainter p(&image_);
  // The target goes to the painter uncut, because its size sets the scale: cutting it to the
  // surface would squeeze the image.
  p.drawImage(target.ToQRect(), image);  // nearest pixels, as COLORONCOLOR
}

void MemDC::DrawMasked(const QImage& image, int x, int y, COLORREF mask) {
  if (image.isNull()) return;
  ImageList one;
  // With the full width as frame width, the list holds exactly one frame, and the caller's image
  // stays unchanged.
  if (!one.Create(image, image.width(), mask)) return;
  DrawImage(one.Image(0), x, y);
}

void MemDC::DrawImage(const QImage& image, int x, int y) {
  QPainter p(&image_);
  p.drawImage(x, y, image);
}

void MemDC::InvertRect(const CRect& r) {
  QPainter p(&image_);
  // This mode ignores the source colour, so the black below has no effect, and inverting the same
  // rect twice restores it.
  p.setCompositionMode(QPainter::RasterOp_NotDestination);
  p.fillRect(OnSurface(r, image_), Qt::black);
}

void MemDC::SetPixel(int x, int y, COLORREF color) {
  if (image_.valid(x, y)) image_.setPixel(x, y, ToQColor(color).rgb());
}

void MemDC::TextOut(int x, int y, const CString& text, const QFont& font, COLORREF color) {
  QPainter p(&image_);
  p.setFont(font);
  p.setPen(ToQColor(color));
  const QFontMetrics metrics(font);
  // drawText takes the baseline, so the ascent is added to make y the top of the text.
  p.drawText(x, y + metrics.ascent(), ToQString(text.Str()));
}

void MemDC::DrawTextEndEllipsis(const CRect& r, const CString& text, const QFont& font,
                                COLORREF color) {
  QPainter p(&image_);
  p.setFont(font);
  p.setPen(ToQColor(color));
  const QFontMetrics metrics(font);
  const QString shown = metrics.elidedText(ToQString(text.Str()), Qt::ElideRight, r.Width());
  // Eliding limits only the width; the clip also keeps a font taller than r inside it.
  p.setClipRect(r.ToQRect());
  p.drawText(r.ToQRect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, shown);
}

void MemDC::BitBlt(QPainter& target, int x, int y) const {
  if (created_) target.drawImage(x, y, image_);
}

QSize GetTextExtent(const QFont& font, const CString& text) {
  const QFontMetrics metrics(font);
  // The height comes from the font alone, so empty text measures 0 wide but still one line high.
  return QSize(metrics.horizontalAdvance(ToQString(text.Str())), metrics.height());
}

QFont MakeFont(const char* face, int height, int weight) {
  QFont font(QString::fromLatin1(face));
  font.setPixelSize(height > 0 ? height : 12);
  // Weights collapse to two: 700 and above is bold, while 600 is normal.
  font.setWeight(weight >= 700 ? QFont::Bold : QFont::Normal);
  return font;
}

QImage LoadBitmapFile(const std::string& hostPath, std::string* error) {
  QImage image;
  // Checked apart from loading so that the two failures get different messages. On success error
  // is left untouched.
  if (!QFile::exists(QString::fromStdString(hostPath))) {
    if (error) *error = "no such file";
    return image;
  }
  if (!image.load(QString::fromStdString(hostPath))) {
    if (error) *error = "not a readable image";
    return QImage();
  }
  return image;
}

}  // namespace mfc

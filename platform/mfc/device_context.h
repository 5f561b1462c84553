#pragma once
// A device context on a MemDC's image, with the selections GDI keeps: pen (solid, dotted or
// dash-dotted, cosmetic or wide), brush (solid, hatched or null), font, text colour and
// alignment, background mode, raster mode, clipping, palette (a true-colour image realises
// nothing) and mapping, saved and restored as a whole. Boxes exclude their right and bottom
// edges, as Windows' do. The mapping is MM_TEXT (logical is device) unless MM_ANISOTROPIC is
// set: then MoveTo, LineTo, Polyline, SetPixel, GetPixel and TextOut take logical points
// (text stays upright whichever way the axes run); the other operations stay in device units.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mfc/cstring.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/mem_dc.h"

class QPrinter;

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

inline constexpr int PS_SOLID = 0, PS_DOT = 2, PS_DASHDOT = 3, PS_NULL = 5;
inline constexpr int HS_HORIZONTAL = 0, HS_VERTICAL = 1, HS_FDIAGONAL = 2, HS_BDIAGONAL = 3,
                     HS_CROSS = 4, HS_DIAGCROSS = 5;
inline constexpr int R2_NOT = 6, R2_COPYPEN = 13;
inline constexpr int MM_TEXT = 1, MM_ANISOTROPIC = 8;
inline constexpr uint32_t SRCCOPY = 0x00CC0020, SRCAND = 0x008800C6;
// The brush where the source is white, the device where it is black.
inline constexpr uint32_t ROP_BRUSH_ON_WHITE = 0x00E20746;
inline constexpr unsigned TA_TOP = 0, TA_LEFT = 0, TA_UPDATECP = 1, TA_RIGHT = 2, TA_CENTER = 6,
                          TA_BOTTOM = 8, TA_BASELINE = 24;
inline constexpr unsigned DT_TOP = 0, DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4,
                          DT_BOTTOM = 8, DT_SINGLELINE = 0x20, DT_NOCLIP = 0x100;
inline constexpr int HORZRES = 8, VERTRES = 10, BITSPIXEL = 12, NUMCOLORS = 24, LOGPIXELSX = 88,
                     LOGPIXELSY = 90;
inline constexpr int NULLREGION = 1, SIMPLEREGION = 2;
inline constexpr int FW_NORMAL = 400, FW_BOLD = 700, FW_EXTRABOLD = 800;

struct LogPen {
  int style = PS_SOLID;
  int width = 0;  // 0 and 1 are one pixel
  COLORREF colour = 0;
  bool operator==(const LogPen&) const = default;
};

struct LogBrush {
  enum Kind { Solid, Hatch, Null } kind = Solid;
  COLORREF colour = 0xFFFFFF;
  int hatch = HS_HORIZONTAL;
  bool operator==(const LogBrush&) const = default;
};

// CreateFont's arguments that change what is drawn. A negative height is the character
// height, a positive one the cell height; the face is cut to 31 characters.
struct LogFont {
  int height = 16;
  int weight = FW_NORMAL;
  int escapement = 0;  // tenths of a degree, counter-clockwise
  bool italic = false;
  bool underline = false;
  bool fixedPitch = false;
  std::string face = "Arial";
  bool operator==(const LogFont&) const = default;
};

struct TextMetrics {
  int height = 0, ascent = 0, descent = 0, internalLeading = 0, aveCharWidth = 0, maxCharWidth = 0;
};

// Metrics a layout test gives every font: each character charWidth wide.
struct FixedFontMetrics {
  int charWidth = 6;
  int ascent = 10;
  int descent = 3;
  int internalLeading = 2;
};

class DeviceContext {
 public:
  // 96 dots per inch and the colours of a true-colour screen unless told.
  explicit DeviceContext(MemDC& surface) : DeviceContext(surface.Image()) {}
  explicit DeviceContext(QImage& image);

  COLORREF SelectPen(COLORREF colour);  // solid, one pixel
  LogPen SelectPen(const LogPen& pen) { return std::exchange(state_.pen, pen); }
  LogPen SelectNullPen() { return SelectPen(LogPen{PS_NULL, 0, 0}); }
  bool SelectHollowBrush(bool hollow);  // hollow or the white brush; answers the old hollowness
  LogBrush SelectBrush(const LogBrush& brush) { return std::exchange(state_.brush, brush); }
  LogBrush SelectNullBrush() { return SelectBrush(LogBrush{LogBrush::Null, 0, 0}); }
  int SelectFont(int height);  // Arial of that cell height; returns the previous height
  LogFont SelectFont(const LogFont& font);
  LogFont SelectSystemFont() {
    return SelectFont(LogFont{16, FW_BOLD, 0, false, false, false, ""});
  }
  const LogFont& Font() const { return state_.font; }
  int SetROP2(int mode) { return std::exchange(state_.rop2, mode); }
  unsigned SetTextAlign(unsigned align) { return std::exchange(state_.align, align); }
  unsigned GetTextAlign() const { return state_.align; }
  // The whole state on a stack; RestoreDC of a level (negative: that many back) drops it and
  // those above. false for a level not saved.
  int SaveDC();
  bool RestoreDC(int level);
  COLORREF SetTextColor(COLORREF colour) { return std::exchange(state_.textColour, colour); }
  bool SetBkTransparent(bool transparent) { return std::exchange(state_.transparent, transparent); }
  COLORREF SetBkColor(COLORREF colour) { return std::exchange(state_.background, colour); }
  const PaletteEntries* SelectPalette(const PaletteEntries* palette) {
    return std::exchange(state_.palette, palette);
  }
  void RealizePalette() {}

  void MoveTo(int x, int y);
  // The end pixel is not drawn, as GDI's LineTo leaves it.
  void LineTo(int x, int y);
  // Each joint drawn once (under R2_NOT inverted once), the last point left out.
  void Polyline(const QPoint* points, int count);
  // Filled with the brush by the winding rule, outlined closed with the pen.
  void Polygon(const QPoint* points, int count);
  // The border on columns left..right-1 and rows top..bottom-1, each pixel once; the inside
  // in the brush. Without a pen the fill is one pixel smaller each way.
  void Rectangle(int left, int top, int right, int bottom);
  void Ellipse(const CRect& box);
  // A solid fill of the box, right and bottom excluded, whatever the raster mode.
  void FillRect(const CRect& box, COLORREF colour);
  // Counter-clockwise from the ray through start to the ray through end.
  void Arc(const CRect& box, QPoint start, QPoint end);
  void SetPixel(int x, int y, COLORREF colour);
  COLORREF GetPixel(int x, int y) const;
  // Windows-1252 text placed by the text alignment (the default is its top-left at (x, y));
  // with TA_UPDATECP from the current position, which moves on by the text's extent.
  void TextOut(int x, int y, std::string_view text);
  // One line in the box by the DT_ flags, clipped to it; answers the text's height.
  int DrawText(std::string_view text, const CRect& box, unsigned flags);
  QSize GetTextExtent(std::string_view text) const;
  TextMetrics GetTextMetrics() const;
  // BitBlt from an image: SRCCOPY, SRCAND or ROP_BRUSH_ON_WHITE (with the selected brush's
  // colour); other operations copy nothing.
  void BitBlt(int x, int y, int width, int height, const QImage& source, int sourceX, int sourceY,
              uint32_t rop);
  // The device's pixels of the box (outside the image black), as BitBlt to a memory DC.
  QImage CopyPixels(int x, int y, int width, int height) const;

  // Clipping: a rectangle inside the image.
  int IntersectClipRect(int left, int top, int right, int bottom);
  bool RectVisible(const CRect& box) const;
  // The mapping: MM_TEXT or MM_ANISOTROPIC (any other mode is refused and answers 0); each
  // setter answers nothing, as the page code ignores the previous extents.
  int SetMapMode(int mode);
  int GetMapMode() const { return state_.mapMode; }
  void SetWindowExt(int x, int y) { state_.mapping.SetWindowExt(x, y); }
  void SetViewportExt(int x, int y) { state_.mapping.SetViewportExt(x, y); }
  void SetWindowOrg(int x, int y) { state_.mapping.SetWindowOrg(x, y); }
  void SetViewportOrg(int x, int y) { state_.mapping.SetViewportOrg(x, y); }
  QPoint LPtoDP(QPoint logical) const;
  void LPtoDP(CRect& box) const;
  int GetDeviceCaps(int index) const;
  // What a printer or a layout test answers instead of the screen's.
  void SetResolution(int dpiX, int dpiY) { dpiX_ = dpiX, dpiY_ = dpiY; }
  void SetColourCount(int colours) { colours_ = colours; }
  // A printer's context (DT_RASPRINTER), not a display's.
  void SetPrinter(bool printer) { printer_ = printer; }
  bool IsPrinter() const { return printer_; }
  void SetFixedFontMetrics(std::optional<FixedFontMetrics> metrics) { fixedMetrics_ = metrics; }
  // SetDIBitsToDevice: width x height pixels at (x, y) from the bitmap's column sourceLeft and
  // row sourceTop counted from its top, each through the colour table. Pixels outside the
  // bitmap or the image are left as they are.
  void SetDIBitsToDevice(int x, int y, int width, int height, const DibBits& dib, int sourceLeft,
                         int sourceTop);
  // StretchDIBits: the source box (rows from the top) stretched over the target box, each
  // pixel the nearest source pixel.
  void StretchDIBits(const CRect& target, const DibBits& dib, const CRect& source);

  QPoint Position() const { return state_.position; }
  QImage& Image() { return image_; }

 private:
  struct State {
    LogPen pen;
    LogBrush brush;
    LogFont font;
    COLORREF textColour = RGB(0, 0, 0);
    COLORREF background = RGB(255, 255, 255);
    bool transparent = false;
    int rop2 = R2_COPYPEN;
    unsigned align = TA_TOP | TA_LEFT;
    std::optional<QRect> clip;   // none: the whole image
    bool pixelSizeFont = false;  // SelectFont(height): MakeFont's Arial, as the views drew it
    const PaletteEntries* palette = nullptr;
    QPoint position;  // device units
    int mapMode = MM_TEXT;
    AnisotropicMapping mapping;
  };
  void Plot(int x, int y);  // one pen pixel through the pattern, the raster mode and the clip
  void StepLine(QPoint a, QPoint b);
  void WideLine(QPoint a, QPoint b);
  void Fill(const QRect& box);  // the brush over box, through the raster mode and the clip
  QFont MadeFont() const;
  QRect Clip() const;

  QImage& image_;
  State state_;
  std::vector<State> saved_;
  int patternStep_ = 0;
  int dpiX_ = 96, dpiY_ = 96, colours_ = 1 << 24;
  bool printer_ = false;
  std::optional<FixedFontMetrics> fixedMetrics_;
  mutable std::optional<QFont> font_;  // made from state_.font when first asked
};

// A printer's device context: each page an image at the printer's resolution (white), put on
// the printer whole when the page ends. Grey-scale printers answer 2 colours.
class PrinterDC {
 public:
  // false when the printer does not open (an unwritable file, no page size).
  bool StartDoc(QPrinter& printer);
  DeviceContext* Dc() { return dc_.get(); }
  bool EndPage();  // puts the page on the printer and starts a new one
  bool EndDoc();   // puts the last page and closes the document
  ~PrinterDC();

 private:
  QPrinter* printer_ = nullptr;
  std::unique_ptr<QPainter> painter_;
  QImage page_;
  std::unique_ptr<DeviceContext> dc_;
  bool PutPage();
};

}  // namespace mfc

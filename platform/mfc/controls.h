#pragma once
// Windows' control ids, dialog units and owner-drawn controls on Qt widgets.
//
// A control's id is kept on its widget; GetDlgItem finds a form's direct child by id. Dialog
// units use the base units of MS Sans Serif 8 at 96 dpi (6 x 13 pixels), whatever font stands
// in, so that forms land where their templates put them.
#include <QAbstractButton>
#include <QSlider>
#include <QWidget>
#include <cstdint>

#include "platform/mfc/cstring.h"
#include "platform/mfc/mem_dc.h"

namespace mfc {

// The frame's main pane, and a page while it is hidden.
inline constexpr int AFX_IDW_PANE_FIRST = 0xE900;
inline constexpr int AFX_IDW_PANE_HIDDEN = 0xE901;

void SetDlgCtrlID(QWidget* widget, int id);
int GetDlgCtrlID(const QWidget* widget);  // 0 when none was set
// The direct child of parent with that id; null when none.
QWidget* GetDlgItem(const QWidget* parent, int id);

// A window's style word (the WS_ bits), kept on its widget: 0 until set. Qt clips siblings and
// children itself; the word is kept so that what changes it can put it back.
inline constexpr unsigned long WS_CLIPCHILDREN = 0x02000000, WS_CLIPSIBLINGS = 0x04000000;
unsigned long GetWindowStyle(const QWidget* widget);
void SetWindowStyle(QWidget* widget, unsigned long style);
// Calls proc for every child window of parent, children's children included, while it
// answers true; false when it stopped the enumeration.
using EnumChildProc = bool (*)(QWidget* child, intptr_t param);
bool EnumChildWindows(QWidget* parent, EnumChildProc proc, intptr_t param);

inline constexpr int kBaseUnitX = 6;
inline constexpr int kBaseUnitY = 13;
inline int DluToPixelsX(int x) { return MulDiv(x, kBaseUnitX, 4); }
inline int DluToPixelsY(int y) { return MulDiv(y, kBaseUnitY, 8); }
QRect DluRect(int x, int y, int width, int height);

// What DRAWITEMSTRUCT tells an owner-drawn control.
struct DrawItemState {
  CRect rect;
  bool selected = false;  // pressed
  bool disabled = false;
  bool focus = false;
};

// An owner-drawn push button (BS_OWNERDRAW): paints through DrawItem and tells the mouse
// and the click through virtuals, each after or before the button's own handling as noted.
class OwnerDrawButton : public QAbstractButton {
 public:
  explicit OwnerDrawButton(QWidget* parent = nullptr);

  // The button state as BM_SETSTATE sets it (drawn pushed), without a click.
  void SetState(bool pushed);

 protected:
  virtual void DrawItem(QPainter& painter, const DrawItemState& state) = 0;
  virtual void OnLButtonDown(const QPoint&) {}  // before the button's handling
  virtual void OnLButtonUp(const QPoint&) {}    // before it (the click follows)
  virtual void OnClicked() {}

  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A slider whose parts are drawn by the owner (NM_CUSTOMDRAW): the channel and the thumb
// through virtuals, the tick marks by default.
class CustomDrawSlider : public QSlider {
 public:
  explicit CustomDrawSlider(QWidget* parent = nullptr);
  CRect ChannelRect() const;
  CRect ThumbRect() const;
  bool ThumbSelected() const { return isSliderDown(); }

 protected:
  virtual void DrawChannel(MemDC& dc, const CRect& rect) = 0;
  virtual void DrawThumb(MemDC& dc, const CRect& rect, bool selected) = 0;
  virtual void AfterDraw() {}
  void paintEvent(QPaintEvent*) override;
};

}  // namespace mfc

#pragma once
// A window with a client device context: everything drawn on the window goes into its
// backing image, and the window's paint only copies that image to the screen. A part of the
// window made invalid is the window's pending paint: the paint handler draws it into the
// backing image before the copy.
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/mfc/device_context.h"

namespace mfc {

class BackedWindow : public QWidget {
 public:
  // Draws the pending paint into the backing image through dc; updateRect is what was
  // invalid.
  using PaintHandler = std::function<void(DeviceContext& dc, const CRect& updateRect)>;

  explicit BackedWindow(QWidget* parent = nullptr);
  ~BackedWindow() override;

  void SetPaintHandler(PaintHandler handler) { paint_ = std::move(handler); }
  // A device context on the backing image; what it draws reaches the screen at
  // ReleaseDC (or the next paint).
  std::unique_ptr<DeviceContext> GetDC();
  // The client rectangle of what was drawn is copied to the screen.
  void ReleaseDC(const CRect& drawn);
  CRect GetClientRect() const { return {0, 0, width(), height()}; }
  // Makes rect (the whole client area when null) a pending paint; erase fills it with
  // the window's background first.
  void InvalidateRect(const CRect* rect, bool erase);
  // The pending paint's bounding rectangle; false when none is pending.
  bool GetUpdateRect(CRect* rect);
  // Paints what is pending now.
  void UpdateWindow();
  QImage& BackingImage();
  void SetBackground(COLORREF colour) { background_ = colour; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PaintPending();
  void EnsureImage();

  QImage image_;
  QRegion invalid_;
  PaintHandler paint_;
  COLORREF background_ = RGB(255, 255, 255);
};

}  // namespace mfc

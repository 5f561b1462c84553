#include "platform/mfc/backed_window.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

namespace mfc {

BackedWindow::BackedWindow(QWidget* parent) : QWidget(parent) {
  // The backing image covers every pixel: nothing for Qt to clear underneath.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

BackedWindow::~BackedWindow() = default;

QImage& BackedWindow::BackingImage() {
  EnsureImage();
  return image_;
}

void BackedWindow::EnsureImage() {
  // A hidden widget learns its size before any resize event arrives.
  if (image_.size() == size()) return;
  if (size().isEmpty()) {
    image_ = QImage();
    return;
  }
  QImage grown(size(), QImage::Format_RGB32);
  grown.fill(ToQColor(background_));
  if (!image_.isNull()) {
    QPainter painter(&grown);
    painter.drawImage(0, 0, image_);
  }
  image_ = grown;
  invalid_ += rect();
}

std::unique_ptr<DeviceContext> BackedWindow::GetDC() {
  EnsureImage();
  if (image_.isNull()) return nullptr;
  return std::make_unique<DeviceContext>(image_);
}

void BackedWindow::ReleaseDC(const CRect& drawn) { update(drawn.ToQRect()); }

void BackedWindow::InvalidateRect(const CRect* rect, bool erase) {
  EnsureImage();
  const QRect box = rect ? rect->ToQRect() & this->rect() : this->rect();
  if (box.isEmpty()) return;
  if (erase && !image_.isNull()) {
    QPainter painter(&image_);
    painter.fillRect(box, ToQColor(background_));
  }
  invalid_ += box;
  update(box);
}

bool BackedWindow::GetUpdateRect(CRect* rect) {
  EnsureImage();
  if (rect) *rect = CRect::FromQRect(invalid_.boundingRect());
  return !invalid_.isEmpty();
}

void BackedWindow::PaintPending() {
  EnsureImage();
  if (invalid_.isEmpty()) return;
  const CRect box = CRect::FromQRect(invalid_.boundingRect());
  // Cleared first: the handler may invalidate again for the next paint.
  invalid_ = QRegion();
  if (paint_ && !image_.isNull()) {
    DeviceContext dc(image_);
    dc.IntersectClipRect(box.left, box.top, box.right, box.bottom);
    paint_(dc, box);
  }
}

void BackedWindow::UpdateWindow() {
  EnsureImage();
  if (invalid_.isEmpty()) return;
  if (isVisible()) repaint(invalid_);
  // A window not on the screen yet (or hidden) gets no paint event: paint the image now and
  // let the screen copy it when it shows.
  if (!invalid_.isEmpty()) {
    PaintPending();
    update();
  }
}

void BackedWindow::paintEvent(QPaintEvent* event) {
  PaintPending();
  QPainter painter(this);
  painter.drawImage(event->rect(), image_, event->rect());
}

void BackedWindow::resizeEvent(QResizeEvent*) { EnsureImage(); }

}  // namespace mfc

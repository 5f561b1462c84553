/*
 * Keeps the drawing as an off-screen image that paintEvent copies to the widget, so the rubber
 * band can be drawn and erased there without rendering the drawing again. Disegna renders the
 * image when it is stale or no longer the widget's size; the mouse handlers either pan the
 * drawing's view or invert the rectangle's outline. An outline is erased by inverting it again at
 * the same corners, so the handlers invert before they change rettangoloSchermo and once more
 * afterwards. FineRettangolo closes a right drag and converts the rectangle to drawing units.
 */
#include "pages/Durvane/finestra_disegno.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <array>
#include <utility>

#include "drawing_view.h"
#include "pages/Durvane/dc_render_device.h"
#include "platform/mfc/device_context.h"

CFinestraDisegno::CFinestraDisegno(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CFinestraDisegno::CancellaRettangolo() {
  rettangoloVisibile = false;
  for (auto& v : rettangoloSchermo) v = 0;
  for (auto& v : rettangoloDisegno) v = 0;
}

void CFinestraDisegno::Ridisegna() {
  // Without the flag, paintEvent would copy the old image again while the size is unchanged.
  daRidisegnare_ = true;
  repaint();
}

std::array<QPoint, 5> CFinestraDisegno::Contorno() const {
  const int l = rettangoloSchermo[0], t = rettangoloSchermo[1], r = rettangoloSchermo[2],
            b = rettangoloSchermo[3];
  return {QPoint(l, t), QPoint(r, t), QPoint(r, b), QPoint(l, b), QPoint(l, t)};
}

void CFinestraDisegno::Disegna() {
  if (immagine_.size() != size()) {
    immagine_ = QImage(size(), QImage::Format_RGB32);
    immagine_.fill(Qt::black);
  }
  daRidisegnare_ = false;
  mfc::DeviceContext dc(immagine_);
  if (!disegno || !disegno->IsOpen()) {
    dc.FillRect({0, 0, width(), height()}, mfc::RGB(0, 0, 0));
    return;
  }
  PaintDrawing(disegno->Store(), dc);
  if (!rettangoloVisibile) return;
  const auto contorno = Contorno();
  dc.SelectPen(mfc::RGB(255, 255, 255));
  dc.Polyline(contorno.data(), 5);
}

void CFinestraDisegno::paintEvent(QPaintEvent*) {
  if (daRidisegnare_ || immagine_.size() != size()) Disegna();
  QPainter(this).drawImage(0, 0, immagine_);
}

// Each pixel of the outline once, so that a second pass restores the image.
void CFinestraDisegno::InvertiContorno() {
  if (immagine_.size() != size()) Disegna();
  const auto contorno = Contorno();
  mfc::DeviceContext dc(immagine_);
  // R2_NOT inverts the pixels under the line whatever the pen's colour, so one call serves both to
  // draw and to erase.
  dc.SetROP2(mfc::R2_NOT);
  dc.Polyline(contorno.data(), 5);
  update();
}

void CFinestraDisegno::mousePressEvent(QMouseEvent* e) {
  const int x = e->position().toPoint().x(), y = e->position().toPoint().y();
  if (e->button() == Qt::LeftButton || e->button() == Qt::MiddleButton) {
    grabMouse();
    ultimoX = x, ultimoY = y;
    trascinamento = true;
    CancellaRettangolo();
  } else if (e->button() == Qt::RightButton) {
    grabMouse();
    destroCatturato_ = true;
    // Takes the previous rectangle's outline off while its corners are still known.
    if (rettangoloVisibile) InvertiContorno();
    // Even indexes take x and odd ones y: a press at (40, 25) stores 40, 25, 40, 25.
    for (int i = 0; i < 4; ++i) rettangoloSchermo[i] = static_cast<int16_t>(i % 2 ? y : x);
    rettangoloVisibile = true;
    InvertiContorno();
  }
  QWidget::mousePressEvent(e);
}

void CFinestraDisegno::FineRettangolo(int x, int y) {
  // Cleared before releaseMouse, so that an UngrabMouse event caused by the release does not bring
  // event() back in here.
  destroCatturato_ = false;
  releaseMouse();
  InvertiContorno();
  rettangoloSchermo[2] = static_cast<int16_t>(x), rettangoloSchermo[3] = static_cast<int16_t>(y);
  // The drag may run in any direction: from (90, 60) to (30, 80) it is stored as 30, 60, 90, 80.
  if (rettangoloSchermo[0] > rettangoloSchermo[2])
    std::swap(rettangoloSchermo[0], rettangoloSchermo[2]);
  if (rettangoloSchermo[1] > rettangoloSchermo[3])
    std::swap(rettangoloSchermo[1], rettangoloSchermo[3]);
  InvertiContorno();
  durvane::ViewState vista{};
  if (disegno && disegno->IsOpen()) disegno->GetView(&vista);
  const durvane::ViewRect schermo{rettangoloSchermo[0], rettangoloSchermo[1], rettangoloSchermo[2],
                                  rettangoloSchermo[3]};
  // A rectangle that cannot be converted is erased from the image first, then forgotten; the other
  // order would lose its corners.
  if (!durvane::RectangleInDrawing(vista, schermo, rettangoloDisegno)) {
    InvertiContorno();
    CancellaRettangolo();
  }
}

void CFinestraDisegno::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (e->button() == Qt::LeftButton || e->button() == Qt::MiddleButton) {
    // A right drag still in progress keeps the grab it depends on.
    if (!destroCatturato_) releaseMouse();
    trascinamento = false;
  } else if (e->button() == Qt::RightButton && destroCatturato_) {
    FineRettangolo(p.x(), p.y());
  }
  QWidget::mouseReleaseEvent(e);
}

void CFinestraDisegno::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (e->buttons() & Qt::RightButton) {
    if (destroCatturato_) {
      InvertiContorno();
      rettangoloSchermo[2] = static_cast<int16_t>(p.x());
      rettangoloSchermo[3] = static_cast<int16_t>(p.y());
      // Outside the widget ultimoX and ultimoY stand still, so on coming back the view moves by
      // the whole distance since the last point inside.
      InvertiContorno();
    }
  } else if (trascinamento && rect().contains(p) && disegno && disegno->IsOpen()) {
    durvane::ViewState vista{};
    disegno->GetView(&vista);
    durvane::PanView(vista, p.x() - ultimoX, p.y() - ultimoY);
    disegno->SetView(vista);
    Ridisegna();
    ultimoX = p.x(), ultimoY = p.y();
  }
  QWidget::mouseMoveEvent(e);
}

bool CFinestraDisegno::event(QEvent* e) {
  // Losing the grab ends a right drag as its release would.
  if (e->type() == QEvent::UngrabMouse && destroCatturato_) {
    // The event carries no position, so the cursor's is used.
    const QPoint p = mapFromGlobal(QCursor::pos());
    FineRettangolo(p.x(), p.y());
  }
  return QWidget::event(e);
}

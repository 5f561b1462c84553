/*
 * Draws a text into an image kept by the widget, which the paint event then only copies. A new
 * text or font redraws the image at once, and a paint that finds the widget resized redraws it
 * first.
 */
#include "platform/mfc/static_buffered.h"

#include <QPainter>

namespace mfc {

namespace {
QColor Colore(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
}  // namespace

BufferedStatic::BufferedStatic(QWidget* parent, COLORREF riempimento, COLORREF testo)
    : QWidget(parent), riempimento_(riempimento), coloreTesto_(testo) {
  // The image covers the whole widget, so Qt can skip clearing the background before each paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void BufferedStatic::Prepara(const QFont& font) {
  setFont(font);
  Disegna();
}

void BufferedStatic::Disegna() {
  // At least one pixel each way, since a painter cannot open on an empty image.
  const QSize dimensione(std::max(width(), 1), std::max(height(), 1));
  if (immagine_.size() != dimensione) immagine_ = QImage(dimensione, QImage::Format_RGB32);
  immagine_.fill(Colore(riempimento_));
  QPainter p(&immagine_);
  p.setFont(font());
  p.setPen(Colore(coloreTesto_));
  p.drawText(QRect(QPoint(0, 0), dimensione),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
             ToQString(testo_.Str()));
}

void BufferedStatic::SetTesto(const CString& testo) {
  testo_ = testo;
  Disegna();
  ++disegni_;
  repaint();  // one copy of the finished bitmap
}

void BufferedStatic::paintEvent(QPaintEvent*) {
  if (immagine_.size() != size()) Disegna();
  QPainter p(this);
  p.drawImage(0, 0, immagine_);
}

}  // namespace mfc

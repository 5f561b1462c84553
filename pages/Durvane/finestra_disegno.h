#pragma once
// The page's drawing window (control 1004): paints the drawing's view, pans it after the left
// or middle button, and keeps the operator's rectangle drawn with the right button as an
// inverted rubber band, in client pixels and in whole drawing units.
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>

#include "drawing_object.h"

class CFinestraDisegno : public QWidget {
 public:
  explicit CFinestraDisegno(QWidget* parent = nullptr);

  void SetDisegno(durvane::DxfDrawing* d) { disegno = d; }
  // Forgets the rectangle; nothing is repainted for it.
  void CancellaRettangolo();
  // Repaints the drawing now (invalidate, erase, update).
  void Ridisegna();
  const QImage& Immagine() const { return immagine_; }

  int16_t rettangoloSchermo[4] = {0, 0, 0, 0};  // left, top, right, bottom in client pixels
  bool rettangoloVisibile = false;
  int32_t rettangoloDisegno[4] = {0, 0, 0, 0};  // left, top, right, bottom; top the smaller Y
  durvane::DxfDrawing* disegno = nullptr;
  int32_t ultimoX = 0, ultimoY = 0;
  bool trascinamento = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Disegna();
  std::array<QPoint, 5> Contorno() const;  // closed, each corner once
  void InvertiContorno();
  void FineRettangolo(int x, int y);
  bool destroCatturato_ = false;  // the right drag holds the mouse
  bool daRidisegnare_ = true;
  QImage immagine_;
};

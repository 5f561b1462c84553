#pragma once
// A static text control drawn double-buffered: each new text is drawn into a memory bitmap of
// the control's size (fill, then the text single-line, vertically centred, left, unclipped)
// and copied to the window in one transfer, so a text that changes every tick never flickers.
// The text colour may change at any time; it shows at the next drawing.
#include <QFont>
#include <QImage>
#include <QWidget>

#include "platform/mfc/cstring.h"

namespace mfc {

class BufferedStatic : public QWidget {
 public:
  BufferedStatic(QWidget* parent, COLORREF riempimento, COLORREF testo);

  void Prepara(const QFont& font);
  // Stores the text and draws it at once.
  void SetTesto(const CString& testo);
  const CString& Testo() const { return testo_; }
  void SetColoreTesto(COLORREF colore) { coloreTesto_ = colore; }
  COLORREF ColoreTesto() const { return coloreTesto_; }
  void SetRiempimento(COLORREF colore) { riempimento_ = colore; }
  // What the last drawing put into the bitmap.
  const QImage& Immagine() const { return immagine_; }
  int Disegni() const { return disegni_; }  // how many SetTesto drawings so far

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Disegna();

  CString testo_;
  COLORREF riempimento_, coloreTesto_;
  QImage immagine_;
  int disegni_ = 0;
};

}  // namespace mfc

/*
 * Draws stepped traces over a labelled grid. AggiungiPunto stores values in one ring per pen,
 * DisegnaTracce plots the pens of its mask into one image, and RidisegnaGriglia paints frame, grid
 * and labels into another; paintEvent shows the two merged by Composta. New points appear only
 * once DisegnaTracce is called. A size must come first, since resizeEvent sets the plot's limits
 * and creates the rings.
 */
#include "pages/Ladrex/grafico_traccia.h"

#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/mfc/controls.h"

namespace {

std::string Formato(const char* formato, double v, int decimali = -1) {
  char testo[64];
  if (decimali >= 0)
    std::snprintf(testo, sizeof testo, formato, decimali, v);
  else
    std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

// The size of the base-ten exponent, one less than the digit count from 1 upwards: 1500 gives 3.
// Small values count as well, 0.0005 also gives 3.
int CifreIntere(double v) {
  if (v == 0.0 || !std::isfinite(v)) return 0;
  const double l = std::trunc(std::log10(std::fabs(v)));
  return std::isfinite(l) ? static_cast<int>(std::fabs(l)) : 0;
}

}  // namespace

CGraficoTraccia::CGraficoTraccia(QWidget* parent) : QWidget(parent) {
  // Qt no longer erases the background, so paintEvent has to cover the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

bool CGraficoTraccia::Create(const QRect& rettangolo, QWidget* parent, int id) {
  setParent(parent);
  mfc::SetDlgCtrlID(this, id);
  setGeometry(rettangolo);
  // The sizes now, as WM_SIZE gives them before the first paint.
  QResizeEvent e(rettangolo.size(), QSize());
  resizeEvent(&e);
  // resizeEvent does not draw the grid for the first size, so it is done here.
  RidisegnaGriglia();
  show();
  return true;
}

void CGraficoTraccia::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Qt tells a size again when the window first shows: nothing changed then.
  if (e->size() == QSize(larghezzaClient_, altezzaClient_)) return;
  const bool primo = larghezzaClient_ == 0;
  larghezzaClient_ = e->size().width();
  altezzaClient_ = e->size().height();
  left_ = 20;
  top_ = 10;
  right_ = larghezzaClient_ - 10;
  bottom_ = altezzaClient_ - 25;
  // Rings keep their first capacity.
  for (int i = 0; i < kPenne; ++i) {
    const size_t p = static_cast<size_t>(i);
    if (!anelli_[p].empty() || right_ - left_ <= 0) continue;
    // One value per pixel of the plot, taken with the starting margin of 20: a widget 700 wide
    // gives 670.
    capacita_[p] = right_ - left_;
    anelli_[p].assign(static_cast<size_t>(capacita_[p]), 0.0);
    lettura_[p] = scrittura_[p] = 0;
  }
  altezzaGrafico_ = bottom_ - top_;
  larghezzaGrafico_ = right_ - left_;
  fattore_ = campo_ != 0.0 ? altezzaGrafico_ / campo_ : 0.0;
  // A later size: the grid follows it (the label room included).
  if (!primo) RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaScala(double inferiore, double superiore, int decimali) {
  inferiore_ = inferiore;
  superiore_ = superiore;
  decimali_ = decimali;
  campo_ = superiore - inferiore;
  // An empty range gives factor 0 instead of a division by zero, and values then differ only by
  // their pen's offset.
  fattore_ = campo_ != 0.0 ? altezzaGrafico_ / campo_ : 0.0;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaUnitaX(const CString& testo) {
  unitaX_ = testo;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaUnitaY(const CString& testo) {
  unitaY_ = testo;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaScalaTempi(double millisecondi) {
  scalaTempi_ = millisecondi;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaColoreGriglia(COLORREF colore) {
  griglia_ = colore;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaColoreSfondo(COLORREF colore) {
  sfondo_ = colore;
  RidisegnaGriglia();
}

void CGraficoTraccia::ImpostaColoreTraccia(int n, COLORREF colore) {
  // n counts from 1, while penna and the mask bits count from 0. Traces already drawn keep their
  // old colour until the next DisegnaTracce.
  if (n < 1 || n > numeroTracce_) return;
  colori_[static_cast<size_t>(n - 1)] = colore;
  RidisegnaGriglia();
}

bool CGraficoTraccia::ImpostaNumeroTracce(int n) {
  if (n < 1 || n > kPenne) return false;
  numeroTracce_ = n;
  RidisegnaGriglia();
  return true;
}

void CGraficoTraccia::ImpostaOffsetTraccia(int penna, int posizione) {
  if (penna < 0 || penna >= kPenne) return;
  // Position 20 means no shift, 0 and 40 half the plot's height down and up. At a height of 400,
  // position 30 lifts the pen by 100 pixels. The result is in pixels, from the height at this
  // call.
  offset_[static_cast<size_t>(penna)] = altezzaGrafico_ * (posizione - 20) / 40.0;
}

void CGraficoTraccia::AggiungiPunto(int penna, double valore) {
  if (penna < 0 || penna >= kPenne) return;
  const size_t p = static_cast<size_t>(penna);
  const int n = capacita_[p];
  if (n <= 0) return;
  // A full ring loses its oldest value. At the wrap both indices drop by n, so their difference
  // stays the count.
  if (scrittura_[p] - n >= lettura_[p] && ++lettura_[p] >= n) {
    lettura_[p] = 0;
    scrittura_[p] -= n;
  }
  anelli_[p][static_cast<size_t>(scrittura_[p] % n)] = valore;
  ++scrittura_[p];
}

// k counts from the oldest value. On false the output is 0.0.
bool CGraficoTraccia::DammiPunto(int penna, int k, double* valore) const {
  *valore = 0.0;
  if (penna < 0 || penna >= kPenne || k < 0) return false;
  const size_t p = static_cast<size_t>(penna);
  if (k + lettura_[p] >= scrittura_[p]) return false;
  *valore = anelli_[p][static_cast<size_t>((lettura_[p] + k) % capacita_[p])];
  return true;
}

// Values past the limits sit on the plot's edges.
int CGraficoTraccia::Y(int penna, double v) const {
  // With top_ 10, bottom_ 225, limits 0 and 100 and no offset, 50 lies 107 pixels up, at row 118.
  const double d = (v - inferiore_) * fattore_ + offset_[static_cast<size_t>(penna)];
  // NaN would fail both edge tests below and reach the cast, so it is replaced here and ends on
  // the bottom edge, as negative infinity does.
  const double t = std::isfinite(d) ? std::trunc(d) : (d > 0 ? 1e9 : -1e9);
  const double y = bottom_ - std::clamp(t, -1e9, 1e9);
  if (y <= top_) return top_;
  if (y > bottom_) return bottom_;
  return static_cast<int>(y);
}

void CGraficoTraccia::RidisegnaGriglia() {
  if (larghezzaClient_ <= 0 || altezzaClient_ <= 0) return;
  const QSize dimensione(larghezzaClient_, altezzaClient_);
  if (immagineGriglia_.size() != dimensione)
    immagineGriglia_ = QImage(dimensione, QImage::Format_RGB32);
  immagineGriglia_.fill(mfc::ToQColor(sfondo_));
  // Room for the value labels.
  const int d = std::max(CifreIntere(inferiore_), CifreIntere(superiore_));
  // Limits 0 and 1500 with 2 decimals give 18 + 12 + 16 = 46. This replaces the margin set by
  // resizeEvent, so the width is worked out again.
  left_ = 6 * d + 6 * decimali_ + 16;
  larghezzaGrafico_ = right_ - left_;

  QPainter p(&immagineGriglia_);
  const QColor colore = mfc::ToQColor(griglia_);
  p.setPen(QPen(colore, 1));
  p.drawLine(left_, top_, right_ + 1, top_);
  p.drawLine(right_ + 1, top_, right_ + 1, bottom_ + 1);
  p.drawLine(right_ + 1, bottom_ + 1, left_, bottom_ + 1);
  p.drawLine(left_, bottom_ + 1, left_, top_);
  for (int j = 0; 50 * j < right_ - left_; ++j)
    for (int y = top_ + 2; y < bottom_ + 1; y += 4) p.drawPoint(left_ + 50 * j, y);
  const int passo = altezzaGrafico_ / 8 + 1;
  for (int k = 0; k * passo < top_ + bottom_; ++k) {
    // The fifth line marks the middle: at height 215 the step is 27, so with top_ 10 it is at row
    // 118, where a mid-range value falls without offset.
    p.setPen(k == 4 ? QColor(0, 255, 0) : colore);
    for (int x = left_; x < right_; x += 4) p.drawPoint(x, top_ + k * passo);
  }

  QFont carattere("Arial");
  carattere.setStyleHint(QFont::SansSerif);
  carattere.setPixelSize(14);
  carattere.setWeight(QFont::Light);
  p.setFont(carattere);
  p.setPen(colore);
  const QFontMetrics metriche(carattere);
  etichetteValori_ = {Formato("%.*lf", superiore_, decimali_),
                      Formato("%.*lf", inferiore_, decimali_)};
  const auto aDestra = [&](const std::string& t, int x, int y, bool base) {
    const QString q = QString::fromStdString(t);
    p.drawText(x - metriche.horizontalAdvance(q), base ? y : y + metriche.ascent(), q);
  };
  aDestra(etichetteValori_[0], left_ - 4, top_, false);
  aDestra(etichetteValori_[1], left_ - 4, bottom_, true);
  // 650 values of the time scale across the plot, the newest at the right.
  etichetteTempi_.clear();
  // In seconds: a scale of 10 ms starts at 6.5s and falls by 0.5s every 50 pixels.
  double t = scalaTempi_ * 0.65;
  for (int o = 0; o <= 600; o += 50) {
    etichetteTempi_.push_back(Formato("%lgs", t));
    t -= scalaTempi_ * 0.05;
  }
  // Fixed text, since the repeated subtraction can leave a tiny remainder in place of 0.
  etichetteTempi_.push_back("0s");
  for (size_t i = 0; i < etichetteTempi_.size(); ++i) {
    const int o = i + 1 == etichetteTempi_.size() ? 650 : static_cast<int>(i) * 50;
    p.drawText(left_ + o - 11, bottom_ + 4 + metriche.ascent(),
               QString::fromStdString(etichetteTempi_[i]));
  }
  p.save();
  p.translate(left_ / 2, (top_ + bottom_) / 2);
  p.rotate(-90);
  const QString unita = mfc::ToQString(unitaY_.Str());
  p.drawText(-metriche.horizontalAdvance(unita) / 2, 0, unita);
  p.restore();
  p.end();

  // At an unchanged size the traces already drawn are kept.
  if (immagineTracce_.size() != dimensione) {
    immagineTracce_ = QImage(dimensione, QImage::Format_RGB32);
    immagineTracce_.fill(mfc::ToQColor(sfondo_));
  }
  update();
}

void CGraficoTraccia::DisegnaTracce(int maschera) {
  if (immagineTracce_.isNull()) return;
  QPainter p(&immagineTracce_);
  // Clears every pen, so those left out of the mask disappear.
  p.fillRect(QRect(QPoint(left_, top_), QPoint(right_ - 1, bottom_)), mfc::ToQColor(sfondo_));
  for (int i = 0; i < kPenne; ++i) {
    if ((maschera & (1 << i)) == 0) continue;
    p.setPen(QPen(mfc::ToQColor(colori_[static_cast<size_t>(i)]), 1));
    double precedente = 0.0;
    // A pen without values still leaves one point, at 0.0.
    DammiPunto(i, 0, &precedente);
    int x = left_ + 1;
    QPoint qui(x, Y(i, precedente));
    p.drawPoint(qui);
    double v = 0.0;
    for (int k = 1; x < right_ - 1 && DammiPunto(i, k, &v); ++k) {
      ++x;
      // A change is drawn as a step: along at the old value to the new column, then straight up or
      // down.
      if (v != precedente) {
        const QPoint gradino(x, Y(i, precedente));
        p.drawLine(qui, gradino);
        qui = gradino;
      }
      const QPoint dopo(x, Y(i, v));
      p.drawLine(qui, dopo);
      qui = dopo;
      precedente = v;
    }
  }
  p.end();
  update();
}

QImage CGraficoTraccia::Composta() const {
  QImage out = immagineGriglia_.copy();
  if (out.isNull()) return out;
  QPainter p(&out);
  // The colours are combined by a bitwise OR, so where one image is black the other shows
  // unchanged. Working on a copy keeps the traces out of the stored grid.
  p.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
  p.drawImage(0, 0, immagineTracce_);
  return out;
}

void CGraficoTraccia::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QImage immagine = Composta();
  if (immagine.isNull())
    p.fillRect(rect(), mfc::ToQColor(sfondo_));
  else
    p.drawImage(0, 0, immagine);
}

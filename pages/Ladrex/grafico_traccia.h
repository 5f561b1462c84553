#pragma once
// The strip chart of the PLC trace page: up to four pens, each a ring of values drawn one
// pixel a value as a step line from the oldest at the left, over a dotted grid with the value
// limits on the left and the time labels below. Grid and curves live in two images of the
// client size, combined (bitwise OR) on every paint, so that curves are redrawn without the
// grid.
#include <QFont>
#include <QImage>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "hmibase/tavix.h"

class CGraficoTraccia : public QWidget {
 public:
  static constexpr int kPenne = 4;

  explicit CGraficoTraccia(QWidget* parent = nullptr);

  // The window at rect (parent's client coordinates) with its id; the grid drawn.
  bool Create(const QRect& rettangolo, QWidget* parent, int id);

  void ImpostaScala(double inferiore, double superiore, int decimali);
  void ImpostaUnitaX(const CString& testo);
  void ImpostaUnitaY(const CString& testo);
  void ImpostaScalaTempi(double millisecondi);
  void ImpostaColoreGriglia(COLORREF colore);
  void ImpostaColoreSfondo(COLORREF colore);
  // n counts from 1; ignored unless 1 <= n <= the pen count.
  void ImpostaColoreTraccia(int n, COLORREF colore);
  // 1-4 pens; false and nothing changes otherwise.
  bool ImpostaNumeroTracce(int n);
  // Slider position 0-40: from half the plot height down (0) to half up (40); no redraw.
  void ImpostaOffsetTraccia(int penna, int posizione);
  void AggiungiPunto(int penna, double valore);
  // The k-th value from the oldest; false and 0.0 past the newest.
  bool DammiPunto(int penna, int k, double* valore) const;
  void DisegnaTracce(int maschera);
  void RidisegnaGriglia();

  // What the chart shows, for the page's tests.
  QRect RettangoloGrafico() const { return QRect(QPoint(left_, top_), QPoint(right_, bottom_)); }
  const std::vector<std::string>& EtichetteValori() const { return etichetteValori_; }
  const std::vector<std::string>& EtichetteTempi() const { return etichetteTempi_; }
  double OffsetTraccia(int penna) const { return offset_[static_cast<size_t>(penna)]; }
  int CapacitaTraccia(int penna) const { return capacita_[static_cast<size_t>(penna)]; }
  COLORREF ColoreTraccia(int penna) const { return colori_[static_cast<size_t>(penna)]; }
  int NumeroTracce() const { return numeroTracce_; }
  double Inferiore() const { return inferiore_; }
  double Superiore() const { return superiore_; }
  int Decimali() const { return decimali_; }
  double ScalaTempi() const { return scalaTempi_; }
  QImage Composta() const;
  const QImage& ImmagineTracce() const { return immagineTracce_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int Y(int penna, double v) const;

  int decimali_ = 3;
  double scalaTempi_ = 10.0;
  CString unitaX_ = "Samples";
  CString unitaY_ = "Y units";
  COLORREF sfondo_ = RGB(0, 0, 0), griglia_ = RGB(0, 255, 255);
  std::array<COLORREF, kPenne> colori_{RGB(255, 255, 255), RGB(255, 255, 255), RGB(255, 255, 255),
                                       RGB(255, 255, 255)};
  int numeroTracce_ = 0;
  std::array<double, kPenne> offset_{};
  std::array<int, kPenne> capacita_{};
  std::array<std::vector<double>, kPenne> anelli_;
  std::array<int, kPenne> lettura_{}, scrittura_{};
  int altezzaClient_ = 0, larghezzaClient_ = 0;
  int altezzaGrafico_ = 0, larghezzaGrafico_ = 0;
  double inferiore_ = -10.0, superiore_ = 10.0, campo_ = 20.0, fattore_ = 0.0;
  int left_ = 20, top_ = 10, right_ = 0, bottom_ = 0;
  QImage immagineGriglia_, immagineTracce_;
  std::vector<std::string> etichetteValori_, etichetteTempi_;
};

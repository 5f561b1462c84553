#pragma once
// The milling toolpath view: the elements of a running program (lines, arcs, filled circles
// and rectangles) kept in two layers and drawn into an off-screen image that one copy puts
// on the screen; zoom keys, wheel zoom, panning, the tool symbol, a coordinate read-out and
// a distance measured between two points. Model units are millimetres, X right, Y up.
#include <QLabel>
#include <QWidget>
#include <list>
#include <memory>
#include <vector>

#include "hmibase/tasto.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/timers.h"

class CPagina;

struct ElementoPercorso {
  int forma = 0;  // 0 line, 1 arc, 2 filled circle, 3 filled rectangle
  int tipo = 0;   // 0-3: the layer and the pen
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  int direzione = 0;  // arc: 1 clockwise, else counter-clockwise
};

// The flat key of the view's zoom keys: presses and releases go to the parent view.
class CMyFlatButton : public mfc::OwnerDrawButton {
 public:
  CMyFlatButton(const CString& testo, QWidget* parent);
  bool Hover() const { return m_bHover; }

 protected:
  void DrawItem(QPainter& painter, const mfc::DrawItemState& state) override;
  void OnLButtonDown(const QPoint&) override;
  void OnLButtonUp(const QPoint&) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool m_bHover = false;
  QFont m_font;
  CMemDC m_memDC;
};

class CGrafica2DFresa : public QWidget {
 public:
  CGrafica2DFresa();
  ~CGrafica2DFresa() override;

  int Crea(mfc::CRect rect, CPagina* pagina);
  void SetFattoreScala(double scala);
  void CancellaTutto(bool resetVista);
  void AggiungiRetta(double xFine, double yFine, double xInizio, double yInizio, int, int tipo);
  void AggiungiArco(double x1, double y1, double x2, double y2, double xFine, double yFine,
                    int direzione, int tipo);
  void AggiungiCerchioPieno(double diametro);
  void AggiungiIngombro(double x1, double y1, double x2, double y2);
  void DisegnaUtensile(double x, double y, double raggio);
  void DisegnaUtensilePieno(double x, double y, double raggio, int indicePalette);
  void Disegna();
  void ResetScala();
  void ResetOffset();
  void ConvertiPunto(int px, int py, double* x, double* y) const;
  void PremutoTasto(int id);
  void RilasciatoTasto(int id);

  CString m_strTestoAlto;
  CString m_strTestoBasso;

  // For the page's tests and the end-to-end check: the image with every element that came.
  const QImage& Immagine() const;
  bool Dipinta() const { return m_memDC.IsCreate(); }
  CString TestoScala() const;
  int Zoom() const { return m_nZoom; }
  size_t NumeroElementi() const { return m_livello1.size() + m_livello2.size(); }
  // Layer 1 (codes 0 and 1) or 2 (codes 2 and 3) as stored.
  const std::list<ElementoPercorso>& Livello(int n) const {
    return n == 1 ? m_livello1 : m_livello2;
  }
  mfc::TimerHost& Timer() { return m_timer; }
  QLabel* EtichettaCoordinate() const { return m_etichetta; }
  QLabel* EtichettaMobile() const { return m_etichettaMobile; }
  // The pixel of a model point in the current view.
  QPoint PixelDi(double x, double y) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  struct PuntoCorrente {
    double x = 0, y = 0;
  };
  void Aggiungi(const ElementoPercorso& elemento);
  // The elements that came since the image was last brought up to date, drawn with one
  // painter.
  void DisegnaInAttesa();
  // Inverts the marks on the image (the tool symbol, the distance cross): twice is none.
  void InvertiSegni();
  void InvertiCroce();
  void DisegnaElemento(QPainter& p, const ElementoPercorso& elemento, PuntoCorrente& corrente);
  mfc::IsotropicMapping Mappatura() const;
  QPoint Dp(double logicoX, double logicoY) const;  // logical (already times k) to pixel
  int L(double modello) const { return mfc::SaturateToInt(modello * m_dFattoreDisegno); }
  void Zooma(int passo);
  void CroceDistanza();
  void Testo(int x, int y, const CString& testo, COLORREF colore);
  void PosizionaEtichetta(const CString& testo, int y);

  CMemDC m_memDC;
  bool m_bAssi = true;
  bool m_bGriglia = true;
  int m_nCentroX = 0, m_nCentroY = 0;
  double m_dPassoGrigliaMm = 100;
  double m_dFattoreScala = 1;
  double m_dFattoreDisegno = 1;
  int m_nZoom = 100;
  int m_nPanX = 0, m_nPanY = 0;
  PuntoCorrente m_corrente1, m_corrente2;
  double m_dUnitaPixelX = 0, m_dUnitaPixelY = 0;
  bool m_bDistanza = false;
  QPoint m_inizioTrascina;
  bool m_bTrascina = false;
  int m_nPanInizioX = 0, m_nPanInizioY = 0;
  QPoint m_ancora;
  bool m_bAncora = false;
  std::list<ElementoPercorso> m_livello1;
  std::list<ElementoPercorso> m_livello2;
  std::vector<const ElementoPercorso*> m_inAttesa;  // in the layers, not drawn yet
  QLabel* m_etichetta = nullptr;
  QLabel* m_etichettaMobile = nullptr;
  struct Utensile {
    QRect box;
    bool disegnato = false;
  } m_utensile;
  CMyFlatButton* m_tasti[3] = {};
  int m_nTimerRipeti = 0;
  mfc::TimerHost m_timer;
  QFont m_font;
};

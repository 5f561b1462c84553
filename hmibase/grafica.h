#pragma once
// The 2D preview of a drilling program: the holes grouped by tool and drawn as circles in
// their tool's colour on black, with the table area, the program box, the axes, a grid, the
// fiducial marks and the shape copies; wheel zoom, a dragged zoom rectangle, panning, a
// measured distance and the cursor read-out; holes marked drilled one by one. CGrafica
// holds the data and the view, CGraficaWnd draws them and handles the mouse.
#include <QCursor>
#include <QWidget>
#include <memory>
#include <vector>

#include "hmibase/file_mfr.h"
#include "hmibase/tasto.h"

class CPagina;
class CGrafica;

// A rectangle of world units, Y up.
struct VistaMFR {
  double dXmin = 0, dXmax = 0, dYmin = 0, dYmax = 0;
  bool operator==(const VistaMFR&) const = default;
};

// Tools of holes not drilled yet carry this much more.
inline constexpr int kUtenteNonForato = 100000;

// The table area's side from the settings file's "FORATRICE" section; difetto when missing.
double AreaTavola(const CString& file, const char* chiave, double difetto);

// The colour of a tool, within the table for any tool number.
COLORREF ColoreUtensile(int utensile);

// One tool's holes sorted by Y, then X, with the part near the view found by its Y range.
class CGruppoUtensile {
 public:
  CGruppoUtensile(std::vector<SPunto> fori, int utensile, double diametro);
  virtual ~CGruppoUtensile() = default;

  void InizializzaFinestra(const VistaMFR& box);
  void AggiornaFinestra(const VistaMFR& vista);
  void RipartiVisibili() { m_nCursoreVisibile = m_nInizio; }
  const SPunto* ProssimoVisibile();
  const SPunto* ProssimoDaForare();
  void RipartiForatura() { m_nCursoreForatura = 0; }
  void Tutto();

  int Utensile() const { return m_nUtensile; }
  double Diametro() const { return m_dDiametro; }
  size_t Numero() const { return m_fori.size(); }
  const SPunto& Foro(size_t k) const { return m_fori[k]; }

 private:
  std::vector<SPunto> m_fori;  // sorted; each hole moves whole, its diameter with it
  std::vector<int> m_ordine;   // k: the sorted position of the k-th hole added
  int m_nUtensile;
  double m_dDiametro;
  VistaMFR m_finestra;
  VistaMFR m_box;
  int m_nInizio = 0, m_nFine = -1, m_nCursoreVisibile = 0, m_nCursoreForatura = 0;
};

class CGraficaWnd : public QWidget {
 public:
  explicit CGraficaWnd(CGrafica* owner) : m_pOwner(owner) {}

  VistaMFR m_vista;
  VistaMFR m_tavola;
  VistaMFR m_programma;
  double m_dPassoGriglia = 2.54;
  bool m_bMisura = false;
  bool m_bPan = true;

  CMemDC& Memoria() { return m_memDC; }
  QSize Client() const { return m_client; }
  void MisuraClient() { m_client = size(); }
  // The pixel of a world point in the view, at the client size of the last redraw.
  QPoint Pixel(double x, double y) const;
  int Raggio(double diametro) const;
  void DisegnaForo(QPainter& p, const SPunto& foro);
  // What the window shows: the memory image, the overlays, the rubber line or box.
  QImage Schermo();
  CString TestoCoordinate() const { return m_strCoordinate; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Sovrapposizioni(QImage& image);
  void AggiornaCursore();
  void Rettangolo(QPainter& p, const VistaMFR& r);

  CGrafica* m_pOwner;
  CMemDC m_memDC;
  QSize m_client;
  bool m_bTrascina = false;
  QPoint m_inizio, m_corrente;
  CString m_strCoordinate;
  QCursor m_cursoreMisura, m_cursorePanAttivo, m_cursorePan;
  friend class CGrafica;
};

class CGrafica {
 public:
  CGrafica();
  virtual ~CGrafica();
  CGrafica(const CGrafica&) = delete;
  CGrafica& operator=(const CGrafica&) = delete;

  int Crea(mfc::CRect rect, CPagina* pagina);
  virtual bool CaricaFile(const CString& path);
  void AzzeraPunti();
  void AggiungiPunto(const tagELEMENTS* elemento);
  void AggiungiPuntoGrigio(const tagELEMENTS* elemento);
  void FinePunti();
  void ForaPunto(const tagELEMENTS* elemento);
  void ResetPuntiForati();
  void Visualizza();
  void Zoom(double x1, double y1, double x2, double y2);
  void Zoom(double passo);
  void Pan(double dx, double dy);
  void ZoomAll();
  void ZoomWindow(mfc::CRect pixel);
  void ZoomPrevious();
  void ShowWindow(int comando);
  bool Trova(int utensile) const;
  CString GetUnitaMisura() const { return m_header.GetUnitaMisura(); }
  bool IsProgramLoad() const { return m_bCaricato; }
  bool GetMeasureEnabled() const { return m_wnd.m_bMisura; }
  void SetMeasureEnabled(bool v) { m_wnd.m_bMisura = v; }
  bool GetPanMode() const { return m_wnd.m_bPan; }
  void SetPanMode(bool v) { m_wnd.m_bPan = v; }
  bool GetAreaEnabled() const { return m_bArea; }
  void SetAreaEnabled(bool v);
  bool GetAxesEnabled() const { return m_bAssi; }
  void SetAxesEnabled(bool v);
  bool GetShapeEnabled() const { return m_bShape; }
  void SetShapeEnabled(bool v);
  bool GetGridEnabled() const { return m_bGriglia; }
  bool SetGridEnabled(bool abilita, double passo);
  double GetPassoGriglia() const { return m_wnd.m_dPassoGriglia; }

  // For the page's tests and the benchmark.
  CGraficaWnd& Finestra() { return m_wnd; }
  const VistaMFR& Vista() const { return m_wnd.m_vista; }
  const CStringArray& ListaUtensili() const { return m_arrUtensiliGruppi; }
  const CStringArray& ListaDiametri() const { return m_arrDiametri; }
  const std::vector<std::unique_ptr<CGruppoUtensile>>& Gruppi() const { return m_gruppi; }
  const CListaShape& Shape() const { return m_listaShape; }
  double AreaX() const { return m_dAreaX; }
  double AreaY() const { return m_dAreaY; }

 protected:
  void EliminaPuntiUtensile();

 private:
  void Aggiungi(const tagELEMENTS* elemento, int piu);
  void AggiungiAlGruppo(SPunto foro);
  void ChiudiGruppo();
  void AzzeraGruppo();
  void Caricato();
  void VistaCompleta();
  void Griglia(QPainter& p);
  void Fiduciario(QImage& image, double x, double y, double d);
  friend class CGraficaWnd;

  CPagina* m_pPagina = nullptr;
  int m_nFori = 0, m_nUtensili = 0;
  CStringArray m_arrDiametri;
  CStringArray m_arrUtensiliGruppi;
  CListaShape m_listaShape;
  std::vector<std::unique_ptr<CGruppoUtensile>> m_gruppi;
  CGraficaWnd m_wnd;
  mfc::CRect m_rectCrea;
  CHeaderMFR m_header;
  double m_dDivisoreZoom = 10.0;
  bool m_bCaricato = false;
  double m_dAreaX = 720.0, m_dAreaY = 570.0;
  VistaMFR m_vistaPrecedente, m_vistaCompleta;
  bool m_bArea = true, m_bAssi = true, m_bGriglia = false, m_bShape = false;
  // The group being built.
  double m_dDiametroGruppo = 0;
  int m_nUtensileGruppo = -1;
  VistaMFR m_boxGruppo;
  std::vector<SPunto> m_foriGruppo;
  size_t m_nGruppoForatura = 0;
};

#pragma once
// The live position plotters: a black window drawn only into its backing image, where every
// point of a trace is one pixel that stays (no point is stored) and each trace's cursor
// cross, and the figure of a mechanism, are drawn inverted so that drawing them again takes
// them off without touching the pixels below. CPlotter3D projects three axes obliquely,
// CPlotter2D maps two in the plane. Lengths in millimetres become v x 100 / scale logical
// units, truncated; logical units reach the image through an anisotropic mapping, y up.
#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <array>
#include <vector>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"

class CPagina;

// Group masks of a virtual-axes element's kind (the kind of mechanism its two axes make).
inline constexpr unsigned kGruppoBraccio = 0x70000, kGruppoBraccio90 = 0x80000,
                          kGruppoCarrello = 0x100000, kGruppoCatena = 0x200000;

// What the window knows of one displayed axis that is a virtual axis of a mechanism.
struct AsseMeccanismo {
  unsigned gruppo = 0;  // one of the four groups, or 0
  int componente1 = -1, componente2 = -1;
  double braccio1 = 0, braccio2 = 0, braccio3 = 0, offset = 0;
};

class CFinestraPlotter : public QWidget {
 public:
  enum Traccia { kReale = 0, kTeorica = 1 };

  CFinestraPlotter(QWidget* parent, int estensioneX, int estensioneY, int assi);

  // The backing image at the window's size, black; scale 10, origin at the centre, cursors
  // from the page's resources (22901 over the plot, 204 while panning).
  void Inizializza(CPagina* pagina);
  virtual void Ridisegna() = 0;
  void RimuoviCursore(int traccia);
  void DisegnaCroceRiferimento();

  // Panning: half of each mouse movement moves the origin; every move redraws.
  void IniziaTrascinamento(QPoint punto);
  void MuoviTrascinamento(QPoint punto, bool tastiPremuti);
  void FineTrascinamento();
  const QCursor& Cursore() const { return m_bTrascina ? m_cursoreTrascina : m_cursoreNormale; }
  bool Trascinamento() const { return m_bTrascina; }

  // A scale that is not a finite positive number is refused (false): the plot would be
  // mirrored or divided by zero.
  bool SetScala(double scala);
  double Scala() const { return m_dScala; }
  QPoint Origine() const { return m_origine; }

  // A length in millimetres as logical units.
  int Logico(double mm) const;
  QPoint LogicoInDispositivo(QPoint logico) const;
  const QImage& Immagine() const { return m_memoria.Image(); }

  // Filled by the page.
  std::array<AsseMeccanismo, 3> m_assi{};
  double m_angolo[2] = {0, 0};  // the mechanism's angle (degrees) per trace
  double m_corsa[2] = {0, 0};   // and its travel (mm)
  double m_riferimento[2] = {0, 0};
  bool m_bRiferimento = false;
  bool CoppiaAttiva() const { return m_bCoppia; }
  bool CursoreVisibile(int traccia) const { return m_tracce[traccia].visibile; }

 protected:
  struct StatoTraccia {
    QPoint cursore;
    bool visibile = false;
    std::vector<std::vector<QPoint>> figura;  // polylines drawn with the cursor
  };

  // A drawing operation: the mapping set on the image's context, then the image shown.
  template <class F>
  void Disegna(F&& disegno);
  void Mappa(mfc::DeviceContext& dc) const;
  void Croce(mfc::DeviceContext& dc, QPoint punto, int semilato) const;
  void InvertiCursore(mfc::DeviceContext& dc, int traccia);
  // The pixel and the new cursor with its figure, the old one taken off first.
  void Punto(int traccia, QPoint punto, std::vector<std::vector<QPoint>> figura);
  void Pulisci(mfc::DeviceContext& dc);
  virtual void LineeRiferimento(std::vector<QPoint>* linee) const = 0;

  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

  mfc::MemDC m_memoria;
  int m_estensioneX, m_estensioneY;
  QPoint m_origine;
  double m_dScala = 10.0;
  bool m_bTrascina = false;
  QPoint m_ultimo;
  QCursor m_cursoreNormale, m_cursoreTrascina;
  StatoTraccia m_tracce[2];
  bool m_bCoppia = false;
  unsigned m_gruppoCoppia = 0;
  int m_coppia[2] = {0, 1};  // the displayed axes that make the pair
  QPoint m_base;
  bool m_bRiferimentoDisegnato = false;
  std::vector<QPoint> m_lineeRiferimento;
  int m_numeroAssi;
};

class CPlotter3D : public CFinestraPlotter {
 public:
  explicit CPlotter3D(QWidget* parent = nullptr);

  void Ridisegna() override;
  void AggiungiPunto(int traccia, double x, double y, double z);
  // Logical point of a position.
  QPoint Proietta(double x, double y, double z) const;
  QPoint Proietta2(double u, double v) const;
  // Angles in degrees; the radians follow.
  void SetAngoli(double ascisse, double ordinate, double altezza);

  double m_angoli[3] = {-150, -30, 90};
  double m_radianti[3] = {};
  double m_coefficienti[3] = {1, 1, 1};

 protected:
  void LineeRiferimento(std::vector<QPoint>* linee) const override;

 private:
  std::vector<std::vector<QPoint>> Figura(int traccia, QPoint* punto, double x, double y,
                                          double z) const;
};

class CPlotter2D : public CFinestraPlotter {
 public:
  explicit CPlotter2D(QWidget* parent = nullptr);

  void Ridisegna() override;
  void AggiungiPunto(int traccia, double x, double y);

  // The element block GetVirtualAxesPositions answers, per trace: five points (x, y).
  double m_meccanismo[2][32] = {};
  bool m_bMeccanismoNonValido = false;
  double m_dDimTool = 10.0;
  bool m_bAsseRotante = false;
  double m_rotante[2] = {0, 0};  // degrees

 protected:
  void LineeRiferimento(std::vector<QPoint>* linee) const override;
};

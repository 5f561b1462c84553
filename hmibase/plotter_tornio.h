#pragma once
// The lathe page's Z/X plotter: Z to the right, X upwards, every cutting move drawn with its
// mirror about the spindle axis, into a memory image that the window copies. Positions in
// machine units become logical units (v x 100 / Scala, rounded halves away from zero), and
// logical units pixels through one isotropic map (about 26207 logical units across). The path
// families A (white, rapid cyan), T (yellow, rapid blue) and Sv (magenta) keep their own
// current points; arcs step by 2 degrees about their centre.
#include <QCursor>
#include <QLabel>
#include <QPoint>
#include <QWidget>
#include <string>

#include "hmibase/tasto.h"

class CPagina;
class QPainter;

// The floating label of the readout: light yellow, Arial 16.
class CStaticQuoteTornio : public QLabel {
 public:
  explicit CStaticQuoteTornio(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CPlotter2DTornio : public QWidget {
 public:
  explicit CPlotter2DTornio(QWidget* parent = nullptr);

  void Inizializza(CPagina* pagina);
  void Compensa(double dz, int dx);

  // Integer primitives in logical units, with the pen given, into the memory image.
  void Linea(int z1, int x1, int z2, int x2, bool solo);
  void Arco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe);
  void ArcoInverso(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe);
  void ArcoS(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe);
  void ArcoSInverso(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe);

  // The path families, in machine units.
  void LineA(double zFine, double xFine, double zInizio, double xInizio, int);
  void LineARapido(double zFine, double xFine, double zInizio, double xInizio, int);
  void ArcA(double z1, double x1, double z2, double x2, double zFine, double xFine, int verso);
  void ArcARapido(double z1, double x1, double z2, double x2, double zFine, double xFine,
                  int verso);
  void SetPointA(double z, double x);
  void LineTA(double zFine, double xFine, double zInizio, double xInizio, int);
  void LineTARapido(double zFine, double xFine, double zInizio, double xInizio, int);
  void ArcTA(double z1, double x1, double z2, double x2, double zFine, double xFine, int verso);
  void ArcTARapido(double z1, double x1, double z2, double x2, double zFine, double xFine,
                   int verso);
  void SetPointTA(double z, double x);
  void LineSv(double zFine, double xFine, double, double, int);
  void ArcSv(double z1, double x1, double z2, double x2, double zFine, double xFine, int verso);
  void SetPointSv(double z, double x);

  // The background (axes, grid, scale, texts, border ticks) and the state reset; Clean then
  // replays the trace file, Pulisci clears the shift.
  void Clean();
  void Pulisci();
  // Replays FileTraccia (records of 32 doubles) through the path families; the image goes to
  // the window once, at the end. A record with a value that is not finite, or whose logical
  // value does not fit 32 bits, is skipped, as is a short last record.
  void Rileggi();
  void ImpostazioneTestiProcessi(const std::string& prefissoProgramma,
                                 const std::string& prefissoProcesso, short numeroProcessi);
  void TestoProcesso(const std::string& nome) { TestoNomeProcesso = nome; }
  void TestoPartProgram(const std::string& nome) { TestoNomeProgramma = nome; }
  void OutTestoProcesso();
  void OutTestoPartProgram();
  // "%d mm" of Scala x 20: the grid division.
  std::string TestoScala() const;

  // The tool marker, drawn by inverting the pixels under it: the old outline goes before the
  // new one is drawn. The arc forms move it only when the reference lies more than 200
  // logical units from the end.
  void LineCA(double zFine, double xFine, double, double, int, double, double, double raggio,
              int tipo);
  void LineCARapido(double zFine, double xFine, double, double, int, double, double, double raggio,
                    int tipo);
  void ArcCA(double, double, double, double, double zFine, double xFine, int, double zRif,
             double xRif, double raggio, double, double, int tipo);
  void ArcCARapido(double, double, double, double, double zFine, double xFine, int, double zRif,
                   double xRif, double raggio, double, double, int tipo);
  // The outline of kind tipo about the logical point (x, y), nose radius in machine units.
  void DisegnaUtensile(int x, int y, double raggio, int tipo);
  // A position pixel that stays, with its marker cross (inverted) moved to it.
  void SetPixelRosso(double z, double x);
  void SetPixelGiallo(double z, double x);
  void ClearPixelRosso();
  void ClearPixelGiallo();
  void DisegnaOriginiScara() { update(); }

  // The readout. Points are in the page's client coordinates; the plotter's own origin in the
  // page is taken as it stands.
  void ConvertiPunto(int px, int py, double* z, double* x) const;
  void VisualizzaPuntoBordo(int px, int py);
  void VisualizzaPuntoDistanza(int px, int py);
  void VisualizzaPunto(int px, int py);
  // The reference cross, inverted: a second call removes it.
  void VisualizzaCroceDistanza(int, int);
  void VisualizzaPuntoRop() { VisualizzaCroceDistanza(0, 0); }
  void TogliQuote();

  // A machine value in logical units; a Scala of 0 or below, or not a number, counts as 10.
  int Logico(double v) const;
  // The window pixel of a logical point.
  QPoint Pixel(int z, int x) const;
  CMemDC& Memoria() { return DCMemoria; }
  int PassiUltimoArco() const { return m_nPassi; }  // the 2-degree steps drawn, for the tests

  CMemDC DCMemoria;
  bool Trascinamento = false;
  QCursor CursoreNormale, CursoreTrascina, CursoreMisura;
  QPoint PuntoTrascinamento;
  QPoint Spostamento;
  double EstensioneZ = 26207.0;
  double EstensioneX = 0.0;
  QPoint OrigineVista;
  QPoint CentroFinestra;
  double Scala = 10.0;
  double DivisioniZ = 13.15;
  double DivisioniX = 4.95;
  QPoint PosTestoScala{826, 319};
  short NumProcessi = 0;
  // Held whole; the window cuts what does not fit.
  std::string TestoNomeProcesso, TestoNomeProgramma, PrefissoProcesso, PrefissoProgramma;
  std::string FileTraccia;  // host path of the trace file
  bool UtensileVisibile = false;
  QPointF PosUtensile;
  double RaggioUtensile = 0.0;
  int TipoUtensile = 0;
  QPoint PuntoRosso, PuntoGiallo;
  bool PuntoRossoVisibile = false, PuntoGialloVisibile = false;
  QPointF PuntoRiferimento;
  QPoint PixelRiferimento;
  CStaticQuoteTornio* EtichettaQuote = nullptr;  // the floating label
  QLabel* EtichettaPosizione = nullptr;          // top right
  bool TestoBianco = false;                      // a distance (white), else a position (yellow)
  QPointF UltimoPuntoA, UltimoPuntoTA, UltimoPuntoSv;  // machine units, Z then X
  QPoint PuntoA, PuntoTA, PuntoSv;                     // logical, Z then X

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // The frame of a path operation: the pen, the drawing, then the image to the window.
  template <class Disegno>
  void Traccia(COLORREF penna, Disegno disegno);
  void Segmento(int z1, int x1, int z2, int x2);
  void PassiArco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe, QPoint shift);
  void ArcoFamiglia(COLORREF penna, QPoint* corrente, QPointF* ultimo, bool s, double z1, double x1,
                    double z2, double x2, double zFine, double xFine, int verso);

  void Disegna(const double* e);
  // Inverts the tool marker where it stands, if it is shown: twice is none.
  void InvertiUtensile();
  void SpostaUtensile(COLORREF penna, double zFine, double xFine, double raggio, int tipo);
  void Croce(QPoint punto);
  void SetPixel(double z, double x, QPoint* punto, bool* visibile, COLORREF colore);
  void ClearPixel(QPoint punto, bool* visibile);
  QPoint InPlotter(int px, int py) const;  // a page point in the plotter's client
  void MostraPosizione(double z, double x);
  void Testo(int x, int y, const std::string& testo, COLORREF colore);

  COLORREF m_penna = RGB(0, 255, 0);
  bool m_bRilettura = false;
  QPainter* m_pRilettura = nullptr;  // the replay's painter while it runs
  bool m_bInverti = false;           // the raster mode that inverts what lies under the pen
  int m_nPassi = 0;
};

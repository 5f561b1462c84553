#pragma once
// The OpenGL viewer of a drilling program: every hole a twelve-sided outline in its tool's
// colour, compiled once per load into display list 10 that each paint replays under the
// view's translation and scale; table area and program box stippled, axes, centre cross,
// grid; wheel zoom, a dragged zoom rectangle, panning and the cursor read-out. It reads the
// file itself; a partial reload draws only the tools of its filter list.
#include <QCursor>
#include <QOpenGLWidget>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/file_mfr.h"
#include "platform/mfc/mem_dc.h"

class CPagina;

// What the display list is compiled with: OpenGL's own calls in the widget, a recorder in
// the tests, which need no GL context for it.
class IDisegnoGL {
 public:
  virtual ~IDisegnoGL() = default;
  // Deletes the list and starts compiling it anew.
  virtual void NuovaLista(unsigned lista) = 0;
  virtual void FineLista() = 0;
  // A closed line loop of n vertices (x, y pairs, z 0) in the colour.
  virtual void Anello(float r, float g, float b, const float* xy, int n) = 0;
};

inline constexpr unsigned kListaFori = 10;

class CGraficViewer : public QOpenGLWidget {
 public:
  CGraficViewer();
  ~CGraficViewer() override;

  int Crea(mfc::CRect rect, CPagina* pagina);
  void CaricaProgramma(const CString& path);
  void ElaboraFileParziale();
  void Zoom(double valore, bool relativo);
  void AxesEnable(bool v) { m_bAssi = v; }
  void CrossEnable(bool v) { m_bCroce = v; }
  void GridEnable(bool v);
  void AreaEnable(bool v) { m_bArea = v; }
  // The tools a partial reload draws, and the mouse mode (1 zoom rectangle, else pan).
  CStringArray m_arrFiltro;
  int m_nModoMouse = 0;

  // For the tests: the list's builder (null: OpenGL's own) and what the view holds.
  void ImpostaDisegno(std::unique_ptr<IDisegnoGL> disegno) { m_pDisegno = std::move(disegno); }
  // Stands for OnSize where there is no window system.
  void SetupOrtho(int larghezza, int altezza);
  struct Box {
    double left = 0, right = 0, bottom = 0, top = 0;
  };
  const Box& Proiezione() const { return m_box; }
  float Scala() const { return m_fScalaX; }
  double TraslazioneX() const { return m_dTraslX; }
  double TraslazioneY() const { return m_dTraslY; }
  double PassoGriglia() const { return m_dPassoGriglia; }
  bool ListaPronta() const { return m_bListaPronta; }
  const CStringArray& Riepilogo() const { return m_arrDiametri; }
  int CambiUtensile() const { return m_nCambiUtensile; }
  int NumeroFori() const { return m_nFori; }
  CString TestoCoordinate() const { return m_strCoordinate; }
  void Rotella(int delta);

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void ElaboraFileGrafico();
  bool CreaPiastra();
  short DammiIntestazione(const std::string& riga);
  void Compila(bool parziale);
  void DisegnaPunto(const std::string& riga);
  void ElaboraComando(const std::string& riga, size_t& posizione);
  bool Trova(int utensile) const;
  void Clear();
  void AzzeraParole();
  void AzzeraShape();
  void RenderScene();
  void AggiornaCursore();
  IDisegnoGL& Disegno();
  bool LeggiFile();

  int m_nFori = 0;
  int m_nCambiUtensile = 0;
  CStringArray m_arrDiametri;
  float m_fScalaX = 1, m_fScalaY = 1, m_fScalaZ = 1;
  int m_nLarghezza = 0, m_nAltezza = 0;
  Box m_box;
  double m_dProfondita = 500.0;
  double m_dTraslX = 0, m_dTraslY = 0, m_dTraslZ = 0;
  double m_dPanBaseX = 0, m_dPanBaseY = 0, m_dPanSommaX = 0, m_dPanSommaY = 0;
  QCursor m_cursorePan, m_cursorePanAttivo;
  bool m_bPanning = false, m_bRettangolo = false;
  QPoint m_inizioPan;
  double m_dUnitaPixelX = 0, m_dUnitaPixelY = 0;
  QPoint m_inizioRett, m_correnteRett;
  CString m_strPath;
  std::vector<std::string> m_righe;  // the open file
  size_t m_nPosizione = 0;           // its next line
  double m_dXmin = 0, m_dXmax = 0, m_dYmin = 0, m_dYmax = 0;
  double m_dX = 0, m_dY = 0, m_dD = 0;
  int m_nUtensile = 0;
  RiepilogoUtensili m_riepilogo;
  size_t m_nPosizioneShape = 0;
  int m_nCopie = 0, m_nStatoShape = 0, m_nCopia = 0;
  double m_dPrimoOffset = 0, m_dOffset = 0;
  bool m_bListaPronta = false;
  short m_nParziale = 0;
  double m_dCentroX = 0, m_dCentroY = 0, m_dAltoDestraX = 0, m_dAltoDestraY = 0;
  CPagina* m_pPagina = nullptr;
  bool m_bArea = false, m_bAssi = false, m_bCroce = false, m_bGriglia = false;
  double m_dPassoGriglia = 2.54;
  double m_dAreaY = 570.0, m_dAreaX = 720.0;
  CString m_strCoordinate;
  std::unique_ptr<IDisegnoGL> m_pDisegno;
  std::unique_ptr<IDisegnoGL> m_pDisegnoGL;
  bool m_bDaCompilare = false;  // loaded before the context existed
};

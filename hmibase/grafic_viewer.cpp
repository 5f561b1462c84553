/*
 * Shows a drilling program as coloured rings, with pan, zoom, grid and axes. A full load reads the
 * file into m_righe, lets CreaPiastra take the box from the header, resets the view and compiles
 * the remaining lines into a display list; a partial load recompiles from the first line for the
 * filtered tools and keeps the view. Both walk the lines through the shared m_nPosizione, which
 * shape blocks move back to draw their copies. Painting replays the list under the current
 * translation and scale, which the mouse handlers and Zoom change.
 */
#include "hmibase/grafic_viewer.h"

#include <GL/gl.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "hmibase/dati_globali.h"
#include "hmibase/grafica.h"
#include "hmibase/library_resources.h"
#include "hmibase/pagina.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/messages.h"

namespace {

constexpr int kRigheIntestazione = 30;
// Kept above kRigheIntestazione, so the Ymax line ends the header scan at once and its count
// cannot be mistaken for one reached by counting lines.
constexpr short kCodiceYmax = 32;
constexpr int kCursorePanAttivo = 204, kCursorePan = 22901;
constexpr int kStringaGriglia = 5;
constexpr int kPassiGriglia = 79;

// The display list compiled with OpenGL's own calls; the viewer's context is current.
class DisegnoOpenGL : public IDisegnoGL {
 public:
  // The list number is reused, so the old content is dropped first. GL_COMPILE only records;
  // drawing happens when paintGL calls the list.
  void NuovaLista(unsigned lista) override {
    glDeleteLists(lista, 1);
    glNewList(lista, GL_COMPILE);
  }
  void FineLista() override { glEndList(); }
  // xy holds n pairs, so 2n floats; the loop closes itself from the last point to the first.
  void Anello(float r, float g, float b, const float* xy, int n) override {
    glColor3f(r, g, b);
    glBegin(GL_LINE_LOOP);
    for (int i = 0; i < n; ++i) glVertex3f(xy[2 * i], xy[2 * i + 1], 0.0f);
    glEnd();
  }
};

// The number after the line's "=" (0 without one).
double Valore(const std::string& riga, size_t da = 0) {
  // The search starts at da, so an "=" earlier in the line is passed over. Text that is no number
  // also gives 0.
  const size_t uguale = riga.find('=', da);
  return uguale == std::string::npos ? 0 : std::strtod(riga.c_str() + uguale + 1, nullptr);
}

// The fraction is dropped, not rounded: "=12.9" gives 12.
int Intero(const std::string& riga, size_t da) {
  return mfc::SaturateToInt(std::trunc(Valore(riga, da)));
}

bool Contiene(const std::string& riga, const char* testo) {
  return riga.find(testo) != std::string::npos;
}

void Rettangolo(double x0, double y0, double x1, double y1) {
  glBegin(GL_LINE_LOOP);
  glVertex3d(x0, y0, 0);
  glVertex3d(x1, y0, 0);
  glVertex3d(x1, y1, 0);
  glVertex3d(x0, y1, 0);
  glEnd();
}

}  // namespace

// The format has to be set before the context is created. The compatibility profile is needed
// because the drawing uses glBegin, display lists and the matrix stack, which a core profile
// lacks.
CGraficViewer::CGraficViewer() {
  QSurfaceFormat formato;
  formato.setRenderableType(QSurfaceFormat::OpenGL);
  formato.setProfile(QSurfaceFormat::CompatibilityProfile);
  formato.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  formato.setRedBufferSize(8);
  formato.setGreenBufferSize(8);
  formato.setBlueBufferSize(8);
  formato.setAlphaBufferSize(0);
  formato.setDepthBufferSize(32);
  formato.setStencilBufferSize(0);
  setFormat(formato);
  hide();
}

CGraficViewer::~CGraficViewer() {
  // Deleting the list needs the context current. Without m_pDisegnoGL no list was compiled through
  // OpenGL, so there is nothing to delete.
  if (context() && m_pDisegnoGL) {
    makeCurrent();
    glDeleteLists(kListaFori, 1);
    doneCurrent();
  }
}

// Places the viewer on the page and shows it; returns 1, or 0 without a page. Until a program is
// loaded the box is the table area with a margin of 10 on each side, so a width of 720 spans -10
// to 730.
int CGraficViewer::Crea(mfc::CRect rect, CPagina* pagina) {
  if (!pagina) return 0;
  m_pPagina = pagina;
  setParent(pagina);
  setObjectName("GraficViewer");
  setWindowTitle("GraficViewer");
  setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(this, 0);
  // Move events then arrive with no button held, which keeps the coordinate readout following the
  // pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  if (CDatiGlobali* dati = pagina->m_pDatiGlobali) {
    m_dAreaX = AreaTavola(dati->m_strFileSistemaCNF, "AreaTavolaX", 720.0);
    m_dAreaY = AreaTavola(dati->m_strFileSistemaCNF, "AreaTavolaY", 570.0);
  }
  m_box = {-10, m_dAreaX + 10, -10, m_dAreaY + 10};
  m_dProfondita = 500;
  m_cursorePan = RisorseLibreria()->Cursor(kCursorePan);
  m_cursorePanAttivo = RisorseLibreria()->Cursor(kCursorePanAttivo);
  AggiornaCursore();
  show();
  return 1;
}

// A drawing target set in m_pDisegno takes precedence; otherwise the OpenGL one is made on first
// use.
IDisegnoGL& CGraficViewer::Disegno() {
  if (m_pDisegno) return *m_pDisegno;
  if (!m_pDisegnoGL) m_pDisegnoGL = std::make_unique<DisegnoOpenGL>();
  return *m_pDisegnoGL;
}

bool CGraficViewer::LeggiFile() {
  std::ifstream file(m_strPath.Str());
  if (!file) return false;
  // Cleared only after the file has opened, so an unreadable path leaves the earlier lines in
  // place.
  m_righe.clear();
  std::string riga;
  while (std::getline(file, riga)) {
    if (!riga.empty() && riga.back() == '\r') riga.pop_back();
    m_righe.push_back(std::move(riga));
  }
  return true;
}

void CGraficViewer::CaricaProgramma(const CString& path) {
  m_strPath = path;
  ElaboraFileGrafico();
}

// X, Y, D and the tool carry over from line to line, so a new pass over the lines must start from
// zero or it would inherit the last values of the previous one.
void CGraficViewer::AzzeraParole() {
  m_dX = m_dY = m_dD = 0;
  m_nUtensile = 0;
  m_riepilogo.Azzera();
  m_nCambiUtensile = 0;
  AzzeraShape();
}

void CGraficViewer::AzzeraShape() {
  m_nCopie = m_nCopia = m_nStatoShape = 0;
  m_dPrimoOffset = m_dOffset = 0;
}

// Resets the view to the header's limits, so CreaPiastra must have filled them first. The list is
// marked not ready to keep a repaint from showing the old one in the new box.
void CGraficViewer::Clear() {
  m_fScalaX = m_fScalaY = m_fScalaZ = 1;
  m_box = {m_dXmin, m_dXmax, m_dYmin, m_dYmax};
  m_dTraslX = m_dTraslY = m_dTraslZ = 0;
  m_dPanBaseX = m_dPanBaseY = m_dPanSommaX = m_dPanSommaY = 0;
  m_dProfondita = 500;
  AzzeraParole();
  m_bListaPronta = false;
  m_nParziale = 0;
}

void CGraficViewer::ElaboraFileGrafico() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // A refused header leaves the last picture and its box as they were.
  const int fori = m_nFori;
  // CreaPiastra writes straight into these fields while it scans, so they are copied first and put
  // back if the header is refused.
  const double box[4] = {m_dXmin, m_dXmax, m_dYmin, m_dYmax};
  const bool letto = LeggiFile();
  if (letto && !CreaPiastra()) {
    m_nFori = fori;
    m_dXmin = box[0], m_dXmax = box[1], m_dYmin = box[2], m_dYmax = box[3];
  } else if (letto) {
    Clear();
    m_arrDiametri.clear();
    m_arrFiltro.clear();
    // Goes on from the line where CreaPiastra stopped, just after Ymax; Clear leaves m_nPosizione
    // alone for this reason.
    Compila(false);
    // Clear has put back the bare limits, so the box must be fitted to the window again. Before
    // the first resize the widget's own size serves.
    SetupOrtho(m_nLarghezza > 0 ? m_nLarghezza : width(), m_nAltezza > 0 ? m_nAltezza : height());
    update();
  }
  QApplication::restoreOverrideCursor();
}

// Redraws only the tools in m_arrFiltro, reading the file again from its first line. Box, pan and
// zoom stay as they are, and an unreadable file leaves the picture unchanged.
void CGraficViewer::ElaboraFileParziale() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (LeggiFile()) {
    AzzeraParole();
    m_bListaPronta = false;
    m_nParziale = 1;
    m_nPosizione = 0;
    Compila(true);
    update();
  }
  QApplication::restoreOverrideCursor();
}

void CGraficViewer::Compila(bool parziale) {
  // The list is built in the viewer's context; before it exists, initializeGL builds it.
  if (!m_pDisegno) {
    // A load made before the widget has a context is put off; the flag makes initializeGL run the
    // whole load again from m_strPath.
    if (!context()) {
      m_bDaCompilare = true;
      return;
    }
    makeCurrent();
  }
  // A partial reload keeps the summary of the full one.
  CStringArray riepilogo;
  // DisegnaPunto hands every tool word to the summary, even for tools the filter hides, so
  // m_arrDiametri is saved here and restored after the pass.
  if (parziale) riepilogo = m_arrDiametri;
  Disegno().NuovaLista(kListaFori);
  while (m_nPosizione < m_righe.size()) {
    const std::string& riga = m_righe[m_nPosizione++];
    if (!riga.empty() && riga[0] == '>') {
      // The position already points to the next line and is passed by reference: at the end of a
      // shape copy the command moves it back.
      ElaboraComando(riga, m_nPosizione);
    } else {
      DisegnaPunto(riga);
    }
  }
  Disegno().FineLista();
  if (parziale) m_arrDiametri = std::move(riepilogo);
  m_bListaPronta = true;
  if (!m_pDisegno) doneCurrent();
}

// Scans until the Ymax line, or until too many lines pass without a known directive. Ymax sets the
// count to 32 and the increment makes it 33, which passes the final test. After Xmax the count is
// 4, so 26 plain lines bring it to 30 and the header is refused, as it is when the file ends
// first.
bool CGraficViewer::CreaPiastra() {
  m_nPosizione = 0;
  short contatore = 0;
  while (m_nPosizione < m_righe.size()) {
    const std::string& riga = m_righe[m_nPosizione++];
    // A directive restarts the count at its own code, and an unknown one at 0, so long runs of
    // directives do not use up the limit.
    if (!riga.empty() && riga[0] == '>') contatore = DammiIntestazione(riga);
    ++contatore;
    if (contatore >= kRigheIntestazione) break;
  }
  return contatore > kCodiceYmax;
}

// Stores the value of a known header line in its field and returns the line's code, 0 for an
// unknown one. Keys match anywhere in the line and respect case.
short CGraficViewer::DammiIntestazione(const std::string& riga) {
  if (Contiene(riga, "TotalHoles")) {
    m_nFori = Intero(riga, 0);
    return 1;
  }
  struct {
    const char* chiave;
    double* campo;
    short codice;
  } chiavi[] = {{"Xmin", &m_dXmin, 2},
                {"Xmax", &m_dXmax, 3},
                {"Ymin", &m_dYmin, 4},
                {"Ymax", &m_dYmax, kCodiceYmax}};
  for (const auto& c : chiavi) {
    if (Contiene(riga, c.chiave)) {
      *c.campo = Valore(riga);
      return c.codice;
    }
  }
  return 0;
}

// Updates the current X, Y, tool and diameter from the words present, then draws one ring. A
// missing word keeps its last value, so a line with only X repeats the previous Y.
void CGraficViewer::DisegnaPunto(const std::string& riga) {
  if (riga.empty() || riga[0] == '\n' || riga[0] == '\r' || riga[0] == ';' || riga[0] == '>')
    return;
  const char* p = riga.c_str();
  double valore = 0;
  // The search goes on from where the last number ended, so words must come in the order X, Y, T,
  // D, "#". D and "#" are read only on a line that has a T.
  if (CercaElemento(p, &p, 'X', &valore)) m_dX = valore;
  if (CercaElemento(p, &p, 'Y', &valore)) m_dY = valore;
  if (CercaElemento(p, &p, 'T', &valore)) {
    const int utensile = mfc::SaturateToInt(valore);
    const bool cambio = utensile != m_nUtensile;
    if (cambio) {
      m_nUtensile = utensile;
      ++m_nCambiUtensile;
    }
    if (CercaElemento(p, &p, 'D', &valore)) m_dD = valore;
    long long fori = 0;
    const bool conta = CercaElemento(p, &p, '#', &valore);
    if (conta) fori = mfc::SaturateToInt(valore);
    m_riepilogo.Parola(m_arrDiametri, m_nUtensile, m_dD, cambio, conta ? &fori : nullptr);
  }
  // A shape's copy k lies at offset k + X, where the reader puts it.
  const double x = m_dX + m_dOffset;
  // Tested after the words are read, because a hidden line still sets values for those that
  // follow. 0 draws all tools, 1 the filtered ones, other values none.
  if (m_nParziale == 1 ? !Trova(m_nUtensile) : m_nParziale != 0) return;
  // With a zero diameter the ring would shrink to a point.
  if (m_dD == 0) m_dD = 0.3;
  const double raggio = m_dD / 2;
  float xy[24];
  // Twelve points 30 degrees apart, clockwise from the top. For a hole at X 10, Y 20 with diameter
  // 3, i = 0 gives (10, 21.5) and i = 3 gives (11.5, 20).
  for (int i = 0; i < 12; ++i) {
    const double a = i * M_PI / 6;
    xy[2 * i] = static_cast<float>(x + raggio * std::sin(a));
    xy[2 * i + 1] = static_cast<float>(m_dY + raggio * std::cos(a));
  }
  // A COLORREF keeps red in the lowest byte, then green, then blue.
  const COLORREF c = ColoreUtensile(m_nUtensile);
  Disegno().Anello(static_cast<float>(c & 0xFF) / 255.0f,
                   static_cast<float>((c >> 8) & 0xFF) / 255.0f,
                   static_cast<float>((c >> 16) & 0xFF) / 255.0f, xy, 12);
}

// Replays a shape block once per copy; m_nStatoShape is 1 while an offset line is awaited and 2
// while points are drawn. With "Shape=2", then "Xoffset=1,0", "Xoffset=2,50", points and
// "EndShape", the first pass draws at 0, passing over the second offset line. EndShape then jumps
// back to just after the first offset line, the second is read, the points are drawn at 50, and
// the block ends.
void CGraficViewer::ElaboraComando(const std::string& riga, size_t& posizione) {
  if (Contiene(riga, "Unit")) {
    std::string maiuscola = riga;
    std::transform(maiuscola.begin(), maiuscola.end(), maiuscola.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The grid step is 2.54 for millimetres and 0.1 otherwise, the same distance when the other
    // unit is the inch.
    m_dPassoGriglia = Contiene(maiuscola, "MM") ? 2.54 : 0.1;
  }
  // "EndShape" contains "Shape" too; the "=" required after it is what marks the start of a block.
  const size_t shape = riga.find("Shape");
  if (Contiene(riga, "TotalHoles")) {
    AzzeraShape();
  } else if (shape != std::string::npos && riga.find('=', shape) != std::string::npos) {
    m_nCopie = Intero(riga, shape);
    m_nCopia = m_nCopie;
    m_nStatoShape = 1;
  } else if (m_nStatoShape == 1) {
    const size_t offset = riga.find("Xoffset");
    if (offset != std::string::npos) {
      const size_t uguale = riga.find('=', offset);
      if (uguale == std::string::npos) return;
      m_nCopia = Intero(riga, offset);
      m_nStatoShape = 2;
      const size_t virgola = riga.find(',', uguale);
      if (virgola == std::string::npos) return;
      m_dOffset = std::strtod(riga.c_str() + virgola + 1, nullptr);
      if (m_nCopia == 1) m_dPrimoOffset = m_dOffset;
      m_nPosizioneShape = posizione;
    } else if (Contiene(riga, "EndShape")) {
      // The block closed before giving an offset, so there is nothing to repeat.
      AzzeraShape();
    }
  } else if (m_nStatoShape == 2 && !Contiene(riga, "Xoffset") && Contiene(riga, "EndShape")) {
    // The next copy reads its offset line and the points again; the saved place only
    // moves on, so every block ends.
    if (m_nCopia < m_nCopie) {
      m_nStatoShape = 1;
      posizione = m_nPosizioneShape;
    } else {
      AzzeraShape();
    }
  }
}

// The filter holds tool numbers as plain decimal text, so tool 7 matches "7" but not "07".
bool CGraficViewer::Trova(int utensile) const {
  CString testo;
  testo.Format("%d", utensile);
  return std::find(m_arrFiltro.begin(), m_arrFiltro.end(), testo) != m_arrFiltro.end();
}

// Widens one side of the box until a pixel covers the same distance in X and Y, so rings stay
// round; left and bottom do not move. A box of 100 by 50 in a 400 by 400 window has 8 > 4, so its
// height becomes 100. Sizes below 1 are ignored, which also keeps the divisions below valid.
void CGraficViewer::SetupOrtho(int larghezza, int altezza) {
  if (larghezza < 1 || altezza < 1) return;
  m_nLarghezza = larghezza;
  m_nAltezza = altezza;
  const double w = m_box.right - m_box.left, h = m_box.top - m_box.bottom;
  if (!(w <= 0.001 && h <= 0.001)) {
    if (altezza / h > larghezza / w) {
      m_box.top = m_box.bottom + w * altezza / larghezza;
    } else {
      m_box.right = m_box.left + h * larghezza / altezza;
    }
  }
  // What unprojecting pixels (0, 0) and (width, height) gives under this orthographic
  // projection and an identity model-view.
  m_dAltoDestraX = m_box.right;
  m_dAltoDestraY = m_box.top;
  // Program units per pixel at scale 1, which the mouse handlers use to turn pixel distances into
  // translations.
  m_dUnitaPixelX = std::abs(m_box.right - m_box.left) / larghezza;
  m_dUnitaPixelY = std::abs(m_box.top - m_box.bottom) / altezza;
  m_dCentroX = (m_box.left + m_dAltoDestraX) / 2;
  m_dCentroY = (m_box.bottom + m_dAltoDestraY) / 2;
}

// Sets the scale when relativo is false; otherwise a positive valore adds to it, a negative one
// subtracts and 0 resets the view. The translation changes so that the point at the centre stays
// there: with the centre at 100 and no pan, going from 1 to 2 gives 0 + (0 - 100) * 1 = -100, and
// 100 * 2 - 100 is again 100.
void CGraficViewer::Zoom(double valore, bool relativo) {
  const double scala = m_fScalaX;
  if (!relativo) {
    if (valore == scala) return;
    const double d = valore - scala;
    m_fScalaX = m_fScalaY = m_fScalaZ = static_cast<float>(valore);
    m_dTraslX = m_dPanBaseX + (m_dPanSommaX - m_dCentroX) * d;
    m_dTraslY = m_dPanBaseY + (m_dPanSommaY - m_dCentroY) * d;
  } else if (valore > 0) {
    m_fScalaX = m_fScalaY = m_fScalaZ = static_cast<float>(scala + valore);
    m_dTraslX = m_dPanBaseX + (m_dPanSommaX - m_dCentroX) * valore;
    m_dTraslY = m_dPanBaseY + (m_dPanSommaY - m_dCentroY) * valore;
  } else if (valore == 0) {
    m_dTraslX = m_dTraslY = m_dTraslZ = 0;
    m_dPanBaseX = m_dPanBaseY = m_dPanSommaX = m_dPanSommaY = 0;
    m_fScalaX = m_fScalaY = m_fScalaZ = 1;
  } else {
    const double passo = -valore;
    // A step as large as the scale itself would bring it to zero or below, so it is ignored; a
    // smaller step stops at 0.1.
    if (!(scala > passo)) return;
    const float nuova = static_cast<float>(scala - passo);
    if (nuova < 0.1f) {
      m_fScalaX = m_fScalaY = m_fScalaZ = 0.1f;
    } else {
      m_fScalaX = m_fScalaY = m_fScalaZ = nuova;
      m_dTraslX = m_dPanBaseX - (m_dPanSommaX - m_dCentroX) * passo;
      m_dTraslY = m_dPanBaseY - (m_dPanSommaY - m_dCentroY) * passo;
    }
  }
  // Pans and later zooms start from the base, so it has to take over the new translation.
  m_dPanBaseX = m_dTraslX;
  m_dPanBaseY = m_dTraslY;
  update();
}

// Steps are 0.1 at small scales and 1 above. Going down, the fine step already applies below 2, so
// 2 goes to 1 and 1 goes to 0.9 instead of to 0.
void CGraficViewer::Rotella(int delta) {
  if (delta > 0) {
    Zoom(m_fScalaX < 1.0f ? 0.1 : 1.0, true);
  } else {
    Zoom(m_fScalaX < 2.0f ? -0.1 : -1.0, true);
  }
}

void CGraficViewer::GridEnable(bool v) {
  m_bGriglia = v;
  if (!v) return;
  // In millimetres the limit is 79 * 2.54 = 200.66 visible units. Above it the operator gets a
  // message, but the grid stays enabled and RenderScene draws it once the zoom is close enough.
  const double passi = kPassiGriglia * m_dPassoGriglia;
  if ((m_box.right - m_box.left) / m_fScalaX > passi ||
      (m_box.top - m_box.bottom) / m_fScalaX > passi)
    mfc::MessageBox(this, TestoLibreria(kStringaGriglia), "", mfc::MB_OK);
}

void CGraficViewer::AggiornaCursore() {
  if (m_nModoMouse == 1) {
    setCursor(Qt::CrossCursor);
  } else {
    setCursor(m_bPanning ? m_cursorePanAttivo : m_cursorePan);
  }
}

void CGraficViewer::initializeGL() {
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  if (m_bDaCompilare) {
    // Cleared first, since the load sets it again if it has to be put off.
    m_bDaCompilare = false;
    ElaboraFileGrafico();
  }
}

void CGraficViewer::resizeGL(int w, int h) {
  // The load's box, widened again for the new shape of the window.
  if (m_bListaPronta) m_box = {m_dXmin, m_dXmax, m_dYmin, m_dYmax};
  SetupOrtho(w, h);
}

// Sets up the projection from the box, draws the scene, then writes the coordinates over it. The
// push and pop contain the translation and scale that RenderScene leaves on the matrix.
void CGraficViewer::paintGL() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  if (!(m_box.right - m_box.left <= 0.001 && m_box.top - m_box.bottom <= 0.001))
    glOrtho(m_box.left, m_box.right, m_box.bottom, m_box.top, -m_dProfondita, m_dProfondita);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glPushMatrix();
  RenderScene();
  glPopMatrix();
  glFlush();
  if (!m_strCoordinate.IsEmpty()) {
    QPainter p(this);
    p.setBackgroundMode(Qt::OpaqueMode);
    p.setBackground(QColor(63, 63, 63));
    p.setPen(QColor(175, 175, 175));
    // drawText takes the baseline, so the ascent is added to leave 5 pixels above the text. The
    // blanks drawn first paint a background strip, as the background mode is opaque.
    const int su = 5 + p.fontMetrics().ascent();
    p.drawText(QPoint(width() - 150, su), QString(36, ' '));
    p.drawText(QPoint(width() - 170, su), mfc::ToQString(m_strCoordinate.Str()));
  }
}

// The order of the transforms decides what moves. The cross comes before them and stays at the
// centre of the view; the axes come after the translation and follow the origin at a fixed size;
// area, grid and holes come after the scale and zoom with the program.
void CGraficViewer::RenderScene() {
  if (m_bCroce) {
    glColor3f(0.7f, 1.0f, 0.7f);
    glBegin(GL_LINES);
    glVertex3d(-2000, m_dCentroY, 0);
    glVertex3d(2000, m_dCentroY, 0);
    glVertex3d(m_dCentroX, -2000, 0);
    glVertex3d(m_dCentroX, 2000, 0);
    glEnd();
  }
  glTranslated(m_dTraslX, m_dTraslY, m_dTraslZ);
  if (m_bAssi) {
    glColor3f(0.5f, 1.0f, 1.0f);
    glBegin(GL_LINES);
    glVertex3d(0, 0, 0);
    glVertex3d(60, 0, 0);
    glVertex3d(0, 0, 0);
    glVertex3d(0, 60, 0);
    glEnd();
    glBegin(GL_TRIANGLES);
    glVertex3d(-5, 60, 0);
    glVertex3d(5, 60, 0);
    glVertex3d(0, 80, 0);
    glVertex3d(60, 5, 0);
    glVertex3d(60, -5, 0);
    glVertex3d(80, 0, 0);
    glEnd();
  }
  glScalef(m_fScalaX, m_fScalaY, m_fScalaZ);
  if (m_bArea) {
    glEnable(GL_LINE_STIPPLE);
    glLineStipple(1, 0x10FF);
    glColor3f(0.7f, 1.0f, 0.7f);
    Rettangolo(0, 0, m_dAreaX, m_dAreaY);
    glColor3f(1.0f, 1.0f, 0.5f);
    Rettangolo(m_box.left, m_box.bottom, m_box.right, m_box.top);
    glDisable(GL_LINE_STIPPLE);
  }
  const double s = m_dPassoGriglia;
  if (m_bGriglia && s > 0 && (m_box.right - m_box.left) / m_fScalaX < kPassiGriglia * s &&
      (m_box.top - m_box.bottom) / m_fScalaX < kPassiGriglia * s) {
    glColor3f(0.3f, 0.3f, 0.3f);
    // Lines start at a multiple of the step, so the grid passes through the origin. With left at
    // -10 and step 2.54 the multiple is -10.16, and the first line lies two steps before it, at
    // -15.24.
    const double x0 = std::floor(m_box.left / s) * s, y0 = std::floor(m_box.bottom / s) * s;
    glBegin(GL_LINES);
    for (double x = x0 - 2 * s; x < m_box.right + 2 * s; x += s) {
      glVertex3d(x, y0 - 2 * s, 0);
      glVertex3d(x, m_box.top + 2 * s, 0);
    }
    for (double y = y0 - 2 * s; y < m_box.top + 2 * s; y += s) {
      glVertex3d(x0 - 2 * s, y, 0);
      glVertex3d(m_box.right + 2 * s, y, 0);
    }
    glEnd();
  }
  // With a target set from outside no OpenGL list was compiled, so there is none to call.
  if (m_bListaPronta && !m_pDisegno) glCallList(kListaFori);
}

void CGraficViewer::wheelEvent(QWheelEvent* event) { Rotella(event->angleDelta().y()); }

void CGraficViewer::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint p = event->position().toPoint();
  if (m_nModoMouse == 1) {
    m_bRettangolo = true;
    // Both corners start equal, so a click without a drag leaves an empty rectangle, which the
    // release ignores.
    m_inizioRett = m_correnteRett = p;
  } else {
    m_bPanning = true;
    m_inizioPan = p;
  }
  AggiornaCursore();
  setFocus();
}

void CGraficViewer::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (m_bPanning) {
    m_dTraslX = m_dPanBaseX + (p.x() - m_inizioPan.x()) * m_dUnitaPixelX;
    // Pixels count downwards while Y grows upwards, hence the minus.
    m_dTraslY = m_dPanBaseY - (p.y() - m_inizioPan.y()) * m_dUnitaPixelY;
  } else if (m_bRettangolo && p != m_correnteRett) {
    m_correnteRett = p;
  }
  // Undoes projection, translation and scale to get the program position under the pointer. With
  // left -10, 0.5 units per pixel, no pan and scale 2, pixel 100 gives (50 - 10) / 2 = 20.
  const double x = (p.x() * m_dUnitaPixelX + m_box.left - m_dPanBaseX) / m_fScalaX;
  const double y = (m_box.bottom + (height() - p.y()) * m_dUnitaPixelY - m_dPanBaseY) / m_fScalaY;
  m_strCoordinate.Format("x: %7.3lf y: %7.3lf", x, y);
  update();
}

void CGraficViewer::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (m_bRettangolo) {
    m_bRettangolo = false;
    const QPoint a = m_inizioRett, b = m_correnteRett;
    // A rectangle without width or height is ignored; it would also make the ratio below divide by
    // zero.
    if (a.x() != b.x() && a.y() != b.y()) {
      const int cx = (a.x() + b.x()) / 2, cy = (a.y() + b.y()) / 2;
      const int hw = width() / 2, hh = height() / 2;
      const double primaX = m_dTraslX, primaY = m_dTraslY;
      // First the rectangle's middle is moved to the middle of the window, then Zoom enlarges
      // around that point. The pan sums must be updated before the call, because Zoom works out
      // the new translation from them.
      m_dTraslX = m_dPanBaseX + (hw - cx) * m_dUnitaPixelX;
      m_dTraslY = m_dPanBaseY - (hh - cy) * m_dUnitaPixelY;
      m_dPanSommaX += (m_dTraslX - primaX) / m_fScalaX;
      m_dPanSommaY += (m_dTraslY - primaY) / m_fScalaY;
      m_dPanBaseX = m_dTraslX;
      m_dPanBaseY = m_dTraslY;
      // The smaller ratio keeps the whole rectangle in view. In a window of 800 by 600, a
      // rectangle of 200 by 100 gives min(4, 6) = 4, so a scale of 2 becomes 8.
      Zoom(std::min(double(width()) / std::abs(b.x() - a.x()),
                    double(height()) / std::abs(b.y() - a.y())) *
               m_fScalaX,
           false);
    }
  } else if (m_bPanning) {
    m_bPanning = false;
    // The sums are kept in program units, so the distance moved is divided by the scale in force
    // during the pan.
    m_dPanSommaX += (m_dTraslX - m_dPanBaseX) / m_fScalaX;
    m_dPanSommaY += (m_dTraslY - m_dPanBaseY) / m_fScalaY;
    m_dPanBaseX = m_dTraslX;
    m_dPanBaseY = m_dTraslY;
  }
  AggiornaCursore();
  update();
}

/*
 * Draws the trail of the lathe's tools in the Z/X plane into a memory image that paintEvent copies
 * to the window. Trail and tool positions go through Logico, from millimetres to logical units,
 * and then through Pixel. Inizializza has to come first, since it makes the image; Clean wipes the
 * image and replays the trace file through Rileggi and Disegna. The tool marker and the crosses
 * are drawn by inverting pixels, so drawing one again in the same place removes it, and Traccia
 * lifts the marker around each trail drawn live.
 */
#include "hmibase/plotter_tornio.h"

#include <QPainter>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "hmibase/helpers.h"
#include "hmibase/library_resources.h"
#include "hmibase/stato_processo.h"

namespace {

constexpr COLORREF kVerde = RGB(0, 255, 0), kBianca = RGB(255, 255, 255), kCiano = RGB(0, 255, 255),
                   kGialla = RGB(255, 255, 0), kBlu = RGB(0, 0, 255), kMagenta = RGB(255, 0, 255);
constexpr double kPasso = 0.03490658503988659;  // 2 degrees
constexpr int kPassiMassimi = 360;
constexpr int kCursoreTrascina = 22901, kCursoreFreccia = 22902;
constexpr COLORREF kGrigia = RGB(100, 100, 100);
constexpr size_t kRecord = 256;
constexpr int kTacca = 20;

int ATroncato(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

CStaticQuoteTornio::CStaticQuoteTornio(QWidget* parent) : QLabel(parent) {
  QFont font("Arial");
  font.setPixelSize(16);
  font.setStyleHint(QFont::TypeWriter);
  setFont(font);
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setAlignment(Qt::AlignCenter);
}

void CStaticQuoteTornio::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before QLabel opens its own; two painters must not be
    // active on one widget.
    QPainter p(this);
    p.fillRect(rect(), QColor(255, 255, 225));
  }
  QLabel::paintEvent(event);
}

CPlotter2DTornio::CPlotter2DTornio(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Makes the image at the widget's present size and sets the view back to scale 10 with the origin
// in the middle. The image is left black; axes, grid and texts come with Pulisci.
void CPlotter2DTornio::Inizializza(CPagina*) {
  Trascinamento = false;
  const int w = width(), h = height();
  DCMemoria.Create(nullptr, std::max(w, 1), std::max(h, 1));
  DCMemoria.Image().fill(Qt::black);
  m_penna = kVerde;
  Scala = 10.0;
  EstensioneZ = 26207.0;
  // Gives X as many logical units per pixel as Z: a window of 800 by 400 gets 13103.5 units in X
  // for the 26207 in Z.
  EstensioneX = w > 0 ? h * 26207.0 / w : 0.0;
  OrigineVista = CentroFinestra = QPoint(w / 2, h / 2);
  UltimoPuntoA = UltimoPuntoTA = UltimoPuntoSv = QPointF();
  PuntoA = PuntoTA = PuntoSv = QPoint();
  Spostamento = QPoint();
  const mfc::ResourceModule* risorse = RisorseLibreria();
  CursoreNormale = risorse->Cursor(kCursoreFreccia);
  CursoreTrascina = risorse->Cursor(kCursoreTrascina);
  CursoreMisura = risorse->Cursor(kCursoreFreccia);
  PuntoRiferimento = QPointF();
  PixelRiferimento = QPoint();
  // Made once and owned by the widget as its children; a second call keeps them.
  if (!EtichettaQuote) {
    EtichettaQuote = new CStaticQuoteTornio(this);
    EtichettaQuote->setText("Z 0.000 X 0.000");
    EtichettaQuote->setGeometry(0, 0, 10, 10);
    EtichettaQuote->hide();
    EtichettaPosizione = new QLabel("Z 0.000 X 0.000", this);
    EtichettaPosizione->setAlignment(Qt::AlignCenter);
    EtichettaPosizione->setAutoFillBackground(true);
    EtichettaPosizione->setGeometry(0, 0, 1, 1);
    EtichettaPosizione->show();
  }
  TestoBianco = false;
}

void CPlotter2DTornio::Compensa(double dz, int dx) {
  Spostamento = QPoint(static_cast<int>(Arrotonda(dz * 100 / ScalaPlotterValida(Scala))),
                       static_cast<int>(Arrotonda(dx * 100 / ScalaPlotterValida(Scala))));
}

// At scale 10, 12.34 mm is 123.4 units and becomes 123. A result outside the int range gives 0, a
// point on the axis, which is why Disegna rejects such values beforehand.
int CPlotter2DTornio::Logico(double v) const {
  const double l = v * 100 / ScalaPlotterValida(Scala);
  if (!std::isfinite(l) || std::fabs(l) >= 2147483647.0) return 0;
  return static_cast<int>(Arrotonda(l));
}

// MM_ISOTROPIC with the window extents truncated: the smaller of the two factors holds for
// both axes, Z to the right and X upwards from OrigineVista.
QPoint CPlotter2DTornio::Pixel(int z, int x) const {
  const double ez = std::trunc(EstensioneZ), ex = std::trunc(EstensioneX);
  const QSize client = DCMemoria.IsCreate() ? DCMemoria.Image().size() : size();
  // With a Z extent of 0 the factor is 0 and every point falls on OrigineVista. For 800 by 400
  // pixels and extents 26207 and 13103, s is about 0.0305, so 1000 units are 31 pixels.
  double s = ez > 0 ? client.width() / ez : 0.0;
  if (ex > 0) s = std::min(s, client.height() / ex);
  return QPoint(OrigineVista.x() + static_cast<int>(std::lround(z * s)),
                OrigineVista.y() - static_cast<int>(std::lround(x * s)));
}

void CPlotter2DTornio::Segmento(int z1, int x1, int z2, int x2) {
  // A segment of no length draws nothing, as the line primitive leaves its last point out.
  if (!DCMemoria.IsCreate() || (z1 == z2 && x1 == x2)) return;
  // The replay's painter is still open on the image, so no second one may be opened during it.
  if (m_pRilettura) {
    // The replay's one painter: the pen changes with the record's family only.
    if (m_pRilettura->pen().color() != mfc::ToQColor(m_penna))
      m_pRilettura->setPen(mfc::ToQColor(m_penna));
    m_pRilettura->drawLine(Pixel(z1, x1), Pixel(z2, x2));
    return;
  }
  QPainter p(&DCMemoria.Image());
  p.setPen(mfc::ToQColor(m_penna));
  // Inverts the pixels beneath, whatever the pen's colour, so the same segment drawn again
  // restores them.
  if (m_bInverti) p.setCompositionMode(QPainter::RasterOp_NotDestination);
  p.drawLine(Pixel(z1, x1), Pixel(z2, x2));
}

template <class Disegno>
void CPlotter2DTornio::Traccia(COLORREF penna, Disegno disegno) {
  // The tool marker comes off while the trail is drawn and goes back on after: a trail pixel
  // drawn over it would come out inverted when the marker moves on.
  if (!m_bRilettura) InvertiUtensile();
  const COLORREF prima = m_penna;
  m_penna = penna;
  disegno();
  m_penna = prima;
  // In a replay Rileggi lifts the marker and updates the window once for all records.
  if (!m_bRilettura) {
    InvertiUtensile();
    update();
  }
}

void CPlotter2DTornio::Linea(int z1, int x1, int z2, int x2, bool solo) {
  Spostamento = QPoint();
  const int sz = Spostamento.x(), sx = Spostamento.y();
  Segmento(z1 - sz, x1 - sx, z2 - sz, x2 - sx);
  // Unless solo is set, the segment is drawn again with X negated, for the other side of the
  // turned part: X 50 also gives X -50.
  if (!solo) Segmento(z1 - sz, sx - x1, z2 - sz, sx - x2);
}

// From the start about the corners' midpoint by 2 degrees, until the next step would not
// come nearer the end than a step is long, or 359 steps; then straight to the end.
void CPlotter2DTornio::PassiArco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe,
                                 QPoint shift) {
  // (z1, x1) and (z2, x2) are opposite corners of the square round the circle, so their midpoint
  // is the centre.
  const double cz = (z1 + z2) * 0.5 - shift.x(), cx = (x1 + x2) * 0.5 - shift.y();
  const double ez = ze - shift.x(), ex = xe - shift.y();
  double pz = zs - shift.x(), px = xs - shift.y();
  int lz = ATroncato(pz), lx = ATroncato(px);
  const double c = std::cos(kPasso), s = std::sin(kPasso);
  m_nPassi = 0;
  for (int k = 1; k < kPassiMassimi; ++k) {
    const double dz = pz - cz, dx = px - cx;
    // Turns the point by one step counter-clockwise, with Z to the right and X up: about (0, 0),
    // the point (100, 0) comes to about (99.94, 3.49). pz and px keep the fractions and only the
    // drawn ends are truncated, here to (99, 3), so the error does not add up from step to step.
    const double nz = cz + dz * c - dx * s, nx = cx + dz * s + dx * c;
    if (std::hypot(nz - ez, nx - ex) <= std::hypot(nz - pz, nx - px)) break;
    const int tz = ATroncato(nz), tx = ATroncato(nx);
    Segmento(lz, lx, tz, tx);
    lz = tz, lx = tx;
    pz = nz, px = nx;
    ++m_nPassi;
  }
  // Ends exactly on the end point; m_nPassi does not count this closing segment.
  Segmento(lz, lx, ATroncato(ez), ATroncato(ex));
}

void CPlotter2DTornio::ArcoInverso(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe) {
  Spostamento = QPoint();
  PassiArco(z1, x1, z2, x2, zs, xs, ze, xe, Spostamento);
}

void CPlotter2DTornio::Arco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe) {
  ArcoInverso(z1, x1, z2, x2, zs, xs, ze, xe);
  // Mirroring X reverses the sense of an arc, and PassiArco turns one way only, so the mirrored
  // arc swaps its ends: (100, 0) to (0, 100) becomes (0, -100) to (100, 0).
  ArcoInverso(z1, -x1, z2, -x2, ze, -xe, zs, -xs);
}

void CPlotter2DTornio::ArcoSInverso(int z1, int x1, int z2, int x2, int zs, int xs, int ze,
                                    int xe) {
  PassiArco(z1, x1, z2, x2, zs, xs, ze, xe, QPoint());
}

void CPlotter2DTornio::ArcoS(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe) {
  ArcoSInverso(z1, x1, z2, x2, zs, xs, ze, xe);
  ArcoSInverso(z1, -x1, z2, -x2, ze, -xe, zs, -xs);
}

// Starts from the given start, not from PuntoA, and leaves the end in PuntoA, where a following
// ArcA begins.
void CPlotter2DTornio::LineA(double zFine, double xFine, double zInizio, double xInizio, int) {
  Traccia(kBianca, [&] {
    UltimoPuntoA = QPointF(zInizio, xInizio);
    PuntoA = QPoint(Logico(zInizio), Logico(xInizio));
    Linea(PuntoA.x(), PuntoA.y(), Logico(zFine), Logico(xFine), false);
    UltimoPuntoA = QPointF(zFine, xFine);
    PuntoA = QPoint(Logico(zFine), Logico(xFine));
  });
}

void CPlotter2DTornio::LineARapido(double zFine, double xFine, double zInizio, double xInizio,
                                   int) {
  Traccia(kCiano, [&] {
    PuntoA = QPoint(Logico(zInizio), Logico(xInizio));
    // The last argument leaves out the mirrored half, so these rapid moves show on one side only.
    Linea(PuntoA.x(), PuntoA.y(), Logico(zFine), Logico(xFine), true);
    UltimoPuntoA = QPointF(zFine, xFine);
    PuntoA = QPoint(Logico(zFine), Logico(xFine));
  });
}

// Common part of the arc methods. The arc starts at *corrente, the point left by the previous
// motion of the same family, so that has to be up to date in logical units; *ultimo takes the same
// end in millimetres. s picks ArcoS in place of Arco.
void CPlotter2DTornio::ArcoFamiglia(COLORREF penna, QPoint* corrente, QPointF* ultimo, bool s,
                                    double z1, double x1, double z2, double x2, double zFine,
                                    double xFine, int verso) {
  Traccia(penna, [&] {
    const int lz1 = Logico(z1), lx1 = Logico(x1), lz2 = Logico(z2), lx2 = Logico(x2);
    const QPoint fine(Logico(zFine), Logico(xFine));
    // Clockwise (1) runs from the end back to the current point.
    const QPoint da = verso == 1 ? fine : *corrente, a = verso == 1 ? *corrente : fine;
    if (s) {
      ArcoS(lz1, lx1, lz2, lx2, da.x(), da.y(), a.x(), a.y());
    } else {
      Arco(lz1, lx1, lz2, lx2, da.x(), da.y(), a.x(), a.y());
    }
    *ultimo = QPointF(zFine, xFine);
    *corrente = fine;
  });
}

void CPlotter2DTornio::ArcA(double z1, double x1, double z2, double x2, double zFine, double xFine,
                            int verso) {
  ArcoFamiglia(kBianca, &PuntoA, &UltimoPuntoA, false, z1, x1, z2, x2, zFine, xFine, verso);
}

void CPlotter2DTornio::ArcARapido(double z1, double x1, double z2, double x2, double zFine,
                                  double xFine, int verso) {
  ArcoFamiglia(kCiano, &PuntoA, &UltimoPuntoA, false, z1, x1, z2, x2, zFine, xFine, verso);
}

void CPlotter2DTornio::SetPointA(double z, double x) { UltimoPuntoA = QPointF(z, x); }

void CPlotter2DTornio::LineTA(double zFine, double xFine, double zInizio, double xInizio, int) {
  Traccia(kGialla, [&] {
    PuntoTA = QPoint(Logico(zInizio), Logico(xInizio));
    const QPoint fine(Logico(zFine), Logico(xFine));
    Segmento(PuntoTA.x(), PuntoTA.y(), fine.x(), fine.y());
    Segmento(PuntoTA.x(), -PuntoTA.y(), fine.x(), -fine.y());
    UltimoPuntoTA = QPointF(zFine, xFine);
    PuntoTA = fine;
  });
}

void CPlotter2DTornio::LineTARapido(double zFine, double xFine, double zInizio, double xInizio,
                                    int) {
  Traccia(kBlu, [&] {
    PuntoTA = QPoint(Logico(zInizio), Logico(xInizio));
    const QPoint fine(Logico(zFine), Logico(xFine));
    Segmento(PuntoTA.x(), PuntoTA.y(), fine.x(), fine.y());
    UltimoPuntoTA = QPointF(zFine, xFine);
    PuntoTA = fine;
  });
}

void CPlotter2DTornio::ArcTA(double z1, double x1, double z2, double x2, double zFine, double xFine,
                             int verso) {
  ArcoFamiglia(kGialla, &PuntoTA, &UltimoPuntoTA, true, z1, x1, z2, x2, zFine, xFine, verso);
}

void CPlotter2DTornio::ArcTARapido(double z1, double x1, double z2, double x2, double zFine,
                                   double xFine, int verso) {
  ArcoFamiglia(kBlu, &PuntoTA, &UltimoPuntoTA, true, z1, x1, z2, x2, zFine, xFine, verso);
}

void CPlotter2DTornio::SetPointTA(double z, double x) { UltimoPuntoTA = QPointF(z, x); }

// The start arguments are ignored: the line runs from PuntoSv, set by SetPointSv or by the
// previous LineSv or ArcSv.
void CPlotter2DTornio::LineSv(double zFine, double xFine, double, double, int) {
  Traccia(kMagenta, [&] {
    const QPoint fine(Logico(zFine), Logico(xFine));
    Linea(PuntoSv.x(), PuntoSv.y(), fine.x(), fine.y(), false);
    UltimoPuntoSv = QPointF(zFine, xFine);
    PuntoSv = fine;
  });
}

void CPlotter2DTornio::ArcSv(double z1, double x1, double z2, double x2, double zFine, double xFine,
                             int verso) {
  ArcoFamiglia(kMagenta, &PuntoSv, &UltimoPuntoSv, false, z1, x1, z2, x2, zFine, xFine, verso);
}

// Sets the logical point as well, because the next LineSv or ArcSv starts there.
void CPlotter2DTornio::SetPointSv(double z, double x) {
  UltimoPuntoSv = QPointF(z, x);
  PuntoSv = QPoint(Logico(z), Logico(x));
}

void CPlotter2DTornio::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (DCMemoria.IsCreate()) {
    p.drawImage(0, 0, DCMemoria.Image());
  } else {
    p.fillRect(rect(), Qt::black);
  }
}

void CPlotter2DTornio::ImpostazioneTestiProcessi(const std::string& prefissoProgramma,
                                                 const std::string& prefissoProcesso,
                                                 short numeroProcessi) {
  PrefissoProgramma = prefissoProgramma;
  PrefissoProcesso = prefissoProcesso;
  NumProcessi = numeroProcessi;
}

// Twenty times the scale, cut to whole millimetres: scale 10 reads 200 mm.
std::string CPlotter2DTornio::TestoScala() const {
  char testo[32];
  std::snprintf(testo, sizeof testo, "%d mm",
                static_cast<short>(ATroncato(ScalaPlotterValida(Scala) * 20)));
  return testo;
}

void CPlotter2DTornio::Testo(int x, int y, const std::string& testo, COLORREF colore) {
  if (!DCMemoria.IsCreate()) return;
  // Opaque on black, as the memory image's texts are.
  QPainter p(&DCMemoria.Image());
  const QFontMetrics metrics(font());
  const QString t = QString::fromStdString(testo);
  p.fillRect(QRect(x, y, metrics.horizontalAdvance(t), metrics.height()), Qt::black);
  p.setFont(font());
  p.setPen(mfc::ToQColor(colore));
  p.drawText(x, y + metrics.ascent(), t);
}

void CPlotter2DTornio::OutTestoProcesso() {
  if (NumProcessi <= 1) return;
  Testo(3, 0, PrefissoProcesso + TestoNomeProcesso, RGB(255, 255, 255));
}

void CPlotter2DTornio::OutTestoPartProgram() {
  Testo(3, PosTestoScala.y(), PrefissoProgramma + TestoNomeProgramma, kVerde);
}

// Wipes the image and builds the empty view again: axes, grid, texts and edge marks. The trail is
// not redrawn here; Clean adds that with Rileggi.
void CPlotter2DTornio::Pulisci() {
  if (!DCMemoria.IsCreate()) return;
  DCMemoria.Image().fill(Qt::black);
  PuntoRossoVisibile = PuntoGialloVisibile = false;  // gone with the image
  // Lines run over twice the window's extent, so axes and grid still span the window when
  // OrigineVista lies away from the middle, up to an edge.
  const int ez = ATroncato(EstensioneZ), ex = ATroncato(EstensioneX);
  const auto assi = [&] {
    m_penna = kVerde;
    Segmento(-ez, 0, ez, 0);
    Segmento(0, -ex, 0, ex);
  };
  assi();
  m_penna = kGrigia;
  const double passoZ = EstensioneZ / DivisioniZ, passoX = EstensioneX / DivisioniX;
  // Without a positive step the loops could fail to reach their bound.
  if (passoZ > 0) {
    for (double z = 0; z > -EstensioneZ; z -= passoZ) Segmento(ATroncato(z), -ex, ATroncato(z), ex);
    for (double z = 0; z < EstensioneZ; z += passoZ) Segmento(ATroncato(z), -ex, ATroncato(z), ex);
  }
  if (passoX > 0) {
    for (double x = 0; x > -EstensioneX; x -= passoX) Segmento(-ez, ATroncato(x), ez, ATroncato(x));
    for (double x = 0; x < EstensioneX; x += passoX) Segmento(-ez, ATroncato(x), ez, ATroncato(x));
  }
  // Drawn again because the grid's lines at 0 have just covered the axes in grey.
  assi();
  Testo(PosTestoScala.x(), PosTestoScala.y(), TestoScala(), RGB(255, 255, 255));
  OutTestoPartProgram();
  OutTestoProcesso();
  {
    QPainter p(&DCMemoria.Image());
    p.setPen(mfc::ToQColor(kGialla));
    const int cx = CentroFinestra.x(), cy = CentroFinestra.y();
    p.drawLine(0, cy, kTacca - 1, cy);
    // In pixels: with cx 400 the right mark runs from 780 to 799. The marks follow CentroFinestra,
    // not OrigineVista, so they do not depend on where the origin lies.
    p.drawLine(2 * cx - kTacca, cy, 2 * cx - 1, cy);
    p.drawLine(cx, 0, cx, kTacca - 1);
    p.drawLine(cx, 2 * cy - kTacca, cx, 2 * cy - 1);
  }
  m_penna = kVerde;
  update();
  // The outline went with the image; were the flag left set, the next InvertiUtensile would draw
  // an outline instead of removing one.
  UtensileVisibile = false;
  PosUtensile = QPointF();
  UltimoPuntoA = UltimoPuntoTA = QPointF();
  PuntoA = PuntoTA = QPoint();
  Spostamento = QPoint();
}

void CPlotter2DTornio::Clean() {
  Pulisci();
  Rileggi();
}

void CPlotter2DTornio::Rileggi() {
  std::ifstream file(FileTraccia, std::ios::binary);
  if (!file) return;
  InvertiUtensile();  // off while the replay draws, as for any trail
  m_bRilettura = true;
  // One painter for the whole replay: a painter per segment costs more than the segment.
  std::optional<QPainter> pittore;
  if (DCMemoria.IsCreate()) {
    pittore.emplace(&DCMemoria.Image());
    // Segmento sets the pen only when the colour differs, so the painter has to start with
    // m_penna.
    pittore->setPen(mfc::ToQColor(m_penna));
    m_pRilettura = &*pittore;
  }
  std::array<char, kRecord> record;
  // A short read at the end fails, so an incomplete last record is left out.
  while (file.read(record.data(), kRecord) &&
         file.gcount() == static_cast<std::streamsize>(kRecord)) {
    double e[32];
    std::memcpy(e, record.data(), sizeof e);
    Disegna(e);
  }
  // The pointer is cleared and the painter ended before InvertiUtensile, which opens painters of
  // its own on the image.
  m_pRilettura = nullptr;
  pittore.reset();
  m_bRilettura = false;
  InvertiUtensile();
  update();  // one copy of the image for the whole replay
}

// One record by its kind and motion type; a value the map cannot take skips the record.
void CPlotter2DTornio::Disegna(const double* e) {
  // Same limit as in Logico, which would turn a larger value into 0 and draw a line to the axis.
  const auto adatto = [&](double v) {
    return std::isfinite(v) && std::fabs(v * 100 / ScalaPlotterValida(Scala)) < 2147483647.0;
  };
  // These are all the fields used below; one that is not finite drops the record, even if its kind
  // makes no use of that field.
  for (int i : {2, 3, 9, 11, 12, 20, 21, 23, 24}) {
    if (!std::isfinite(e[i])) return;
  }
  // moto 2 is a line, 3 a clockwise and 4 a counter-clockwise arc, while tipo picks the family of
  // trail. A rapid move has exactly 0 in e[9].
  const int moto = ATroncato(e[2]), tipo = ATroncato(e[3]);
  const bool rapido = e[9] == 0.0;
  const double zf = e[11], xf = e[12];
  if (!adatto(zf) || !adatto(xf)) return;
  const bool arco = moto == 3 || moto == 4;
  const int verso = moto == 3 ? 1 : 2;
  // The end's distance from the centre e[20], e[21] is the radius, and the corners lie that far to
  // each side: centre (10, 20) and end (13, 24) give r 5 and corners (5, 15) and (15, 25).
  const double r = std::hypot(zf - e[20], xf - e[21]);
  const double z1 = e[20] - r, x1 = e[21] - r, z2 = e[20] + r, x2 = e[21] + r;
  if (arco && !(adatto(z1) && adatto(x1) && adatto(z2) && adatto(x2))) return;
  // The start is tested only where it is used; LineSv ignores its own.
  if ((tipo == 1 || tipo == 2) && moto == 2 && !(adatto(e[23]) && adatto(e[24]))) return;
  switch (tipo) {
    case 1:
      if (moto == 2) {
        rapido ? LineARapido(zf, xf, e[23], e[24], 1) : LineA(zf, xf, e[23], e[24], 1);
      } else if (arco) {
        rapido ? ArcARapido(z1, x1, z2, x2, zf, xf, verso) : ArcA(z1, x1, z2, x2, zf, xf, verso);
      }
      break;
    case 2:
      if (moto == 2) {
        rapido ? LineTARapido(zf, xf, e[23], e[24], 1) : LineTA(zf, xf, e[23], e[24], 1);
      } else if (arco) {
        rapido ? ArcTARapido(z1, x1, z2, x2, zf, xf, verso) : ArcTA(z1, x1, z2, x2, zf, xf, verso);
      }
      break;
    case 21:
    case 31:
      SetPointSv(zf, xf);
      break;
    case 22:
      if (moto == 2) {
        LineSv(zf, xf, e[23], e[24], 1);
      } else if (arco) {
        ArcSv(z1, x1, z2, x2, zf, xf, verso);
      }
      break;
    // Drawn as a line whatever the motion type, unlike kind 22.
    case 32:
      LineSv(zf, xf, e[23], e[24], 1);
      break;
    default:
      break;
  }
}

// Draws the tool's outline in logical units, x along Z and y along X: two edges and the nose
// circle. Type 1 at (0, 0) with r 50 has its circle centred at (50, 50) and edges from the point
// to (100, 0) and (0, 100). A type outside 0 to 8 gets just the circle, placed as for type 1.
void CPlotter2DTornio::DisegnaUtensile(int x, int y, double raggio, int tipo) {
  const int r = static_cast<int>(Arrotonda(std::fabs(raggio) * 100 / ScalaPlotterValida(Scala)));
  struct Profilo {
    int cz, cx;              // the nose centre, in radii from the point
    int a1z, a1x, a2z, a2x;  // first edge
    int b1z, b1x, b2z, b2x;  // second edge
  };
  static constexpr Profilo kProfili[] = {
      {0, 0, -1, 0, 1, 0, 0, 1, 0, -1},  {1, 1, 0, 0, 2, 0, 0, 0, 0, 2},
      {0, 1, 0, 2, 0, 0, -1, 0, 1, 0},   {-1, 1, 0, 0, 0, 2, 0, 0, -2, 0},
      {-1, 0, -2, 0, 0, 0, 0, 1, 0, -1}, {-1, -1, 0, 0, -2, 0, 0, 0, 0, -2},
      {0, -1, 0, 0, 0, -2, -1, 0, 1, 0}, {1, -1, 0, 0, 2, 0, 0, 0, 0, -2},
      {1, 0, 0, 0, 2, 0, 0, 1, 0, -1}};
  const bool conBordi = tipo >= 0 && tipo <= 8;
  const Profilo& f = conBordi ? kProfili[tipo] : kProfili[1];
  if (conBordi) {
    Segmento(x + f.a1z * r, y + f.a1x * r, x + f.a2z * r, y + f.a2x * r);
    Segmento(x + f.b1z * r, y + f.b1x * r, x + f.b2z * r, y + f.b2x * r);
  }
  if (!DCMemoria.IsCreate()) return;
  const QPoint centro = Pixel(x + f.cz * r, y + f.cx * r);
  const int raggioPixel = Pixel(r, 0).x() - Pixel(0, 0).x();
  // Opened only after the edges, as Segmento opens a painter on the same image.
  QPainter p(&DCMemoria.Image());
  p.setPen(mfc::ToQColor(m_penna));
  p.setBrush(Qt::NoBrush);
  if (m_bInverti) p.setCompositionMode(QPainter::RasterOp_NotDestination);
  p.drawEllipse(centro, raggioPixel, raggioPixel);
}

// One call draws the marker and the next removes it. Scale, origin, position, radius and type must
// not change in between, or the second call misses the first outline. Pixels shared by an edge and
// the circle are inverted twice in both passes, so they are restored as well.
void CPlotter2DTornio::InvertiUtensile() {
  if (!UtensileVisibile) return;
  m_bInverti = true;
  DisegnaUtensile(ATroncato(PosUtensile.x()), ATroncato(PosUtensile.y()), RaggioUtensile,
                  TipoUtensile);
  m_bInverti = false;
}

void CPlotter2DTornio::SpostaUtensile(COLORREF penna, double zFine, double xFine, double raggio,
                                      int tipo) {
  const COLORREF prima = m_penna;
  m_penna = penna;
  // Has to run before the new position, radius and type are stored, as it needs the old ones to
  // hit the old outline.
  InvertiUtensile();  // the old outline goes
  UtensileVisibile = true;
  RaggioUtensile = raggio;
  TipoUtensile = tipo;
  PosUtensile = QPointF(Logico(zFine), Logico(xFine));
  InvertiUtensile();
  m_penna = prima;
  update();
}

void CPlotter2DTornio::LineCA(double zFine, double xFine, double, double, int, double, double,
                              double raggio, int tipo) {
  SpostaUtensile(kBianca, zFine, xFine, raggio, tipo);
}

void CPlotter2DTornio::LineCARapido(double zFine, double xFine, double, double, int, double, double,
                                    double raggio, int tipo) {
  SpostaUtensile(kCiano, zFine, xFine, raggio, tipo);
}

void CPlotter2DTornio::ArcCA(double, double, double, double, double zFine, double xFine, int,
                             double zRif, double xRif, double raggio, double, double, int tipo) {
  // Ends up to 200 logical units from the reference point leave the marker where it is: at scale
  // 10, 20 mm gives 200 and is skipped, while 20.1 mm gives 201 and moves it.
  if (std::hypot(Logico(zRif) - Logico(zFine), Logico(xRif) - Logico(xFine)) <= 200) return;
  SpostaUtensile(kBianca, zFine, xFine, raggio, tipo);
}

void CPlotter2DTornio::ArcCARapido(double, double, double, double, double zFine, double xFine, int,
                                   double zRif, double xRif, double raggio, double, double,
                                   int tipo) {
  if (std::hypot(Logico(zRif) - Logico(zFine), Logico(xRif) - Logico(xFine)) <= 200) return;
  SpostaUtensile(kCiano, zFine, xFine, raggio, tipo);
}

// At the centre the two arms cross and invert the pixel twice, so the pixel coloured by SetPixel
// keeps its colour there.
void CPlotter2DTornio::Croce(QPoint punto) {
  m_bInverti = true;
  Segmento(punto.x(), punto.y() - 300, punto.x(), punto.y() + 300);
  Segmento(punto.x() - 300, punto.y(), punto.x() + 300, punto.y());
  m_bInverti = false;
}

void CPlotter2DTornio::SetPixel(double z, double x, QPoint* punto, bool* visibile,
                                COLORREF colore) {
  const COLORREF prima = m_penna;
  m_penna = colore;
  // Takes off the old cross while *punto still holds its place.
  if (*visibile) Croce(*punto);
  *visibile = true;
  // Truncated here, where Logico rounds: 1.29 mm at scale 10 gives 12, not 13.
  const double s = ScalaPlotterValida(Scala);
  *punto = QPoint(ATroncato(z * 100 / s), ATroncato(x * 100 / s));
  const QPoint pixel = Pixel(punto->x(), punto->y());
  if (DCMemoria.IsCreate() && DCMemoria.Image().valid(pixel))
    DCMemoria.Image().setPixel(pixel, mfc::ToQColor(colore).rgb());
  Croce(*punto);
  m_penna = prima;
  update();
}

void CPlotter2DTornio::ClearPixel(QPoint punto, bool* visibile) {
  // Without the test, the inversion would draw a hidden cross instead of removing it.
  if (*visibile) Croce(punto);
  *visibile = false;
  update();
}

void CPlotter2DTornio::SetPixelRosso(double z, double x) {
  SetPixel(z, x, &PuntoRosso, &PuntoRossoVisibile, RGB(255, 0, 0));
}
void CPlotter2DTornio::SetPixelGiallo(double z, double x) {
  SetPixel(z, x, &PuntoGiallo, &PuntoGialloVisibile, kGialla);
}
void CPlotter2DTornio::ClearPixelRosso() { ClearPixel(PuntoRosso, &PuntoRossoVisibile); }
void CPlotter2DTornio::ClearPixelGiallo() { ClearPixel(PuntoGiallo, &PuntoGialloVisibile); }

// Where the page point lies in the plotter: the plotter's own place in its page.
QPoint CPlotter2DTornio::InPlotter(int px, int py) const {
  const QPoint origine = parentWidget() ? pos() : QPoint();
  return QPoint(px, py) - origine;
}

// Reverse of Logico and Pixel, from a page pixel to millimetres. With 800 pixels for 26207 units
// and scale 10, a point 100 pixels right of OrigineVista is at about Z 327.6. Either result
// pointer may be null.
void CPlotter2DTornio::ConvertiPunto(int px, int py, double* z, double* x) const {
  const QPoint p = InPlotter(px, py);
  const QSize client = DCMemoria.IsCreate() ? DCMemoria.Image().size() : size();
  const double w = std::max(client.width(), 1), h = std::max(client.height(), 1);
  const double scala = ScalaPlotterValida(Scala);
  if (z) *z = (p.x() - OrigineVista.x()) * (EstensioneZ / w) * 0.01 * scala;
  // Pixels count downwards and X upwards, hence the minus; adding 0.0 keeps a zero from being
  // printed as -0.000.
  if (x) *x = -((p.y() - OrigineVista.y()) * (EstensioneX / h) * 0.01 * scala) + 0.0;  // no -0
}

namespace {
QString TestoQuote(double z, double x) {
  char testo[96];
  std::snprintf(testo, sizeof testo, "Z %.3lf X %.3lf", z, x);
  return testo;
}
}  // namespace

// Puts the text at the top right, 10 pixels from the edge, white for a distance and yellow for a
// position as TestoBianco says. The label is sized again each time because the text's length
// varies.
void CPlotter2DTornio::MostraPosizione(double z, double x) {
  if (!EtichettaPosizione) return;
  EtichettaPosizione->setText(TestoQuote(z, x));
  QPalette colori = EtichettaPosizione->palette();
  colori.setColor(QPalette::Window, Qt::black);
  colori.setColor(QPalette::WindowText, TestoBianco ? QColor(255, 255, 255) : QColor(255, 255, 0));
  EtichettaPosizione->setPalette(colori);
  const QSize testo = EtichettaPosizione->fontMetrics().size(0, EtichettaPosizione->text());
  EtichettaPosizione->setGeometry(width() - testo.width() - 10, 0, testo.width(), testo.height());
}

// Fixes the reference that VisualizzaPuntoDistanza measures from and VisualizzaCroceDistanza
// marks, so it has to be called before them.
void CPlotter2DTornio::VisualizzaPuntoBordo(int px, int py) {
  double z = 0, x = 0;
  ConvertiPunto(px, py, &z, &x);
  PuntoRiferimento = QPointF(z, x);
  PixelRiferimento = InPlotter(px, py);
  TestoBianco = false;
  MostraPosizione(z, x);
}

void CPlotter2DTornio::VisualizzaPuntoDistanza(int px, int py) {
  double z = 0, x = 0;
  ConvertiPunto(px, py, &z, &x);
  TestoBianco = true;
  // Relative to the reference: with reference Z 100, a point at Z 130 reads Z 30.000.
  MostraPosizione(z - PuntoRiferimento.x(), x - PuntoRiferimento.y());
}

void CPlotter2DTornio::VisualizzaPunto(int px, int py) {
  if (!EtichettaQuote) return;
  double z = 0, x = 0;
  ConvertiPunto(px, py, &z, &x);
  EtichettaQuote->setText(TestoQuote(z, x));
  // Measured after the new text is set. At width 800, a text of 120 at x 750 would reach 870, so
  // the label moves to 610, 20 pixels clear of the point.
  const QSize testo = EtichettaQuote->fontMetrics().size(0, EtichettaQuote->text());
  const QPoint p = InPlotter(px, py);
  // Near the right or bottom edge the label goes to the left of the point, or above it.
  const int left = p.x() + testo.width() < width() ? p.x() : p.x() - testo.width() - 20;
  const int top = p.y() + testo.height() < height() ? p.y() : p.y() - testo.height();
  EtichettaQuote->setGeometry(left, top, testo.width(), testo.height());
  if (EtichettaQuote->isHidden()) EtichettaQuote->show();
}

void CPlotter2DTornio::TogliQuote() {
  if (EtichettaQuote && !EtichettaQuote->isHidden()) EtichettaQuote->hide();
}

// In window pixels, on the image (which the window shows): inverted, so twice removes it.
void CPlotter2DTornio::VisualizzaCroceDistanza(int, int) {
  if (!DCMemoria.IsCreate()) return;
  QPainter p(&DCMemoria.Image());
  p.setPen(QColor(255, 0, 0));
  p.setCompositionMode(QPainter::RasterOp_NotDestination);
  // The arguments are ignored: the cross sits at PixelRiferimento, so a VisualizzaPuntoBordo
  // between two calls would leave the first cross in the image.
  const QPoint c = PixelRiferimento;
  p.drawLine(c.x(), c.y() - 10, c.x(), c.y() + 9);
  p.drawLine(c.x() - 10, c.y(), c.x() + 9, c.y());
  update();
}

#include "hmibase/plotter_tornio.h"

#include <QPainter>
#include <cmath>

#include "hmibase/helpers.h"
#include "hmibase/library_resources.h"
#include "hmibase/stato_processo.h"

namespace {

constexpr COLORREF kVerde = RGB(0, 255, 0), kBianca = RGB(255, 255, 255), kCiano = RGB(0, 255, 255),
                   kGialla = RGB(255, 255, 0), kBlu = RGB(0, 0, 255), kMagenta = RGB(255, 0, 255);
constexpr double kPasso = 0.03490658503988659;  // 2 degrees
constexpr int kPassiMassimi = 360;
constexpr int kCursoreTrascina = 22901, kCursoreFreccia = 22902;

int ATroncato(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

CPlotter2DTornio::CPlotter2DTornio(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CPlotter2DTornio::Inizializza(CPagina*) {
  Trascinamento = false;
  const int w = width(), h = height();
  DCMemoria.Create(nullptr, std::max(w, 1), std::max(h, 1));
  DCMemoria.Image().fill(Qt::black);
  m_penna = kVerde;
  Scala = 10.0;
  EstensioneZ = 26207.0;
  EstensioneX = w > 0 ? h * 26207.0 / w : 0.0;
  OrigineVista = CentroFinestra = QPoint(w / 2, h / 2);
  UltimoPuntoA = UltimoPuntoTA = UltimoPuntoSv = QPointF();
  PuntoA = PuntoTA = PuntoSv = QPoint();
  Spostamento = QPoint();
  const mfc::ResourceModule* risorse = RisorseLibreria();
  CursoreNormale = risorse->Cursor(kCursoreFreccia);
  CursoreTrascina = risorse->Cursor(kCursoreTrascina);
  CursoreMisura = risorse->Cursor(kCursoreFreccia);
}

void CPlotter2DTornio::Compensa(double dz, int dx) {
  Spostamento = QPoint(static_cast<int>(Arrotonda(dz * 100 / ScalaPlotterValida(Scala))),
                       static_cast<int>(Arrotonda(dx * 100 / ScalaPlotterValida(Scala))));
}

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
  double s = ez > 0 ? client.width() / ez : 0.0;
  if (ex > 0) s = std::min(s, client.height() / ex);
  return QPoint(OrigineVista.x() + static_cast<int>(std::lround(z * s)),
                OrigineVista.y() - static_cast<int>(std::lround(x * s)));
}

void CPlotter2DTornio::Segmento(int z1, int x1, int z2, int x2) {
  // A segment of no length draws nothing, as the line primitive leaves its last point out.
  if (!DCMemoria.IsCreate() || (z1 == z2 && x1 == x2)) return;
  QPainter p(&DCMemoria.Image());
  p.setPen(mfc::ToQColor(m_penna));
  p.drawLine(Pixel(z1, x1), Pixel(z2, x2));
}

template <class Disegno>
void CPlotter2DTornio::Traccia(COLORREF penna, Disegno disegno) {
  const COLORREF prima = m_penna;
  m_penna = penna;
  disegno();
  m_penna = prima;
  update();
}

void CPlotter2DTornio::Linea(int z1, int x1, int z2, int x2, bool solo) {
  Spostamento = QPoint();
  const int sz = Spostamento.x(), sx = Spostamento.y();
  Segmento(z1 - sz, x1 - sx, z2 - sz, x2 - sx);
  if (!solo) Segmento(z1 - sz, sx - x1, z2 - sz, sx - x2);
}

// From the start about the corners' midpoint by 2 degrees, until the next step would not
// come nearer the end than a step is long, or 359 steps; then straight to the end.
void CPlotter2DTornio::PassiArco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe,
                                 QPoint shift) {
  const double cz = (z1 + z2) * 0.5 - shift.x(), cx = (x1 + x2) * 0.5 - shift.y();
  const double ez = ze - shift.x(), ex = xe - shift.y();
  double pz = zs - shift.x(), px = xs - shift.y();
  int lz = ATroncato(pz), lx = ATroncato(px);
  const double c = std::cos(kPasso), s = std::sin(kPasso);
  m_nPassi = 0;
  for (int k = 1; k < kPassiMassimi; ++k) {
    const double dz = pz - cz, dx = px - cx;
    const double nz = cz + dz * c - dx * s, nx = cx + dz * s + dx * c;
    if (std::hypot(nz - ez, nx - ex) <= std::hypot(nz - pz, nx - px)) break;
    const int tz = ATroncato(nz), tx = ATroncato(nx);
    Segmento(lz, lx, tz, tx);
    lz = tz, lx = tx;
    pz = nz, px = nx;
    ++m_nPassi;
  }
  Segmento(lz, lx, ATroncato(ez), ATroncato(ex));
}

void CPlotter2DTornio::ArcoInverso(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe) {
  Spostamento = QPoint();
  PassiArco(z1, x1, z2, x2, zs, xs, ze, xe, Spostamento);
}

void CPlotter2DTornio::Arco(int z1, int x1, int z2, int x2, int zs, int xs, int ze, int xe) {
  ArcoInverso(z1, x1, z2, x2, zs, xs, ze, xe);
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
    Linea(PuntoA.x(), PuntoA.y(), Logico(zFine), Logico(xFine), true);
    UltimoPuntoA = QPointF(zFine, xFine);
    PuntoA = QPoint(Logico(zFine), Logico(xFine));
  });
}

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

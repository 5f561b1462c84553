/*
 * Plots two traces of axis positions on an off-screen bitmap that paintEvent copies to the widget.
 * AggiungiPunto turns millimetres into logical units and hands the point to Punto, which keeps the
 * pixel and moves the trace's cursor. Cursors, mechanism figures and reference lines are drawn by
 * inverting pixels, so drawing the same strokes again erases them; the remembered strokes must
 * therefore match what is on the bitmap. Inizializza comes first, then Ridisegna, which draws the
 * axes and finds the pair of axes forming one mechanism, and only then the points.
 */
#include "pages/common/finestra_plotter.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <cstdio>

#include "hmibase/pagina.h"
#include "platform/mfc/gdi.h"

namespace {

constexpr COLORREF kVerde = RGB(0, 255, 0), kRossa = RGB(255, 0, 0),
                   kGiallaPenna = RGB(246, 255, 0), kGialla = RGB(255, 255, 0);
constexpr int kCroce = 300;
constexpr double kGradi = M_PI / 180.0;
constexpr int kCursorePlot = 22901, kCursoreTrascina = 204;
constexpr unsigned kGruppi[] = {kGruppoBraccio, kGruppoBraccio90, kGruppoCarrello, kGruppoCatena};

int Tronca(double v) { return mfc::SaturateToInt(v); }

COLORREF PennaTraccia(int traccia) { return traccia == 0 ? kRossa : kGiallaPenna; }
COLORREF ColoreTraccia(int traccia) { return traccia == 0 ? kRossa : kGialla; }

void Linea(mfc::DeviceContext& dc, QPoint a, QPoint b) {
  dc.MoveTo(a.x(), a.y());
  dc.LineTo(b.x(), b.y());
}

void Etichetta(mfc::DeviceContext& dc, int x, int y, int a, int b) {
  char testo[64];
  std::snprintf(testo, sizeof testo, "<%d,%d mm", a, b);
  dc.TextOut(x, y, testo);
}

}  // namespace

CFinestraPlotter::CFinestraPlotter(QWidget* parent, int estensioneX, int estensioneY, int assi)
    : QWidget(parent), m_estensioneX(estensioneX), m_estensioneY(estensioneY), m_numeroAssi(assi) {
  // Qt does not clear the background with this attribute, so paintEvent has to cover the widget by
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void CFinestraPlotter::Inizializza(CPagina* pagina) {
  // The bitmap takes the widget's size at this moment, so the geometry must be set before. The
  // floor of 1 avoids an empty image.
  m_memoria.Create(std::max(width(), 1), std::max(height(), 1));
  m_memoria.Image().fill(Qt::black);
  m_dScala = 10.0;
  m_origine = QPoint(width() / 2, height() / 2);
  m_bTrascina = false;
  m_tracce[0].visibile = m_tracce[1].visibile = false;
  if (pagina) {
    m_cursoreNormale = pagina->CaricaCursore(kCursorePlot);
    m_cursoreTrascina = pagina->CaricaCursore(kCursoreTrascina);
  }
  setCursor(m_cursoreNormale);
}

bool CFinestraPlotter::SetScala(double scala) {
  // The scale is a divisor in every conversion, so zero, negative and non-finite values are
  // refused and the old one stays. What is already drawn keeps the old scale until Ridisegna.
  if (!std::isfinite(scala) || scala <= 0) return false;
  m_dScala = scala;
  return true;
}

// One unit is a hundredth of the scale in millimetres: at scale 10, 50 mm become 50 * 100 / 10 =
// 500 units.
int CFinestraPlotter::Logico(double mm) const { return Tronca(mm * 100.0 / m_dScala); }

void CFinestraPlotter::Mappa(mfc::DeviceContext& dc) const {
  dc.SetMapMode(mfc::MM_ANISOTROPIC);
  dc.SetWindowExt(m_estensioneX, m_estensioneY);
  // The negative height turns the y axis upward. The extents spread m_estensioneX units over the
  // bitmap's width, whatever its size in pixels; the scale has no part in this mapping, the origin
  // does.
  dc.SetViewportExt(m_memoria.Image().width(), -m_memoria.Image().height());
  dc.SetViewportOrg(m_origine.x(), m_origine.y());
}

QPoint CFinestraPlotter::LogicoInDispositivo(QPoint logico) const {
  QImage vuota;
  // The empty image only gives the context something to stand on; it is used for the conversion
  // and nothing is drawn.
  mfc::DeviceContext dc(vuota);
  Mappa(dc);
  return dc.LPtoDP(logico);
}

template <class F>
void CFinestraPlotter::Disegna(F&& disegno) {
  // Before Inizializza the callback does not run at all, so state changed inside it, such as a
  // cursor's visible flag, stays in step with the bitmap.
  if (!m_memoria.IsCreate()) return;
  mfc::DeviceContext dc(m_memoria);
  const int stato = dc.SaveDC();
  Mappa(dc);
  disegno(dc);
  dc.RestoreDC(stato);
  update();
}

void CFinestraPlotter::Croce(mfc::DeviceContext& dc, QPoint p, int semilato) const {
  Linea(dc, QPoint(p.x(), p.y() - semilato), QPoint(p.x(), p.y() + semilato));
  Linea(dc, QPoint(p.x() - semilato, p.y()), QPoint(p.x() + semilato, p.y()));
}

// Draws or erases, depending on whether the strokes are there already. It works from the stored
// state, so that state may change only between an erase and the next draw.
void CFinestraPlotter::InvertiCursore(mfc::DeviceContext& dc, int traccia) {
  const StatoTraccia& t = m_tracce[traccia];
  Croce(dc, t.cursore, kCroce);
  for (const std::vector<QPoint>& linea : t.figura)
    dc.Polyline(linea.data(), static_cast<int>(linea.size()));
}

void CFinestraPlotter::Punto(int traccia, QPoint punto, std::vector<std::vector<QPoint>> figura) {
  Disegna([&](mfc::DeviceContext& dc) {
    dc.SelectPen(PennaTraccia(traccia));
    dc.SetROP2(mfc::R2_NOT);
    StatoTraccia& t = m_tracce[traccia];
    // The order matters: the old cursor is erased from its old strokes, then the state is
    // replaced, then the pixel is set, and the new cursor is drawn last. The next erase thus
    // brings back the pixel's own colour.
    if (t.visibile) InvertiCursore(dc, traccia);
    t.visibile = true;
    t.cursore = punto;
    t.figura = std::move(figura);
    dc.SetPixel(punto.x(), punto.y(), ColoreTraccia(traccia));
    InvertiCursore(dc, traccia);
  });
}

void CFinestraPlotter::RimuoviCursore(int traccia) {
  // Inverting a cursor that is not there would draw it.
  if (!m_tracce[traccia].visibile) return;
  Disegna([&](mfc::DeviceContext& dc) {
    dc.SelectPen(PennaTraccia(traccia));
    dc.SetROP2(mfc::R2_NOT);
    InvertiCursore(dc, traccia);
  });
  m_tracce[traccia].visibile = false;
}

void CFinestraPlotter::DisegnaCroceRiferimento() {
  Disegna([&](mfc::DeviceContext& dc) {
    dc.SelectPen(kGiallaPenna);
    dc.SetROP2(mfc::R2_NOT);
    auto linee = [&] {
      // Points are taken two by two as the ends of separate lines, so the list needs an even
      // count.
      for (size_t i = 0; i + 1 < m_lineeRiferimento.size(); i += 2)
        Linea(dc, m_lineeRiferimento[i], m_lineeRiferimento[i + 1]);
    };
    // Erased from the lines kept at the last drawing, not from new ones, since the reference
    // position or the scale may have changed in between.
    if (m_bRiferimentoDisegnato) linee();
    m_bRiferimentoDisegnato = m_bRiferimento;
    m_lineeRiferimento.clear();
    if (m_bRiferimento) {
      LineeRiferimento(&m_lineeRiferimento);
      linee();
    }
  });
}

void CFinestraPlotter::Pulisci(mfc::DeviceContext& dc) {
  dc.FillRect({0, 0, m_memoria.Image().width(), m_memoria.Image().height()}, RGB(0, 0, 0));
  // The strokes drawn by inversion are forgotten together with the old picture; otherwise the next
  // erase would draw them. The reference cross too is gone until DisegnaCroceRiferimento is called
  // again.
  m_tracce[0].visibile = m_tracce[1].visibile = false;
  m_tracce[0].figura.clear(), m_tracce[1].figura.clear();
  m_bRiferimentoDisegnato = false;
  m_lineeRiferimento.clear();
  dc.SetTextColor(kVerde);
  dc.SetBkColor(RGB(0, 0, 0));
  dc.SetBkTransparent(false);
  dc.SelectPen(kVerde);
}

void CFinestraPlotter::IniziaTrascinamento(QPoint punto) {
  m_bTrascina = true;
  m_ultimo = punto;
  setCursor(m_cursoreTrascina);
}

void CFinestraPlotter::MuoviTrascinamento(QPoint punto, bool tastiPremuti) {
  if (!m_bTrascina || !tastiPremuti) return;
  // Integer division toward zero, as the origin moves by half the mouse's way.
  m_origine += QPoint((punto.x() - m_ultimo.x()) / 2, (punto.y() - m_ultimo.y()) / 2);
  m_ultimo = punto;
  // A moved origin changes the mapping, and the remembered strokes would then be inverted at other
  // pixels. Ridisegna drops them and starts again from the axes; the points plotted so far are not
  // kept anywhere.
  Ridisegna();
}

void CFinestraPlotter::FineTrascinamento() {
  m_bTrascina = false;
  setCursor(m_cursoreNormale);
}

void CFinestraPlotter::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) IniziaTrascinamento(event->position().toPoint());
}

void CFinestraPlotter::mouseMoveEvent(QMouseEvent* event) {
  // Any button or modifier key counts as held. A move with none leaves both the origin and the
  // last position alone.
  MuoviTrascinamento(event->position().toPoint(),
                     event->buttons() != Qt::NoButton || event->modifiers() != Qt::NoModifier);
}

void CFinestraPlotter::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) FineTrascinamento();
}

void CFinestraPlotter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (m_memoria.IsCreate()) {
    p.drawImage(0, 0, m_memoria.Image());
  } else {
    p.fillRect(rect(), Qt::black);
  }
}

// --- 3D ---

CPlotter3D::CPlotter3D(QWidget* parent) : CFinestraPlotter(parent, 19800, 11200, 3) {
  // Directions of the three axes on the screen, in degrees with y upward: the first points down to
  // the left, the second down to the right, the third straight up.
  SetAngoli(-150, -30, 90);
}

void CPlotter3D::SetAngoli(double ascisse, double ordinate, double altezza) {
  m_angoli[0] = ascisse, m_angoli[1] = ordinate, m_angoli[2] = altezza;
  for (int i = 0; i < 3; ++i) m_radianti[i] = m_angoli[i] * kGradi;
}

// Adds the three values as vectors, each along its axis's direction and stretched by its
// coefficient. With z = 50 alone, coefficient 1, angle 90 and scale 10 the result is (0, 500).
QPoint CPlotter3D::Proietta(double x, double y, double z) const {
  const double v[3] = {x, y, z};
  double px = 0, py = 0;
  for (int i = 0; i < 3; ++i) {
    px += v[i] * m_coefficienti[i] * std::cos(m_radianti[i]);
    py += v[i] * m_coefficienti[i] * std::sin(m_radianti[i]);
  }
  return QPoint(Tronca(px * 100 / m_dScala), Tronca(py * 100 / m_dScala));
}

QPoint CPlotter3D::Proietta2(double u, double v) const { return Proietta(u, v, 0); }

void CPlotter3D::Ridisegna() {
  Disegna([&](mfc::DeviceContext& dc) {
    Pulisci(dc);
    const double* a = m_radianti;
    const double* c = m_coefficienti;
    // The positive half of each axis is solid, the negative half dash-dotted.
    for (int verso : {1, -1}) {
      dc.SelectPen(mfc::LogPen{verso > 0 ? mfc::PS_SOLID : mfc::PS_DASHDOT, 1, kVerde});
      for (int i = 0; i < 3; ++i)
        Linea(dc, QPoint(0, 0),
              QPoint(Tronca(verso * 19800 * c[i] * std::cos(a[i])),
                     Tronca(verso * 19800 * c[i] * std::sin(a[i]))));
    }
    // The text is the value at 5000 units along the second axis, 500 mm at scale 10. It is set
    // back by 190 units along that axis and 160 along the first, to stand beside the line.
    Etichetta(dc, Tronca(4810 * c[1] * std::cos(a[1]) - 160 * c[0] * std::cos(a[0])),
              Tronca(4810 * c[1] * std::sin(a[1]) - 160 * c[0] * std::sin(a[0])), 0,
              static_cast<short>(Tronca(m_dScala * 50)));
    Etichetta(dc, Tronca(-160 * c[0] * std::cos(a[0]) - 5190 * c[1] * std::cos(a[1])),
              Tronca(-160 * c[0] * std::sin(a[0]) - 5190 * c[1] * std::sin(a[1])), 0,
              Tronca(m_dScala * -50));
  });
  // The pair whose two axes are one mechanism: the last match of the groups' order holds.
  m_bCoppia = false;
  m_gruppoCoppia = 0;
  static constexpr int kCoppie[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (unsigned g : kGruppi) {
    for (const auto& coppia : kCoppie) {
      const AsseMeccanismo &p = m_assi[coppia[0]], &q = m_assi[coppia[1]];
      // Two axes form one mechanism only when both belong to this group and share both components.
      if (p.gruppo != g || q.gruppo != g || p.componente1 != q.componente1 ||
          p.componente2 != q.componente2)
        continue;
      m_bCoppia = true;
      m_gruppoCoppia = g;
      m_coppia[0] = coppia[0], m_coppia[1] = coppia[1];
      const double o1 = p.offset, o2 = q.offset;
      if (g == kGruppoBraccio || g == kGruppoBraccio90) {
        const double* a = m_radianti;
        const double* c = m_coefficienti;
        // The mechanism's own zero lies at minus the offsets in displayed coordinates, so this is
        // the same point as Proietta2(-o1, -o2).
        m_base = QPoint(
            Tronca(-(o1 * c[0] * std::cos(a[0]) + o2 * c[1] * std::cos(a[1])) * 100 / m_dScala),
            Tronca(-(o1 * c[0] * std::sin(a[0]) + o2 * c[1] * std::sin(a[1])) * 100 / m_dScala));
      } else {
        // Here the base is placed without the axis directions: an offset of 20 at scale 10 gives
        // -200.
        m_base = QPoint(Tronca(-o1 * 100 / m_dScala), Tronca(-o2 * 100 / m_dScala));
      }
    }
  }
}

// Returns the polyline of the mechanism for the trace's current angle and stroke, from its base to
// the point, or nothing without a known group. The arm lengths are those of the first axis. The
// chain also moves *punto, so the caller must plot the point only afterwards.
std::vector<std::vector<QPoint>> CPlotter3D::Figura(int traccia, QPoint* punto, double x, double y,
                                                    double z) const {
  const double theta = m_angolo[traccia] * kGradi, corsa = m_corsa[traccia];
  const AsseMeccanismo& asse = m_assi[0];
  const double a1 = asse.braccio1, a2 = asse.braccio2, a3 = asse.braccio3;
  const double oA = m_assi[0].offset, oO = m_assi[1].offset;
  switch (m_gruppoCoppia) {
    case kGruppoBraccio:
    case kGruppoBraccio90: {
      // The second arm group measures its angle from a direction turned by 90 degrees: with length
      // 100, angle 0 and no offsets the elbow is at (100, 0) for the first group and at (0, 100)
      // for the second.
      const double t = m_gruppoCoppia == kGruppoBraccio ? theta : theta + M_PI / 2;
      const QPoint gomito = Proietta2(a1 * std::cos(t) - oA, a1 * std::sin(t) - oO);
      return {{m_base, gomito, *punto}};
    }
    case kGruppoCarrello: {
      const double t = theta + M_PI / 2;
      // The carriage shifts along the first axis by the stroke, and the elbow below is shifted
      // with it.
      const QPoint carrello = Proietta2(corsa - oA, -oO);
      const QPoint gomito = Proietta2(a1 * std::cos(t) - oA + corsa, a1 * std::sin(t) - oO);
      return {{m_base, carrello, gomito, *punto}};
    }
    case kGruppoCatena: {
      // In the plane of the pair, the third displayed axis at its read value.
      const double letti[3] = {x, y, z};
      // The three indices add up to 3, so the pair 0 and 2 leaves 1.
      const int terzo = 3 - m_coppia[0] - m_coppia[1];
      auto inSpazio = [&](double u, double v) {
        double p[3];
        p[m_coppia[0]] = u, p[m_coppia[1]] = v, p[terzo] = letti[terzo];
        double px = 0, py = 0;
        for (int i = 0; i < 3; ++i) {
          px += p[i] * m_coefficienti[i] * std::cos(m_radianti[i]);
          py += p[i] * m_coefficienti[i] * std::sin(m_radianti[i]);
        }
        return QPoint(Logico(px - oA), Logico(py - oO));
      };
      // The links alternate: the first and third rise with the angle, the second falls by it. At
      // 90 degrees, with stroke 10 and lengths 100, 60 and 40, the heights are 110, 50 and 90, and
      // the horizontal parts vanish.
      const double q1u = a1 * std::cos(theta), q1v = a1 * std::sin(theta) + corsa;
      const double q2u = q1u + a2 * std::cos(theta), q2v = q1v - a2 * std::sin(theta);
      const double q3u = q2u + a3 * std::cos(theta), q3v = q2v + a3 * std::sin(theta);
      *punto = inSpazio(q3u, q3v);
      return {{inSpazio(0, corsa), inSpazio(q1u, q1v), inSpazio(q2u, q2v), *punto}};
    }
    default:
      return {};
  }
}

void CPlotter3D::AggiungiPunto(int traccia, double x, double y, double z) {
  QPoint punto = Proietta(x, y, z);
  std::vector<std::vector<QPoint>> figura;
  if (m_bCoppia) figura = Figura(traccia, &punto, x, y, z);
  Punto(traccia, punto, std::move(figura));
}

void CPlotter3D::LineeRiferimento(std::vector<QPoint>* linee) const {
  // The length in millimetres that makes 19800 units at the current scale, 1980 mm at scale 10.
  // The two lines run from the reference point in the positive directions only.
  const double r1 = m_riferimento[0], r2 = m_riferimento[1], l = 19800 * m_dScala / 100;
  const QPoint s = Proietta2(r1, r2);
  *linee = {s, Proietta2(r1 + l, r2), s, Proietta2(r1, r2 + l)};
}

// --- 2D ---

CPlotter2D::CPlotter2D(QWidget* parent) : CFinestraPlotter(parent, 19000, 15600, 2) {}

void CPlotter2D::Ridisegna() {
  Disegna([&](mfc::DeviceContext& dc) {
    Pulisci(dc);
    Linea(dc, QPoint(-19000, 0), QPoint(19000, 0));
    Linea(dc, QPoint(0, -15600), QPoint(0, 15600));
    // With the origin centred, -9500 is the left edge of the 19000 units; at scale 10 it reads
    // -950 mm.
    Etichetta(dc, -9500, 7800, Tronca(m_dScala * -95), Tronca(m_dScala * 75));
    Etichetta(dc, -9500, -7120, Tronca(m_dScala * -95), Tronca(m_dScala * -75));
  });
  m_bCoppia = false;
  m_gruppoCoppia = 0;
  for (unsigned g : kGruppi) {
    const AsseMeccanismo &p = m_assi[0], &q = m_assi[1];
    if (p.gruppo != g || q.gruppo != g || p.componente1 != q.componente1 ||
        p.componente2 != q.componente2)
      continue;
    m_bCoppia = true;
    m_gruppoCoppia = g;
    m_coppia[0] = 0, m_coppia[1] = 1;
  }
}

void CPlotter2D::AggiungiPunto(int traccia, double x, double y) {
  const double* e = m_meccanismo[traccia];
  const bool meccanismo = m_bCoppia && !m_bMeccanismoNonValido;
  // The mechanism array holds five x, y pairs from base to tip, and the last pair is the plotted
  // point. It must be filled for this trace before the call; when marked invalid, the plain axis
  // values are plotted instead.
  const QPoint punto =
      meccanismo ? QPoint(Logico(e[8]), Logico(e[9])) : QPoint(Logico(x), Logico(y));
  std::vector<std::vector<QPoint>> figura;
  if (meccanismo) {
    std::vector<QPoint> linea;
    for (int i = 0; i < 5; ++i) linea.emplace_back(Logico(e[2 * i]), Logico(e[2 * i + 1]));
    figura.push_back(std::move(linea));
  }
  if (m_bAsseRotante) {
    double beta = m_rotante[traccia] * kGradi;
    if (meccanismo) {
      const double alfa = m_angolo[traccia] * kGradi, a1 = m_assi[0].braccio1;
      // On a mechanism the rotary angle counts from the last link, so the direction from elbow to
      // point is added. With arm 100 at angle 0, no offsets and the point at (100, 50), that
      // direction is 90 degrees, and a rotary angle of 10 gives 100.
      beta += std::atan2(y - (a1 * std::sin(alfa) - m_assi[1].offset),
                         x - (a1 * std::cos(alfa) - m_assi[0].offset));
    }
    // The tool is a segment of m_dDimTool millimetres from the point along that direction. It
    // joins the figure, so it is erased and redrawn with the cursor.
    figura.push_back({punto, QPoint(Logico(x + m_dDimTool * std::cos(beta)),
                                    Logico(y + m_dDimTool * std::sin(beta)))});
  }
  Punto(traccia, punto, std::move(figura));
}

void CPlotter2D::LineeRiferimento(std::vector<QPoint>* linee) const {
  // Each line reaches a full extent to both sides of the reference, so it still crosses the view
  // when the reference is near an edge.
  const int x = Logico(m_riferimento[0]), y = Logico(m_riferimento[1]);
  *linee = {QPoint(x, y - 15600), QPoint(x, y + 15600), QPoint(x - 19000, y), QPoint(x + 19000, y)};
}

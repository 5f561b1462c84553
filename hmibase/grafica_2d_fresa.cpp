/*
 * Draws a tool path of lines, arcs, filled circles and boxes into an off-screen image, with grid,
 * axes and texts, and lets the user zoom, pan and measure on it. Elements are kept in two lists
 * and also queued, so that new ones are added to the image just before it is shown or read, while
 * a change of view replays both lists through Disegna. The image is created at the first paint,
 * and until then drawing calls do nothing. The tool symbol and the distance cross are put on by
 * inverting pixels and taken off by inverting the same pixels again, so the flags that say whether
 * they are on the image must match it at every step.
 */
#include "hmibase/grafica_2d_fresa.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "hmibase/pagina.h"
#include "platform/mfc/controls.h"

namespace {

constexpr COLORREF kVerdeAssi = RGB(0, 255, 0);
constexpr COLORREF kGrigioGriglia = RGB(100, 100, 100);
constexpr COLORREF kRiempimento = RGB(0, 255, 0);
// Indexed by an element's tipo, so its four entries go with the 0 to 3 range that Aggiungi lets
// through.
constexpr COLORREF kPenne[4] = {RGB(255, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255),
                                RGB(0, 255, 255)};
constexpr COLORREF kPalette[10] = {
    RGB(128, 0, 0), RGB(0, 128, 0),   RGB(0, 0, 128),   RGB(64, 64, 0),   RGB(0, 255, 0),
    RGB(0, 64, 64), RGB(128, 128, 0), RGB(255, 255, 0), RGB(0, 128, 128), RGB(0, 255, 255)};
// These ids serve twice: as the buttons' control ids and as the timer ids that tell the timer
// callback which way to zoom.
constexpr int kTastoPiu = 100, kTastoMeno = 101, kTastoZero = 102;
constexpr int kPeriodoRipeti = 150;
// In the units of m_nZoom, where 100 is the reset scale. It keeps the drawing factor above zero,
// which ConvertiPunto divides by.
constexpr int kZoomMinimo = 10;

// A GDI box (right and bottom excluded) of two device corners in any order.
constexpr int kRaggioUtensileMinimo = 5;  // pixels

QRect Box(QPoint p, QPoint q) {
  return QRect(std::min(p.x(), q.x()), std::min(p.y(), q.y()), std::abs(p.x() - q.x()),
               std::abs(p.y() - q.y()));
}

// The fill of a filled circle: flooded from its centre within its own outline alone (drawn
// on a scratch image of the visible part of its box), so that neither the lines around it
// nor one ending at its centre let the fill out or stop it.
void RiempiCerchio(QImage& image, const QRect& box, QPoint centro) {
  // The scratch area reaches one pixel beyond the image on each side, which is why the copy at the
  // end checks each target with valid().
  const QRect parte = box.intersected(image.rect().adjusted(-1, -1, 1, 1));
  // The flood needs its starting pixel inside the scratch area; with the centre outside it the
  // circle gets no fill, and the caller still draws its outline.
  if (parte.isEmpty() || !parte.contains(centro)) return;
  QImage bozza(parte.size(), QImage::Format_RGB32);
  bozza.fill(Qt::black);
  mfc::DrawEllipse(bozza, box.translated(-parte.topLeft()), RGB(255, 255, 255), nullptr);
  mfc::FloodFillBorder(bozza, centro - parte.topLeft(), RGB(255, 255, 255), kRiempimento);
  const QRgb verde = mfc::ToQColor(kRiempimento).rgb();
  for (int y = 0; y < bozza.height(); ++y) {
    for (int x = 0; x < bozza.width(); ++x) {
      const QPoint p = parte.topLeft() + QPoint(x, y);
      // Only flooded pixels are copied: the white outline and the black around it stay in the
      // scratch image, so what was already drawn outside the circle is kept.
      if (bozza.pixel(x, y) == verde && image.valid(p)) image.setPixel(p, verde);
    }
  }
}

QString Stile(COLORREF testo, COLORREF sfondo) {
  return QString("color: %1; background: %2;")
      .arg(mfc::ToQColor(testo).name(), mfc::ToQColor(sfondo).name());
}

}  // namespace

CMyFlatButton::CMyFlatButton(const CString& testo, QWidget* parent)
    : mfc::OwnerDrawButton(parent), m_font(mfc::MakeFont("Arial", 18, 700)) {
  setText(mfc::ToQString(testo.Str()));
  m_font.setFixedPitch(true);
}

// The face is composed in the button's own image and copied in one go, so no half-drawn state is
// seen. The image is made again only when the button's size has changed.
void CMyFlatButton::DrawItem(QPainter& painter, const mfc::DrawItemState& state) {
  const mfc::CRect& r = state.rect;
  if (!m_memDC.IsCreate() || m_memDC.Image().size() != QSize(r.Width(), r.Height()))
    m_memDC.Create(&painter, r.Width(), r.Height());
  QImage& image = m_memDC.Image();
  image.fill(Qt::black);
  {
    // This painter lives in its own block because Qt allows one active painter on an image at a
    // time, and the text below opens another.
    QPainter p(&image);
    p.setPen(mfc::ToQColor(m_bHover ? RGB(255, 255, 255) : RGB(150, 150, 150)));
    p.setBrush(Qt::black);
    // A one-pixel outline extends one pixel past the rectangle's right and bottom, so one is taken
    // off each side to keep the border inside the image.
    p.drawRoundedRect(QRect(0, 0, r.Width() - 1, r.Height() - 1), 4, 4);
  }
  // Two units wider on each side with the same centre: a 20 by 20 button gives the text a 24 by 24
  // box.
  mfc::CRect testo{-2, -2, r.Width() + 2, r.Height() + 2};
  QPainter p(&image);
  p.setFont(m_font);
  p.setPen(mfc::ToQColor(m_bHover ? RGB(255, 255, 255) : RGB(100, 100, 100)));
  p.drawText(testo.ToQRect(), Qt::AlignCenter | Qt::TextSingleLine, text());
  p.end();
  m_memDC.BitBlt(painter, r.left, r.top);
}

// Works only while the button is a direct child of the view; under another parent the press is
// ignored.
void CMyFlatButton::OnLButtonDown(const QPoint&) {
  if (auto* vista = dynamic_cast<CGrafica2DFresa*>(parentWidget()))
    vista->PremutoTasto(mfc::GetDlgCtrlID(this));
}

void CMyFlatButton::OnLButtonUp(const QPoint&) {
  if (auto* vista = dynamic_cast<CGrafica2DFresa*>(parentWidget()))
    vista->RilasciatoTasto(mfc::GetDlgCtrlID(this));
}

void CMyFlatButton::enterEvent(QEnterEvent* event) {
  m_bHover = true;
  update();
  mfc::OwnerDrawButton::enterEvent(event);
}

void CMyFlatButton::leaveEvent(QEvent* event) {
  m_bHover = false;
  update();
  mfc::OwnerDrawButton::leaveEvent(event);
}

// The timer callback repeats the zoom step while a button is held. Zooming out ends its own repeat
// at the minimum, where further ticks would only redraw the same picture.
CGrafica2DFresa::CGrafica2DFresa()
    : m_timer([this](int id) {
        if (id == kTastoPiu) {
          Zooma(1);
        } else if (id == kTastoMeno) {
          Zooma(-1);
          if (m_nZoom == kZoomMinimo) RilasciatoTasto(kTastoMeno);
        }
      }),
      m_font(mfc::MakeFont("Arial", 14)) {}

// The timer callback uses this object, so a running repeat is stopped before the members go.
CGrafica2DFresa::~CGrafica2DFresa() { m_timer.KillTimer(m_nTimerRipeti); }

// Returns 0 without a page and 1 once the view is shown. The labels and buttons are children of
// the view, so Qt deletes them with it.
int CGrafica2DFresa::Crea(mfc::CRect rect, CPagina* pagina) {
  if (!pagina) return 0;
  setParent(pagina);
  setObjectName("Grafica2DFresa");
  setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(this, 0);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the background is never erased
  // Without tracking, Qt reports moves only while a button is down, and the coordinate label has
  // to follow the free cursor too.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);

  m_etichetta = new QLabel("X 0.000 Y 0.000", this);
  m_etichetta->setAlignment(Qt::AlignCenter);
  m_etichetta->setStyleSheet(Stile(RGB(255, 255, 0), RGB(0, 0, 0)));
  mfc::SetDlgCtrlID(m_etichetta, 0xFFFF);
  m_etichetta->adjustSize();
  m_etichetta->move(width() - m_etichetta->width() - 10, 2);
  m_etichettaMobile = new QLabel(this);
  m_etichettaMobile->setAlignment(Qt::AlignCenter);
  m_etichettaMobile->setFont(mfc::MakeFont("Arial", 16));
  m_etichettaMobile->setStyleSheet(Stile(RGB(0, 0, 0), RGB(255, 255, 225)));
  m_etichettaMobile->hide();

  const int w = width();
  const struct {
    const char* testo;
    // The buttons are 20 wide with gaps of 10 around the middle: in a view 800 wide, "+" starts at
    // 360, "0" at 390 and "-" at 420.
    int id, x;
  } tasti[3] = {
      {"+", kTastoPiu, w / 2 - 40}, {"-", kTastoMeno, w / 2 + 20}, {"0", kTastoZero, w / 2 - 10}};
  for (int i = 0; i < 3; ++i) {
    m_tasti[i] = new CMyFlatButton(tasti[i].testo, this);
    mfc::SetDlgCtrlID(m_tasti[i], tasti[i].id);
    m_tasti[i]->setGeometry(tasti[i].x, 2, 20, 20);
  }
  show();
  return 1;
}

// Zero counts as 1 because the scale is a divisor here, in ResetScala and in Zooma. The grid step
// grows as the factor shrinks: after ResetScala with a scale of 2, the lines are 1/2 * 200 = 100
// logical units apart, the same as with a scale of 1. Nothing is redrawn here.
void CGrafica2DFresa::SetFattoreScala(double scala) {
  if (scala == 0) scala = 1;
  m_dFattoreScala = scala;
  m_dFattoreDisegno /= scala;
  m_dPassoGrigliaMm = 100 * scala;
}

void CGrafica2DFresa::CancellaTutto(bool resetVista) {
  // Elements kept before the first paint go as well, so a new program never shows the old.
  m_inAttesa.clear();
  // The waiting queue holds pointers into these lists, so it must be emptied whenever they are.
  m_livello1.clear();
  m_livello2.clear();
  m_corrente1 = m_corrente2 = {};
  if (resetVista) {
    m_nZoom = 100;
    m_nPanX = m_nPanY = m_nPanInizioX = m_nPanInizioY = 0;
    m_dFattoreDisegno = 1 / m_dFattoreScala;
  }
  m_utensile.disegnato = false;
  Disegna();
}

// The end point comes before the start in the arguments; the element stores the start in a, b and
// the end in e, f.
void CGrafica2DFresa::AggiungiRetta(double xFine, double yFine, double xInizio, double yInizio, int,
                                    int tipo) {
  Aggiungi({0, tipo, xInizio, yInizio, 0, 0, xFine, yFine, 0});
}

// The first two points are opposite corners of the ellipse's box. No start is passed: the arc
// begins where the previous element of its level ended, so the order of the calls matters.
void CGrafica2DFresa::AggiungiArco(double x1, double y1, double x2, double y2, double xFine,
                                   double yFine, int direzione, int tipo) {
  Aggiungi({1, tipo, x1, y1, x2, y2, xFine, yFine, direzione});
}

// Only the diameter is stored; the centre is the current point of the first level when the circle
// is drawn.
void CGrafica2DFresa::AggiungiCerchioPieno(double diametro) {
  Aggiungi({2, 0, diametro, 0, 0, 0, 0, 0, 0});
}

void CGrafica2DFresa::AggiungiIngombro(double x1, double y1, double x2, double y2) {
  Aggiungi({3, 0, x1, y1, x2, y2, 0, 0, 0});
}

// Types 0 and 1 go to the first level, 2 and 3 to the second, and others are dropped. The levels
// are linked lists so that the pointers queued below stay valid as more elements are added.
void CGrafica2DFresa::Aggiungi(const ElementoPercorso& elemento) {
  if (elemento.tipo < 0 || elemento.tipo > 3) return;
  std::list<ElementoPercorso>& livello = elemento.tipo <= 1 ? m_livello1 : m_livello2;
  livello.push_back(elemento);
  // Kept whenever it arrives; drawn into the image before it is next shown or read (before
  // the first paint there is no image: the first paint draws everything).
  if (!m_memDC.IsCreate()) return;
  m_inAttesa.push_back(&livello.back());
  update();
}

void CGrafica2DFresa::DisegnaInAttesa() {
  if (m_inAttesa.empty() || !m_memDC.IsCreate()) return;
  // The inverted marks (the tool symbol, the distance cross) come off while the elements are
  // drawn and go back on after: a pixel drawn over one of them would come out inverted when
  // the mark is next taken away, so the trail would lose pixels wherever the tool had been
  // shown when its elements came.
  InvertiSegni();
  {
    // The painter continues from the current points left by the last drawing, so arcs and circles
    // join what is already there. Its block closes before the marks are inverted back straight on
    // the pixels.
    QPainter p(&m_memDC.Image());
    for (const ElementoPercorso* el : m_inAttesa)
      DisegnaElemento(p, *el, el->tipo <= 1 ? m_corrente1 : m_corrente2);
  }
  m_inAttesa.clear();
  InvertiSegni();
}

// Calling it twice restores the image, provided the flags, the tool box and the anchor do not
// change in between.
void CGrafica2DFresa::InvertiSegni() {
  QImage& image = m_memDC.Image();
  if (m_utensile.disegnato) mfc::InvertEllipse(image, m_utensile.box);
  if (m_bAncora) InvertiCroce();
}

void CGrafica2DFresa::InvertiCroce() {
  QImage& image = m_memDC.Image();
  const QPoint a = m_ancora;
  mfc::InvertLine(image, {a.x(), a.y() - 10}, {a.x(), a.y() + 10});
  mfc::InvertLine(image, {a.x() - 10, a.y()}, {a.x() + 10, a.y()});
}

const QImage& CGrafica2DFresa::Immagine() const {
  // Reading the image brings it up to date, as showing it does.
  const_cast<CGrafica2DFresa*>(this)->DisegnaInAttesa();
  return m_memDC.Image();
}

// The negative height makes Y grow upwards, and isotropic mapping keeps one scale for both axes so
// circles stay round. The window extent is set before the viewport extent, the order GDI's
// isotropic mode asks for. Zoom is not part of the mapping, only pan is.
mfc::IsotropicMapping CGrafica2DFresa::Mappatura() const {
  mfc::IsotropicMapping mappa;
  mappa.SetWindowExt(500, 500);
  mappa.SetViewportExt(width(), -height());
  mappa.SetViewportOrg(m_nCentroX + m_nPanX, m_nCentroY + m_nPanY);
  return mappa;
}

QPoint CGrafica2DFresa::Dp(double logicoX, double logicoY) const {
  return Mappatura().LPtoDP(mfc::SaturateToInt(logicoX), mfc::SaturateToInt(logicoY));
}

QPoint CGrafica2DFresa::PixelDi(double x, double y) const { return Dp(L(x), L(y)); }

// Expects p to be active on the memory image. Lines, arcs and boxes move the current point, while
// a filled circle leaves it where it was.
void CGrafica2DFresa::DisegnaElemento(QPainter& p, const ElementoPercorso& el,
                                      PuntoCorrente& corrente) {
  QImage& image = m_memDC.Image();
  const COLORREF penna = kPenne[el.tipo];
  const QColor colore = mfc::ToQColor(penna);
  // Compared with the painter's own pen and not a remembered colour, because a filled circle
  // restarts the painter and that brings back Qt's default pen.
  if (p.pen().color() != colore) p.setPen(colore);
  switch (el.forma) {
    case 0:
      p.drawLine(Dp(L(el.a), L(el.b)), Dp(L(el.e), L(el.f)));
      corrente = {el.e, el.f};
      break;
    case 1: {
      const int sx = L(corrente.x), sy = L(corrente.y), ex = L(el.e), ey = L(el.f);
      // Ends that are exactly equal mean a full circle, which is drawn. Ends that differ but fall
      // on one drawn position are a tiny arc, which is skipped, though the current point still
      // moves to its end.
      const bool uguali = corrente.x == el.e && corrente.y == el.f;
      // Two ends on one drawn position would come out as a whole circle.
      if (uguali || sx != ex || sy != ey) {
        const QRect box = Box(Dp(L(el.a), L(el.b)), Dp(L(el.c), L(el.d)));
        const QPoint s = Dp(sx, sy), e = Dp(ex, ey);
        // Swapping the two ends selects the other part of the same ellipse, which is how the
        // direction takes effect.
        if (el.direzione == 1) {
          mfc::DrawArc(p, box, e, s);
        } else {
          mfc::DrawArc(p, box, s, e);
        }
      }
      corrente = {el.e, el.f};
      break;
    }
    case 2: {
      const double r = el.a * 0.5;
      const QRect box =
          Box(Dp(L(corrente.x - r), L(corrente.y - r)), Dp(L(corrente.x + r), L(corrente.y + r)));
      // The fill writes pixels: the painter pauses meanwhile.
      p.end();
      // Filled first and outlined after, so the outline stays whole on top of the fill.
      RiempiCerchio(image, box, Dp(L(corrente.x), L(corrente.y)));
      mfc::DrawEllipse(image, box, penna, nullptr);
      p.begin(&image);
      break;
    }
    case 3: {
      const QRect box = Box(Dp(L(el.a), L(el.b)), Dp(L(el.c), L(el.d)));
      p.setBrush(mfc::ToQColor(kRiempimento));
      // The outline adds a pixel at the right and bottom, so one is taken off: a box from 10 to 30
      // covers pixels 10 to 29.
      p.drawRect(box.adjusted(0, 0, -1, -1));
      // A brush left on would carry over to the elements drawn next with this painter.
      p.setBrush(Qt::NoBrush);
      corrente = {el.a, el.b};
      break;
    }
    default:
      break;
  }
}

// The background is blacked out first so that path and grid lines do not run through the text.
void CGrafica2DFresa::Testo(int x, int y, const CString& testo, COLORREF colore) {
  const QSize size = mfc::GetTextExtent(m_font, testo);
  m_memDC.FillSolidRect({x, y, x + size.width(), y + size.height()}, RGB(0, 0, 0));
  m_memDC.TextOut(x, y, testo, m_font, colore);
}

// The product undoes the scale and leaves the zoom alone: m_nZoom at 150 reads 1.50 for any scale.
CString CGrafica2DFresa::TestoScala() const {
  CString testo;
  testo.Format("%.2lf  %d mm", m_dFattoreDisegno * m_dFattoreScala,
               mfc::SaturateToInt(m_dPassoGrigliaMm));
  return testo;
}

// Rebuilds the image from nothing in a fixed order, later steps covering earlier ones: grid, axes,
// first level, second level, texts, and the inverted cross last.
void CGrafica2DFresa::Disegna() {
  if (!m_memDC.IsCreate()) return;
  QImage& image = m_memDC.Image();
  image.fill(Qt::black);
  const mfc::IsotropicMapping mappa = Mappatura();
  // Logical units per pixel, for ConvertiPunto. Taking the difference of two mapped points cancels
  // the pan, so the values need no update when the view moves. At 1.2 pixels per unit X gives 1000
  // / 1200 = 0.833; Y comes out negative because pixel rows grow downwards.
  if (m_dUnitaPixelX == 0 && m_dUnitaPixelY == 0) {
    const QPoint zero = mappa.LPtoDP(0, 0), mille = mappa.LPtoDP(1000, 1000);
    if (mille.x() != zero.x()) m_dUnitaPixelX = 1000.0 / (mille.x() - zero.x());
    if (mille.y() != zero.y()) m_dUnitaPixelY = 1000.0 / (mille.y() - zero.y());
  }
  const QPointF alto = mappa.DPtoLP(QPoint(0, 0)), basso = mappa.DPtoLP(QPoint(width(), height()));
  const double l = alto.x(), t = alto.y(), r = basso.x(), b = basso.y();
  const double passo = m_dFattoreDisegno * m_dPassoGrigliaMm;
  // A step under one logical unit would give a solid grey area and very long loops, so the grid is
  // then left out.
  if (m_bGriglia && passo >= 1) {
    // Lines are counted outwards from zero in both directions, so they stay fixed to the origin
    // while the view is panned.
    for (double x = 0; l < x; x -= passo) mfc::DrawLine(image, Dp(x, b), Dp(x, t), kGrigioGriglia);
    for (double x = 0; x < r; x += passo) mfc::DrawLine(image, Dp(x, b), Dp(x, t), kGrigioGriglia);
    for (double y = 0; b < y; y -= passo) mfc::DrawLine(image, Dp(r, y), Dp(l, y), kGrigioGriglia);
    for (double y = 0; y < t; y += passo) mfc::DrawLine(image, Dp(r, y), Dp(l, y), kGrigioGriglia);
  }
  if (m_bAssi) {
    mfc::DrawLine(image, Dp(r, 0), Dp(l, 0), kVerdeAssi);
    mfc::DrawLine(image, Dp(0, b), Dp(0, t), kVerdeAssi);
  }
  // The loops below draw every kept element, so the queue is dropped to avoid drawing any twice.
  // The current points go back to the origin because the path is replayed from its start.
  m_inAttesa.clear();
  m_corrente1 = m_corrente2 = {};
  {
    QPainter p(&image);
    for (const ElementoPercorso& el : m_livello1) DisegnaElemento(p, el, m_corrente1);
    for (const ElementoPercorso& el : m_livello2) DisegnaElemento(p, el, m_corrente2);
  }
  Testo(width() - 110, height() - 18, TestoScala(), RGB(255, 255, 255));
  Testo(2, 0, m_strTestoAlto, RGB(255, 255, 255));
  Testo(2, height() - 18, m_strTestoBasso, RGB(0, 255, 0));
  m_utensile.disegnato = false;  // the image no longer holds it
  // Filling the image erased the cross, so one inversion puts it back. The tool symbol returns
  // only with the next DisegnaUtensile.
  if (m_bAncora) CroceDistanza();
  update();
}

void CGrafica2DFresa::ResetScala() {
  m_nZoom = 100;
  m_dFattoreDisegno = 1 / m_dFattoreScala;
  Disegna();
}

void CGrafica2DFresa::ResetOffset() {
  m_nPanX = m_nPanY = m_nPanInizioX = m_nPanInizioY = 0;
  Disegna();
}

// The inverse of the drawing path: take off pan and centre, turn pixels into logical units, then
// divide by the drawing factor. With 0.833 units per pixel and a factor of 2, a pixel 120 to the
// right of the origin gives 120 * 0.833 / 2 = 50. Either pointer may be null.
void CGrafica2DFresa::ConvertiPunto(int px, int py, double* x, double* y) const {
  if (x) *x = (px - m_nPanX - m_nCentroX) * m_dUnitaPixelX / m_dFattoreDisegno;
  if (y) *y = (py - m_nPanY - m_nCentroY) * m_dUnitaPixelY / m_dFattoreDisegno;
}

void CGrafica2DFresa::DisegnaUtensile(double x, double y, double raggio) {
  if (!m_memDC.IsCreate()) return;
  if (raggio == 0) raggio = 1;
  DisegnaInAttesa();  // the inversion goes over what is drawn
  QImage& image = m_memDC.Image();
  // The old symbol is taken off with its stored pixel box, since only the very same pixels
  // inverted again give the picture back.
  if (m_utensile.disegnato) mfc::InvertEllipse(image, m_utensile.box);
  m_utensile.box = Box(Dp(L(x - raggio), L(y - raggio)), Dp(L(x + raggio), L(y + raggio)));
  // A tool of no size (none in the table) or smaller than a few pixels at this scale would be
  // an invisible dot: the symbol keeps a radius the operator sees.
  if (m_utensile.box.width() < 2 * kRaggioUtensileMinimo) {
    const QPoint centro = m_utensile.box.center();
    m_utensile.box = QRect(centro.x() - kRaggioUtensileMinimo, centro.y() - kRaggioUtensileMinimo,
                           2 * kRaggioUtensileMinimo + 1, 2 * kRaggioUtensileMinimo + 1);
  }
  mfc::InvertEllipse(image, m_utensile.box);
  m_utensile.disegnato = true;
  update();
}

void CGrafica2DFresa::DisegnaUtensilePieno(double x, double y, double raggio, int indicePalette) {
  if (!m_memDC.IsCreate()) return;
  if (raggio == 0) raggio = 1;
  DisegnaInAttesa();
  m_utensile.box = Box(Dp(L(x - raggio), L(y - raggio)), Dp(L(x + raggio), L(y + raggio)));
  // Not an inverted circle: the next DisegnaUtensile must not invert it away.
  m_utensile.disegnato = false;
  // Indexes of zero or less use entry 1, and larger ones wrap round: 13 gives entry 3 and 10 gives
  // entry 0.
  const COLORREF pennello = kPalette[(indicePalette > 0 ? indicePalette : 1) % 10];
  mfc::DrawEllipse(m_memDC.Image(), m_utensile.box, RGB(255, 255, 255), &pennello);
  update();
}

// The factor is worked out afresh from the whole-number zoom, so repeated steps build up no
// rounding error: 100 and one step give 105, a factor of 1.05 over the scale.
void CGrafica2DFresa::Zooma(int passo) {
  m_nZoom += 5 * passo;
  if (m_nZoom < kZoomMinimo) m_nZoom = kZoomMinimo;
  m_dFattoreDisegno = m_nZoom * 0.01 / m_dFattoreScala;
  Disegna();
}

void CGrafica2DFresa::PremutoTasto(int id) {
  if (id != kTastoPiu && id != kTastoMeno && id != kTastoZero) return;
  // Any repeat still running is stopped first, since only one timer id is kept and an earlier
  // timer could no longer be killed.
  RilasciatoTasto(id);
  if (id == kTastoZero) {
    m_nPanX = m_nPanY = m_nPanInizioX = m_nPanInizioY = 0;
    ResetScala();
    return;
  }
  // The first step comes at once; the timer then adds one per period until the button is released.
  Zooma(id == kTastoPiu ? 1 : -1);
  m_nTimerRipeti = m_timer.SetTimer(id, kPeriodoRipeti);
}

void CGrafica2DFresa::RilasciatoTasto(int) {
  if (m_nTimerRipeti) m_timer.KillTimer(m_nTimerRipeti);
  m_nTimerRipeti = 0;
}

// Puts the cross on or takes it off, depending on what the image holds. The caller keeps m_bAncora
// in step with it.
void CGrafica2DFresa::CroceDistanza() {
  DisegnaInAttesa();
  InvertiCroce();
  update();
}

void CGrafica2DFresa::PosizionaEtichetta(const CString& testo, int y) {
  m_etichetta->setText(mfc::ToQString(testo.Str()));
  // The size follows the new text before the move, so the label stays 10 pixels from the right
  // edge whatever its length.
  m_etichetta->adjustSize();
  m_etichetta->move(width() - m_etichetta->width() - 10, y);
}

void CGrafica2DFresa::paintEvent(QPaintEvent*) {
  // The first paint fixes the image size and puts the origin in its middle. If the image cannot be
  // created, the next paint tries again.
  if (!m_memDC.IsCreate() && m_memDC.Create(nullptr, width(), height())) {
    m_nCentroX = width() / 2;
    m_nCentroY = height() / 2;
    Disegna();
  }
  DisegnaInAttesa();
  QPainter p(this);
  m_memDC.BitBlt(p, 0, 0);
}

void CGrafica2DFresa::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  setFocus();
  if (event->button() == Qt::LeftButton) {
    m_inizioTrascina = at;
    m_bTrascina = true;
  } else if (event->button() == Qt::RightButton && m_memDC.IsCreate()) {
    // Waiting elements are drawn before the flag is set; with it set, InvertiSegni would invert a
    // cross that is not there yet.
    DisegnaInAttesa();  // while no cross is on the image
    m_ancora = at;
    m_bAncora = true;
    CroceDistanza();
  }
}

void CGrafica2DFresa::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  double x = 0, y = 0;
  ConvertiPunto(at.x(), at.y(), &x, &y);
  CString testo;
  if (event->buttons() & Qt::RightButton) {
    if (m_bAncora) {
      testo.Format("X %.3lf Y %.3lf", x, y);
      m_etichettaMobile->setText(mfc::ToQString(testo.Str()));
      m_etichettaMobile->adjustSize();
      const QSize size = m_etichettaMobile->size();
      int px = at.x(), py = at.y();
      // Near the right edge the label moves to the left of the cursor: in a view 800 wide, a label
      // of 120 at 700 would end at 820, so it goes to 560. Near the bottom it moves above the
      // cursor.
      if (px + size.width() > width()) px = at.x() - size.width() - 20;
      if (py + size.height() > height()) py = at.y() - size.height();
      m_etichettaMobile->move(px, py);
      m_etichettaMobile->show();
      double ax = 0, ay = 0;
      ConvertiPunto(m_ancora.x(), m_ancora.y(), &ax, &ay);
      testo.Format("X %.3lf Y %.3lf", x - ax, y - ay);
      m_bDistanza = true;
      m_etichetta->setStyleSheet(Stile(RGB(255, 255, 255), RGB(0, 0, 0)));
      PosizionaEtichetta(testo, 0);
    }
  } else {
    testo.Format("X %.3lf Y %.3lf", x, y);
    PosizionaEtichetta(testo, 2);
  }
  if (m_bTrascina && (event->buttons() & Qt::LeftButton)) {
    // Counted from the press point and the pan saved at the last release, not from the previous
    // move, so nothing adds up: a saved pan of 30 and a drag from 200 to 250 give 80.
    m_nPanX = m_nPanInizioX + at.x() - m_inizioTrascina.x();
    m_nPanY = m_nPanInizioY + at.y() - m_inizioTrascina.y();
    Disegna();
  }
}

void CGrafica2DFresa::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_bTrascina) {
    m_bTrascina = false;
    m_nPanInizioX = m_nPanX;
    m_nPanInizioY = m_nPanY;
  } else if (event->button() == Qt::RightButton && m_bAncora) {
    m_etichettaMobile->hide();
    // The cross comes off while its flag is still set, so elements drawn on the way see the marks
    // as they really are; the flag is cleared only afterwards.
    CroceDistanza();
    m_bAncora = false;
    m_bDistanza = false;
    m_etichetta->setStyleSheet(Stile(RGB(255, 255, 0), RGB(0, 0, 0)));
  }
}

void CGrafica2DFresa::wheelEvent(QWheelEvent* event) {
  Zooma(event->angleDelta().y() > 0 ? 1 : -1);
}

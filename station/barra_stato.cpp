/*
 * Draws the station's status bar: three lamps and a user text on the left, fixed panes on the
 * right. CIndicatoriStato makes the lamps as child widgets, remembers their states and gives each
 * its picture and colour, and the lamps paint themselves. CBarraStato lays its panes out from the
 * right edge, so a wider pane narrows the space left for the user text. Setters store a value and
 * ask for a repaint; the drawing happens later in paintEvent.
 */
#include "station/barra_stato.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "platform/mfc/sys_colors.h"
#include "station/risorse_stazione.h"
#include "station/stringhe.h"

namespace {
// Pane widths from pane 1 on; pane 0 takes the rest.
constexpr int kLarghezze[CBarraStato::kPannelli] = {0, 80, 50, 50, 50, 65, 50};
struct Rettangolo {
  int left, top, right, bottom;
};
// Smallest lamp sizes and their tops; Crea widens a lamp when its text needs more.
constexpr Rettangolo kRettangoli[3] = {{5, 1, 70, 18}, {72, 1, 137, 18}, {139, 1, 204, 18}};
constexpr const char* kTesti[3] = {"Servo On", "Hold", "Run"};
// Picture numbers in the strip, in the order of kTesti; kImmagineSpento is shared by all three
// lamps.
constexpr int kImmagineAcceso[3] = {1, 0, 2};
constexpr int kImmagineSpento = 3;
}  // namespace

// The system's default interface font of a status bar (MS Sans Serif 8).
QFont FontBarra() { return mfc::MakeFont("MS Sans Serif", 11); }

CIndicatoreStato::CIndicatoreStato(const CString& testo, QWidget* parent)
    : QWidget(parent), m_strTesto(testo) {
  setFont(FontBarra());
}

void CIndicatoreStato::Imposta(const QImage& immagine, COLORREF colore) {
  m_immagine = immagine;
  m_colore = colore;
  update();
}

void CIndicatoreStato::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width(), h = height();
  painter.fillRect(rect(), mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE)));
  painter.setPen(mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)));
  painter.drawLine(0, 0, w - 1, 0);
  painter.drawLine(0, 0, 0, h - 1);
  painter.setPen(mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNHIGHLIGHT)));
  painter.drawLine(0, h - 1, w - 1, h - 1);
  painter.drawLine(w - 1, 0, w - 1, h - 1);
  if (!m_immagine.isNull()) {
    // A square as high as the lamp, less 2 pixels on each side. With height 17 it is 13 by 13 and
    // its centre is (8, 8), so a 13 by 13 picture lands at (2, 2).
    const QRect icon(2, 2, h - 4, h - 4);
    painter.drawImage(icon.center() - QPoint(m_immagine.width() / 2, m_immagine.height() / 2),
                      m_immagine);
  }
  painter.setPen(mfc::ToQColor(m_colore));
  painter.drawText(QRect(h, 2, w - h, h - 2), Qt::AlignLeft | Qt::AlignVCenter,
                   mfc::ToQString(m_strTesto.Str()));
}

void CIndicatoriStato::Crea(QWidget* barra, int x, int y) {
  // Cuts the strip into pictures 13 pixels wide, with pure red as the transparent colour.
  m_immagini.Create(RisorseStazione()->Bitmap(IDB_INDICATORI), 13, RGB(255, 0, 0));
  // Each as wide as its text needs in the bar's font (the icon square, the text, a margin),
  // never narrower than its rectangle; the next one follows 2 pixels after it.
  const QFontMetrics metrics(FontBarra());
  // The table starts at 5, so the first lamp stands exactly at x.
  int left = kRettangoli[0].left + x - 5;
  for (int i = 0; i < 3; ++i) {
    const Rettangolo& r = kRettangoli[i];
    const int h = r.bottom - r.top;
    // The first lamp is at least 65 wide and 17 high; a text of 50 pixels needs 17 + 50 + 4 = 71,
    // so 71 wins and the next lamp starts 73 further on.
    const int w = std::max(r.right - r.left, h + metrics.horizontalAdvance(kTesti[i]) + 4);
    m_indicatori[i] = new CIndicatoreStato(kTesti[i], barra);
    m_indicatori[i]->setGeometry(left, r.top + y - 1, w, h);
    left += w + 2;
    m_stati[i] = false;
    Imposta(i, false);
  }
}

void CIndicatoriStato::Imposta(int i, bool acceso) {
  const int image = acceso ? kImmagineAcceso[i] : kImmagineSpento;
  // A picture missing from the strip gives an empty image, and the lamp then shows its text alone.
  const QImage picture = image < m_immagini.GetImageCount() ? m_immagini.Image(image) : QImage();
  m_indicatori[i]->Imposta(picture, acceso ? kAcceso : kSpento);
}

// Needs Crea first. Lamps whose state did not change are skipped, which spares a repaint on every
// status update.
void CIndicatoriStato::Aggiorna(bool servo, bool hold, bool run) {
  const bool states[3] = {servo, hold, run};
  for (int i = 0; i < 3; ++i) {
    if (states[i] == m_stati[i]) continue;
    m_stati[i] = states[i];
    Imposta(i, states[i]);
  }
}

// Shows all lamps as off and resets the stored states with them, so the next Aggiorna lights
// whatever is on.
void CIndicatoriStato::Sconosciuto() {
  for (int i = 0; i < 3; ++i) {
    m_stati[i] = false;
    Imposta(i, false);
  }
}

CBarraStato::CBarraStato(QWidget* parent) : QWidget(parent) {
  setFont(FontBarra());
  std::copy(std::begin(kLarghezze), std::end(kLarghezze), m_larghezze.begin());
}

// Compares with the table, not the current width, so a pane can shrink again. For pane 1 a text of
// 90 pixels gives 96 instead of 80. The whole bar is redrawn because the panes to its left move.
void CBarraStato::AdattaPannello(int pane, const CString& piuLargo) {
  if (pane < 1 || pane >= kPannelli) return;
  // The text starts 2 pixels in; the frame line takes one on each side.
  const int w = QFontMetrics(font()).horizontalAdvance(mfc::ToQString(piuLargo.Str())) + 6;
  m_larghezze[pane] = std::max(kLarghezze[pane], w);
  update();
}

// Steps left from the bar's right edge, with 2 pixels between panes. In a bar 600 wide with the
// table's widths, pane 6 starts at 550, pane 5 ends at 548 and starts at 483, and pane 0 keeps the
// first 243.
QRect CBarraStato::PaneRect(int pane) const {
  int right = width();
  for (int p = kPannelli - 1; p > pane; --p) right -= m_larghezze[p] + 2;
  const int w = pane == 0 ? right : m_larghezze[pane];
  return QRect(right - w, 0, w, height());
}

void CBarraStato::SetPaneText(int pane, const CString& testo) {
  // Pane 1 is refused because its text comes with a colour, through SetTestoPannello1.
  if (pane < 0 || pane >= kPannelli || pane == 1) return;
  m_testi[pane] = testo;
  update(PaneRect(pane));
}

void CBarraStato::SetTestoPannello1(const CString& testo, COLORREF colore) {
  m_testi[1] = testo;
  m_colore1 = colore;
  update();
}

void CBarraStato::SetUtente(const CString& testo) {
  m_strUtente = testo;
  update(RettangoloUtente());
}

// Starts 5 pixels clear of the rightmost lamp, or at 0 before the lamps exist. The width is held
// at zero when the panes leave no room.
QRect CBarraStato::RettangoloUtente() const {
  int left = 0;
  for (int i = 0; i < 3; ++i) {
    if (const CIndicatoreStato* lamp = m_indicatori.Indicatore(i))
      left = std::max(left, lamp->geometry().right() + 6);
  }
  return QRect(left, 0, std::max(0, PaneRect(0).right() - left), height());
}

void CBarraStato::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE)));
  painter.setPen(mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNTEXT)));
  painter.drawText(RettangoloUtente(), Qt::AlignLeft | Qt::AlignVCenter,
                   mfc::ToQString(m_strUtente.Str()));
  for (int pane = 1; pane < kPannelli; ++pane) {
    const QRect r = PaneRect(pane);
    painter.setPen(mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)));
    // drawRect paints one pixel beyond the given width and height, so both are reduced to keep the
    // frame inside the pane.
    painter.drawRect(r.adjusted(0, 1, -1, -1));
    painter.setPen(pane == 1 ? mfc::ToQColor(m_colore1)
                             : mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNTEXT)));
    painter.drawText(r.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     mfc::ToQString(m_testi[pane].Str()));
  }
}

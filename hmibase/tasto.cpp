/*
 * Draws the keys, the two-half button and the LED slider, and turns mouse events into calls. The
 * three button classes paint on an off-screen surface that is made at the first draw and kept,
 * then copy it to the screen in one step. A click runs the assigned function with its user value;
 * a CTasto without one reports to its page by key number instead. Most setters only store a value,
 * which shows at the next repaint.
 */
#include "hmibase/tasto.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "hmibase/pagina.h"

namespace {

constexpr int kMargine = 2;   // the caption's room inside the key's edge
constexpr int kMargineF = 2;  // the F label's top
constexpr int kFontMinimo = 9;

// A caption's lines: "|" splits it in two.
std::vector<CString> Righe(const CString& testo) {
  const int bar = testo.Find('|');
  if (bar < 0) return {testo};
  return {testo.Left(bar), testo.Mid(bar + 1)};
}

CString Sostituisci(CString testo) {
  testo.Replace('|', ' ');
  return testo;
}

}  // namespace

// The colour subscription is the last member, so the fields its callback uses exist before it is
// registered. The callback follows the system's button colour until SetColoreSfondo has fixed one.
CTasto::CTasto(const CString& didascalia, QWidget* parent)
    : mfc::OwnerDrawButton(parent),
      m_fontF(mfc::MakeFont("Arial", 12)),
      m_fontTesto(mfc::MakeFont("Arial", 16)),
      m_coloreSfondo(mfc::GetSysColor(mfc::COLOR_BTNFACE)),
      m_strDidascalia(didascalia),
      m_coloriSistema([this] {
        if (!m_bSfondoImpostato) m_coloreSfondo = mfc::GetSysColor(mfc::COLOR_BTNFACE);
        update();
      }) {
  setToolTip(mfc::ToQString(Sostituisci(didascalia).Str()));
  // A click on the key leaves the keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
}

// The pointer is cast without a check, so it must be a function taking one long. Null gives the
// clicks back to the page.
void CTasto::AssegnaFunzione(void* funzione, long datiUtente) {
  m_pFunzione = reinterpret_cast<FunzioneTasto>(funzione);
  m_lDatiUtente = datiUtente;
}

// Returns whether the key was up already, so false means this call changed it. A new key counts as
// up, hence a first call returns true. The call also makes the key bistable, and SetBistableDOWN
// mirrors it.
bool CTasto::SetBistableUP() {
  m_bBistabile = true;
  if (m_bBistabileSu) return true;
  m_bBistabileSu = true;
  return false;
}

bool CTasto::SetBistableDOWN() {
  m_bBistabile = true;
  if (!m_bBistabileSu) return true;
  m_bBistabileSu = false;
  return false;
}

void CTasto::SetColoreSfondo(COLORREF colore) {
  m_coloreSfondo = colore;
  m_bSfondoImpostato = true;
}

void CTasto::Seleziona(bool seleziona) {
  m_bSelezionato = seleziona;
  Ridisegna();
}

void CTasto::SetDidascalia(const CString& testo) {
  m_strDidascalia = testo;
  Ridisegna();
}

// For a key of 100 by 60 with an F label whose ascent is 11, top is 13 and the area is 96 wide and
// 45 high. Without the label top is 2.
QRect CTasto::AreaDidascalia() const {
  const int top = m_bDisegnaF ? kMargineF + QFontMetrics(m_fontF).ascent() : kMargine;
  return QRect(kMargine, top, width() - 2 * kMargine, height() - top - kMargine);
}

// Tries sizes downwards from the key's own font and takes the first at which the widest line and
// the stacked lines both fit. Nothing is measured at 9 px: that size is returned even if the
// caption is still too large.
QFont CTasto::FontDidascalia() const {
  const QRect area = AreaDidascalia();
  const std::vector<CString> lines = Righe(m_strDidascalia);
  QFont font = m_fontTesto;
  for (int px = font.pixelSize(); px > kFontMinimo; --px) {
    font.setPixelSize(px);
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const CString& line : lines)
      widest = std::max(widest, metrics.horizontalAdvance(mfc::ToQString(line.Str())));
    // Lines a cap height apart: a descender may reach into the next line's top.
    const int tall = metrics.ascent() * (static_cast<int>(lines.size()) - 1) + metrics.height();
    if (widest <= area.width() && tall <= area.height()) return font;
  }
  font.setPixelSize(kFontMinimo);
  return font;
}

void CTasto::Ridisegna() {
  ++m_nRidisegni;
  update();
}

// The assigned function takes precedence and the page is then not told of the click. Press and
// release below reach the page either way.
void CTasto::OnClicked() {
  if (m_pFunzione) {
    m_pFunzione(m_lDatiUtente);
  } else if (m_pPagina) {
    m_pPagina->OnTasto(Numero());
  }
}

void CTasto::OnLButtonDown(const QPoint&) {
  if (m_pPagina) m_pPagina->OnTastoGiu(Numero());
}

void CTasto::OnLButtonUp(const QPoint&) {
  if (m_pPagina) m_pPagina->OnTastoSu(Numero());
}

void CTasto::DrawItem(QPainter& painter, const mfc::DrawItemState& state) {
  const int w = state.rect.Width(), h = state.rect.Height();
  // If the surface cannot be made, nothing is drawn.
  if (!m_memDC.IsCreate() && !m_memDC.Create(&painter, w, h)) return;
  const mfc::CRect all{0, 0, w, h};
  int o = 0;
  if (m_pPagina && m_pPagina->HaBitmapTasti()) {
    // With the page's bitmaps a bistable key that is down looks pressed even when nobody holds it;
    // the plain face below goes by the press and the selection alone.
    const bool pushed = (m_bBistabile && !m_bBistabileSu) || state.selected || m_bSelezionato;
    m_memDC.StretchImage(pushed ? m_pPagina->BitmapTastoGiu() : m_pPagina->BitmapTastoSu(), all);
    // Label, image and caption all move by this offset, 2 pixels right and down on a pressed key.
    o = pushed ? 2 : 0;
  } else {
    m_memDC.FillSolidRect(all, m_coloreSfondo);
    const bool sunken = state.selected || m_bSelezionato;
    m_memDC.DrawEdge(all, sunken ? mfc::Edge::Sunken : mfc::Edge::Raised);
    o = sunken ? 2 : 0;
  }
  const bool disabled = state.disabled;
  if (m_bDisegnaF) {
    CString label;
    label.Format("F%d", Numero());
    m_memDC.TextOut(o + 3, o + 2, label, m_fontF, disabled ? m_coloreDisabilitato : m_coloreF);
  }
  const COLORREF testo = disabled ? m_coloreDisabilitato : m_coloreTesto;
  // A valid image index replaces the caption. Without a page, or with an index past the list, the
  // caption is drawn.
  if (m_pPagina && m_nImmagine != -1 && m_nImmagine < m_pPagina->ImmaginiTasti().GetImageCount()) {
    const QImage& image = m_pPagina->ImmaginiTasti().Image(m_nImmagine);
    m_memDC.DrawImage(image, o + (w - image.width()) / 2, o + (h - image.height()) / 2);
  } else {
    const QFont font = FontDidascalia();
    const QRect area = AreaDidascalia().translated(o, o);
    const std::vector<CString> lines = Righe(m_strDidascalia);
    const QFontMetrics metrics(font);
    const int step = metrics.ascent();
    // Must stay the same formula as in FontDidascalia, or the size chosen there would not match
    // what is drawn. With an area 45 high from 13, ascent 15 and height 18, tall is 33: the lines
    // start at 19 and 34.
    const int tall = step * (static_cast<int>(lines.size()) - 1) + metrics.height();
    int y = area.top() + (area.height() - tall) / 2;
    for (const CString& line : lines) {
      const QSize size = mfc::GetTextExtent(font, line);
      m_memDC.TextOut(area.left() + (area.width() - size.width()) / 2, y, line, font, testo);
      y += step;
    }
  }
  // The single copy at the end keeps the half-drawn key off the screen.
  m_memDC.BitBlt(painter, 0, 0);
}

CTastoLed::CTastoLed(QWidget* parent)
    : mfc::OwnerDrawButton(parent), m_font(mfc::MakeFont("Arial", 16)) {}

void CTastoLed::SetColoriTestoLed(COLORREF acceso, COLORREF spento, CString testoAcceso,
                                  CString testoSpento) {
  m_coloreAcceso = acceso;
  m_coloreSpento = spento;
  m_strTestoAcceso = testoAcceso;
  m_strTestoSpento = testoSpento;
}

void CTastoLed::AssegnaFunzione(void* funzione, long datiUtente) {
  m_pFunzione = reinterpret_cast<FunzioneTasto>(funzione);
  m_lDatiUtente = datiUtente;
}

// An unchanged state asks for no repaint, so it can be called repeatedly at no cost in drawing.
void CTastoLed::AccendiTasto(bool acceso) {
  if (m_bAcceso == acceso) return;
  m_bAcceso = acceso;
  update();
}

// The key flips its own state on release. The function gets just the user value and has to ask
// Acceso() for the state.
void CTastoLed::OnLButtonUp(const QPoint&) { m_bAcceso = !m_bAcceso; }

void CTastoLed::OnClicked() {
  if (m_pFunzione) m_pFunzione(m_lDatiUtente);
}

void CTastoLed::DrawItem(QPainter& painter, const mfc::DrawItemState& state) {
  const mfc::CRect r = state.rect;
  const int w = r.Width(), h = r.Height();
  if (!m_memDC.IsCreate() && !m_memDC.Create(&painter, w, h)) return;
  m_memDC.FillSolidRect(r, mfc::GetSysColor(mfc::COLOR_BTNFACE));
  m_memDC.DrawEdge(r, state.selected ? mfc::Edge::Sunken : mfc::Edge::Raised);
  // A strip 5 pixels high: on a key 40 high it runs from 30 to 35, and the frame leaves 31 to 34
  // for the colour. It stays put when the key is pressed, while the text moves by 2.
  mfc::CRect led{r.left + 5, r.bottom - 10, r.right - 5, r.bottom - 5};
  m_memDC.Draw3dRect(led, RGB(0, 0, 0), RGB(255, 255, 255));
  led.DeflateRect(1, 1);
  m_memDC.FillSolidRect(led, m_bAcceso ? m_coloreAcceso : m_coloreSpento);
  const CString& testo = m_bAcceso ? m_strTestoAcceso : m_strTestoSpento;
  const int o = state.selected ? 2 : 0;
  const QSize size = mfc::GetTextExtent(m_font, testo);
  m_memDC.TextOut(o + (w - size.width()) / 2, o + (h - size.height()) / 2, testo, m_font,
                  state.disabled ? m_coloreDisabilitato : m_coloreTesto);
  m_memDC.BitBlt(painter, 0, 0);
}

CPulsante::CPulsante(QWidget* parent) : mfc::OwnerDrawButton(parent) {}

// The function here takes a long and a bool, unlike those of the other keys; the cast does not
// check it.
void CPulsante::AssegnaFunzione(void* funzione, long datiUtente) {
  m_pFunzione = reinterpret_cast<FunzionePulsante>(funzione);
  m_lDatiUtente = datiUtente;
}

// The half is fixed at the press and handed over at the click, wherever the release falls. On a
// height of 41 the limit is 20: y = 19 is upper, y = 20 lower.
void CPulsante::OnLButtonDown(const QPoint& point) { m_bMetaSuperiore = point.y() < height() / 2; }

void CPulsante::OnClicked() {
  if (m_pFunzione) m_pFunzione(m_lDatiUtente, m_bMetaSuperiore);
}

void CPulsante::DrawItem(QPainter& painter, const mfc::DrawItemState& state) {
  mfc::CRect r = state.rect;
  if (!m_memDC.IsCreate() && !m_memDC.Create(&painter, r.Width(), r.Height())) return;
  m_memDC.FrameRect(r, RGB(0, 0, 0));
  r.DeflateRect(1, 1);
  m_memDC.FrameRect(r, RGB(0, 0, 0));
  r.DeflateRect(1, 1);
  // Two black frames have taken 2 pixels on each side. For a button 44 high, drawn from 0, r runs
  // from 2 to 42 and d is 20, so the lower half starts at d + 2 = 22.
  const int h = r.Height(), w = r.Width(), d = h / 2;
  const COLORREF light = RGB(222, 223, 222), mid = RGB(214, 211, 206), grey = RGB(165, 162, 165),
                 dark = RGB(132, 130, 132);
  auto band = [&](int x, int y, int bw, int bh, COLORREF c) {
    m_memDC.FillSolidRect(mfc::CRect{x, y, x + bw, y + bh}, c);
  };
  // The edge strips are painted last because they lie over the halves. At rest they are 3 pixels;
  // on a press the strip at the opposite end grows to 6 and the one at the pressed end goes.
  if (!state.selected) {
    m_memDC.FillSolidRect(r, grey);
    band(r.left, d + 2, w, d, light);
    band(r.left, r.top, w, 3, light);
    band(r.left, r.bottom - 3, w, 3, dark);
  } else if (m_bMetaSuperiore) {
    m_memDC.FillSolidRect(r, mid);
    band(r.left, d, w, d + 2, light);
    band(r.left, r.bottom - 6, w, 6, dark);
  } else {
    m_memDC.FillSolidRect(r, grey);
    band(r.left, d, w, d + 2, mid);
    band(r.left, r.top, w, 6, light);
  }
  m_memDC.BitBlt(painter, 0, 0);
}

void CSliderLed::DrawChannel(mfc::MemDC& dc, const mfc::CRect& rect) {
  dc.FrameRect(mfc::CRect{0, 0, width(), height()}, mfc::GetSysColor(mfc::COLOR_BTNFACE));
  dc.FillSolidRect(rect, mfc::GetSysColor(mfc::COLOR_WINDOW));
  mfc::CRect edge = rect;
  // The edge is drawn on a copy grown by 2 pixels a side, around the channel and not over its
  // fill.
  edge.InflateRect(2, 2);
  dc.DrawEdge(edge, mfc::Edge::Sunken);
}

void CSliderLed::DrawThumb(mfc::MemDC& dc, const mfc::CRect& rect, bool selected) {
  mfc::CRect r = rect;
  // The thumb is made smaller than its rectangle and moved down by one: 0 to 20 becomes 4 to 16,
  // then 5 to 17.
  r.top += 4;
  r.bottom -= 4;
  r.OffsetRect(0, 1);
  dc.FillSolidRect(r, selected ? RGB(255, 0, 0) : RGB(0, 128, 0));
  dc.FrameRect(r, mfc::GetSysColor(mfc::COLOR_BTNFACE));
  r.DeflateRect(1, 1);
  dc.Draw3dRect(r, mfc::GetSysColor(mfc::COLOR_BTNSHADOW), mfc::GetSysColor(mfc::COLOR_BTNFACE));
  dc.SetPixel(r.left + 2, r.top + 2, RGB(255, 255, 255));
  dc.SetPixel(r.left + 3, r.top + 2, RGB(255, 255, 255));
}

// The linked window is repainted after each draw of the slider. The pointer is not owned, so it
// must be reset before that window is destroyed.
void CSliderLed::AfterDraw() {
  if (m_pFinestraCollegata) m_pFinestraCollegata->update();
}

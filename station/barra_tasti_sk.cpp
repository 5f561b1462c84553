/*
 * Turns mouse presses on owner-drawn keys into output writes on the server, and server inputs into
 * LEDs. A key forwards its mouse events to the bar, which writes 1 at once, records what it drove
 * and arms a timer at the release; OnTimer then leads to the write of 0 and a possible change of
 * menu. A second timer polls the inputs of the current menu. SelezionaMenu fills the keys and
 * starts that polling, so it has to be called first. Menus and keys are numbered from 1, their
 * arrays from 0.
 */
#include "station/barra_tasti_sk.h"

#include <QPainter>

#include "hmibase/dati_globali.h"
#include "platform/mfc/mem_dc.h"
#include "platform/mfc/sys_colors.h"
#include "station/catalogo.h"

namespace {

constexpr COLORREF kBianco = RGB(255, 255, 255);
constexpr COLORREF kNero = RGB(0, 0, 0);

// Makes a one-line tooltip: the line break of a caption such as "A|B" becomes a space.
CString Suggerimento(const CString& didascalia) {
  std::string text = didascalia.Str();
  for (char& c : text)
    if (c == '|') c = ' ';
  return text;
}

}  // namespace

const CString& CVoceTastoSK::Didascalia(const CString& lingua) const {
  if (lingua == "ENG") return m_strInglese;
  if (lingua == "FRA") return m_strFrancese;
  if (lingua == "GER") return m_strTedesco;
  if (lingua == "SPA") return m_strSpagnolo;
  return m_strItaliano;
}

// Fields go by position: output, input, five captions, next menu, image. A run of commas counts as
// one separator, so an empty field cannot hold its place and the later ones move up. Fields
// missing at the end keep their defaults.
CVoceTastoSK VoceDaRigaSK(const std::string& riga) {
  CVoceTastoSK voce;
  const std::vector<std::string> fields = CampiNonVuoti(riga);
  // The null entry marks the eighth field, the one stored as a number.
  CString* const texts[] = {
      &voce.m_strUscita,   &voce.m_strIngresso, &voce.m_strItaliano, &voce.m_strInglese,
      &voce.m_strFrancese, &voce.m_strTedesco,  &voce.m_strSpagnolo, nullptr,
      &voce.m_strImmagine};
  for (size_t i = 0; i < fields.size() && i < std::size(texts); ++i) {
    if (texts[i])
      *texts[i] = fields[i];
    else
      voce.m_nMenuSuccessivo = std::atoi(fields[i].c_str());  // not a number: 0
  }
  return voce;
}

CTastoSK::CTastoSK(CBarraTastiSK* barra, int numero)
    : mfc::OwnerDrawButton(barra),
      m_pBarra(barra),
      m_nNumero(numero),
      m_font(mfc::MakeFont("Arial", 16)) {
  mfc::SetDlgCtrlID(this, numero);
}

void CTastoSK::SetLed(bool acceso) {
  // The poll calls this at each tick, so an unchanged LED must cost no repaint.
  if (acceso == m_bLed) return;
  m_bLed = acceso;
  ++m_nRidisegni;
  update();
}

// The stored caption keeps its "|", which DrawItem needs to split the lines.
void CTastoSK::SetDidascalia(const CString& didascalia) {
  m_strDidascalia = didascalia;
  setText(mfc::ToQString(didascalia.Str()));
  setToolTip(mfc::ToQString(Suggerimento(didascalia).Str()));
  update();
}

void CTastoSK::SetImmagine(QImage immagine) {
  m_immagine = std::move(immagine);
  update();
}

void CTastoSK::OnLButtonDown(const QPoint&) { m_pBarra->Premi(m_nNumero); }
void CTastoSK::OnLButtonUp(const QPoint&) { m_pBarra->Rilascia(m_nNumero); }

void CTastoSK::DrawItem(QPainter& painter, const mfc::DrawItemState& state) {
  const int w = state.rect.Width(), h = state.rect.Height();
  // The memory image lives on between paints and is remade when the key's size has changed.
  if (m_memDC.IsCreate() && m_memDC.Image().size() != QSize(w, h)) m_memDC.Destroy();
  if (!m_memDC.IsCreate() && !m_memDC.Create(&painter, w, h)) return;
  const mfc::CRect all{0, 0, w, h};
  if (m_pBarra->BitmapCaricate()) {
    m_memDC.StretchImage(m_pBarra->Faccia(state.selected, m_bLed), all);
  } else {
    m_memDC.FillSolidRect(all, mfc::GetSysColor(mfc::COLOR_BTNFACE));
    m_memDC.DrawEdge(all, state.selected ? mfc::Edge::Sunken : mfc::Edge::Raised);
  }
  const int o = state.selected ? 2 : 0;
  if (!m_immagine.isNull()) {
    m_memDC.DrawMasked(m_immagine, o + (w - m_immagine.width()) / 2,
                       o + (h - m_immagine.height()) / 2);
  } else {
    // One line centred; with "|" the first line ends at the middle and the second starts there.
    const COLORREF color = state.disabled ? kNero : kBianco;
    // Only the first "|" splits. With h = 74, text 20 high and the key up, the two lines start at
    // 17 and 37; a single line would start at 27.
    const int bar = m_strDidascalia.Find('|');
    std::vector<CString> lines{m_strDidascalia};
    if (bar >= 0) lines = {m_strDidascalia.Left(bar), m_strDidascalia.Mid(bar + 1)};
    for (size_t i = 0; i < lines.size(); ++i) {
      const QSize size = mfc::GetTextExtent(m_font, lines[i]);
      int y = o + (h - size.height()) / 2;
      if (lines.size() == 2) y = i == 0 ? o + h / 2 - size.height() : o + h / 2;
      m_memDC.TextOut(o + (w - size.width()) / 2, y, lines[i], m_font, color);
    }
  }
  m_memDC.BitBlt(painter, 0, 0);
}

CBarraTastiSK::CBarraTastiSK(QWidget* parent, CDatiGlobali* dati)
    : QWidget(parent), m_pDatiGlobali(dati), m_timer([this](int id) { OnTimer(id); }) {
  m_bmpSu = mfc::LoadBitmapFile("TastoSuSK.bmp");
  m_bmpGiu = mfc::LoadBitmapFile("TastoGiuSK.bmp");
  m_bmpSuAcceso = mfc::LoadBitmapFile("TastoSuAccesoSK.bmp");
  m_bmpGiuAcceso = mfc::LoadBitmapFile("TastoGiuAccesoSK.bmp");
  for (int k = 1; k <= kTastiSK; ++k) {
    auto* key = new CTastoSK(this, k);
    // Keys are 79 pixels apart and 74 high, which leaves gaps of 5; the eighth starts at 557.
    key->setGeometry(3, 4 + 79 * (k - 1), 83, 74);
    m_tasti[static_cast<size_t>(k - 1)] = key;
  }
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
}

CBarraTastiSK::~CBarraTastiSK() {
  m_timer.KillTimer(kTimerLed);
  for (int k = 1; k <= kTastiSK; ++k) m_timer.KillTimer(kTimerRilascio + k);
}

void CBarraTastiSK::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));  // the static edge
}

// One missing bitmap turns every face to the plain drawn one, so the two styles never mix.
bool CBarraTastiSK::BitmapCaricate() const {
  return !m_bmpSu.isNull() && !m_bmpGiu.isNull() && !m_bmpSuAcceso.isNull() &&
         !m_bmpGiuAcceso.isNull();
}

const QImage& CBarraTastiSK::Faccia(bool premuto, bool acceso) const {
  if (premuto) return acceso ? m_bmpGiuAcceso : m_bmpGiu;
  return acceso ? m_bmpSuAcceso : m_bmpSu;
}

void CBarraTastiSK::SelezionaMenu(int n) {
  // Comes before the range check, so the poll starts even when n names no menu; the current menu
  // then stays.
  if (!m_timer.IsRunning(kTimerLed)) m_timer.SetTimer(kTimerLed, kPeriodoLedSK);
  if (n < 1 || n > NumeroMenu()) return;
  m_nMenuCorrente = n;
  const CString lingua = m_pDatiGlobali ? m_pDatiGlobali->m_strLingua : CString("ITA");
  const CMenuTasti& menu = *m_arrayMenu[static_cast<size_t>(n - 1)];
  for (int k = 1; k <= kTastiSK; ++k) {
    const CVoceTastoSK& voce = menu.m_voci[static_cast<size_t>(k - 1)];
    QImage image;
    // With no name the image stays null, which removes the previous menu's picture and lets the
    // caption show.
    if (!voce.m_strImmagine.IsEmpty()) image = mfc::LoadBitmapFile(voce.m_strImmagine.Str());
    Tasto(k)->SetImmagine(std::move(image));
    Tasto(k)->SetDidascalia(voce.Didascalia(lingua));
  }
}

void CBarraTastiSK::Premi(int tasto) {
  if (tasto < 1 || tasto > kTastiSK || NumeroMenu() == 0) return;
  const CVoceTastoSK& voce =
      m_arrayMenu[static_cast<size_t>(m_nMenuCorrente - 1)]->m_voci[static_cast<size_t>(tasto - 1)];
  // A press inside the last release's 150 ms keeps the output at 1.
  m_timer.KillTimer(kTimerRilascio + tasto);
  // Recorded here because another key's release may change the menu before this key's timer fires:
  // the 0 must go to the output that got the 1.
  m_premuti[static_cast<size_t>(tasto - 1)] = {voce.m_strUscita, voce.m_nMenuSuccessivo};
  int error = 0;
  if (IVelomarch* server = m_pDatiGlobali ? m_pDatiGlobali->m_pServer : nullptr)
    server->WriteIO(1, com::Bstr::FromCp1252(voce.m_strUscita.Str()), 0, 2, 1, 1.0, &error);
}

void CBarraTastiSK::Rilascia(int tasto) {
  if (tasto < 1 || tasto > kTastiSK || NumeroMenu() == 0) return;
  m_timer.SetTimer(kTimerRilascio + tasto, kRitardoRilascioSK);
}

void CBarraTastiSK::FineRilascio(int tasto) {
  // The timer would go on ticking, so its first tick ends it.
  m_timer.KillTimer(kTimerRilascio + tasto);
  const Premuto& premuto = m_premuti[static_cast<size_t>(tasto - 1)];
  int error = 0;
  if (IVelomarch* server = m_pDatiGlobali ? m_pDatiGlobali->m_pServer : nullptr)
    server->WriteIO(1, com::Bstr::FromCp1252(premuto.uscita.Str()), 0, 2, 1, 0.0, &error);
  // Comes after the write of 0; SelezionaMenu ignores a number above the menu count.
  if (premuto.menuSuccessivo > 0) SelezionaMenu(premuto.menuSuccessivo);
}

void CBarraTastiSK::AggiornaLed() {
  // A disabled bar makes no calls, and its LEDs keep their last state.
  if (!isEnabled() || NumeroMenu() == 0) return;
  IVelomarch* server = m_pDatiGlobali ? m_pDatiGlobali->m_pServer : nullptr;
  const CMenuTasti& menu = *m_arrayMenu[static_cast<size_t>(m_nMenuCorrente - 1)];
  for (int k = 1; k <= kTastiSK; ++k) {
    double value = 0.0;
    int error = 0;
    const CString& name = menu.m_voci[static_cast<size_t>(k - 1)].m_strIngresso;
    // An input the server cannot read shows off.
    const bool read = server && server->ReadIO(1, com::Bstr::FromCp1252(name.Str()), 0, 1, 1,
                                               &value, &error) == com::S_OK;
    Tasto(k)->SetLed(read && error == 0 && value != 0.0);
  }
}

void CBarraTastiSK::OnTimer(int id) {
  if (id == kTimerLed) {
    // Release ids run from 11 to 18: id 13 finishes key 3.
    AggiornaLed();
  } else if (id > kTimerRilascio && id <= kTimerRilascio + kTastiSK) {
    FineRilascio(id - kTimerRilascio);
  }
}

/*
 * Builds a page as a hidden window with a key bar, picks its resources and switches it between
 * shown and hidden. The constructor settles which resource module is used, Crea then runs the
 * virtual OnCreate and loads the key faces, and Attiva and Disattiva show and hide the finished
 * page. The current resource handle is state outside the page, so a change made here needs its
 * matching restore. Keys are reached by index through one bounds-checked lookup, and function keys
 * are turned into such an index.
 */
#include "hmibase/pagina.h"

#include <QDir>
#include <QFrame>
#include <filesystem>

#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "hmibase/log.h"
#include "hmibase/tasto.h"
#include "platform/mfc/controls.h"

namespace {

constexpr int kIdBarra = 1001;
constexpr int kAltezzaBarra = 60;
constexpr int kMargine = 10;

// The file is looked for in the process's current directory. A failure gives a null image and is
// logged once per path; the page still opens, and HaBitmapTasti is false unless both faces loaded.
QImage BitmapTasto(const char* file) {
  const std::string path = QDir::current().filePath(QString::fromLatin1(file)).toStdString();
  std::string error;
  QImage image = mfc::LoadBitmapFile(path, &error);
  if (image.isNull()) tavix::LogOnce("bitmap:" + path, "no key face " + path + ": " + error);
  return image;
}

void ColoreFondo(QWidget* widget, COLORREF colore) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, mfc::ToQColor(colore));
  widget->setPalette(palette);
  // Without this Qt does not fill a child widget's background from its palette.
  widget->setAutoFillBackground(true);
}

}  // namespace

CPagina::CPagina(CDatiGlobali* datiGlobali, const char* modulo)
    : m_pDatiGlobali(datiGlobali),
      m_coloreSfondo(mfc::GetSysColor(mfc::COLOR_BTNFACE)),
      m_coloreBarra(RGB(255, 255, 255)),
      m_strModulo(modulo),
      m_coloriSistema([this] { ColoriDiSistema(); }) {
  // Template 101: 459 x 260 dialog units, a hidden child.
  resize(mfc::DluToPixelsX(459), mfc::DluToPixelsY(260));
  hide();
  const CString lingua = datiGlobali ? datiGlobali->m_strLingua : CString();
  const CString nome = NomeModuloLingua(lingua, m_strModulo);
  HINSTANCE propria = mfc::ResourceModule::Own(mfc::ModuleBaseName(m_strModulo.Str()));
  if (!(nome == m_strModulo)) {
    const CString cartella = datiGlobali ? datiGlobali->m_strPathModuli : CString();
    const std::string path =
        (std::filesystem::path(CartellaModuli(cartella)) / FileLinguaRcc(nome)).string();
    std::string error;
    m_risorseLingua = mfc::ResourceModule::LoadLanguage(path, propria, &error);
    if (!m_risorseLingua) {
      tavix::LogOnce("language:" + path, "the page's own resources stay in use: " + error);
    }
  }
  // A bare pointer: either into m_risorseLingua, which the page owns, or to the module's own
  // resources, which it does not.
  m_hRisorse = m_risorseLingua ? m_risorseLingua.get() : propria;
}

// The keys go with the window; the language module with the page (it stops being
// current when it goes).
CPagina::~CPagina() = default;

void CPagina::AttivaRisorse() {
  // Calls are not counted: a second call while the page's resources are current keeps the handle
  // saved by the first, and one DisattivaRisorse restores it. Saving again here would store the
  // page's own handle and lose the caller's.
  if (mfc::AfxGetResourceHandle() == m_hRisorse) return;
  m_hRisorseSalvate = mfc::AfxGetResourceHandle();
  m_bRisorseSalvate = true;
  mfc::AfxSetResourceHandle(m_hRisorse);
}

void CPagina::DisattivaRisorse() {
  // Nothing saved: nothing to restore.
  if (!m_bRisorseSalvate) return;
  mfc::AfxSetResourceHandle(m_hRisorseSalvate);
  m_bRisorseSalvate = false;
}

// The loads below restore what was current before them: inside the caller's own
// AttivaRisorse they must not end its scope.
CString CPagina::CaricaStringa(int id) {
  mfc::ResourceScope scope(m_hRisorse);
  return mfc::LoadString(id);
}

QCursor CPagina::CaricaCursore(int id) {
  return m_hRisorse ? m_hRisorse->Cursor(id) : QCursor(Qt::ArrowCursor);
}

QImage CPagina::CaricaBitmap(int id) {
  mfc::ResourceScope scope(m_hRisorse);
  const mfc::ResourceModule* module = mfc::AfxGetResourceHandle();
  return module ? module->Bitmap(id) : QImage();
}

QWidget* CPagina::DammiDlgItem(int id) {
  // The status polls ask for a hundred controls every tick: the control found last for an id
  // serves while it is still this page's child with that id.
  auto cached = m_controlli.find(id);
  // The QPointer turns null when its widget is destroyed; the parent and id checks catch a control
  // that was moved or renumbered.
  if (cached != m_controlli.end() && cached->second && cached->second->parentWidget() == this &&
      mfc::GetDlgCtrlID(cached->second) == id)
    return cached->second;
  QWidget* item = nullptr;
  {
    mfc::ResourceScope scope(m_hRisorse);
    item = mfc::GetDlgItem(this, id);
  }
  // A miss is not stored, so a control created later is found on the next call.
  if (item) m_controlli[id] = item;
  return item;
}

int CPagina::Crea(QWidget* parent) {
  // A library page builds its form with the library's resources current. That scope must end
  // before AttivaRisorse, which would otherwise save the library's handle as the one to restore.
  if (m_bPaginaLibreria) {
    {
      mfc::ResourceScope scope(RisorseLinguaLibreria());
      setParent(parent);
      mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
      hide();
      if (!OnCreate()) return 0;
    }
    AttivaRisorse();
  } else {
    AttivaRisorse();
    setParent(parent);
    mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
    hide();
    // This path has to restore by hand; in the branch above the scope does it on return.
    if (!OnCreate()) {
      DisattivaRisorse();
      return 0;
    }
  }
  m_hBmpTastoSu = BitmapTasto("TastoSu.bmp");
  m_hBmpTastoGiu = BitmapTasto("TastoGiu.bmp");
  DisattivaRisorse();
  return 1;
}

bool CPagina::OnCreate() {
  ColoreFondo(this, m_coloreSfondo);
  m_barraTasti = new QFrame(this);
  m_barraTasti->setFrameStyle(QFrame::Panel | QFrame::Sunken);  // client edge
  mfc::SetDlgCtrlID(m_barraTasti, kIdBarra);
  ColoreFondo(m_barraTasti, m_coloreBarra);
  m_barraTasti->show();
  // The page got its size before the bar existed, so the bar is placed now; the handler does not
  // read its event argument.
  resizeEvent(nullptr);
  return true;
}

void CPagina::resizeEvent(QResizeEvent*) {
  // A resize can come before OnCreate has made the bar. In a 1024 x 768 page the bar lies at x 10,
  // y 708, 1004 wide and 60 high.
  if (m_barraTasti == nullptr) return;
  m_barraTasti->setGeometry(kMargine, height() - kAltezzaBarra, width() - 2 * kMargine,
                            kAltezzaBarra);
  m_barraTasti->update();
}

void CPagina::ColoriDiSistema() {
  m_coloreSfondo = mfc::GetSysColor(mfc::COLOR_BTNFACE);
  m_coloreBarra = mfc::GetSysColor(mfc::COLOR_BTNSHADOW);
  // A colour change can arrive before OnCreate; the new colours are then just stored, and OnCreate
  // applies them.
  if (m_barraTasti) {
    ColoreFondo(this, m_coloreSfondo);
    ColoreFondo(m_barraTasti, m_coloreBarra);
  }
}

void CPagina::Attiva() {
  m_bAttiva = true;
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_FIRST);
  show();
  if (parentWidget()) parentWidget()->updateGeometry();
  setFocus(Qt::OtherFocusReason);
}

void CPagina::Disattiva() {
  m_bAttiva = false;
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
  hide();
}

// Base answers for pages that override nothing: key presses and releases report true, the cycle
// queries report false and the events are dropped.
bool CPagina::OnTastoSu(int) { return true; }
bool CPagina::OnTastoGiu(int) { return true; }
bool CPagina::EditAttivo() { return m_bEditAttivo; }
long CPagina::ChiamataDaAmbiente(short, unsigned int, long) { return 0; }
void CPagina::EditModificato(int) {}
bool CPagina::StatoCiclo(bool*, bool*) const { return false; }
bool CPagina::RiprendiCiclo() { return false; }
void CPagina::OnTasto(int) {}
void CPagina::Evento(short, CString, double) {}
void CPagina::EventoDoppio(short, CString, double, double) {}
void CPagina::EventoArray(short, unsigned char*) {}
void CPagina::OnSystemEvent(CString, int, int, int, VARIANT*) {}
void CPagina::OnCompleteCommand(CString, int, int, int, VARIANT*) {}
void CPagina::OnCompleteElement(CString, int, int, int, tagELEMENTS*) {}
void CPagina::OnRequestServiceEvent(CString, CString, int, int, int, VARIANT*) {}
void CPagina::OnRequestServiceEventElement(CString, CString, int, int, int, tagELEMENTS*) {}

void CPagina::CreaTasti(const std::vector<CString>& didascalie, int idBitmap) {
  if (m_barraTasti == nullptr) return;
  if (idBitmap != -1) {
    const QImage strip = CaricaBitmap(idBitmap);
    if (!m_immaginiTasti.Create(strip, 63, mfc::kMaskMagenta)) {
      tavix::LogOnce(
          "keys:" + m_strModulo.Str() + ":" + std::to_string(idBitmap),
          "no key images in bitmap " + std::to_string(idBitmap) + " of " + m_strModulo.Str());
    }
  }
  for (size_t i = 0; i < didascalie.size(); ++i) {
    auto* tasto = new CTasto(didascalie[i], m_barraTasti);
    // Key i starts at 9 + 73 * i and is 68 wide, leaving 5 pixels between keys: the third runs
    // from 155 to 223. The bar owns the keys as their Qt parent; m_arrayTasti just points to them.
    tasto->setGeometry(9 + 73 * static_cast<int>(i), 5, 68, 46);
    mfc::SetDlgCtrlID(tasto, 100 + static_cast<int>(i));
    tasto->m_pPagina = this;
    if (m_immaginiTasti.GetImageCount() > static_cast<int>(i))
      tasto->m_nImmagine = static_cast<int>(i);
    tasto->show();
    m_arrayTasti.push_back(tasto);
  }
}

CTasto* CPagina::Tasto(int indice) const {
  // The setters below rely on this check: an index outside the bar gives null and they do nothing,
  // so a page may address a key it did not create.
  if (indice < 0 || indice >= NumeroTasti()) return nullptr;
  return m_arrayTasti[static_cast<size_t>(indice)];
}

void CPagina::SetTastoStringa(short indice, CString testo) {
  if (CTasto* t = Tasto(indice)) t->SetDidascalia(testo);
}

void CPagina::SetToolTipTasto(short indice, CString testo) {
  if (CTasto* t = Tasto(indice)) {
    testo.Replace('|', ' ');
    t->setToolTip(mfc::ToQString(testo.Str()));
  }
}

void CPagina::SetTastoColoreTesto(short indice, COLORREF colore) {
  if (CTasto* t = Tasto(indice)) t->SetColoreTesto(colore), t->Ridisegna();
}

void CPagina::SetTastoColoreSfondo(short indice, COLORREF colore) {
  if (CTasto* t = Tasto(indice)) t->SetColoreSfondo(colore), t->Ridisegna();
}

void CPagina::SetTastoColoreF(short indice, COLORREF colore) {
  if (CTasto* t = Tasto(indice)) t->SetColoreF(colore), t->Ridisegna();
}

void CPagina::AbilitaTasto(short indice, bool abilita) {
  if (CTasto* t = Tasto(indice)) t->setEnabled(abilita);
}

void CPagina::SKBistableUP(short indice) {
  if (CTasto* t = Tasto(indice); t && !t->SetBistableUP()) t->Ridisegna();
}

void CPagina::SKBistableDOWN(short indice) {
  if (CTasto* t = Tasto(indice); t && !t->SetBistableDOWN()) t->Ridisegna();
}

CTasto* CPagina::TastoFunzione(int virtualKey) const {
  if (virtualKey < VK_F1 || virtualKey > VK_F12) return nullptr;
  // The codes from VK_F1 to VK_F12 are consecutive, so F3 gives index 2. A disabled key gives
  // null, and press and release then do nothing.
  CTasto* t = Tasto(virtualKey - VK_F1);
  return t && t->isEnabled() ? t : nullptr;
}

void CPagina::PremiTasto(int virtualKey) {
  if (CTasto* t = TastoFunzione(virtualKey)) t->SetState(true);
}

void CPagina::RilasciaTasto(int virtualKey) {
  if (CTasto* t = TastoFunzione(virtualKey)) {
    // The key's action starts here and not on the press, after its state is reset.
    t->SetState(false);
    t->OnClicked();
  }
}

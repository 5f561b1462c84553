/*
 * Hosts a control from a plug-in module in a page and passes keys, colours and messages between
 * the two. Creation goes from the registered name to a module file, loads it, makes the control
 * and then looks up its members' ids by name; an id left at -1 means that the control lacks the
 * member, and calls to it are dropped. The keys are configured on the first paint, and from then
 * on showing or hiding the page tells the control its state. Events from the control come back
 * through OnEvento to the page.
 */
#include "hmibase/pagina_ocx.h"

#include <QFrame>
#include <cstring>

#include "hmibase/dati_globali.h"
#include "hmibase/log.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/registry_store.h"

namespace {

constexpr int kIdControllo = 1002;
constexpr int kTasti = 12;

CString Testo(std::string_view key) {
  char buffer[256];
  if (win32::CurrentRegistry().QueryText(key, "", buffer, sizeof buffer) !=
      win32::RegStatus::Success)
    return CString();
  return CString(buffer);
}

}  // namespace

COLORREF ColoreControllo(long colore) {
  // A negative value names a system colour by its low 16 bits: -2147483633 (0x8000000F) gives
  // index 15. Other values are taken as the colour itself.
  if (colore < 0) return mfc::GetSysColor(static_cast<int>(colore & 0xFFFF));
  return static_cast<COLORREF>(colore);
}

CString ModuloControllo(const CString& progID) {
  if (progID.IsEmpty()) return CString();
  // Two lookups are needed: the name gives a class id, and the class id gives the module's path. A
  // missing step yields an empty string, which Create logs as no registered module.
  const CString clsid = Testo("HKEY_CLASSES_ROOT\\" + progID.Str() + "\\CLSID");
  if (clsid.IsEmpty()) return CString();
  return Testo("HKEY_CLASSES_ROOT\\CLSID\\" + clsid.Str() + "\\InprocServer32");
}

// ---- CControlloOCX

CControlloOCX::~CControlloOCX() {
  // The control's widget and object are the module's code: both go before the module.
  if (m_pControllo) delete m_pControllo->Finestra();
  m_pControllo.reset();
}

bool CControlloOCX::Create(const CString& nome, mfc::CRect rect, CPaginaOCX* parent, int id,
                           const CString& cartellaModuli) {
  // Until CPaginaOCX::Crea fills them in, -1 makes Chiama refuse calls and OnEvento match nothing.
  m_dispidButtonPressed = m_dispidConfigButton = m_dispidChangeStatus = m_dispidChangeButton =
      m_dispidWriteMessage = -1;
  m_pPagina = parent;
  setParent(parent);
  setWindowTitle(mfc::ToQString(nome.Str()));
  setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(this, id);
  show();
  const std::string file = ModuloControllo(m_strProgID).Str();
  if (file.empty()) {
    tavix::LogOnce("control:" + m_strProgID.Str(),
                   "control " + m_strProgID.Str() + " has no registered module");
    return false;
  }
  // The module by the file name of its registered path, from the module folder only.
  const size_t slash = file.find_last_of("\\/");
  const std::string bare = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string error;
  m_modulo = win32::ModuleLoader(CartellaModuli(cartellaModuli)).Load(bare, &error);
  // A failure to load, bind or create ends in a null control, so one check below covers the three.
  CreaControlloPlugin crea =
      m_modulo ? m_modulo->Bind<CreaControlloPlugin>(kEntrataControllo, &error) : nullptr;
  IControlloPlugin* controllo = crea ? crea(this) : nullptr;
  if (!controllo) {
    tavix::LogOnce("control:" + m_strProgID.Str(),
                   "control " + m_strProgID.Str() + " does not load: " + error);
    return false;
  }
  m_pControllo.reset(controllo);
  if (QWidget* w = m_pControllo->Finestra()) {
    w->setParent(this);
    w->setGeometry(0, 0, rect.Width(), rect.Height());
    w->show();
  }
  m_pControllo->Avvisa([this](int id, ArgomentiControllo& a) { OnEvento(id, a); });
  return true;
}

bool CControlloOCX::Chiama(int dispid, ArgomentiControllo& argomenti) {
  if (dispid == -1 || !m_pControllo) return false;
  return m_pControllo->Invoca(dispid, argomenti);
}

void CControlloOCX::OnEvento(int id, ArgomentiControllo& a) {
  // Members the control lacks also have id -1, so without this test an event with id -1 would
  // match one of them.
  if (id == -1 || !m_pPagina) return;
  if (id == m_dispidChangeButton) {
    m_pPagina->OnChangeButton(&a.nTasto, &a.strTesto, &a.lColoreTesto, &a.lColoreF,
                              &a.lColoreSfondo);
  } else if (id == m_dispidWriteMessage) {
    int lampeggio = static_cast<int>(a.lLampeggio);
    m_pPagina->OnWriteMessage(&a.strTesto, &a.lColoreTesto, &a.lColoreSfondo, &lampeggio);
  }
}

// ---- CPaginaOCX

CPaginaOCX::CPaginaOCX(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {
  m_bPaginaLibreria = true;
}

CPaginaOCX::~CPaginaOCX() = default;

int CPaginaOCX::Crea(QWidget* parent) {
  const int creata = CPagina::Crea(parent);
  m_controllo.m_strProgID = m_strProgID;
  const CString cartella = m_pDatiGlobali ? m_pDatiGlobali->m_strPathModuli : CString();
  if (!m_controllo.Create("", {0, 0, 1024, 768}, this, kIdControllo, cartella)) return 0;
  size_t numero = 0;
  const MembroControllo* membri = m_controllo.Controllo()->Membri(&numero);
  if (!membri) return 0;
  struct {
    const char* nome;
    int* id;
  } cerca[] = {{"ButtonPressed", &m_controllo.m_dispidButtonPressed},
               {"ConfigButton", &m_controllo.m_dispidConfigButton},
               {"ChangeStatus", &m_controllo.m_dispidChangeStatus},
               {"ChangeButton", &m_controllo.m_dispidChangeButton},
               {"WriteMessage", &m_controllo.m_dispidWriteMessage}};
  // Names are matched exactly, case included; those not found keep -1.
  for (size_t i = 0; i < numero; ++i) {
    if (!membri[i].nome) continue;
    for (auto& c : cerca)
      if (std::strcmp(membri[i].nome, c.nome) == 0) *c.id = membri[i].id;
  }
  return creata;
}

void CPaginaOCX::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!m_bPrimoDisegno) return;
  // Cleared before the call, so a later paint cannot configure the keys again; CreaTasti appends,
  // and a second run would add twelve more.
  m_bPrimoDisegno = false;
  AttivaOCX();
}

void CPaginaOCX::AttivaOCX() {
  std::vector<CString> didascalie;
  ArgomentiControllo risposte[kTasti];
  bool almenoUno = false;
  for (int tasto = 1; tasto <= kTasti; ++tasto) {
    // The answers are kept because the keys do not exist yet: their colours can be set just after
    // CreaTasti.
    ArgomentiControllo& a = risposte[tasto - 1];
    a.nTasto = static_cast<short>(tasto);
    if (m_controllo.Chiama(m_controllo.m_dispidConfigButton, a)) {
      almenoUno = true;
      didascalie.push_back(a.strTesto);
    } else {
      // An empty caption holds the place, so that key 5 still lands at index 4 when key 4 gives no
      // answer.
      didascalie.push_back(CString());
    }
  }
  if (!almenoUno) {
    if (BarraTasti()) BarraTasti()->hide();
    return;
  }
  CreaTasti(didascalie, -1);
  for (int i = 0; i < kTasti; ++i) {
    if (didascalie[static_cast<size_t>(i)].IsEmpty()) continue;
    const ArgomentiControllo& a = risposte[i];
    const short indice = static_cast<short>(i);
    SetTastoColoreF(indice, ColoreControllo(a.lColoreF));
    SetTastoColoreTesto(indice, ColoreControllo(a.lColoreTesto));
    SetTastoColoreSfondo(indice, ColoreControllo(a.lColoreSfondo));
  }
  CambiaStato(1);
}

void CPaginaOCX::CambiaStato(short stato) {
  ArgomentiControllo a;
  // Here nTasto carries the state, 1 for shown and 0 for hidden, not a key number.
  a.nTasto = stato;
  m_controllo.Chiama(m_controllo.m_dispidChangeStatus, a);
}

void CPaginaOCX::Attiva() {
  CPagina::Attiva();
  // Before the first paint nothing is sent from here, as the control's keys are not configured
  // until AttivaOCX runs.
  if (!m_bPrimoDisegno) CambiaStato(1);
}

void CPaginaOCX::Disattiva() {
  CPagina::Disattiva();
  if (!m_bPrimoDisegno) CambiaStato(0);
}

void CPaginaOCX::OnTasto(int tasto) {
  ArgomentiControllo a;
  a.nTasto = static_cast<short>(tasto);
  m_controllo.Chiama(m_controllo.m_dispidButtonPressed, a);
}

void CPaginaOCX::OnChangeButton(short* tasto, CString* testo, long* coloreTesto, long* coloreF,
                                long* coloreSfondo) {
  // The control counts keys from 1 and the bar from 0. A number of 0, or one above the bar's last
  // key, becomes an index that the setters ignore.
  const short indice = static_cast<short>(*tasto - 1);
  SetTastoStringa(indice, *testo);
  SetTastoColoreF(indice, ColoreControllo(*coloreF));
  SetTastoColoreTesto(indice, ColoreControllo(*coloreTesto));
  SetTastoColoreSfondo(indice, ColoreControllo(*coloreSfondo));
}

void CPaginaOCX::OnWriteMessage(CString* testo, long* coloreTesto, long* coloreSfondo,
                                int* lampeggio) {
  CVisualizzatoreMsg* riga = m_pDatiGlobali ? m_pDatiGlobali->m_pVisualizzatoreMsg : nullptr;
  // Without global data or a message line the message is dropped.
  if (!riga) return;
  riga->VisualizzaMessaggio(*testo);
  riga->AbilitaLampeggio(*lampeggio != 0);
  riga->SetColori(ColoreControllo(*coloreTesto), ColoreControllo(*coloreSfondo));
}

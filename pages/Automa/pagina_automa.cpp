/*
 * Runs and watches automaton programs on subsystem 1 of the server, behind an operator page.
 * OnCreate builds the keys and controls, then OnInitialUpdate restores the saved choices and
 * starts the timer and the folder watcher. Key presses arrive in OnTasto and become server
 * commands, with the wait field deciding between continuous, timed and stepped running. OnTimer
 * goes the other way: it asks the server for the running program, its line and the display
 * registries and puts them on screen. The two sides share m_strMostrato, the path of the program
 * shown; clearing it makes the next tick load the listing again.
 */
#include "pages/Automa/pagina_automa.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <cstdio>

#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/dlg_comm.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "hmibase/super_edit.h"
#include "pages/common/dlg_mdi_gp.h"
#include "pages/common/lista_programmi.h"
#include "pages/common/pagina_osservazione.h"
#include "pages/common/parole_automazione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/sys_colors.h"

namespace {

constexpr const char* kSezione = "ParametriCiclo";
constexpr int kSottosistema = 1;
// Run shows 19 for server error 3, 20 for error 11 and 18 for error 4; Kill shows 19 for any
// failure.
constexpr int kStringaNonTrovato = 19, kStringaGiaAttivo = 20, kStringaNonCorretto = 18,
              kStringaSpegni = 22;

QString Q(const std::string& s) { return mfc::ToQString(s); }
std::string S(const QString& s) { return mfc::FromQString(s).Str(); }

// The control is a child of the page, so Qt deletes it with the page. Position and size are in
// dialog units, and id 0 leaves the control without a dialog id.
template <class W>
W* Controllo(QWidget* pagina, int id, int x, int y, int w, int h) {
  auto* c = new W(pagina);
  if (id != 0) mfc::SetDlgCtrlID(c, id);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  return c;
}

// Gives null when the variant holds no array or the array holds no texts, so callers test the
// pointer before looping. Use the result while the variant is still alive.
const std::vector<com::Bstr>* Testi(const com::VARIANT& v) {
  const com::SafeArray* a = v.IsArray() ? v.ArrayValue() : nullptr;
  return a ? a->Texts() : nullptr;
}

const std::vector<double>* Doppi(const com::VARIANT& v) {
  const com::SafeArray* a = v.IsArray() ? v.ArrayValue() : nullptr;
  return a ? a->Doubles() : nullptr;
}

}  // namespace

// Seconds become whole milliseconds: 1.5 gives 1500, and a wait under one millisecond truncates to
// 0. The cap at the largest int keeps the cast in range. Any negative wait gives the same -1000,
// whatever its size.
int TempoServer(double attesa) {
  if (attesa > 0) return static_cast<int>(std::min(attesa * 1000.0, 2147483647.0));
  return attesa < 0 ? -1000 : 0;
}

CStaticValore::CStaticValore(QWidget* parent)
    : BufferedStatic(parent, mfc::GetSysColor(mfc::COLOR_BTNFACE), RGB(128, 0, 128)) {}

CStaticRiga::CStaticRiga(QWidget* parent)
    : BufferedStatic(parent, mfc::GetSysColor(mfc::COLOR_3DDKSHADOW), RGB(0, 255, 0)) {}

CPaginaAutoma::CPaginaAutoma(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

// Timer and watcher both call back into this page, so they are stopped before its members are
// destroyed.
CPaginaAutoma::~CPaginaAutoma() {
  m_timer.KillTimer(kTimerAggiorna);
  m_pControllo.reset();
}

// Can be null; callers check it before use.
IVelomarch* CPaginaAutoma::Server() const { return m_pDatiGlobali->m_pServer; }

// CreaForm must come before OnInitialUpdate, which fills the controls it creates.
bool CPaginaAutoma::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  m_strFileStorico = m_pDatiGlobali->m_strPathSistema.Str() + "VosMdi.lst";
  std::vector<CString> didascalie;
  for (int s : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14}) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  // Key indexes here count from 0, while OnTasto counts from 1: index 4, coloured in ColoraStart,
  // is the key handled as case 5.
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  SetTastoColoreTesto(1, RGB(0, 255, 0));
  SetTastoColoreTesto(3, RGB(255, 128, 0));
  SetTastoColoreTesto(6, RGB(128, 0, 255));
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
  CreaForm();
  OnInitialUpdate();
  return true;
}

void CPaginaAutoma::CreaForm() {
  auto* striscia = Controllo<QLabel>(this, 0, 0, 0, 608, 28);
  striscia->setFrameStyle(QFrame::Panel | QFrame::Raised);
  for (int k = 0; k < 6; ++k) {
    m_valori[static_cast<size_t>(k)] = new CStaticValore(this);
    mfc::SetDlgCtrlID(m_valori[static_cast<size_t>(k)], kValori[k]);
    m_valori[static_cast<size_t>(k)]->setGeometry(mfc::DluRect(6 + 100 * k, 8, 95, 12));
  }
  auto* nero = Controllo<QLabel>(this, 0, 1, 29, 606, 191);
  nero->setAutoFillBackground(true);
  QPalette p = nero->palette();
  p.setColor(QPalette::Window, Qt::black);
  nero->setPalette(p);
  for (int k = 0; k < 16; ++k) {
    m_righe[static_cast<size_t>(k)] = new CStaticRiga(this);
    mfc::SetDlgCtrlID(m_righe[static_cast<size_t>(k)], kRighe[k]);
    m_righe[static_cast<size_t>(k)]->setGeometry(mfc::DluRect(11, 33 + 12 * k, 588, 10));
  }
  // The last line would span 213 to 223 and pass the bottom of the black panel at 220. It stays
  // hidden, though OnTimer still writes its text.
  m_righe[15]->hide();
  m_pLancioCampo = Controllo<QLineEdit>(this, kLancio, 3, 224, 117, 13);
  m_pMostrato = Controllo<QLabel>(this, kMostrato, 126, 225, 271, 12);
  m_pAttiva = Controllo<QPushButton>(this, kAttivaVisualizzazione, 400, 225, 101, 13);
  m_pAttiva->setText("Attiva visualizzazione");
  // Checkable, but it works as a one-shot: the handler acts on the checked state and then unchecks
  // it.
  m_pAttiva->setCheckable(true);
  connect(m_pAttiva, &QPushButton::clicked, this, [this] { OnAttivaVisualizzazione(); });
  m_pVisualizza = Controllo<QCheckBox>(this, kVisualizzaPP, 507, 226, 97, 11);
  m_pVisualizza->setText("Vis. part program in lavoro");
  connect(m_pVisualizza, &QCheckBox::clicked, this, [this] { OnVisualizzaPP(); });
  m_pLista = Controllo<QListWidget>(this, kLista, 3, 242, 117, 112);
  m_pLista->setSortingEnabled(true);
  connect(m_pLista, &QListWidget::itemDoubleClicked, this, [this] { Seleziona(); });
  Controllo<QLabel>(this, 0, 467, 300, 40, 12)->hide();
  m_pAttesa = Controllo<QLineEdit>(this, kAttesa, 511, 300, 29, 13);
  m_pAttesa->setMaxLength(33);
  // Hidden, yet still the source of the wait: LeggiAttesa reads its text, which OnInitialUpdate
  // fills from the settings.
  m_pAttesa->hide();
  auto* imposta = Controllo<QPushButton>(this, kImposta, 541, 300, 28, 14);
  imposta->setText("Imposta");
  imposta->hide();
  connect(imposta, &QPushButton::clicked, this, [this] { OnImposta(); });
}

std::string CPaginaAutoma::Leggi(const char* chiave, const char* predefinito) {
  return osservazione::Impostazione(m_fileImpostazioni, kSezione, chiave, predefinito, 63);
}

void CPaginaAutoma::Scrivi(const char* chiave, const std::string& valore) {
  FileImpostazioni(m_fileImpostazioni).Scrivi(kSezione, chiave, valore);
}

// The order matters: the settings path must be set before the first Leggi, and folder and launch
// name must be known before OnAttivaVisualizzazione joins them into a path.
void CPaginaAutoma::OnInitialUpdate() {
  const QRect rettangolo = mfc::DluRect(126, 241, 480, 114);
  m_pListato = new CSuperEdit;
  m_pListato->SetCarattereCommento(';');
  m_pListato->SetKeywordList(automazione::ParoleChiave());
  m_pListato->SetKostantList(automazione::Costanti());
  m_pListato->Crea(mfc::CRect::FromQRect(rettangolo), this);
  m_pListato->SetReadOnly(true);
  m_bEsecuzione = false;

  m_fontEtichette = QFont("New Courier");
  m_fontEtichette.setStyleHint(QFont::TypeWriter);
  m_fontEtichette.setPixelSize(18);
  m_fontLista = QFont("Courier");
  m_fontLista.setStyleHint(QFont::TypeWriter);
  m_fontLista.setPixelSize(12);
  m_fontLancio = m_fontLista;
  m_fontLancio.setBold(true);
  for (int k = 0; k < 6; ++k) {
    m_valori[static_cast<size_t>(k)]->Prepara(m_fontEtichette);
    char t[16];
    std::snprintf(t, sizeof t, " %d.0", k + 1);
    m_valori[static_cast<size_t>(k)]->SetTesto(CString(t));
  }
  for (CStaticRiga* r : m_righe) {
    r->Prepara(m_fontEtichette);
    r->SetTesto(CString(">"));
  }

  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  m_strCartella = m_pDatiGlobali->m_strPathPartProgramGP.Str();
  m_strMostrato.clear();
  m_strPercorsoLancio.clear();
  // Empty caches make the first non-empty text for a line count as a change and replace the ">"
  // set above.
  for (std::string& c : m_cacheRighe) c.clear();

  m_pLista->setFont(m_fontLista);
  AggiornaLista();

  m_strLancio = Leggi("StringaLancio", "");
  m_pLancioCampo->setFont(m_fontLancio);
  m_pLancioCampo->setText(Q(m_strLancio));
  m_strMdi = Leggi("StringaMDI", "").substr(0, CDlgMdiGP::kMassimoIstruzione);
  m_pAttesa->setText(Q(Leggi("Wait", "0")));
  m_bVisualizzaPP = NumeroIntero(Leggi("VisualizzaPP", "0")) != 0;
  m_pVisualizza->setChecked(m_bVisualizzaPP);

  m_timer.SetTimer(kTimerAggiorna, kPeriodoMs);
  // When the running program is not followed, the launch program is listed at once. setChecked
  // does not emit clicked, so the handler is called directly.
  if (!m_bVisualizzaPP) {
    m_pAttiva->setChecked(true);
    OnAttivaVisualizzazione();
  }
  // The callback posts a message instead of filling the list itself; the refresh then happens in
  // event(), from the page's own event loop.
  m_pControllo = std::make_unique<ControllaCartellaProgrammi>(
      CartellaHost(m_pDatiGlobali->m_strPathPartProgramGP),
      [this] { mfc::PostMessage(this, kMsgAggiornaLista, 0, 0); });
}

bool CPaginaAutoma::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind() &&
      static_cast<mfc::MessageEvent*>(e)->Message() == kMsgAggiornaLista) {
    AggiornaLista();
    return true;
  }
  return CPagina::event(e);
}

void CPaginaAutoma::AggiornaLista() {
  RiempiListaProgrammi(m_pLista, m_pDatiGlobali->m_strPathPartProgramGP, ".PP", true);
}

// Besides returning the wait it saves the text as typed, sets the step flag and recolours the
// Start key, so Run, Start and OnImposta all have these effects. Text that is not a number counts
// as 0; "-1" turns step mode on.
double CPaginaAutoma::LeggiAttesa() {
  const std::string testo = S(m_pAttesa->text()).substr(0, 33);
  double attesa = 0.0;
  if (!osservazione::NumeroDigitato(testo, &attesa)) attesa = 0.0;
  Scrivi("Wait", testo);
  m_bPasso = attesa < 0;
  ColoraStart();
  return attesa;
}

void CPaginaAutoma::ColoraStart() { SetTastoColoreTesto(4, m_bPasso ? kRossoScuro : kBianco); }

void CPaginaAutoma::Messaggio(int stringa) {
  mfc::AfxMessageBox(CaricaStringa(stringa), mfc::MB_OK);
}

// The error code is dropped, and without a server nothing is sent.
void CPaginaAutoma::Comando(const char* comando, int numero) {
  com::VARIANT vuoto;
  int errore = 0;
  if (IVelomarch* server = Server())
    server->SubSystemCommand(kSottosistema, com::BSTR(comando), com::BSTR(""), numero, &vuoto,
                             &errore);
}

void CPaginaAutoma::OnTasto(int tasto) {
  IVelomarch* server = Server();
  switch (tasto) {
    case 1:
      Seleziona();
      break;
    case 2:
      Run();
      break;
    case 3:
      EseguiMdi(*this, *m_pDatiGlobali, m_strMdi, m_strFileStorico);
      break;
    case 4:
      Kill();
      break;
    case 5:
      Start();
      break;
    case 6:
      Comm();
      break;
    case 7:
      Spegni();
      break;
    case 8:
      Reset();
      break;
    case 9:
    case 10:
      if (server) server->SystemCommand(tasto == 9 ? 2 : 1);
      break;
    default:
      break;
  }
}

// Serves both key 1 and a double click on the list. The choice is saved, so the page opens with it
// next time.
void CPaginaAutoma::Seleziona() {
  QListWidgetItem* voce = m_pLista->currentItem();
  if (!voce) return;
  m_strLancio = S(voce->text());
  m_pLancioCampo->setText(Q(m_strLancio));
  Scrivi("StringaLancio", m_strLancio);
}

void CPaginaAutoma::Run() {
  IVelomarch* server = Server();
  if (m_strLancio.empty() || !server) return;
  const double attesa = LeggiAttesa();
  const int tempo = TempoServer(attesa);
  // Cleared before the call, so a failed launch leaves it false.
  m_bInCorso = false;
  com::VARIANT parametro = com::VARIANT::Double(0.0);
  int errore = 0;
  // The wait travels twice, as the typed text and as the milliseconds in tempo.
  if (server->ExecSubSystemProcess(kSottosistema, com::BSTR::FromCp1252(m_strCartella),
                                   com::BSTR::FromCp1252(m_strLancio),
                                   com::BSTR::FromCp1252(S(m_pAttesa->text()).substr(0, 33)), tempo,
                                   0, &parametro, 0, &errore, -1) != com::S_OK) {
    if (errore == 3) Messaggio(kStringaNonTrovato);
    if (errore == 11) Messaggio(kStringaGiaAttivo);
    if (errore == 4) Messaggio(kStringaNonCorretto);
    return;
  }
  // Forgetting the shown program makes the next tick reload the listing even when the same program
  // is launched again, if the running program is being followed.
  m_strMostrato.clear();
  ColoraStart();
  // True just for a launch with a wait: 2 gives 2000 and true, -1 gives -1000 and true, 0 gives
  // false. OnImposta relies on it.
  m_bInCorso = tempo != 0;
}

void CPaginaAutoma::Kill() {
  IVelomarch* server = Server();
  if (m_strLancio.empty() || !server) return;
  int errore = 0;
  if (server->KillSubSystemProcess(kSottosistema, com::BSTR::FromCp1252(m_strCartella),
                                   com::BSTR::FromCp1252(m_strLancio), &errore) != com::S_OK)
    Messaggio(kStringaNonTrovato);
}

// A wait of 2 sends CHANGETIME with 2000, -1 sends NEXTSTEP to advance, 0 sends CYCLESTART.
void CPaginaAutoma::Start() {
  const double attesa = LeggiAttesa();
  if (attesa > 0)
    Comando("CHANGETIME", TempoServer(attesa));
  else if (attesa < 0)
    Comando("NEXTSTEP", 0);
  else
    Comando("CYCLESTART", 0);
}

void CPaginaAutoma::OnImposta() {
  if (m_strLancio.empty()) return;
  // Read before the m_bInCorso test, so a new wait is saved even when there is nothing to tell the
  // server.
  const double attesa = LeggiAttesa();
  if (!m_bInCorso) return;
  if (attesa > 0) {
    Comando("CHANGETIME", TempoServer(attesa));
  } else if (attesa < 0) {
    Comando("SETSTEPBYSTEP", 0);
  } else {
    // Back to continuous running, so further changes send nothing until Run launches with a wait
    // again.
    m_bInCorso = false;
    Comando("REMOVESTEPBYSTEP", 0);
  }
}

// The command's numbers first, as the CNC page sends the same Command.ini commands: behind
// sixteen zeros with a count of 16 they would never reach the program.
void CPaginaAutoma::Comm() {
  AttivaRisorse();
  {
    // The inner block destroys the dialog before DisattivaRisorse is called.
    CDlgComm dialogo(
        this, m_pDatiGlobali->m_strPathUtente.Str(), [this](int id) { return CaricaStringa(id); },
        StringheComm{30, 31, 25});
    if (dialogo.DoModal() == mfc::IDOK && !dialogo.ProgrammaComando.empty()) {
      com::tagLOCALI blocco;
      // Keeps the copy within the parameter block; a negative count copies nothing. The call below
      // passes 16 whatever n is.
      const int n =
          std::clamp(dialogo.NumeroParametri, 0, static_cast<int32_t>(kMassimoParametriComando));
      for (int k = 0; k < n; ++k)
        blocco.dLocali[static_cast<size_t>(k)] = dialogo.Parametri[static_cast<size_t>(k)];
      int errore = 0;
      if (IVelomarch* server = Server())
        server->ExecSubSystemSequence(kSottosistema, com::BSTR::FromCp1252(m_strCartella),
                                      com::BSTR::FromCp1252(dialogo.ProgrammaComando),
                                      com::BSTR("0"), 0, 16, &blocco, 0, &errore, -1);
    }
  }
  DisattivaRisorse();
}

void CPaginaAutoma::Spegni() {
  // No is the default button, so a stray Enter does not shut the station down.
  if (mfc::MessageBox(this, CaricaStringa(kStringaSpegni), "Velomarch",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING | mfc::MB_DEFBUTTON2) != mfc::IDYES)
    return;
  m_pDatiGlobali->m_bSpegnimentoWindows = true;
  // The frame closes once this key's handling is over; the station's exit then shuts down.
  QWidget* finestra = window();
  // The window is also the timer's context: if it is destroyed first, the call is dropped.
  QTimer::singleShot(0, finestra, [finestra] { finestra->close(); });
}

// The wait text is left alone, so the next LeggiAttesa can turn step mode on again.
void CPaginaAutoma::Reset() {
  m_bInCorso = m_bPasso = false;
  ColoraStart();
  if (IVelomarch* server = Server()) server->SystemCommand(3);
}

void CPaginaAutoma::OnVisualizzaPP() {
  m_bVisualizzaPP = m_pVisualizza->isChecked();
  // If the two paths match, the listing already holds that program; otherwise clearing the name
  // makes the next tick load the running one.
  if (m_bVisualizzaPP && m_strMostrato != m_strPercorsoLancio) m_strMostrato.clear();
  Scrivi("VisualizzaPP", m_bVisualizzaPP ? "1" : "0");
}

void CPaginaAutoma::CaricaListato(const std::string& percorso) {
  AttivaRisorse();
  m_pListato->LeggiFile(percorso.c_str());
  DisattivaRisorse();
}

// While the running program is followed the listing belongs to OnTimer, so the button just pops
// back up.
void CPaginaAutoma::OnAttivaVisualizzazione() {
  if (!m_pAttiva->isChecked()) return;
  if (!m_bVisualizzaPP) {
    m_strPercorsoLancio = Maiuscolo(m_strCartella + m_strLancio);
    CaricaListato(m_strPercorsoLancio);
    m_pMostrato->setText(Q(m_strLancio));
  }
  m_pAttiva->setChecked(false);
}

// For code 5, dati carries the address of a program name; if it is the launch program, its listing
// is read again. The m_pListato test covers calls made before the page is built.
long CPaginaAutoma::ChiamataDaAmbiente(short codice, unsigned int, long dati) {
  if (codice == 5 && m_pListato && dati &&
      std::string(reinterpret_cast<const char*>(dati)) == m_strLancio)
    CaricaListato(m_strCartella + m_strLancio);
  return 0;
}

// Called when no program runs. The flag, set by OnTimer with each line it marks, lets the last
// line be highlighted once instead of at every tick: for 100 lines, index 99.
void CPaginaAutoma::MarcaUltima() {
  if (!m_bEsecuzione) return;
  m_bEsecuzione = false;
  m_pListato->EvidenziaLinea(m_pListato->DammiNumeroLinee() - 1);
}

void CPaginaAutoma::OnTimer() {
  IVelomarch* server = Server();
  if (!m_bAttiva || !server) return;
  // Stopped during the work so that ticks cannot overlap, and restarted on the last line, 200 ms
  // after the work ends. A return added in between would stop the refresh for good.
  m_timer.KillTimer(kTimerAggiorna);
  if (m_bVisualizzaPP) {
    int numero = 0, errore = 0;
    com::VARIANT attivi;
    std::string corrente;
    if (server->GetSubSystemRunningProcesses(kSottosistema, &numero, &attivi, &errore) !=
        com::S_OK) {
      MarcaUltima();
    } else {
      // The program already shown is kept while it is still active; otherwise the last in the list
      // is taken. With A and B active and A shown, A stays, and B takes over when A ends.
      if (const std::vector<com::Bstr>* testi = Testi(attivi)) {
        for (const com::Bstr& t : *testi)
          if (BstrToAnsi(t) == m_strMostrato) corrente = m_strMostrato;
        if (corrente.empty() && !testi->empty()) corrente = BstrToAnsi(testi->back());
      }
      if (!corrente.empty()) {
        const size_t barra = corrente.find_last_of('\\');
        // The folder keeps its trailing backslash: "C:\GP\A.PP" splits into "C:\GP\" and "A.PP".
        // Without a backslash the folder is empty.
        const std::string cartella =
            barra == std::string::npos ? std::string() : corrente.substr(0, barra + 1);
        const std::string nome = barra == std::string::npos ? corrente : corrente.substr(barra + 1);
        if (corrente != m_strMostrato) {
          m_strMostrato = corrente;
          CaricaListato(corrente);
          m_pMostrato->setText(Q(nome));
        }
        com::VARIANT contatore;
        numero = errore = 0;
        if (server->GetSubSystemProcessParameters(
                kSottosistema, com::BSTR::FromCp1252(cartella), com::BSTR::FromCp1252(nome),
                com::BSTR("PROGRAMCOUNTER"), 1, 1, 4, &numero, &contatore, &errore) == com::S_OK) {
          if (const std::vector<double>* linee = Doppi(contatore)) {
            for (double v : *linee) {
              m_bEsecuzione = true;
              m_pListato->EvidenziaLinea(static_cast<int>(v));
            }
          }
        }
      } else {
        MarcaUltima();
      }
    }
    // A non-empty corrente was already stored above, so this differs when nothing runs: name and
    // label are cleared, while the listing keeps its text.
    if (corrente != m_strMostrato) {
      m_strMostrato = corrente;
      const size_t barra = corrente.find_last_of('\\');
      m_pMostrato->setText(Q(barra == std::string::npos ? corrente : corrente.substr(barra + 1)));
    }
  }
  int numero = 0, errore = 0;
  com::VARIANT dis;
  if (server->GetSubSystemRegistry(kSottosistema, com::BSTR("DIS"), 1, 16, &numero, &dis,
                                   &errore) == com::S_OK) {
    if (const std::vector<com::Bstr>* testi = Testi(dis)) {
      // Bounded by both the reply and the array; a short reply leaves the remaining lines as they
      // were.
      for (size_t k = 0; k < testi->size() && k < 16; ++k) {
        const std::string t = BstrToAnsi((*testi)[k]);
        if (t == m_cacheRighe[k]) continue;
        m_cacheRighe[k] = t;
        m_righe[k]->SetTesto(CString(t));
      }
    }
  }
  // Colours are fetched before the DRT texts, so the redraw below already uses them in the same
  // tick.
  com::VARIANT colori;
  if (server->GetSubSystemRegistry(kSottosistema, com::BSTR("DRT_COLOR"), 1, 6, &numero, &colori,
                                   &errore) == com::S_OK) {
    if (const std::vector<double>* valori = Doppi(colori))
      for (size_t k = 0; k < valori->size() && k < 6; ++k)
        m_valori[k]->SetColoreTesto(static_cast<COLORREF>(static_cast<long long>((*valori)[k])));
  }
  com::VARIANT drt;
  if (server->GetSubSystemRegistry(kSottosistema, com::BSTR("DRT"), 1, 6, &numero, &drt, &errore) ==
      com::S_OK) {
    if (const std::vector<com::Bstr>* testi = Testi(drt)) {
      for (size_t k = 0; k < testi->size() && k < 6; ++k) {
        const std::string t = BstrToAnsi((*testi)[k]);
        // Compared with the display line of the same index: in practice redrawn every tick,
        // which is how a colour change shows.
        if (t != m_cacheRighe[k]) m_valori[k]->SetTesto(CString(t));
      }
    }
  }
  m_timer.SetTimer(kTimerAggiorna, kPeriodoMs);
}

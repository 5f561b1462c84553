/*
 * Drives a debugger for automation programs through a server interface: it loads a program's
 * source into a read-only listing, sends run, kill, step and breakpoint commands, and shows what
 * the server answers. The program name and the GP folder identify the target, so the name must be
 * set before the listing, the breakpoints or the process registers are asked for. A timer tick
 * polls the running programs, the program counter, the watch grids, the stack and the tip. Server
 * events and the running-programs dialog change program by the user's route: select the row, then
 * load it.
 */
#include "pages/Debug/pagina_debug.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "pages/common/dlg_mdi_gp.h"
#include "pages/common/lista_programmi.h"
#include "pages/common/parole_automazione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/rich_edit.h"

namespace {

constexpr int kSottosistema = 1, kSottosistemaAttivi = 11;
constexpr int kStringaNonTrovato = 19, kStringaGiaAttivo = 20, kStringaNonCorretto = 18;
constexpr COLORREF kColoreSuggerimento = RGB(255, 255, 225);
constexpr unsigned kFormatoCella =
    0x25 | 0x8000;  // DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS

QString Q(const std::string& s) { return mfc::ToQString(s); }
std::string S(const QString& s) { return mfc::FromQString(s).Str(); }

// Position and size come in dialog units and are turned into pixels by DluRect. An id of 0 leaves
// the control without one, as for plain labels and group boxes. The page is the Qt parent, so it
// deletes the control.
template <class W>
W* Controllo(QWidget* pagina, int id, int x, int y, int w, int h) {
  auto* c = new W(pagina);
  if (id != 0) mfc::SetDlgCtrlID(c, id);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  return c;
}

QGroupBox* Gruppo(QWidget* pagina, const char* titolo, int x, int y, int w, int h) {
  auto* g = Controllo<QGroupBox>(pagina, 0, x, y, w, h);
  g->setTitle(titolo);
  return g;
}

// The texts of a VARIANT array of texts, each after its last backslash.
std::vector<std::string> NomiDaArray(const com::VARIANT& v) {
  std::vector<std::string> out;
  const com::SafeArray* a = v.IsArray() ? v.ArrayValue() : nullptr;
  if (const std::vector<com::Bstr>* testi = a ? a->Texts() : nullptr)
    for (const com::Bstr& t : *testi) out.push_back(NomeSenzaCartella(BstrToAnsi(t)));
  return out;
}

// Null when the variant holds no array of doubles. The pointer leads into the variant's array, so
// use it only while v is alive.
const std::vector<double>* Doppi(const com::VARIANT& v) {
  const com::SafeArray* a = v.IsArray() ? v.ArrayValue() : nullptr;
  return a ? a->Doubles() : nullptr;
}

struct Colonna {
  const char* titolo;
  int larghezzaNome, larghezzaValore;
  COLORREF sfondo, testo;
};
constexpr COLORREF kBlu = RGB(224, 224, 255), kBluTesto = RGB(0, 0, 102);
constexpr COLORREF kVerde = RGB(224, 255, 224), kVerdeTesto = RGB(51, 102, 0);
constexpr COLORREF kRosso = RGB(255, 224, 224), kRossoTesto = RGB(204, 0, 0);
// The order is tied to Valore, which picks the register set with the column number halved: column
// 4 gives 2, the timers.
constexpr Colonna kVariabili[4] = {{"G", 45, 60, kBlu, kBluTesto},
                                   {"L", 40, 60, kVerde, kVerdeTesto},
                                   {"T", 30, 60, kRosso, kRossoTesto},
                                   {"C", 30, 60, kBlu, kBluTesto}};
constexpr Colonna kIO[4] = {{"Input", 50, 40, kVerde, kVerdeTesto},
                            {"Output", 50, 40, kRosso, kRossoTesto},
                            {"Events", 50, 60, kBlu, kBluTesto},
                            {"NET", 50, 60, kVerde, kVerdeTesto}};

QColor Colore(COLORREF c) {
  return QColor(mfc::GetRValue(c), mfc::GetGValue(c), mfc::GetBValue(c));
}

}  // namespace

// GP\DEBUG.PP has its last backslash at index 2, so the text from index 3, DEBUG.PP, is returned.
// A path ending in a backslash gives an empty name.
std::string NomeSenzaCartella(const std::string& percorso) {
  const size_t barra = percorso.find_last_of('\\');
  return barra == std::string::npos ? percorso : percorso.substr(barra + 1);
}

std::string Binario(double valore) {
  // The step through long long keeps negative values defined, which a direct cast to unsigned
  // would not: -1 becomes all ones, so 11111111. Bits above the eighth are dropped: 5 gives
  // 00000101 and 261 gives the same.
  const auto v = static_cast<unsigned>(static_cast<long long>(valore));
  std::string out(8, '0');
  for (int b = 0; b < 8; ++b)
    if (v & (1u << b)) out[static_cast<size_t>(7 - b)] = '1';
  return out;
}

std::string TestoValoreDebug(double valore) {
  char t[64];
  // The range test keeps the cast to int valid: 12 prints as 12, 2.5 as 2.500, and 3000000000
  // falls to the other branch as 3000000000.000. NaN and infinities also go there, since isfinite
  // rejects them.
  if (std::isfinite(valore) && valore == std::floor(valore) && std::fabs(valore) < 2147483648.0)
    std::snprintf(t, sizeof t, "%d", static_cast<int>(valore));
  else
    std::snprintf(t, sizeof t, "%.3lf", valore);
  return t;
}

// ---- the listing ----

void CListatoDebug::CreaSuggerimento(const QFont& font) {
  m_pSuggerimento = new QLabel("100", this);
  mfc::SetDlgCtrlID(m_pSuggerimento, CPaginaDebug::kSuggerimento);
  m_pSuggerimento->setFrameStyle(QFrame::Box | QFrame::Plain);
  m_pSuggerimento->setAlignment(Qt::AlignCenter);
  m_pSuggerimento->setAutoFillBackground(true);
  QPalette p = m_pSuggerimento->palette();
  p.setColor(QPalette::Window, Colore(kColoreSuggerimento));
  p.setColor(QPalette::WindowText, Qt::black);
  m_pSuggerimento->setPalette(p);
  m_pSuggerimento->setFont(font);
  m_pSuggerimento->setGeometry(0, 0, 1, 1);
  m_pSuggerimento->hide();
}

// ---- the page ----

CPaginaDebug::CPaginaDebug(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo),
      posizioneMouse([] { return QCursor::pos(); }),
      m_strFileStorico(datiGlobali->m_strPathSistema.Str() + "VosMdi.lst") {}

// The timer and the folder watcher hold callbacks that use this page, so both are stopped while
// the page's members still exist.
CPaginaDebug::~CPaginaDebug() {
  m_timer.KillTimer(kTimerAggiorna);
  m_pControllo.reset();
}

IVelomarch* CPaginaDebug::Server() const { return m_pDatiGlobali->m_pServer; }

// Folder and name travel to the server as two arguments; where the page needs the full path it
// joins them without adding a separator, so the folder must end in one.
com::BSTR CPaginaDebug::Cartella() const {
  return com::BSTR::FromCp1252(m_pDatiGlobali->m_strPathPartProgramGP.Str());
}

com::BSTR CPaginaDebug::NomeProgramma() const { return com::BSTR::FromCp1252(m_strProgramma); }

bool CPaginaDebug::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13}) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  SetTastoColoreTesto(3, RGB(255, 128, 0));
  SetTastoColoreTesto(4, RGB(0, 255, 0));
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  CreaForm();
  OnInitialUpdate();
  return true;
}

// Group boxes are made before the controls that lie on them, because Qt stacks later siblings on
// top; the other way round a box could cover its contents.
void CPaginaDebug::CreaForm() {
  m_pFerma = Controllo<QCheckBox>(this, kFerma, 4, 7, 103, 11);
  m_pFerma->setText("Ferma visualizzazione");
  connect(m_pFerma, &QCheckBox::clicked, this, [this] { OnFermaVisualizzazione(); });
  m_pProgrammi = Controllo<QListWidget>(this, kProgrammi, 4, 20, 129, 90);
  m_pProgrammi->setSortingEnabled(true);
  connect(m_pProgrammi, &QListWidget::itemDoubleClicked, this, [this] { SelezionaProgramma(); });
  Gruppo(this, "PartProgram attivi", 4, 112, 129, 136);
  m_pAttivi = Controllo<QListWidget>(this, kAttivi, 6, 122, 123, 123);
  m_pAttivi->setSortingEnabled(true);
  m_pAttivi->setSelectionMode(QAbstractItemView::NoSelection);
  connect(m_pAttivi, &QListWidget::itemDoubleClicked, this, [this] { OnDblclkAttivi(); });
  Controllo<QLabel>(this, 0, 9, 250, 53, 8)->setText("Stack attuale <<");
  m_pStack = Controllo<QLabel>(this, kStack, 67, 250, 67, 8);
  m_pStack->setText("0");
  Gruppo(this, "Globali / Locali / Timer / Contatori", 4, 261, 198, 95);
  Gruppo(this, "Input / Output / Eventi / NET", 204, 261, 198, 95);
  Gruppo(this, "Trace Window", 404, 261, 198, 95);
  m_pTraccia = new mfc::RichEditCtrl(this, kLineeTraccia);
  mfc::SetDlgCtrlID(m_pTraccia, kTraccia);
  m_pTraccia->setGeometry(mfc::DluRect(405, 272, 194, 81));
}

// Needs the controls made by CreaForm. The settings path comes first because it is read further
// down, and the programs must be listed before the saved name can be selected. The timer starts
// last, so a tick finds everything in place.
void CPaginaDebug::OnInitialUpdate() {
  m_strFileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  m_pListato = new CListatoDebug;
  m_pListato->SetCarattereCommento(';');
  m_pListato->SetKeywordList(automazione::ParoleChiave());
  m_pListato->SetKostantList(automazione::Costanti());
  m_pListato->Crea(mfc::CRect{210, 11, 907, 424}, this);
  m_pListato->SetReadOnly(true);

  // Both members are filled through their addresses so that the two grids get the same setup. Row
  // 0 is the heading, which leaves 19 rows of four name and value pairs.
  for (mfc::GridCtrl** g : {&m_pVariabili, &m_pIO}) {
    *g = new mfc::GridCtrl(this);
    (*g)->SetTextEdit(true);
    (*g)->SetRowCount(kRighe);
    (*g)->SetColumnCount(kColonne);
    (*g)->SetFixedRowCount(1);
    (*g)->SetFixedColumnCount(0);
    (*g)->clearSelection();
  }
  mfc::SetDlgCtrlID(m_pVariabili, kGrigliaVariabili);
  mfc::SetDlgCtrlID(m_pIO, kGrigliaIO);
  m_pVariabili->setGeometry(QRect(QPoint(8, 444), QPoint(299, 575)));
  m_pIO->setGeometry(QRect(QPoint(308, 444), QPoint(599, 575)));
  ImpostaGriglie();

  AggiornaLista();
  m_strMdi = LeggiStringaMdi(*m_pDatiGlobali);
  AvviaControllo();
  FileImpostazioni impostazioni(m_strFileImpostazioni);
  const std::string ultimo = impostazioni.Leggi("Debug", "UltimoProgrammaScelto", "");
  if (!ultimo.empty()) {
    m_strProgramma = ultimo;
    CaricaListato();
    SelezionaPerNome(ultimo);
  }
  m_font = QFont("Arial");
  m_font.setPixelSize(16);
  m_pListato->CreaSuggerimento(m_font);
  m_timer.SetTimer(kTimerAggiorna, kPeriodoMs);
}

// Headers and colours; only the name cells take typing.
void CPaginaDebug::ImpostaGriglie() {
  for (int g = 0; g < 2; ++g) {
    mfc::GridCtrl& griglia = g == 0 ? *m_pVariabili : *m_pIO;
    const Colonna* colonne = g == 0 ? kVariabili : kIO;
    for (int k = 0; k < 4; ++k) {
      const Colonna& c = colonne[k];
      griglia.SetColumnWidth(2 * k, c.larghezzaNome);
      griglia.SetColumnWidth(2 * k + 1, c.larghezzaValore);
      griglia.SetItemText(0, 2 * k, CString(c.titolo), kFormatoCella);
      griglia.SetItemText(0, 2 * k + 1, CString("Value"), kFormatoCella);
      griglia.SetItemReadOnly(0, 2 * k);
      griglia.SetItemReadOnly(0, 2 * k + 1);
      for (int r = 1; r < kRighe; ++r) {
        for (int colonna : {2 * k, 2 * k + 1}) {
          griglia.SetItemText(r, colonna, CString(), kFormatoCella);
          griglia.SetItemBkColour(r, colonna, c.sfondo);
          if (QTableWidgetItem* cella = griglia.item(r, colonna))
            cella->setForeground(Colore(c.testo));
        }
        griglia.SetItemReadOnly(r, 2 * k + 1);
      }
    }
  }
}

void CPaginaDebug::AvviaControllo() {
  // Drops the old watcher before the new one is built; with the assignment alone both would exist
  // for a moment.
  m_pControllo.reset();
  // The callback posts a message instead of refilling the list itself, so the list is rebuilt
  // later from event(), in the page's own event loop.
  m_pControllo = std::make_unique<ControllaCartellaProgrammi>(
      CartellaHost(m_pDatiGlobali->m_strPathPartProgramGP),
      [this] { mfc::PostMessage(this, kMsgAggiornaLista, 0, 0); });
}

bool CPaginaDebug::event(QEvent* e) {
  // The type test must stay first: the cast to MessageEvent is valid only when it holds.
  if (e->type() == mfc::MessageEvent::Kind() &&
      static_cast<mfc::MessageEvent*>(e)->Message() == kMsgAggiornaLista) {
    AggiornaLista();
    return true;
  }
  return CPagina::event(e);
}

// The *.PP files of the folder, the first selected; the program shown stays.
void CPaginaDebug::AggiornaLista() {
  RiempiListaProgrammi(m_pProgrammi, m_pDatiGlobali->m_strPathPartProgramGP, ".PP", true);
}

void CPaginaDebug::SelezionaPerNome(const std::string& nome) {
  SelezionaPerInizio(m_pProgrammi, nome);
}

void CPaginaDebug::CaricaListato() {
  AttivaRisorse();
  m_pListato->LeggiFile((m_pDatiGlobali->m_strPathPartProgramGP.Str() + m_strProgramma).c_str());
  DisattivaRisorse();
}

// With nothing in the list there is nothing to select.
void CPaginaDebug::SelezionaProgramma() {
  QListWidgetItem* voce = m_pProgrammi->currentItem();
  if (!voce) return;
  // Set before the two calls below, which both build the program's path from it.
  m_strProgramma = S(voce->text());
  CaricaListato();
  // After the load, since the marks go on lines of the new text.
  for (int linea : LeggiBreakPoint()) m_pListato->SetBreakPoint(linea, true);
  ScriviImpostazione("Debug", "UltimoProgrammaScelto", m_strProgramma);
}

std::vector<int> CPaginaDebug::LeggiBreakPoint() {
  std::vector<int> linee;
  IVelomarch* server = Server();
  if (!server) return linee;
  int numero = 0, errore = 0;
  com::VARIANT percorsi, righe;
  if (server->GetSubSystemBreakPointsProcesses(kSottosistema, &numero, &percorsi, &righe,
                                               &errore) != com::S_OK)
    return linee;
  const com::SafeArray* a = percorsi.IsArray() ? percorsi.ArrayValue() : nullptr;
  const std::vector<com::Bstr>* testi = a ? a->Texts() : nullptr;
  const std::vector<double>* numeri = Doppi(righe);
  if (!testi || !numeri) return linee;
  const std::string mio = Maiuscolo(m_pDatiGlobali->m_strPathPartProgramGP.Str() + m_strProgramma);
  for (size_t i = 0; i < testi->size() && i < numeri->size(); ++i)
    if (Maiuscolo(BstrToAnsi((*testi)[i])) == mio) linee.push_back(static_cast<int>((*numeri)[i]));
  return linee;
}

void CPaginaDebug::OnTasto(int tasto) {
  IVelomarch* server = Server();
  const bool programma = !m_strProgramma.empty();
  com::VARIANT vuoto;
  int errore = 0;
  switch (tasto) {
    case 1:
      SelezionaProgramma();
      break;
    case 2:
      if (programma) Run();
      break;
    case 3:
      EseguiMdi(*this, *m_pDatiGlobali, m_strMdi, m_strFileStorico);
      break;
    case 4:
      Kill();
      break;
    case 5:
    // One call serves both keys: 10 sends NEXTSTEP to advance a halted program, 5 sends
    // REMOVESTEPBYSTEP to let it go on.
    case 10:
      if (programma && server)
        server->SubSystemCommand(kSottosistema,
                                 com::BSTR(tasto == 5 ? "REMOVESTEPBYSTEP" : "NEXTSTEP"),
                                 com::BSTR(""), 0, &vuoto, &errore);
      break;
    case 6:
      ClearAllBP();
      break;
    case 7:
      m_pTraccia->Clear();
      break;
    case 8:
      Reset();
      break;
    case 9:
      if (programma) BreakPoint();
      break;
    default:
      break;
  }
}

void CPaginaDebug::Run() {
  IVelomarch* server = Server();
  if (!server) return;
  int errore = 0;
  // The second argument selects the operation: 1 is sent here before a start, 0 by Kill and Reset,
  // 2 and 3 by BreakPoint for a single line, and 99 by ClearAllBP.
  server->SetBreakPoint(kSottosistema, 1, com::BSTR(""), com::BSTR(""), 0, &errore);
  com::VARIANT parametro = com::VARIANT::Double(0.0);
  errore = 0;
  if (server->ExecSubSystemProcess(kSottosistema, Cartella(), NomeProgramma(), com::BSTR(""), 0, 0,
                                   &parametro, 0, &errore, -1) == com::S_OK)
    return;
  if (errore == 3) Messaggio(kStringaNonTrovato);
  if (errore == 11) Messaggio(kStringaGiaAttivo);
  if (errore == 4) Messaggio(kStringaNonCorretto);
}

void CPaginaDebug::Kill() {
  IVelomarch* server = Server();
  if (!server) return;
  int errore = 0;
  if (!m_strProgramma.empty() &&
      server->KillSubSystemProcess(kSottosistema, Cartella(), NomeProgramma(), &errore) !=
          com::S_OK)
    Messaggio(kStringaNonTrovato);
  server->SetBreakPoint(kSottosistema, 0, com::BSTR(""), com::BSTR(""), 0, &errore);
}

// Only the marks of the lines the server lists are cleared.
void CPaginaDebug::ClearAllBP() {
  // The lines are read before the server forgets them; after the call below the list would come
  // back empty and the marks would stay.
  for (int linea : LeggiBreakPoint()) m_pListato->SetBreakPoint(linea, false);
  int errore = 0;
  if (IVelomarch* server = Server())
    server->SetBreakPoint(kSottosistema, 99, com::BSTR(""), com::BSTR(""), 0, &errore);
}

void CPaginaDebug::Reset() {
  IVelomarch* server = Server();
  if (!server) return;
  int errore = 0;
  server->SystemCommand(3);
  server->SetBreakPoint(kSottosistema, 0, com::BSTR(""), com::BSTR(""), 0, &errore);
}

// The mark follows the key whatever the server answers.
void CPaginaDebug::BreakPoint() {
  // The state is read before it is flipped, because it also picks the server code: a marked line
  // sends 3 to remove, an unmarked one 2 to set. The listing and the server get the same line
  // number.
  const int linea = m_pListato->GetCursorPos().y();
  const bool presente = m_pListato->GetBreakPoint(linea);
  m_pListato->SetBreakPoint(linea, !presente);
  int errore = 0;
  if (IVelomarch* server = Server())
    server->SetBreakPoint(kSottosistema, presente ? 3 : 2, Cartella(), NomeProgramma(), linea,
                          &errore);
}

void CPaginaDebug::Evento(short codice, CString messaggio, double) {
  if (codice == 8) Traccia(messaggio);
  if (codice == 9) ProgrammaDalServer(messaggio);
}

void CPaginaDebug::Traccia(const CString& testo) {
  if (!m_pTraccia) return;
  m_pTraccia->AppendColoured(testo + "\r\n", RGB(0, 0, 255));
  m_pTraccia->HideSelection();
  if (m_pTraccia->GetLineCount() > 7) m_pTraccia->LineScroll(1);
}

void CPaginaDebug::ProgrammaDalServer(const CString& testo) {
  const std::string evento = Maiuscolo(testo.Str());
  // An event for the program already shown stops here, so repeated events do not reload the
  // listing.
  if (Maiuscolo(m_pDatiGlobali->m_strPathPartProgramGP.Str() + m_strProgramma) == evento) return;
  SelezionaPerNome(NomeSenzaCartella(evento));
  SelezionaProgramma();
}

// For code 5, dati carries the address of a zero-terminated program name; a zero is turned away
// before it is read. The listing is reloaded only when that name equals the shown one, case
// included.
long CPaginaDebug::ChiamataDaAmbiente(short codice, unsigned int, long dati) {
  if (codice == 5 && m_pListato && dati &&
      std::string(reinterpret_cast<const char*>(dati)) == m_strProgramma)
    CaricaListato();
  return 0;
}

void CPaginaDebug::OnFermaVisualizzazione() { m_bFerma = m_pFerma->isChecked(); }

void CPaginaDebug::OnDblclkAttivi() {
  CDlgPartProgramAttivi dialogo(this);
  dialogo.DoModal();
}

void CPaginaDebug::Messaggio(int stringa) {
  mfc::AfxMessageBox(CaricaStringa(stringa), mfc::MB_OK);
}

void CPaginaDebug::ScriviImpostazione(const char* sezione, const char* chiave,
                                      const std::string& valore) {
  FileImpostazioni(m_strFileImpostazioni).Scrivi(sezione, chiave, valore);
}

// ---- the tick ----

void CPaginaDebug::TogliLinea() {
  if (m_iLineaMostrata >= 0) m_pListato->RemoveExecutionLine(m_iLineaMostrata);
  // -1 stands for no line shown. Since the tick highlights only a line that differs, this reset
  // makes the same line light up again when the program restarts.
  m_iLineaMostrata = -1;
}

void CPaginaDebug::OnTimer() {
  // A page that is not active asks the server nothing; the tip is hidden here because the code
  // that would otherwise hide it is not reached.
  if (!m_bAttiva) {
    NascondiSuggerimento();
    return;
  }
  IVelomarch* server = Server();
  if (!server) return;
  m_pAttivi->clear();
  int numero = 0, errore = 0;
  com::VARIANT attivi;
  if (server->GetSubSystemRunningProcesses(kSottosistemaAttivi, &numero, &attivi, &errore) !=
      com::S_OK) {
    TogliLinea();
  } else {
    for (const std::string& nome : NomiDaArray(attivi)) m_pAttivi->addItem(Q(nome));
    com::VARIANT contatore;
    numero = errore = 0;
    if (server->GetSubSystemProcessParameters(kSottosistema, Cartella(), NomeProgramma(),
                                              com::BSTR("PROGRAMCOUNTER"), 1, 1, 4, &numero,
                                              &contatore, &errore) != com::S_OK) {
      TogliLinea();
    } else if (const std::vector<double>* linee = Doppi(contatore)) {
      for (double v : *linee) {
        const int linea = static_cast<int>(v);
        // While the display is frozen m_iLineaMostrata keeps the old line, so the first tick after
        // release sees any difference and catches up. The grids and the stack go on updating.
        if (m_pListato && !m_bFerma && linea != m_iLineaMostrata) {
          m_iLineaMostrata = linea;
          m_pListato->EvidenziaLinea(linea);
        }
      }
    }
  }
  for (int r = 1; r < kRighe; ++r) {
    // Two columns per step, so names only. With 19 rows and four names in each grid this looks at
    // 152 cells per tick; empty ones cost no server call.
    for (int c = 0; c < kColonne; c += 2) AggiornaGriglia(*m_pVariabili, false, r, c);
    for (int c = 0; c < kColonne; c += 2) AggiornaGriglia(*m_pIO, true, r, c);
  }
  double cima = 0.0;
  LeggiRegistro("AWL_STACK", 0, &cima);
  m_pStack->setText(Q(Binario(cima)));
  AggiornaSuggerimento();
}

void CPaginaDebug::AggiornaGriglia(mfc::GridCtrl& griglia, bool io, int riga, int colonna) {
  const std::string nome = griglia.GetItemText(riga, colonna).Str();
  if (nome.empty()) {
    if (!griglia.GetItemText(riga, colonna + 1).IsEmpty()) {
      griglia.SetItemText(riga, colonna + 1, CString(), kFormatoCella);
      griglia.RedrawCell(riga, colonna + 1);
    }
    return;
  }
  griglia.SetItemText(riga, colonna + 1, CString(Valore(io, colonna, nome)), kFormatoCella);
  griglia.RedrawCell(riga, colonna + 1);
}

// Reads one register, n being passed as both ends of the range. Global belongs to the subsystem
// and needs no program; other names are looked up in the process given by folder and program. On
// failure *valore keeps what the caller put there, so the stack label then shows zeros.
bool CPaginaDebug::LeggiRegistro(const char* registro, int n, double* valore) {
  IVelomarch* server = Server();
  int numero = 0, errore = 0;
  com::VARIANT v;
  const com::HRESULT esito =
      std::string(registro) == "Global"
          ? server->GetSubSystemRegistry(kSottosistema, com::BSTR("Global"), n, n, &numero, &v,
                                         &errore)
          : server->GetSubSystemProcessRegistry(kSottosistema, Cartella(), NomeProgramma(),
                                                com::BSTR(registro), n, n, 6, &numero, &v, &errore);
  const std::vector<double>* valori = Doppi(v);
  if (esito != com::S_OK || errore != 0 || numero == 0 || !valori || valori->empty()) return false;
  *valore = valori->front();
  return true;
}

// The value cell's text for a name cell: "Error" where a letter stands for a number, or when
// the read fails or answers no value.
std::string CPaginaDebug::Valore(bool io, int colonna, const std::string& nome) {
  // OnTimer has already returned if there is no server, so the pointer is used here without a
  // test; another caller has to test it first.
  IVelomarch* server = Server();
  const bool lettera = std::any_of(
      nome.begin(), nome.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  const bool punto = io && colonna <= 2;
  if (lettera && !punto) return "Error";
  const int n = lettera ? 0 : std::atoi(nome.c_str());
  double valore = 0.0;
  int errore = 0;
  if (punto) {
    // Column 0 asks for type 1 and column 2 for type 2. A text with a letter is sent as a name
    // with first argument 1; a plain 5 is sent as number 5 with first argument 2.
    const int tipo = colonna == 0 ? 1 : 2;
    const com::HRESULT esito =
        lettera ? server->ReadIO(1, com::BSTR::FromCp1252(nome), 0, tipo, 1, &valore, &errore)
                : server->ReadIO(2, com::BSTR(""), n, tipo, 1, &valore, &errore);
    if (esito != com::S_OK || errore != 0) return "Error";
    return valore != 0.0 ? "1" : "0";
  }
  char t[64];
  if (io && colonna == 4) {
    com::tagELEMENTS blocco;
    if (server->GetSystemParameters(-n, &blocco, &errore) != com::S_OK || errore != 0)
      return "Error";
    std::snprintf(t, sizeof t, "%d", static_cast<int>(blocco.dElements[0]));
    return t;
  }
  static const char* const kRegistri[4] = {"Global", "Local", "Timer", "Counter"};
  if (!LeggiRegistro(io ? "AWL_STACK" : kRegistri[colonna / 2], n, &valore)) return "Error";
  if (io) return Binario(valore);
  // Globals and locals keep three decimals, timers and counters are cut to whole numbers: 7 shows
  // as 7.000 in column 0 and as 7 in column 4.
  if (colonna <= 2) {
    std::snprintf(t, sizeof t, "%.3lf", valore);
  } else {
    std::snprintf(t, sizeof t, "%d", static_cast<int>(valore));
  }
  return t;
}

void CPaginaDebug::NascondiSuggerimento() {
  // isHidden tells the tip's own state. isVisible would also be false when a parent is hidden, and
  // the tip would then come back with the page.
  if (m_pListato && m_pListato->Suggerimento() && !m_pListato->Suggerimento()->isHidden())
    m_pListato->Suggerimento()->hide();
}

// The value of the selection, next to the pointer, while the pointer rests on the listing.
void CPaginaDebug::AggiornaSuggerimento() {
  QLabel* tip = m_pListato ? m_pListato->Suggerimento() : nullptr;
  if (!tip) return;
  QPoint inizio, fine;
  if (!m_pListato->IsSelection()) return NascondiSuggerimento();
  m_pListato->GetSelection(inizio, fine);
  // The server is asked about text on one line: a selection across lines or longer than 125
  // characters shows no tip.
  if (inizio.y() != fine.y() || std::abs(fine.x() - inizio.x()) > kMassimoSelezione)
    return NascondiSuggerimento();
  const QPoint puntatore = m_pListato->mapFromGlobal(posizioneMouse());
  if (!m_pListato->rect().contains(puntatore)) return NascondiSuggerimento();
  CString selezionato;
  m_pListato->GetText(inizio, fine, selezionato);
  const CString linea = m_pListato->GetLineChars(inizio.y());
  double valore = 0.0;
  int errore = 0;
  if (Server()->GetValueDebug(kSottosistema, Cartella(), NomeProgramma(),
                              com::BSTR::FromCp1252(linea.Str()),
                              com::BSTR::FromCp1252(selezionato.Str()), inizio.y() - 1, &valore,
                              &errore) != com::S_OK ||
      errore != 0)
    return NascondiSuggerimento();
  const QString testo = Q(TestoValoreDebug(valore));
  tip->setText(testo);
  const QFontMetrics metriche(m_pListato->font());
  const int w = metriche.horizontalAdvance(testo), h = metriche.height();
  const QRect client = m_pListato->rect();
  const int px = puntatore.x(), py = puntatore.y();
  // The tip starts at the pointer's x if it fits, else it ends 20 pixels left of it. With w 30,
  // the pointer at 580 and the right edge at 599, 580 + 34 is not below 599, so it starts at 526
  // and ends at 560.
  const int sinistra = px + w + 4 < client.right() ? px : px - w - 24;
  // The same rule downwards: 20 below the pointer or, near the bottom edge, ending 20 above it.
  // With h 15, the pointer at 400 and the bottom at 412, 439 is too low, so the top is 361 and the
  // tip ends at 380.
  const int alto = py + h + 24 < client.bottom() ? py + 20 : py - h - 24;
  tip->setGeometry(sinistra, alto, w + 4, h + 4);
  if (tip->isHidden()) tip->show();
}

// ---- the running-programs dialog ----

CDlgPartProgramAttivi::CDlgPartProgramAttivi(CPaginaDebug* pagina)
    : Dialog(kTemplate, pagina), m_pPagina(pagina) {}

void CDlgPartProgramAttivi::BuildForm() {
  SetFormSize(248, 220, "PartProgram attivi");
  auto* lista = new QListWidget(this);
  lista->setGeometry(mfc::DluRect(7, 7, 234, 180));
  lista->setSortingEnabled(true);
  mfc::SetDlgCtrlID(lista, kLista);
  connect(lista, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* voce) { Scegli(S(voce->text())); });
  QPushButton* aggiorna = AddButton(kAggiorna, "Aggiorna", 7, 195, 60, 18, false);
  connect(aggiorna, &QPushButton::clicked, this, [this] { Aggiorna(); });
  AddButton(mfc::IDCANCEL, "Esci", 181, 195, 60, 18, false);
}

QListWidget* CDlgPartProgramAttivi::Lista() const { return Item<QListWidget>(kLista); }

bool CDlgPartProgramAttivi::OnInitDialog() {
  Aggiorna();
  return true;
}

void CDlgPartProgramAttivi::Aggiorna() {
  // Emptied first: without a server or after a failed call the dialog shows no names rather than
  // old ones.
  Lista()->clear();
  IVelomarch* server = m_pPagina->Server();
  if (!server) return;
  int numero = 0, errore = 0;
  com::VARIANT attivi;
  if (server->GetSubSystemRunningProcesses(kSottosistemaAttivi, &numero, &attivi, &errore) !=
      com::S_OK)
    return;
  for (const std::string& nome : NomiDaArray(attivi)) Lista()->addItem(Q(nome));
}

void CDlgPartProgramAttivi::Scegli(const std::string& nome) {
  // The row is selected first, because SelezionaProgramma loads whatever row is current; the
  // dialog closes after the page has changed.
  m_pPagina->SelezionaPerNome(nome);
  m_pPagina->SelezionaProgramma();
  EndDialog(mfc::IDOK);
}

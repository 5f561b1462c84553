/*
 * Runs a page that lists the programs or logs of one folder and edits the chosen one, in three
 * variants told apart by tipo_. Initialisation builds the form, the editor and a folder watcher;
 * the watcher posts a message, and the page refills its list when that message arrives. Keys come
 * in through OnTasto, which ignores disabled ones. The page is either in its normal state or in
 * its edit state, and the edit state closes the list, the name field and the keys that would open
 * another file. m_strCartella, m_strNome and m_strPercorso are shared by nearly all file
 * operations and must change together.
 */
#include "pages/common/pagina_editore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "hmibase/library_dialogs.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "pages/common/copia_file.h"
#include "pages/common/dlg_find_in_files.h"
#include "pages/common/dlg_nome.h"
#include "pages/common/nomi_programmi.h"
#include "pages/common/parole_automazione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/font_dialog.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"

namespace {

constexpr const char* kCaptionBox = "VelomarchStation";
constexpr int kStringaEsportazione = 42, kTitoloEsportazione = 43, kStringaImportazione = 44;
constexpr int kTitoloCopia = 8631, kTitoloRinomina = 8632, kTitoloCancella = 8634;
constexpr int kTitoloCartella = 8636;
// The page's own messages beside the Part's.
constexpr int kStringaNomeRifiutato = 8640, kStringaNonLeggibile = 8641,
              kStringaFuoriCartella = 8642, kStringaInModifica = 8643, kStringaNonCancellato = 8644,
              kStringaNonRinominato = 8645;

// The keys' strings: the ISO and automation editors, the log viewer.
constexpr int kTastiEditore[12] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14};
// String 13 stands at keys 2, 3, 6 and 11, the four for which OnTasto does nothing on a log page.
constexpr int kTastiLog[12] = {1, 13, 13, 4, 5, 13, 7, 8, 9, 10, 13, 12};

// The size test keeps the iterator subtraction inside the string. Unlike ConEstensione, a name
// equal to the ending counts as a match here.
bool FiniscePer(const std::string& nome, const std::string& coda) {
  if (nome.size() < coda.size()) return false;
  return std::equal(coda.begin(), coda.end(), nome.end() - static_cast<long>(coda.size()),
                    [](char a, char b) {
                      return std::toupper(static_cast<unsigned char>(a)) ==
                             std::toupper(static_cast<unsigned char>(b));
                    });
}

// A path that cannot be mapped to the host counts as absent, and so does one on which stat fails
// for another reason. A folder counts as existing just like a file.
bool Esiste(const CString& windows) {
  const std::string host = PercorsoHost(windows);
  struct stat st {};
  return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

// The final backslash stays with the folder, so folder and name can be joined again as they are:
// "C:\PP\A.PRG" splits into "C:\PP\" here and "A.PRG" in NomeDi. Without a backslash the folder is
// empty and the whole text is the name.
std::string CartellaDi(const std::string& percorso) {
  const size_t barra = percorso.find_last_of('\\');
  return barra == std::string::npos ? std::string() : percorso.substr(0, barra + 1);
}

std::string NomeDi(const std::string& percorso) {
  const size_t barra = percorso.find_last_of('\\');
  return barra == std::string::npos ? percorso : percorso.substr(barra + 1);
}

void CaretCallback(long data, int colonna, int linea) {
  auto* etichetta = reinterpret_cast<QLabel*>(data);
  etichetta->setText(QString("Ln %1, Col %2").arg(linea + 1).arg(colonna + 1));
}

// The colouring's word lists, null-terminated, live as long as the program.
std::vector<char*> Lista(std::initializer_list<const char*> parole) {
  std::vector<char*> lista;
  // The pointers lead to string literals: the const_cast only suits the char** type, and writing
  // through them would be undefined.
  for (const char* p : parole) lista.push_back(const_cast<char*>(p));
  lista.push_back(nullptr);
  return lista;
}

// The static vectors are built at the first call and not changed afterwards, so the pointer from
// data() stays valid for as long as the editor holds it.
char** ParoleChiave(TipoEditore tipo) {
  static std::vector<char*> iso =
      Lista({"S",   "F",   "O",   "T",   "N",   "G0",  "G00", "G1",  "G01", "G2",  "G02", "G3",
             "G03", "G4",  "G04", "G8",  "G08", "G9",  "G09", "G17", "G18", "G19", "G30", "G40",
             "G41", "G42", "G49", "G50", "G51", "G52", "G60", "G61", "G62", "G70", "G71", "G78",
             "G79", "G80", "G81", "G82", "G83", "G84", "G85", "G86", "G89", "G90", "G91", "G92",
             "M0",  "M00", "M3",  "M03", "M4",  "M04", "M5",  "M05", "M6",  "M06", "M7",  "M07",
             "M8",  "M08", "M9",  "M09", "M10", "M11", "M13", "M14", "M30"});
  static std::vector<char*> log = Lista({"Testo"});
  if (tipo == TipoEditore::Automazione) return automazione::ParoleChiave();
  return (tipo == TipoEditore::ISO ? iso : log).data();
}

char** Costanti(TipoEditore tipo) {
  static std::vector<char*> iso =
      Lista({"abs", "acos", "asin", "atan", "atan2", "cos", "cosh", "deg", "exp", "logd", "logn",
             "pi", "rad", "sin", "sinh", "sqr", "tan", "tanh"});
  static std::vector<char*> log = Lista({"Testo"});
  if (tipo == TipoEditore::Automazione) return automazione::Costanti();
  return (tipo == TipoEditore::ISO ? iso : log).data();
}

}  // namespace

// An empty result means that the Windows path has no place on the host. Code that goes on to open
// or delete a file tests for it first, as TastoNuovo and TastoCancella do.
std::string PercorsoHost(const CString& windows) {
  const win32::MappedPath host = win32::MapWindowsPath(windows.Str());
  return host.ok ? host.hostPath : std::string();
}

// The variant decides here which sections of the settings file, which save message and which
// extension the page uses. Logs share the "EditGP" font section with the automation editor, so a
// font chosen in one applies to the other the next time it starts. The ISO extension set here is
// only provisional: OnInitialUpdate replaces it with the configured one.
CPaginaEditore::CPaginaEditore(CDatiGlobali* datiGlobali, const char* modulo, TipoEditore tipo)
    : CPagina(datiGlobali, modulo),
      tipo_(tipo),
      sezioneFont_(tipo == TipoEditore::ISO ? "EditCNC" : "EditGP"),
      sezioneLancio_(tipo == TipoEditore::ISO           ? "EditCicloCNC"
                     : tipo == TipoEditore::Automazione ? "EditCicloGP"
                                                        : "ViewFile"),
      messaggioSalvataggio_(tipo == TipoEditore::ISO ? 8635 : 8636),
      m_strEstensione(tipo == TipoEditore::Automazione ? ".PP"
                      : tipo == TipoEditore::Log       ? ".TXT"
                                                       : ".PRG") {}

CPaginaEditore::~CPaginaEditore() {
  // The watcher goes first: its callback uses this page, so its thread must have ended before the
  // rest is torn down.
  m_pControllo.reset();
  // The label goes before the editor among the window's children.
  if (m_pEdit) m_pEdit->AssegnaCallBackCurPos(nullptr, 0);
}

bool CPaginaEditore::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : tipo_ == TipoEditore::Log ? kTastiLog : kTastiEditore)
    didascalie.push_back(Testo(id));
  CreaTasti(didascalie, -1);
  // Must be set before OnInitialUpdate, which already reads the font and the last process from
  // this file.
  m_strFileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  OnInitialUpdate();
  return true;
}

// Places the controls from top to bottom, with y carrying the next free position. The list starts
// at y = 48 on the automation and log pages; on the ISO page the process box and the DEF check box
// push it down to 4 + 46 + 44 + 24 = 118.
void CPaginaEditore::CreaForm() {
  QFont lista("Courier");
  lista.setPixelSize(12);
  lista.setStyleHint(QFont::TypeWriter);
  lista.setFixedPitch(true);
  int y = 4;
  if (tipo_ == TipoEditore::ISO) {
    auto* gruppo = new QGroupBox("Processo", this);
    gruppo->setGeometry(4, y, 164, 40);
    m_etichettaProcesso = new QLabel(this);
    m_etichettaProcesso->setGeometry(12, y + 18, 150, 18);
    mfc::SetDlgCtrlID(m_etichettaProcesso, kProcesso);
    y += 46;
  }
  auto* gruppo = new QGroupBox(tipo_ == TipoEditore::Log ? "Log View" : "Edit Part Program ", this);
  gruppo->setGeometry(4, y, 164, tipo_ == TipoEditore::ISO ? 66 : 44);
  m_campoNome = new QLineEdit(this);
  m_campoNome->setGeometry(12, y + 18, 148, 20);
  m_campoNome->setMaxLength(static_cast<int>(kMaxNomeCampo));
  mfc::SetDlgCtrlID(m_campoNome, kNome);
  y += 44;
  if (tipo_ == TipoEditore::ISO) {
    m_visualizzaDef = new QCheckBox("Visualizza DEF", this);
    m_visualizzaDef->setGeometry(12, y - 2, 148, 18);
    mfc::SetDlgCtrlID(m_visualizzaDef, kVisualizzaDef);
    connect(m_visualizzaDef, &QCheckBox::clicked, this, [this] { OnVisualizzaDef(); });
    y += 24;
  }
  m_lista = new QListWidget(this);
  m_lista->setFont(lista);
  m_lista->setSelectionMode(QAbstractItemView::ExtendedSelection);
  mfc::SetDlgCtrlID(m_lista, kLista);
  connect(m_lista, &QListWidget::itemDoubleClicked, this, [this] { OnDblclkLista(); });
  // The count must match the calls of bottone below, because the list's height is worked out from
  // it. With five buttons the list ends at 577 - 130 - 26 = 421, the first button stands at 447,
  // and the five steps of 26 end exactly at 577.
  const int bottoni = tipo_ == TipoEditore::ISO ? 5 : tipo_ == TipoEditore::Automazione ? 3 : 1;
  const int fineLista = 577 - 26 * bottoni - 26;
  m_lista->setGeometry(4, y, 164, fineLista - y);
  m_posizione = new QLabel("Ln 1, Col 1", this);
  m_posizione->setGeometry(8, fineLista + 4, 160, 18);
  mfc::SetDlgCtrlID(m_posizione, kPosizione);
  int yb = fineLista + 26;
  // Each call moves yb down by 26, so the order of the calls is the order on the screen.
  auto bottone = [&](int id, const char* testo, void (CPaginaEditore::*azione)()) {
    auto* b = new QPushButton(testo, this);
    b->setGeometry(4, yb, 164, 22);
    mfc::SetDlgCtrlID(b, id);
    connect(b, &QPushButton::clicked, this, [this, azione] { (this->*azione)(); });
    yb += 26;
    return b;
  };
  if (tipo_ == TipoEditore::ISO) {
    bottone(kCerca, "Ce&rca nei files", &CPaginaEditore::OnCercaNeiFiles);
    // The two buttons that change the folder are collected so that StatoModifica can switch them
    // off with the list: CambiaCartella empties the editor, and unsaved text would be lost.
    m_bottoniCartella.push_back(
        bottone(kCreaDirectory, "&Crea directory", &CPaginaEditore::OnCreaDirectory));
    m_bottoniCartella.push_back(bottone(kSfoglia, "&Sfoglia", &CPaginaEditore::OnSfoglia));
  } else if (tipo_ == TipoEditore::Automazione) {
    bottone(kCercaAutomazione, "&Find in all files", &CPaginaEditore::OnCercaNeiFiles);
  }
  if (tipo_ != TipoEditore::Log) bottone(kImport, "&Import <---", &CPaginaEditore::OnImport);
  bottone(kExport, "&Export --->", &CPaginaEditore::OnExport);
}

std::string CPaginaEditore::LeggiCalvorin(const char* sezione, const char* chiave,
                                          const char* predefinito) {
  return FileImpostazioni(m_strFileImpostazioni).Leggi(sezione, chiave, predefinito);
}

void CPaginaEditore::ScriviCalvorin(const char* sezione, const char* chiave,
                                    const std::string& valore) {
  FileImpostazioni(m_strFileImpostazioni).Scrivi(sezione, chiave, valore);
}

// "-999" marks a missing key. Without a stored face the editor keeps its own font and a stored
// size is ignored; a face without a size gets 12.
void CPaginaEditore::LeggiFont() {
  const std::string faccia = LeggiCalvorin(sezioneFont_, "FontName", "-999");
  if (faccia == "-999") return;
  mfc::LOGFONT font = m_pEdit->GetFont();
  font.lfFaceName = faccia;
  font.lfHeight = static_cast<int>(NumeroIntero(LeggiCalvorin(sezioneFont_, "FontSize", "12")));
  m_pEdit->SetFont(font);
}

void CPaginaEditore::ScriviFont() {
  const mfc::LOGFONT font = m_pEdit->GetFont();
  ScriviCalvorin(sezioneFont_, "FontName", font.lfFaceName);
  ScriviCalvorin(sezioneFont_, "FontSize", std::to_string(font.lfHeight));
}

// The order of the steps matters. The extension has to be known before the list is filled, the
// form has to exist before the editor because the caret callback takes the m_posizione label, and
// the stored font can only be applied once the editor is there.
void CPaginaEditore::OnInitialUpdate() {
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  if (tipo_ == TipoEditore::ISO) {
    FileImpostazioni sistema(utente + "Sistema.txt");
    const std::string v = sistema.Leggi("ParametriCNC", "EstensioneNomeFileProgrammi", "-999");
    m_strEstensione = EstensioneProgrammi(v == "-999" ? std::nullopt : std::optional(v));
    if (v == "-999")
      sistema.Scrivi("ParametriCNC", "EstensioneNomeFileProgrammi", kEstensioneScritta);
  }
  CreaForm();
  m_pEdit = new CSuperEdit;
  m_pEdit->SetCarattereCommento(tipo_ == TipoEditore::ISO ? '[' : ';');
  m_pEdit->SetKeywordList(ParoleChiave(tipo_));
  m_pEdit->SetKostantList(Costanti(tipo_));
  m_pEdit->Crea(kRettangoloEditor, this);
  if (tipo_ == TipoEditore::Log) m_pEdit->SetReadOnly(true);
  m_pEdit->AssegnaCallBackCurPos(reinterpret_cast<void*>(&CaretCallback),
                                 reinterpret_cast<long>(m_posizione));
  m_bNuovo = false;
  LeggiFont();
  if (tipo_ == TipoEditore::ISO) {
    m_strCartella = m_pDatiGlobali->m_strPathPartProgramCNC;
    std::string ultimo = LeggiCalvorin(sezioneFont_, "UltimoProcessoScelto", "-999");
    if (ultimo == "-999") {
      ultimo = "0";
      ScriviCalvorin(sezioneFont_, "UltimoProcessoScelto", ultimo);
    }
    const long indice = NumeroIntero(ultimo);
    CaricaProcessi();
    // A stored index that no longer fits falls back to the first process: 5 with three processes
    // selects 0.
    if (!m_processi.empty())
      SelezionaProcesso(indice >= 0 && indice < NumeroProcessi() ? static_cast<int>(indice) : 0);
    // With one process or none there is nothing to choose between.
    if (NumeroProcessi() <= 1) SetTastoStringa(9, Testo(12));
    StatoNormale();
    return;
  }
  m_strCartella = tipo_ == TipoEditore::Automazione ? m_pDatiGlobali->m_strPathPartProgramGP
                                                    : m_pDatiGlobali->m_strPathLogErrori;
  // The ISO page gets its list and its watcher through SelezionaProcesso and CambiaCartella; the
  // other two variants have no processes and do both steps here.
  RiempiLista(0);
  StatoNormale();
  AvviaControllo();
}

// m_strCartella is passed on as the CNC program folder, so this has to run while it still holds
// that folder, before the first SelezionaProcesso puts a process folder in its place.
void CPaginaEditore::CaricaProcessi() {
  AmbienteProcessi ambiente;
  ambiente.pathUtente = m_pDatiGlobali->m_strPathUtente.Str();
  ambiente.pathDefault = m_pDatiGlobali->m_strPathDefault.Str();
  ambiente.pathPartProgramCNC = m_strCartella.Str();
  ambiente.fileCalvorin = m_strFileImpostazioni;
  m_processi = LeggiProcessi<ProcessoEditor>(ChiaviEditore(), ambiente);
}

// Gives nullptr for an index outside the list, negative ones included, so callers must test the
// result. The static_cast holds because CaricaProcessi fills the list with ProcessoEditor objects.
const ProcessoEditor* CPaginaEditore::Processo(int i) const {
  return i >= 0 && i < NumeroProcessi() ? static_cast<ProcessoEditor*>(m_processi[i].get())
                                        : nullptr;
}

void CPaginaEditore::AvviaControllo() {
  m_pControllo.reset();  // the old thread stopped and joined before another starts
  // The callback only counts and posts. Widgets may be touched on the GUI thread alone, so the
  // refill itself waits until event() receives the message.
  m_pControllo = std::make_unique<ControllaCartellaProgrammi>(CartellaHost(m_strCartella), [this] {
    ++m_iNotifiche;
    mfc::PostMessage(this, kMsgAggiornaLista, 0, 0);
  });
}

void CPaginaEditore::SelezionaProcesso(int indice) {
  const ProcessoEditor* processo = Processo(indice);
  if (!processo) return;
  m_pProcesso = const_cast<ProcessoEditor*>(processo);
  m_etichettaProcesso->setText(mfc::ToQString(processo->NomeProcesso));
  CString cartella = processo->DirectoryPP;
  // Paths are made by plain joining of folder and name, so the folder must end in a backslash:
  // without it "C:\PP" and "A.PRG" would give "C:\PPA.PRG". An empty folder stays empty.
  if (!cartella.IsEmpty() && cartella.Str().back() != '\\') cartella += "\\";
  CambiaCartella(cartella);
}

// A new program folder: the editor and the name emptied, the list filled, the watcher moved.
void CPaginaEditore::CambiaCartella(const CString& cartella) {
  // Comes first, because the list, the tooltip and the watcher started below all read the folder
  // from this member.
  m_strCartella = cartella;
  m_pEdit->Nuovo();
  m_strNome.Empty();
  m_strPercorso.Empty();
  m_campoNome->clear();
  RiempiLista(0);
  m_bNuovo = false;
  StatoNormale();
  AvviaControllo();
}

// Rebuilds the list from the folder and selects the row given by selezione. A row that no longer
// exists falls back to the first one, and an empty list is left without a selection.
void CPaginaEditore::RiempiLista(int selezione) {
  m_lista->clear();
  std::vector<CString> nomi;
  for (const VoceCartella& voce : ElencaCartella(CartellaHost(m_strCartella))) {
    if (voce.cartella) continue;
    const std::string& nome = voce.nome.Str();
    if (FiniscePer(nome, m_strEstensione) || (m_bVisualizzaDef && FiniscePer(nome, ".DEF")))
      nomi.push_back(voce.nome);
  }
  // Case is ignored, so "a.PP" comes before "B.PP"; names that differ only in case keep the order
  // in which the folder gave them.
  std::stable_sort(nomi.begin(), nomi.end(), [](const CString& a, const CString& b) {
    return ConfrontaSenzaMaiuscole(a, b) < 0;
  });
  // The logs are shown newest first: names by date, in descending order.
  if (tipo_ == TipoEditore::Log) std::reverse(nomi.begin(), nomi.end());
  for (const CString& nome : nomi) m_lista->addItem(mfc::ToQString(nome.Str()));
  if (m_lista->count() == 0) return;
  const int riga = selezione >= 0 && selezione < m_lista->count() ? selezione : 0;
  m_lista->setCurrentRow(riga, QItemSelectionModel::ClearAndSelect);
}

// The row number is kept, not the name: with row 3 selected, a new file sorted above it leaves the
// selection on row 3, which now shows the name that was in row 2.
void CPaginaEditore::AggiornaLista() {
  RiempiLista(m_lista->currentRow() >= 0 ? m_lista->currentRow() : 0);
}

bool CPaginaEditore::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind() &&
      static_cast<mfc::MessageEvent*>(e)->Message() == kMsgAggiornaLista) {
    AggiornaLista();
    return true;
  }
  return CPagina::event(e);
}

// Indexes count from 0, so 0 is open, 1 restore, 2 save, 3 to 6 rename, copy, new and delete, and
// 8 go to line. On a log page 1 and 2 stay enabled although OnTasto gives them no action there.
void CPaginaEditore::StatoNormale() {
  m_bInModifica = false;
  const bool log = tipo_ == TipoEditore::Log;
  AbilitaTasto(0, true);
  AbilitaTasto(1, log);
  AbilitaTasto(2, log);
  for (short k = 3; k <= 6; ++k) AbilitaTasto(k, true);
  AbilitaTasto(8, true);
  m_lista->setEnabled(true);
  m_campoNome->setEnabled(true);
  for (QPushButton* b : m_bottoniCartella) b->setEnabled(true);
  ImpostaTooltip();
}

// Switches off open, rename, copy, new and delete, since each of them would put another file in
// the place of the text being edited or act on a different one. Restore and save are opened
// instead, and both lead back to StatoNormale when they succeed.
void CPaginaEditore::StatoModifica() {
  m_bInModifica = true;
  const bool log = tipo_ == TipoEditore::Log;
  AbilitaTasto(0, false);
  AbilitaTasto(1, true);
  AbilitaTasto(2, true);
  for (short k = 3; k <= 6; ++k) AbilitaTasto(k, false);
  AbilitaTasto(8, log);
  m_lista->setEnabled(false);
  m_campoNome->setEnabled(false);
  for (QPushButton* b : m_bottoniCartella) b->setEnabled(false);
}

void CPaginaEditore::ImpostaTooltip() {
  if (tipo_ == TipoEditore::ISO)
    m_campoNome->setToolTip(mfc::ToQString((m_strCartella + m_strNome).Str()));
}

void CPaginaEditore::EditModificato(int modificato) {
  if (modificato)
    StatoModifica();
  else
    StatoNormale();
}

// Code 4 makes the ISO editor switch to the process numbered indice. Other codes, other variants
// and an index past the end of the list change nothing, and the answer is 0 in each case.
long CPaginaEditore::ChiamataDaAmbiente(short codice, unsigned int indice, long) {
  if (tipo_ == TipoEditore::ISO && codice == 4 && indice < static_cast<unsigned>(NumeroProcessi()))
    SelezionaProcesso(static_cast<int>(indice));
  return 0;
}

void CPaginaEditore::ChiamaPagine(short codice, unsigned int valore1, long valore2) {
  // The loop runs on a copy of the array, so a called page that adds or removes pages does not
  // invalidate the iteration. Empty slots are skipped.
  const std::vector<CPagina*> pagine = m_pDatiGlobali->m_arrayPagine;
  for (CPagina* pagina : pagine)
    if (pagina) pagina->ChiamataDaAmbiente(codice, valore1, valore2);
}

void CPaginaEditore::Messaggio(const CString& testo) {
  mfc::MessageBox(this, testo, kCaptionBox, mfc::MB_OK | mfc::MB_ICONWARNING);
}

bool CPaginaEditore::NomeAccettato(const std::string& nome) {
  const std::string perche = NomeRifiutato(nome);
  if (perche.empty()) return true;
  Messaggio(Testo(kStringaNomeRifiutato) + " " + perche);
  return false;
}

// The field's own limit counts QString characters; this one counts the bytes of the converted
// text, the same measure that NomeRifiutato applies.
CString CPaginaEditore::NomeDalCampo() const {
  std::string nome = mfc::FromQString(m_campoNome->text()).Str();
  if (nome.size() > kMaxNomeCampo) nome.resize(kMaxNomeCampo);
  return nome;
}

// The name dialog with a caption; the typed name in m_strDigitato after OK.
int CPaginaEditore::ChiediNome(int titolo, const CString& preimpostato) {
  std::unique_ptr<CDlgNome> dialogo;
  if (tipo_ == TipoEditore::Log) {
    dialogo = std::make_unique<CDlgNomeLog>(this);
  } else {
    dialogo = std::make_unique<CDlgNomeFile>(this);
    dialogo->apriTastiera = m_pDatiGlobali->m_apriTastieraVideo;
  }
  dialogo->m_strTitolo = Testo(titolo);
  dialogo->m_strNome = preimpostato;
  const int esito = dialogo->DoModal();
  // After a cancel m_strDigitato still holds the earlier name, so callers must check for IDOK
  // before they read it.
  if (esito == mfc::IDOK) m_strDigitato = dialogo->m_strNome;
  return esito;
}

// Keys count from 1 here, while Tasto and AbilitaTasto count from 0: key 3, save, is index 2.
void CPaginaEditore::OnTasto(int tasto) {
  // A key the state has switched off does nothing (key 1 in the edit state would drop edits).
  if (tasto >= 1 && tasto <= NumeroTasti() && !Tasto(tasto - 1)->isEnabled()) return;
  const bool log = tipo_ == TipoEditore::Log;
  switch (tasto) {
    case 1:
      TastoApri();
      break;
    case 2:
      if (!log) TastoRipristina();
      break;
    case 3:
      if (!log) TastoSalva();
      break;
    case 4:
      TastoRinomina();
      break;
    case 5:
      TastoCopia();
      break;
    case 6:
      if (!log) TastoNuovo();
      break;
    case 7:
      TastoCancella();
      break;
    case 8:
      TastoFont();
      break;
    case 9:
      TastoVaiA();
      break;
    case 10:
      if (tipo_ == TipoEditore::ISO) TastoProcesso();
      if (log) m_pEdit->OnCommand(mfc::ID_FILE_PRINT);
      break;
    case 11:
      if (!log) {
        m_pEdit->OnCommand(mfc::ID_EDIT_REPLACE);
        m_pEdit->setFocus();
      }
      break;
    case 12:
      m_pEdit->OnCommand(mfc::ID_EDIT_FIND);
      m_pEdit->setFocus();
      break;
    default:
      break;
  }
}

// Opens a file of the current folder, so m_strCartella must be right before the call. The name is
// stored under "StringaLancio" before the file is read and therefore stays there even if reading
// fails; a failed read gives a message and still ends in the normal state.
void CPaginaEditore::CaricaFile(const CString& nome) {
  m_strNome = nome;
  m_campoNome->setText(mfc::ToQString(nome.Str()));
  ScriviCalvorin(sezioneLancio_, "StringaLancio", nome.Str());
  m_strPercorso = m_strCartella + m_strNome;
  if (!m_pEdit->LeggiFile(m_strPercorso)) {
    Messaggio(Testo(kStringaNonLeggibile) + " " + m_strPercorso);
  } else if (tipo_ == TipoEditore::Log) {
    m_pEdit->SetReadOnly(true);
    m_pEdit->OnCommand(mfc::ID_EDIT_TEXT_END);
  }
  StatoNormale();
}

void CPaginaEditore::TastoApri() {
  QListWidgetItem* voce = m_lista->currentItem();
  // With extended selection the current item may be unselected, for instance after a Ctrl+click on
  // it, so having a current item is not enough.
  if (m_lista->count() == 0 || !voce || !voce->isSelected()) return;
  CaricaFile(mfc::FromQString(voce->text()));
}

void CPaginaEditore::OnDblclkLista() {
  // A double click does not pass through OnTasto and its test for disabled keys, so the edit state
  // is checked here.
  if (!m_bInModifica) TastoApri();
}

void CPaginaEditore::TastoRipristina() {
  // A file that TastoNuovo has just created is taken away again together with its text; one that
  // existed before is read back from the disk, which drops the edits.
  if (m_bNuovo) {
    m_pEdit->Nuovo();
    std::error_code errore;
    // The form with an error_code does not throw, and a failed removal is passed over without a
    // message.
    std::filesystem::remove(PercorsoHost(m_strPercorso), errore);
    m_strPercorso.Empty();
  } else if (Esiste(m_strPercorso)) {
    m_pEdit->LeggiFile(m_strPercorso);
  }
  m_bNuovo = false;
  StatoNormale();
}

// The text goes to its file anew, whether or not the file is still there; a failed write says
// so and keeps the edit state, and nothing follows it.
void CPaginaEditore::TastoSalva() {
  if (m_strNome.IsEmpty() || !NomeRifiutato(m_strNome.Str()).empty()) {
    Messaggio(Testo(messaggioSalvataggio_));
    return;
  }
  // The completed name goes into the member, the path and the field alike, so all three show the
  // file really written: with ".PRG", "A" becomes "A.PRG".
  m_strNome = ConEstensione(m_strNome.Str(), m_strEstensione);
  m_strPercorso = m_strCartella + m_strNome;
  m_campoNome->setText(mfc::ToQString(m_strNome.Str()));
  if (!m_pEdit->ScriviFile(m_strPercorso)) {
    Messaggio(Testo(messaggioSalvataggio_));
    StatoModifica();
    return;
  }
  m_bNuovo = false;
  StatoNormale();
  // Comes last, when the file is on the disk and the page is back in its normal state.
  Salvato(m_strNome);
}

void CPaginaEditore::TastoRinomina() {
  m_strNome = NomeDalCampo();
  const CString sorgente = m_strCartella + m_strNome;
  if (m_strNome.IsEmpty() || !Esiste(sorgente)) {
    Messaggio(sorgente);
    return;
  }
  if (ChiediNome(kTitoloRinomina, "") == mfc::IDOK && NomeAccettato(m_strDigitato.Str())) {
    const CString nuovo = ConEstensione(m_strDigitato.Str(), m_strEstensione);
    m_campoNome->setText(mfc::ToQString(nuovo.Str()));
    // Checked beforehand because std::filesystem::rename would silently replace an existing file.
    if (Esiste(m_strCartella + nuovo)) {
      Messaggio(sorgente);
    } else {
      std::error_code errore;
      std::filesystem::rename(PercorsoHost(sorgente), PercorsoHost(m_strCartella + nuovo), errore);
      if (errore) {
        Messaggio(Testo(kStringaNonRinominato) + " " + sorgente);
      } else {
        // Name and path follow only after the rename has succeeded, so they do not point to a file
        // that was never made.
        m_strNome = nuovo;
        m_strPercorso = m_strCartella + m_strNome;
      }
    }
  }
  AggiornaLista();
  ImpostaTooltip();
}

void CPaginaEditore::TastoCopia() {
  m_strNome = NomeDalCampo();
  const CString sorgente = m_strCartella + m_strNome;
  if (m_strNome.IsEmpty() || !Esiste(sorgente)) {
    Messaggio(sorgente);
    return;
  }
  // The copy goes through the editor: the source is loaded here, and ScriviFile below writes that
  // text under the new name.
  m_pEdit->LeggiFile(sorgente);
  if (tipo_ == TipoEditore::Log) m_pEdit->SetReadOnly(true);
  if (ChiediNome(kTitoloCopia, "") == mfc::IDOK && NomeAccettato(m_strDigitato.Str())) {
    const CString nuovo = ConEstensione(m_strDigitato.Str(), m_strEstensione);
    const CString destinazione = m_strCartella + nuovo;
    m_campoNome->setText(mfc::ToQString(nuovo.Str()));
    // An existing target is reported and left as it is; this key does not overwrite.
    if (Esiste(destinazione)) {
      Messaggio(destinazione);
    } else if (!m_pEdit->ScriviFile(destinazione)) {
      Messaggio(Testo(messaggioSalvataggio_) + " " + destinazione);
    } else {
      m_strNome = nuovo;
      m_strPercorso = destinazione;
    }
  }
  AggiornaLista();
  ImpostaTooltip();
}

void CPaginaEditore::TastoNuovo() {
  m_strNome = NomeDalCampo();
  if (!NomeAccettato(m_strNome.Str())) return;
  m_strPercorso = m_strCartella + m_strNome;
  const std::string host = PercorsoHost(m_strPercorso);
  // O_CREAT with O_EXCL checks and creates in one step: if the file exists, the call fails and its
  // content is untouched. A path without a host equivalent takes the same way out with -1.
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    Messaggio(m_strPercorso);
    return;
  }
  ::close(fd);
  m_pEdit->LeggiFile(m_strPercorso);
  // Tells TastoRipristina to delete the file instead of reading it back; a successful save clears
  // the flag.
  m_bNuovo = true;
  StatoModifica();
}

// Deleted at once after the confirmation: a failed deletion leaves the file whole and says so.
void CPaginaEditore::TastoCancella() {
  m_strNome = NomeDalCampo();
  if (m_strNome.IsEmpty() || !NomeAccettato(m_strNome.Str())) return;
  // The dialog serves as a confirmation only. What is deleted is the name taken from the page's
  // field, not a name changed in the dialog.
  if (ChiediNome(kTitoloCancella, m_strNome) == mfc::IDOK) {
    const CString percorso = m_strCartella + m_strNome;
    const std::string host = PercorsoHost(percorso);
    if (host.empty() || ::unlink(host.c_str()) != 0) {
      Messaggio(Testo(kStringaNonCancellato) + " " + percorso);
    } else {
      // The editor is emptied only if it holds the deleted file; the text of another file stays
      // open.
      if (m_strPercorso == percorso) {
        m_pEdit->Nuovo();
        if (tipo_ == TipoEditore::Log) m_pEdit->SetReadOnly(true);
        m_strPercorso.Empty();
      }
      m_campoNome->clear();
      m_strNome.Empty();
      StatoNormale();
    }
  }
  AggiornaLista();
}

void CPaginaEditore::TastoFont() {
  mfc::CFontDialog dialogo(m_pEdit->GetFont(), this);
  if (dialogo.DoModal() != mfc::IDOK) return;
  m_pEdit->SetFont(dialogo.m_lf);
  ScriviFont();
}

void CPaginaEditore::TastoVaiA() {
  CDlgGoto dialogo(this);
  if (dialogo.DoModal() != mfc::IDOK || dialogo.m_nLinea < 1) return;
  // The operator counts lines from 1 and Goto from 0, and a number past the end goes to the last
  // line: 500 in a text of 120 lines becomes index 119. The lower bound 0 covers a text that
  // reports no lines.
  const int ultima = std::max(0, m_pEdit->DammiNumeroLinee() - 1);
  m_pEdit->Goto(std::min(dialogo.m_nLinea - 1, ultima));
  m_pEdit->setFocus();
}

void CPaginaEditore::TastoProcesso() {
  const int scelto = ScegliProcesso(*m_pDatiGlobali, m_processi, this);
  // A negative answer means that no process was chosen, so both the folder and the stored index
  // stay as they are.
  if (scelto < 0) return;
  SelezionaProcesso(scelto);
  ScriviCalvorin(sezioneFont_, "UltimoProcessoScelto", std::to_string(scelto));
}

void CPaginaEditore::OnVisualizzaDef() {
  m_bVisualizzaDef = m_visualizzaDef && m_visualizzaDef->isChecked();
  // Uses the same message as the watcher, so the refill runs after this click has been handled.
  mfc::PostMessage(this, kMsgAggiornaLista, 0, 0);
}

void CPaginaEditore::OnImport() {
  CFileSelection scelta(true, m_pDatiGlobali, this);
  if (tipo_ == TipoEditore::ISO) {
    scelta.AddFileType(CString("Part program file (*" + m_strEstensione + ")|" + m_strEstensione));
    scelta.AddFileType("Definition file (*.DEF)|.DEF");
  } else {
    scelta.AddFileType("Part Program file (*.PP)|.PP");
  }
  if (scelta.DoModal() != mfc::IDOK) return;
  std::vector<CString> percorsi;
  scelta.GetPathsNames(percorsi);
  for (const CString& percorso : percorsi) {
    // Only the file name is kept, so files picked from several folders end up side by side in the
    // page's folder. A failed copy shows its message and the loop goes on with the rest.
    const CString destinazione = m_strCartella + NomeDi(percorso.Str());
    if (!CopiaFile(PercorsoHost(percorso), PercorsoHost(destinazione)))
      mfc::MessageBox(this, Testo(kStringaImportazione), kCaptionBox, mfc::MB_ICONWARNING);
  }
}

void CPaginaEditore::OnExport() {
  if (m_lista->selectedItems().isEmpty()) return;
  CFileSelection scelta(false, m_pDatiGlobali, this);
  scelta.setWindowTitle(mfc::ToQString(Testo(kTitoloEsportazione).Str()));
  scelta.m_bSoloCartella = 1;
  if (scelta.DoModal() != mfc::IDOK) return;
  CString cartella = scelta.GetPath();
  if (cartella.IsEmpty()) return;
  if (cartella.Str().back() != '\\') cartella += "\\";
  // Going through the rows copies the selected files in the order shown; a failure is reported for
  // that file and the others still follow.
  for (int riga = 0; riga < m_lista->count(); ++riga) {
    QListWidgetItem* voce = m_lista->item(riga);
    if (!voce->isSelected()) continue;
    const CString nome = mfc::FromQString(voce->text());
    if (!CopiaFile(PercorsoHost(m_strCartella + nome), PercorsoHost(cartella + nome)))
      mfc::MessageBox(this, Testo(kStringaEsportazione), kCaptionBox, mfc::MB_ICONWARNING);
  }
}

// Without a process the chooser is rooted at the CNC program folder.
void CPaginaEditore::OnSfoglia() {
  // The flag belongs to the global data, so it holds across pages: while a chooser that sets it is
  // open, this one does not start. It is cleared straight after DoModal, before any of the returns
  // below.
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  m_pDatiGlobali->m_bDialogoAperto = true;
  CFileSelection scelta(false, m_pDatiGlobali, this);
  scelta.AddFileType(CString("Part program file (*" + m_strEstensione + ")|" + m_strEstensione));
  scelta.m_strCartellaRadice =
      m_pProcesso ? CString(m_pProcesso->DirectoryPP) : m_pDatiGlobali->m_strPathPartProgramCNC;
  scelta.m_bSoloCartella = 1;
  const int esito = scelta.DoModal();
  m_pDatiGlobali->m_bDialogoAperto = false;
  if (esito != mfc::IDOK) return;
  // The member is read again after the dialog: 1 means that the result is a folder, any other
  // value that a file was picked, whose folder and name are then both used.
  if (scelta.m_bSoloCartella == 1) {
    CString cartella = scelta.GetPath();
    if (cartella.IsEmpty()) return;
    if (cartella.Str().back() != '\\') cartella += "\\";
    CambiaCartella(cartella);
    return;
  }
  const std::string percorso = scelta.GetPathName().Str();
  // The folder has to change first, since CambiaCartella empties the editor and the name that
  // CaricaFile then sets.
  CambiaCartella(CartellaDi(percorso));
  CaricaFile(NomeDi(percorso));
}

void CPaginaEditore::OnCreaDirectory() {
  // ChiediNome writes the typed text into a member shared with the other name dialogs. It is saved
  // here and put back at the end, so the folder's name does not remain there as if it were a file
  // name.
  const CString prima = m_strDigitato;
  if (ChiediNome(kTitoloCartella, "") == mfc::IDOK && NomeAccettato(m_strDigitato.Str())) {
    const CString cartella = m_strCartella + m_strDigitato + "\\";
    std::error_code errore;
    // A folder that already exists is not an error for create_directory, so the page then simply
    // moves into it.
    std::filesystem::create_directory(PercorsoHost(cartella), errore);
    if (errore) {
      Messaggio(cartella);
    } else {
      CambiaCartella(cartella);
      // The new folder has no chosen file, so the name stored by the last CaricaFile is cleared.
      ScriviCalvorin(sezioneLancio_, "StringaLancio", "");
      ImpostaTooltip();
    }
  }
  m_strDigitato = prima;
}

void CPaginaEditore::OnCercaNeiFiles() {
  // Paired with DisattivaRisorse after the dialog; a return added between the two would leave the
  // resources active.
  AttivaRisorse();
  CDlgFindInFiles dialogo(this);
  dialogo.m_strCartella = m_strCartella;
  dialogo.m_strEstensione = tipo_ == TipoEditore::Automazione ? ".pp" : m_strEstensione.c_str();
  // Capturing this is sound because the dialog is a local object and does not outlive the call.
  dialogo.apri = [this](const CString& percorso) { ApriTrovato(percorso); };
  dialogo.DoModal();
  DisattivaRisorse();
}

// A found program opens like a chosen one: in its own folder on the ISO editor, only in the
// page's folder on the automation editor; never over unsaved edits.
void CPaginaEditore::ApriTrovato(const CString& percorso) {
  // A hit with another ending is ignored without a message.
  if (!FiniscePer(percorso.Str(), m_strEstensione)) return;
  if (m_bInModifica) {
    Messaggio(Testo(kStringaInModifica));
    return;
  }
  const std::string cartella = CartellaDi(percorso.Str());
  // CartellaDi keeps the final backslash, the same form in which m_strCartella is held, so the two
  // can be compared directly; case does not count, as in Windows paths.
  if (ConfrontaSenzaMaiuscole(cartella, m_strCartella) != 0) {
    if (tipo_ != TipoEditore::ISO) {
      Messaggio(Testo(kStringaFuoriCartella) + " " + percorso);
      return;
    }
    CambiaCartella(cartella);
  }
  CaricaFile(NomeDi(percorso.Str()));
}

/*
 * Lets the operator edit the set-up tables of a chosen process in a sheet of four grids. Creating
 * the page builds the keys, reads the process list and selects the last chosen process, which
 * hands each tab its file path; a tab reads that file when first shown and again on each reload.
 * An edit marks its tab modified, and the keys then swap between save/restore and export/import to
 * match the shown tab. Saving gathers the grid into rows for ScriviTabella, while the copy dialogs
 * work on the files and not on the grids. Selecting or reloading discards edits, so the paths
 * taken after start-up go through ModificheAbbandonate first.
 */
#include "pages/Setup/pagina_setup.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStyleOptionTab>
#include <QTableWidget>

#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "hmibase/library_dialogs.h"
#include "pages/common/copia_file.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/path_map.h"

namespace {

constexpr const char* kCaptionBox = "VelomarchStation";
constexpr int kTasti = 12;
// String id of each key's caption, by position from 0; 11 is the blank one. OnTasto counts the
// same keys from 1, so position 9 (string 10) is its case 10.
constexpr int kStringheTasti[kTasti] = {1, 2, 3, 4, 11, 11, 11, 11, 11, 10, 11, 11};
constexpr int kStringaVuota = 11;
constexpr int kDomandaRipristino = 37, kErroreEsportazione = 42, kTitoloEsportazione = 43,
              kTitoloImportazione = 44, kErroreImportazione = 45;
// The page's own: unsaved tabs before a process change or a reload, a save that failed.
constexpr int kDomandaModifiche = 47, kErroreSalvataggio = 48;
constexpr COLORREF kColoreCelle = RGB(192, 255, 192);
// Same order as m_tab: origins, tools, parameters, correctors. The two must change together, since
// OnInitialUpdate pairs them by index.
constexpr int kTitoliTab[4] = {12, 13, 14, 46};

// A path that cannot be mapped becomes an empty string, which the table functions accept:
// LeggiTabella then gives blank rows and ScriviTabella fails with a reason.
std::string Host(const CString& windows) {
  const win32::MappedPath host = win32::MapWindowsPath(windows.Str());
  return host.ok ? host.hostPath : std::string();
}

}  // namespace

// ---- a table's page ----

CTabPageSetup::CTabPageSetup(CPaginaSetup* pagina, TipoTabella tipo)
    : m_pPagina(pagina), tipo_(tipo) {}

// Builds the grid once, so m_strFile must already hold the path if the first load is to find the
// table.
void CTabPageSetup::OnInitDialog() {
  const FormaTabella& forma = Forma(tipo_);
  // One extra row and column, because the headings and the row numbers are ordinary cells in row 0
  // and column 0; Qt's own headers are hidden below.
  m_griglia = new QTableWidget(forma.capacita + 1, forma.colonne + 1, this);
  mfc::SetDlgCtrlID(m_griglia, kGriglia);
  m_griglia->setGeometry(5, 5, 877, 500);
  m_griglia->horizontalHeader()->hide();
  m_griglia->verticalHeader()->hide();
  m_griglia->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_griglia->setSelectionMode(QAbstractItemView::SingleSelection);
  m_griglia->setTabKeyNavigation(false);
  m_griglia->setTextElideMode(Qt::ElideRight);
  m_griglia->setWordWrap(false);
  QPalette palette = m_griglia->palette();
  palette.setColor(QPalette::Base, mfc::ToQColor(kColoreCelle));
  m_griglia->setPalette(palette);
  // itemChanged also fires when the program fills a cell. Without the m_bCaricamento test, each
  // load would mark the tab modified.
  connect(m_griglia, &QTableWidget::itemChanged, this, [this] {
    if (!m_bCaricamento) FineModifica();
  });
  CaricaTabella();
  m_bInizializzata = true;
}

// Rereads the file into fresh cells and clears the modified state, so unsaved edits are lost
// without a question here. Does nothing before the grid exists.
void CTabPageSetup::CaricaTabella() {
  if (!m_griglia) return;
  m_bCaricamento = true;
  const FormaTabella& forma = Forma(tipo_);
  const RigheTabella righe = LeggiTabella(tipo_, Host(m_strFile));
  const QColor fisse = mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE));
  for (int r = 0; r <= forma.capacita; ++r) {
    for (int c = 0; c <= forma.colonne; ++c) {
      QString testo;
      if (r == 0) {
        testo = QString::fromStdString(forma.intestazioni[static_cast<size_t>(c)]);
      } else if (c == 0) {
        testo = QString::number(r);
      } else {
        // The heading row and number column shift the indexes by one: grid cell (3, 2) shows
        // righe[2][1].
        testo = mfc::ToQString(righe[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)]);
      }
      auto* cella = new QTableWidgetItem(testo);
      cella->setTextAlignment(Qt::AlignCenter);
      if (r == 0 || c == 0) {
        // Enabled alone leaves out the editable and selectable flags, so headings and row numbers
        // cannot be typed over.
        cella->setFlags(Qt::ItemIsEnabled);
        cella->setBackground(fisse);
      } else {
        cella->setBackground(mfc::ToQColor(kColoreCelle));
      }
      // The grid takes ownership of the cell and deletes the one it replaces, so repeated loads do
      // not pile up items.
      m_griglia->setItem(r, c, cella);
    }
  }
  // For the origins the widths add up to 40 + 139 + 9 * 75 = 854, which fits the 877 pixels given
  // to the grid.
  for (int c = 0; c <= forma.colonne; ++c)
    m_griglia->setColumnWidth(c, forma.larghezze[static_cast<size_t>(c)]);
  // Lowered after the last cell is set; from here on a change counts as an operator's edit.
  m_bCaricamento = false;
  m_bModificata = false;
}

// The reverse of CaricaTabella's shift: grid row 1, column 1 becomes righe[0][0]. The result has
// the table's full size, with empty strings for missing cells or when there is no grid yet.
RigheTabella CTabPageSetup::Righe() const {
  const FormaTabella& forma = Forma(tipo_);
  RigheTabella righe(static_cast<size_t>(forma.capacita),
                     std::vector<std::string>(static_cast<size_t>(forma.colonne)));
  if (!m_griglia) return righe;
  for (int r = 1; r <= forma.capacita; ++r) {
    for (int c = 1; c <= forma.colonne; ++c) {
      if (const QTableWidgetItem* cella = m_griglia->item(r, c))
        righe[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)] =
            mfc::FromQString(cella->text()).Str();
    }
  }
  return righe;
}

bool CTabPageSetup::SalvaTabella() {
  // A tab that was never shown has no grid and so no edits; that counts as success.
  if (!m_griglia) return true;
  std::string perche;
  if (!ScriviTabella(tipo_, Host(m_strFile), Righe(), &perche)) {
    m_pPagina->Messaggio(
        m_pPagina->Testo(kErroreSalvataggio) + " " + m_strFile + " (" + perche + ")",
        mfc::MB_OK | mfc::MB_ICONWARNING);
    return false;
  }
  // Cleared after a successful write only, so a failed save keeps the edits and the question that
  // protects them. The grid is not reread: a number cell left blank is stored as 0 and shows it at
  // the next load.
  m_bModificata = false;
  return true;
}

void CTabPageSetup::RipristinaTabella() {
  if (m_pPagina->Messaggio(m_pPagina->Testo(kDomandaRipristino),
                           mfc::MB_YESNO | mfc::MB_ICONWARNING) == mfc::IDYES)
    CaricaTabella();
  // Either answer returns the tab to the unchanged state.
  m_bModificata = false;
  m_griglia->viewport()->update();
}

// A tab not yet shown is skipped, because OnInitDialog will read whatever m_strFile holds by then.
void CTabPageSetup::RicaricaTabella() {
  if (m_bInizializzata) CaricaTabella();
}

// The flag is set before AggiornaTasti, which reads it to choose the key mode.
void CTabPageSetup::FineModifica() {
  m_bModificata = true;
  m_griglia->viewport()->update();
  m_pPagina->AggiornaTasti();
}

// ---- the sheet ----

void CTabCtrlSetup::paintEvent(QPaintEvent*) {
  // The base class is not called, so whatever a tab shows must be drawn here.
  QPainter p(this);
  for (int i = 0; i < count(); ++i) {
    QRect r = tabRect(i);
    p.fillRect(r, mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE)));
    r.translate(1, 4);
    p.setPen(i == currentIndex() ? mfc::ToQColor(kColoreScelta) : QColor(Qt::black));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, tabText(i).left(128));
  }
}

CPropertySheetSetup::CPropertySheetSetup(QWidget* parent)
    : QTabWidget(parent), tabs_(new CTabCtrlSetup) {
  // Qt requires the tab bar to be replaced before any tab is added. The tab widget owns it from
  // here on; tabs_ is just a typed pointer to it.
  setTabBar(tabs_);
}

// ---- the copy dialogs ----

CDlgCopiaTabelle::CDlgCopiaTabelle(int templateId, bool esporta, const CString& cartella,
                                   CPaginaSetup* pagina)
    : Dialog(templateId, pagina), esporta_(esporta), cartella_(cartella), pagina_(pagina) {}

void CDlgCopiaTabelle::BuildForm() {
  SetFormSize(240, 60, esporta_ ? "Esportazione tabelle" : "Importazione tabelle");
  AddStatic(1086, "", 7, 10, 226, 10);
  AddButton(mfc::IDCANCEL, "Esci", 95, 38, 50, 14, false);
}

// The copies run at once, as the hidden start button's command did.
bool CDlgCopiaTabelle::OnInitDialog() {
  // The copies finish before EndDialog, so DoModal returns to Esporta with the files handled and
  // no key pressed.
  Esegui();
  EndDialog(mfc::IDOK);
  return true;
}

// Copies each file between its process path and the exchange folder, with esporta_ choosing the
// direction. cartella_ must end with a backslash, since the name is appended directly; Esporta
// sees to that.
void CDlgCopiaTabelle::Esegui() {
  const ProcessoSetup* p = pagina_->ProcessoCorrente();
  if (!p) return;
  // The position pairs each path with kNomiScambio[i], so reordering one list without the other
  // would copy files under the wrong names.
  const std::string* file[5] = {&p->FileOrigine, &p->FileParametri, &p->FileTool,
                                &p->FileFunzioniMG, &p->FileCorrezioni};
  for (int i = 0; i < 5; ++i) {
    const CString processo = *file[i];
    const CString scambio = cartella_ + kNomiScambio[i];
    const CString& sorgente = esporta_ ? processo : scambio;
    const CString& destinazione = esporta_ ? scambio : processo;
    CString mostrato;
    // The source is the path shown: the process's file on export, the exchange file on import.
    mostrato.Format("File: %s", sorgente.GetString());
    m_mostrati.push_back(mostrato);
    if (auto* etichetta = Item<QLabel>(1086)) etichetta->setText(mfc::ToQString(mostrato.Str()));
    if (!CopiaFile(Host(sorgente), Host(destinazione)))
      pagina_->Messaggio(pagina_->Testo(esporta_ ? kErroreEsportazione : kErroreImportazione),
                         mfc::MB_OK | mfc::MB_ICONWARNING);
  }
}

// ---- the page ----

CPaginaSetup::CPaginaSetup(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaSetup::~CPaginaSetup() = default;

int CPaginaSetup::Messaggio(const CString& testo, unsigned tipo) {
  return mfc::MessageBox(this, testo, kCaptionBox, tipo);
}

// The keys are created before anything enables or disables them, and OnInitialUpdate comes last
// because it ends by setting their state.
bool CPaginaSetup::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : kStringheTasti) didascalie.push_back(Testo(id));
  CreaTasti(didascalie, -1);
  AbilitaTasto(0, false);
  AbilitaTasto(1, false);
  OnInitialUpdate();
  return true;
}

void CPaginaSetup::OnInitialUpdate() {
  m_strFileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  auto* etichetta = new QLabel("Processo", this);
  etichetta->setGeometry(10, 8, 70, 20);
  m_etichettaProcesso = new QLabel(this);
  m_etichettaProcesso->setGeometry(85, 8, 400, 20);
  mfc::SetDlgCtrlID(m_etichettaProcesso, kProcesso);
  // Made before a process is selected, because SelezionaProcesso writes the file paths into
  // m_tab[0] to m_tab[3].
  m_tab = {new CTabPageOrigini(this), new CTabPageUtensili(this), new CTabPageParametri(this),
           new CTabPageCorrettori(this)};
  FileImpostazioni calvorin(m_strFileImpostazioni);
  // The default -999 reveals that no choice was ever stored; 0 is then written so that the key
  // exists from now on.
  std::string ultimo = calvorin.Leggi("SetUpCNC", "UltimoProcessoScelto", "-999");
  if (ultimo == "-999") {
    ultimo = "0";
    calvorin.Scrivi("SetUpCNC", "UltimoProcessoScelto", ultimo);
  }
  const long indice = NumeroIntero(ultimo);
  CaricaProcessi();
  // A stored index outside the list falls back to the first process: with 3 processes, 5 selects
  // 0. The sheet does not exist yet, a case AggiornaTasti allows for.
  if (!m_processi.empty())
    SelezionaProcesso(indice >= 0 && indice < NumeroProcessi() ? static_cast<int>(indice) : 0);
  // With at most one process there is nothing to choose, so the process key's caption goes blank.
  if (NumeroProcessi() <= 1) SetTastoStringa(9, Testo(kStringaVuota));
  m_pSheet = new CPropertySheetSetup(this);
  QFont font("Verdana");
  font.setPixelSize(20);
  m_pSheet->Tabs()->setFont(font);
  m_pSheet->setGeometry(5, 35, 902, 545);
  for (int i = 0; i < 4; ++i)
    m_pSheet->addTab(m_tab[static_cast<size_t>(i)], mfc::ToQString(Testo(kTitoliTab[i]).Str()));
  // A page's grid is made when the page is first shown.
  auto mostra = [this](int i) {
    // Qt reports -1 when no tab is current.
    if (i < 0 || i >= 4) return;
    CTabPageSetup* tab = m_tab[static_cast<size_t>(i)];
    if (!tab->m_bInizializzata) tab->OnInitDialog();
    AggiornaTasti();
  };
  // Connected after the tabs are added, so adding them triggers nothing. Tab 0 is current by then
  // and setCurrentIndex(0) signals no change, hence the direct call to mostra(0).
  connect(m_pSheet, &QTabWidget::currentChanged, this, mostra);
  m_pSheet->setCurrentIndex(0);
  mostra(0);
}

// Replacing the list destroys the objects m_pProcesso may point into, so a process must be
// selected again afterwards.
void CPaginaSetup::CaricaProcessi() {
  AmbienteProcessi ambiente;
  ambiente.pathUtente = m_pDatiGlobali->m_strPathUtente.Str();
  ambiente.pathDefault = m_pDatiGlobali->m_strPathDefault.Str();
  ambiente.fileCalvorin = m_strFileImpostazioni;
  m_processi = LeggiProcessi<ProcessoSetup>(ChiaviSetup(), ambiente);
  // Values as a 128-byte buffer holds them.
  for (auto& p : m_processi) {
    // 127 characters leave the last byte for the terminator; a path of 130 characters loses its
    // last 3.
    for (std::string* v : {&p->NomeProcesso, &p->FileOrigine, &p->FileTool, &p->FileParametri,
                           &p->FileFunzioniMG, &p->FileCorrezioni})
      if (v->size() > 127) v->resize(127);
  }
}

// The cast down from the base class holds because CaricaProcessi fills the list with ProcessoSetup
// objects. An index outside the list gives null.
const ProcessoSetup* CPaginaSetup::Processo(int i) const {
  return i >= 0 && i < NumeroProcessi()
             ? static_cast<ProcessoSetup*>(m_processi[static_cast<size_t>(i)].get())
             : nullptr;
}

// Switches every tab to the process's files without asking about edits. An index outside the list
// leaves the current process in place.
void CPaginaSetup::SelezionaProcesso(int indice) {
  const ProcessoSetup* p = Processo(indice);
  if (!p) return;
  m_pProcesso = const_cast<ProcessoSetup*>(p);
  m_etichettaProcesso->setText(mfc::ToQString(p->NomeProcesso));
  m_tab[0]->m_strFile = p->FileOrigine;
  m_tab[1]->m_strFile = p->FileTool;
  m_tab[2]->m_strFile = p->FileParametri;
  m_tab[3]->m_strFile = p->FileCorrezioni;
  // The paths are set first, since this reads from them. It also clears the modified state of the
  // tabs it reloads.
  for (CTabPageSetup* tab : m_tab) tab->RicaricaTabella();
  AggiornaTasti();
}

// Save and restore on, export and import off: the copies use the files on disk, which do not yet
// hold the shown tab's edits.
void CPaginaSetup::ModalitaModifica() {
  AbilitaTasto(0, true);
  AbilitaTasto(1, true);
  AbilitaTasto(2, false);
  AbilitaTasto(3, false);
}

void CPaginaSetup::ModalitaNormale() {
  AbilitaTasto(0, false);
  AbilitaTasto(1, false);
  AbilitaTasto(2, true);
  AbilitaTasto(3, true);
}

void CPaginaSetup::AggiornaTasti() {
  // Before the sheet exists, tab 0 stands for the shown one; m_tab must already be filled.
  const int shown = m_pSheet ? m_pSheet->currentIndex() : 0;
  if (shown >= 0 && shown < 4 && m_tab[static_cast<size_t>(shown)]->Modificata())
    ModalitaModifica();
  else
    ModalitaNormale();
}

// Looks at every tab, not just the shown one, and asks a single question for them together. It
// clears nothing itself: the caller's reload drops the edits.
bool CPaginaSetup::ModificheAbbandonate() {
  const bool modificate = std::any_of(m_tab.begin(), m_tab.end(),
                                      [](const CTabPageSetup* t) { return t->Modificata(); });
  return !modificate ||
         Messaggio(Testo(kDomandaModifiche), mfc::MB_YESNO | mfc::MB_ICONWARNING) == mfc::IDYES;
}

long CPaginaSetup::ChiamataDaAmbiente(short codice, unsigned int indice, long) {
  // Code 4 selects a process, code 6 rereads the current tables. The index is tested first, so
  // with 3 processes an index of 3 is ignored without a question. Unlike TastoProcesso, this does
  // not store the choice.
  if (codice == 4 && indice < static_cast<unsigned>(NumeroProcessi()) && ModificheAbbandonate())
    SelezionaProcesso(static_cast<int>(indice));
  if (codice == 6 && ModificheAbbandonate()) {
    for (CTabPageSetup* tab : m_tab) tab->RicaricaTabella();
    AggiornaTasti();
  }
  return 0;
}

// Keys are numbered from 1 here but from 0 in AbilitaTasto, so case 1 is the key enabled as 0.
// AggiornaTasti follows save and restore because both can change the modified state.
void CPaginaSetup::OnTasto(int tasto) {
  const int shown = m_pSheet->currentIndex();
  CTabPageSetup* tab = shown >= 0 && shown < 4 ? m_tab[static_cast<size_t>(shown)] : nullptr;
  switch (tasto) {
    case 1:
      if (tab && m_pProcesso) tab->SalvaTabella();
      AggiornaTasti();
      break;
    case 2:
      if (tab && m_pProcesso) tab->RipristinaTabella();
      AggiornaTasti();
      break;
    case 3:
      TastoCopia(true);
      break;
    case 4:
      TastoCopia(false);
      break;
    case 10:
      TastoProcesso();
      break;
    default:
      break;
  }
}

void CPaginaSetup::TastoProcesso() {
  const int scelto = ScegliProcesso(*m_pDatiGlobali, m_processi, this);
  // A negative result means no choice. The question comes after the choice, so cancelling the list
  // costs the operator no extra answer.
  if (scelto < 0 || !ModificheAbbandonate()) return;
  SelezionaProcesso(scelto);
  // Stored for OnInitialUpdate, which selects this index at the next start.
  FileImpostazioni(m_strFileImpostazioni)
      .Scrivi("SetUpCNC", "UltimoProcessoScelto", std::to_string(scelto));
}

void CPaginaSetup::TastoCopia(bool esporta) {
  if (!m_pProcesso) return;
  CFileSelection scelta(false, m_pDatiGlobali, this);
  scelta.setWindowTitle(
      mfc::ToQString(Testo(esporta ? kTitoloEsportazione : kTitoloImportazione).Str()));
  scelta.m_bSoloCartella = 1;
  if (scelta.DoModal() != mfc::IDOK) return;
  Esporta(esporta, scelta.GetPath());
}

// Runs the export, or the import when esporta is false. The empty check must precede the back()
// call below, which needs at least one character.
void CPaginaSetup::Esporta(bool esporta, const CString& cartella) {
  if (!m_pProcesso || cartella.IsEmpty()) return;
  CString conBarra = cartella;
  if (conBarra.Str().back() != '\\') conBarra += "\\";
  AttivaRisorse();
  if (esporta) {
    CDlgEsportaTabelle(conBarra, this).DoModal();
  } else {
    CDlgImportaTabelle(conBarra, this).DoModal();
  }
  // Undoes AttivaRisorse once the modal dialog has closed; the two calls must stay paired around
  // it.
  DisattivaRisorse();
}

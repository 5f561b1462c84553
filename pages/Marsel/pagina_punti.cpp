/*
 * Keeps a table of axis points that the operator can edit, teach from live positions and save,
 * and, when TipoProgramma is 0, runs it row by row on the motion server. m_tabella holds the cell
 * texts; the grid shows them and hands finished edits back. A run is a chain: EseguiLinea sends
 * one command, its completion reaches OnCompleteCommand, which posts a message, and event() takes
 * the next step. m_nLinea, the motion handle and the flags for stop, cancel, pending call and
 * modal cycle carry the state between steps.
 */
#include "pages/Marsel/pagina_punti.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/dlg_salva_file.h"
#include "hmibase/impostazioni.h"
#include "pages/common/lista_programmi.h"
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"

namespace {

constexpr const char* kStazione = "VelomarchStation";
constexpr unsigned kFormatoCella = 0x25 | 0x8000;
// Placeholder for UltimaPosizione when a row has just become the reading row: the first real
// position differs from it, so OnTimer writes that position even if the axis is standing still.
constexpr double kMaiRaggiunta = -999999.9998999404;
constexpr int kStringaCancella = 17, kStringaNuovo = 18, kStringaServo = 22,
              kStringaNonSalvato = 25, kStringaVirgola = 40, kStringaRifiutato = 41,
              kStringaNomeRifiutato = 42;

QString Q(const std::string& s) { return mfc::ToQString(s); }
std::string S(const QString& s) { return mfc::FromQString(s).Str(); }

// An empty result means the Windows path has no host mapping; SalvaPartProgram tests for that
// before it writes.
std::string Host(const std::string& windows) {
  const win32::MappedPath m = win32::MapWindowsPath(windows);
  return m.ok ? m.hostPath : std::string();
}

// The text is cut at 63 characters if the number is longer, so the buffer cannot overflow.
std::string Formato(const char* f, double v) {
  char t[64];
  std::snprintf(t, sizeof t, f, v);
  return t;
}

}  // namespace

CPaginaPunti::CPaginaPunti(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaPunti::~CPaginaPunti() {
  // The timer goes first, so that no tick reads axes while the handle and the folder watcher are
  // being released.
  m_timer.KillTimer(kTimerAggiorna);
  ChiudiHandle();
  m_pControllo.reset();
}

IVelomarch* CPaginaPunti::Server() const { return m_pDatiGlobali->m_pServer; }

// Column 0 holds the row numbers and the axes start at 1. With 3 axes the function is in column 4
// for type 1, and in column 6 for the other types, where two auxiliary columns come before it.
int CPaginaPunti::ColonnaFunzione() const {
  return static_cast<int>(m_assi.size()) + (m_nTipo == 1 ? 1 : 3);
}

bool CPaginaPunti::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  const std::string marsel = m_pDatiGlobali->m_strPathUtente.Str() + "Marsel.ini";
  // The type is read before anything else because the key captions, the column count and the grid
  // layout all depend on it.
  m_nTipo = static_cast<int>(
      NumeroIntero(FileImpostazioni(marsel).Leggi("Configurazione", "TipoProgramma", "0")));
  const bool esegue = m_nTipo == 0;
  std::vector<CString> didascalie;
  // One caption for each of the twelve keys, in key order. String 11 fills the positions of keys
  // that do nothing, which for a type that cannot run includes keys 2, 7, 8 and 9.
  for (int s : {1, esegue ? 2 : 11, 3, 4, 5, 6, esegue ? 7 : 11, esegue ? 8 : 11, esegue ? 9 : 11,
                11, 11, 11})
    didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  // Key positions count from 0 here while OnTasto counts from 1, so position 0 is key 1 and
  // position 6 is key 7.
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  if (esegue) {
    SetTastoColoreTesto(1, RGB(0, 255, 0));
    SetTastoColoreTesto(6, RGB(255, 0, 0));
    SetTastoColoreTesto(7, RGB(255, 255, 0));
    SetTastoColoreTesto(8, RGB(0, 255, 255));
  }
  // Must be set before OnInitialUpdate, which reads the last program's name from this file and
  // writes it back when it opens that program.
  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  OnInitialUpdate();
  return true;
}

void CPaginaPunti::LeggiConfigurazione() {
  FileImpostazioni marsel(m_pDatiGlobali->m_strPathUtente.Str() + "Marsel.ini");
  const auto leggi = [&](const std::string& s, const char* k, const char* d) {
    // Values from Marsel.ini are limited to 127 characters.
    return marsel.Leggi(s, k, d).substr(0, 127);
  };
  const long numero =
      std::clamp<long>(NumeroIntero(leggi("Configurazione", "NumeroAssi", "0")), 0, 64);
  m_assi.clear();
  for (long k = 1; k <= numero; ++k) {
    char sezione[16];
    std::snprintf(sezione, sizeof sezione, "Asse_%02ld", k);
    AssePunti a;
    a.Descrizione = leggi(sezione, "Descrizione", "");
    a.AsseFisico = leggi(sezione, "AsseFisico", "");
    m_assi.push_back(a);
  }
  // The default is "0", which is not empty, so the start and end calls are skipped only when the
  // file gives an empty value.
  m_strInizio = leggi("PartProgramINIZIO", "StringaLancio", "0");
  m_strFine = leggi("PartProgramFINE", "StringaLancio", "0");
  m_strCartella = m_pDatiGlobali->m_strPathPunti.Str();
  if (m_nTipo == 1) {
    FileImpostazioni sistema(m_pDatiGlobali->m_strPathUtente.Str() + "Sistema.txt");
    std::string cartella = sistema.Leggi("AbbinamentoDirectoryPP", "Base_Directory_PP", "-999");
    // "-999" marks a missing entry: the default is then used and also written back, so the file
    // shows the setting from then on.
    if (cartella == "-999") {
      cartella = m_pDatiGlobali->m_strPathPartProgramCNC.Str();
      sistema.Scrivi("AbbinamentoDirectoryPP", "Base_Directory_PP", cartella);
    }
    if (!cartella.empty() && cartella[0] == '%') {
      std::string sostituita;
      for (char c : cartella)
        sostituita += c == '%' ? m_pDatiGlobali->m_strPathDefault.Str() : std::string(1, c);
      cartella = sostituita;
    }
    if (!cartella.empty() && cartella.back() != '\\') cartella += '\\';
    m_strCartellaPP = cartella;
    m_strEstensione = sistema.Leggi("ParametriCNC", "EstensioneNomeFileProgrammi", "-999");
    if (m_strEstensione == "-999") {
      m_strEstensione = "PRG";
      sistema.Scrivi("ParametriCNC", "EstensioneNomeFileProgrammi", m_strEstensione);
    }
  }
  // One column per axis plus the function for type 1, or plus four for the other types: two
  // auxiliary columns, function and parameter. With 3 axes that makes 4 or 7.
  const int colonne = static_cast<int>(m_assi.size()) + (m_nTipo == 1 ? 1 : 4);
  m_tabella.Pulisci(colonne);
}

void CPaginaPunti::OnInitialUpdate() {
  LeggiConfigurazione();
  auto* etichetta = new QLabel("Programmi", this);
  etichetta->setGeometry(10, 10, 140, 18);
  m_pLista = new QListWidget(this);
  mfc::SetDlgCtrlID(m_pLista, kLista);
  m_pLista->setGeometry(10, 30, 140, 480);
  m_pLista->setSortingEnabled(true);
  connect(m_pLista, &QListWidget::itemDoubleClicked, this, [this] { ApriProgrammaSelezionato(); });
  auto* attivo = new QLabel("Programma attivo", this);
  attivo->setGeometry(10, 518, 140, 18);
  m_pProgramma = new QLineEdit(this);
  mfc::SetDlgCtrlID(m_pProgramma, kProgramma);
  m_pProgramma->setGeometry(10, 538, 140, 24);
  m_pProgramma->setReadOnly(true);

  m_pGriglia = new mfc::GridCtrl(this);
  mfc::SetDlgCtrlID(m_pGriglia, kGriglia);
  m_pGriglia->setGeometry(QRect(QPoint(158, 15), QPoint(900, 575)));
  m_pGriglia->SetTextEdit(true);
  m_pGriglia->SetEditable(false);
  // The text is remembered when an edit starts because a refused edit never reaches the table, and
  // the grid cell must then be put back to what it showed before.
  m_pGriglia->notifica = [this](int codice, int riga, int colonna) {
    if (codice == mfc::kNotificaInizioModifica) {
      m_strPrimaModifica = Cella(riga, colonna);
    } else if (codice == mfc::kNotificaFineModifica) {
      if (!ScriviCella(riga, colonna, m_pGriglia->GetItemText(riga, colonna).Str()))
        m_pGriglia->SetItemText(riga, colonna, CString(m_strPrimaModifica), kFormatoCella);
    }
  };
  PreparaGriglia();
  // The list has to be filled before the last program can be looked up in it.
  AggiornaListaProgrammi();
  const std::string ultimo =
      osservazione::Impostazione(m_fileImpostazioni, "Marsel", "StringaLancio", "", 127);
  if (!ultimo.empty()) {
    const QList<QListWidgetItem*> trovati = m_pLista->findItems(Q(ultimo), Qt::MatchFixedString);
    if (!trovati.isEmpty()) m_pLista->setCurrentItem(trovati.front());
  }
  // The watcher only posts a message; the list itself is refreshed later, in event().
  m_pControllo = std::make_unique<ControllaCartellaProgrammi>(
      Host(m_strCartella), [this] { mfc::PostMessage(this, kMsgCartella, 0, 0); });
  m_bLetturaAssi = false;
  m_timer.SetTimer(kTimerAggiorna, kPeriodoMs);
  // Loads the program selected just above. With nothing selected it returns at once and the table
  // stays empty.
  ApriProgrammaSelezionato();
}

// Row 0 and column 0 are fixed headings, so table and grid share the same indexes starting at 1.
// The column count comes from m_tabella, so LeggiConfigurazione must have run first.
void CPaginaPunti::PreparaGriglia() {
  const int n = static_cast<int>(m_assi.size());
  m_pGriglia->SetRowCount(punti::kRighe + 1);
  m_pGriglia->SetColumnCount(m_tabella.Colonne() + 1);
  m_pGriglia->SetFixedRowCount(1);
  m_pGriglia->SetFixedColumnCount(1);
  m_pGriglia->SetItemText(0, 0, CaricaStringa(12), kFormatoCella);
  m_pGriglia->SetColumnWidth(0, 50);
  for (int a = 0; a < n; ++a) {
    m_pGriglia->SetItemText(0, a + 1, CString(m_assi[static_cast<size_t>(a)].Descrizione),
                            kFormatoCella);
    m_pGriglia->SetColumnWidth(a + 1, m_nTipo == 1 ? (n == 2 ? 184 : 127) : 105);
  }
  if (m_nTipo == 1) {
    m_pGriglia->SetItemText(0, n + 1, CaricaStringa(15), kFormatoCella);
    m_pGriglia->SetColumnWidth(n + 1, n == 2 ? 300 : 287);
  } else {
    const int stringhe[4] = {13, 14, 15, 19}, larghezze[4] = {124, 90, 140, 105};
    for (int k = 0; k < 4; ++k) {
      m_pGriglia->SetItemText(0, n + 1 + k, CaricaStringa(stringhe[k]), kFormatoCella);
      m_pGriglia->SetColumnWidth(n + 1 + k, larghezze[k]);
    }
  }
  for (int c = 0; c <= m_tabella.Colonne(); ++c) m_pGriglia->SetItemReadOnly(0, c);
  for (int r = 1; r <= punti::kRighe; ++r) {
    m_pGriglia->SetItemText(r, 0, CString(std::to_string(r)), kFormatoCella);
    m_pGriglia->SetItemReadOnly(r, 0);
    MostraRiga(r);
    ColoraRiga(r, kNormale);
  }
}

void CPaginaPunti::MostraRiga(int riga) {
  // Blue text tells the operator that the grid can be edited, black that it cannot. AttivaGriglia
  // therefore redraws the rows after changing the flag.
  const QColor testo = m_bGrigliaAttiva ? QColor(0, 0, 255) : QColor(0, 0, 0);
  for (int c = 1; c <= m_tabella.Colonne(); ++c) {
    m_pGriglia->SetItemText(riga, c, CString(Cella(riga, c)), kFormatoCella);
    if (QTableWidgetItem* cella = m_pGriglia->item(riga, c)) cella->setForeground(testo);
  }
  m_pGriglia->RedrawRow(riga);
}

void CPaginaPunti::ColoraRiga(int riga, COLORREF colore) {
  // Callers may pass a row outside the table: after the last row has been sent, m_nLinea is kRighe
  // + 1, and Reset passes it as it is.
  if (riga < 1 || riga > punti::kRighe) return;
  for (int c = 1; c <= m_tabella.Colonne(); ++c) m_pGriglia->SetItemBkColour(riga, c, colore);
  m_pGriglia->RedrawRow(riga);
}

// ColoraRiga paints a row's columns alike, so column 1 speaks for the whole row.
COLORREF CPaginaPunti::ColoreRiga(int riga) const { return m_pGriglia->GetItemBkColour(riga, 1); }

// The format has no escape for ",": a cell holding one would shift the later cells on reload.
bool CPaginaPunti::ScriviCella(int riga, int colonna, const std::string& testo) {
  if (!punti::CellaAccettabile(testo)) {
    Messaggio(CaricaStringa(kStringaVirgola).Str());
    return false;
  }
  m_tabella.Imposta(riga, colonna, testo);
  return true;
}

void CPaginaPunti::Messaggio(const std::string& testo) {
  mfc::MessageBox(this, CString(testo), CString(kStazione), mfc::MB_OK | mfc::MB_ICONWARNING);
}

// ---- files ----

void CPaginaPunti::NuovoProgramma() {
  m_tabella.Pulisci(m_tabella.Colonne());
  for (int r = 1; r <= punti::kRighe; ++r) MostraRiga(r);
}

bool CPaginaPunti::CaricaProgramma(const std::string& percorso) {
  // The file is read into a separate table that replaces the current one only on success, so an
  // unreadable file leaves the points on screen untouched. A file that is read but holds no used
  // row is still shown, although the result is false.
  punti::Tabella letta(m_tabella.Colonne());
  if (!punti::Leggi(Host(percorso), letta)) return false;
  m_tabella = letta;
  for (int r = 1; r <= punti::kRighe; ++r) MostraRiga(r);
  return m_tabella.UltimaRiga() > 0;
}

bool CPaginaPunti::SalvaProgramma(const std::string& percorso) {
  return punti::Scrivi(Host(percorso), m_tabella);
}

// Writes the table as a part program that names the axes by their physical names. Only after a
// successful write are the other pages notified, so they do not react to a file that was not
// written.
void CPaginaPunti::SalvaPartProgram(const std::string& percorso) {
  std::vector<std::string> fisici;
  for (const AssePunti& a : m_assi) fisici.push_back(a.AsseFisico);
  const std::string host = Host(percorso);
  if (host.empty() ||
      !punti::ScriviTesto(host, punti::TestoPartProgram(m_tabella, fisici, ColonnaFunzione()))) {
    Messaggio(CaricaStringa(kStringaNonSalvato).Str());
    return;
  }
  for (CPagina* p : m_pDatiGlobali->m_arrayPagine)
    if (p) p->ChiamataDaAmbiente(2, 0, 0);
}

void CPaginaPunti::AggiornaListaProgrammi() {
  RiempiListaProgrammi(m_pLista, CString(m_strCartella), ".TCH", false);
}

void CPaginaPunti::ApriProgrammaSelezionato() {
  QListWidgetItem* voce = m_pLista->currentItem();
  if (!voce) return;
  const std::string nome = S(voce->text());
  m_pProgramma->setText(Q(nome));
  // Remembered so that OnInitialUpdate can select and open the same program the next time the page
  // is created.
  FileImpostazioni(m_fileImpostazioni).Scrivi("Marsel", "StringaLancio", nome);
  // Salva proposes this name in its dialog.
  m_strNome = nome;
  CaricaProgramma(m_strCartella + nome);
}

void CPaginaPunti::Salva() {
  CDlgSalvaFile dialogo(this);
  dialogo.Nome = m_strNome;
  AttivaRisorse();
  const int risposta = dialogo.DoModal();
  DisattivaRisorse();
  if (risposta != mfc::IDOK || dialogo.Nome.empty()) return;
  const std::string nome = dialogo.Nome;
  // A name that would reach outside the points folder is refused.
  if (nome.find_first_of("\\/:") != std::string::npos || nome.find("..") != std::string::npos) {
    Messaggio(CaricaStringa(kStringaNomeRifiutato).Str() + nome);
    return;
  }
  const std::string punti = m_strCartella + nome;
  if (m_nTipo == 1) {
    const std::string pp = m_strCartellaPP + punti::NomePartProgram(nome, m_strEstensione);
    // Folders that coincide and a name without ".TCH": the part program would overwrite the
    // point program.
    if (Maiuscolo(pp) == Maiuscolo(punti)) {
      Messaggio(CaricaStringa(kStringaNonSalvato).Str());
      return;
    }
    SalvaProgramma(punti);
    SalvaPartProgram(pp);
  } else {
    SalvaProgramma(punti);
  }
  update();
}

void CPaginaPunti::Cancella() {
  QListWidgetItem* voce = m_pLista->currentItem();
  if (!voce) return;
  const std::string nome = S(voce->text());
  CString domanda;
  domanda.Format(CaricaStringa(kStringaCancella).Str().c_str(), nome.c_str());
  if (mfc::MessageBox(this, domanda, CString(kStazione),
                      mfc::MB_YESNO | mfc::MB_ICONWARNING | mfc::MB_DEFBUTTON2) != mfc::IDYES)
    return;
  // With an error code the removal does not throw when the file is missing or locked. The list is
  // not touched here; it is refilled when the folder watcher reports a change.
  std::error_code errore;
  std::filesystem::remove(Host(m_strCartella + nome), errore);
}

void CPaginaPunti::Nuovo() {
  if (mfc::MessageBox(this, CaricaStringa(kStringaNuovo), CString(kStazione),
                      mfc::MB_YESNO | mfc::MB_ICONWARNING | mfc::MB_DEFBUTTON2) == mfc::IDYES)
    NuovoProgramma();
}

// ---- the grid ----

void CPaginaPunti::AttivaGriglia(bool attiva) {
  if (m_bGrigliaAttiva == attiva) return;
  // Leaving the grid while positions are being read puts the row's earlier texts back, since the
  // live values were never confirmed.
  if (!attiva && m_bLetturaAssi) {
    m_bLetturaAssi = false;
    RipristinaLineaLettura();
  }
  m_bGrigliaAttiva = attiva;
  m_pGriglia->SetEditable(attiva);
  m_bLetturaAssi = false;
  SetTastoStringa(0, CaricaStringa(attiva ? 23 : 1));
  SetTastoStringa(2, CaricaStringa(attiva ? 16 : 3));
  SetTastoStringa(4, CaricaStringa(attiva ? 16 : 5));
  SetTastoStringa(9, CaricaStringa(attiva ? 10 : 11));
  for (int r = 1; r <= punti::kRighe; ++r) MostraRiga(r);
}

// Only the axis cells are put back; live reading does not write to the other columns.
void CPaginaPunti::RipristinaLineaLettura() {
  for (size_t a = 0; a < m_assi.size(); ++a)
    m_tabella.Imposta(m_nRigaLettura, static_cast<int>(a) + 1, m_assi[a].TestoSalvato);
  MostraRiga(m_nRigaLettura);
}

// Makes a row the reading row and saves its axis texts first, so that RipristinaLineaLettura can
// undo the live values. Call it before anything is written to the row.
void CPaginaPunti::CambiaLineaLettura(int riga) {
  m_nRigaLettura = std::clamp(riga, 1, punti::kRighe);
  for (size_t a = 0; a < m_assi.size(); ++a) {
    m_assi[a].TestoSalvato = Cella(m_nRigaLettura, static_cast<int>(a) + 1);
    m_assi[a].UltimaPosizione = kMaiRaggiunta;
  }
}

void CPaginaPunti::LetturaAssiOnOff() {
  // Switching off with the key keeps the positions last read in the row. This is how the operator
  // accepts them; moving to another row or leaving the grid restores the old texts instead.
  if (m_bLetturaAssi) {
    m_bLetturaAssi = false;
    SetTastoStringa(9, CaricaStringa(10));
    return;
  }
  const int fuoco = m_pGriglia->GetFocusCell().first;
  // Without a focused data row the reading starts on row 1.
  CambiaLineaLettura(fuoco >= 1 ? fuoco : 1);
  m_bLetturaAssi = true;
  SetTastoStringa(9, CaricaStringa(m_nTipo == 0 ? 21 : 26));
}

void CPaginaPunti::Somma() {
  const QList<QTableWidgetSelectionRange> intervalli = m_pGriglia->selectedRanges();
  // Works on a single block within one column; any other selection is ignored without a message.
  if (intervalli.size() != 1 || intervalli[0].leftColumn() != intervalli[0].rightColumn()) return;
  const QTableWidgetSelectionRange r = intervalli[0];
  if (r.leftColumn() < 1 || r.topRow() < 1) return;
  CDlgIncremento dialogo(this);
  AttivaRisorse();
  const int risposta = dialogo.DoModal();
  DisattivaRisorse();
  if (risposta != mfc::IDOK) return;
  for (int riga = r.topRow(); riga <= r.bottomRow(); ++riga) {
    double v = 0.0;
    // A cell that is not a number counts as 0. With an increment of 0.25, "12.5" becomes "12.750"
    // and an empty cell becomes "0.250".
    if (!osservazione::NumeroDigitato(Cella(riga, r.leftColumn()), &v)) v = 0.0;
    m_tabella.Imposta(riga, r.leftColumn(), Formato("%.3lf", v + dialogo.Incremento));
    MostraRiga(riga);
  }
}

// False without a server or when the call does not return S_OK. Callers then skip that axis and
// leave its cell as it was.
bool CPaginaPunti::LeggiPosizione(const AssePunti& asse, double* valore) {
  IVelomarch* server = Server();
  int errore = 0;
  return server && server->ReadAxisRegister(1, com::BSTR::FromCp1252(asse.AsseFisico), 0, 0, valore,
                                            &errore) == com::S_OK;
}

// Positions in the C locale, never with a ",".
std::string CPaginaPunti::TestoPosizione(double valore) const {
  // 12.5 gives "12.500" for type 1 and "12.5" for the others.
  return Formato(m_nTipo == 1 ? "%.3lf" : "%g", valore);
}

void CPaginaPunti::OnTimer() {
  if (!m_bAttiva || !Server()) return;
  if (m_bLetturaAssi) {
    const int fuoco = m_pGriglia->GetFocusCell().first;
    bool cambiata = false;
    // The focus has moved: the old row gets its saved texts back before the new row's texts are
    // saved, because both steps share m_nRigaLettura and TestoSalvato.
    if (fuoco >= 1 && fuoco != m_nRigaLettura) {
      RipristinaLineaLettura();
      CambiaLineaLettura(fuoco);
      cambiata = true;
    }
    bool scritta = false;
    for (size_t a = 0; a < m_assi.size(); ++a) {
      double v = 0.0;
      if (!LeggiPosizione(m_assi[a], &v)) continue;
      // Cells are rewritten only when a position changes, which avoids redrawing the row on each
      // tick while the axes stand still.
      if (cambiata || v != m_assi[a].UltimaPosizione) {
        m_tabella.Imposta(m_nRigaLettura, static_cast<int>(a) + 1, TestoPosizione(v));
        m_assi[a].UltimaPosizione = v;
        scritta = true;
      }
    }
    if (scritta) MostraRiga(m_nRigaLettura);
  }
  if (m_nTipo == 1) {
    double v = 0.0;
    int errore = 0;
    Server()->ReadIO(2, com::BSTR(""), 6, 1, 1, &v, &errore);
    const int ingresso = static_cast<int>(v);
    // Only a change of the input switches the grid. Between changes key 5 can still toggle it
    // without the next tick undoing that.
    if (ingresso != m_nIngressoGriglia) {
      m_nIngressoGriglia = ingresso;
      AttivaGriglia(ingresso != 0);
    }
  }
}

// Stores the current positions in the focused row and moves the focus one row down, ready for the
// next point. On the last row the point is stored and the focus stays.
void CPaginaPunti::ApprendiPunto() {
  if (!m_bGrigliaAttiva) return;
  int riga = m_pGriglia->GetFocusCell().first;
  if (riga < 1) riga = 1;
  const auto apprendi = [this](int r) {
    for (size_t a = 0; a < m_assi.size(); ++a) {
      double v = 0.0;
      if (!LeggiPosizione(m_assi[a], &v)) continue;
      m_tabella.Imposta(r, static_cast<int>(a) + 1, Formato("%.3lf", v));
      m_assi[a].UltimaPosizione = v;
    }
    MostraRiga(r);
  };
  apprendi(riga);
  if (riga >= punti::kRighe) return;
  // During live reading the next row becomes the reading row. Its own texts are saved before
  // positions overwrite them, so they can still be restored later.
  if (m_bLetturaAssi) {
    for (size_t a = 0; a < m_assi.size(); ++a)
      m_assi[a].TestoSalvato = Cella(riga + 1, static_cast<int>(a) + 1);
    apprendi(riga + 1);
  }
  // Keeping this equal to the new focus row stops OnTimer from seeing a row change and putting old
  // texts back over the point just learned.
  m_nRigaLettura = riga + 1;
  m_pGriglia->SetFocusCell(riga + 1, 1);
}

// ---- keys and the run ----

void CPaginaPunti::OnTasto(int tasto) {
  const bool esegue = m_nTipo == 0;
  switch (tasto) {
    case 1:
      m_bGrigliaAttiva ? Somma() : ApriProgrammaSelezionato();
      break;
    case 2:
      if (esegue) Run();
      break;
    case 3:
      m_bGrigliaAttiva ? AttivaGriglia(false) : Salva();
      break;
    case 4:
      Cancella();
      break;
    case 5:
      AttivaGriglia(!m_bGrigliaAttiva);
      break;
    case 6:
      Nuovo();
      break;
    case 7:
      // The stop is only noted. The command in progress finishes, and EseguiLinea halts before
      // sending the next row; key 2 then resumes from there.
      if (esegue) m_bStop = true;
      break;
    case 8:
      if (esegue) Reset();
      break;
    case 9:
      if (esegue) StartLinea();
      break;
    case 10:
      if (m_bGrigliaAttiva) LetturaAssiOnOff();
      break;
    default:
      break;
  }
}

// Servo on only on an answer: the status starts at 0 and the call must succeed.
bool CPaginaPunti::ServoOn() {
  IVelomarch* server = Server();
  int stato = 0, campioni = 0;
  double tempo = 0.0, altro = 0.0;
  if (server && server->GetInformations(&stato, &campioni, &tempo, &altro) == com::S_OK &&
      (stato & 1) != 0)
    return true;
  mfc::AfxMessageBox(CaricaStringa(kStringaServo), mfc::MB_OK);
  return false;
}

// Any earlier handle is closed first, so at most one is held. If opening fails m_nHandle stays
// negative, which means no handle.
void CPaginaPunti::ApriHandle() {
  ChiudiHandle();
  int errore = 0, handle = -1;
  if (IVelomarch* server = Server()) {
    if (server->OpenHandleAxes(&handle, &errore) == com::S_OK && errore == 0) m_nHandle = handle;
  }
}

void CPaginaPunti::ChiudiHandle() {
  // Makes repeated calls harmless: each path that ends a run may call this without checking
  // whether another already did.
  if (m_nHandle < 0) return;
  int errore = 0;
  if (IVelomarch* server = Server()) server->CloseHandleAxes(m_nHandle, &errore);
  m_nHandle = -1;
}

void CPaginaPunti::Run() {
  m_bAnnulla = false;
  if (!ServoOn()) return;
  ApriHandle();
  m_bFineInviata = m_bAnnulla = m_bChiamataSospesa = false;
  // After a stop the run goes on from m_nLinea, the row that was held back. m_bCicloModale is left
  // alone on this path, so a modal cycle begun before the stop still applies to the rows that
  // follow.
  if (m_bStop) {
    m_bStop = false;
    EseguiLinea(m_nLinea);
    return;
  }
  m_bCicloModale = false;
  if (!m_strInizio.empty()) {
    // A negative number asks for the start call first and the row afterwards, so -1 means start
    // call, then row 1.
    EseguiLinea(-1);
  } else {
    m_nLinea = 1;
    EseguiLinea(1);
  }
}

void CPaginaPunti::StartLinea() {
  m_bAnnulla = false;
  if (!ServoOn()) return;
  CDlgLineaPartenza dialogo(this);
  AttivaRisorse();
  const int risposta = dialogo.DoModal();
  DisattivaRisorse();
  if (risposta == mfc::IDOK) {
    ApriHandle();
    m_nLinea = dialogo.Linea;
    m_bStop = m_bFineInviata = m_bAnnulla = m_bChiamataSospesa = m_bCicloModale = false;
    // Starting at row 5 with a start call passes -5: EseguiLinea sends the call, sets m_nLinea to
    // 5, and the completion brings row 5.
    EseguiLinea(m_strInizio.empty() ? m_nLinea : -m_nLinea);
  }
  update();
}

void CPaginaPunti::Reset() {
  if (IVelomarch* server = Server()) server->SystemCommand(3);
  m_bStop = m_bFineInviata = m_bChiamataSospesa = m_bCicloModale = false;
  // The handle is not closed here. The flag makes the next completion, or an EseguiLinea already
  // posted, close it.
  m_bAnnulla = true;
  ColoraRiga(m_nLinea, kNormale);
  // m_nLinea is the next row to send, so the row being executed is the one before it.
  if (m_nLinea > 1) ColoraRiga(m_nLinea - 1, kNormale);
}

// A refused command stops the run: no completion would ever come for it.
bool CPaginaPunti::Invia(const char* comando, const std::string& parametri, int linea) {
  IVelomarch* server = Server();
  int errore = 0;
  const com::HRESULT esito =
      server ? server->CommandMotionAxes(m_nHandle, com::BSTR(comando),
                                         com::BSTR::FromCp1252(parametri), kNotifica, &errore, -1)
             : com::S_FALSE;
  if (esito == com::S_OK && errore == 0) return true;
  if (linea >= 1) ColoraRiga(linea, kFermata);
  m_bFineInviata = m_bChiamataSospesa = m_bCicloModale = false;
  ChiudiHandle();
  CString testo;
  testo.Format(CaricaStringa(kStringaRifiutato).Str().c_str(), linea, errore);
  Messaggio(testo.Str());
  return false;
}

// Takes one step of the run and returns without waiting. Cancel, start call and finished end call
// are handled first; then the row is sent as a move if it has axis values, else as an auxiliary
// write, else as a function call. A row with none of these ends the program, even if its parameter
// cell is filled.
void CPaginaPunti::EseguiLinea(int n) {
  const auto precedente = [&](COLORREF colore) {
    if (n >= 2) ColoraRiga(n - 1, colore);
  };
  if (m_bAnnulla) {
    m_bChiamataSospesa = m_bCicloModale = m_bFineInviata = false;
    ChiudiHandle();
    return;
  }
  if (n < 0) {
    m_bChiamataSospesa = m_bCicloModale = m_bFineInviata = false;
    m_strChiamata = "," + m_strInizio;
    if (Invia("CAL", m_strChiamata, 0)) m_nLinea = -n;
    return;
  }
  // The end call has completed, so only the handle is left to close.
  if (m_bFineInviata) {
    m_bChiamataSospesa = m_bCicloModale = m_bFineInviata = false;
    ChiudiHandle();
    return;
  }
  std::string assi;
  for (size_t a = 0; a < m_assi.size(); ++a) {
    const std::string& cella = Cella(n, static_cast<int>(a) + 1);
    // An empty cell leaves its axis out of the command. With axes X and Y and cells "10" and
    // empty, the list is "X,10".
    if (cella.empty()) continue;
    if (!assi.empty()) assi += ",";
    assi += m_assi[a].AsseFisico + "," + cella;
  }
  const std::string aux = Cella(n, ColonnaAux()), valore = Cella(n, ColonnaAux() + 1);
  const std::string funzione = Cella(n, ColonnaFunzione()),
                    parametro = Cella(n, ColonnaParametro());
  // The function part: true when a call was prepared.
  const auto preparaChiamata = [&]() {
    if (!funzione.empty()) {
      std::string f = funzione;
      if (f.size() == 3 && f[0] == 'G') {
        f += ".pp";
        if (funzione == "G80") {
          m_bCicloModale = false;
          return false;
        }
        m_bCicloModale = true;
        m_strCiclo = f;
        m_strParametriCiclo = parametro;
      }
      m_strChiamata = "," + f + (parametro.empty() ? "" : ":" + parametro);
      return true;
    }
    if (m_bCicloModale) {
      m_strChiamata = "," + m_strCiclo;
      if (!parametro.empty())
        m_strChiamata += ":" + parametro;
      else if (!m_strParametriCiclo.empty())
        m_strChiamata += ":" + m_strParametriCiclo;
      return true;
    }
    return false;
  };
  // The row is coloured and m_nLinea advanced only once the server has accepted the command. From
  // then until its completion, the executing row is m_nLinea - 1.
  const auto inviata = [&](const char* comando, const std::string& parametri) {
    if (!Invia(comando, parametri, n)) return;
    precedente(kNormale);
    ColoraRiga(n, kInEsecuzione);
    ++m_nLinea;
  };
  if (!assi.empty()) {
    std::string parametri = "10000000:" + assi;
    if (!aux.empty() && !valore.empty()) parametri += ":" + aux + "," + valore;
    // The call must wait for the move to finish, so it is only marked as pending here;
    // OnCompleteCommand has it sent when the move completes.
    if (preparaChiamata()) m_bChiamataSospesa = true;
    // Tested before sending and before m_nLinea advances, so a later Run prepares this same row
    // again from its current cells.
    if (m_bStop) {
      precedente(kFermata);
      return;
    }
    inviata("MOV", parametri);
    return;
  }
  if (!aux.empty() && !valore.empty()) {
    if (preparaChiamata()) m_bChiamataSospesa = true;
    if (m_bStop) {
      precedente(kFermata);
      return;
    }
    inviata("SDO", aux + "," + valore);
    return;
  }
  if (!funzione.empty()) {
    if (funzione == "G80") {
      m_bCicloModale = false;
      precedente(kAttesa);
      return;
    }
    preparaChiamata();
    if (m_bStop) {
      precedente(kAttesa);
      return;
    }
    inviata("CAL", m_strChiamata);
    return;
  }
  precedente(kNormale);
  // Set before the end call is sent: Invia clears it on refusal, and on completion it tells
  // EseguiLinea to close instead of reading another row.
  m_bFineInviata = true;
  m_bCicloModale = m_bChiamataSospesa = false;
  if (!m_strFine.empty())
    Invia("CAL", "," + m_strFine, 0);
  else
    ChiudiHandle();
}

void CPaginaPunti::ChiudiMovimento() {
  m_bChiamataSospesa = m_bCicloModale = false;
  ChiudiHandle();
}

void CPaginaPunti::OnCompleteCommand(CString messaggio, int, int p2, int, VARIANT*) {
  if (messaggio.Str() != "CommandMotionAxes") return;
  // Tested before p2, so after a cancel any motion completion leads to closing the handle.
  if (m_bAnnulla) {
    mfc::PostMessage(this, kMsgChiudi, 0, 0);
    return;
  }
  if (p2 != kNotifica) return;
  if (m_bChiamataSospesa) {
    // Cleared before posting, so the completion of the call itself moves on to the next row
    // instead of sending the call again.
    m_bChiamataSospesa = false;
    mfc::PostMessage(this, kMsgChiamata, 0, 0);
  } else {
    mfc::PostMessage(this, kMsgLinea, 0, 0);
  }
}

void CPaginaPunti::Evento(short codice, CString messaggio, double) {
  if (codice == 1 && messaggio.Str() == "APPRENDI_PUNTO")
    mfc::PostMessage(this, kMsgApprendi, 0, 0);
  // Only marks the run as cancelled; the handle is closed at the next completion or EseguiLinea
  // step.
  if (codice == 5) m_bAnnulla = true;
}

bool CPaginaPunti::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind()) {
    switch (static_cast<mfc::MessageEvent*>(e)->Message()) {
      case kMsgCartella:
        AggiornaListaProgrammi();
        return true;
      case kMsgLinea:
        EseguiLinea(m_nLinea);
        return true;
      case kMsgChiamata:
        // m_nLinea was already advanced when the move was accepted, so the call belongs to the row
        // before it, which is coloured and reported if the call is refused.
        Invia("CAL", m_strChiamata, m_nLinea - 1);
        return true;
      case kMsgChiudi:
        ChiudiMovimento();
        return true;
      case kMsgApprendi:
        ApprendiPunto();
        return true;
      default:
        break;
    }
  }
  return CPagina::event(e);
}

// ---- dialogs ----

void CDlgCampo::BuildForm() {
  SetFormSize(160, 60, titolo_);
  AddStatic(0, etichetta_, 7, 9, 50, 10);
  AddEdit(kCampo, 60, 7, 90, 14);
  AddButton(mfc::IDOK, "OK", 20, 38, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 90, 38, 50, 14, false);
}

QLineEdit* CDlgCampo::Campo() const { return Item<QLineEdit>(kCampo); }

bool CDlgCampo::OnInitDialog() {
  Campo()->setText(Q(Iniziale()));
  return true;
}

void CDlgCampo::OnOK() {
  // When Accetta refuses the text the dialog simply stays open for correction.
  if (Accetta(S(Campo()->text()))) EndDialog(mfc::IDOK);
}

std::string CDlgIncremento::Iniziale() const { return Formato("%g", Incremento); }

bool CDlgIncremento::Accetta(const std::string& testo) {
  return osservazione::NumeroDigitato(testo, &Incremento);
}

// Accepts whole numbers from 1 to kRighe, with spaces around them allowed: " 12 " gives 12, while
// "0" and "abc" are refused. Linea changes only on success.
bool CDlgLineaPartenza::Accetta(const std::string& testo) {
  bool ok = false;
  const int linea = Q(testo).trimmed().toInt(&ok);
  if (!ok || linea < 1 || linea > punti::kRighe) return false;
  Linea = linea;
  return true;
}

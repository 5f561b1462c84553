/*
 * Shows a list of globals from a file in a grid of four columns and keeps the value column up to
 * date from the server. OnInitialUpdate builds the grid, loads the file chosen last and starts the
 * refresh. Whether anything can be changed is fixed there by the setting Apri: without it keys and
 * edit notices are ignored. An edit stops the refresh, and finishing one in the value column sends
 * the number to the server. The grid's cells are the only copy of the list, so loading, sorting,
 * clearing and saving all work on them.
 */
#include "pages/Wendrix/pagina_globali.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hmibase/comandi_testa.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "pages/common/griglia_osservazione.h"
#include "platform/mfc/device_context.h"
#include "platform/mfc/messages.h"

namespace {

constexpr int kColonne = 4;
constexpr unsigned kCentrato = mfc::DT_CENTER | mfc::DT_VCENTER | mfc::DT_SINGLELINE;
constexpr unsigned kSinistra = mfc::DT_LEFT | mfc::DT_VCENTER | mfc::DT_SINGLELINE;
// The texts of the list files are read into 128 bytes, as the profile functions read them.
constexpr size_t kMassimoTesto = 127;
constexpr int kStringaConferma = 16, kStringaNonNumero = 40, kStringaErroreServer = 42;

std::string Leggi(const FileImpostazioni& file, const std::string& sezione, const char* chiave,
                  const char* predefinito) {
  return file.Leggi(sezione, chiave, predefinito).substr(0, kMassimoTesto);
}

// Pads to three digits: 7 gives Globale_007. The same k is the row in the grid.
std::string Sezione(int k) {
  char nome[32];
  std::snprintf(nome, sizeof nome, "Globale_%03d", k);
  return nome;
}

// A value as the page shows it: a whole number without decimals, else three.
std::string TestoValore(double v) {
  char testo[64];
  // 5.0 shows as 5 and 2.5 as 2.500. Infinity equals its own trunc, so isfinite is what keeps it
  // out of the first branch. snprintf cuts a number longer than the buffer.
  if (std::isfinite(v) && v == std::trunc(v))
    std::snprintf(testo, sizeof testo, "%.0f", v);
  else
    std::snprintf(testo, sizeof testo, "%.3f", v);
  return testo;
}

}  // namespace

void CGrigliaGlobali::SortColumnItems(int colonna, bool ascendente) {
  // Selection and focus are held by position and would point at other globals once the rows have
  // moved.
  SetSelectedRange(-1, -1, -1, -1);
  SetFocusCell(-1, -1);
  // Only the rows down to the first without a number.
  int ultima = 0;
  // With numbers in rows 1 to 5 and 7, ultima ends at 5 and row 7 keeps its place. The bound is
  // tested before the cell is read.
  while (ultima + 1 < rowCount() && ultima < CPaginaGlobali::kRighe &&
         GetItemText(ultima + 1, 0).GetLength() > 0)
    ++ultima;
  // Number and value are compared as numbers; as text, 10 would come before 9.
  if (colonna == 0 || colonna == 3)
    SortNumericItems(colonna, ascendente, 1, ultima);
  else
    SortTextItems(colonna, ascendente, 1, ultima);
}

// Quicksort on whole rows between low and high, both included; high -1 means the last row. It
// returns false for a wrong column or fewer than two rows, where nothing needs moving.
bool CGrigliaGlobali::SortNumericItems(int colonna, bool ascendente, int low, int high) {
  if (colonna < 0 || colonna >= columnCount()) return false;
  if (high == -1) high = rowCount() - 1;
  if (low >= high) return false;
  const auto valore = [&](int r) { return NumeroDecimale(GetItemText(r, colonna).Str()); };
  const auto prima = [ascendente](double a, double b) { return ascendente ? a < b : a > b; };
  // Kept as a value, not a row, because the middle row may itself be swapped. Ascending 3, 1, 2
  // has the middle value 1: the first swap gives 1, 3, 2, and the call for the last two rows gives
  // 1, 2, 3.
  const double medio = valore((low + high) / 2);
  int lo = low, hi = high;
  while (lo <= hi) {
    while (lo < high && prima(valore(lo), medio)) ++lo;
    while (hi > low && prima(medio, valore(hi))) --hi;
    if (lo <= hi) {
      // Rows with equal values are not exchanged, but both indices still advance, so duplicates
      // cannot stall the loop.
      if (valore(lo) != valore(hi)) SwapRows(lo, hi);
      ++lo;
      --hi;
    }
  }
  if (low < hi) SortNumericItems(colonna, ascendente, low, hi);
  if (lo < high) SortNumericItems(colonna, ascendente, lo, high);
  return true;
}

CPaginaGlobali::CPaginaGlobali(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo) {}

// All twelve keys start with string 11; OnInitialUpdate replaces the first three only when editing
// is allowed.
std::vector<int> CPaginaGlobali::StringheTasti() const { return std::vector<int>(12, 11); }

void CPaginaGlobali::OnInitialUpdate() {
  m_griglia = new CGrigliaGlobali(this);
  osservazione::PreparaGriglia(m_griglia, kIdGriglia, QRect(QPoint(10, 10), QPoint(903, 575)),
                               RGB(192, 255, 192));
  m_griglia->SetTextEdit(true);
  m_griglia->SetListMode(true);
  m_griglia->notifica = [this](int codice, int riga, int colonna) {
    Notifica(codice, riga, colonna);
  };
  // Row 0 holds the headings, so the globals take rows 1 to kRighe.
  m_griglia->SetRowCount(kRighe + 1);
  m_griglia->SetColumnCount(kColonne);
  m_griglia->SetFixedRowCount(1);
  m_griglia->SetFixedColumnCount(0);
  ImpostaGriglia();

  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  m_bModifica =
      NumeroIntero(osservazione::Impostazione(m_fileImpostazioni, "Wendrix", "Apri", "0")) != 0;
  // -999 stands for a missing entry and leads to Globali.GLB in the user folder.
  const std::string percorso =
      Leggi(FileImpostazioni(m_fileImpostazioni), "Wendrix", "FileName", "-999");
  if (m_bModifica) {
    SetTastoStringa(0, CaricaStringa(1));
    SetTastoStringa(1, CaricaStringa(2));
    SetTastoStringa(2, CaricaStringa(3));
  }
  m_griglia->SetEditable(m_bModifica);
  CaricaFileGlobali(percorso != "-999" ? percorso
                                       : m_pDatiGlobali->m_strPathUtente.Str() + "Globali.GLB");
  AvviaAggiornamento();
}

void CPaginaGlobali::ImpostaGriglia() {
  const int larghezze[kColonne] = {100, 155, 495, 120};
  const unsigned formati[kColonne] = {kCentrato, kSinistra, kSinistra, kCentrato};
  for (int c = 0; c < kColonne; ++c) {
    m_griglia->SetColumnWidth(c, larghezze[c]);
    osservazione::ScriviCentrata(*m_griglia, 0, c, CaricaStringa(12 + c));
    // Writing each cell's own text back is how the alignment gets set without losing the content.
    for (int r = 1; r <= kRighe; ++r)
      m_griglia->SetItemText(r, c, m_griglia->GetItemText(r, c), formati[c]);
  }
}

void CPaginaGlobali::PulisciGriglia() {
  // The counts, the fixed row, the headings and the alignments are all set up again after this.
  m_griglia->DeleteAllItems();
  m_griglia->SetRowCount(kRighe + 1);
  m_griglia->SetColumnCount(kColonne);
  m_griglia->SetFixedRowCount(1);
  m_griglia->SetFixedColumnCount(0);
  ImpostaGriglia();
}

// Writes only the rows it finds in the file and does not clear the others, so Apri empties the
// grid first.
void CPaginaGlobali::CaricaFileGlobali(const std::string& percorso) {
  FileImpostazioni file(percorso);
  m_numeroGlobali =
      static_cast<int>(NumeroIntero(Leggi(file, "NumeroGlobali", "NumeroGlobali", "0")));
  // A file may announce more than kRighe globals; the surplus is not read, while m_numeroGlobali
  // keeps the announced count.
  for (int k = 1; k <= std::min(m_numeroGlobali, kRighe); ++k) {
    const std::string sezione = Sezione(k);
    const std::string numero = Leggi(file, sezione, "Numero", "");
    // A section without a positive number leaves its row empty instead of closing the gap:
    // sections 1 and 3 fill rows 1 and 3.
    if (NumeroIntero(numero) <= 0) continue;
    m_griglia->SetItemText(k, 0, CString(numero), kCentrato);
    m_griglia->SetItemText(k, 1, CString(Leggi(file, sezione, "Nome", "")), kSinistra);
    m_griglia->SetItemText(k, 2, CString(Leggi(file, sezione, "Descrizione", "")), kSinistra);
    m_griglia->SetItemText(k, 3, CString(), kCentrato);
  }
  m_griglia->scrollToTop();
  m_griglia->viewport()->update();
}

void CPaginaGlobali::SalvaFileGlobali(const std::string& percorso) {
  FileImpostazioni file(percorso);
  file.Rinvia();
  // Empty rows are written too, so that entries left in an existing file are overwritten; loading
  // skips them again. The values are left out, as they come from the server.
  for (int k = 1; k <= kRighe; ++k) {
    const std::string sezione = Sezione(k);
    file.Scrivi(sezione, "Numero", m_griglia->GetItemText(k, 0).Str());
    file.Scrivi(sezione, "Nome", m_griglia->GetItemText(k, 1).Str());
    file.Scrivi(sezione, "Descrizione", m_griglia->GetItemText(k, 2).Str());
  }
  file.Scrivi("NumeroGlobali", "NumeroGlobali", std::to_string(kRighe));
  file.Salva();
}

// Only the rows on screen are read, whatever the length of the list.
void CPaginaGlobali::Aggiorna() {
  IVelomarch* server = Server();
  const mfc::CellRange visibili = m_griglia->GetVisibleNonFixedCellRange();
  for (int r = visibili.minRow; r <= visibili.maxRow; ++r) {
    const int n = osservazione::NumeroRiga(*m_griglia, r);
    std::string testo;
    // A row without a number gets an empty text, so no old value stays beside it.
    if (n >= 1) {
      const LetturaGlobale lettura = LeggiGlobaleErrore(server, n);
      // An answer without a value leaves the cell as it is.
      if (lettura.errore == 0 && !lettura.letto) continue;
      testo = lettura.errore != 0 ? "Error" : TestoValore(lettura.valore);
    }
    m_griglia->SetItemText(r, 3, CString(testo), kCentrato);
    m_griglia->RedrawCell(r, 3);
  }
}

void CPaginaGlobali::Notifica(int codice, int riga, int colonna) {
  if (!m_bModifica) return;
  if (codice == mfc::kNotificaInizioModifica) {
    // The refresh would overwrite the cell being edited.
    FermaAggiornamento();
  } else if (codice == mfc::kNotificaFineModifica) {
    // Sent before the refresh starts again, so the next reading already follows the write. Edits
    // in the other columns stay in the grid until Salva.
    if (colonna == 3) ScriviValore(riga);
    AvviaAggiornamento();
  }
}

// Only a number typed whole is written; anything else is said on the message line and the
// next refresh shows the global's value again.
void CPaginaGlobali::ScriviValore(int riga) {
  const int n = osservazione::NumeroRiga(*m_griglia, riga);
  if (n < 1) return;
  const std::string testo = m_griglia->GetItemText(riga, 3).Str();
  double valore = 0.0;
  if (!osservazione::NumeroDigitato(testo, &valore)) {
    osservazione::Messaggio(m_pDatiGlobali,
                            CaricaStringa(kStringaNonNumero).Str() + " \"" + testo + "\"");
    return;
  }
  // A result other than 0 is reported: error 5 on global 12 ends the message with "12: 5".
  const int errore = ScriviGlobale(Server(), n, valore);
  if (errore != 0)
    osservazione::Messaggio(m_pDatiGlobali, CaricaStringa(kStringaErroreServer).Str() + " " +
                                                std::to_string(n) + ": " + std::to_string(errore));
}

void CPaginaGlobali::Apri() {
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  CFileSelection scelta(false, m_pDatiGlobali);
  scelta.AddFileType("Globals file (*.GLB)|.GLB");
  scelta.AddFileType("Tutti i file (*.*)|*.*");
  // Set before DoModal, whose own event loop could deliver another key press. The flag lies in the
  // shared data and is cleared after both OK and cancel.
  m_pDatiGlobali->m_bDialogoAperto = true;
  if (scelta.DoModal() == mfc::IDOK) {
    const std::string percorso = scelta.GetPathName().Str();
    PulisciGriglia();
    CaricaFileGlobali(percorso);
    // Remembered for the next start, and only after a choice was confirmed; Salva does not change
    // this entry.
    FileImpostazioni(m_fileImpostazioni).Scrivi("Wendrix", "FileName", percorso);
  }
  m_pDatiGlobali->m_bDialogoAperto = false;
}

void CPaginaGlobali::Salva() {
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  CFileSelection scelta(false, m_pDatiGlobali, this);
  scelta.m_bSalva = true;
  scelta.m_strEstensione = ".GLB";
  scelta.AddFileType("File globali (*.GLB)|.GLB");
  scelta.AddFileType("Tutti i file (*.*)|*.*");
  m_pDatiGlobali->m_bDialogoAperto = true;
  if (scelta.DoModal() == mfc::IDOK) SalvaFileGlobali(scelta.GetPathName().Str());
  m_pDatiGlobali->m_bDialogoAperto = false;
}

// Empties the grid alone; the file keeps its list until Salva writes over it.
void CPaginaGlobali::Cancella() {
  if (mfc::MessageBox(this, CaricaStringa(kStringaConferma), "VelomarchStation",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING) == mfc::IDYES)
    PulisciGriglia();
}

void CPaginaGlobali::OnTasto(int tasto) {
  if (!m_bModifica) return;
  // Keys are numbered from 1 here but from 0 in SetTastoStringa: key 1 carries the caption set at
  // index 0.
  if (tasto == 1) Apri();
  if (tasto == 2) Salva();
  if (tasto == 3) Cancella();
}

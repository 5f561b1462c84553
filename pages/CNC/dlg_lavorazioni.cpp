/*
 * Lets the operator pair each CNC process with a part program, keep the pairing as a .JOB file and
 * make it the active one. The third grid column is the working copy: selecting a job fills it from
 * the file, editing changes it, saving writes it back. Activation reads the grid rather than the
 * job file, so edits not yet saved are activated too, and then has the page reload its programs.
 * Row r stands for process r - 1 throughout, row 0 being the titles.
 */
#include "pages/CNC/dlg_lavorazioni.h"

#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "hmibase/cartelle.h"
#include "hmibase/comandi_testa.h"
#include "hmibase/dati_globali.h"
#include "hmibase/dlg_salva_file.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/mfc/grid.h"

namespace {
constexpr int kIdSelezionata = 1004;
constexpr int kIdElenco = 1019;
constexpr int kIdSeleziona = 5128;
constexpr int kIdSalva = 5129;
constexpr int kIdAttiva = 5068;
constexpr int kIdCancella = 5131;
constexpr int kIdNuovo = 5132;
constexpr int kIdCrea = 5133;
constexpr int kIdGriglia = 17000;
// One title row plus at most 32 processes; the loops over processes stop at this bound as well as
// at the process count.
constexpr int kRighe = 33;
// Values read from the ini files are cut to this many characters: a 130-character name keeps its
// first 127.
constexpr size_t kLunghezzaValore = 127;
constexpr int kStringaNomeNonValido = 80;
using T = TipoControlloDlg;
constexpr ControlloDlg kForm[] = {
    {-1, T::Gruppo, "Lavorazione selezionata", 7, 4, 120, 30},
    {kIdSelezionata, T::Edit, "", 13, 15, 108, 13},
    {-1, T::Gruppo, "Lavorazioni", 7, 38, 120, 150},
    {kIdSeleziona, T::Pulsante, "Seleziona", 7, 192, 58, 18},
    {kIdSalva, T::Pulsante, "Salva", 69, 192, 58, 18},
    {kIdAttiva, T::Pulsante, "Attiva", 7, 214, 58, 18},
    {kIdCancella, T::Pulsante, "Cancella", 69, 214, 58, 18},
    {kIdNuovo, T::Pulsante, "Nuovo", 135, 214, 58, 18},
    {kIdCrea, T::Pulsante, "Crea\nlavorazione", 197, 214, 58, 22},
    {mfc::IDCANCEL, T::Pulsante, "Esci", 337, 214, 58, 18},
};

// Job file section of a process, keyed by its head number and not by its grid row: head 2 gives
// "Processo_2", so a job still matches if the processes change order.
std::string Sezione(const CProcessoDati& p) { return "Processo_" + std::to_string(p.NumeroTesta); }

// Folder and name with one backslash between them.
std::string Unisci(const std::string& cartella, const std::string& nome) {
  // Both "C:\PP\" and "C:\PP" with "A.TXT" give "C:\PP\A.TXT".
  if (!cartella.empty() && cartella.back() == '\\') return cartella + nome;
  return cartella + "\\" + nome;
}

// Plain files of a folder given by its Windows path, subfolders left out. A path with no host
// counterpart gives an empty list, which callers treat like an empty folder.
std::vector<VoceCartella> FileDi(const std::string& cartellaWindows) {
  const std::string host = CartellaHost(CString(cartellaWindows));
  std::vector<VoceCartella> out;
  if (host.empty()) return out;
  for (VoceCartella& v : ElencaCartella(host)) {
    if (!v.cartella) out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

// Turns typed text into a job file name. Separators, a colon or ".." are refused because the
// result is appended to the jobs folder; on refusal *nome is left untouched. The extension is
// added unless already there in either case: "pezzo" gives "pezzo.JOB", "pezzo.job" stays. An
// accepted name therefore has at least five characters, which OnCreaLavorazione relies on when it
// strips four.
bool NomeLavorazione(const std::string& digitato, std::string* nome) {
  if (digitato.empty() || digitato.find_first_of("\\/:") != std::string::npos ||
      digitato.find("..") != std::string::npos)
    return false;
  *nome = digitato;
  if (!(digitato.size() > 4 && Maiuscolo(digitato.substr(digitato.size() - 4)) == ".JOB"))
    *nome += ".JOB";
  return true;
}

CDlgLavorazioni::CDlgLavorazioni(CPaginaCNC* pagina) : CDialogoCNC(5007, pagina) {}

std::string CDlgLavorazioni::Cartella() const { return Dati().m_strPathPartProgramCNC.Str(); }

void CDlgLavorazioni::BuildForm() {
  SetFormSize(402, 241, "Lavorazioni");
  CreaControlli(kForm);
  m_elenco = new QListWidget(this);
  m_elenco->setSortingEnabled(true);
  m_elenco->setGeometry(mfc::DluRect(13, 50, 108, 132));
  mfc::SetDlgCtrlID(m_elenco, kIdElenco);
  connect(m_elenco, &QListWidget::itemDoubleClicked, this, [this] { SelezionaLavorazione(); });
  m_griglia = new mfc::GridCtrl(this);
  m_griglia->setGeometry(200, 15, 393, 307);
  mfc::SetDlgCtrlID(m_griglia, kIdGriglia);
  m_griglia->SetBackground(QColor(192, 255, 192));
  // Runs when a cell edit starts and supplies its choices, read from the process folder each time
  // so that new programs show up. The blank first entry lets the operator leave a process without
  // a program; a row with no process gets no choices.
  m_griglia->inizioModifica = [this](int riga, int) {
    ProgrammiDisponibili.clear();
    if (CProcessoDati* p = Pagina->Processo(riga - 1)) {
      ProgrammiDisponibili.emplace_back();
      for (const VoceCartella& v : FileDi(p->DirectoryPP)) ProgrammiDisponibili.push_back(v.nome);
    }
    return ProgrammiDisponibili;
  };
  // A finished edit makes the grid differ from the job file, so saving becomes possible.
  m_griglia->fineModifica = [this](int, int) {
    m_griglia->viewport()->update();
    Abilita(kIdSalva, true);
  };
  Comando(kIdSeleziona, [this] { SelezionaLavorazione(); });
  Comando(kIdSalva, [this] { OnSalva(); });
  Comando(kIdAttiva, [this] { OnAttiva(); });
  Comando(kIdCancella, [this] { OnCancella(); });
  Comando(kIdNuovo, [this] { OnNuovo(); });
  Comando(kIdCrea, [this] { OnCreaLavorazione(); });
}

// The grid rows must exist before the last job is restored, since loading it writes into them.
bool CDlgLavorazioni::OnInitDialog() {
  RiempiGriglia();
  AggiornaElencoLavorazioni();
  const std::string calvorin = std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini";
  const std::string ultima = FileImpostazioni(calvorin)
                                 .Leggi("CNC", "LavorazioneSelezionata", "")
                                 .substr(0, kLunghezzaValore);
  if (m_elenco->count() > 0 && !ultima.empty()) {
    // The first entry that begins with it, from the one after the first, wrapping.
    const int n = m_elenco->count();
    // With three entries the order tried is 1, 2, 0. Matching on the beginning, ignoring case,
    // also finds a name whose stored value was cut to the length limit.
    for (int k = 1; k <= n; ++k) {
      QListWidgetItem* item = m_elenco->item(k % n);
      if (Maiuscolo(mfc::FromQString(item->text()).Str()).rfind(Maiuscolo(ultima), 0) == 0) {
        m_elenco->setCurrentItem(item);
        SelezionaLavorazione();
        break;
      }
    }
  }
  Abilita(kIdSalva, false);
  return true;
}

void CDlgLavorazioni::RiempiGriglia() {
  m_griglia->SetRowCount(kRighe);
  m_griglia->SetColumnCount(3);
  const int larghezze[] = {40, 150, 180};
  const int titoli[] = {68, 69, 70};
  for (int c = 0; c < 3; ++c) {
    m_griglia->SetColumnWidth(c, larghezze[c]);
    m_griglia->SetItemText(0, c, CString(Stringa(titoli[c])));
    m_griglia->SetItemReadOnly(0, c);
  }
  for (int r = 1; r <= Pagina->NumeroProcessi && r < kRighe; ++r) {
    const CProcessoDati& p = *Pagina->Processo(r - 1);
    m_griglia->SetItemText(r, 0, CString(std::to_string(p.NumeroTesta)));
    m_griglia->SetItemText(r, 1, CString(p.NomeProcesso));
    m_griglia->SetItemReadOnly(r, 0);
    m_griglia->SetItemReadOnly(r, 1);
    m_griglia->SetItemText(r, 2, CString());
  }
  m_griglia->viewport()->update();
}

// Rebuilds the list from disk. Clearing it also drops the current item, so after a refresh a job
// must be picked again before it can be selected or deleted.
void CDlgLavorazioni::AggiornaElencoLavorazioni() {
  m_elenco->clear();
  for (const VoceCartella& v : FileDi(Cartella())) {
    const std::string nome = v.nome.Str();
    if (nome.size() >= 4 && Maiuscolo(nome.substr(nome.size() - 4)) == ".JOB")
      m_elenco->addItem(mfc::ToQString(nome));
  }
}

void CDlgLavorazioni::SelezionaLavorazione() {
  if (m_elenco->count() == 0 || !m_elenco->currentItem()) return;
  const std::string nome = mfc::FromQString(m_elenco->currentItem()->text()).Str();
  NomeLavorazioneCorrente = nome;
  // The name is appended directly, so the jobs folder path has to end with its separator.
  CaricaLavorazione(Cartella() + nome);
  FileImpostazioni(std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini")
      .Scrivi("CNC", "LavorazioneSelezionata", nome);
  SetTesto(kIdSelezionata, nome);
  // Grid and file now agree; the next cell edit enables saving again.
  Abilita(kIdSalva, false);
}

// A process missing from the job reads as empty, which clears its cell instead of leaving the
// program of the job shown before.
bool CDlgLavorazioni::CaricaLavorazione(const std::string& file) {
  FileImpostazioni lavoro(file);
  for (int r = 1; r <= Pagina->NumeroProcessi && r < kRighe; ++r) {
    const std::string programma = lavoro.Leggi(Sezione(*Pagina->Processo(r - 1)), "Programma", "")
                                      .substr(0, kLunghezzaValore);
    m_griglia->SetItemText(r, 2, CString(programma));
  }
  return true;
}

// Empty cells are written too, so a program removed in the grid also replaces its old entry in the
// file.
bool CDlgLavorazioni::SalvaLavorazione(const std::string& file) {
  FileImpostazioni lavoro(file);
  for (int r = 1; r <= Pagina->NumeroProcessi && r < kRighe; ++r)
    lavoro.Scrivi(Sezione(*Pagina->Processo(r - 1)), "Programma",
                  m_griglia->GetItemText(r, 2).Str());
  return true;
}

// Proposes the current job without its four-character extension and repeats until the name is
// valid or the operator cancels. On true, *nome carries the extension.
bool CDlgLavorazioni::ChiediNome(std::string* nome) {
  CDlgSalvaFile dialogo(Pagina);
  const std::string& attuale = NomeLavorazioneCorrente;
  dialogo.Nome = attuale.size() > 4 ? attuale.substr(0, attuale.size() - 4) : std::string();
  for (;;) {
    if (dialogo.DoModal() != mfc::IDOK) return false;
    if (NomeLavorazione(dialogo.Nome, nome)) return true;
    // A name that would leave the jobs folder: said, and asked again.
    mfc::MessageBox(this, Stringa(kStringaNomeNonValido).c_str(), CString(kCaptionStazione),
                    mfc::MB_ICONWARNING | mfc::MB_OK);
  }
}

void CDlgLavorazioni::OnSalva() {
  std::string nome;
  if (ChiediNome(&nome)) {
    SalvaLavorazione(Cartella() + nome);
    NomeLavorazioneCorrente = nome;
    Abilita(kIdSalva, false);
    AggiornaElencoLavorazioni();
  }
  m_griglia->viewport()->update();
}

// Builds a job by name: for job "pezzo.JOB" and program extension ".TXT", each process whose
// folder holds PEZZO.TXT, in any case, gets that program; the others stay empty.
void CDlgLavorazioni::OnCreaLavorazione() {
  std::string nome;
  if (ChiediNome(&nome)) {
    const std::string programma = Maiuscolo(nome.substr(0, nome.size() - 4) +
                                            Pagina->m_parametri.m_sEstensioneNomeFileProgrammi);
    for (int r = 1; r < kRighe; ++r) {
      m_griglia->SetItemText(r, 2, CString());
      // Tested after the clearing, so the first row past the last process is emptied before the
      // loop ends.
      if (r > Pagina->NumeroProcessi) break;
      for (const VoceCartella& v : FileDi(Pagina->Processo(r - 1)->DirectoryPP)) {
        if (Maiuscolo(v.nome.Str()) == programma) {
          m_griglia->SetItemText(r, 2, CString(Maiuscolo(v.nome.Str())));
          break;
        }
      }
    }
    SalvaLavorazione(Cartella() + nome);
    NomeLavorazioneCorrente = nome;
    AggiornaElencoLavorazioni();
  }
  m_griglia->viewport()->update();
}

// Asks a yes/no question, putting the name in place of the first "%s" if the text has one.
// Deleting and clearing default to No, activating to Yes.
bool CDlgLavorazioni::Conferma(int stringa, const std::string& nome, bool siPredefinito) {
  std::string testo = Stringa(stringa);
  const size_t s = testo.find("%s");
  if (s != std::string::npos) testo.replace(s, 2, nome);
  const unsigned predefinito = siPredefinito ? 0 : 0x100;  // MB_DEFBUTTON2: No
  return mfc::MessageBox(this, CString(testo), CString(kCaptionStazione),
                         mfc::MB_YESNO | mfc::MB_ICONWARNING | predefinito) == mfc::IDYES;
}

void CDlgLavorazioni::OnAttiva() {
  if (Conferma(73, "", true)) {
    // Here the section is the process name and the value a full path, unlike the job file with its
    // numbered sections and bare file names.
    FileImpostazioni impostazioni(Pagina->m_szFileImpostazioni);
    for (int r = 1; r <= Pagina->NumeroProcessi && r < kRighe; ++r) {
      const CProcessoDati& p = *Pagina->Processo(r - 1);
      const std::string programma = m_griglia->GetItemText(r, 2).Str();
      // An empty cell gives the process no program, not its bare folder.
      impostazioni.Scrivi(p.NomeProcesso, "UltimoProgrammaScelto",
                          programma.empty() ? std::string() : Unisci(p.DirectoryPP, programma));
    }
    // Comes after the loop because the page should find the new choices of all processes already
    // written.
    Pagina->RicaricaUltimoProgramma();
  }
  m_griglia->viewport()->update();
}

void CDlgLavorazioni::OnCancella() {
  if (m_elenco->count() == 0 || !m_elenco->currentItem()) return;
  const std::string nome = mfc::FromQString(m_elenco->currentItem()->text()).Str();
  if (Conferma(71, nome, false)) {
    std::error_code errore;
    // The error code overload reports failure without throwing; the list is then reread from disk,
    // so a file that could not be removed is still shown.
    std::filesystem::remove(CartellaHost(CString(Cartella())) + "/" + nome, errore);
  }
  m_griglia->viewport()->update();
  AggiornaElencoLavorazioni();
}

// Empties the program column only; job files and the current job name stay as they are.
void CDlgLavorazioni::OnNuovo() {
  if (Conferma(72, "", false)) {
    for (int r = 1; r < kRighe; ++r) m_griglia->SetItemText(r, 2, CString());
  }
  m_griglia->viewport()->update();
}

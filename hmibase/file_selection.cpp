/*
 * Lets the operator pick files, a folder or a name to save, from a folder tree read on demand and
 * a filtered file list. Each tree item carries its folder twice: the host path is used to read the
 * disk, the Windows path is what callers get. Selecting an item is the central event: it records
 * the folder, stores it for the next opening when no root is fixed, and fills the list. OnOK then
 * turns the list's selection, the tree's folder or the typed name into the result that the getters
 * return.
 */
#include "hmibase/file_selection.h"

#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>

#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/registry_store.h"

namespace {

constexpr const char* kSezione = "FileSelection";
constexpr const char* kChiave = "UltimoPathScelto";
constexpr uint32_t kLunghezzaUltimoPath = 64;  // room for 63 characters
constexpr const char* kFormatoData = "dd/MM/yyyy HH:mm";
constexpr const char* kTitolo = "Selezione file";
constexpr int kNome = 1010, kEtichettaNome = 1011;

// What a tree item keeps: its folder in Windows form (ending in a backslash) and on the
// host, and whether its children have been read.
constexpr int kRuoloWindows = Qt::UserRole;
constexpr int kRuoloHost = Qt::UserRole + 1;
constexpr int kRuoloLetto = Qt::UserRole + 2;

CString Testo(const QTreeWidgetItem* item, int colonna = 0) {
  return mfc::FromQString(item->text(colonna));
}

// The extension from the first dot of the name, upper-cased ("." without a dot).
CString Estensione(const CString& nome) {
  // Counted from the first dot, so "A.B.PRG" gives ".B.PRG" and is not listed under the pattern
  // ".PRG".
  const int punto = nome.Find('.');
  CString estensione = punto < 0 ? CString(".") : nome.Mid(punto);
  estensione.MakeUpper();
  return estensione;
}

// With the tree's signals on, setCurrentItem also runs SelezionaCartella, which lists the folder's
// files.
void ImpostaSelezionato(QTreeWidget* albero, QTreeWidgetItem* item) {
  albero->scrollToItem(item);
  albero->setCurrentItem(item);
}

}  // namespace

CFileSelection::CFileSelection(bool multiSelezione, CDatiGlobali* datiGlobali, QWidget* parent)
    : mfc::Dialog(7777, parent), m_pDatiGlobali(datiGlobali), m_bMultiSelezione(multiSelezione) {
  // Without global data the settings path stays empty.
  if (m_pDatiGlobali) m_strFileImpostazioni = m_pDatiGlobali->m_strPathUtente + "calvorin.ini";
}

CFileSelection::~CFileSelection() = default;

// Splits at the first "|" into two parallel arrays, so an index in the type box is also the index
// of its pattern. Types must be added before OnInitDialog fills the box.
void CFileSelection::AddFileType(const CString& tipo) {
  const int barra = tipo.Find('|');
  if (barra < 0) return;
  m_arrayDescrizioni.push_back(tipo.Left(barra));
  m_arrayPattern.push_back(tipo.Mid(barra + 1));
}

int CFileSelection::DoModal() { return DoModalLibreria(*this); }

// Creates and connects the controls only; their contents, and what saving shows or hides, are set
// in OnInitDialog.
void CFileSelection::BuildForm() {
  SetFormSize(504, 265, kTitolo);
  AddButton(mfc::IDOK, "OK", 174, 238, 50, 20, true);
  AddButton(mfc::IDCANCEL, "Annulla", 278, 238, 50, 20, false);
  m_albero = new QTreeWidget(this);
  m_albero->setGeometry(mfc::DluRect(7, 7, 187, 190));
  m_albero->setHeaderHidden(true);
  m_albero->setRootIsDecorated(true);
  mfc::SetDlgCtrlID(m_albero, 1007);
  m_lista = AddReportList(1008, 200, 7, 297, 190);
  m_tipi = new QComboBox(this);
  m_tipi->setGeometry(mfc::DluRect(61, 205, 133, 12));
  mfc::SetDlgCtrlID(m_tipi, 1009);
  AddStatic(-1, "Tipo file:", 7, 205, 50, 12);
  AddStatic(kEtichettaNome, "Nome file:", 200, 205, 45, 12);
  m_nome = AddEdit(kNome, 248, 205, 249, 12);

  // Subfolders are read when an item is first opened, so building the tree does not walk whole
  // drives.
  connect(m_albero, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* item) { RiempiFigli(item); });
  connect(m_albero, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) { SelezionaCartella(item); });
  // A header emits sectionClicked only when its sections are clickable.
  m_lista->header()->setSectionsClickable(true);
  connect(m_lista->header(), &QHeaderView::sectionClicked, this,
          [this](int colonna) { OnColumnClick(colonna); });
  connect(m_lista, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem*, int) { OnOK(); });
  // When saving, picking a listed file copies its name into the edit box. An emptied selection, as
  // after the list is cleared, leaves the typed name alone.
  connect(m_lista, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> scelti = m_lista->selectedItems();
    if (m_bSalva && !scelti.isEmpty()) m_nome->setText(scelti.front()->text(0));
  });
  connect(m_tipi, &QComboBox::currentIndexChanged, this, [this](int) {
    // Only once some file has been listed: the selected folder is listed again.
    if (!m_strCartellaScelta.IsEmpty() && m_ultimaSelezione) RiempiLista(m_ultimaSelezione);
  });
}

bool CFileSelection::OnInitDialog() {
  // Saving yields exactly one name, so it forces single selection even when the chooser was made
  // for several files.
  m_lista->setSelectionMode(m_bMultiSelezione && !m_bSalva ? QAbstractItemView::ExtendedSelection
                                                           : QAbstractItemView::SingleSelection);
  m_nome->setVisible(m_bSalva);
  GetDlgItem(kEtichettaNome)->setVisible(m_bSalva);
  {
    // Filling the box moves its current index; unblocked, that could list the previous folder
    // again before the tree is rebuilt.
    const QSignalBlocker quiet(m_tipi);
    m_tipi->clear();
    // The default goes into the arrays, not just into the box, so RiempiLista finds a pattern for
    // index 0.
    if (m_arrayDescrizioni.empty()) AddFileType("All Files (*.*)|*.*");
    for (const CString& descrizione : m_arrayDescrizioni)
      m_tipi->addItem(mfc::ToQString(descrizione.Str()));
    m_tipi->setCurrentIndex(0);
  }
  m_lista->clear();
  m_lista->setHeaderLabels({"Name", "Size", "Type", "Modified"});
  m_lista->setColumnWidth(0, 150);
  m_lista->setColumnWidth(1, 80);
  m_lista->setColumnWidth(2, 80);
  m_lista->setColumnWidth(3, 110);

  // Clearing and filling the tree must not run SelezionaCartella, which would overwrite the stored
  // folder before it is read below.
  const QSignalBlocker quiet(m_albero);
  m_albero->clear();
  // Clearing the tree deleted its items, so a pointer kept from before would dangle.
  m_ultimaSelezione = nullptr;
  if (m_strCartellaRadice.IsEmpty()) {
    char ultimo[kLunghezzaUltimoPath] = {};
    // "-999" is the default for a missing key, which tells it apart from a key stored empty. A
    // missing key is created empty, and an empty path selects nothing at the first opening.
    win32::GetPrivateProfileString(kSezione, kChiave, "-999", ultimo, kLunghezzaUltimoPath,
                                   m_strFileImpostazioni);
    if (std::string(ultimo) == "-999") {
      win32::WritePrivateProfileString(kSezione, kChiave, "", m_strFileImpostazioni);
      ultimo[0] = 0;
    }
    m_strUltimoPath = m_strCartellaIniziale.IsEmpty() ? CString(ultimo) : m_strCartellaIniziale;
    const win32::PathMap mappa(win32::CurrentRegistry());
    // One top item per drive: text "C:", Windows path "C:\". The text has no backslash because
    // CercaCartella compares it with the pieces between backslashes.
    for (char unita : Unita()) {
      const std::string host = mappa.DriveFolder(unita);
      const CString testo = std::string{unita, ':'};
      NuovaCartella(nullptr, testo, testo + "\\", host);
    }
  } else {
    CString radice = m_strCartellaRadice;
    if (radice.Str().back() != '\\') radice += "\\";
    const std::string& r = radice.Str();
    // Looks for the backslash before the final one. "C:\CNC\" has 7 characters, the search from
    // index 5 stops at 2, and the text is the 3 characters "CNC". "C:\" has no earlier one, so the
    // text is "C:".
    const size_t inizio = r.find_last_of('\\', r.size() - 2);
    const CString testo = r.substr(inizio == std::string::npos ? 0 : inizio + 1,
                                   r.size() - 1 - (inizio == std::string::npos ? 0 : inizio + 1));
    NuovaCartella(nullptr, testo, radice, CartellaHost(radice));
    // The search goes by item texts, so the path to find is the root's own text, not its full
    // Windows path; the root itself is then selected.
    m_strUltimoPath = testo + "\\";
  }
  QTreeWidgetItem* trovato = CercaCartella(m_strUltimoPath);
  if (trovato) {
    // Signals come back before the selection so that SelezionaCartella runs and lists the files.
    // The item found may be a parent of the wanted folder if that no longer exists.
    m_albero->blockSignals(false);
    ImpostaSelezionato(m_albero, trovato);
  }
  return true;
}

// Adds a folder item under padre, or at the top level when padre is null; the tree owns it. Its
// children are not read yet, and pathWindows must end in a backslash because child paths and file
// names are appended to it.
QTreeWidgetItem* CFileSelection::NuovaCartella(QTreeWidgetItem* padre, const CString& testo,
                                               const CString& pathWindows,
                                               const std::string& host) {
  auto* item = padre ? new QTreeWidgetItem(padre) : new QTreeWidgetItem(m_albero);
  item->setText(0, mfc::ToQString(testo.Str()));
  item->setData(0, kRuoloWindows, mfc::ToQString(pathWindows.Str()));
  item->setData(0, kRuoloHost, QString::fromStdString(host));
  item->setIcon(0, IconaPiccola(host));
  // The arrow shows although no child item exists yet; opening it is what triggers RiempiFigli.
  item->setChildIndicatorPolicy(HaSottocartelle(host)
                                    ? QTreeWidgetItem::ShowIndicator
                                    : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

void CFileSelection::RiempiFigli(QTreeWidgetItem* item) {
  if (!item || item->data(0, kRuoloLetto).toBool()) return;
  // Set before reading, so a folder is read once however often it is opened or searched. Folders
  // created later do not appear until the tree is rebuilt.
  item->setData(0, kRuoloLetto, true);
  const CString windows = mfc::FromQString(item->data(0, kRuoloWindows).toString());
  const std::string host = item->data(0, kRuoloHost).toString().toStdString();
  std::vector<VoceCartella> voci = ElencaCartella(host);
  // Case is ignored, and names equal but for case keep the order in which they were read.
  std::stable_sort(voci.begin(), voci.end(), [](const VoceCartella& a, const VoceCartella& b) {
    return ConfrontaSenzaMaiuscole(a.nome, b.nome) < 0;
  });
  for (const VoceCartella& voce : voci) {
    if (voce.cartella) NuovaCartella(item, voce.nome, windows + voce.nome + "\\", voce.hostPath);
  }
}

// Walks one piece at a time: "C:\CNC\X" looks for "C:" among the top items, "CNC" under it, then
// "X". If "X" is missing, the item for "CNC" is returned. An empty piece, as from a leading or
// doubled backslash, ends the walk.
QTreeWidgetItem* CFileSelection::CercaCartella(const CString& path) {
  QTreeWidgetItem* trovato = nullptr;
  const std::string& testo = path.Str();
  size_t inizio = 0;
  while (inizio < testo.size()) {
    size_t fine = testo.find('\\', inizio);
    if (fine == std::string::npos) fine = testo.size();
    const CString pezzo = testo.substr(inizio, fine - inizio);
    inizio = fine + 1;
    if (pezzo.IsEmpty()) break;
    // Called directly because during OnInitDialog the tree's signals are blocked and expanding an
    // item would not read its children.
    if (trovato) RiempiFigli(trovato);
    const int n = trovato ? trovato->childCount() : m_albero->topLevelItemCount();
    QTreeWidgetItem* figlio = nullptr;
    for (int i = 0; i < n && !figlio; ++i) {
      QTreeWidgetItem* candidato = trovato ? trovato->child(i) : m_albero->topLevelItem(i);
      if (ConfrontaSenzaMaiuscole(Testo(candidato), pezzo) == 0) figlio = candidato;
    }
    if (!figlio) break;
    // The parent is opened only once the next piece has been found in it, so a failed search
    // leaves the deepest item closed.
    if (trovato) trovato->setExpanded(true);
    trovato = figlio;
  }
  return trovato;
}

// Joins the texts from the item up to the root, each put in front of the last. Under a fixed root
// "C:\CNC\" the chain starts with "CNC\", so it is not a Windows path there; that comes from the
// item's data.
CString CFileSelection::CatenaAlbero(const QTreeWidgetItem* item) const {
  CString catena;
  for (; item; item = item->parent()) catena = Testo(item) + "\\" + catena;
  return catena;
}

void CFileSelection::SelezionaCartella(QTreeWidgetItem* item) {
  if (!item) return;
  m_ultimaSelezione = item;
  // Once per selection: the chain of the selected folder is the last folder.
  m_strUltimoPath = CatenaAlbero(item);
  // Under a fixed root the chain starts at the root's bare name, which a later search among the
  // drives would not find.
  if (m_strCartellaRadice.IsEmpty())
    win32::WritePrivateProfileString(kSezione, kChiave, m_strUltimoPath, m_strFileImpostazioni);
  RiempiLista(item);
}

void CFileSelection::RiempiLista(QTreeWidgetItem* item) {
  m_lista->clear();
  const CString windows = mfc::FromQString(item->data(0, kRuoloWindows).toString());
  const std::string host = item->data(0, kRuoloHost).toString().toStdString();
  const int tipo = std::max(0, m_tipi->currentIndex());
  CString pattern =
      tipo < static_cast<int>(m_arrayPattern.size()) ? m_arrayPattern[tipo] : CString("*.*");
  // Both sides are upper-cased, so ".prg" lists "A.PRG". Apart from "*.*" the pattern must equal
  // the whole extension; there are no other wildcards.
  pattern.MakeUpper();
  static const QMimeDatabase mime;
  for (const VoceCartella& voce : ElencaCartella(host)) {
    if (voce.cartella) continue;
    if (!(pattern == "*.*") && !(Estensione(voce.nome) == pattern)) continue;
    auto* riga = new QTreeWidgetItem(m_lista);
    riga->setText(0, mfc::ToQString(voce.nome.Str()));
    riga->setIcon(0, IconaPiccola(voce.hostPath));
    riga->setText(1, mfc::ToQString(TestoDimensione(voce.dimensione, "").Str()));
    riga->setText(2, mime.mimeTypeForFile(QString::fromStdString(voce.hostPath)).comment());
    riga->setText(3, QDateTime::fromSecsSinceEpoch(voce.modifica).toString(kFormatoData));
    // Set only when a row is added. A selected row therefore belongs to this folder, while a
    // folder with nothing to list leaves the earlier value, which is why OnOK takes a bare folder
    // from the tree.
    m_strCartellaScelta = windows;
  }
  // The chosen order carries over to the next folder; until a header is clicked the rows stay as
  // read.
  if (m_nColonnaOrdinamento >= 0) Ordina();
}

void CFileSelection::OnColumnClick(int colonna) {
  if (colonna < 0 || colonna > 3) return;
  // A second click on the same column reverses the order; another column starts ascending.
  m_bAscendente = colonna == m_nColonnaOrdinamento ? !m_bAscendente : true;
  m_nColonnaOrdinamento = colonna;
  Ordina();
}

// Takes the rows out of the list, sorts the pointers and puts them back. Between the two steps the
// list does not own them, so nothing may return early there.
void CFileSelection::Ordina() {
  const int colonna = m_nColonnaOrdinamento;
  std::vector<QTreeWidgetItem*> righe;
  while (m_lista->topLevelItemCount() > 0) righe.push_back(m_lista->takeTopLevelItem(0));
  auto confronta = [colonna](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    if (colonna == 1) {
      // As text, "10" would sort before "9", so sizes compare by their leading number.
      const long long na = NumeroIniziale(Testo(a, 1)), nb = NumeroIniziale(Testo(b, 1));
      return na < nb ? -1 : (na > nb ? 1 : 0);
    }
    if (colonna == 3) {
      // The text starts with the day, so it is parsed back to compare by year first. It holds no
      // seconds, so files changed in the same minute tie.
      const QDateTime da = QDateTime::fromString(a->text(3), kFormatoData);
      const QDateTime db = QDateTime::fromString(b->text(3), kFormatoData);
      if (!da.isValid() || !db.isValid()) return 0;
      return da < db ? -1 : (db < da ? 1 : 0);
    }
    return ConfrontaSenzaMaiuscole(Testo(a, colonna), Testo(b, colonna));
  };
  std::stable_sort(righe.begin(), righe.end(),
                   [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
                     // Descending turns the test round instead of reversing the result, so rows
                     // that tie keep their order in both directions.
                     const int c = confronta(a, b);
                     return m_bAscendente ? c < 0 : c > 0;
                   });
  for (QTreeWidgetItem* riga : righe) m_lista->addTopLevelItem(riga);
}

// Fills folder, names and tree path before EndDialog, or returns with the dialog still open. When
// saving, a true NomeDaSalvare also guarantees that m_ultimaSelezione is not null.
void CFileSelection::OnOK() {
  if (m_bSalva) {
    CString nome;
    if (!NomeDaSalvare(nome)) return;
    m_strCartellaScelta = mfc::FromQString(m_ultimaSelezione->data(0, kRuoloWindows).toString());
    m_arrayNomiScelti = {nome};
    m_strPathAlbero = CatenaAlbero(m_ultimaSelezione);
    EndDialog(mfc::IDOK);
    return;
  }
  std::vector<CString> scelti;
  for (int i = 0; i < m_lista->topLevelItemCount(); ++i) {
    if (m_lista->topLevelItem(i)->isSelected()) scelti.push_back(Testo(m_lista->topLevelItem(i)));
  }
  if (!m_bMultiSelezione && scelti.size() > 1) scelti.resize(1);
  if (scelti.empty()) {
    // Without a file, OK does nothing unless the caller allows a bare folder and one is selected.
    if (m_bSoloCartella != 1 || !m_ultimaSelezione) return;
    m_strCartellaScelta = mfc::FromQString(m_ultimaSelezione->data(0, kRuoloWindows).toString());
  } else {
    // Cleared so that the caller can tell chosen files from a chosen folder.
    m_bSoloCartella = 0;
  }
  m_arrayNomiScelti = std::move(scelti);
  m_strPathAlbero = m_ultimaSelezione ? CatenaAlbero(m_ultimaSelezione) : CString();
  EndDialog(mfc::IDOK);
}

// The typed name with the default extension; false, and the chooser stays open, without a
// folder or a name, for a name that is no file name, a folder that is gone, or a file that the
// operator keeps.
bool CFileSelection::NomeDaSalvare(CString& nome) {
  // The name is checked before the disk is touched, and nome is written only on success, so a
  // refusal leaves the caller's string as it was.
  if (!m_ultimaSelezione) return false;
  std::string testo = mfc::FromQString(m_nome->text().trimmed()).Str();
  if (testo.empty()) return false;
  // The cast matters where char is signed: accented letters would be negative and count as control
  // characters.
  const bool controllo = std::any_of(testo.begin(), testo.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (controllo || testo.find_first_of("\\/:*?\"<>|") != std::string::npos || testo == "." ||
      testo == "..") {
    mfc::MessageBox(this, "Nome file non valido: " + testo, kTitolo,
                    mfc::MB_OK | mfc::MB_ICONWARNING);
    return false;
  }
  // With ".PRG" as the extension, "PEZZO" becomes "PEZZO.PRG" while "PEZZO.V2" stays as typed.
  if (testo.find('.') == std::string::npos) testo += m_strEstensione.Str();
  const CString cartella = mfc::FromQString(m_ultimaSelezione->data(0, kRuoloWindows).toString());
  const std::string host = m_ultimaSelezione->data(0, kRuoloHost).toString().toStdString();
  // The overloads taking an error code report a failure as false instead of throwing.
  std::error_code errore;
  if (!std::filesystem::is_directory(host, errore)) {
    mfc::MessageBox(this, "Cartella inesistente: " + cartella, kTitolo,
                    mfc::MB_OK | mfc::MB_ICONWARNING);
    return false;
  }
  const win32::MappedPath file = win32::MapWindowsPath((cartella + testo).Str());
  if (file.ok && std::filesystem::exists(file.hostPath, errore)) {
    // A folder of that name cannot be replaced by a file, so it is refused without asking.
    if (std::filesystem::is_directory(file.hostPath, errore)) {
      mfc::MessageBox(this, "Nome file non valido: " + testo, kTitolo,
                      mfc::MB_OK | mfc::MB_ICONWARNING);
      return false;
    }
    if (mfc::MessageBox(this, cartella + testo + " esiste gi\xE0.\nSostituirlo?", kTitolo,
                        mfc::MB_YESNO | mfc::MB_ICONWARNING) != mfc::IDYES)
      return false;
  }
  nome = testo;
  return true;
}

// The folder ends in a backslash, so joining needs no separator. Empty when only a folder was
// chosen; GetPath gives that.
CString CFileSelection::GetPathName() const {
  return m_arrayNomiScelti.empty() ? CString() : m_strCartellaScelta + m_arrayNomiScelti.front();
}

CString CFileSelection::GetFileName() const {
  return m_arrayNomiScelti.empty() ? CString() : m_arrayNomiScelti.front();
}

void CFileSelection::GetPathsNames(std::vector<CString>& out) const {
  // Appends to out without clearing it.
  for (const CString& nome : m_arrayNomiScelti) out.push_back(m_strCartellaScelta + nome);
}

void CFileSelection::GetFilesNames(std::vector<CString>& out) const {
  out.insert(out.end(), m_arrayNomiScelti.begin(), m_arrayNomiScelti.end());
}

/*
 * Searches a folder tree on a worker thread and lists the hits while the dialog stays usable.
 * OnSearch builds the request, empties the list and starts the thread; the progress callback
 * queues Avanzamento and the end of the search queues Fine, so widgets are touched on the UI
 * thread alone. m_bCercando is set and cleared on that thread too, and decides whether the button
 * starts or stops and whether the dialog may close.
 */
#include "pages/common/dlg_find_in_files.h"

#include <sys/stat.h>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <cctype>

#include "platform/mfc/controls.h"
#include "platform/win32/path_map.h"

namespace {
constexpr int kTesto = 1003, kLista = 1006, kStato = 1011;

// Compares the tail without regard to case: for "PEZZO.prg" and ".PRG" it starts at index 9 - 4 =
// 5. An empty extension matches nothing, so no row can then be opened.
bool FiniscePer(const std::string& nome, const std::string& estensione) {
  if (estensione.empty() || nome.size() < estensione.size()) return false;
  for (size_t i = 0; i < estensione.size(); ++i) {
    const char a = nome[nome.size() - estensione.size() + i], b = estensione[i];
    if (std::toupper(static_cast<unsigned char>(a)) != std::toupper(static_cast<unsigned char>(b)))
      return false;
  }
  return true;
}
}  // namespace

CDlgFindInFiles::CDlgFindInFiles(QWidget* parent) : Dialog(kTemplate, parent) {}

CDlgFindInFiles::~CDlgFindInFiles() {
  // The worker posts to this dialog: it ends first.
  m_ricerca.Ferma();
  if (m_worker.joinable()) m_worker.join();
}

void CDlgFindInFiles::BuildForm() {
  SetFormSize(288, 214, "Find in Files");
  AddStatic(-1, "Define search", 7, 3, 218, 8);
  AddStatic(-1, "Containing text", 14, 17, 60, 8);
  AddEdit(kTesto, 78, 15, 140, 12);
  AddButton(mfc::IDOK, "Search", 231, 7, 50, 14, true);
  AddStatic(kStato, "0 items found", 7, 38, 274, 8);
  m_lista = AddReportList(kLista, 7, 50, 274, 138);
  AddButton(mfc::IDCANCEL, "Exit", 231, 193, 50, 14, false);
  connect(m_lista, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* riga, int) { OnDblclkList(riga); });
}

bool CDlgFindInFiles::OnInitDialog() {
  m_lista->setHeaderLabels({"Name", "In Folder", "Size", "Modified"});
  const int larghezze[4] = {150, 200, 60, 120};
  for (int i = 0; i < 4; ++i) m_lista->setColumnWidth(i, larghezze[i]);
  m_lista->header()->setSectionsClickable(false);
  m_lista->setSortingEnabled(false);
  Item<QLineEdit>(kTesto)->setText(mfc::ToQString(m_strTesto.Str()));
  m_ricerca.ImpostaAvanzamento([this](int codice) {
    // From the worker: what the row needs, read now, handled on the UI thread.
    const int numero = m_ricerca.NumeroRisultati();
    // The newest hit is the last one, at the count minus one; the other codes carry no result.
    const std::string risultato =
        codice == RicercaFile::kTrovato ? m_ricerca.Risultato(numero - 1) : std::string();
    const std::string cartella = m_ricerca.CartellaInRicerca();
    if (codice != RicercaFile::kTrovato && codice != RicercaFile::kCartella) return;
    // The lambda holds copies of the strings and the count, since the worker goes on searching
    // before the UI thread gets to run it.
    QMetaObject::invokeMethod(
        this, [=, this] { Avanzamento(codice, risultato, numero, cartella); },
        Qt::QueuedConnection);
  });
  if (size().isValid()) setMinimumSize(size());  // the form as built is the smallest
  return true;
}

void CDlgFindInFiles::Stato(const QString& testo) { Item<QLabel>(kStato)->setText(testo); }

// Swaps the host base for the page's folder: with base "/a/b/" and folder "P:\DIR", "/a/b/X/Y.PRG"
// becomes "P:\DIR\X\Y.PRG". A host path shorter than the base leaves only the folder, as the cut
// is clamped to its length.
CString CDlgFindInFiles::Windows(const std::string& host) const {
  std::string cartella = m_strCartella.Str();
  if (!cartella.empty() && cartella.back() != '\\') cartella += '\\';
  std::string resto = host.substr(std::min(host.size(), m_strBaseHost.size()));
  std::replace(resto.begin(), resto.end(), '/', '\\');
  return CString(cartella + resto);
}

void CDlgFindInFiles::OnSearch() {
  if (m_bCercando) {
    // This only asks the worker to stop. The flag stays set until Fine runs, so a second search
    // cannot start over the first.
    m_ricerca.Ferma();
    return;
  }
  if (m_worker.joinable()) m_worker.join();
  m_strTesto = mfc::FromQString(Item<QLineEdit>(kTesto)->text());
  OpzioniRicerca richiesta;
  const win32::MappedPath base = win32::MapWindowsPath(m_strCartella.Str());
  m_strBaseHost = base.ok ? base.hostPath : std::string();
  // Windows() cuts off exactly this prefix, so the slash must be part of it or the rest would
  // begin with a separator.
  if (!m_strBaseHost.empty() && m_strBaseHost.back() != '/') m_strBaseHost += '/';
  richiesta.cartellaBase = m_strBaseHost;
  // For ".PRG" this gives "**.PRG*", which takes names holding the extension anywhere;
  // OnDblclkList later insists on it at the end.
  richiesta.maschera = "*" + ("*" + m_strEstensione.Str()) + "*";
  richiesta.sottocartelle = 1;
  richiesta.opzioni = OpzioniRicerca::kAttributi;
  richiesta.attributi = OpzioniRicerca::kAttributoArchivio;
  if (!m_strTesto.IsEmpty()) {
    richiesta.opzioni |= OpzioniRicerca::kTesto;
    richiesta.testo = m_strTesto.Str();
  }
  m_lista->clear();
  Stato("0 items found");
  m_bCercando = true;
  Item<QPushButton>(mfc::IDOK)->setText("Cancel");
  m_ricerca.CancellaRisultati();
  if (m_strBaseHost.empty()) return Fine(0);  // a folder that does not map: nothing found
  // The request is copied into the thread, so edits to the dialog's fields do not reach a running
  // search.
  m_worker = std::thread([this, richiesta] {
    const int numero = m_ricerca.Cerca(richiesta);
    QMetaObject::invokeMethod(
        this, [this, numero] { Fine(numero); }, Qt::QueuedConnection);
  });
}

void CDlgFindInFiles::Avanzamento(int codice, const std::string& risultato, int numero,
                                  const std::string& cartella) {
  if (codice == RicercaFile::kTrovato && !risultato.empty()) {
    const PercorsoFile percorso(Windows(risultato).Str());
    struct stat st {};
    // The file may have gone since it was found; its row then stays, with size and date blank.
    const bool letto = stat(risultato.c_str(), &st) == 0;
    auto* riga = new QTreeWidgetItem(m_lista);
    riga->setText(0, mfc::ToQString(percorso.Nome().c_str()));
    riga->setText(1, mfc::ToQString(percorso.Cartella().c_str()));
    riga->setText(2, QString::fromStdString(letto ? DimensioneRisultato(st.st_size) : ""));
    riga->setText(3, QString::fromStdString(letto ? ModificaRisultato(st.st_mtime) : ""));
  }
  Stato(QString("(%1) - %2").arg(numero).arg(mfc::ToQString(Windows(cartella).Str())));
}

void CDlgFindInFiles::Fine(int numero) {
  // Queued as the worker's last step, so this join is short. After an unmapped folder there is no
  // thread to join.
  if (m_worker.joinable()) m_worker.join();
  Item<QPushButton>(mfc::IDOK)->setText("Search");
  m_bCercando = false;
  Stato(QString("%1 items found").arg(numero));
}

void CDlgFindInFiles::OnDblclkList(QTreeWidgetItem* riga) {
  if (!riga || !apri) return;
  const CString nome = mfc::FromQString(riga->text(0));
  if (!FiniscePer(nome.Str(), m_strEstensione.Str())) return;
  apri(mfc::FromQString(riga->text(1)) + nome);
}

void CDlgFindInFiles::OnCancel() {
  if (m_bCercando) return;
  Dialog::OnCancel();
}

/*
 * Fills a tree widget with one folder's matching entries and lets the user walk into subfolders
 * and back. A load turns the pattern into plain rows, sorts them by name and builds the items,
 * keeping in each item's data the attributes that later tell a folder from a file. Opening a
 * folder pushes a pattern on the stack and folder-up pops one; this must happen before the load,
 * because the stack's depth decides whether a folder-up row is added. A header click reorders the
 * existing items by the same comparison, without reading the folder again.
 */
#include "hmibase/list_file.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>

#include "hmibase/library_resources.h"
#include "hmibase/pagina.h"
#include "platform/mfc/controls.h"

namespace {

constexpr int kRuoloAttributi = Qt::UserRole;
constexpr int kRuoloCartellaSu = Qt::UserRole + 1;
constexpr int kIconaCartellaSu = 1000;

// Returns negative, zero or positive. The numbers are compared and not subtracted, since a long
// long difference might not fit the int result.
int ConfrontaRighe(const RigaListFile& a, const RigaListFile& b, int colonna) {
  if (colonna == 0) return ConfrontaSenzaMaiuscole(a.nome, b.nome);
  const CString& ta = colonna == 1 ? a.dimensione : a.fori;
  const CString& tb = colonna == 1 ? b.dimensione : b.fori;
  const long long na = NumeroIniziale(ta), nb = NumeroIniziale(tb);
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace

bool CorrispondeAlPattern(const CString& nome, const CString& pattern) {
  const QString n = mfc::ToQString(nome.Str()).toUpper();
  const QString p = mfc::ToQString(pattern.Str()).toUpper();
  // "*.*" and "*" take every name, with or without a dot, as FindFirstFile does.
  if (p == "*.*" || p == "*") return true;
  // Iterative wildcard match with one back-track point: linear in practice, never
  // recursive on outside input.
  qsizetype i = 0, j = 0, star = -1, mark = 0;
  // For "AB.PRG" against "*.PRG" the star is noted at 0 with mark 0; 'A' and then 'B' fail against
  // '.', each time moving mark on by one and resuming after the star, until '.' matches at i = 2
  // and the rest follows. Both strings are upper case by now, so "ab.prg" runs the same way.
  while (i < n.size()) {
    if (j < p.size() && (p[j] == '?' || p[j] == n[i])) {
      ++i, ++j;
    } else if (j < p.size() && p[j] == '*') {
      star = j++;
      mark = i;
    } else if (star >= 0) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == '*') ++j;
  // Trailing stars match nothing, so "AB*" takes "AB"; other pattern characters left over mean
  // that the name was too short.
  return j == p.size();
}

bool PrimaNellOrdine(const RigaListFile& a, const RigaListFile& b, int colonna, bool ascendente) {
  if (a.Cartella() != b.Cartella()) return ascendente ? a.Cartella() : b.Cartella();
  const int c = ConfrontaRighe(a, b, colonna);
  // Equal rows must give false in both directions, as the sort needs a strict order; negating the
  // ascending result for descending would break that.
  return ascendente ? c < 0 : c > 0;
}

void OrdinaRigheListFile(std::vector<RigaListFile>& righe, int colonna, bool ascendente) {
  // Rows that compare equal, such as two files whose sizes begin with the same number, keep the
  // order they came in.
  std::stable_sort(righe.begin(), righe.end(), [&](const RigaListFile& a, const RigaListFile& b) {
    return PrimaNellOrdine(a, b, colonna, ascendente);
  });
}

std::vector<RigaListFile> RigheListFile(const CString& pattern) {
  std::vector<RigaListFile> righe;
  const std::string& testo = pattern.Str();
  const size_t barra = testo.find_last_of('\\');
  // The last backslash parts folder and filter: "C:\CNC\*.PRG" gives "C:\CNC\", its backslash
  // kept, and "*.PRG". Without a backslash the whole text is the filter and the folder listed is
  // ".\".
  const CString cartella =
      barra == std::string::npos ? CString() : CString(testo.substr(0, barra + 1));
  const CString filtro = barra == std::string::npos ? pattern : CString(testo.substr(barra + 1));
  const std::string host = CartellaHost(cartella.IsEmpty() ? CString(".\\") : cartella);
  if (host.empty()) return righe;
  for (const VoceCartella& voce : ElencaCartella(host)) {
    if (!CorrispondeAlPattern(voce.nome, filtro)) continue;
    RigaListFile riga;
    riga.nome = voce.nome;
    riga.attributi = voce.Attributi();
    if (!voce.cartella) {
      riga.dimensione = TestoDimensione(voce.dimensione, "0 KB");
      riga.fori = "0";
    }
    righe.push_back(std::move(riga));
  }
  return righe;
}

CListFile::CListFile() = default;
CListFile::~CListFile() = default;

int CListFile::Crea(const char* pattern, mfc::CRect rect, CPagina* pagina) {
  if (!pagina || !pattern) return 0;
  setParent(pagina);
  setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(this, 0);
  setFont(mfc::MakeFont("Arial", 20));
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  setFrameShape(QFrame::StyledPanel);
  // The folder-up image is the library's own and only this list shows it, so it cannot be
  // mistaken for a listed entry's icon; the rows say which one it is.
  m_iconaCartellaSu = RisorseLinguaLibreria()->Icon(kIconaCartellaSu);
  setHeaderLabels({mfc::ToQString(TestoLibreria(1, "Name").Str()),
                   mfc::ToQString(TestoLibreria(2, "Size").Str()),
                   mfc::ToQString(TestoLibreria(3, "Holes Number").Str())});
  setColumnWidth(0, 200);
  setColumnWidth(1, 100);
  setColumnWidth(2, 60);
  headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  header()->setSectionsClickable(true);
  QObject::connect(header(), &QHeaderView::sectionClicked, this,
                   [this](int colonna) { OnColumnClick(colonna); });
  QObject::connect(this, &QTreeWidget::itemDoubleClicked, this,
                   [this](QTreeWidgetItem*, int) { ApriSelezione(); });
  show();
  // The page's pattern goes on the stack first: depth 1 means the top level, so this load adds no
  // folder-up row.
  m_pilaCartelle.push_back(pattern);
  CaricaPattern(pattern);
  return 1;
}

bool CListFile::IsCartellaSu(const QTreeWidgetItem* item) const {
  return item && item->data(0, kRuoloCartellaSu).toBool();
}

void CListFile::CaricaPattern(const CString& pattern) {
  clear();
  const std::string& testo = pattern.Str();
  const size_t barra = testo.find_last_of('\\');
  m_strCartellaCorrente =
      barra == std::string::npos ? pattern + "\\" : CString(testo.substr(0, barra + 1));
  std::vector<RigaListFile> righe = RigheListFile(pattern);
  // A load sorts by name whatever column was clicked last, but keeps the direction of that click.
  OrdinaRigheListFile(righe, 0, m_bAscendente);
  if (m_pilaCartelle.size() > 1) {
    RigaListFile su;
    su.nome = TestoLibreria(4, "Folder Up");
    // Inserted after the sort so that it heads the list in either direction. Its attributes stay
    // 0, so the mark set below is what tells it from a file.
    righe.insert(righe.begin(), su);
  }
  const bool conSu = m_pilaCartelle.size() > 1;
  for (size_t i = 0; i < righe.size(); ++i) {
    const RigaListFile& riga = righe[i];
    auto* item = new QTreeWidgetItem(this);
    item->setText(0, mfc::ToQString(riga.nome.Str()));
    item->setText(1, mfc::ToQString(riga.dimensione.Str()));
    item->setText(2, mfc::ToQString(riga.fori.Str()));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setData(0, kRuoloAttributi, static_cast<uint>(riga.attributi));
    if (conSu && i == 0) {
      item->setData(0, kRuoloCartellaSu, true);
      item->setIcon(0, m_iconaCartellaSu);
    } else {
      item->setIcon(0, IconaPiccola(CartellaHost(m_strCartellaCorrente) + "/" +
                                    mfc::ToQString(riga.nome.Str()).toStdString()));
    }
  }
  if (topLevelItemCount() > 0) {
    // The first sorted entry: the one after the folder-up item when there is one.
    QTreeWidgetItem* primo = topLevelItem(conSu && topLevelItemCount() > 1 ? 1 : 0);
    setCurrentItem(primo);
    primo->setSelected(true);
  }
}

void CListFile::OnColumnClick(int colonna) {
  if (colonna < 0 || colonna > 2) return;
  // A newly clicked column starts descending, because the flags of the other columns are cleared
  // each time. Clicking size, size, name gives descending, ascending, descending.
  const bool discendente = !m_bDiscendente[colonna];
  for (bool& flag : m_bDiscendente) flag = false;
  m_bDiscendente[colonna] = discendente;
  m_bAscendente = !discendente;
  QTreeWidgetItem* su = nullptr;
  std::vector<QTreeWidgetItem*> items;
  // Taking an item detaches it without deleting it, so its icon and data survive; each one taken
  // must be added back below or it would leak. The folder-up item is set aside to stay first.
  while (topLevelItemCount() > 0) {
    QTreeWidgetItem* item = takeTopLevelItem(0);
    if (IsCartellaSu(item)) {
      su = item;
      continue;
    }
    items.push_back(item);
  }
  std::vector<std::pair<RigaListFile, QTreeWidgetItem*>> righe;
  for (QTreeWidgetItem* item : items) {
    RigaListFile riga;
    riga.nome = mfc::FromQString(item->text(0));
    riga.dimensione = mfc::FromQString(item->text(1));
    riga.fori = mfc::FromQString(item->text(2));
    riga.attributi = item->data(0, kRuoloAttributi).toUInt();
    righe.emplace_back(std::move(riga), item);
  }
  std::stable_sort(righe.begin(), righe.end(), [&](const auto& a, const auto& b) {
    return PrimaNellOrdine(a.first, b.first, colonna, m_bAscendente);
  });
  if (su) addTopLevelItem(su);
  for (const auto& riga : righe) addTopLevelItem(riga.second);
}

// Gives a full path for a file and an empty string for no selection, a folder or the folder-up
// row, so callers need to test for empty.
CString CListFile::DammiFileSelezionato() const {
  const QList<QTreeWidgetItem*> scelti = selectedItems();
  if (scelti.isEmpty()) return CString();
  const QTreeWidgetItem* item = scelti.front();
  if (IsCartellaSu(item) || (item->data(0, kRuoloAttributi).toUInt() & kAttributoCartella))
    return CString();
  return m_strCartellaCorrente + mfc::FromQString(item->text(0));
}

void CListFile::ApriSelezione() {
  const QList<QTreeWidgetItem*> scelti = selectedItems();
  if (scelti.isEmpty()) return;
  const QTreeWidgetItem* item = scelti.front();
  if (IsCartellaSu(item)) {
    // With "C:\CNC\*.PRG" and "C:\CNC\SUB\*.*" on the stack, the second is dropped and the first
    // is loaded again, so the page's own filter returns.
    if (m_pilaCartelle.size() > 1) m_pilaCartelle.pop_back();
    CaricaPattern(m_pilaCartelle.back());
  } else if (item->data(0, kRuoloAttributi).toUInt() & kAttributoCartella) {
    // The pattern is a copy made before the load, whose clear() deletes the item it was read from.
    const CString pattern = m_strCartellaCorrente + mfc::FromQString(item->text(0)) + "\\*.*";
    m_pilaCartelle.push_back(pattern);
    CaricaPattern(pattern);
  }
}

void CListFile::Aggiorna() { CaricaPattern(m_strCartellaCorrente + "*.*"); }

void CListFile::Muovi(int passo) {
  setFocus();
  const QList<QTreeWidgetItem*> scelti = selectedItems();
  if (scelti.isEmpty()) return;
  const int indice = indexOfTopLevelItem(scelti.front()) + passo;
  // A step past either end leaves the selection as it is; there is no wrap to the other end.
  if (indice < 0 || indice >= topLevelItemCount()) return;
  QTreeWidgetItem* item = topLevelItem(indice);
  setCurrentItem(item);
  item->setSelected(true);
  scrollToItem(item);
}

void CListFile::MuoviSu() { Muovi(-1); }
void CListFile::MuoviGiu() { Muovi(1); }

void CListFile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) ApriSelezione();
  QTreeWidget::keyPressEvent(event);
}

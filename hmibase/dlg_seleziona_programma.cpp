/*
 * Lists the files of one folder that carry the wanted extension, with size and date, and leaves
 * the chosen path in PercorsoScelto. OnInitDialog fills the list through RiempiLista, which takes
 * the folder from the settings file. A double click and the OK button both end in OnOK, while
 * OnSfoglia picks a file elsewhere and stores it as the new last program. Sorting works on the
 * text of the cells, so the date writer and the date reader must keep the same format.
 */
#include "hmibase/dlg_seleziona_programma.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "hmibase/cartelle.h"
#include "hmibase/comandi_testa.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"

namespace {
constexpr int kIdLista = 1010;
constexpr int kIdNome = 5044;
constexpr int kIdLavorazioni = 5067;
constexpr int kIdAttivaUnita = 5068;
constexpr int kIdDisattivaUnita = 5069;
constexpr int kIdSfoglia = 5066;
constexpr size_t kLunghezzaValore = 127;
constexpr size_t kLunghezzaTitolo = 35;

// Case is ignored on both sides, so "a.prg" matches ".PRG". The length test comes first because
// the subtraction would wrap around for a name shorter than the extension.
bool FinisceCon(const std::string& nome, const std::string& estensione) {
  return nome.size() >= estensione.size() &&
         Maiuscolo(nome.substr(nome.size() - estensione.size())) == Maiuscolo(estensione);
}

CString TestoColonna(const QTreeWidgetItem* item, int colonna) {
  return mfc::FromQString(item->text(colonna));
}
}  // namespace

// 5 March 2024 at 9:07 gives "05/03/2024 9.07"; %02d is only a minimum width, so the year comes
// out whole.
std::string TestoDataProgramma(std::time_t utc) {
  std::tm t{};
  if (!gmtime_r(&utc, &t)) return "";
  char testo[48];
  std::snprintf(testo, sizeof testo, "%02d/%02d/%02d %d.%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min);
  return testo;
}

// The shown text is UTC, so it is read back as UTC: the order is the files' own.
std::time_t DataDaTesto(const std::string& testo) {
  int giorno = 0, mese = 0, anno = 0, ora = 0, minuto = 0;
  // All five numbers must be read; the -1 of any other text sorts it before the dates from 1970
  // on.
  if (std::sscanf(testo.c_str(), "%d/%d/%d %d.%d", &giorno, &mese, &anno, &ora, &minuto) != 5)
    return -1;
  std::tm t{};
  t.tm_mday = giorno;
  // tm counts months from 0 and years from 1900, so "05/03/2024" becomes month 2 and year 124.
  t.tm_mon = mese - 1;
  t.tm_year = anno - 1900;
  t.tm_hour = ora;
  t.tm_min = minuto;
  return timegm(&t);
}

COrdinaLista::COrdinaLista(QTreeWidget* lista, int colonna, TipoOrdine tipo)
    : lista_(lista), colonna_(colonna), tipo_(tipo) {}

// Takes the rows out of the widget, sorts them by keys worked out once per row, and puts the same
// item objects back.
void COrdinaLista::Ordina(bool crescente) {
  struct Riga {
    QTreeWidgetItem* item;
    double numero;
    std::time_t data;
    CString testo;
  };
  // Taking the items out of the tree loses the current row and the selection, so both are
  // remembered here and restored after the sort.
  QTreeWidgetItem* corrente = lista_->currentItem();
  const QList<QTreeWidgetItem*> selezionati = lista_->selectedItems();
  std::vector<Riga> righe;
  while (lista_->topLevelItemCount() > 0) {
    // The tree gives up ownership here, so each item must be added back below or it would leak.
    QTreeWidgetItem* item = lista_->takeTopLevelItem(0);
    const CString testo = TestoColonna(item, colonna_);
    // Every key is computed whatever the sort kind. atof stops at the first character that cannot
    // belong to a number, so "12 KB" counts as 12.
    righe.push_back({item, std::atof(testo.Str().c_str()), DataDaTesto(testo.Str()), testo});
  }
  std::stable_sort(righe.begin(), righe.end(), [&](const Riga& a, const Riga& b) {
    // Descending order swaps the operands instead of negating the result, so equal rows still
    // compare as equal and stable_sort keeps their earlier order.
    const Riga& x = crescente ? a : b;
    const Riga& y = crescente ? b : a;
    switch (tipo_) {
      case TipoOrdine::Numero:
        return x.numero < y.numero;
      case TipoOrdine::Data:
        return x.data < y.data;
      case TipoOrdine::Testo:
        break;
    }
    return ConfrontaSenzaMaiuscole(x.testo, y.testo) < 0;
  });
  for (const Riga& r : righe) lista_->addTopLevelItem(r.item);
  for (QTreeWidgetItem* s : selezionati) s->setSelected(true);
  // NoUpdate moves the current row without touching the selection just restored.
  if (corrente) lista_->setCurrentItem(corrente, 0, QItemSelectionModel::NoUpdate);
}

CDlgSelezionaProgramma::CDlgSelezionaProgramma(int templateId, QWidget* parent,
                                               ContestoSelezioneProgramma contesto)
    : mfc::Dialog(templateId, parent), m_contesto(std::move(contesto)) {
  // The parameter has been moved from by now, so the name is read from the member.
  NomeProgrammaCorrente = m_contesto.nomeProgrammaCorrente;
}

CDlgSelezionaProgramma::~CDlgSelezionaProgramma() = default;

void CDlgSelezionaProgramma::BuildForm() {
  // Sized for the captions whole in a wide interface font.
  SetFormSize(349, 190, "Seleziona programma");
  m_lista = AddReportList(kIdLista, 7, 7, 335, 130);
  m_lista->setSelectionMode(QAbstractItemView::SingleSelection);
  AddStatic(-1, "Programma selezionato :", 7, 143, 108, 10);
  m_etichetta = AddStatic(kIdNome, "", 118, 143, 224, 10);
  QPalette blu = m_etichetta->palette();
  blu.setColor(QPalette::WindowText, QColor(0, 0, 255));
  m_etichetta->setPalette(blu);
  AddButton(kIdLavorazioni, "Lavorazioni", 7, 158, 58, 24, false);
  AddButton(kIdAttivaUnita, "Attiva Unit\xE0", 68, 158, 60, 24, false);
  AddButton(kIdDisattivaUnita, "Disattiva Unit\xE0", 131, 158, 72, 24, false);
  AddButton(kIdSfoglia, "Sfoglia", 206, 158, 40, 24, false);
  AddButton(mfc::IDCANCEL, "Esci", 249, 158, 40, 24, false);
  AddButton(mfc::IDOK, "Seleziona", 292, 158, 50, 24, true);
  auto comando = [this](int id, std::function<void()> f) {
    if (auto* b = Item<QPushButton>(id)) connect(b, &QPushButton::clicked, this, std::move(f));
  };
  comando(kIdLavorazioni, [this] {
    // The callbacks are optional, and calling an empty std::function would throw.
    if (m_contesto.apriLavorazioni) m_contesto.apriLavorazioni();
  });
  comando(kIdAttivaUnita, [this] {
    if (m_contesto.unita) m_contesto.unita(1.0);
  });
  comando(kIdDisattivaUnita, [this] {
    if (m_contesto.unita) m_contesto.unita(0.0);
  });
  comando(kIdSfoglia, [this] { OnSfoglia(); });
  m_lista->header()->setSectionsClickable(true);
  connect(m_lista->header(), &QHeaderView::sectionClicked, this,
          [this](int c) { OnColumnClick(c); });
  connect(m_lista, &QTreeWidget::itemDoubleClicked, this, [this] {
    // Queued, so that the dialog closes after the list has finished handling the double click and
    // not from inside its signal.
    QMetaObject::invokeMethod(
        this, [this] { OnOK(); }, Qt::QueuedConnection);
  });
  connect(m_lista, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> s = m_lista->selectedItems();
    // The label keeps the last name when the selection becomes empty.
    if (!s.isEmpty() && !s.front()->text(0).isEmpty()) m_etichetta->setText(s.front()->text(0));
  });
}

bool CDlgSelezionaProgramma::OnInitDialog() {
  // The jobs button needs both the flag and a callback; the unit buttons depend on pulsantiUnita
  // alone.
  const bool lavorazioni = m_contesto.lavorazioni && m_contesto.apriLavorazioni;
  for (auto [id, mostra] :
       {std::pair{kIdLavorazioni, lavorazioni}, std::pair{kIdAttivaUnita, m_contesto.pulsantiUnita},
        std::pair{kIdDisattivaUnita, m_contesto.pulsantiUnita}}) {
    if (QWidget* w = GetDlgItem(id)) {
      w->setEnabled(mostra);
      w->setVisible(mostra);
    }
  }
  auto titolo = [this](int id) {
    const std::string t = m_contesto.stringa ? m_contesto.stringa(id).Str() : std::string();
    return mfc::ToQString(t.substr(0, kLunghezzaTitolo));
  };
  m_lista->setColumnCount(3);
  m_lista->setHeaderLabels({titolo(m_contesto.stringaNome), titolo(m_contesto.stringaDimensione),
                            titolo(m_contesto.stringaData)});
  m_lista->setColumnWidth(0, 130);
  m_lista->setColumnWidth(1, 80);
  m_lista->setColumnWidth(2, 120);
  RiempiLista();
  if (IndiceSelezionato >= 0) {
    if (QTreeWidgetItem* s = m_lista->currentItem()) m_lista->scrollToItem(s);
  }
  return true;
}

// Rebuilds the list from the disk and leaves it sorted by name in the current direction.
void CDlgSelezionaProgramma::RiempiLista() {
  m_lista->clear();
  IndiceSelezionato = -1;
  const std::string ultimo = FileImpostazioni(m_contesto.fileImpostazioni)
                                 .Leggi(m_contesto.sezione, m_contesto.chiaveUltimo, "")
                                 .substr(0, kLunghezzaValore);
  const size_t barra = ultimo.find_last_of('\\');
  // A remembered C:\PP\A.PRG gives the folder C:\PP\, keeping the backslash because OnOK appends
  // the bare name to it. A value without a backslash leaves a folder set earlier in place.
  if (!ultimo.empty() && barra != std::string::npos)
    Cartella = ultimo.substr(0, barra + 1);
  else if (Cartella.empty())
    Cartella = m_contesto.directoryPP;  // no program remembered: the process's folder
  const std::string host = CartellaHost(CString(Cartella));
  int riga = 0;
  // A folder without a host path gives an empty list.
  for (const VoceCartella& voce :
       host.empty() ? std::vector<VoceCartella>{} : ElencaCartella(host)) {
    if (voce.cartella || !FinisceCon(voce.nome.Str(), m_contesto.estensione)) continue;
    auto* item = new QTreeWidgetItem;
    item->setIcon(0, IconaPiccola(voce.hostPath));
    item->setText(0, mfc::ToQString(voce.nome.Str()));
    item->setText(1, mfc::ToQString(TestoDimensione(voce.dimensione, "0 KB").Str()));
    item->setText(2, mfc::ToQString(TestoDataProgramma(voce.modifica)));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setData(0, Qt::UserRole, static_cast<unsigned>(voce.Attributi()));
    m_lista->addTopLevelItem(item);
    if (Maiuscolo(voce.nome.Str()) == Maiuscolo(NomeProgrammaCorrente)) {
      item->setSelected(true);
      m_lista->setCurrentItem(item);
      // This index counts the accepted files in folder order. The sort below can move the row, so
      // OnInitDialog scrolls to the current item and uses the index only to know that there is
      // one.
      IndiceSelezionato = riga;
    }
    ++riga;
  }
  COrdinaLista(m_lista, 0, TipoOrdine::Testo).Ordina(OrdineCrescente);
}

void CDlgSelezionaProgramma::OnColumnClick(int colonna) {
  // A second click on the same column flips the direction, and another column starts ascending. As
  // the list opens sorted by name ascending, a first click on column 0 turns it descending.
  if (colonna == ColonnaOrdinata) {
    OrdineCrescente = !OrdineCrescente;
  } else {
    OrdineCrescente = true;
    ColonnaOrdinata = static_cast<int16_t>(colonna);
  }
  const TipoOrdine tipo = colonna == 0   ? TipoOrdine::Testo
                          : colonna == 2 ? TipoOrdine::Data
                                         : TipoOrdine::Numero;
  COrdinaLista(m_lista, colonna, tipo).Ordina(OrdineCrescente);
}

void CDlgSelezionaProgramma::OnSfoglia() {
  CFileSelection scelta(false, m_contesto.dati, nullptr);
  const std::string& e = m_contesto.estensione;
  scelta.AddFileType(CString("Part program file (*" + e + ")|" + e));
  scelta.m_strCartellaIniziale = CString(m_contesto.directoryPP);
  if (scelta.DoModal() != mfc::IDOK) return;
  PercorsoScelto = scelta.GetPathName().Str();
  // Stored under the same key that RiempiLista reads, so the next opening lists the folder of this
  // file.
  FileImpostazioni(m_contesto.fileImpostazioni)
      .Scrivi(m_contesto.sezione, m_contesto.chiaveUltimo, PercorsoScelto);
  EndDialog(mfc::IDOK);
}

// With no row selected the dialog stays open. A pick from the list is not written to the settings
// here, unlike a browsed one.
void CDlgSelezionaProgramma::OnOK() {
  const QList<QTreeWidgetItem*> s = m_lista->selectedItems();
  if (s.isEmpty()) return;
  PercorsoScelto = Cartella + TestoColonna(s.front(), 0).Str();
  EndDialog(mfc::IDOK);
}

/*
 * Two modal dialogs and a function that runs the second. The caller fills the public members,
 * calls DoModal and reads the answer from the same members: BuildForm creates the controls,
 * OnInitDialog copies the members into them, and OnOK copies the answer back before it closes the
 * dialog. Both DoModal functions go through DoModalLibreria, so that texts are looked up in the
 * library's resources while the dialog runs.
 */
#include "hmibase/library_dialogs.h"

#include <QHeaderView>
#include <QIntValidator>
#include <QLineEdit>
#include <QTreeWidget>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "hmibase/processo.h"
#include "platform/mfc/resources.h"

namespace {

// A report list's columns: titles from the library's string table (36 characters each).
void AddColumns(QTreeWidget* list, std::initializer_list<std::pair<int, int>> idAndWidth) {
  QStringList titles;
  for (const auto& [id, width] : idAndWidth) titles << mfc::ToQString(mfc::LoadString(id, 35));
  // Setting the labels also creates the columns, so it comes before the widths.
  list->setHeaderLabels(titles);
  int column = 0;
  for (const auto& [id, width] : idAndWidth) list->setColumnWidth(column++, width);
}

}  // namespace

CDlgGoto::CDlgGoto(QWidget* parent) : mfc::Dialog(4000, parent) {}

int CDlgGoto::DoModal() { return DoModalLibreria(*this); }

void CDlgGoto::BuildForm() {
  SetFormSize(176, 66, "Vai a");
  AddStatic(-1, "Vai a linea:", 7, 9, 60, 8);
  QLineEdit* edit = AddEdit(4000, 70, 7, 99, 14);
  // The edit field is the validator's parent and deletes it.
  edit->setValidator(new QIntValidator(edit));
  AddButton(mfc::IDOK, "OK", 33, 45, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 93, 45, 50, 14, false);
}

bool CDlgGoto::OnInitDialog() {
  Item<QLineEdit>(4000)->setText(QString::number(m_nLinea));
  return true;
}

void CDlgGoto::OnOK() {
  bool ok = false;
  // The validator lets an unfinished entry such as an empty text or a lone "-" stand, so the
  // conversion is checked again. Zero and negative numbers pass.
  const int line = Item<QLineEdit>(4000)->text().toInt(&ok);
  if (!ok) {
    // As the integer exchange does: say so and stay open.
    mfc::MessageBox(this, mfc::LoadString(13).c_str(), "", mfc::MB_OK | mfc::MB_ICONWARNING);
    return;
  }
  m_nLinea = line;
  EndDialog(mfc::IDOK);
}

CProcessSelection::CProcessSelection(QWidget* parent) : mfc::Dialog(1002, parent) {}

int CProcessSelection::DoModal() { return DoModalLibreria(*this); }

void CProcessSelection::BuildForm() {
  SetFormSize(265, 135, "Selezione processo");
  m_listaProcessi = AddReportList(1010, 7, 7, 251, 85);
  AddButton(mfc::IDOK, "OK", 7, 114, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 208, 114, 50, 14, false);
  connect(m_listaProcessi, &QTreeWidget::itemDoubleClicked, this, [this] {
    // Queued, so the dialog closes after the list has finished handling the double click, not in
    // the middle of its signal.
    QMetaObject::invokeMethod(
        this, [this] { OnOK(); }, Qt::QueuedConnection);
  });
}

bool CProcessSelection::OnInitDialog() {
  m_listaProcessi->clear();
  AddColumns(m_listaProcessi, {{10, 30}, {11, 30}, {12, 290}});
  for (size_t j = 0; j < m_arrayNomi.size(); ++j) {
    // The IDs may be fewer than the names; rows without one show an empty cell.
    const CString id = j < m_arrayID.size() ? m_arrayID[j] : CString();
    auto* row = new QTreeWidgetItem(m_listaProcessi);
    // The number shown is one more than the index: the first name, index 0, shows as 1. Rows
    // follow the order of m_arrayNomi, which lets OnOK use the row's position as the index.
    row->setText(0, QString::number(j + 1));
    row->setText(1, mfc::ToQString(id.Str()));
    row->setText(2, mfc::ToQString(m_arrayNomi[j].Str()));
  }
  return true;
}

void CProcessSelection::OnOK() {
  const QList<QTreeWidgetItem*> selected = m_listaProcessi->selectedItems();
  // With no row selected the member keeps its value, -1 by default, and the dialog still ends with
  // IDOK; ScegliProcesso therefore checks the index as well as the result.
  if (!selected.isEmpty()) m_nSelezionato = m_listaProcessi->indexOfTopLevelItem(selected.front());
  EndDialog(mfc::IDOK);
}

int ScegliProcesso(CDatiGlobali& dati, const std::vector<std::unique_ptr<CProcessoDati>>& processi,
                   QWidget* parent) {
  if (dati.m_bDialogoAperto || processi.empty()) return -1;
  CProcessSelection scelta(parent);
  for (const auto& p : processi) {
    scelta.m_arrayNomi.emplace_back(p->NomeProcesso.c_str());
    scelta.m_arrayID.emplace_back(std::to_string(p->NumeroTesta).c_str());
  }
  // Held while the dialog runs its own event loop, in which other code can test it. It was false
  // on entry, so clearing it afterwards restores it.
  dati.m_bDialogoAperto = true;
  const int esito = scelta.DoModal();
  dati.m_bDialogoAperto = false;
  // The size is taken after the dialog has closed, so the index is checked against the list as it
  // is then.
  const int n = static_cast<int>(processi.size());
  return esito == mfc::IDOK && scelta.m_nSelezionato >= 0 && scelta.m_nSelezionato < n
             ? scelta.m_nSelezionato
             : -1;
}

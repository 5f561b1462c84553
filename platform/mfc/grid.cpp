#include "platform/mfc/grid.h"

#include <QComboBox>
#include <QHeaderView>

namespace mfc {

GridCtrl::GridCtrl(QWidget* parent) : QTableWidget(parent) {
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);  // edits go through the drop-down
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  connect(this, &QTableWidget::cellDoubleClicked, this,
          [this](int riga, int colonna) { ModificaCella(riga, colonna); });
}

QTableWidgetItem* GridCtrl::Cella(int riga, int colonna) {
  QTableWidgetItem* c = item(riga, colonna);
  if (!c) {
    c = new QTableWidgetItem;
    c->setTextAlignment(riga == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    setItem(riga, colonna, c);
  }
  return c;
}

void GridCtrl::SetItemText(int riga, int colonna, const CString& testo) {
  if (riga < 0 || riga >= rowCount() || colonna < 0 || colonna >= columnCount()) return;
  Cella(riga, colonna)->setText(ToQString(testo.Str()));
}

CString GridCtrl::GetItemText(int riga, int colonna) const {
  const QTableWidgetItem* c = item(riga, colonna);
  return c ? FromQString(c->text()) : CString();
}

void GridCtrl::SetItemReadOnly(int riga, int colonna) {
  if (riga < 0 || riga >= rowCount() || colonna < 0 || colonna >= columnCount()) return;
  QTableWidgetItem* c = Cella(riga, colonna);
  c->setFlags(c->flags() & ~Qt::ItemIsEditable);
}

bool GridCtrl::IsItemReadOnly(int riga, int colonna) const {
  const QTableWidgetItem* c = item(riga, colonna);
  return c && !(c->flags() & Qt::ItemIsEditable);
}

void GridCtrl::SetBackground(QColor colore) {
  QPalette p = palette();
  p.setColor(QPalette::Base, colore);
  setPalette(p);
}

bool GridCtrl::ModificaCella(int riga, int colonna) {
  if (riga <= 0 || riga >= rowCount() || colonna < 0 || colonna >= columnCount()) return false;
  if (IsItemReadOnly(riga, colonna)) return false;
  ScegliVoce(-1);
  const std::vector<CString> voci =
      inizioModifica ? inizioModifica(riga, colonna) : std::vector<CString>{};
  editor_ = new QComboBox(this);
  editor_->setEditable(false);
  for (const CString& v : voci) editor_->addItem(ToQString(v.Str()));
  editor_->setCurrentIndex(editor_->findText(ToQString(GetItemText(riga, colonna).Str())));
  rigaEditor_ = riga, colonnaEditor_ = colonna;
  setCellWidget(riga, colonna, editor_);
  connect(editor_, &QComboBox::activated, this, [this](int i) { ScegliVoce(i); });
  return true;
}

void GridCtrl::ScegliVoce(int i) {
  if (!editor_) return;
  const int riga = rigaEditor_, colonna = colonnaEditor_;
  if (i >= 0 && i < editor_->count()) SetItemText(riga, colonna, FromQString(editor_->itemText(i)));
  editor_ = nullptr;
  rigaEditor_ = colonnaEditor_ = -1;
  removeCellWidget(riga, colonna);  // deletes the drop-down
  if (fineModifica) fineModifica(riga, colonna);
}

}  // namespace mfc

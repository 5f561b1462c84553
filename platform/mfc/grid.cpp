#include "platform/mfc/grid.h"

#include <QComboBox>
#include <QHeaderView>
#include <QPixmap>
#include <algorithm>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"

namespace mfc {

namespace {
constexpr int kRuoloFormato = Qt::UserRole, kRuoloImmagine = Qt::UserRole + 1,
              kRuoloSfondo = Qt::UserRole + 2;

Qt::Alignment Allineamento(unsigned formato) {
  const Qt::Alignment orizzontale = (formato & DT_CENTER) != 0  ? Qt::AlignHCenter
                                    : (formato & DT_RIGHT) != 0 ? Qt::AlignRight
                                                                : Qt::AlignLeft;
  return orizzontale | Qt::AlignVCenter;
}
}  // namespace

GridCtrl::GridCtrl(QWidget* parent) : QTableWidget(parent) {
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);  // edits go through the drop-down
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  connect(this, &QTableWidget::cellPressed, this,
          [this](int riga, int colonna) { SetFocusCell(riga, colonna); });
  connect(this, &QTableWidget::cellDoubleClicked, this, [this](int riga, int colonna) {
    if (modificabile_) {
      ModificaCella(riga, colonna);
      return;
    }
    SetFocusCell(riga, colonna);
    if (notifica && rigaFuoco_ >= 0) notifica(kNotificaDoppioClic, rigaFuoco_, colonnaFuoco_);
  });
}

bool GridCtrl::Dentro(int riga, int colonna) const {
  return riga >= 0 && riga < rowCount() && colonna >= 0 && colonna < columnCount();
}

QTableWidgetItem* GridCtrl::Cella(int riga, int colonna) {
  QTableWidgetItem* c = item(riga, colonna);
  if (!c) {
    c = new QTableWidgetItem;
    c->setTextAlignment(riga == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    if (riga < righeFisse_ || colonna < colonneFisse_) c->setBackground(palette().button());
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

void GridCtrl::SetItemText(int riga, int colonna, const CString& testo, unsigned formato) {
  if (!Dentro(riga, colonna)) return;
  QTableWidgetItem* c = Cella(riga, colonna);
  c->setText(ToQString(testo.Str()));
  c->setTextAlignment(Allineamento(formato));
  c->setData(kRuoloFormato, formato);
}

unsigned GridCtrl::GetItemFormat(int riga, int colonna) const {
  const QTableWidgetItem* c = item(riga, colonna);
  return c ? c->data(kRuoloFormato).toUInt() : 0u;
}

void GridCtrl::SetFixedRowCount(int righe) {
  righeFisse_ = std::max(0, righe);
  ColoraFisse();
}

void GridCtrl::SetFixedColumnCount(int colonne) {
  colonneFisse_ = std::max(0, colonne);
  ColoraFisse();
}

void GridCtrl::ColoraFisse() {
  for (int r = 0; r < rowCount(); ++r) {
    for (int c = 0; c < columnCount(); ++c) {
      const bool fissa = r < righeFisse_ || c < colonneFisse_;
      if (fissa) {
        Cella(r, c)->setBackground(palette().button());
      } else if (QTableWidgetItem* i = item(r, c); i && !i->data(kRuoloSfondo).isValid()) {
        i->setBackground(QBrush());
      }
    }
  }
}

bool GridCtrl::SetItemImage(int riga, int colonna, int immagine) {
  if (!Dentro(riga, colonna)) return false;
  QTableWidgetItem* c = Cella(riga, colonna);
  c->setData(kRuoloImmagine, immagine);
  const bool presente = immagini_ && immagine >= 0 && immagine < immagini_->GetImageCount();
  c->setIcon(presente ? QIcon(QPixmap::fromImage(immagini_->Image(immagine))) : QIcon());
  return true;
}

int GridCtrl::GetItemImage(int riga, int colonna) const {
  const QTableWidgetItem* c = Dentro(riga, colonna) ? item(riga, colonna) : nullptr;
  if (!c || !c->data(kRuoloImmagine).isValid()) return -1;
  return c->data(kRuoloImmagine).toInt();
}

void GridCtrl::SetItemBkColour(int riga, int colonna, COLORREF colore) {
  if (!Dentro(riga, colonna)) return;
  QTableWidgetItem* c = Cella(riga, colonna);
  c->setData(kRuoloSfondo, static_cast<unsigned>(colore));
  c->setBackground(ToQColor(colore));
}

COLORREF GridCtrl::GetItemBkColour(int riga, int colonna) const {
  const QTableWidgetItem* c = Dentro(riga, colonna) ? item(riga, colonna) : nullptr;
  if (!c || !c->data(kRuoloSfondo).isValid()) return kColoreCellaPredefinito;
  return c->data(kRuoloSfondo).toUInt();
}

void GridCtrl::RedrawRow(int riga) {
  if (riga < 0 || riga >= rowCount()) return;
  ++righeRidisegnate_;
  const QRect r = visualRect(model()->index(riga, 0));
  viewport()->update(QRect(0, r.top(), viewport()->width(), r.height()));
}

void GridCtrl::RedrawCell(int riga, int colonna) {
  if (!Dentro(riga, colonna)) return;
  ++celleRidisegnate_;
  viewport()->update(visualRect(model()->index(riga, colonna)));
}

void GridCtrl::SetFocusCell(int riga, int colonna) {
  if (rowCount() <= righeFisse_ || columnCount() <= colonneFisse_ || !Dentro(riga, colonna)) return;
  rigaFuoco_ = std::max(riga, righeFisse_);
  colonnaFuoco_ = std::max(colonna, colonneFisse_);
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

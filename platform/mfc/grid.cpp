/*
 * Extends a Qt table with fixed rows and columns, a focus cell, images and colours per cell, two
 * in-place editors and sorting by header clicks. The signal handlers set up in the constructor
 * turn a press into the focus cell, a header click in list mode into a sort, and a double-click
 * into an edit or a call to the parent. Formats, image numbers and colours are kept in the items'
 * data roles, so they travel with the items when rows are sorted or swapped. Both editors share
 * one pair of cell coordinates, and starting an edit first closes an open editor of the same kind.
 */
#include "platform/mfc/grid.h"

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QScrollBar>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"

namespace mfc {

namespace {
constexpr int kRuoloFormato = Qt::UserRole, kRuoloImmagine = Qt::UserRole + 1,
              kRuoloSfondo = Qt::UserRole + 2;

// DT_CENTER wins when DT_RIGHT is set too; a format with neither bit is aligned left.
Qt::Alignment Allineamento(unsigned formato) {
  const Qt::Alignment orizzontale = (formato & DT_CENTER) != 0  ? Qt::AlignHCenter
                                    : (formato & DT_RIGHT) != 0 ? Qt::AlignRight
                                                                : Qt::AlignLeft;
  return orizzontale | Qt::AlignVCenter;
}

// The line edit over a cell: Esc drops the edit.
class EditorCella : public QLineEdit {
 public:
  EditorCella(QWidget* parent, std::function<void()> annulla)
      : QLineEdit(parent), annulla_(std::move(annulla)) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) {
      annulla_();
      // Returning without the base call leaves the event accepted, so Esc does not travel on to a
      // parent dialog and close it.
      return;
    }
    QLineEdit::keyPressEvent(e);
  }

 private:
  std::function<void()> annulla_;
};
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
  connect(this, &QTableWidget::cellClicked, this, [this](int riga, int colonna) {
    if (modoLista_ && riga >= 0 && riga < righeFisse_) ClickHeader(colonna);
  });
  connect(this, &QTableWidget::cellDoubleClicked, this, [this](int riga, int colonna) {
    if (modificabile_) {
      if (modificaTesto_)
        ModificaTesto(riga, colonna);
      else
        ModificaCella(riga, colonna);
      return;
    }
    SetFocusCell(riga, colonna);
    // The parent hears the focus cell, not the clicked one: with one fixed row and no fixed
    // columns, a double-click on (0, 2) of a grid with data rows reports (1, 2).
    if (notifica && rigaFuoco_ >= 0) notifica(kNotificaDoppioClic, rigaFuoco_, colonnaFuoco_);
  });
}

bool GridCtrl::Dentro(int riga, int colonna) const {
  return riga >= 0 && riga < rowCount() && colonna >= 0 && colonna < columnCount();
}

// Creates the item of an empty cell on demand, with the default alignment and the button
// background if the cell is fixed. Callers check the range first. The getters use item() instead,
// so reading a cell never creates one.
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

// Repaints after a change of the fixed counts. Cells that are no longer fixed lose the button
// background unless kRuoloSfondo holds a colour of their own. Rows added later get their
// background from Cella.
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
  // The number is stored even when the list has no such image, so GetItemImage returns it while
  // the cell shows no icon. The icon is made here from the current list; SetImageList does not
  // refresh it.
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
  // Counts requests for rows inside the grid, whether or not the row is scrolled into view.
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
  if (riga == -1 && colonna == -1) {
    rigaFuoco_ = colonnaFuoco_ = -1;
    return;
  }
  // With nothing but fixed cells there is no cell to move to, so the focus stays where it was.
  if (rowCount() <= righeFisse_ || columnCount() <= colonneFisse_ || !Dentro(riga, colonna)) return;
  rigaFuoco_ = std::max(riga, righeFisse_);
  colonnaFuoco_ = std::max(colonna, colonneFisse_);
}

void GridCtrl::SetItemReadOnly(int riga, int colonna) {
  if (riga < 0 || riga >= rowCount() || colonna < 0 || colonna >= columnCount()) return;
  QTableWidgetItem* c = Cella(riga, colonna);
  // The flag belongs to the item, so it follows the cell through a sort or a swap. A cell without
  // an item counts as editable.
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
  // Drops a drop-down still open on another cell. This must come before the coordinates are
  // overwritten, because ScegliVoce uses them to remove the widget and to tell fineModifica which
  // cell ended.
  ScegliVoce(-1);
  const std::vector<CString> voci =
      inizioModifica ? inizioModifica(riga, colonna) : std::vector<CString>{};
  editor_ = new QComboBox(this);
  editor_->setEditable(false);
  for (const CString& v : voci) editor_->addItem(ToQString(v.Str()));
  // findText gives -1 for a text that is not among the entries, and the drop-down then shows
  // nothing selected.
  editor_->setCurrentIndex(editor_->findText(ToQString(GetItemText(riga, colonna).Str())));
  rigaEditor_ = riga, colonnaEditor_ = colonna;
  setCellWidget(riga, colonna, editor_);
  // activated fires on a choice by the user, even of the entry already shown, and not on
  // setCurrentIndex, so filling the drop-down cannot end the edit.
  connect(editor_, &QComboBox::activated, this, [this](int i) { ScegliVoce(i); });
  return true;
}

void GridCtrl::ScegliVoce(int i) {
  if (!editor_) return;
  const int riga = rigaEditor_, colonna = colonnaEditor_;
  if (i >= 0 && i < editor_->count()) SetItemText(riga, colonna, FromQString(editor_->itemText(i)));
  // The state is cleared before fineModifica runs, so a callback that calls ScegliVoce finds no
  // open editor and one that begins a new edit is not overwritten afterwards.
  editor_ = nullptr;
  rigaEditor_ = colonnaEditor_ = -1;
  removeCellWidget(riga, colonna);  // deletes the drop-down
  if (fineModifica) fineModifica(riga, colonna);
}

bool GridCtrl::ModificaTesto(int riga, int colonna) {
  if (riga < righeFisse_ || colonna < colonneFisse_ || !Dentro(riga, colonna)) return false;
  if (IsItemReadOnly(riga, colonna)) return false;
  // Opening another cell keeps the text typed in the previous one.
  EndTextEdit(true);
  rigaEditor_ = riga, colonnaEditor_ = colonna;
  // The parent is told before the text is read, so a text it sets in this call is what the editor
  // starts with and what Esc restores.
  if (notifica) notifica(kNotificaInizioModifica, riga, colonna);
  testoPrima_ = Cella(riga, colonna)->text();
  editorTesto_ = new EditorCella(this, [this] { EndTextEdit(false); });
  editorTesto_->setText(testoPrima_);
  editorTesto_->selectAll();
  setCellWidget(riga, colonna, editorTesto_);
  editorTesto_->setFocus();
  // editingFinished comes from Enter and from losing the focus, so it can arrive twice for one
  // edit; EndTextEdit ignores the second.
  connect(editorTesto_, &QLineEdit::editingFinished, this, [this] { EndTextEdit(true); });
  return true;
}

void GridCtrl::EndTextEdit(bool tieni) {
  if (!editorTesto_) return;
  QLineEdit* editor = editorTesto_;
  // Cleared first because removing the editor can take its focus and emit editingFinished again.
  // The nested call then returns at once; otherwise it would keep the typed text after Esc and
  // notify twice.
  editorTesto_ = nullptr;
  const int riga = rigaEditor_, colonna = colonnaEditor_;
  rigaEditor_ = colonnaEditor_ = -1;
  Cella(riga, colonna)->setText(tieni ? editor->text() : testoPrima_);
  removeCellWidget(riga, colonna);  // deleted later: this may run inside its signal
  if (notifica) notifica(kNotificaFineModifica, riga, colonna);
}

void GridCtrl::ClickHeader(int colonna) {
  if (colonna < 0 || colonna >= columnCount()) return;
  // Clicks on columns 2, 2 and 3 sort ascending, descending and ascending. No column matches the
  // initial -1, so the first click is ascending.
  ascendente_ = colonna == colonnaOrdine_ ? !ascendente_ : true;
  colonnaOrdine_ = colonna;
  setCursor(Qt::WaitCursor);
  SortColumnItems(colonna, ascendente_);
  unsetCursor();
  viewport()->update();
}

void GridCtrl::SortColumnItems(int colonna, bool ascendente) {
  SortTextItems(colonna, ascendente, righeFisse_, -1);
}

// Sorts keys paired with their row numbers, then moves whole rows to match. With texts b, c, a in
// rows 1 to 3, the ascending keys are a(3), b(1), c(2), so row 1 receives old row 3, row 2 old row
// 1 and row 3 old row 2. The focus cell keeps its position and does not follow its row.
bool GridCtrl::SortTextItems(int colonna, bool ascendente, int low, int high) {
  if (colonna < 0 || colonna >= columnCount()) return false;
  if (high == -1) high = rowCount() - 1;
  if (low < 0 || high >= rowCount() || low >= high) return false;
  std::vector<std::pair<std::string, int>> chiavi;
  for (int r = low; r <= high; ++r) chiavi.emplace_back(GetItemText(r, colonna).Str(), r);
  // Rows with equal texts keep their order in both directions, since descending swaps the operands
  // instead of negating the result. Bytes are compared, so "10" comes before "9".
  std::stable_sort(chiavi.begin(), chiavi.end(), [ascendente](const auto& a, const auto& b) {
    return ascendente ? a.first < b.first : b.first < a.first;
  });
  // The rows taken out in their new order and put back from low.
  std::vector<std::vector<QTableWidgetItem*>> righe;
  std::vector<int> altezze;
  for (const auto& [testo, r] : chiavi) {
    std::vector<QTableWidgetItem*> celle;
    // takeItem hands over the item without deleting it. All rows are taken out before any is put
    // back, because setItem deletes an item still in its place. Empty cells come out as null and
    // stay empty.
    for (int c = 0; c < columnCount(); ++c) celle.push_back(takeItem(r, c));
    righe.push_back(std::move(celle));
    altezze.push_back(rowHeight(r));
  }
  for (size_t i = 0; i < righe.size(); ++i) {
    const int r = low + static_cast<int>(i);
    for (int c = 0; c < columnCount(); ++c)
      if (righe[i][static_cast<size_t>(c)]) setItem(r, c, righe[i][static_cast<size_t>(c)]);
    setRowHeight(r, altezze[i]);
  }
  return true;
}

// Both items of a column are taken out before either is set, so setItem finds the places empty and
// deletes nothing.
void GridCtrl::SwapRows(int a, int b) {
  if (a == b || !Dentro(a, 0) || !Dentro(b, 0)) return;
  for (int c = 0; c < columnCount(); ++c) {
    QTableWidgetItem* da = takeItem(a, c);
    QTableWidgetItem* db = takeItem(b, c);
    if (db) setItem(a, c, db);
    if (da) setItem(b, c, da);
  }
  const int altezza = rowHeight(a);
  setRowHeight(a, rowHeight(b));
  setRowHeight(b, altezza);
}

CellRange GridCtrl::GetVisibleNonFixedCellRange() const {
  CellRange r;
  if (rowCount() <= righeFisse_ || columnCount() <= colonneFisse_) return r;
  // The grid's own size: a hidden grid's viewport is laid out only when it shows.
  const int altezza = height() - 2 * frameWidth() -
                      (horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0);
  const int larghezza = width() - 2 * frameWidth();
  // rowAt and columnAt give -1 past the last row or column. For ten unscrolled rows of 20 pixels,
  // one of them fixed, and an inner height of 95, the edges hit rows 0 and 4, and the result is
  // rows 1 to 4.
  const int alto = rowAt(0), basso = rowAt(altezza - 1);
  const int sinistra = columnAt(0), destra = columnAt(larghezza - 1);
  if (alto < 0) return r;
  r.minRow = std::max(alto, righeFisse_);
  r.maxRow = basso < 0 ? rowCount() - 1 : basso;
  r.minCol = std::max(sinistra < 0 ? 0 : sinistra, colonneFisse_);
  r.maxCol = destra < 0 ? columnCount() - 1 : destra;
  // When the view has room for fixed rows alone, maxRow falls below minRow and the default empty
  // block is returned.
  if (r.maxRow < r.minRow) r = CellRange{};
  return r;
}

void GridCtrl::DeleteAllItems() {
  // The editors are closed while their cells still exist, since ending a text edit writes to its
  // cell, and both ends are reported to the parent. The fixed counts are kept for the next
  // filling.
  EndTextEdit(false);
  ScegliVoce(-1);
  clearContents();
  setRowCount(0);
  setColumnCount(0);
  rigaFuoco_ = colonnaFuoco_ = -1;
  colonnaOrdine_ = -1;
}

}  // namespace mfc

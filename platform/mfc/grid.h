#pragma once
// The part of a grid control the pages use: a table of text cells whose first row is the
// fixed header, cells made read-only one by one, and editing of a cell through a
// selection-only drop-down whose entries the parent gives when the edit begins. A grid made
// not editable is a watch grid: fixed rows and columns, cells with a format, an image of the
// grid's image list and a background of their own, a focus cell, and a double-click told to
// the parent (notification 817) instead of an edit.
#include <QTableWidget>
#include <functional>
#include <utility>
#include <vector>

#include "platform/mfc/cstring.h"

class QComboBox;
class QLineEdit;

namespace mfc {

class ImageList;

// A cell's background when none was set.
inline constexpr COLORREF kColoreCellaPredefinito = 0xFF000000;
// The notification of a double-click on a grid that is not editable.
inline constexpr int kNotificaDoppioClic = 817;
// The begin and the end of a cell's text edit (the end also when the edit is dropped).
inline constexpr int kNotificaInizioModifica = -105, kNotificaFineModifica = -106;

// A block of cells, both ends included; empty when maxRow < minRow.
struct CellRange {
  int minRow = 0, minCol = 0, maxRow = -1, maxCol = -1;
};

class GridCtrl : public QTableWidget {
 public:
  explicit GridCtrl(QWidget* parent);

  void SetRowCount(int righe) { setRowCount(righe); }
  void SetColumnCount(int colonne) { setColumnCount(colonne); }
  void SetColumnWidth(int colonna, int larghezza) { setColumnWidth(colonna, larghezza); }
  void SetItemText(int riga, int colonna, const CString& testo);
  CString GetItemText(int riga, int colonna) const;
  void SetItemReadOnly(int riga, int colonna);
  bool IsItemReadOnly(int riga, int colonna) const;
  void SetBackground(QColor colore);

  // The watch grids' kit. Fixed rows and columns are drawn as buttons and never take the
  // focus; a format is DT_LEFT, DT_CENTER or DT_RIGHT (cells are always one line, vertically
  // centred, cut with an ellipsis).
  void SetEditable(bool modificabile) { modificabile_ = modificabile; }
  bool IsEditable() const { return modificabile_; }
  void SetFixedRowCount(int righe);
  void SetFixedColumnCount(int colonne);
  int GetFixedRowCount() const { return righeFisse_; }
  int GetFixedColumnCount() const { return colonneFisse_; }
  void SetItemText(int riga, int colonna, const CString& testo, unsigned formato);
  unsigned GetItemFormat(int riga, int colonna) const;
  // The list outlives the grid's use of it; -1 is no image.
  void SetImageList(const ImageList* immagini) { immagini_ = immagini; }
  bool SetItemImage(int riga, int colonna, int immagine);
  int GetItemImage(int riga, int colonna) const;  // -1 outside the grid or without an image
  void SetItemBkColour(int riga, int colonna, COLORREF colore);
  COLORREF GetItemBkColour(int riga, int colonna) const;  // kColoreCellaPredefinito unless set
  void RedrawRow(int riga);
  void RedrawCell(int riga, int colonna);
  int RedrawnRows() const { return righeRidisegnate_; }   // how many RedrawRow calls
  int RedrawnCells() const { return celleRidisegnate_; }  // how many RedrawCell calls
  // The cell last clicked, moved to the nearest cell that is not fixed; (-1, -1) before, and
  // after SetFocusCell(-1, -1).
  std::pair<int, int> GetFocusCell() const { return {rigaFuoco_, colonnaFuoco_}; }
  void SetFocusCell(int riga, int colonna);
  // A double-click on a grid that is not editable: the cell is the focus cell first.
  std::function<void(int codice, int riga, int colonna)> notifica;

  // Begins the edit of a cell (a double-click does the same): not for the header or a
  // read-only cell. The entries come from inizioModifica; the drop-down shows the cell's text
  // selected when it is one of them.
  bool ModificaCella(int riga, int colonna);
  // Ends the open edit with entry i of the drop-down (-1: the edit is dropped, the text kept).
  void ScegliVoce(int i);
  QComboBox* Editor() const { return editor_; }

  std::function<std::vector<CString>(int riga, int colonna)> inizioModifica;
  std::function<void(int riga, int colonna)> fineModifica;

  // Cells edited as text (in place of the drop-down): a double-click opens a line edit on the
  // cell; Enter or leaving it keeps the text, Esc drops it. notifica hears the begin (-105)
  // and the end (-106) with the cell; the end comes however the edit ends.
  void SetTextEdit(bool testo) { modificaTesto_ = testo; }
  QLineEdit* TextEditor() const { return editorTesto_; }
  void EndTextEdit(bool tieni);

  // List mode: a click on a cell of the header row sorts the rows by its column through
  // SortColumnItems, ascending first and reversed when the same column is clicked again.
  void SetListMode(bool lista) { modoLista_ = lista; }
  void ClickHeader(int colonna);
  int GetSortColumn() const { return colonnaOrdine_; }
  bool GetSortAscending() const { return ascendente_; }
  // Sorts all non-fixed rows; a page may limit the rows or compare otherwise.
  virtual void SortColumnItems(int colonna, bool ascendente);
  // The kit's text sort of rows low..high (-1: the last row) by the column's texts, byte by
  // byte; false for a column outside the grid or low >= high.
  bool SortTextItems(int colonna, bool ascendente, int low, int high);
  // Exchanges every cell of two rows and their heights.
  void SwapRows(int a, int b);

  // The non-fixed cells the viewport shows, wholly or partly.
  CellRange GetVisibleNonFixedCellRange() const;
  // Every cell gone, no rows or columns left.
  void DeleteAllItems();
  void SetSelectedRange(int, int, int, int) { clearSelection(); }

 private:
  QTableWidgetItem* Cella(int riga, int colonna);
  bool Dentro(int riga, int colonna) const;
  void ColoraFisse();
  bool ModificaTesto(int riga, int colonna);
  QComboBox* editor_ = nullptr;
  QLineEdit* editorTesto_ = nullptr;
  QString testoPrima_;
  bool modificaTesto_ = false, modoLista_ = false, ascendente_ = true;
  int colonnaOrdine_ = -1;
  int rigaEditor_ = -1, colonnaEditor_ = -1;
  bool modificabile_ = true;
  int righeFisse_ = 1, colonneFisse_ = 0;
  int rigaFuoco_ = -1, colonnaFuoco_ = -1;
  int righeRidisegnate_ = 0, celleRidisegnate_ = 0;
  const ImageList* immagini_ = nullptr;
};

}  // namespace mfc

#pragma once
// The part of a grid control the pages use: a table of text cells whose first row is the
// fixed header, cells made read-only one by one, and editing of a cell through a
// selection-only drop-down whose entries the parent gives when the edit begins.
#include <QTableWidget>
#include <functional>
#include <vector>

#include "platform/mfc/cstring.h"

class QComboBox;

namespace mfc {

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

  // Begins the edit of a cell (a double-click does the same): not for the header or a
  // read-only cell. The entries come from inizioModifica; the drop-down shows the cell's text
  // selected when it is one of them.
  bool ModificaCella(int riga, int colonna);
  // Ends the open edit with entry i of the drop-down (-1: the edit is dropped, the text kept).
  void ScegliVoce(int i);
  QComboBox* Editor() const { return editor_; }

  std::function<std::vector<CString>(int riga, int colonna)> inizioModifica;
  std::function<void(int riga, int colonna)> fineModifica;

 private:
  QTableWidgetItem* Cella(int riga, int colonna);
  QComboBox* editor_ = nullptr;
  int rigaEditor_ = -1, colonnaEditor_ = -1;
};

}  // namespace mfc

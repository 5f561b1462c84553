#pragma once
// The library's small dialogs: go to line (editor pages) and the process chooser.
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class QLineEdit;
class QTreeWidget;

class CDlgGoto : public mfc::Dialog {
 public:
  explicit CDlgGoto(QWidget* parent = nullptr);
  int DoModal();
  void OnOK() override;

  int m_nLinea = 1;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

class CProcessSelection : public mfc::Dialog {
 public:
  explicit CProcessSelection(QWidget* parent = nullptr);
  int DoModal();
  void OnOK() override;

  std::vector<CString> m_arrayNomi;
  std::vector<CString> m_arrayID;
  QTreeWidget* m_listaProcessi = nullptr;
  int m_nSelezionato = -1;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

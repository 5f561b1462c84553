#pragma once
// The library's small dialogs: go to line (editor pages) and the process chooser.
#include <memory>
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

class CDatiGlobali;
class CProcessoDati;

// The process chooser on a page's processes (names, head numbers as IDs), run while the
// station's no-pop-up flag is held: the chosen index, or -1 (cancelled, nothing chosen, the
// flag already held, no process).
int ScegliProcesso(CDatiGlobali& dati, const std::vector<std::unique_ptr<CProcessoDati>>& processi,
                   QWidget* parent);

#pragma once
// The editor pages' name dialogs: a caption from the page, a preset name shown in a disabled
// edit (a confirmation) or an empty edit to type in, "OK" and "Cancel". CDlgNomeFile (239)
// of the program editors has the on-screen keyboard's button; CDlgNomeLog (4920) of the log
// viewer has none. On OK the typed name, at most 127 characters, is in m_strNome.
#include <functional>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CDlgNome : public mfc::Dialog {
 public:
  CString m_strNome;                   // preset, and the typed name after OK
  CString m_strTitolo;                 // the caption the page gives
  std::function<void()> apriTastiera;  // the station's keyboard; empty: no button

  void OnOK() override;

 protected:
  CDlgNome(int templateId, int idNome, int altezza, bool tastiera, QWidget* parent);
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  int idNome_, altezza_;
  bool tastiera_;
};

class CDlgNomeFile : public CDlgNome {
 public:
  static constexpr int kTemplate = 239, kNome = 1036, kTastiera = 3014;
  explicit CDlgNomeFile(QWidget* parent = nullptr) : CDlgNome(kTemplate, kNome, 68, true, parent) {}
};

class CDlgNomeLog : public CDlgNome {
 public:
  static constexpr int kTemplate = 4920, kNome = 4930;
  explicit CDlgNomeLog(QWidget* parent = nullptr) : CDlgNome(kTemplate, kNome, 78, false, parent) {}
};

#pragma once
// "Save File" (dialog 135): one file name typed or confirmed, OK and Cancel. The pages that
// save under a name of the operator's (the CNC page's jobs, the teach-points page's programs)
// run it with their resources current; on OK the name is in Nome.
#include <string>

#include "platform/mfc/dialog.h"

class QLineEdit;

class CDlgSalvaFile : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 135, kNome = 1036;
  explicit CDlgSalvaFile(QWidget* parent);

  std::string Nome;  // preset, and the typed name after OK

  void OnOK() override;
  // The edit's text (ANSI) and a new one.
  std::string Testo(int id) const;
  void SetTesto(int id, const std::string& testo);

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

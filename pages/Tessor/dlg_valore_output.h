#pragma once
// The dialog "Valore Output" (5000): an analog output's number and description, read-only, and
// the value the operator types for it.
#include <string>

#include "platform/mfc/dialog.h"

class CDlgValoreOutput : public mfc::Dialog {
 public:
  explicit CDlgValoreOutput(QWidget* parent);

  std::string m_strDescrizione, m_strNumero, m_strValore;

  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

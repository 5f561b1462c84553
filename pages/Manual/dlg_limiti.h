#pragma once
// "Valori limite sistema di movimentazione" (dialog 1001): the system's maximum velocity,
// acceleration and deceleration and their percentages. OK takes the six values only when each
// is a number, finite and not negative, the percentages 1 to 100; otherwise the dialog stays
// open and names the field.
#include <array>

#include "platform/mfc/dialog.h"

class QLabel;

class CDlgLimiti : public mfc::Dialog {
 public:
  static constexpr int kIdPrimo = 1063, kIdErrore = 1069;

  CDlgLimiti(QWidget* parent, const std::array<double, 6>& limiti);
  const std::array<double, 6>& Valori() const { return m_valori; }
  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  std::array<double, 6> m_valori;
};

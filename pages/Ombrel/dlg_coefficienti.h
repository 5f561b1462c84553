#pragma once
// Dialog 137 "Coefficenti": the three screen angles (degrees) and the three length factors of
// the 3D plotter, each shown as "%g"; OK stores what was typed (a text that is no number is 0).
#include "platform/mfc/dialog.h"

class CPlotter3D;

class CDlgCoefficienti : public mfc::Dialog {
 public:
  static constexpr int kIdAngoli = 1085, kIdCoefficienti = 1088;

  CDlgCoefficienti(CPlotter3D* plotter, QWidget* parent);
  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  CPlotter3D* m_plotter;
};

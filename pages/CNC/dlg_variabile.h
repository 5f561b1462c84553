#pragma once
// The variable dialog (5006): which P variable (1-256) or G variable (1-32767) the page
// watches and under which name, kept per process in calvorin.ini.
#include "pages/CNC/dialoghi_cnc.h"

class CDlgDatiVariabile : public CDialogoCNC {
 public:
  explicit CDlgDatiVariabile(CPaginaCNC* pagina);
  void OnOK() override;
  // Every change of the number: a number outside the kind's range becomes "0".
  void ControllaNumero();

  std::string FileImpostazioni;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  bool VariabileP() const;
  bool VariabileG() const;
};

// The number of a variable of that kind, checked whole: 0 when outside 1-256 (P) or 1-32767
// (G) or not a number.
int NumeroVariabile(const std::string& testo, bool variabileP);

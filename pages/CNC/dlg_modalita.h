#pragma once
// The operating-mode dialog (5002): copies of the shown process's five run settings, handed
// back to the page on "Attualizza".
#include <span>

#include "pages/CNC/dialoghi_cnc.h"

class CDlgModalitaOperative : public CDialogoCNC {
 public:
  explicit CDlgModalitaOperative(CPaginaCNC* pagina);
  void OnOK() override;

  int16_t Esecuzione = 1;
  int16_t Funzionamento = 1;
  int16_t StarNumeroBlocco = 0;
  int32_t NumeroBlocco = 0;
  int16_t EseguiSlash = 0;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void Segna(std::span<const Scelta> gruppo, int valore);
  void SceltaBlocco(int16_t valore);
  int32_t BloccoScritto() const;
};

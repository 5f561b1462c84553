#pragma once
// The "MDI GP" dialog of the debugger and the automaton page: one automation instruction typed
// or chosen from the last ten distinct ones run (newest first), kept in VosMdi.lst of the
// system folder, and the page's side of it: the instruction run on the server and remembered
// as [ParametriCiclo] StringaMDI of calvorin.ini.
//
// One limit, 125 characters, holds for what is read, stored and run: a recalled instruction is
// the one that was run, and a stored entry longer than that is left out of the list.
#include <string>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CPagina;
class CDatiGlobali;
class QComboBox;

class CDlgMdiGP : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 5000, kCombo = 5002, kAzzera = 3;
  static constexpr size_t kMassimoIstruzione = 125;
  static constexpr int kMassimoStorico = 10;

  // fileStorico: the Windows path of VosMdi.lst; istruzione: the page's buffer, the initial
  // text and, after IDOK, the instruction.
  CDlgMdiGP(std::string fileStorico, std::string* istruzione, QWidget* parent);

  void OnOK() override;
  void OnAzzeraStorico();
  QComboBox* Combo() const;
  const std::vector<std::string>& Storico() const { return m_storico; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void CaricaStorico();
  void SalvaStorico();

  std::string m_fileStorico;
  std::string* m_pIstruzione;
  std::vector<std::string> m_storico;
};

// Soft key 3 of both pages: the dialog with the page's resources current; on IDOK a text that
// is not empty runs on the server (a refusal shows the page's string 15) and, run or refused,
// is written as StringaMDI. True when the dialog ended with IDOK.
bool EseguiMdi(CPagina& pagina, CDatiGlobali& dati, std::string& istruzione,
               const std::string& fileStorico);

// [ParametriCiclo] StringaMDI of the page's calvorin.ini, cut to the instruction limit.
std::string LeggiStringaMdi(CDatiGlobali& dati);

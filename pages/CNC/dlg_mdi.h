#pragma once
// The MDI dialog (5000): one CNC instruction typed or taken from the head's last ten, and the
// page's side of its run (the instruction to the shown head, the text kept per process).
#include <QFont>

#include "pages/CNC/dialoghi_cnc.h"

class CDlgMdi : public CDialogoCNC {
 public:
  explicit CDlgMdi(CPaginaCNC* pagina);

  void OnOK() override;
  void CaricaStoricoMdi() { m_storico.CaricaStoricoMdi(); }
  void SalvaStoricoMdi() { m_storico.SalvaStoricoMdi(); }
  void AzzeraStoricoMdi() { m_storico.AzzeraStoricoMdi(); }
  const std::vector<std::string>& Storico() const { return m_storico.Storico; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  StoricoMdi m_storico;
  QFont m_fontIstruzione;
};

// An instruction the MDI line may hold: at most kLunghezzaMdi characters. A longer one is
// refused with a message (cut, it would be another instruction).
bool IstruzioneMdiAccettata(CPaginaCNC& pagina, QWidget* parent, const std::string& testo);

// What the page does after "Esegui": the page's MDI text to the shown head (when not empty)
// and kept as "StringaMDI" of the process in calvorin.ini.
void InviaIstruzioneMdi(CPaginaCNC& pagina);

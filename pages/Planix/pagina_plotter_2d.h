#pragma once
// The live 2D plotter page Planix: the abscissa and ordinate axes every 10 ms as red real
// and yellow theoretical points in the plane; a pair of virtual axes of one mechanism draws
// the mechanism's five points, and a rotating axis a tool line of the tool size.
#include "pages/common/pagina_plotter.h"

class CPaginaPlotter2D : public CPaginaPlotter {
 public:
  static constexpr int kIdRotante = 1033, kIdEditTool = 1087, kIdTool = 1088;

  CPaginaPlotter2D(CDatiGlobali* datiGlobali, const char* modulo);

  CFinestraPlotter& Finestra() override { return *m_plotter; }
  CPlotter2D& Plotter() { return *m_plotter; }
  const std::string& NomeRotante() const { return m_nomeRotante; }
  void SelezioneRotante();
  void ClickDimTool();

 protected:
  void OnInitialUpdate() override;
  void CreaTerzaColonna() override;
  void Leggi() override;

 private:
  void LeggiTraccia(int traccia);

  CPlotter2D* m_plotter;
  std::string m_nomeRotante;
  QComboBox* m_rotante = nullptr;
  QLineEdit* m_editTool = nullptr;
  QPushButton* m_tool = nullptr;
};

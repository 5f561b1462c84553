#pragma once
// The live 3D plotter page Ombrel: the abscissa, ordinate and height axes every 10 ms as red
// real and yellow theoretical points in an oblique projection whose angles and length factors
// key 2 sets; a pair of virtual axes of one mechanism draws the mechanism's arms.
#include "pages/common/pagina_plotter.h"

class CPaginaPlotter3D : public CPaginaPlotter {
 public:
  CPaginaPlotter3D(CDatiGlobali* datiGlobali, const char* modulo);

  CFinestraPlotter& Finestra() override { return *m_plotter; }
  CPlotter3D& Plotter() { return *m_plotter; }

 protected:
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void ColoriTasti() override;
  void CreaTerzaColonna() override;
  void Leggi() override;

 private:
  void Coefficienti();

  CPlotter3D* m_plotter;
};

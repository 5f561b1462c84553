#pragma once
// The digital I/O watch page Sarvel: every digital input and output of the machine in two
// grids with an LED per point, read every 250 ms, the focused point forced to the opposite
// state (keys 1 and 2, or a double-click), and the machine's Reset, ServoON and Emergency.
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/mem_dc.h"

class CPaginaIngressiUscite : public CPaginaOsservazione {
 public:
  static constexpr int kIdIngressi = 17000, kIdUscite = 17001;

  CPaginaIngressiUscite(CDatiGlobali* datiGlobali, const char* modulo);

  mfc::GridCtrl* GrigliaIngressi() const { return m_ingressi.griglia; }
  mfc::GridCtrl* GrigliaUscite() const { return m_uscite.griglia; }

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;

 private:
  struct Griglia {
    mfc::GridCtrl* griglia = nullptr;
    int tipoElemento = 0;  // the server's element kind: 4 inputs, 5 outputs
    int tipoIO = 0;        // 1 inputs, 2 outputs
    COLORREF acceso = 0, spento = 0;
    int immagineAccesa = 0;
    int stringhe[3] = {};  // the headers' strings
    int larghezze[3] = {};
  };

  void RiempiGriglia(Griglia& g);
  void LeggiNomi(Griglia& g);
  void Aggiorna(Griglia& g);                     // one grid's refresh
  void Mostra(Griglia& g, int riga, int stato);  // 1 on, 0 off, -1 unread
  void Forza(Griglia& g);

  mfc::ImageList m_led;
  Griglia m_ingressi, m_uscite;
};

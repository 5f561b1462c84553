#pragma once
// The analog I/O watch page Tessor: every analog input and output with its value, read every
// 250 ms; key 1 sets the focused output through the dialog "Valore Output"; the machine's
// Reset, ServoON and Emergency.
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/grid.h"

class CPaginaAnalogiche : public CPaginaOsservazione {
 public:
  static constexpr int kIdIngressi = 17000, kIdUscite = 17001;

  CPaginaAnalogiche(CDatiGlobali* datiGlobali, const char* modulo);

  mfc::GridCtrl* GrigliaIngressi() const { return m_ingressi; }
  mfc::GridCtrl* GrigliaUscite() const { return m_uscite; }

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;

 private:
  void Riempi(mfc::GridCtrl& g, int tipoElemento, int tipoIO, const int (&stringhe)[4],
              const int (&larghezze)[4]);
  void Valori(mfc::GridCtrl& g, int tipoIO);
  void ImpostaUscita();

  mfc::GridCtrl* m_ingressi = nullptr;
  mfc::GridCtrl* m_uscite = nullptr;
};

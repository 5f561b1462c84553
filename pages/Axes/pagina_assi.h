#pragma once
// The axes and spindles watch page Axes: every physical axis, every pair of virtual axes and
// every spindle with its real and theoretical position (or speed), its output voltage and its
// maximum speed, read every 250 ms; the machine's Reset, ServoON and Emergency.
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/grid.h"

class CPaginaAssi : public CPaginaOsservazione {
 public:
  static constexpr int kIdAssi = 17000, kIdMandrini = 17001;
  static constexpr COLORREF kColoreVirtuali = RGB(224, 224, 255);

  CPaginaAssi(CDatiGlobali* datiGlobali, const char* modulo);

  mfc::GridCtrl* GrigliaAssi() const { return m_assi; }
  mfc::GridCtrl* GrigliaMandrini() const { return m_mandrini; }

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;

 private:
  void Intestazioni(mfc::GridCtrl& g, const int (&stringhe)[7], const int (&larghezze)[7]);
  // Number then name pairs of kind into rows from r; the description of I/O kind tipoIO.
  int Riempi(mfc::GridCtrl& g, int tipoElemento, int tipoIO, int r);
  void Valori(mfc::GridCtrl& g, int riga, int tipoNome, const std::string& nome, int numero);

  mfc::GridCtrl* m_assi = nullptr;
  mfc::GridCtrl* m_mandrini = nullptr;
};

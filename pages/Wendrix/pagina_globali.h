#pragma once
// The global-variable watch page Wendrix: a list of up to 500 of the server's globals (number,
// name, description) from a *.GLB file, the values of the rows on screen read every 250 ms. In
// editing mode ([Wendrix] Apri of calvorin.ini) keys 1-3 open, save and clear lists, the cells
// are edited, and a value typed into column 3 is written to its global. A click on a header
// sorts the list, by number for the number and value columns.
#include <string>

#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/grid.h"

// The page's grid: the header sort of the filled rows only, numeric for columns 0 and 3.
class CGrigliaGlobali : public mfc::GridCtrl {
 public:
  using mfc::GridCtrl::GridCtrl;
  void SortColumnItems(int colonna, bool ascendente) override;
  // Rows low..high (-1: the grid's last) by the atof values of the column's texts; false for
  // a column outside the grid or low >= high. Rows of equal value are never exchanged.
  bool SortNumericItems(int colonna, bool ascendente, int low, int high);
};

class CPaginaGlobali : public CPaginaOsservazione {
 public:
  static constexpr int kIdGriglia = 5000, kRighe = 500;

  CPaginaGlobali(CDatiGlobali* datiGlobali, const char* modulo);

  CGrigliaGlobali* Griglia() const { return m_griglia; }
  bool ModoModifica() const { return m_bModifica; }
  // The list of a *.GLB file (Windows path) into the grid's rows; nothing when it cannot be read.
  void CaricaFileGlobali(const std::string& percorso);
  // The grid's rows 1-500 (columns 0-2) into a *.GLB file.
  void SalvaFileGlobali(const std::string& percorso);
  void PulisciGriglia();

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;

 private:
  void ImpostaGriglia();
  void Notifica(int codice, int riga, int colonna);
  void ScriviValore(int riga);
  void Apri();
  void Salva();
  void Cancella();

  CGrigliaGlobali* m_griglia = nullptr;
  std::string m_fileImpostazioni;
  int m_numeroGlobali = 0;
  bool m_bModifica = false;
};

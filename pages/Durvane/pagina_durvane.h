#pragma once
// The DXF post-processor page: opens a drawing into its window, zooms and fits it, and turns
// it into an ISO part program with the conversion parameters kept in calvorin.ini and
// Durvane.txt.
#include <memory>
#include <string>
#include <vector>

#include "drawing_object.h"
#include "hmibase/pagina.h"
#include "iso_program.h"
#include "pages/Durvane/finestra_disegno.h"

class CPaginaDurvane : public CPagina {
 public:
  CPaginaDurvane(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaDurvane() override;

  void OnInitialUpdate();
  // Loads a host file into a new drawing and fits it; on failure the error is shown and the
  // page keeps the drawing it had. Nonzero on success.
  int CaricaDisegno(const std::string& fileHost);
  // The conversion into NomeFile (a Windows path maps to its host folder); nonzero on success.
  int Converti();

  durvane::DxfDrawing* Disegno() const { return m_pDisegno.get(); }
  CFinestraDisegno m_FinestraDisegno;
  durvane::ParametriConversione m_Parametri;
  std::string m_PathIni;
  std::string m_PathTesti;             // Durvane.txt on the host
  std::vector<int> m_avanzamento;      // the last load's progress
  bool m_bPrincipaleBloccata = false;  // the main window was disabled at every step of it

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Apri();
  void Parametri();
  void Zoom(double fattore);
  void Mostra(const std::string& testo);
  std::unique_ptr<durvane::DxfDrawing> m_pDisegno;
};

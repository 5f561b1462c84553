#pragma once
// The DXF post-processor page: opens a drawing into its window, zooms and fits it, and turns
// it into an ISO part program with the conversion parameters kept in calvorin.ini and
// Durvane.txt.
//
// A drawing loads on a worker thread into a drawing of its own, which the page never touches
// until the load has ended: the worker's progress and its end reach the page as queued calls
// on the UI thread, the progress dialog keeps the station's main window disabled meanwhile,
// and the page's keys and wheel are ignored until the end installs the new drawing.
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
  // Starts loading a host file: the old drawing and the rectangle go at once, the new drawing
  // is installed and fitted when the load ends; a failed load leaves an empty drawing and
  // shows its error. Nonzero when the load started.
  int CaricaDisegno(const std::string& fileHost);
  bool InCaricamento() const { return m_pCaricamento != nullptr; }
  int EsitoCaricamento() const { return m_nEsitoCaricamento; }  // the last load's, 1 loaded
  // The conversion into NomeFile (a Windows path maps to its host folder); nonzero on success.
  int Converti();

  durvane::DxfDrawing* Disegno() const { return m_pDisegno.get(); }
  CFinestraDisegno m_FinestraDisegno;
  durvane::ParametriConversione m_Parametri;
  std::string m_PathIni;
  std::string m_PathTesti;             // Durvane.txt on the host
  std::vector<int> m_avanzamento;      // the last load's progress, as the dialog was given it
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
  void Avanzamento(int percento);
  void FineCaricamento();
  struct Caricamento;
  std::unique_ptr<durvane::DxfDrawing> m_pDisegno;
  std::unique_ptr<Caricamento> m_pCaricamento;  // the load in flight
  int m_nEsitoCaricamento = 0;
};

#pragma once
// The test plug-in's page: key 1 "Jog|X+" jogs X while pressed, key 2 "Leggi|X" reads X's
// position into a label and adds the move from X's previous read to the toolpath view,
// key 3 shows an image, key 4 "Apri" loads a part program chosen in the file chooser into
// the listing, key 5 "Fora" marks the next hole of the drilling preview drilled; every event
// is recorded. The preview (in place of the listing) is made when the CNC folder holds
// "FORI.MFR": its holes stand grey until drilled.
#include <memory>
#include <string>
#include <vector>

#include "hmibase/pagina.h"

class QLabel;
class CDatiGlobali;
class CGrafica;
class CGrafica2DFresa;
class CSuperEdit;

class CTestPage : public CPagina {
 public:
  CTestPage(CDatiGlobali* datiGlobali, const char* modulo);
  ~CTestPage() override;
  bool OnTastoSu(int tasto) override;
  bool OnTastoGiu(int tasto) override;
  // Code 900 (a test's own) sets the cycle the page reports: p1 -1 none, else bit 0 running,
  // bit 1 held.
  long ChiamataDaAmbiente(short codice, unsigned int p1, long p2) override;
  bool StatoCiclo(bool* inCorso, bool* inHold) const override;

  std::vector<std::string> m_eventi;  // one line per event
  QLabel* m_etichetta = nullptr;      // "X %.3lf", control 1100
  CSuperEdit* m_listato = nullptr;    // the page's child
  CGrafica2DFresa* m_percorso = nullptr;
  std::unique_ptr<CGrafica> m_foratura;  // null without a drilling file
  double m_dUltimaX = 0;                 // X where the toolpath's next line starts
  bool m_bUltimaX = false;
  int m_ciclo = -1;  // code 900's

 protected:
  bool AsseX(const char* what, int tasto, int command, double speed);
  bool OnCreate() override;
  void Apri();
  void CaricaForatura();
  void OnTasto(int tasto) override;
  void Evento(short codice, CString messaggio, double valore) override;
  void EventoDoppio(short codice, CString messaggio, double v1, double v2) override;
  void OnCompleteCommand(CString messaggio, int p1, int p2, int n, VARIANT* v) override;
  void OnCompleteElement(CString messaggio, int p1, int p2, int n, tagELEMENTS* e) override;
  void OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2, int n,
                                    tagELEMENTS* e) override;
};

// What the plug-in sees of the process's one copy of the platform (for the host test).
// Exported besides Open: TestPageEvents(CPagina*) -> const std::vector<std::string>*
// (the page's class is the module's own, so a host reads its record through it) and
// ProbeTestPage().
struct TestPageProbe {
  const void* registry;
  const void* resources;
  const void* libraryResources;
};

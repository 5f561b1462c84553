#pragma once
// The toolpath page Fendrak: one CNC process's part program run by the server as a graphic
// simulation and drawn as it comes (lines, arcs, markers and the tool), with hold, resume,
// step and cancel, the COMM commands, and the run flags kept in calvorin.ini. A watcher thread
// follows the program folder.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/pagina.h"
#include "hmibase/processo.h"
#include "pages/common/controlla_cartella.h"
#include "platform/mfc/timers.h"

class CProcessoPercorso : public CProcessoDati {};

// The page's settings: ParametriCNC of Sistema.txt and calvorin.ini, run options per process.
struct ImpostazioniPercorso {
  int Break = 0;
  std::string EstensioneNomeFileProgrammi = ".PRG";
  int GlobaleStatoPLC = 0, GlobaleComandoPLC = 0, GlobaleStatoMacchina = 0, GlobaleProtezioni = 0,
      GlobaleComandiMacchina = 0, GlobaleServizi = 0, GlobaleUnitaSelezionata = 0;
  std::string ScrittaAttivaStatoPLC, ScrittaNonAttivaStatoPLC, ScrittaAttivaComandoPLC,
      ScrittaNonAttivaComandoPLC;
};

class CPaginaPercorso : public CPagina {
 public:
  CPaginaPercorso(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaPercorso() override;

  void OnInitialUpdate();
  void CaricaConfigurazioneProcessi();
  void DefinisciProcsso();
  void SettaTastiFunzione();
  void AquisisciStatoProcsso();
  void ScriviStatoProcsso();
  void OnTimer(int id);
  long ChiamataDaAmbiente(short codice, unsigned int indice, long valore) override;
  void OnCompleteElement(CString messaggio, int p1, int p2, int numero,
                         tagELEMENTS* elementi) override;
  CProcessoPercorso* Processo(int i) const;

  CGrafica2DFresa m_Grafica;
  std::vector<std::unique_ptr<CProcessoDati>> Processi;
  int NumeroProcessi = 0;
  CProcessoPercorso* ProcessoAttivo = nullptr;
  std::string m_szFileImpostazioni;
  std::string m_sCartellaProgrammi;  // PathPartProgramCNC
  std::string m_sProgramma;          // the selected program's full path
  ImpostazioniPercorso m_impostazioni;
  int m_iUltimoProcessoScelto = 0;
  int m_iTestaDisegnata = -1;
  bool m_bAvviatoDaPagina = false;
  bool m_bUtensile = false;
  int m_iCicloInCorso = 0, m_iCicloInPassoPasso = 0, m_iCicloInHold = 0;
  int m_iEsecuzione = 1, m_iEseguiSlash = 0, m_iFunzionamento = 1, m_iStarNumeroBlocco = 0,
      m_iNumeroBlocco = 0;
  std::string m_sStringaMDI;
  mfc::TimerHost m_timer{[this](int id) { OnTimer(id); }};
  std::unique_ptr<ControllaCartellaProgrammi> m_pControllo;
  std::atomic<int> m_iNotificheCartella{0};  // WM_USER+2 seen (the handler does nothing)

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  bool event(QEvent* e) override;

 private:
  bool BloccatoDaPlc(int stringa);
  void ComandoTesta(const char* comando);
  void LeggiOpzioni();
  void TastoProgramma();
  void TastoAvvio();
  void TastoComm();
  void TastoAnnulla();
  void TastoProcesso();
  void Ferma();
  void ScegliProcesso(int indice);
  std::string Chiave(const std::string& chiave, const char* predefinito);
};

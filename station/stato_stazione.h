#pragma once
// What the frame, its levels and commands, the sink and the active messages share of the
// application: its data and the few acts of it they call. The application object is the one
// that holds it; the parts below it see only this.
#include <QIcon>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/plugin.h"
#include "platform/com/bus_client.h"
#include "station/ambienti.h"
#include "station/catalogo.h"
#include "station/processi.h"
#include "station/spegnimento.h"

class CMainFrame;
class CEventiServer;
class CDlgValori;
class CDlgErroreSistema;
class CDlgInputTastiera;

// What the station reaches outside itself; tests replace each.
struct ServiziStazione {
  // The server object (empty: the bus proxy of VelomarchSRV with the executor given).
  std::function<com::HRESULT(std::shared_ptr<com::IVelomarch>*, com::bus::Executor)> creaServer;
  Spegnimento* spegnimento = nullptr;  // null: logind
  AvviaProcessoFn avviaProcesso;       // empty: AvviaProcesso
  // Folder of the single-instance socket (empty: XDG_RUNTIME_DIR, else the temp folder).
  std::string cartellaIstanza;
};

class CStatoStazione {
 public:
  CStatoStazione() = default;
  CStatoStazione(const CStatoStazione&) = delete;
  CStatoStazione& operator=(const CStatoStazione&) = delete;

  // After the server was lost: a new connection (the bus starts a server for it) whose server
  // answers GetInformations; true when it answers. The lost proxy stays alive, unused, for
  // the pointers that pages may still hold.
  virtual bool RiconnettiServer() = 0;
  virtual void DisattivaPaginaCorrente() = 0;
  virtual void AttivaPaginaCorrente() = 0;
  virtual void MostraVistaPrincipale() = 0;
  virtual void ScriviGlobale(int numero, double valore) = 0;
  virtual CString CaricaStringa(int id) const = 0;
  virtual CMainFrame* Frame() const = 0;
  virtual const ServiziStazione& Servizi() const = 0;

  // The shared data (one thread: no lock).
  std::vector<QIcon> m_immaginiPagine;  // one icon per loaded page, in load order
  std::vector<std::unique_ptr<win32::LoadedModule>> m_arrayLibrerie;
  std::vector<std::unique_ptr<CAmbiente>> m_arrayAmbienti;
  std::vector<CAmbiente*> m_arrayAmbientiVisualizzati;
  CVocePagina* m_pPaginaCorrente = nullptr;
  CAmbiente* m_pAmbienteCorrente = nullptr;
  WORD m_nTastoFunzionePremuto = 0;  // virtual-key code, 0: none
  WORD m_nAmbienteCorrente = 0;
  bool m_bUscita = false;
  bool m_bLogoVisualizzato = true;
  std::unique_ptr<CDatiGlobali> m_pDatiGlobali;
  std::shared_ptr<com::IVelomarch> m_pServer;
  uint32_t m_dwCookie = 0;
  std::shared_ptr<com::IConnectionPoint> m_pConnectionPoint;
  std::shared_ptr<CEventiServer> m_pEventi;
  std::vector<std::shared_ptr<com::IVelomarch>> m_serverPersi;
  WORD m_nLivelloUtente = 1;
  std::vector<std::unique_ptr<CVoceErrore>> m_arrayErrori;
  bool m_bGestioneErrori = false;
  bool m_bTastiPotenza = true;
  DWORD m_nTempoLatenzaErrori = 1;
  DWORD m_nDisabilitaFeedSeVariataDaPLC = 1;
  bool m_bHideExit = false, m_bNoPowerOffOnExit = false, m_bNoAskOnExit = false;
  bool m_bBloccaTastiWindows = false;
  bool m_bLog = false;
  CString m_strFileSystem;
  CString m_strProgrammaPLC;
  bool m_bLogSystemErrors = false;
  DWORD m_nGlobaleLivelloUtente = 0;
  MappaTraduzioni m_mappaTraduzioni;
  HINSTANCE m_hRisorse = nullptr;  // the station's resources (its language module or its own)
  // The open modeless dialogs (each cleared when its window goes).
  QPointer<CDlgValori> m_pDlgValori;
  QPointer<CDlgErroreSistema> m_pDlgErroreSistema;
  QPointer<CDlgInputTastiera> m_pDlgInputTastiera;
  // Times a second start knocked (the frame was raised each time).
  int m_nRichiamiIstanza = 0;

 protected:
  ~CStatoStazione() = default;
};

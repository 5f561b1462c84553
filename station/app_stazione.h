#pragma once
// The station's application object: the start-up in its fixed order, the environments and
// pages from the station's registry key, the connection to the server with the event sink,
// the error catalogue and the translation table, the key routing to the current page, and
// the teardown in its fixed order.
//
// Everything runs on the user-interface thread. Server events reach it through the sink,
// which the connection's executor queues onto that thread in arrival order; no thread of
// ours watches for a second instance: its knock arrives on the local socket, also on the
// user-interface thread.
#include <QObject>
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
class QLocalServer;
class QTranslator;
class QKeyEvent;

// What the station reaches outside itself; tests replace each.
struct ServiziStazione {
  // The server object (empty: the bus proxy of VelomarchSRV with the executor given).
  std::function<com::HRESULT(std::shared_ptr<com::IVelomarch>*, com::bus::Executor)> creaServer;
  Spegnimento* spegnimento = nullptr;  // null: logind
  AvviaProcessoFn avviaProcesso;       // empty: AvviaProcesso
  // Folder of the single-instance socket (empty: XDG_RUNTIME_DIR, else the temp folder).
  std::string cartellaIstanza;
};

// NumeroAmbienti and NumeroPagine above this are cut to it.
inline constexpr DWORD kMaxAmbientiPagine = 256;

class CAppStazione : public QObject {
 public:
  explicit CAppStazione(ServiziStazione servizi = {});
  ~CAppStazione() override;

  bool InitInstance();
  int ExitInstance();
  // true when the key event was consumed.
  bool PreTranslateMessage(QKeyEvent* event);

  bool ConnettiServer();
  void DisconnettiServer();
  // After the server was lost: a new connection (the bus starts a server for it) whose server
  // answers GetInformations; true when it answers. The lost proxy stays alive, unused, for
  // the pointers that pages may still hold.
  bool RiconnettiServer();
  // The machine's PLC program (station value ProgrammaPLC, a full name such as
  // "C:\\AWL\\DEMO.AWL"; empty: none) started on the server; one already running stays.
  void AvviaProgrammaPLC();
  void DisattivaPaginaCorrente();
  void AttivaPaginaCorrente();
  void MostraVistaPrincipale();
  void ScriviGlobale(int numero, double valore);
  void CaricaRegLingue();
  bool SpegniSistema();
  CString CaricaStringa(int id) const;
  // The socket of the single-instance check.
  std::string PercorsoIstanza() const;
  // This process owns the single-instance socket.
  bool PrimaIstanza() const { return m_bPrimaIstanza; }

  CMainFrame* Frame() const;
  const ServiziStazione& Servizi() const { return m_servizi; }

  // Data the frame, the levels and the sink share (one thread: no lock).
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

  // The keyboard filter and the key routing, ahead of every window of the station.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool IstanzaSingola();
  void RichiamoIstanza();
  void LeggiImpostazioni();
  void CaricaAmbienti();
  void CaricaPagina(CAmbiente& ambiente, int e, int p, WORD livello);
  void CaricaLinguaStazione();
  void TraduciPulsanti();
  // The connection and the sink; false with nothing shown (ConnettiServer shows 61205).
  bool Connetti();

  ServiziStazione m_servizi;
  std::unique_ptr<Spegnimento> m_spegnimentoLogind;
  std::unique_ptr<QLocalServer> m_istanza;
  bool m_bPrimaIstanza = false;
  QPointer<QWidget> m_pMainFrame;  // the CMainFrame
  std::unique_ptr<mfc::ResourceModule> m_linguaStazione;
  // The message boxes' standard buttons in the station's language.
  std::unique_ptr<QTranslator> m_traduttorePulsanti;
};

// The station's own resources (compiled in).
HINSTANCE RisorseStazione();

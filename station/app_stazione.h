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
#include <memory>
#include <string>

#include "station/stato_stazione.h"

class QLocalServer;
class QTranslator;
class QKeyEvent;

// NumeroAmbienti and NumeroPagine above this are cut to it.
inline constexpr DWORD kMaxAmbientiPagine = 256;

class CAppStazione : public QObject, public CStatoStazione {
 public:
  explicit CAppStazione(ServiziStazione servizi = {});
  ~CAppStazione() override;

  bool InitInstance();
  int ExitInstance();
  // true when the key event was consumed.
  bool PreTranslateMessage(QKeyEvent* event);

  bool ConnettiServer();
  void DisconnettiServer();
  bool RiconnettiServer() override;
  // The machine's PLC program (station value ProgrammaPLC, a full name such as
  // "C:\\AWL\\DEMO.AWL"; empty: none) started on the server; one already running stays.
  void AvviaProgrammaPLC();
  void DisattivaPaginaCorrente() override;
  void AttivaPaginaCorrente() override;
  void MostraVistaPrincipale() override;
  void ScriviGlobale(int numero, double valore) override;
  void CaricaRegLingue();
  bool SpegniSistema();
  CString CaricaStringa(int id) const override;
  // The socket of the single-instance check.
  std::string PercorsoIstanza() const;
  // This process owns the single-instance socket.
  bool PrimaIstanza() const { return m_bPrimaIstanza; }

  CMainFrame* Frame() const override;
  const ServiziStazione& Servizi() const override { return m_servizi; }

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

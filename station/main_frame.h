#pragma once
// The station's one top-level window: on the right the outlook bar (one folder per shown
// environment, one item per shown page), on top the message line, the power keys, the feed
// slider and its label, at the bottom the status bar, and in the rest the current page or
// the home view. Keyword commands from the sink and the outlook bar's notices arrive as
// posted or sent messages; the clock refreshes the status once a second.
//
//   +-------------------------------------------+--------+
//   | Power Start Hold | message line | feed    | right  |
//   +-------------------------------------------+ bar:   |
//   |                                           | outlook|
//   |        page (id 0xE900) or home view      | bar    |
//   |                                           |        |
//   +-------------------------------------------+--------+
//   | indicators | speed | err | Ts | Tu | date | time   |
//   +----------------------------------------------------+
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QWidget>

#include "hmibase/tasto.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/outlook_bar.h"
#include "platform/mfc/timers.h"
#include "platform/win32/clock.h"
#include "station/barra_stato.h"
#include "station/barra_tasti_sk.h"
#include "station/vista_principale.h"

class CStatoStazione;

// The frame's parts in pixels: the right bar is 67 dialog units wide, the top bar 31 high.
inline const int kLarghezzaBarraDestra = mfc::DluToPixelsX(67);
inline const int kAltezzaBarraAlta = mfc::DluToPixelsY(31);

// The messages the sink posts to the frame.
inline constexpr uint32_t WM_COMANDO_TASTIERA = 0x0400 + 2;   // WM_USER+2
inline constexpr uint32_t WM_MESSAGGIO_ALLARME = 0x0400 + 3;  // WM_USER+3

// Keyboard commands (WM_USER+2, wParam).
enum class ComandoTastiera : int {
  Speed = 1,
  Feed = 2,
  Tasto = 5,
  Rapido = 6,
  AbsSpeed = 7,
  AbsRapido = 8,
  AbsFeed = 9,
  FeedPercento = 10,
  Pagina = 11,
  Ambiente = 12,
  Menu = 13,
  Utente = 14,
  EseguiApp = 15,
  ChiudiTastiera = 16,
};

class CMainFrame : public QWidget {
 public:
  explicit CMainFrame(CStatoStazione* app);
  ~CMainFrame() override;

  // The creation steps; false when the frame cannot be made.
  bool Crea();
  void ScriviLog(const CString& testo);
  CString Traduci(const CString& testo) const;
  void ScriviStato(const CString& testo, int pannello);
  void CaricaMenuTasti();
  void OnMostraMenu();
  void OnMostraTastiSK();
  void ApplicaLivelloUtente(int livello);
  void OnCambiaUtente();
  void OnGestioneUtenti();
  intptr_t OnSelezionePagina(uintptr_t wParam, intptr_t lParam);
  intptr_t OnComandoTastiera(uintptr_t wParam, intptr_t lParam);
  intptr_t OnMessaggioAllarme(uintptr_t wParam, intptr_t lParam);
  void AggiornaOrologio();
  // The values dialog (Ctrl+Alt+D), modeless; only from the highest user level.
  void OnVisualizzaValori();
  // The language dialog; true when a new language was chosen (restart to apply).
  bool OnCambiaLingua();
  void OnInformazioni();
  // The frame's commands by id (32771 users, 32772 and 32773 login, 32774 keyboard, 32775
  // values, 32776 language, 57664 about, 57665 exit); false for any other id.
  bool OnComando(int id);
  // The command run later from the event loop: menus and accelerators never run a dialog
  // inside the menu's or the key filter's own handling.
  void AccodaComando(int id);
  void OnTastoPower();
  void OnTastoStart();
  void OnTastoHold();
  // The closing rules; true when the frame may close.
  bool OnClose();
  void RecalcLayout();
  QRect RettangoloPannello() const;
  // The frame's area below the menu bar, in the frame's coordinates.
  QRect AreaClient() const;

  // The menu bar: "&File" (change user, on-screen keyboard, exit), "&Opzioni" (language),
  // "&?" (about).
  QMenuBar* m_wndMenu = nullptr;
  CBarraStato* m_wndStatusBar = nullptr;
  CVistaPrincipale* m_pVistaPrincipale = nullptr;
  QWidget* m_wndBarraDestra = nullptr;
  QWidget* m_wndBarraAlta = nullptr;
  QWidget* m_wndPannello = nullptr;
  mfc::OutlookBar* m_wndOutlookBar = nullptr;
  CBarraTastiSK* m_wndBarraTastiSK = nullptr;
  QPushButton* m_btnMenu = nullptr;
  QPushButton* m_btnSK = nullptr;
  CVisualizzatoreMsg* m_pVisualizzatoreMsg = nullptr;
  CPulsante* m_pulsanteMessaggi = nullptr;  // only with GestioneErrori
  CTastoLed* m_tastoPower = nullptr;
  CTastoLed* m_tastoStart = nullptr;
  CTastoLed* m_tastoHold = nullptr;
  QLabel* m_logo = nullptr;
  CSliderLed* m_sliderFeed = nullptr;
  QLabel* m_labelFeed = nullptr;
  mfc::TimerHost m_timer;
  win32::LocalTime m_ultimaData{1994, 1, 1, 1, 1, 1, 0};
  WORD m_nLatch = 0;
  int m_nSpeed = 100;
  double m_dUltimoFeedAssoluto = -1000.0;
  double m_dUltimaSpeedAssoluta = -1000.0;
  bool m_bMenuTastiPresenti = false;
  int m_nChiamateInformazioni = 0;  // GetInformations calls of the clock
  CString m_strUtente;              // who logged in last (empty: nobody since the start)
  bool m_bServerPerso = false;      // the server stopped answering; reconnection under way

  static constexpr int kTimerOrologio = 1;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CreaMenu();
  void CreaPannelloComandi();
  bool CreaPagine();
  void Step(int passo, bool velocita);
  void FeedAssoluto(double valore);
  void ImpostaFeed(int valore);
  void TastoPannello(int codice);
  void PaginaSuccessiva();
  void EseguiBatch(int numero);
  void ChiudiTastiera(intptr_t lParam);
  void StatoSconosciuto();
  // Pane 2, 3 or 4: its label from the string table, then the value.
  void ScriviPannello(int pannello, const char* valore);
  // Pane 1: the speed override in the catalogue's text.
  void ScriviSpeed();
  static std::string TestoSpeed(const CString& formato, int percento);
  void EtichettePannelli();
  CStatoStazione* m_pApp;
};

#pragma once
// The automaton run page Automa: the launch program chosen among the *.PP of the GP folder, run
// with a wait between steps (0 continuous, above 0 timed steps, below 0 step by step), stepped,
// killed and reset; single instructions (MDI) and communication commands; shut down. Every
// 200 ms while shown: the listing of the running program with its execution line, sixteen
// display lines ("DIS") and six value fields ("DRT", coloured by "DRT_COLOR"), drawn
// double-buffered. Texts from the server are kept whole, however long.
#include <QEvent>
#include <QFont>
#include <array>
#include <memory>
#include <string>

#include "hmibase/pagina.h"
#include "pages/common/controlla_cartella.h"
#include "platform/mfc/static_buffered.h"
#include "platform/mfc/timers.h"

class CSuperEdit;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// A value field: purple text on the button face; the page sets its colour.
class CStaticValore : public mfc::BufferedStatic {
 public:
  explicit CStaticValore(QWidget* parent);
};

// A display line: green text on the dark shadow.
class CStaticRiga : public mfc::BufferedStatic {
 public:
  explicit CStaticRiga(QWidget* parent);
};

class CPaginaAutoma : public CPagina {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoMs = 200;
  static constexpr int kLancio = 1004, kMostrato = 1067, kAttivaVisualizzazione = 3005,
                       kVisualizzaPP = 5005, kLista = 1019, kAttesa = 10010, kImposta = 10011;
  static constexpr int kValori[6] = {1000, 1005, 1002, 1003, 1008, 1020};
  static constexpr int kRighe[16] = {1010, 1009, 1011, 1012, 1017, 1013, 1015, 1014,
                                     1016, 1018, 1022, 1023, 1024, 1025, 1026, 1027};
  static constexpr uint32_t kMsgAggiornaLista = 0x0400 + 2;
  static constexpr COLORREF kRossoScuro = RGB(128, 0, 0), kBianco = RGB(255, 255, 255);

  CPaginaAutoma(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaAutoma() override;

  long ChiamataDaAmbiente(short codice, unsigned int parametro1, long parametro2) override;

  void OnTimer();
  void AggiornaLista();
  void OnImposta();
  void OnVisualizzaPP();
  void OnAttivaVisualizzazione();

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};

  // What the tests look at.
  CSuperEdit* Listato() const { return m_pListato; }
  CStaticValore* Valore(int k) const { return m_valori[static_cast<size_t>(k)]; }
  CStaticRiga* Riga(int k) const { return m_righe[static_cast<size_t>(k)]; }
  QLineEdit* Attesa() const { return m_pAttesa; }
  QListWidget* Lista() const { return m_pLista; }
  QLabel* Mostrato() const { return m_pMostrato; }
  QCheckBox* CasellaVisualizza() const { return m_pVisualizza; }
  const std::string& Lancio() const { return m_strLancio; }
  const std::string& ProgrammaMostrato() const { return m_strMostrato; }
  bool InCorso() const { return m_bInCorso; }
  bool Passo() const { return m_bPasso; }

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  bool event(QEvent* e) override;

 private:
  void CreaForm();
  void OnInitialUpdate();
  double LeggiAttesa();
  void ColoraStart();
  void Seleziona();
  void Run();
  void Kill();
  void Start();
  void Comm();
  void Spegni();
  void Reset();
  void CaricaListato(const std::string& percorso);
  void MarcaUltima();
  void Comando(const char* comando, int numero);
  void Messaggio(int stringa);
  std::string Leggi(const char* chiave, const char* predefinito);
  void Scrivi(const char* chiave, const std::string& valore);
  IVelomarch* Server() const;

  std::string m_fileImpostazioni, m_strCartella;
  std::string m_strMostrato, m_strPercorsoLancio;
  std::array<std::string, 16> m_cacheRighe;
  std::string m_strMdi, m_strFileStorico, m_strLancio;
  bool m_bVisualizzaPP = false, m_bInCorso = false, m_bPasso = false, m_bEsecuzione = false;
  QFont m_fontEtichette, m_fontLista, m_fontLancio;
  std::array<CStaticValore*, 6> m_valori{};
  std::array<CStaticRiga*, 16> m_righe{};
  CSuperEdit* m_pListato = nullptr;
  QLineEdit* m_pLancioCampo = nullptr;
  QLineEdit* m_pAttesa = nullptr;
  QLabel* m_pMostrato = nullptr;
  QPushButton* m_pAttiva = nullptr;
  QCheckBox* m_pVisualizza = nullptr;
  QListWidget* m_pLista = nullptr;
  std::unique_ptr<ControllaCartellaProgrammi> m_pControllo;
};

// Wait to server time: above 0 in milliseconds, below 0 -1000, 0 stays 0.
int TempoServer(double attesa);

#pragma once
// The debugger page Debug: the automation programs of the GP folder, the chosen one's listing
// read-only with the server's program counter as the execution line and its breakpoints in
// the margin, the programs the server runs, two watch grids (globals, locals, timers,
// counters; inputs, outputs, events, stack), the trace pane of the server's trace messages
// and a tip with the value of the text selected in the listing. Keys: Select, Run, MDI, Kill,
// Next BP, Clear All BP, Clear Trace, Reset, Break Point, Step by Step.
//
// Everything shown is read by one 250 ms tick while the page is shown; the page writes no value.
// Listing lines and typed names go to the server whole; only the name cells take typing.
#include <QEvent>
#include <QFont>
#include <QPoint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/super_edit.h"
#include "pages/common/controlla_cartella.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class QCheckBox;
class QLabel;
class QListWidget;
namespace mfc {
class GridCtrl;
class RichEditCtrl;
}  // namespace mfc

// The listing: the editor view with the value tip as its child, on the tip's light yellow.
class CListatoDebug : public CSuperEdit {
 public:
  QLabel* Suggerimento() const { return m_pSuggerimento; }
  void CreaSuggerimento(const QFont& font);

 private:
  QLabel* m_pSuggerimento = nullptr;
};

class CPaginaDebug : public CPagina {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoMs = 250;
  static constexpr int kFerma = 5005, kProgrammi = 1019, kAttivi = 5000, kStack = 5001,
                       kTraccia = 17001, kGrigliaVariabili = 5010, kGrigliaIO = 5011,
                       kSuggerimento = 5012;
  static constexpr uint32_t kMsgAggiornaLista = 0x0400 + 2;  // WM_USER+2
  static constexpr int kRighe = 20, kColonne = 8;
  static constexpr int kLineeTraccia = 5000;
  static constexpr int kMassimoSelezione = 125;

  CPaginaDebug(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaDebug() override;

  bool EditAttivo() override { return false; }
  long ChiamataDaAmbiente(short codice, unsigned int parametro1, long parametro2) override;

  void SelezionaProgramma();
  void AggiornaLista();
  void SelezionaPerNome(const std::string& nome);
  void OnDblclkAttivi();
  void OnFermaVisualizzazione();
  // The program's breakpoint lines on the server (none when the call fails).
  std::vector<int> LeggiBreakPoint();
  void OnTimer();

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};
  // Where the mouse pointer is, in screen coordinates (the tests put it where they like).
  std::function<QPoint()> posizioneMouse;

  // What the tests look at.
  CListatoDebug* Listato() const { return m_pListato; }
  mfc::GridCtrl* Variabili() const { return m_pVariabili; }
  mfc::GridCtrl* GrigliaIO() const { return m_pIO; }
  mfc::RichEditCtrl* Traccia() const { return m_pTraccia; }
  QListWidget* Programmi() const { return m_pProgrammi; }
  QListWidget* Attivi() const { return m_pAttivi; }
  QLabel* Stack() const { return m_pStack; }
  QCheckBox* CasellaFerma() const { return m_pFerma; }
  const std::string& Programma() const { return m_strProgramma; }
  int LineaMostrata() const { return m_iLineaMostrata; }
  const std::string& IstruzioneMdi() const { return m_strMdi; }
  const std::string& FileStorico() const { return m_strFileStorico; }
  IVelomarch* Server() const;

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void Evento(short codice, CString messaggio, double valore) override;
  bool event(QEvent* e) override;

 private:
  void CreaForm();
  void OnInitialUpdate();
  void ImpostaGriglie();
  void CaricaListato();
  void AvviaControllo();
  void Run();
  void Kill();
  void ClearAllBP();
  void Reset();
  void BreakPoint();
  void Traccia(const CString& testo);
  void ProgrammaDalServer(const CString& testo);
  void TogliLinea();
  void AggiornaGriglia(mfc::GridCtrl& griglia, bool io, int riga, int colonna);
  std::string Valore(bool io, int colonna, const std::string& nome);
  bool LeggiRegistro(const char* registro, int n, double* valore);
  void AggiornaSuggerimento();
  void NascondiSuggerimento();
  void Messaggio(int stringa);
  void ScriviImpostazione(const char* sezione, const char* chiave, const std::string& valore);
  com::BSTR Cartella() const;
  com::BSTR NomeProgramma() const;

  CListatoDebug* m_pListato = nullptr;
  mfc::GridCtrl* m_pVariabili = nullptr;
  mfc::GridCtrl* m_pIO = nullptr;
  mfc::RichEditCtrl* m_pTraccia = nullptr;
  QListWidget* m_pProgrammi = nullptr;
  QListWidget* m_pAttivi = nullptr;
  QLabel* m_pStack = nullptr;
  QCheckBox* m_pFerma = nullptr;
  std::string m_strProgramma;
  std::string m_strMdi;
  int m_iLineaMostrata = -1;
  bool m_bFerma = false;
  std::unique_ptr<ControllaCartellaProgrammi> m_pControllo;
  std::string m_strFileImpostazioni;
  std::string m_strFileStorico;
  QFont m_font;
};

// "PartProgram attivi": the programs the server runs; a double click loads one on the page.
class CDlgPartProgramAttivi : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 3234, kLista = 5004, kAggiorna = 5003;
  explicit CDlgPartProgramAttivi(CPaginaDebug* pagina);
  void Aggiorna();
  void Scegli(const std::string& nome);
  QListWidget* Lista() const;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  CPaginaDebug* m_pPagina;
};

// The name after the last backslash (the whole text without one).
std::string NomeSenzaCartella(const std::string& percorso);
// The low 8 bits of a value truncated to an integer, most significant first.
std::string Binario(double valore);
// A whole value as "%d", any other as "%.3lf".
std::string TestoValoreDebug(double valore);

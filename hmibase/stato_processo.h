#pragma once
// The process pages' state of the shown process and the server values they show, one
// implementation for both page kinds (lathe and CNC differ only by the description below).
// The page is driven through a small view of texts by control id.
#include <array>
#include <string>
#include <vector>

#include "hmibase/processo.h"
#include "hmibase/tavix.h"

// Controls of one axis slot: caption, value, distance caption, distance value.
using SlotAsse = std::array<int, 4>;

// What differs between the page kinds.
struct DescrizionePagina {
  int sottosistemaTesta;       // -4 lathe, -2 CNC: a head by number
  const char* formatoQuota;    // "%.5lf" lathe, "%.3lf" CNC
  std::vector<SlotAsse> slot;  // 6 lathe, 9 CNC
  bool istruzioniTesta;        // CNC: origin, tool, corrector and plane sent at activation
  int bitmapFeed;              // CNC: 5129 shown with the feed group (0: none)
  int bitmapMandrino;          // CNC: 5127 hidden with the spindle group (0: none)
  bool impostazioniInServizi;  // CNC: the run settings live in the process's services file
  bool ripresaCiclo;           // CNC: start-block mode -1 is the restart point "Rip.C."
  bool numeroVariabileG;       // lathe: the G caption carries the variable's number
  bool tooltipProgramma;       // CNC: the program's path as the tooltip of 5061
  bool scalaPlotter;           // lathe: the plotter's scale per process
  // The status poll.
  int (*sottosistemaProgrammi)(int testa);  // GetSubSystemRunningProcesses of a head
  bool posizioni;                           // CNC: "POSITIONS" draws the tool on the path
  const char* dopoCodice;                   // after each modal code: "" CNC, " " lathe
  bool pianoZXPredefinito;                  // lathe: a plane of 0 is "Z-X"
  bool variabileP0;           // lathe: P variable 0 is read, a negative number shows 0
  bool scriviDatiTesta;       // CNC: tool, origin, corrector and plane into calvorin.ini
  bool moltiplicatoreFeed;    // CNC: the feed times GlobaleMoltiplicatoreFeed
  bool nomeProgrammaInCorso;  // lathe: a new running program's name in 5044
};
const DescrizionePagina& DescrizioneTornio();
const DescrizionePagina& DescrizioneCNC();

class FileImpostazioni;

class IVistaProcesso {
 public:
  virtual ~IVistaProcesso() = default;
  virtual void SetTesto(int id, const std::string& testo) = 0;
  virtual void Mostra(int id, bool visibile) = 0;
  virtual void Abilita(int id, bool abilitato) = 0;
  // The page's own string id.
  virtual std::string Stringa(int id) = 0;
  virtual void SetToolTip(int id, const std::string& testo) = 0;
  // The listing: false when the file cannot be read; Svuota empties it.
  virtual bool LeggiListato(const std::string& path) = 0;
  virtual void SvuotaListato() = 0;
  // CNC: the toolpath view's scale, the view cleared. Lathe: the plotter's process caption,
  // program caption and scale.
  virtual void ImpostaGrafica(const CProcessoDati& processo, const std::string& nomeProgramma,
                              double scala) = 0;
  // The toolpath or trace drawn so far is dropped.
  virtual void CancellaGrafica() = 0;
  // The status poll's remembered values are forgotten: its next tick writes every field.
  virtual void InvalidaValoriMostrati() = 0;
};

// Strings of the pages' resources that the definition shows.
inline constexpr int kStringaAutomatica = 25;  // 26 PASSO_PASSO
inline constexpr int kStringaCnc = 27;         // 28 NO CNC, 29 GRAFICO
inline constexpr int kStringaVariabileP = 44;  // lathe "Variabile L"
inline constexpr int kStringaVariabileG = 45;  // lathe "Variabile E"

// The lathe plotter's scale as stored: 0 or below, or not a number, is 10.0.
double ScalaPlotterValida(double scala);
// 100, 10, 1 or 0 for the scales 100, 10, 1 and 0.1; -1 for any other.
int IndiceScalaPlotter(double scala);

// The forms the status poll writes for a process's origin, tool, corrector and plane: "O",
// "T" or "D" with decimal digits, or "G17", "G18", "G19". Any other text is not an
// instruction the page may send on a process switch.
bool IstruzioneProcessoValida(const std::string& chiave, const std::string& valore);

inline constexpr int kIdTempoEsecuzione = 5066;
inline constexpr double kValoreForzato = 2147483647.0;  // forces the next display

class StatoProcesso {
 public:
  StatoProcesso(const DescrizionePagina& descrizione, IVistaProcesso& vista)
      : descrizione_(descrizione), vista_(vista) {}

  IVelomarch* server = nullptr;
  std::string fileImpostazioni;       // calvorin.ini (Windows path)
  CProcessoDati* processo = nullptr;  // the shown one
  int cicloInCorso = 0;
  int cicloInPassoPasso = 0;
  int cicloInHold = 0;
  int statoMacchina = 0;
  int globaleComandiMacchina = 0;
  int globaleStatoMacchina = 0;
  int globaleUnitaSelezionata = 0;
  // The shown process's page state, loaded by DefinisciProcsso.
  std::string ultimoProgrammaScelto;
  std::string percorsoProgramma;
  // The program the page cancelled, listed by the server until its head has stopped: the
  // poll does not take it for a new cycle.
  std::string programmaAnnullato;
  int esecuzione = 1;
  int eseguiSlash = 0;
  int funzionamento = 1;
  int starNumeroBlocco = 0;
  int numeroBlocco = 0;
  std::string stringaMDI;
  int reali = 0;
  int teoriche = 1;
  int errore = 0;
  int varG = 0;
  int varP = 0;
  double scalaPlotter = 1.0;  // lathe
  int indiceScala = 0;        // lathe

  // Lays the axis rows and the feed, spindle and load groups out for the process.
  void AttivaProcesso(CProcessoDati* nuovo);
  // CNC: sends the process's saved origin, tool, corrector and plane to its head.
  void InviaIstruzioniProcesso();
  // Loads the shown process's program, modes, start block, MDI text, display options,
  // watched variables and run time; missing keys are written back with their defaults.
  void DefinisciProcsso();
  // The program load: p becomes the current program, in the listing, with its stored time.
  void CaricaProgramma(const std::string& p);
  void RicaricaUltimoProgramma();
  void AquisisciStatoProcsso();
  void ScriviStatoProcsso();
  void ScriviTempo(double secondi, const std::string& chiave);
  double GetFeedManual(double* percento);
  // Reads one axis register and shows it in control id; i indexes the record's axis arrays.
  void AxisValueRefresh(const std::string& asse, int id, double* ultimo, int i, bool sottrai,
                        double offset, short* statoBit2, int tipo);
  void DisplayAxisValueRefresh(const std::string& asse, int id, double* ultimo, bool sottrai,
                               double offset, short* statoBit2, int tipo, short* statoAllarme);
  double GetPVar(int n);
  // One register of an axis or spindle by name; false (error set) when the read fails.
  bool LeggiAsse(const std::string& asse, int tipo, double* valore, int* errore);
  double GetGVar(int n);
  void SetGVar(int n, double valore);

 private:
  bool LeggiRegistro(const std::string& asse, int tipo, double* valore, int* errore);
  // false (the display shows the error) when the read fails.
  bool LeggiValore(const std::string& asse, int id, int tipo, double* ultimo, double* valore);
  int ParolaStato(const std::string& asse);
  void MostraProgramma(const std::string& p, std::string* nome);
  void MostraTempoProgramma(FileImpostazioni& file, const std::string& nome);

  const DescrizionePagina& descrizione_;
  IVistaProcesso& vista_;
};

// A number truncated to a whole number; 0 when it is not finite or does not fit 32 bits.
int Troncato(double v);

// Splits at the last backslash: the path keeps it, the name is what follows.
void EstraiNomePatheFile(const std::string& completo, std::string* percorso, std::string* nome);

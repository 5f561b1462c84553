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
};
const DescrizionePagina& DescrizioneTornio();
const DescrizionePagina& DescrizioneCNC();

class IVistaProcesso {
 public:
  virtual ~IVistaProcesso() = default;
  virtual void SetTesto(int id, const std::string& testo) = 0;
  virtual void Mostra(int id, bool visibile) = 0;
  virtual void Abilita(int id, bool abilitato) = 0;
};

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

  // Lays the axis rows and the feed, spindle and load groups out for the process.
  void AttivaProcesso(CProcessoDati* nuovo);
  // CNC: sends the process's saved origin, tool, corrector and plane to its head.
  void InviaIstruzioniProcesso();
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
  double GetGVar(int n);
  void SetGVar(int n, double valore);

 private:
  bool LeggiRegistro(const std::string& asse, int tipo, double* valore, int* errore);
  // false (the display shows the error) when the read fails.
  bool LeggiValore(const std::string& asse, int id, int tipo, double* ultimo, double* valore);
  int ParolaStato(const std::string& asse);

  const DescrizionePagina& descrizione_;
  IVistaProcesso& vista_;
};

// Splits at the last backslash: the path keeps it, the name is what follows.
void EstraiNomePatheFile(const std::string& completo, std::string* percorso, std::string* nome);

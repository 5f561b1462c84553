#pragma once
// The status poll of the process pages, one tick every 250 ms on the page's timer: the shown
// head's axes and rows, the PLC indicators, the block in execution, the head's parameters,
// the running program in the listing with its line, and the start, hold and end of a cycle.
// A hidden page only follows cycles. Both page kinds run it on their page-kind description.
#include <array>
#include <string>

#include "hmibase/stato_processo.h"

// What the poll does to the page besides texts.
class IVistaPoll : public IVistaProcesso {
 public:
  virtual bool Mostrata() = 0;  // the page's active flag
  virtual std::string Testo(int id) = 0;
  virtual bool Abilitato(int id) = 0;
  virtual void SetBarra(int id, int posizione) = 0;
  virtual bool ListatoPresente() = 0;
  virtual void EvidenziaLinea(int linea) = 0;
  virtual int NumeroLineeListato() = 0;
  virtual void DisegnaUtensile(double x, double y, double dimensione) = 0;
  // The disabled-unit banner on or off (the page's paint draws it while it is on).
  virtual void Banner(bool mostrato) = 0;
  virtual void SettaTastiFunzione() = 0;
};

// The page's PLC settings the poll reads (ParametriCNC or ParametriTORNIO of Sistema.txt).
struct ImpostazioniPoll {
  int globaleComandoPLC = 0;
  int tipoIOHold = 0;
  std::string nomeIOHold;
  std::string scrittaAttivaComandoPLC;
  std::string scrittaNonAttivaComandoPLC;
  int globaleStatoPLC = 0;
  int tipoIOFeedHold = 0;
  std::string nomeIOFeedHold;
  std::string scrittaAttivaStatoPLC;
  std::string scrittaNonAttivaStatoPLC;
  int globaleStatoMacchinaDaPLC = 0;
};

// Strings of the pages' resources the poll shows.
inline constexpr int kStringaMan = 53;
inline constexpr int kStringaAuto = 54;
inline constexpr int kStringaUnitaDisabilitata = 66;
inline constexpr int kStringaSemiAuto = 74;

inline constexpr int kSlotPoll = 9;

class PollProcesso {
 public:
  PollProcesso(const DescrizionePagina& descrizione, StatoProcesso& stato, IVistaPoll& vista)
      : descrizione_(descrizione), stato_(stato), vista_(vista) {
    Invalida();
  }

  ImpostazioniPoll impostazioni;

  // One tick (the page's PLC routine has run before it).
  void Tick();
  // Every remembered value forgotten: the next shown tick writes every display.
  void Invalida();

  // What the colours read: the bit-2 (referenced) state of each slot's head axis, and the
  // bit-2 and alarm states of each display row; -1 none seen yet.
  std::array<short, kSlotPoll> statoBit2{};
  std::array<short, kSlotPoll> rigaBit2{};
  std::array<short, kSlotPoll> rigaAllarme{};
  bool comandoPLCAttivo = false;
  bool statoPLCAttivo = false;
  bool lineaEvidenziata = false;
  bool unitaDisabilitataMostrata = false;
  // The head's unit at the last tick (PARAMETERS element 3): 1 inches, 0 mm, -1 not read.
  short testaInPollici = -1;

 private:
  // What GetSubSystemRunningProcesses says of the head.
  enum class Programma { InCorso, Nessuno, Ignoto };

  void Assi();
  void Indicatore(int globale, int tipoIO, const std::string& nomeIO, const std::string& attiva,
                  const std::string& nonAttiva, int id, int* ricordato, bool* attivo);
  void StatoMacchina();
  void Variabili();
  void Mandrino();
  void Blocco(double* percento);
  void LeggiParametri(com::tagELEMENTS* p);
  void Parametri(const com::tagELEMENTS& p, double percento);
  void Utensile();
  void ProgrammaInCorso(bool mostrata, double tempo);
  void Coppia();
  void Disabilitazione();
  bool Record(const char* nome, com::tagELEMENTS* e);
  Programma LeggiProgramma(std::string* path);
  void InizioCiclo();
  void FineCiclo(double tempo);
  // Writes text into id when the control does not show it already; true when it wrote.
  bool Scrivi(int id, const std::string& testo);
  void Barra(int id, int testo, int posizione, int* ricordata);
  std::string Testa() const;

  const DescrizionePagina& descrizione_;
  StatoProcesso& stato_;
  IVistaPoll& vista_;
  std::array<double, kSlotPoll> posizione_{}, distanza_{}, rigaPosizione_{}, rigaDistanza_{};
  int comando_ = 0, statoPLC_ = 0, statoMostrato_ = 0;
  int statoTestaPrima_ = 0;  // the head state of PARAMETERS at the last shown tick
  double varG_ = 0, varP_ = 0, mandrino_ = 0, feed_ = 0;
  bool mandrinoInErrore_ = false;
  int barraFeed_ = 0, barraMandrino_ = 0, barraCoppia_ = 0;  // positions last set
  std::string programmaCiclo_;  // the program of the running cycle, as the server lists it
};

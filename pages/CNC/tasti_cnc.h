#pragma once
// The CNC page's twelve soft keys as SFK_CONF.TXT tailors them: captions per cycle state and
// the PLC handshake (enable, disable and press points, the press notice, consent, refusal and
// its time limit). Plain logic behind a small view, so it runs without widgets.
#include <array>
#include <cstdint>
#include <string>

#include "hmibase/tavix.h"

inline constexpr int kTastiCNC = 12;
inline constexpr size_t kMaxTestoTasto = 33;

struct ConfigurazioneTasto {
  struct Testo {
    bool presente = false;
    std::string testo;  // at most 33 characters, "|" between the lines
    COLORREF colore = 0;
  };
  std::array<Testo, 5> testi;  // Testo, Testo1 ... Testo4
  int16_t IntegrazionePlc = 0;
  int16_t TipoIOAbilitazioneDaPlc = 0;
  std::string NomeIOAbilitazioneDaPlc;
  int16_t TipoIODisabilitaTastoDaPLC = 0;
  std::string NomeIODisabilitaTastoDaPLC;
  int16_t TipoIOPremiDaPlc = 0;
  std::string NomeIOPremiDaPlc;
  int16_t TipoIOAvvisoPremutoA_Plc = 0;
  std::string NomeIOAvvisoPremutoA_Plc;
  int16_t TipoIOAttesaConsensoDaPlc = 0;
  std::string NomeIOAttesaConsensoDaPlc;
  int16_t TipoIOAttesaAnnullaDaPlc = 0;
  std::string NomeIOAttesaAnnullaDaPlc;
  double TempoMassimoAttesaDaPlcSec = 0.0;
  int16_t StatoHandshake = 0;  // 0 idle, 1 announced, 2 waiting, 3 consent, 4 running
  int16_t AbilitatoDaPagina = 0;
  int16_t BloccatoDaPlc = 0;
  int16_t DisabilitatoDaPlc = 0;
  int16_t DisabilitatoDaPlcPrecedente = -1;
  uint32_t IstanteLimite = 0;
  uint32_t IstanteInizio = 0;
  int16_t Default = 1;
};

// What the key logic needs of the page and the server.
class IVistaTasti {
 public:
  virtual ~IVistaTasti() = default;
  virtual void AbilitaTasto(int k, bool abilitato) = 0;
  virtual void SetTestoTasto(int k, const std::string& testo) = 0;
  virtual void SetColoreTasto(int k, COLORREF colore) = 0;
  virtual std::string Stringa(int id) = 0;
  // Digital points by kind (1 input, 2 output) and name; kind 0 reads 0 and writes nothing.
  virtual double LeggiPunto(int tipo, const std::string& nome) = 0;
  virtual void ScriviPunto(int tipo, const std::string& nome, double valore) = 0;
  // Presses key k (the page's OnTasto with k + 1).
  virtual void EseguiTasto(int k) = 0;
  virtual uint32_t TickCount() = 0;
};

class TastiCNC {
 public:
  explicit TastiCNC(IVistaTasti& vista) : vista_(vista) {}

  // Section "CNC_MENU" of the file; missing keys are written back with their defaults.
  void LeggiConfigurazioneTasti(const std::string& fileWindows);
  void ImpostaTestiTasti();
  // Key 10 as "BREAK" (string 52, yellow) unless the file captions it, when the page works
  // with Break set or one process; keys 11 and 12 become the page's own.
  void ImpostaTastoBreak(bool breakAttivo);
  void SettaTastiFunzione(int cicloInCorso, int cicloInPassoPasso, int cicloInHold);
  void AbilitaTastoCondizionato(int k, bool abilitato);
  // The keys' share of the PLC routine, once per timer tick.
  void GestionePlcTasti();
  // 0: run the command now; 1: not now.
  int16_t ConsensoTasto(int k);
  void AzzeraHandshake(int k);
  void FineComandoTasto(int k);
  void ResetTasto(int k);

  ConfigurazioneTasto& Tasto(int k) { return tasti_[static_cast<size_t>(k)]; }
  const ConfigurazioneTasto& Tasto(int k) const { return tasti_[static_cast<size_t>(k)]; }

 private:
  void Abilita(int k);
  void PerDefault(int k);
  void Testo(int k, int indice, int stringa);
  void Avviso(const ConfigurazioneTasto& t, double valore);
  void Idle(int k);
  void Attesa(int k);

  IVistaTasti& vista_;
  std::array<ConfigurazioneTasto, kTastiCNC> tasti_{};
};

// The page's own caption string of key k (0-11).
int StringaTasto(int k);

#pragma once
// One traced signal's samples on their way from the server's recorder to the chart: the
// server's (value, tick) pairs resampled onto slots of the time scale, the skipped slots
// filled with the last value, in a first-in first-out ring of 1025 values.
//
// Ticks are the server's 32-bit millisecond counts, which wrap after 49.7 days: they are
// compared by their signed difference, so a trace goes on across the wrap.
#include <array>
#include <cstdint>
#include <span>
#include <string>

class CBufferSegnale {
 public:
  static constexpr int kSlot = 1025;
  // Skipped slots are filled modulo this many (a gap of 650 slots fills none).
  static constexpr unsigned kRiempimento = 650;

  // Origin and last tick the current tick count, slot length 1.
  CBufferSegnale();

  // Kind and index of the signal; the ring empties, the last tick becomes now, the last value
  // 0.0.
  void Reimposta(const std::string& tipo, int indice);
  // The slot length (the chart's time scale, ms); 0 is ignored. The origin becomes now.
  void ImpostaBaseTempi(unsigned lunghezza);
  void AggiungiCampioni(std::span<const double> valori, std::span<const uint32_t> tick);
  void Inserisci(double valore);
  bool Estrai(double* valore);

  int Conta() const { return scrittura_ - lettura_; }
  const std::string& Tipo() const { return tipo_; }
  int Indice() const { return indice_; }
  // The state the resampling works on, for a test to set.
  void Stato(uint32_t origine, uint32_t ultimoTick, unsigned ultimoSlot, double ultimoValore,
             unsigned lunghezza);

 private:
  std::string tipo_;
  int indice_ = 0;
  std::array<double, kSlot> anello_{};
  int lettura_ = 0;    // 0..1024: the oldest value
  int scrittura_ = 0;  // lettura_ .. lettura_ + 1025
  uint32_t origine_ = 0;
  unsigned ultimoSlot_ = 0;
  uint32_t ultimoTick_ = 0;
  unsigned lunghezza_ = 1;
  double ultimoValore_ = 0.0;
};

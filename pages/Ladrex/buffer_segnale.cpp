/*
 * Turns irregular (value, tick) samples into values spaced by the time scale and queues them for a
 * reader. AggiungiCampioni finds a tick's slot from origine_, fills skipped slots and passes the
 * values to Inserisci; Estrai takes them out oldest first. The class takes no lock, so writer and
 * reader must not run at the same time.
 */
#include "pages/Ladrex/buffer_segnale.h"

#include "platform/win32/clock.h"

namespace {
// b is later than a when it lies less than half the counter ahead.
bool Dopo(uint32_t b, uint32_t a) { return static_cast<int32_t>(b - a) > 0; }
constexpr unsigned kRibasa = 1u << 16;
}  // namespace

CBufferSegnale::CBufferSegnale() : origine_(win32::CurrentTickCount()), ultimoTick_(origine_) {}

void CBufferSegnale::Reimposta(const std::string& tipo, int indice) {
  tipo_ = tipo.substr(0, 63);
  indice_ = indice;
  lettura_ = scrittura_ = 0;
  ultimoTick_ = win32::CurrentTickCount();
  ultimoValore_ = 0.0;
}

void CBufferSegnale::ImpostaBaseTempi(unsigned lunghezza) {
  if (lunghezza == 0) return;
  lunghezza_ = lunghezza;
  origine_ = win32::CurrentTickCount();
  ultimoSlot_ = 0;
}

void CBufferSegnale::Stato(uint32_t origine, uint32_t ultimoTick, unsigned ultimoSlot,
                           double ultimoValore, unsigned lunghezza) {
  origine_ = origine;
  ultimoTick_ = ultimoTick;
  ultimoSlot_ = ultimoSlot;
  ultimoValore_ = ultimoValore;
  lunghezza_ = lunghezza == 0 ? 1 : lunghezza;
}

void CBufferSegnale::AggiungiCampioni(std::span<const double> valori,
                                      std::span<const uint32_t> tick) {
  const size_t n = valori.size() < tick.size() ? valori.size() : tick.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t t = tick[i];
    // Such a sample queues nothing; it only becomes the value used for filling.
    if (!Dopo(t, ultimoTick_)) {
      ultimoValore_ = valori[i];
      ultimoTick_ = t;
      continue;
    }
    if (!Dopo(t, origine_)) {
      origine_ = t;
      ultimoSlot_ = 0;
      continue;
    }
    // The first sample in a slot wins. With lunghezza_ 10, origine_ 1000 and ultimoSlot_ 0, tick
    // 1035 is slot 3: the last value goes in twice, then the new one.
    const unsigned slot = (t - origine_) / lunghezza_;
    const unsigned salto = slot - ultimoSlot_;
    if (salto == 0) continue;
    ultimoSlot_ = slot;
    const unsigned copie = salto % kRiempimento;
    for (unsigned k = 1; k < copie; ++k) Inserisci(ultimoValore_);
    Inserisci(valori[i]);
    ultimoValore_ = valori[i];
    ultimoTick_ = t;
    // The origin follows at whole slots, so that the span from it never nears half the
    // counter however long the trace runs.
    if (ultimoSlot_ >= kRibasa) {
      origine_ += ultimoSlot_ * lunghezza_;
      ultimoSlot_ = 0;
    }
  }
}

void CBufferSegnale::Inserisci(double valore) {
  if (scrittura_ - kSlot >= lettura_) {
    // Full: the oldest goes.
    if (++lettura_ >= kSlot) {
      // Both indices drop together, which keeps their difference right: 1024 and 2049 become 0 and
      // 1024, and the write below makes the count 1025 again.
      lettura_ = 0;
      scrittura_ -= kSlot;
    }
  }
  anello_[static_cast<size_t>(scrittura_ % kSlot)] = valore;
  ++scrittura_;
}

bool CBufferSegnale::Estrai(double* valore) {
  if (lettura_ >= scrittura_) return false;
  *valore = anello_[static_cast<size_t>(lettura_)];
  if (++lettura_ >= kSlot) {
    lettura_ = 0;
    scrittura_ -= kSlot;
  }
  return true;
}

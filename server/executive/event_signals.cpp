#include "server/executive/event_signals.h"

std::array<uint32_t, 2>& IsoWaitWords() {
  static std::array<uint32_t, 2> words{};
  return words;
}

EventSignalWords& EventSignals() {
  static EventSignalWords signals{};
  return signals;
}

void SetEventSignalsForStop() { EventSignals() = {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}; }

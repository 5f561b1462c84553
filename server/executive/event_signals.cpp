#include "server/executive/event_signals.h"

EventSignalWords& EventSignals() {
  static EventSignalWords signals{};
  return signals;
}

void SetEventSignalsForStop() { EventSignals() = {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}; }

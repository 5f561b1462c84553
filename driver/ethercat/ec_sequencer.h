#pragma once
// The kernel master's start-up sequencer and bus check, one pass per cycle step: the bus is
// walked INIT, PREOP, SAFEOP, OP 300 cycles apart and then runs (state 0), where the
// master's state word decides whether the process data count as valid. More than 500
// running cycles without a received EtherCAT frame, or a state word outside the accepted
// ones, restart the walk; the restart waits for a frame before it asks for INIT again.
//
// A restart also clears process-data-valid at once: a bus that went silent must not have its
// last inputs copied as live while the walk waits for frames.
#include <cstdint>

// What the sequencer needs of the master.
class EcatSequencedMaster {
 public:
  virtual ~EcatSequencedMaster() = default;
  virtual uint16_t StateWord() const = 0;
  // AL state 1, 2, 4 or 8; anything else is ignored by the master.
  virtual void RequestState(uint16_t state) = 0;
};

inline constexpr int32_t kSequencerIdle = -1;
inline constexpr int32_t kSequencerRunning = 0;
inline constexpr int32_t kSequencerStepCycles = 300;
inline constexpr int32_t kSilentCyclesAllowed = 500;

struct EcatSequencer {
  int32_t state = kSequencerIdle;
  int32_t phase = 0;
  int32_t lostFrames = 0;  // running cycles since the last EtherCAT frame
  uint32_t dataValid = 0;

  // Back to the start of the walk (configuration, restart).
  void Restart() {
    state = 1;
    phase = 0;
    dataValid = 0;
  }
  // The frame dispatch saw an EtherCAT frame.
  void FrameReceived() { lostFrames = 0; }

  // The walk (step 1 of a cycle step).
  void Advance(EcatSequencedMaster& master);
  // The bus check (step 4, in state 0 only).
  void CheckBus(const EcatSequencedMaster& master);
};

// The state words under which the process data are valid.
bool EcatStateWordAccepted(uint16_t word);

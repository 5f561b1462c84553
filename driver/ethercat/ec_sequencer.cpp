#include "driver/ethercat/ec_sequencer.h"

namespace {

// One state of the walk: count the phase; at the end ask for the next AL state.
bool Counted(int32_t& phase) { return ++phase >= kSequencerStepCycles; }

}  // namespace

void EcatSequencer::Advance(EcatSequencedMaster& master) {
  // The states fall through: a transition and the first count of the next state happen in
  // the same pass.
  switch (state) {
    case 1:
      if (lostFrames != 0) return;
      ++phase;
      if (phase < 0) return;
      master.RequestState(1);
      state = 2;
      phase = 0;
      [[fallthrough]];
    case 2:
      if (!Counted(phase)) return;
      master.RequestState(2);
      state = 3;
      phase = 0;
      [[fallthrough]];
    case 3:
      if (!Counted(phase)) return;
      master.RequestState(4);
      state = 4;
      phase = 0;
      [[fallthrough]];
    case 4:
      if (!Counted(phase)) return;
      master.RequestState(8);
      state = 5;
      phase = 0;
      [[fallthrough]];
    case 5:
      if (!Counted(phase)) return;
      state = kSequencerRunning;
      phase = 0;
      return;
    default:
      return;
  }
}

bool EcatStateWordAccepted(uint16_t word) {
  switch (word) {
    case 0x100:
    case 0x102:
    case 0x200:
    case 0x201:
    case 0x202:
    case 0x300:
    case 0x301:
    case 0x302:
    case 0x303:
    case 0x400:
    case 0x401:
    case 0x402:
    case 0x403:
      return true;
    default:
      return false;
  }
}

void EcatSequencer::CheckBus(const EcatSequencedMaster& master) {
  if (state != kSequencerRunning) return;
  if (EcatStateWordAccepted(master.StateWord())) {
    dataValid = 1;
  } else {
    Restart();
  }
  if (++lostFrames > kSilentCyclesAllowed) Restart();
}

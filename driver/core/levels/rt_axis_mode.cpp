/*
 * Starts the switch of one axis between servo and its special phases. RtCommandAxisMode reads the
 * record, turns away requests the axis cannot take, and lets SpecialPhase or ServoMode change the
 * state bits. It then marks the handshake, stores the request word and starts the timed wait,
 * which leaves the command running. A refusal ends the command at once with a status, while a
 * brake that has to engage first sends the caller round again.
 */
#include "driver/core/levels/rt_axis_mode.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_timed_waits.h"

namespace {

constexpr uint32_t kModeOffset = 12, kNameOffset = 14, kWaitOffset = 22;

// The state bits of the special phases (bits 6 to 9) and of the phase output (bit 14).
constexpr uint16_t kPhaseA = 0x40, kPhaseB = 0x80, kPhaseC = 0x100, kPhaseD = 0x200;
constexpr uint16_t kPhaseOutputOn = 0x4000;
// A mask of survivors: bits 1, 2, 4, 10, 11 and 12 stay, the rest of the state word is dropped on
// entry to mode -2.
constexpr uint16_t kStateKeptByMinus2 = 0x1C16;
// Keeps bits 1, 2, 14 and 15. The brake ramp, servo-only and restart bits all fall outside it, so
// entering mode -2 clears them.
constexpr uint16_t kGroupKeptByMinus2 = 0xC006;
constexpr uint16_t kGroupBrakeRamp = 0x180;
constexpr uint16_t kGroupRefusing = 0x8;
constexpr uint16_t kGroupServoOnly = 0x20;  // only modes -2 and 1
constexpr uint16_t kGroupRestartAsked = 0x800;
constexpr uint16_t kHandshakeSwitchStarted = 0x2000;
constexpr uint16_t kPositionPhaseOption = 0x100;
constexpr uint32_t kModeBStopping = 0x2;
constexpr uint32_t kModeAPhaseOutput = 1u << 24;
constexpr uint16_t kTypeDriveLoop = 220;
constexpr uint16_t kFirstFlagOverrun = 0x2;

// In each row sets and clears together cover the four phase bits, so entering one phase leaves
// nothing of another. Mode -3, for example, sets 0xC0 and clears 0x300.
struct ModeRow {
  int16_t mode;
  uint16_t sets, clears;
};

// The state bits each special phase sets and clears.
constexpr ModeRow kPhaseRows[] = {
    {0, kPhaseD, kPhaseA | kPhaseB | kPhaseC},
    {-1, kPhaseC, kPhaseA | kPhaseB | kPhaseD},
    {-2, kPhaseB, kPhaseA | kPhaseC | kPhaseD},
    {-3, kPhaseA | kPhaseB, kPhaseC | kPhaseD},
};

// True when one of the bits is set, not only when all are: either bit of kGroupBrakeRamp counts.
// Where all are needed, the code compares the masked word instead.
bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }
bool Bound(const RtSwitch& s) { return s.logic <= 1 && s.point != 0; }

// A repeated request is answered like the first one: kAlreadySet reaches the caller as kOk.
RtMultiCallStart Finish(RtCommand& command, RtAxisModeStatus status) {
  if (status == RtAxisModeStatus::kAlreadySet) status = RtAxisModeStatus::kOk;
  command.SetStatus(static_cast<int16_t>(status));
  return RtMultiCallStart::kFinished;
}

// Axis numbers start at 1, with 0 for no peer. A number above the axis count also yields null, so
// the caller needs just one test.
const RtAxis* Peer(const RtCoreDescriptor& core, uint16_t number) {
  if (number == 0 || number > core.counts.axes || core.axes == nullptr) return nullptr;
  return &core.axes[number - 1];
}

// The refusal of a special phase's precondition, or kOk.
RtAxisModeStatus PhaseRefusal(const RtCommand& command, RtAxis& axis, int16_t mode) {
  switch (mode) {
    case 0:
    case -1:
      return Bound(axis.brakeSwitch) ? RtAxisModeStatus::kBrakeBound : RtAxisModeStatus::kOk;
    case -2: {
      const bool brakeFirst = Has(command.header.flags, kRtCommandRestart) &&
                              Bound(axis.brakeSwitch) &&
                              !Has(axis.startFlags, kRtStartBrakeEngaged);
      if (Has(axis.groupFlags, kGroupBrakeRamp) || brakeFirst) {
        // Remembers that the axis waits for the brake. The bit goes again once a later send gets
        // its switch started.
        axis.groupFlags |= kGroupRestartAsked;
        return RtAxisModeStatus::kRestart;
      }
      return RtAxisModeStatus::kOk;
    }
    default:  // -3
      return axis.command.type == kTypeDriveLoop ? RtAxisModeStatus::kOk
                                                 : RtAxisModeStatus::kRefused;
  }
}

bool PhaseAlreadySet(const RtAxis& axis, const ModeRow& row) {
  // Modes -2 and -3 share kPhaseB. With 0xC0 in the state word the axis is in -3, and the general
  // test below would wrongly report -2 as set.
  if (row.mode == -2) return Has(axis.stateFlags, kPhaseB) && !Has(axis.stateFlags, kPhaseA);
  return (axis.stateFlags & row.sets) == row.sets;
}

// Modes 0 to -3: the axis leaves servo for a special phase that level 9 runs.
RtAxisModeStatus SpecialPhase(const RtCommand& command, RtAxis& axis, const ModeRow& row) {
  const RtAxisModeStatus refusal = PhaseRefusal(command, axis, row.mode);
  if (refusal != RtAxisModeStatus::kOk) return refusal;
  // Tested ahead of motion, so a repeated request is answered as done even if the axis is moving.
  if (PhaseAlreadySet(axis, row)) return RtAxisModeStatus::kAlreadySet;
  if (Has(axis.stateFlags, kRtStateMotion)) return RtAxisModeStatus::kMoving;
  uint16_t state = axis.stateFlags;
  if (row.mode == -2) {
    state &= kStateKeptByMinus2;
    axis.groupFlags &= kGroupKeptByMinus2;
  }
  state = static_cast<uint16_t>((state & ~row.clears & ~kRtStateServoOn) | row.sets);
  axis.stateFlags = state;
  axis.handshakeFlags |= kRtHandshakeEndDisabled;
  return RtAxisModeStatus::kOk;
}

// Modes 1 to 3: back into servo, with the phase output for 2 and 3.
RtAxisModeStatus ServoMode(RtAxis& axis, int16_t mode) {
  if (mode == 1) {
    if (Has(axis.stateFlags, kRtStateServoOn)) return RtAxisModeStatus::kAlreadySet;
  } else {
    if (!Has(axis.modeA, kModeAPhaseOutput)) return RtAxisModeStatus::kRefused;
    if (Has(axis.stateFlags, kPhaseOutputOn)) return RtAxisModeStatus::kAlreadySet;
    axis.stateFlags |= kPhaseOutputOn;
    if (RtAxisPosition* position = axis.position) {
      if (mode == 3) {
        position->optionFlags |= kPositionPhaseOption;
      } else {
        position->optionFlags &= static_cast<uint16_t>(~kPositionPhaseOption);
      }
    }
  }
  // Changes something for modes 2 and 3 only; mode 1 gets here just when the bit is already clear.
  axis.stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  axis.handshakeFlags |= kRtHandshakeEndKept;
  return RtAxisModeStatus::kOk;
}

const ModeRow* PhaseRow(int16_t mode) {
  for (const ModeRow& row : kPhaseRows) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

}  // namespace

RtMultiCallStart RtCommandAxisMode(RtCommand& command, RtMultiCallWords words) {
  RtCoreDescriptor& core = *command.core;
  const int16_t mode = command.Read<int16_t>(kModeOffset);
  char name[8];
  std::memcpy(name, command.record + kNameOffset, sizeof name);
  const double wait = command.Read<double>(kWaitOffset);
  // Turned down before any axis is touched, since a wait that is infinite or not a number has no
  // end to compute.
  if (!std::isfinite(wait)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  if (!Has(core.config->flags1, kFirstFlagOverrun))
    return Finish(command, RtAxisModeStatus::kNoOverrun);
  RtAxis* found = RtFindAxisByName(core, name);
  if (found == nullptr) return Finish(command, RtAxisModeStatus::kNotAnAxis);
  RtAxis& axis = *found;
  // Level 9 ends modes 0 and -1 with the drive switched off and the axis powered down out of
  // servo: asked again, either finds the axis where it would put it, and is done as the first.
  if (Has(axis.groupFlags, kGroupServoOnly) && !Has(axis.groupFlags, kGroupRefusing) &&
      !Has(axis.stateFlags, kRtStateServoOn) && (mode == 0 || mode == -1)) {
    return Finish(command, RtAxisModeStatus::kAlreadySet);
  }
  if (Has(axis.groupFlags, kGroupRefusing) ||
      (Has(axis.groupFlags, kGroupServoOnly) && mode != -2 && mode != 1)) {
    return Finish(command, RtAxisModeStatus::kRefused);
  }
  if (const RtAxis* peer = Peer(core, axis.errorPeerAxis);
      peer != nullptr && Has(peer->modeB, kModeBStopping)) {
    return Finish(command, RtAxisModeStatus::kPeerStopped);
  }
  // Stands for each mode outside -3 to 3, as neither branch below then replaces it.
  RtAxisModeStatus status = RtAxisModeStatus::kBadMode;
  if (const ModeRow* row = PhaseRow(mode)) {
    status = SpecialPhase(command, axis, *row);
  } else if (mode >= 1 && mode <= 3) {
    status = ServoMode(axis, mode);
  }
  // Leaves without writing a status: the command is not finished, and the next send passes through
  // all the checks again.
  if (status == RtAxisModeStatus::kRestart) return RtMultiCallStart::kRestart;
  if (status != RtAxisModeStatus::kOk) return Finish(command, status);
  // Nothing can be refused from here on. The axis gets the second word for the end of the switch,
  // and the wait gets the first word together with the place for its handle.
  axis.handshakeFlags |= kHandshakeSwitchStarted;
  axis.requestWord = words.second;
  axis.groupFlags &= static_cast<uint16_t>(~kGroupRestartAsked);
  RtStartTimedWait(core, wait, words.first, &axis.pendingWait);
  return RtMultiCallStart::kRunning;
}

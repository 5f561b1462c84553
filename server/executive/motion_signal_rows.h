#pragma once
// Motion completion: on every motion event each command on the motion-wait list re-sends
// its driver request; once the driver no longer reports it pending, the row of its command
// code runs: it reports a driver error, stores results into task variables, jumps the task
// to a label, advances a canned cycle or completes the command.
//
// The global pseudo-commands (codes 91-94 and 99). 91-94 look at the status before the
// pending word: refused (neither 0 nor 1002) completes, even while pending.
//   91 cycle start  refused: complete · pending: wait · code -5: second request -6 (id
//                   -130), waits on status 0, else complete · any other code: complete
//   92, 94          refused: complete · pending: wait · else complete
//   93 stop         as 91 with -4 re-sent as -7 (id -31); every completion clears
//                   StopInProgress
//   99              pending: wait · else complete (a refusal is logged)
//
// Every other code is a row of HandleMotionSignal (motion_signal_rows.cpp has the table).
// A code without a row, or a command without a request argument, stays on the list as it
// is: a canned-cycle command parked with code 50 waits this way for its spindle.
#include <cstddef>
#include <cstdint>
#include <functional>

struct CommandRecord;

// Command codes of the commands that wait on the motion-wait list.
enum class MotionCode : int32_t {
  Mov = 1,
  Stc = 2,
  Hlc = 3,      // motion of a head command
  Manuale = 4,  // jog, pair jog, homing, move
  AbcOrTmm = 5,
  AxisStop = 6,  // FERMA ASSI, spindle commands
  Cpl = 7,
  Cap = 8,
  Rav = 9,
  Sfp = 10,
  Sbo = 11,
  Touch = 12,
  Cpl2 = 13,
  Spd = 14,
  Tms = 15,
  Tmt = 16,
  Tkm = 17,
  Hms = 18,
  TkmHeadResume = 19,  // step-mode resume of a head command
  Mor = 21,
  Dcs = 22,
  Dct = 23,
  CycleParked = 50,  // canned cycle waiting for its spindle: no row
  RavCycle = 51,
  AbcOrTmmCycle = 55,
  SpindleSyncCycle = 58,
  Grm = 100,
  Hec = 101,
};

// Driver statuses the rows tell apart.
constexpr int16_t kStatusNoTouch = -1005;  // DCS/DCT: 1 · TOUCH, TMS, TMT: nothing happens
constexpr int16_t kStatusDcsMinusOne = -1007;
constexpr int16_t kStatusDcsMinusTwo = -1008;
constexpr int16_t kMorFinishedPending = 2;  // MOR: this pending word counts as finished

// Most result variables a read-back stores.
constexpr int kMaxResultEntries = 8;

#pragma pack(push, 1)
// One result variable: kind 'L' a local of the task (1-based), any other a global.
struct ResultVariableRef {
  char kind;
  uint8_t reserved[3];
  int32_t number;
};

// The result argument of the commands that return values or jump (in ArgumentRecord::data).
struct MotionResultArgument {
  int16_t count;  // result variables given
  ResultVariableRef variables[kMaxResultEntries];
  char axisNames[kMaxResultEntries][8];  // TOUCH read-back: the axes, 8 bytes each
  char label[33];                        // label to jump to; empty: none
};

// The result argument of a manual command (code 4): which busy flag is its own.
struct ManualDescriptor {
  int16_t elementKind;  // 1 physical axis, otherwise a pair of virtual axes
  int16_t index;        // in AxisTable or VirtualAxesTable
  int16_t pairAxis;     // 0 physical, 1 abscissa, 2 ordinate
  char name[32];
};
#pragma pack(pop)
static_assert(sizeof(ResultVariableRef) == 8);
static_assert(offsetof(MotionResultArgument, variables) == 2);
static_assert(offsetof(MotionResultArgument, axisNames) == 66);
static_assert(offsetof(MotionResultArgument, label) == 130);
static_assert(sizeof(MotionResultArgument) == 163);
static_assert(sizeof(ManualDescriptor) == 38);
static_assert(offsetof(ManualDescriptor, name) == 6);

// A manual command (code 4) that a drive module finished frees its element as the driver's
// completion does: the busy flag cleared, a pending homing ended.
void ReleaseManualElement(const CommandRecord* command);

// RAV's request and TOUCH's read-back are the axis read's record (AxisParameterRequest,
// code 13, 143 bytes: count at 12, kind at 14, entry i's name at 15 + 16 i, its value at
// 23 + 16 i). The read-back asks for this kind.
constexpr uint8_t kTouchReadBackKind = 5;

// The captured positions of the result's axes (a value list of code 13, kind 5, handle -1)
// stored into its variables. Caller holds ExecutiveLock.
void ReadBackTouchPositions(CommandRecord* command, const MotionResultArgument& result);

// The controller module's touch probe reported done: the positions of the result's axes read
// back through the controller (code 13, kind 1) and stored, the jump to the label (a missing
// one logs message 120 and the task ends), then the completion. Caller holds ExecutiveLock.
constexpr uint8_t kControllerTouchReadBackKind = 1;
void FinishControllerTouch(CommandRecord* command);

// A TOUCH, DCS or DCT wait that a drive module reports done ends as the driver's completion
// does: the results into the bound variables, the jump, the completion. False (nothing
// done) for any other command. Caller holds ExecutiveLock.
bool FinishBoundWait(CommandRecord* command);

// The ISO sides of queued motion; the defaults do nothing (no head runs queued motion
// before the ISO interpreters exist). Called under ExecutiveLock.
struct MotionRingHooks {
  std::function<void(CommandRecord*)> SendMotionBlocksCnc;
  std::function<void(CommandRecord*)> SendMotionBlocksTornio;
  std::function<void(CommandRecord*)> FlushMotionRingCnc;
  std::function<void(CommandRecord*)> FlushMotionRingTornio;
  std::function<void(CommandRecord*)> SendMotionBlocksForatrice;
  std::function<void(CommandRecord*)> FlushMotionRingForatrice;
};
MotionRingHooks& MotionRingNeighbours();
void RestoreDefaultMotionRingHooks();

// True when the record is one of the global pseudo-commands and was handled. Caller holds
// ExecutiveLock.
bool HandleGlobalPseudoCommand(CommandRecord* command);

// One command of the motion-wait list: poll its request and, when finished, run its row.
// Without any driver handle the command is completed at once. Caller holds ExecutiveLock.
void HandleMotionSignal(CommandRecord* command);

// The walk over the motion-wait list from position 1; a record that left the list is
// replaced at its position by the next one. WithQueuedSends first sends the queued motion
// blocks of a record whose flags ask for it (the motion-signal thread); WithoutSends is the
// walk the release of a held command runs. Caller holds ExecutiveLock.
enum class MotionWalk { WithQueuedSends, WithoutSends };
void WalkMotionWaitList(MotionWalk walk);

// One motion event: the walk with sends under ExecutiveLock.
void HandleMotionEvent();

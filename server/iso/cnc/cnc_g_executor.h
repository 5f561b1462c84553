#pragma once
// The G codes of a CNC block at run time, its motion handed to the motion executor, and the
// block's H word.
//
//   G0-G3 and axis words      ─► element ─► ExecuteMotionBlockCnc
//   G4 dwell                  ─► per node a service request (code 3) of n real-time cycles
//   G8 / G30                  ─► path-mode end on every node; G8 also inhibits its restart
//   G9                        ─► the next path-mode start's speed, parameter and factor
//   G52 G70 G71 G92           ─► register 9 resent
//   G78 / G79                 ─► tangential axis on (Y, or the last of A B C given) / off
//   G80                       ─► the active canned cycle reset
//   G81-G89                   ─► cycle started, the block's step word rewound to 4
//   G200 / G201               ─► axis coupling off / on (register 98)
//   any other                 ─► the head's G macro (kind 2)
//
// Results: 0 step done (the channel may be parked), -999 run the step again when woken,
// -112 a refused request (already reported). Caller holds ExecutiveLock (the block thread).
#include <cstdint>

#include "server/iso/cnc/cnc_macros.h"
#include "server/records/message_ids.h"

struct ListHeader;
using CommandList = ListHeader;
struct CommandRecord;
struct IsoBlock;

// The axis coupling of G201 (register 98), kept per head beside the head area.
struct CncCouplingWords {
  int16_t active;
  int16_t firstAxis;  // slot index 0-8 (0 = X)
  int16_t secondAxis;
  double value;
  int16_t word;
};
CncCouplingWords* GetCncCouplingWords(int16_t head);  // null outside 0-31
void ClearCncCouplingWords(int16_t head);

// The macro kinds are cnc_macros.h's; a T with M6 in its block asks for the tool kind negated.
inline constexpr int16_t kMacroToolSelectWithM6 = -kMacroToolSelect;

inline constexpr int32_t kDwellServiceCode = 3;
inline constexpr int32_t kDwellWaitCode = 5;
inline constexpr int32_t kDefaultSamplingPeriod = 10000;  // us, for a Campionatura <= 0
// The block step's G-code phase of each kind (head_block_step.cpp checks them against its
// tables): a canned cycle's G code rewinds its block there once, so that the block's
// positioning runs as a block without a motion word.
inline constexpr int16_t kPhaseGCodesCnc = 4;
inline constexpr int16_t kPhaseGCodesForatrice = 5;

// The head's M/G macros through RunGmMacroCnc (cnc_macros.h), or a runner a test sets here
// (null: the real one). A negative answer means the executor acts on its own.
using GmMacroRunner = int16_t (*)(CommandRecord* channel, int16_t kind, int32_t code);
void SetGmMacroRunner(GmMacroRunner runner);
int16_t RunBlockMacroCnc(CommandRecord* channel, int16_t kind, int32_t code);

// Real-time cycles of a G4 block: the time is the free value, else K, else I (ms, times the
// multiplier), else one second; through int64, NaN 0, saturated to 32 bits.
int32_t DwellCycles(const IsoBlock& block, int32_t multiplier, int32_t samplingPeriodUs);

struct CncMotionWords;
struct HeadArea;
struct IsoAddressWords;

// G9 for every head kind: path mode off, its speed (I), parameter (K) and factor (Q) for the
// next start.
void SetPathModeParameters(CncMotionWords& words, const IsoAddressWords& block);
// G78: the tangential axis on, Y unless one of the block's A, B, C words (the last given) names
// it with its offset; those words leave the block, as does its motion word. G79: off.
void SwitchTangentialAxisOn(HeadArea& area, CncMotionWords& words, IsoAddressWords& block,
                            int16_t* axisFlag, const double* axisValue);
void SwitchTangentialAxisOff(HeadArea& area, CncMotionWords& words, IsoAddressWords& block);

int16_t ExecuteGCodesCnc(CommandRecord* channel);
// The H word: the head's macro of kind 6 with the integer part of H; hFlag cleared. 0.
int16_t RunBlockMacroCnc(CommandRecord* channel);

// ---- the same steps for another head kind (the lathe executor) ----

struct ChannelHeadRecord;
struct HeadMotionKind;
struct IsoChannelRecord;

inline constexpr int16_t kHeadDwellCode = 11;  // the dwell request, seconds

// What differs between the head kinds in these steps.
struct GStepKind {
  CommandList** childWaitList;                             // where the channel waits
  int16_t (*sendBlockMotion)(CommandRecord* channel);      // the pending motion end
  void (*refuse)(CommandRecord* channel, int16_t status);  // a refused request, reported
  const HeadMotionKind& (*motion)();                       // the kind's motion requests
  void (*startCycle)(CommandRecord* channel);              // G81-G89
};

// G4: a dwell request (code 11, seconds) to the driver for every node; a running one parks
// its node (wait code 5) and the channel. 0, or -112 on a refusal.
int16_t SendHeadDwells(const GStepKind& kind, CommandRecord* channel, IsoChannelRecord& record,
                       double seconds);
// G8 (inhibit 1) and G30 (0): the path-mode end on every node.
int16_t EndHeadPathModeFor(const GStepKind& kind, CommandRecord* channel, CncMotionWords& words,
                           int16_t inhibit);
// G78: the tangential axis on and the block's motion word spent; 1 when an axis word is left.
int16_t SwitchTangentialAxisOnFor(HeadArea& area, CncMotionWords& words, IsoAddressWords& block,
                                  int16_t* axisFlag, const double* axisValue);
// G81-G89: the pending motion end, the cycle started, the block's step word rewound to 4.
int16_t StartHeadCycle(const GStepKind& kind, CommandRecord* channel, HeadArea& area,
                       IsoAddressWords& block);
// A cycle just set up that the block refuses (refusal not 0): reported with the channel's
// block, the cycle reset; true then (the block fails before anything moves).
bool RefuseCycle(CommandRecord* channel, MessageId refusal,
                 void (*report)(CommandRecord*, MessageId), void (*reset)(CommandRecord*));
// A cycle block that positions nowhere drills where the tool stands (its motion end has been
// taken): every head command with the cycle takes its first step now and the channel waits on
// childWaitList for them. -999 when it waits, 0 when no head holds the cycle.
int16_t StartCycleInPlace(CommandList* childWaitList, IsoChannelRecord& record);

#pragma once
// Motion command dispatch: the interpreter's path for the motion codes (5-10, -8, and the
// condition moves 20-23 and 26-28) and the stop of a handle's motion (4). A start makes
// sure the slot has a core motion handle, vets the record, translates it into the motion
// frame and hands it to the motion command;
// the server's later sends of the same record poll the handle's state until the motion has
// ended, and the state becomes the record's pending and status words.
//
//   start: busy slot -> restart | vet (malformed, 16) | handle | frame -> RtMotionCommandEntry
//   poll:  state 9 -> finish | 0x2 or 0x100 -> release, finish | 0x4000 -> pending 2 once
//   finish of a condition move: 20-22 need 0x10 (else -1005); 26, 27 need 0x2000 (else
//   -1005 without 0x10, -1008 with 0x8000, -1007)
//
// Also the handle-state query (code -21 answers it) and the axis-status query.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"
#include "driver/core/motion/rt_motion_frame.h"

struct RtAxisHandleSlot;

// ---- record layout of the motion codes ----
inline constexpr uint32_t kRtMotionOptionsOffset = 12;  // 16-bit option bits
inline constexpr uint32_t kRtMotionCountOffset = 14;    // 16-bit axis count n
inline constexpr uint32_t kRtMotionFeedOffset = 16;     // double; negative: a special feed
inline constexpr uint32_t kRtMotionFirstOffset = 24;    // double (codes 6-10)
inline constexpr uint32_t kRtMotionSecondOffset = 32;   // double (codes 6-10)
inline constexpr uint32_t kRtMotionEntriesOffset = 82;  // entries {name[8], double}
inline constexpr uint32_t kRtMotionEntryBytes = 16;
// Axes a start request has room for (its entries hold n + 11).
inline constexpr uint16_t kRtMotionMaxAxes = kRtMotionFrameEntries - 11;

// ---- handle state ----
enum RtHandleStateBit : uint32_t {
  kRtStateBlockWithoutCount = 0x1,
  kRtStateTargetReached = 0x2,  // the handle's blocks are all done
  kRtStateOptionsGiven = 0x4,   // a motion command is queued and answered at once
  kRtStateFromMotion0 = 0x8,
  kRtStateConditionMet = 0x10,
  kRtStateMetNegative = 0x20,
  kRtStateProbe = 0x40,
  kRtStateConditionLevel = 0x80,
  kRtStateBlockStopped = 0x100,
  kRtStateCreeping = 0x200,  // the first block's path speed is 1
  kRtStateMargin1 = 0x400,
  kRtStateMargin2 = 0x800,
  kRtStateFlagA4 = 0x1000,
  kRtStateFlagA5 = 0x2000,
  kRtStateStopDistance = 0x4000,  // the first block reached its stop distance
  kRtStateFlagA6 = 0x8000,
  kRtStateMovementReady = 0x10000,
  kRtStateHoldOnCondition = 0x80000000,
};

struct RtHandleState {
  int16_t status = 0;      // 9: the number names no handle
  uint32_t words[2] = {};  // the handle's target and done counters
  uint32_t state = 0;      // RtHandleStateBit
  float speed = 0;         // units per minute of the first block
};

RtHandleState RtQueryHandleState(RtCoreDescriptor& core, uint16_t handle);

// ---- translation ----
enum class RtMotionVet {
  kOk,
  kMalformed,   // too short, entries past the record, a value not finite
  kBadRequest,  // 16: n outside 1..kRtMotionMaxAxes, an axis name without its zero byte
};

// Vets a motion record (codes 5-10, -8, 20-23, 26-28) and fills frame from it, the slot and
// the handle's state; reads only. The record's code becomes 5 for a negative feed (the caller
// writes it).
RtMotionVet RtTranslateMotionRecord(const RtCommand& command, const RtAxisHandleSlot& slot,
                                    uint32_t handleState, RtMotionFrame& frame);

// Codes 5-10, -8, 20-23 and 26-28 (a handler row on a slot).
void RtCommandMotion(RtCommand& command);
// Code 4 (a handler row on a slot).
void RtCommandStopMotion(RtCommand& command);
// Code -21: with a core handle, the state's status, the two words to 14 and 18, the state to
// 22 and the float speed to 26.
void RtCommandHandleState(RtCommand& command);

// ---- axis status ----
struct RtAxisStatusFrame {
  int16_t status = 0;       // out: 2 no such axis
  char name[8] = {};        // in: zero-terminated when shorter
  uint32_t wordA = 0;       // out
  uint32_t wordB = 0;       // out
  uint32_t values[3] = {};  // out: three words of the command interface's images
};

void RtAxisStatus(RtCoreDescriptor& core, RtAxisStatusFrame& frame);

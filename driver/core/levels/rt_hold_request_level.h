#pragma once
// Level 17: requests that act over several cycles on axes, spindles and a motion handle.
//   - mask requests (code 30 modes 1 and 2): stop or release the axes and spindles of two
//     masks;
//   - handle requests (code 29): hold a handle (its blocks come to rest, then its axes are
//     detached with their set-points kept in a hold memory) and resume it (the held axes go
//     back to their set-points by the velocity planner's steps before the blocks go on).
// A request leaves the level with end code 14 through level 18, which signals its word.
//
// The target slot's kind-and-busy word is the hold word: 0x80 a hold memory is attached,
// 0x4000 positions saved, 0x8000 axes detached.
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"  // kRtGroupMaskStopped, the axes' mark
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_image_size.h"

struct RtAxisHandleSlot;

inline constexpr uint16_t kRtHoldRequestEndCode = 14;

// Hold word bits (RtAxisHandleSlot::kindFlags): the slot's own "hold memory attached" and
// "busy" bits (the motion commands restart on busy), and positions saved.
inline constexpr uint16_t kRtHoldWordActive = kRtHoldMemoryAttached;
inline constexpr uint16_t kRtHoldWordSaved = 0x4000;
inline constexpr uint16_t kRtHoldWordDetached = kRtSlotBusy;

// Motion-event bit of a hold memory taken back (the resume goes on); the same bit level 18
// raises at a request's end (kRtEventHoldRequestEnded).
inline constexpr uint32_t kRtHoldResumedEvent = 0x80000;

// A hold memory (one 1052-byte record of the core's table of 16).
struct [[gnu::packed]] RtHoldMemory {
  uint16_t inUse;
  uint64_t detachedMask;       // axes taken from the handle
  uint64_t heldMask;           // axes whose set-points are saved
  int64_t savedSetPoints[64];  // by axis number - 1
  int64_t savedCommands[64];   // the held command positions
  uint16_t settleCounter;
  RtMotionBlock* heldBlock;  // the handle's block marked by the hold; null none
};
static_assert(sizeof(RtHoldMemory) <= kRtHoldMemoryBytes);

// A request's mode (RtHoldRequest::mode). A handle request (code 29) carries its kind in the
// low bits and the parts it acts on above them; a mask request (code 30) is a stop or a
// release.
enum RtHoldMode : uint16_t {
  kRtHoldKindBits = 0x0F,
  kRtHoldEndAndStop = 1,     // ends a hold where the axes stand; the remaining blocks stop
  kRtHoldSave = 2,           // holds: the blocks come to rest, the axes' positions are saved
  kRtHoldReturn = 3,         // ends a hold: the axes go back, then the blocks go on
  kRtHoldAfterBlock = 4,     // holds once the current block has ended (positions saved)
  kRtHoldReturnAndStop = 5,  // ends a hold: the axes go back, the remaining blocks stop
  kRtHoldOnHandle = 0x10,
  kRtHoldOnSpindle = 0x20,
  kRtHoldParts = kRtHoldOnHandle | kRtHoldOnSpindle,
  kRtHoldAgainAtBlockEnd = 0x40,  // with kRtHoldReturn: the handle holds after its block
  kRtMaskStop = 1,
  kRtMaskRelease = 2,
};

enum RtHoldWorkFlag : uint16_t {
  kRtHoldWorkHandle = 0x1,  // a handle request (code 29)
  kRtHoldWorkMask = 0x2,    // a mask request (code 30)
  kRtHoldWorkHandleDone = 0x4,
  kRtHoldWorkSpindleDone = 0x8,
  kRtHoldWorkMemoryTaken = 0x10,
  kRtHoldWorkStopSent = 0x20,
  kRtHoldWorkAxesDone = 0x40,
};

// Bits of RtHoldRequest::workFlags above; mode is 1..5 with bits 0x70 for a handle request,
// 1 stop or 2 release for a mask request. Clears the level's fields of a request.
void RtClearHoldWork(RtHoldRequest& request);
// Clears a request's level state, words and coordination and gives it back to its pool.
void RtReleaseHoldRequest(RtCoreDescriptor& core, RtHoldRequest& request);

// The hold memory with 0-based number i, or null.
RtHoldMemory* RtHoldMemoryAt(RtCoreDescriptor& core, uint32_t i);
// Takes a free hold memory (in-use word set, masks and counter cleared); null when none.
RtHoldMemory* RtTakeHoldMemory(RtCoreDescriptor& core);
// Gives back the hold memory a slot keeps for a later resume (its hold word cleared): the
// slot is closing, so no resume can come for it.
void RtDropHoldMemory(RtAxisHandleSlot& slot);

void RtHoldRequestTask(void* context, RtTaskRecord* task);
void RtInstallHoldRequestLevel(RtStateBlock& state);

#pragma once
// The axis-handle table: 100 slots that map the server's axis-handle identifiers to core
// motion handles. It lives in the driver's static data, outside the core image, and is
// reset when -11 creates a core. A slot is free while its identifier is 0, is taken by
// the first command naming a new identifier, and is freed by code 0 (or the cleanup of -7).
// A slot is also a context of level 14 while it dwells; its kind byte (13) tells it from
// the timed-wait records there.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

inline constexpr uint8_t kRtAxisHandleSlotKind = 13;
inline constexpr uint16_t kRtAxisHandleSlotCount = 100;
inline constexpr int16_t kRtPersistentIdentifier = -6969;  // survives the cleanup of -7
inline constexpr uint32_t kRtDwellEndedEvent = 0x20;       // motion-event bit of a dwell's end

enum RtHandleFlag : uint16_t {
  kRtHandleAttached = 0x1,  // code 29
  kRtHandleDwellRunning = 0x2,
  kRtHandleDwellPersistent = 0x4,   // a dwell of the persistent identifier
  kRtHandleAxisMaskSet = 0x8,       // the axis mask is not empty
  kRtHandleAbsoluteMoveLow = 0x10,  // option bit 0 of "ABS_MOV"
  kRtHandleMotionStarted = 0x20,
  kRtHandleStopWhileIdle = 0x40,
  kRtHandleAbsoluteMoveHigh = 0x80,  // option bit 1 of "ABS_MOV"
  kRtHandlePathEnd = 0x100,
};

enum RtSlotKindFlag : uint16_t {
  kRtAttachmentKindMask = 0x0F,  // 1 to 5 (code 29)
  kRtHoldMemoryAttached = 0x80,
  kRtSlotBusy = 0x8000,
};

struct RtAxisHandleSlot {
  uint8_t kind;          // 13
  int16_t identifier;    // the server's identifier; 0 free
  int16_t coreHandle;    // RtMotionHandle number; 0 none; negative: left behind by -7
  double limits[3];      // speed (units/min), acceleration, deceleration; 0 when taken
  double overrides[3];   // speed, acceleration, deceleration override in %; 100 when taken
  double percentage;     // 100 when taken (code 29)
  int16_t firstStatus;   // 2 when taken; the task writes -1 when the operation failed
  int16_t secondStatus;  // 0 when taken; the task writes -1 when the operation ended
  int32_t dwellCycles;   // code 11
  uint64_t dwellEnd;     // cycle count at which the dwell ends
  void* spindle;         // spindle of the last code 24
  uint16_t kindFlags;    // RtSlotKindFlag
  RtAxisHandleSlot* attachedSlot;  // the other slot of code 29
  void* coordination;              // cleared when code 29 ends
  void* holdMemory;                // an RtHoldMemory taken by code 29
  uint16_t handleFlags;            // RtHandleFlag
  uint64_t axisMask;               // bit n-1: axis n belongs to the handle
};

struct RtAxisHandleTable {
  uint16_t slotCount;  // 100
  uint16_t openCount;  // handles counted open (identifier not negative, code not 0)
  uint16_t flags;      // kRtTakenByLookup
  RtAxisHandleSlot slots[kRtAxisHandleSlotCount];
};

enum RtAxisHandleTableFlag : uint16_t {
  kRtTakenByLookup = 0x1,  // the slot the last lookup found was taken by that lookup
};

RtAxisHandleTable& RtAxisHandles();

// Every slot free (kind 13, identifier 0), open count 0, and while a core exists its
// "axis handle open" bit cleared.
void RtResetAxisHandleTable(RtConfigRecord* config);

// The slot of the command's identifier, taking a free one (start values) for a new
// identifier. On failure: status 1001 (identifier 0) or 1006 (table full), pending 0, null.
RtAxisHandleSlot* RtFindAxisHandle(RtCommand& command);

// Frees a slot; a handle counted open is counted closed.
void RtFreeAxisHandle(RtAxisHandleSlot& slot, bool countedOpen, RtConfigRecord& config);

// A slot this command's lookup took is freed again (counted closed as the lookup counted it).
void RtGiveBackLookupSlot(RtCommand& command);

// Answers the record malformed; a slot this command's lookup took is freed again, so that
// nothing stays changed.
void RtRefuseMalformed(RtCommand& command);

// Code 11, the dwell of the slot.
void RtCommandDwell(RtCommand& command);

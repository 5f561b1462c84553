#pragma once
// The command record as the interpreter reads it, the state of one command while it is
// served, the handler types, and the row of the table of codes: for each code the bytes its
// fixed fields need, whether it works on an axis-handle slot, and who serves it. The table
// itself binds handlers of every folder and is the entry's (rt_command_codes.h).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_wire.h"

#pragma pack(push, 1)
// The header of VosDrvCommandRecord; the code's parameters follow from offset 12.
struct RtCommandHeader {
  int16_t code;        // -23 to 32
  int16_t identifier;  // the server's axis-handle identifier, 0 none
  uint16_t flags;      // RtCommandFlag
  uint16_t pending;    // RtPending
  int16_t status;      // RtCommandStatus; 0 at entry
  uint16_t length;     // bytes of the whole record
};
#pragma pack(pop)
static_assert(sizeof(RtCommandHeader) == 12);
static_assert(offsetof(RtCommandHeader, identifier) == 2);
static_assert(offsetof(RtCommandHeader, flags) == 4);
static_assert(offsetof(RtCommandHeader, pending) == 6);
static_assert(offsetof(RtCommandHeader, status) == 8);
static_assert(offsetof(RtCommandHeader, length) == 10);

inline constexpr uint32_t kRtCommandHeaderBytes = sizeof(RtCommandHeader);

enum RtCommandFlag : uint16_t {
  kRtCommandStarted = 0x1,      // the first call of a multi-call operation is behind
  kRtCommandSecondPhase = 0x2,  // the second-phase notice was given
  kRtCommandRestart = 0x4,      // the operation must be started anew
};

enum RtPending : uint16_t {
  kRtFinished = 0,
  kRtNotFinished = 1,  // the server sends the same record again
  kRtSecondPhase = 2,
};

enum class RtCommandStatus : int16_t {
  kDone = 0,
  kNotAnAxis = 2,
  kCreateFailed = 10,
  kBadOptions = 16,
  kTooManyEntries = 22,
  kBadCode = 43,  // a code or sub-code this core does not serve
  kTaskFailed = 44,
  kMemoryNotReady = 69,  // the driver has not yet served the core's memory request
  kAlreadyAttached = 64,
  kNoIdentifier = 1001,
  kCoreNotCreated = 1003,
  kHandleTableFull = 1006,
};

// Name entries (codes 13, 14, 25): count at 12, sub-code at 14, entries from 15.
inline constexpr uint32_t kRtNameCountOffset = 12;
inline constexpr uint32_t kRtNameSubCodeOffset = 14;
inline constexpr uint32_t kRtNameEntriesOffset = 15;
inline constexpr uint32_t kRtNamedValueBytes = 16;  // 8-character name, double value
inline constexpr uint32_t kRtNameBytes = 8;
inline constexpr uint16_t kRtMaxNameEntries = 8;

struct RtAxisHandleSlot;

// One command being served. The header is a working copy, written back when the entry
// ends; parameters are read and answers written in the record itself, never past length.
struct RtCommand {
  uint8_t* record;
  uint32_t length;  // vetted by the driver and by the table's fixed bytes
  RtCommandHeader header;
  RtCoreDescriptor* core;  // null only for -11
  RtAxisHandleSlot* slot;  // codes that need a slot
  bool slotTakenByLookup;  // the slot was free before this command
  // A handler found a field it reads unusable (not finite, a cell outside its image): the
  // record is answered malformed, and the handler has changed nothing.
  bool malformed = false;

  template <typename T>
  T Read(uint32_t offset) const {
    return RtReadAt<T>(record, offset);
  }
  template <typename T>
  void Write(uint32_t offset, const T& value) {
    RtWriteAt(record, offset, value);
  }
  void SetStatus(RtCommandStatus status) { header.status = static_cast<int16_t>(status); }
  void SetStatus(int16_t status) { header.status = status; }
  RtCommandStatus Status() const { return static_cast<RtCommandStatus>(header.status); }
};

using RtCommandHandler = void (*)(RtCommand& command);

// The two status words through which the task of a multi-call operation reports.
struct RtMultiCallWords {
  int16_t* first;   // -1: the operation failed
  int16_t* second;  // -1: the operation ended
};

enum class RtMultiCallStart {
  kRunning,   // the task reports through the status words
  kFinished,  // done (or failed, with its status) at the first call
  kRestart,   // the server's next send starts the operation anew
};

// The handler of a multi-call code: starts the operation at the first call; the later
// calls are the protocol's (rt_multi_call.h). A non-zero status ends the operation.
using RtMultiCallStarter = RtMultiCallStart (*)(RtCommand& command, RtMultiCallWords words);

struct RtCommandRow {
  int16_t code;
  uint16_t fixedBytes;           // the record must hold at least these bytes
  bool nameEntries;              // and 15 + 16 n bytes for its n name entries
  bool needsSlot;                // runs RtFindAxisHandle first and stops on its failure
  bool withoutCore;              // served while no core exists (-11 only)
  RtCommandHandler handler;      // codes answered at once
  RtMultiCallStarter multiCall;  // codes polled to their end
  // Neither handler: the code's handling is still to come and it is answered 43.
  bool Built() const { return handler != nullptr || multiCall != nullptr; }
};

#pragma once
// Native records of the completion path that no other table owns: the last-finished block,
// the 48-byte hold requests and the plain completion context of operations without a record
// of their own (the machine stop's reset); the end codes a context carries to level 18 and
// the motion-event bits its dispatcher raises, which the routines that end an activity share.
#include <cstdint>

struct RtAxisHandleSlot;
struct RtMotionHandle;
struct RtSpindle;

// The last-finished block: the header every context starts with (14 bytes packed: kind,
// index, end code, end-cause byte, word), read from the context by its kind, and the context
// itself so that the dispatcher reaches its record.
struct RtFinishedHeader {
  uint8_t kind;      // the context's kind byte
  uint16_t index;    // 1-based in its own table; 0 for contexts without one
  uint16_t endCode;  // selects the dispatcher's branch; left 0 by the dispatcher
  uint8_t cause;     // axes: the end-cause byte (errorCode); 0 otherwise
  int16_t* word;     // the context's word to signal; null none
  void* context;     // the record that finished
};

inline constexpr uint8_t kRtHoldRequestKind = 8;
// Bits of RtHoldRequest::flagWord.
inline constexpr uint16_t kRtHoldRequestQuiet = 0x10;  // no signal and no event at its end

// A 48-byte context (a hold request of the interpreter's handlers), ended with end code 14.
struct RtHoldRequest {
  uint8_t kind;                    // 8
  uint16_t index;                  // 1-based
  uint16_t endCode;                // 14 when it ended
  uint16_t flagWord;               // kRtHoldRequestQuiet; cleared at its end
  int16_t* statusWord;             // signalled (-1) at its end unless quiet; then cleared
  void* timedWait;                 // cancelled and cleared at its end
  RtAxisHandleSlot* coordination;  // the slot coordinated with; its attachment ends with it
  RtHoldRequest* next;             // free chain
  RtHoldRequest* previous;
  // Level 17's work on the request; cleared when code 29 or 30 takes it.
  uint16_t workFlags;
  uint16_t mode;
  RtMotionHandle* handle;
  RtSpindle* spindle;
  RtAxisHandleSlot* slot;
  uint64_t axisMask;
  uint64_t spindleMask;
};

inline constexpr uint8_t kRtCompletionContextKind = 12;

// A context for an operation that owns no record: it carries an end code and a word to
// level 18 (the reset of the machine stop ends with end code 6 through one).
struct RtCompletionContext {
  uint8_t kind;    // 12
  uint16_t index;  // 0
  uint16_t endCode;
  int16_t* statusWord;  // the branch decides what it signals; null none
};

// End codes a context carries to level 18; codes above 14 act as kNone.
enum class RtEndCode : uint16_t {
  kNone = 0,
  kAxisStarted = 1,
  kServoOn = 2,
  kBlockDone = 3,
  kServoOff = 4,
  kAxisHeld = 5,
  kReset = 6,
  kBlockStopped = 7,
  kServoRequestEnded = 8,
  kTimedWaitExpired = 9,
  kGearEnded = 10,
  kCoordinationEnded = 11,
  kSpindleRampEnded = 12,
  kBlockMarked = 13,
  kHoldRequestEnded = 14,
};
inline constexpr uint16_t kRtLastEndCode = 14;

// Bits the dispatcher ORs into the driver's motion-event word.
enum RtMotionEvent : uint32_t {
  kRtEventAxesStarted = 0x1,
  kRtEventServoOn = 0x2,
  kRtEventBlockDone = 0x4,
  kRtEventEmergencyDone = 0x8,
  kRtEventServoRequestEnded = 0x10,
  kRtEventTimedWaitExpired = 0x20,
  kRtEventBlockStopped = 0x40,
  kRtEventGearEnded = 0x80,
  kRtEventCoordinationEnded = 0x800,
  kRtEventHoldComplete = 0x1000,
  kRtEventResetDone = 0x2000,
  kRtEventSpindleRampEnded = 0x4000,
  kRtEventSpindleStopDone = 0x8000,
  kRtEventBlockEndOutput = 0x20000,
  kRtEventBlockMarked = 0x40000,
  kRtEventHoldRequestEnded = 0x80000,
};

// Writes -1 to *word when word is not null.
inline void RtSignalWord(int16_t* word) {
  if (word != nullptr) *word = -1;
}

#pragma once
// The records of the real-time core. The core keeps every table in one image reached from
// the core root; records here are native structs (pointer-wide links), while the sizes the
// server sees are the wire sizes in rt_image_size.h. Each record carries the fields the
// frame uses; the level routines and command handlers add theirs as they land.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/driver_cells.h"

inline constexpr int kRtLevelCount = 18;
inline constexpr uint32_t kRtAllLevelsMask = 0x3FFFF;  // bit L-1 for level L
inline constexpr uint16_t kRtTaskQueueCapacity = 256;

// The common start of every core object that is named by kind and 1-based index.
struct RtObjectHeader {
  uint8_t kind;
  uint16_t index;
};

// An axis (filled by axis definition); the frame only needs its identity.
struct RtAxis {
  RtObjectHeader header;  // kind 4
};

// A gear or gantry coupling, a context of level 7. A gear that drives another gear's master
// must run first, which level 2 orders by these two links.
struct RtGearRecord {
  RtObjectHeader header;  // kind 6
  RtAxis* masterAxis;     // the axis this gear follows
  RtAxis* slaveAxis;      // the axis this gear drives
  RtGearRecord* next;     // free or active chain
  RtGearRecord* previous;
};

// ---- task table ---------------------------------------------------------------------------

struct RtTaskRecord;
// A level routine runs once per live context of its level.
using RtTaskRoutine = void (*)(void* context, RtTaskRecord* task);

struct RtTaskRecord {
  uint8_t level;          // 1..18
  uint8_t priority;       // equal to the level
  RtTaskRoutine routine;  // null: the level runs nothing
  uint8_t capacity;       // context slots
  uint8_t count;          // live contexts, in slots [0, count)
  RtTaskRecord* next;     // the record of the next level, null after level 18
  void** contexts;        // capacity slots in the state block's context storage
};

// A request to make a context join (insertion queue) or leave (removal queue) a level.
struct RtTaskQueueEntry {
  uint16_t level;
  void* context;
};

struct RtTaskQueue {
  uint16_t capacity;  // 256
  uint16_t count;     // queued entries
  RtTaskQueueEntry entries[kRtTaskQueueCapacity];
};

// Context slots of the 18 levels, in level order (1..18).
inline constexpr uint8_t kRtLevelCapacity[kRtLevelCount] = {
    1, 1, 64, 128, 64, 64, 64, 64, 64, 64, 128, 1, 64, 100, 64, 1, 16, 128};
inline constexpr size_t kRtContextSlotTotal = [] {
  size_t total = 0;
  for (uint8_t c : kRtLevelCapacity) total += c;
  return total;
}();

// Bits of RtStateBlock::flags.
enum RtStateFlag : uint16_t {
  kRtRun = 0x1,
  kRtInTick = 0x2,
  kRtFullCycle = 0x4,
  kRtStop = 0x8,
  kRtCompletionA = 0x10,  // used while level 18 runs
  kRtCompletionB = 0x20,
  kRtTickScratchFlag = 0x40,  // cleared every tick
  kRtTscConfirmed = 0x80,
  kRtStarted = 0x100,
};

struct RtStateBlock {
  RtTaskRecord* levels[kRtLevelCount];  // level L at [L-1]
  RtTaskRecord taskRecords[kRtLevelCount];
  void* contextStorage[kRtContextSlotTotal];
  RtTaskQueue insertionQueue;
  RtTaskQueue removalQueue;
  uint16_t flags;                 // RtStateFlag bits
  uint8_t tickScratch[8];         // cleared at every tick
  int64_t lateness;               // TSC ticks behind the schedule
  uint64_t expectedInterval;      // TSC ticks per tick; 0 until the first tick computes it
  uint64_t tscTicksPerSecond;     // measured or given
  uint64_t tickStartStamp;        // TSC at the start of the current pass
  uint64_t schedulePoint;         // TSC
  uint64_t previousTickStart;     // TSC
  uint64_t thisTickStart;         // TSC
  uint64_t busyTicksRunning;      // TSC ticks of the running cycle
  uint64_t busyTicksLastFull;     // TSC ticks of the last full cycle
  uint32_t overrunCount;
  uint64_t cycleCount;
  uint32_t enabledLevelMask;      // 0x3FFFF
  uint32_t readyMask;             // levels still to run in this pass
};

// ---- configuration and timing -------------------------------------------------------------

// The position resolution and what the core derives from it once, at creation.
struct RtResolution {
  double countsPerUnit;       // R (a turn of a rotary axis is 360 R)
  double halfTurn;            // 180 R
  double fullTurn;            // 360 R
  double countsPerRadian;     // 180 R / pi, for degree axes
  double radiansPerCount;     // pi / (180 R)
  float minimumStep;          // max(0.0001 R, 2)
  float tenUnits;             // 10 R
  float tenThousandthUnit;    // 0.0001 R
  float hundredThousandthUnit;  // 0.00001 R
  float twentiethUnit;        // 0.05 R
};

// Cycle constants derived from the period P and the sub-cycle count N.
struct RtCycleConstants {
  double subCycles;           // N
  double inverseSubCycles;    // 1 / N
  uint16_t cyclesIn2s;        // saturated at the field width
  uint16_t cyclesIn10ms;
  uint32_t cyclesInHalfSecond;
  uint32_t aliveMask;         // smallest 2^k - 1 not below cyclesInHalfSecond
};

// Bits of the three flag words, as creation sets them.
enum RtConfigFlag1 : uint16_t {
  kRtOverrunCounting = 0x2,
  kRtAxisHandleOpen = 0x20,
  kRtFlag1NoCreateFlag4 = 0x400,
  kRtShutdownRunning = 0x800,
  kRtFlag1Create8 = 0x1000,
  kRtFlag1Create10 = 0x2000,
  kRtFlag1Create20 = 0x4000,
  kRtFlag1Create80 = 0x8000,
};
enum RtConfigFlag2 : uint16_t {
  kRtSharedRunningByte = 0x100,
  kRtFlag2Create100 = 0x400,
};
enum RtConfigFlag3 : uint16_t {
  kRtFlag3NoCreate200 = 0x1,
  kRtFlag3Create40 = 0x2,
  kRtOverrunCatchUp = 0x4,
  kRtFlag3Create1000 = 0x8,
  kRtFlag3Create2000 = 0x10,
};

inline constexpr int kRtPoolBufferSlots = 100;

struct RtConfigRecord {
  uint16_t systemState;
  uint16_t flags1;  // RtConfigFlag1
  uint16_t flags2;  // RtConfigFlag2
  uint16_t flags3;  // RtConfigFlag3
  int16_t errorWord;       // error of a routine nested in a command handler
  float referenceScale;    // creation value x RtResolution
  std::atomic<uint32_t>* motionEventFlag;   // the driver's MotionSignalFlag
  std::atomic<uint16_t>* tickSourceFlags;   // the driver's TickSourceFlags (two words)
  CoreMemoryRequestCells* coreMemoryRequest;
  uint16_t alivePoint;     // output point number, 0 none
  uint32_t aliveTarget;    // resolved target
  uint8_t aliveBitMask;    // 0xFF: not resolved yet
  uint8_t alivePolarity;
  float limits[3];         // 1e30 each
  float scales[3];         // 1.0 each
  uint8_t runningValue;    // 0x1A
  uint16_t timeLimit1Cycles;  // capped at 32767
  uint32_t timeLimit2Cycles;  // capped at 0x7FFFFFFF
  uint32_t timeLimit3Cycles;  // capped at 0x7FFFFFFF
  uint16_t shutdownCountdown;
  void* poolBuffers[kRtPoolBufferSlots];  // released at shutdown
  RtResolution resolution;
  RtCycleConstants cycle;
  // The heartbeat byte lives in the driver's shared area (creation flag 0x1 without 0x2);
  // it is reached through the area's accessor at each use, never through a kept pointer.
  bool sharedHeartbeat;
};

struct RtTimingRecord {
  RtObjectHeader header;  // kind 1, index 1
  float periodMs;         // cycle period; 10 ms when the creation period is not positive
  uint16_t subCycles;     // N >= 1
  uint16_t subCycleIndex; // starts at 1
  uint16_t reload1;       // cycles in 100 ms
  uint16_t countdown1;
  uint16_t reload2;       // cycles in 100 ms
  uint16_t countdown2;
};

// ---- pooled records -----------------------------------------------------------------------
// Records taken from and given back to the image's free lists. Each native record is no
// larger than its wire size, so the native image never outgrows the size the server sees
// by more than the fixed blocks (checked in rt_core_image.cpp).

// An axis entry of a motion block; chunks are linked through their first two words.
struct RtBlockAxisChunk {
  RtBlockAxisChunk* next;
  RtBlockAxisChunk* previous;
};

struct RtBlockExtra {
  RtBlockExtra* next;
  RtBlockExtra* previous;
};

struct RtMotionBlock {
  RtObjectHeader header;         // kind 3
  RtMotionBlock* next;           // free chain, or the owning handle's block chain
  RtMotionBlock* previous;
  RtBlockAxisChunk* firstChunk;  // this block's axis entries
  RtBlockAxisChunk* lastChunk;
};

// A motion handle; the frame only keeps its block chain.
struct RtMotionHandle {
  RtObjectHeader header;  // kind 2
  RtMotionBlock* firstBlock;
  RtMotionBlock* lastBlock;
};

struct RtTimedWait {
  RtObjectHeader header;  // kind 5
  RtTimedWait* next;
  RtTimedWait* previous;
};

inline constexpr uint16_t kRtCoordinationPresetEndCode = 11;

struct RtCoordinationRecord {
  RtObjectHeader header;  // kind 7
  uint16_t endCode;       // preset to 11
  RtCoordinationRecord* next;
  RtCoordinationRecord* previous;
};

// A free list of records, optionally with an active chain. Records lie in one array of
// the image; at creation all are free, chained in address order.
template <typename T>
struct RtRecordList {
  uint16_t freeCount;
  T* firstFree;
  T* lastFree;
  uint16_t total;
  T* firstActive;  // lists with an active chain only
  T* lastActive;
  T* records;      // total records in address order
};

// The software timer table's header; the records belong to the tick's timers.
struct RtSoftTimerTable {
  uint16_t flags;
  uint8_t capacity;      // timers
  uint8_t activeCount;
  void* firstActive;
  uint32_t period;       // cycles per timer step
  uint8_t* records;      // capacity records
};

// ---- software timers and board ports ------------------------------------------------------

// Bits of RtSoftTimer::flags.
enum RtSoftTimerFlag : uint16_t {
  kRtTimerAllocated = 0x1,
  kRtTimerRunning = 0x2,
  kRtTimerOutputOn = 0x4,
  kRtTimerCountDown = 0x8,
  kRtTimerStopAfterOff = 0x10,  // stop at the end of the current off phase
};
inline constexpr uint16_t kRtTimerPassInProgress = 0x2;  // RtSoftTimerTable::flags
inline constexpr uint8_t kRtSoftTimerKind = 11;

// A software pulse timer. The chain of allocated timers is kept in table order; its link is
// the next timer's 1-based index (the capacity is a byte), so a record stays within the
// 35 bytes the image reserves for it.
struct RtSoftTimer {
  int32_t pulseCount;    // +1 per pulse, -1 per pulse when counting down
  uint32_t onCounter;    // cycles spent in the on phase
  uint32_t offCounter;   // cycles spent in the off phase
  uint32_t onCycles;     // length of the on phase
  uint32_t offCycles;    // length of the off phase
  uint32_t target;       // digital output point, or byte address when mask is not 0
  uint16_t index;        // 1-based
  uint16_t flags;        // RtSoftTimerFlag
  uint8_t kind;          // 11
  uint8_t mask;          // bit mask in the target byte; 0: target is a point number
  uint8_t polarity;      // 1 active high, 0 active low
  uint8_t nextIndex;     // next allocated timer, 0 at the end of the chain
};

inline constexpr uint16_t kRtPortKindFirst = 1;   // PLC board kind 20, axis interface 40
inline constexpr uint16_t kRtPortKindSecond = 2;  // PLC board kind 21
inline constexpr int kRtPortRecordSlots = 16;
inline constexpr int kRtPortScratchBytes = 240;
inline constexpr uint16_t kRtControlToggleBit = 0x8000;

// One board's ports as the tick reads and writes them; port offsets are added to the base.
// The record keeps the 57-byte form the board-port block is sized for, so it is packed:
// use its fields by name, never through a pointer to a field.
struct [[gnu::packed]] RtPortRecord {
  uint32_t basePort;        // I/O port base of the board
  uint16_t kind;            // 0 not in use, kRtPortKindFirst or kRtPortKindSecond
  uint16_t output30First;   // first kind: written to +0x30 every full cycle
  uint16_t latched30;       // first kind: ORed with every read of +0x30
  uint16_t input38;         // read from +0x38 every cycle
  uint16_t input30Second;   // second kind: read from +0x30 every cycle
  uint8_t input34;          // second kind: read from +0x34 every cycle
  uint16_t control38;       // written to +0x38 every full cycle, bit 15 toggled first
  uint16_t output30Second;  // second kind: written to +0x30 when changed
  uint8_t output34;         // second kind: written to +0x34 when changed
  uint16_t lastControl;     // the control word as last written
  uint16_t shadow30Second;
  uint8_t shadow34;
  uint16_t output66;        // written to +0x66 when changed
  uint16_t shadow66;
  uint16_t output6x[3];     // written to +0x60, +0x62, +0x64 when changed
  uint16_t shadow6x[3];
  uint16_t output32;        // first kind: written to +0x32 when changed
  uint16_t shadow32;
  uint16_t channelPositions[3];  // pulse channels 1-3, kept by the command output stage
  uint16_t storedCounters[3];    // last counters read from pulse channels 1-3
};
static_assert(sizeof(RtPortRecord) == 57);
static_assert(offsetof(RtPortRecord, kind) == 4);
static_assert(offsetof(RtPortRecord, input34) == 14);
static_assert(offsetof(RtPortRecord, shadow34) == 24);
static_assert(offsetof(RtPortRecord, output66) == 25);
static_assert(offsetof(RtPortRecord, channelPositions) == 45);

// The board-port block: scratch space of one computation, then the port records.
struct [[gnu::packed]] RtBoardPortBlock {
  uint8_t scratch[kRtPortScratchBytes];
  uint16_t count;  // records in use; records of kind 0 are not counted
  RtPortRecord records[kRtPortRecordSlots];
};
static_assert(sizeof(RtBoardPortBlock) == 0x482);
static_assert(offsetof(RtBoardPortBlock, records) == 242);

// The correction area: room for E entries and the per-axis bytes of every axis.
struct RtCorrectionArea {
  uint8_t* end;    // behind the last byte of the area
  uint8_t* write;  // next entry
  uint8_t* begin;
};

// The spare (trace) area: what is left of the block after the tables.
struct RtSpareArea {
  uint32_t bytes;  // 0: no spare area
  uint8_t* data;
};

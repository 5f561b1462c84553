#pragma once
// The records of the real-time core. The core keeps every table in one image reached from
// the core root; records here are native structs (pointer-wide links), while the sizes the
// server sees are the wire sizes in rt_image_size.h. Each record carries the fields the
// frame uses; the level routines and command handlers add theirs as they land.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/core/frame/rt_levels.h"
#include "driver/driver_cells.h"

inline constexpr uint16_t kRtTaskQueueCapacity = 256;

// The common start of every core object that is named by kind and 1-based index.
struct RtObjectHeader {
  uint8_t kind;
  uint16_t index;
};

struct RtAxis;
struct RtAxisPosition;
struct RtTimingRecord;
struct RtGearRecord;
struct RtMotionHandle;
struct RtSoftTimer;
struct RtSpindle;
struct RtTimedWait;

// The request record a handler passes to servo-on or emergency to be told when its own
// axes finish: its open count falls to 0 and its state word is cleared.
struct RtRequestRecord {
  uint16_t state;      // non-zero while the request runs
  uint16_t openCount;  // axes still to finish
};

// A switch field: a point reference (point number, bit 15 an output; 0 none), the bit byte
// (0: the reference is a point number) and the logic byte (0 or 1 the active level, 2 not
// used).
struct [[gnu::packed]] RtSwitch {
  uint32_t point;
  uint8_t bit;
  uint8_t logic;
};
inline constexpr uint8_t kRtSwitchUnused = 2;

// One interface of an axis (feedback or command): board kind, board and channel numbers and
// two addresses whose meaning the interface type gives. The configured words stay as the
// definition wrote them; the binding puts what it finds in the native fields beside them
// (never a pointer in a 32-bit word). A null block is an interface with nothing found: its
// adapter reads and writes nothing.
struct RtAxisInterface {
  uint16_t type;      // interface type (board kind of the axis configuration)
  uint16_t board;     // board number as configured
  uint16_t channel;   // 1-based channel as configured
  uint32_t address1;  // configured address (its low byte for most types)
  uint32_t address2;  // configured second word (type 1002: the channel)
  // Bound: the channel's registers, the drive's status (feedback) or request (command)
  // image, the I/O word, or the axis's own position record.
  uint8_t* block1 = nullptr;
  // Bound: the second block (unit images: the other image; type 10: the output block;
  // type 40 feedback: the board's RtPortRecord; type 103: the control word).
  uint8_t* block2 = nullptr;
  // Type 40 bound: I/O port numbers (feedback: base + unit x 8; command: base + unit x 2
  // + 64, and the board's base); 0 none.
  uint32_t port1 = 0;
  uint32_t port2 = 0;
};

struct RtKinematicGroup;
struct RtMotionBlock;

// An axis, defined once by -12 or -13 and never returned. Positions are counts (R per user
// unit), speeds counts per cycle, accelerations counts per cycle squared, times cycles.
// Fields after the configuration block belong to the levels that run the axis; until they
// land, tests set them.
struct RtAxis {
  RtObjectHeader header;  // kind 4; first, as in every named core object
  uint32_t modeA;         // mode flags A
  // ---- pointers and 8-byte fields (native order packs by alignment) ----
  RtAxis* owner;  // the virtual axis that uses this physical axis
  const RtTimingRecord* timing;
  double speedGain;    // counts per cycle per output unit
  double scale;        // STEP x R
  int64_t revolution;  // counts per turn, 0 linear
  RtAxisInterface feedback, command;
  uint8_t* feedbackCell;  // unit-image drives: the feedback word
  uint8_t* commandCell;   // type 1100: the command word
  RtAxis* physical[4];    // virtual axes: the physical axes in slots 1..4
  double offset;          // counts
  RtAxis* resolvedPartner[2];
  // Run-time fields of the levels that own them.
  RtMotionHandle* owningHandle;
  RtAxisPosition* position;
  RtGearRecord* gear;                 // the gear this axis masters
  RtGearRecord* gantryGear;           // the gantry gear this axis masters
  RtAxis* gantryPartner;              // the gantry partner (coupled while marker flag 5 is clear)
  RtSpindle* spindle;                 // the spindle this axis drives
  RtSoftTimer* pulseTimer;            // pulse output: the software timer of the step output
  RtMotionBlock* interpolationBlock;  // the block whose path the axis follows; null none
  int64_t commandedPosition;          // counts, absolute: the position the axis is commanded to
  int64_t heldCommandPosition;        // counts: the command position, kept while the owning
                                      // handle has its options-given flag
  int64_t holdPosition;  // counts: where the axis was last stopped (drift watch, return)
  // Feedback and actual position (levels 3 and 5) and the adapters.
  RtKinematicGroup* kinematicGroup;  // the axis's kinematic group; null outside one
  double effectiveOffset;            // counts: the offset reached so far while a change phases in
  double appliedCorrection;  // counts: the correction term the last published position holds
  int64_t actualPosition;    // counts: published by level 5
  int64_t previousActual;    // counts: the actual position of the cycle before
  int64_t setPointCopy;      // counts: the position record's set-point as level 5 took it
  int64_t latchedPosition;   // counts: the probe position converted by level 5
  float latchedHomingValue;  // units: where the switch released, then the travel on to the
                             // marker (register 3 of code 13 reads it)
  uint16_t probeInput;       // non-zero: the axis has a probe input level 10 may arm
  uint8_t kinematicIndex;    // its place in kinematicGroup's axes as the activation set it
  double offsetStep;         // counts: the offset step register 63 sets and the machine stop
                             // clears; the position registers of code 13 add it
  // ---- 4-byte fields ----
  uint32_t modeB;  // mode flags B
  float kp, kd, kd2;
  float kfTerm;  // KF x K_DAC_1VOLT
  float ki, integralLimit;
  int32_t backlash;              // counts; also the reversal offset of the set-point
  int32_t alternativeLimits[3];  // limit set 2: speed, acceleration, deceleration
  int32_t errorWindows[3];       // at rest, moving, position error: counts / 1024
  float velocityFeedForward, accelerationFeedForward;
  float ks, kt, km;              // km: pulse output, counts per pulse (the pulse scale)
  float outputStepFactor;        // pulse output: pulses per second at period 1 (the pulse clock)
  float latchedUserPosition;     // user units: latched count x scale, when start flag 6 asks
  int32_t maximumOutput;         // output units
  float outputPerVolt;           // K_DAC_1VOLT
  float upperLimit, lowerLimit;  // counts, absolute
  float offsets[3];              // OFFSET_AXIS x R; the third also takes the virtual-axis shift
  int32_t phaseOutput;           // output units
  float homingSpace, homingSpeed;
  float homingRelease[2];  // micro-off and marker release spaces, counts
  float markerSpeed;
  float gantryOutput;              // output units: the coupling band of the pair (on the partner)
  float gantryOffset;              // counts: the partner's coupling offset
  float crossCouplingOutput;       // output units: level 7's balance of a gantry pair
  float anticollisionDistance[2];  // counts
  int32_t stopCounterOutput, stopCounterSpeed;
  float rampCorrection[2];  // acceleration, deceleration (RtRampCorrection)
  int32_t outputOffset;     // output units, added to every analog output value
  int32_t driveOkTimeout;   // cycles: the drive-fault debounce
  int32_t encoderSteps, maxStepsLost;
  uint32_t compositeFlags;  // virtual axes: bit 0 virtual, 1 abscissa, 2 ordinate, 3 rotary
  uint32_t kindWord;        // virtual axes: the kinematics' kind bits
  float arms[3];            // counts
  int32_t virtualLimits[3];
  float kinematicSign;
  float resolvedDistance[2];
  int32_t limits[3];  // in use (limit set 1): speed, acceleration, deceleration
  int32_t configuredLimits[3];
  float rampJerk[2];        // acceleration, deceleration
  float rampTimes[2];       // cycles: the configured acceleration and deceleration ramp times
                            // (negative: automatic), kept for the machine stop's recompute
  float slaveRatio;         // K_FOLLOWER_SLAVE (x 0.5 with mode A bit 18); the gear ratio
  float handleSpeedFactor;  // 1.0 at definition
  int32_t integerOutput;    // output units: the loop's output of the cycle (before the offset)
  int32_t speed;            // counts per cycle: mean step of the last three cycles
  int32_t lastStep;         // counts: the last non-zero change of the actual position (low 32 bits)
  float factorRegister;     // the factor the register commands read and write; 1.0 at binding
  float gearOffset;         // counts: position = master set-point x gear ratio + this
  float coupledOffset;      // counts: the shift a position-coupled gear gives the slave
  float coupledOffsetCopy;  // counts: the coupled offset kept for the resume
  // ---- points (6 bytes each) ----
  RtSwitch servoSwitch, driveOkSwitch, phaseSwitch;
  RtSwitch homingSwitch;
  RtSwitch markerSwitch, directionSwitch, stepSwitch, brakeSwitch;
  RtSwitch boostSwitch;  // also the pulse-enable output of a pulse axis
  RtSwitch positiveOvertravel, negativeOvertravel;
  RtSwitch readySwitch, execSwitch;
  // ---- 2-byte fields ----
  uint16_t endCode;     // 2 enable done, 4 error end, 8 phasing or special phase ended
  uint16_t stateFlags;  // bit 1 referenced, bit 3 servo on, bit 11/12 gear master/slave
  uint16_t latchFlags;
  uint16_t handshakeFlags;
  uint16_t startFlags;   // bit 8/9: linear-jerk acceleration/deceleration ramp
  uint16_t markerFlags;  // bit 3/4: automatic acceleration/deceleration ramp time
  uint16_t groupFlags;   // bit 1 first command axis, 2 copy to hold, 15 no travel limits
  uint16_t offsetFlags;  // level 5: bit 2 an offset change is being phased in, bit 3 it grows
  uint16_t optionWord;
  uint16_t positioningCycles;
  uint16_t phaseDelay;  // cycles
  uint16_t waitCycles;
  uint16_t stopCounterDelay;
  uint16_t touchLevel;
  uint16_t brakeTimes[3];  // lock, unlock, enable: cycles
  uint16_t machineGroup;   // 1..64, 0 none
  uint16_t markerSteps;
  uint16_t feedbackKindType, commandKindType;
  uint16_t saturationLevel;
  uint16_t masterAxis;     // 1-based number of the gearing master axis; 0 none
  uint16_t errorPeerAxis;  // 1-based number of the axis whose stop this axis may forgive; 0 none
  uint16_t issuingSlot;    // 1-based axis-handle slot that switched the servo on; 0 internal
  // Completion (the end-cause byte is errorCode).
  int16_t* statusWord;           // the axis's word to signal at its end; null none
  void* pendingWait;             // the timed wait of a pending servo request; null none
  RtRequestRecord* requestLink;  // the request record counting this axis; null none
  int16_t* requestWord;          // the word of a pending servo request (end code 8 signals and
                                 // clears it); null none
  RtAxis* slaveAxis;             // the resolved slave coupling (slaveName until the axis start)
  RtAxis* limitingPartner;       // the anticollision partner limiting this axis now; null none
  int64_t returnPosition;        // counts: where cycle start returns the axis after a hold
  uint8_t returnValid;           // non-zero: returnPosition holds a position
  uint16_t referenceBlocks;      // live blocks of reference kind 5/6 on this axis
  uint8_t noOffset;              // bit 0: the axis's values are relative (no offset is added)
  uint8_t inWindow;              // 1: in its window (set and cleared by the parameter write)
  // Pulse axes (mode flags B bit 13): the pulse profile.
  float pulseSpeedFactor, pulseAcceleration, pulseDeceleration;
  float pulseSpeed;    // counts per cycle
  float pendingShift;  // counts: a rebase kept for later while state flag 10 is set
  // ---- bytes ----
  uint8_t errorCode;      // 0 none, 1..9 supervision, 34 phasing failed
  uint8_t compositeSlot;  // 1..4 on a physical axis of a virtual axis
  uint8_t driveState;     // drive-state byte of the servo level; cleared at binding
  char slaveName[8];      // AXIS_NAME_SLAVE as given; resolved by the axis start
  char anticollisionName[2][8];
  uint8_t anticollisionKind[2];
  uint8_t resolvedKind[2], resolvedFlags[2];
  uint8_t driveStatus[2];
  // Register writes of code 14.
  float speedLimitRegister;     // counts; 0 none (register 46)
  double superimposedTarget;    // counts: the superimposed move's target (register 61)
  double superimposedProgress;  // counts: the part of it already made
  uint8_t superimposedFlags;    // bit 0: a superimposed move is wanted
  uint8_t virtualState;         // virtual axes: the in-window byte of code 0 bit 7
  float floatRegister;          // register 66; its companion count below
  int32_t floatRegisterCount;
  // Point tables (code 31, level 8): a following error at or above the threshold starts the
  // start phase (1e30: never); the start position the phase moves the axis to.
  double tableStartThreshold;
  double tableStartPosition;
};

// A gear or gantry coupling, a context of level 7. A gear that drives another gear's master
// must run first, which level 2 orders by these two links.
struct RtGearRecord {
  RtObjectHeader header;  // kind 6
  RtAxis* masterAxis;     // the axis this gear follows
  RtAxis* slaveAxis;      // the axis this gear drives
  RtGearRecord* next;     // free or active chain
  RtGearRecord* previous;
  uint16_t endCode;  // 10 while it runs
  uint16_t state;    // 0 synchronise, 2 release, 3 gradual, 8 set-point, 10 position, 15 gantry
  uint16_t requestFlags;  // 0 ratio change pending, 2 completion requested, 3 release marked
  uint16_t flagWord;      // bit 3 quiet
  float ratio;            // slave counts per master count
  float targetRatio;
  float ratioRate;           // ratio change per cycle
  int16_t* statusWord;       // completed with -1
  void* timedWait;           // the wait started for the command, or null
  int64_t slaveCommandCopy;  // counts: the slave's commanded position kept for the resume
  // Level 7's coupling pass.
  int64_t masterOrigin;        // counts: the master position when the coupling started
  int64_t slaveOrigin;         // counts: the slave position when the coupling started
  int64_t lastTarget;          // counts: the slave target of the last pass
  int64_t masterPositionCopy;  // counts: the master position the last pass saw
  int32_t velocity;            // counts per cycle: the slave's command velocity
  int32_t previousVelocity;    // counts per cycle
  int16_t countdown;           // cycles left in the current phase
  uint16_t accumulatorCount;   // passes since the slave's accumulators were last taken
  // The start trigger (state bit 14): kind below 5 an input bit (mask and level), 5 the
  // source axis at or above the threshold, 6 at or below it; its word gets 2 when met.
  uint8_t triggerKind;
  uint8_t triggerMask;
  uint8_t triggerLevel;
  const void* triggerSource;  // the input byte, or the compared RtAxis
  float triggerThreshold;     // counts
  int16_t* triggerWord;
};
// Bits of RtGearRecord::state.
inline constexpr uint16_t kRtGearStateSynchronise = 1u << 0;
inline constexpr uint16_t kRtGearStateFinished = 1u << 1;  // only tracks the master position
inline constexpr uint16_t kRtGearStateRelease = 1u << 2;
inline constexpr uint16_t kRtGearStateGradual = 1u << 3;
inline constexpr uint16_t kRtGearStateHoldCopy = 1u << 5;   // bit 5 of master's or slave's state
inline constexpr uint16_t kRtGearStateStopSlave = 1u << 6;  // slave end code 5, decelerate
inline constexpr uint16_t kRtGearStateWaitSlave = 1u << 7;  // the slave's own motion runs
inline constexpr uint16_t kRtGearStateStopCountdown = 1u << 9;
inline constexpr uint16_t kRtGearStateWaitTrigger = 1u << 12;
inline constexpr uint16_t kRtGearStateSetPoint = 1u << 8;
inline constexpr uint16_t kRtGearStatePositionCoupled = 1u << 10;
// The master has no command output: the slave follows its actual position.
inline constexpr uint16_t kRtGearStateMasterWithoutOutput = 1u << 11;
inline constexpr uint16_t kRtGearStateTriggered = 1u << 14;
inline constexpr uint16_t kRtGearStateGantry = 1u << 15;
// Bits of RtGearRecord::requestFlags.
inline constexpr uint16_t kRtGearRequestRatioPending = 1u << 0;
inline constexpr uint16_t kRtGearRequestRatioPhase = 1u << 1;  // the ratio steps every second pass
inline constexpr uint16_t kRtGearRequestCompletion = 1u << 2;
inline constexpr uint16_t kRtGearRequestSlaveNotReady = 1u << 4;
inline constexpr uint16_t kRtGearRequestReleaseMark = 1u << 3;
// Bits of RtGearRecord::flagWord.
inline constexpr uint16_t kRtGearFlagHoldMark = 1u << 1;  // the machine is held
inline constexpr uint16_t kRtGearFlagGantry = 1u << 2;
inline constexpr uint16_t kRtGearQuiet = 1u << 3;  // no event and no signal at its end
inline constexpr uint16_t kRtGearFlagBit10 = 1u << 10;
inline constexpr uint16_t kRtGearFlagOffsetSlave = 1u << 14;  // the slave keeps a set-point copy
inline constexpr uint16_t kRtGearFlagHeldCoupling = kRtGearFlagBit10 | kRtGearFlagOffsetSlave;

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
inline constexpr uint8_t kRtLevelCapacity[kRtLevelCount] = {1,  1,   64, 128, 64,  64, 64, 64, 64,
                                                            64, 128, 1,  64,  100, 64, 1,  16, 128};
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
  uint16_t flags;              // RtStateFlag bits
  uint8_t tickScratch[8];      // cleared at every tick
  int64_t lateness;            // TSC ticks behind the schedule
  uint64_t expectedInterval;   // TSC ticks per tick; 0 until the first tick computes it
  uint64_t tscTicksPerSecond;  // measured or given
  uint64_t tickStartStamp;     // TSC at the start of the current pass
  uint64_t schedulePoint;      // TSC
  uint64_t previousTickStart;  // TSC
  uint64_t thisTickStart;      // TSC
  uint64_t busyTicksRunning;   // TSC ticks of the running cycle
  uint64_t busyTicksLastFull;  // TSC ticks of the last full cycle
  uint32_t overrunCount;
  uint64_t cycleCount;
  uint32_t enabledLevelMask;  // 0x3FFFF
  uint32_t readyMask;         // levels still to run in this pass
};

// ---- configuration and timing -------------------------------------------------------------

// The position resolution and what the core derives from it once, at creation.
struct RtResolution {
  double countsPerUnit;         // R (a turn of a rotary axis is 360 R)
  double halfTurn;              // 180 R
  double fullTurn;              // 360 R
  double countsPerRadian;       // 180 R / pi, for degree axes
  double radiansPerCount;       // pi / (180 R)
  float minimumStep;            // max(0.0001 R, 2)
  float tenUnits;               // 10 R
  float tenThousandthUnit;      // 0.0001 R
  float hundredThousandthUnit;  // 0.00001 R
  float twentiethUnit;          // 0.05 R
};

// Cycle constants derived from the period P and the sub-cycle count N.
struct RtCycleConstants {
  double subCycles;         // N
  double inverseSubCycles;  // 1 / N
  uint16_t cyclesIn2s;      // saturated at the field width
  uint16_t cyclesIn10ms;
  uint32_t cyclesInHalfSecond;
  uint32_t aliveMask;  // smallest 2^k - 1 not below cyclesInHalfSecond
};

// Bits of the three flag words, as creation sets them.
enum RtConfigFlag1 : uint16_t {
  kRtAxesStarted = 0x1,      // every physical axis of -1 started
  kRtOverrunCounting = 0x2,  // also: the servo-on finished
  kRtHoldComplete = 0x4,
  kRtReturnDone = 0x8,    // the return move of cycle start ended
  kRtStopRunning = 0x10,  // -7 (also: a homing search, for the block-stopped branch)
  kRtAxisHandleOpen = 0x20,
  kRtFlag1Bit6 = 0x40,
  kRtSpindlesStopping = 0x80,
  kRtQuietHold = 0x100,  // the hold that -7 runs first: no hold event
  kRtFlag1Bit9 = 0x200,
  kRtKeepOffset = 0x2000,  // bit 13: the machine stop keeps the position offset
  kRtFlag1NoCreateFlag4 = 0x400,
  kRtShutdownRunning = 0x800,
  kRtFlag1Create8 = 0x1000,
  kRtFlag1Create10 = 0x2000,  // the same bit as kRtKeepOffset
  kRtFlag1Create20 = 0x4000,
  kRtFlag1Create80 = 0x8000,
};
enum RtConfigFlag2 : uint16_t {
  kRtGeneralEmergency = 0x1,
  kRtHoldLeadAlone = 0x2,   // the lead axis has seen itself alone in the held-axes mask
  kRtHoldAxisMoving = 0x4,  // some held axis moved in this cycle
  kRtHoldAllAtRest = 0x8,   // no held axis moved in the previous cycle
  kRtPartialEmergency = 0x20,
  kRtCouplingsResolved = 0x80,
  kRtSharedRunningByte = 0x100,
  kRtFlag2Create100 = 0x400,
};
enum RtConfigFlag3 : uint16_t {
  kRtFlag3NoCreate200 = 0x1,
  kRtFlag3Create40 = 0x2,
  // The same bit: level 11 watches every block's movement-exec inputs as guards of the feed,
  // and the movement-ready handshake does not wait for them.
  kRtExecInputsGuardFeed = 0x2,
  kRtOverrunCatchUp = 0x4,
  kRtFlag3Create1000 = 0x8,
  kRtFlag3Create2000 = 0x10,
};

inline constexpr int kRtPoolBufferSlots = 100;

// What the core remembers of its posted pool requests between calls (rt_pool_requests.h).
struct RtPoolRequestState {
  uint32_t postedSize = 0;    // bytes of the allocation posted, 0 = none
  void* releasing = nullptr;  // the block whose release is posted, null = none
};

struct RtConfigRecord {
  uint16_t systemState;
  uint16_t flags1;                         // RtConfigFlag1
  uint16_t flags2;                         // RtConfigFlag2
  uint16_t flags3;                         // RtConfigFlag3
  int16_t errorWord;                       // error of a routine nested in a command handler
  uint16_t guardedStops;                   // mask requests (code 30 modes 1, 2) still on level 17
  float referenceScale;                    // creation value x RtResolution
  std::atomic<uint32_t>* motionEventFlag;  // the driver's MotionSignalFlag
  std::atomic<uint16_t>* tickSourceFlags;  // the driver's TickSourceFlags (two words)
  CoreMemoryRequestCells* coreMemoryRequest;
  uint16_t alivePoint;   // output point number, 0 none
  uint32_t aliveTarget;  // resolved target
  uint8_t aliveBitMask;  // 0xFF: not resolved yet
  uint8_t alivePolarity;
  float limits[3];            // 1e30 each
  float scales[3];            // 1.0 each
  uint8_t runningValue;       // 0x1A
  uint16_t timeLimit1Cycles;  // capped at 32767
  uint32_t timeLimit2Cycles;  // capped at 0x7FFFFFFF
  uint32_t timeLimit3Cycles;  // capped at 0x7FFFFFFF
  uint16_t shutdownCountdown;
  void* poolBuffers[kRtPoolBufferSlots];  // released at shutdown
  RtPoolRequestState poolRequests;        // the point tables' requests in flight
  RtResolution resolution;
  RtCycleConstants cycle;
  // The heartbeat byte lives in the driver's shared area (creation flag 0x1 without 0x2);
  // it is reached through the area's accessor at each use, never through a kept pointer.
  bool sharedHeartbeat;
  // Axis table (axis definition): records handed out and the four masks (bit n-1: axis n).
  uint8_t axesHandedOut;
  uint8_t axisNamesUsed;
  uint64_t commandAxesMask, physicalAxesMask, virtualAxesMask, allAxesMask;
  uint64_t handleOwnedAxesMask;   // axes owned by motion handles
  double axisLimitSquares[3];     // sums of squared speed, acceleration, deceleration
  uint64_t stopGroupMask;         // machine groups of the stop command
  uint64_t partialEmergencyMask;  // machine groups in partial emergency
  uint16_t spindleTransition;     // cleared by a spindle stop
  uint8_t stoppedSpindles;        // spindles a spindle stop waits for
  int16_t* spindleStopWord;       // completed when the spindle stop ends
  void* spindleStopWait;
  uint64_t stoppingSpindleMask;  // the spindle table's stop mask at the stop
  // Servo cycle (level 9); the global speed override is scales[0].
  int16_t generalErrorCode;    // 8: an axis without a machine group stopped in error
  uint16_t errorStopDelay;     // cycles between an error stop's output 0 and removal
  uint32_t restDelay;          // cycles at rest before power down at rest
  uint32_t restLimitDebounce;  // cycles: limit debounce at rest
  uint8_t internalServoEnds;   // error ends of axes switched on without a handle slot
  // Axis start (-1), servo on (-2), emergency (-3). A count finishes only on its step from
  // 1 to 0 and is never taken below 0.
  uint8_t startCount;
  int16_t* startDoneWord;
  void* startWait;
  uint8_t emergencyCount;
  int16_t* emergencyDoneWord;
  void* emergencyWait;
  uint8_t servoOnCount;
  int16_t* servoOnDoneWord;
  void* servoOnWait;
  // Hold (-4), cycle start (-5), resume (-6), stop (-7). The stop's machine-group mask is
  // stopGroupMask, also the mask the machine stop and its reset work on.
  uint16_t transitionWord;  // cleared at every transition
  uint64_t heldAxesMask;    // bit i: axis i+1 still held
  int16_t* holdStatusWord;  // the hold's done word; null: a quiet hold
  void* holdWait;
  int16_t* stopStatusWord;  // the stop's (reset's) done word
  void* stopWait;
  void* cycleStartWait;
  // Machine stop level.
  uint8_t machineStateBytes[8];
  uint32_t pendingCounters[5];
  uint8_t spindleUse[8];        // non-zero: a spindle use the stop waits for
  uint64_t tableAxesMask;       // axes in use by point tables and groups
  uint64_t runningSpindleMask;  // bit i-1: spindle i running
  // Motion command: live jog-like blocks (a block gives its count back when it is freed).
  uint8_t jogCount;
};

struct RtTimingRecord {
  RtObjectHeader header;   // kind 1, index 1
  uint16_t endCode;        // 6 when the machine stop (level 12) ends
  float periodMs;          // cycle period; 10 ms when the creation period is not positive
  uint16_t subCycles;      // N >= 1
  uint16_t subCycleIndex;  // starts at 1
  uint16_t reload1;        // cycles in 100 ms
  uint16_t countdown1;
  uint16_t reload2;  // cycles in 100 ms
  uint16_t countdown2;
  uint16_t supervisionOff;     // non-zero: this cycle runs without limit and drive supervision
  uint16_t gearCountdownBase;  // B of level 7's phases; cleared at creation, written by none
};

// ---- pooled records -----------------------------------------------------------------------
// Records taken from and given back to the image's free lists. A native record may outgrow
// its wire size; the static arena grows by the largest ratio (rt_core_image.cpp).

// One axis of a motion block.
struct RtBlockAxisEntry {
  int64_t target;       // counts
  double cosine;        // direction cosine c (the distance until the limits are known)
  double secondCosine;  // the end cosine (a circle's tangent at its end)
  RtAxis* axis;
  uint32_t flags;           // bit 0 physical axis of a virtual axis, 6-7 and 9 from the
                            // virtual axis's kind, 12 third joint of a virtual move
  float tangents[2];        // start and end tangent Ts, Te
  float floatTarget;        // counts
  int64_t start;            // counts: where the axis starts the block
  float curve[3];           // a curve block: a1, a2, a3 of x(s) = start + a1 s + a2 s^2 + a3 s^3
  double relative[2];       // a circle's plane axis: start and end relative to the centre
  int64_t current;          // counts: the entry's current target (written by the curve step
                            // and the distribution, committed to the axis)
  int64_t committedTarget;  // counts: the target this entry last committed
};

// Up to three axis entries of a motion block; chunks are linked through their first two words.
struct RtBlockAxisChunk {
  RtBlockAxisChunk* next;
  RtBlockAxisChunk* previous;
  uint8_t used;  // entries in use, 0..3
  RtBlockAxisEntry entries[3];
};

// The geometry of a circular (or virtual-axis) block. Counts, radians.
struct RtBlockExtra {
  RtBlockExtra* next;
  RtBlockExtra* previous;
  double centre[2];  // absolute; doubles keep whole counts beyond 2^24
  double startRadius, endRadius;
  double startAngle, endAngle;   // the end angle as swept: start + s |sweep|
  double angleRate, radiusRate;  // per count of path
  double arcAngle;               // the angle of the current pass
  double arcPoint[2];            // the two arc coordinates of the pass
  // An interpolated virtual move, per pair: the coordinates of the cycle, the joint values
  // (less their shifts) and the arm's orientation; the virtual end point.
  double pairCoordinates[2][2];
  double pairJoints[2][2];
  double pairOrientation[2];
  double pairEnd[2][2];
};

struct RtMotionBlock {
  RtObjectHeader header;  // kind 3
  RtMotionBlock* next;    // free chain, or the owning handle's block chain
  RtMotionBlock* previous;
  RtBlockAxisChunk* firstChunk;  // this block's axis entries
  RtBlockAxisChunk* lastChunk;
  uint16_t endCode;
  uint16_t flags[6];       // the first to sixth flag words
  RtMotionHandle* handle;  // the owning handle
  uint8_t taskLevel;       // a level the block also runs in, 0 none
  uint8_t blendKind;
  uint8_t chunkCount;
  RtBlockExtra* extra;
  int16_t* statusWord;            // completed with -1 at the block's end
  float decelerationLimit;        // counts per cycle squared: the block's deceleration limit
  float effectiveDeceleration;    // counts per cycle squared: the deceleration in use
  uint16_t positioningCountdown;  // cycles left for the settling axes to reach their window
  uint16_t optionWord;            // bit 2: an axis still holds a step residue
  uint16_t flags7;                // seventh flag word: bit 7 end-of-block position hand-over
                                  // (the first axis entry's position record)
  uint16_t repeatCount;           // added + 1 to the handle's done counter at the block's end
  uint32_t endOutputCount;        // block flag bit 5 with 0 here: the block counts nothing
  uint32_t endOutputPoint;        // output switched on at the block's end (point, bit 15
                                  // output); 0 none
  uint8_t endOutputBit;           // the bit byte of that output (as RtSwitch::bit)
  double plannedLength;           // counts: the path length L (0 after merging)
  float speed;                    // counts per cycle: the speed limit v
  float tableSpeed;               // counts per cycle: a point table's path limit (second
                                  // flag bit 6)
  // Filled by the motion command.
  uint32_t flagDword;  // bit 0 machine-frame reference
  uint64_t axisMask;   // bit n-1: axis n moves in the block
  uint32_t waitField;  // non-zero: the block waits before it starts
  uint8_t pathKind;    // 11 straight, 0 circular
  uint8_t blockKind;   // 0; 0x80 interpolated virtual move
  uint8_t entryCount;
  uint8_t referenceKind;        // 5 or 6 with option bits 0/1; 0 none
  const void* conditionSource;  // the condition's axis or switch; null none
  uint32_t conditionPoint;      // the condition's point number, 0 none
  int16_t conditionValue;
  uint16_t conditionFlags;  // bit 0 polarity, 1/2 output sign, 7 axis output
  uint8_t endOutputPolarity;
  RtAxis* referenceAxis;
  double referencePosition;  // counts
  float conditionDistance;   // counts: also the interpolation's stop distance
  float accelerationLimit;   // counts per cycle squared
  float effectiveAcceleration;
  float jerk[2];  // acceleration and deceleration jerk terms
  uint16_t outputRampCycles;
  // Planning.
  float exitSpeed;  // ve: the speed handed to the next block
  float blendExitSpeed;
  float junctionLimit;       // vj: the highest speed at the end for the turn ahead
  float curveLengthFactor;   // (curve length / chord)^2
  float blendParameters[3];  // the first x 0.4, second, third
  float parameterFactor;     // the curve step's factor for the first cycle
  int32_t speedInteger;
  int32_t limitSentinel;  // -2 at the start of planning
  int64_t roundedLength;  // L rounded to the nearest count
  uint8_t holdsJogCount;  // 1: the block holds one of the configuration's jog count
  // Interpolation (level 11).
  int32_t pathSpeed;  // counts per cycle: the path speed of the cycle
  int32_t cycleStep;  // counts: the path length covered in this cycle
  // The path profile, shared by level 11 and the block services' speed plan.
  int32_t targetPathSpeed;   // vt: the profile's target speed, counts per cycle
  int32_t endPathSpeed;      // ve: the profile's speed at the block's end (the planner's
                             // exitSpeed is the programmed one)
  int32_t pathAcceleration;  // a, counts per cycle squared, even, >= 2
  int32_t pathDeceleration;  // d, likewise
  int64_t remainingLength;   // L, counts
  int64_t brakingPoint;      // B, counts: braking starts when L - s < B
  int32_t cruiseRemainder;   // counts at constant speed left before the braking point
  float lastOverride;        // the override of the last plan
  uint8_t planState;         // RtPlanState
  // Level 11's own.
  float endMargin;  // counts kept before the end when braking is planned
  // Level 10's and level 6's own.
  uint16_t settleCount;    // press condition: cycles at rest so far
  uint16_t settleCycles;   // press condition: cycles at rest required
  uint16_t startDebounce;  // probe start: consecutive cycles with the start input active
  int64_t markerDistance;  // counts: the axis's marker space, taken when the switch releases
  uint8_t entriesLeft;     // axis entries not yet served in the current pass
  int32_t chordResidue;    // counts: the curve step's chord residue
  uint8_t shapePhase;      // the transition shapes (sine, jerk-limited)
  uint16_t shapeCounter;
  uint16_t shapeSteps;
  float shapeValues[5];
  // Settling.
  uint16_t waitCountdown;  // cycles the axes must stay in their windows
  uint16_t settleWord;     // before settling: bit 0 an axis busy, bit 1 settling
                           // needed; while settling: the elapsed count
  // An interpolated virtual move: the deceleration the path check allows the joints.
  float virtualDeceleration;
  int32_t virtualSpeedCap;  // counts per cycle: the speed its joints allow; 0 none
  // A homing search of a coupled slave: its coupling while the search runs uncoupled
  // (master's 1-based number, 0 none; ratio; base, counts), taken up again at its end.
  uint16_t coupledMaster;
  float coupledRatio;
  float coupledBase;
};

enum RtPlanState : uint8_t {
  kRtPlanActive = 0x1,
  kRtPlanFrozen = 0x2,
  kRtPlanWaiting = 0x4,    // the block waits (planning, start, completion)
  kRtPlanStopTaken = 0x8,  // the stop request has been planned
};

// Level 11's scratch of one pass.
struct RtInterpolationScratch {
  int32_t entrySpeed;                // p: the path speed at the start of the profile
  RtMotionBlock* handedOver;         // the block that handed over in this pass
  uint16_t flags;                    // RtScratchFlag
  float curveResult;                 // the path length the curve step returned
  int32_t carriedStep;               // the whole cycle's step across a hand-over
  RtBlockAxisEntry* coordinates[2];  // a virtual pair's coordinates
};
enum RtScratchFlag : uint16_t {
  kRtScratchCurveHandedOver = 0x1,  // a curve block handed over in this pass
  kRtScratchCurveContinues = 0x2,   // the successor's curve step continues on its predecessor
  kRtScratchEndTarget = 0x4,        // an entry of a block at its end received its end position
  kRtScratchToSettling = 0x8,       // ... and goes to the settling
  kRtScratchArmChoice = 0x10,       // the arm-configuration choice ran in this pass
};

// Bits of the first flag word of a block.
enum RtBlockFlag1 : uint16_t {
  kRtBlockProfileValid = 0x1,
  kRtBlockStopRequested = 0x4,
  kRtBlockStoppedByHandle = 0x20,
  kRtBlockStopCondition = 0x40,
  kRtBlockAtEnd = 0x100,
  kRtBlockLast = 0x400,
  kRtBlockPlanned = 0x4000,
  kRtBlockStarted = 0x8000,
};

// A motion handle: its axes, their common limits and overrides, blending and the queue of
// blocks. Limits are counts per cycle (1e30 unlimited); overrides are fractions.
struct RtMotionHandle {
  RtObjectHeader header;  // kind 2
  RtMotionBlock* firstBlock;
  RtMotionBlock* lastBlock;
  uint16_t endCode;
  uint16_t flagsA;    // bit 0 axes registered as owned, bit 1 released
  uint64_t axisMask;  // bit n-1: axis n
  float speedLimit, accelerationLimit, decelerationLimit;
  uint8_t blendPercentage;
  uint8_t generation;  // 1..127
  uint8_t blendKind;
  float blendParameters[4];
  float speedOverride, accelerationOverride, decelerationOverride;
  uint8_t allowedOverlap;  // 1..16
  uint8_t startedBlocks;
  uint16_t optionFlags;  // bit 2 options given, 4/5 blending off, 7 zero-override hold
  uint16_t optionMark;   // bit 15: the option code came as 100 + code
  int16_t* endWord;      // completed when the queue drains (end of handle)
  void* endWait;         // timed wait of the end of handle
  uint16_t queuedBlocks;
  uint16_t lookAheadDepth;
  uint16_t curveStepIterations;  // 10; option 5's fourth value (RtCurveStep reads the low byte)
  float curveStepTolerance;      // 20.0; option 24 sets 100 / value
  float spareFactors[2];         // 1.0
  float minimumStep;             // counts
  float cycleSpeedFactor;        // 0..1: the group slow-down of this cycle (following error)
  uint32_t doneCounter;          // blocks done (repeat counts + 1 summed)
  uint32_t targetCounter;        // done counter at which notice bit 1 is set
  uint16_t noticeBits;           // bit 1 target reached, 4 a block without count ended, 6 a
                                 // block was stopped
  uint8_t blendGroupSize;        // entries of the first curve block of a group
  uint64_t blendGroupMask;       // axes of the curve group
  float plannedSpeedFactor;      // the planning copy of cycleSpeedFactor; 1.0 at definition
  uint16_t lookAheadTolerance;   // percentage, 0 off
  uint64_t claimMasks[2];        // start claims: [0] axes claimed, [1] axes wanted by waiters
  uint8_t claimCount;
  uint64_t claimCycle;  // the tick count of the cycle the handle last claimed in
};

enum RtHandleFlagA : uint16_t {
  kRtHandleOwnsAxes = 0x1,
  kRtHandleReleased = 0x2,
  kRtHandleReplanAtSpeed = 0x4,  // a block at its target speed re-plans every cycle
  // Set by the path interpolation once per block pass; the first axis of the servo pass that
  // writes the cycle's speed factor clears it, later axes only lower the factor.
  kRtHandleFactorFresh = 0x80,
};
enum RtHandleOption : uint16_t {
  kRtOptionFromMotion0 = 0x1,
  kRtOptionFromMotion1 = 0x2,
  kRtOptionsGiven = 0x4,
  kRtBlendingOff4 = 0x10,
  kRtBlendingOff5 = 0x20,
  kRtZeroOverrideHold = 0x80,
  kRtOptionLevelBit8 = 0x100,
  kRtOptionHoldAfterBlock = 0x100,  // the same bit: a hold (kind 4) holds after the block
  kRtOptionHoldRunning = 0x200,     // a hold step has run
  kRtOptionHoldAtBlockEnd = 0x400,  // resumed with kind bit 6: holds after its current block
};
// Option bit 4 alone: a condition fired and the blocks queued after it are not run (nor
// counted, nor their targets kept). With bit 5 it is blending off, whose blocks all run.
inline constexpr bool RtBlocksAfterConditionDropped(uint16_t optionFlags) {
  return (optionFlags & (kRtBlendingOff4 | kRtBlendingOff5)) == kRtBlendingOff4;
}
// RtMotionHandle::optionMark.
inline constexpr uint16_t kRtOptionMarkConditionWatch = 0x20;  // a condition block watches its
                                                               // stop distance
inline constexpr uint16_t kRtOptionMark = 0x8000;

// The position record of an axis (395 bytes in the image, unaligned there): use its fields
// by name, never through a pointer to a field. A record is free while its owner is null.
// Counts are raw 64-bit feedback readings; positions are counts after the scale.
struct [[gnu::packed]] RtAxisPosition {
  RtAxis* axis;               // owner; null while the record is free
  float proportionalGain;     // internal KP
  uint32_t modeWord;          // servo mode word; bit 9: no proportional term
  float velocityFeedForward;  // MOLT_VFF term
  uint16_t flagWord;          // bit 0: feed-forward not subtracted from the lag
  float lagFactor;
  uint16_t startUpCounter;  // cycles waited since the interface began reporting
  uint16_t positionFlags;   // bit 0 backlash active, 2 below the stop-counter speed, 4 reverse
                            // (negative scale), 5 reference mark known, 6 reference crossed
                            // in the negative direction, 8 phase mode 3
  float meanStep;           // counts per cycle over the last three cycles
  // Feedback (level 3 and the adapters).
  uint16_t optionFlags;       // servo option bits: 0 derivative, 1 integral, 2, 5, 6, 8 integral
                              // and servo variants, 7 scale the count step by the timing ratio
  int64_t count;              // counts: raw count of this cycle, written by the adapter's read
  int64_t previousCount;      // counts: the count of the cycle before
  int64_t filteredCount;      // counts: the count after the cycle-time scaling
  int64_t latchedCount;       // counts: the count at a probe latch or mark
  int64_t deviceOffset;       // counts: subtracted from the extended device reading
  int32_t simulatedCount;     // type 0: the simulated count; bus drives: last raw reading
  float extrapolationFactor;  // multiplies the last change of a raw reading (bus drives)
  double correction;          // counts: correction of this cycle (level 3 clears, level 4 adds)
  double previousCorrection;  // counts: the correction of the cycle before
  uint16_t faultCounter;      // consecutive cycles with the drive's warning bit
  // Reference-mark state (extended device units).
  int64_t referenceMark;  // position of the reference mark
  int32_t markError;      // accumulated mark spacing error
  uint32_t markCount;     // marks seen since the reference
  int64_t lastMark;       // the last extended mark reading
  // Actual position (level 5).
  int64_t actualCopy;        // counts after the scale: the actual position, also kept here
  int64_t setPoint;          // counts after the scale: the commanded position
  int64_t history1;          // the actual position of the cycle before
  int64_t history2;          // the actual position of the cycle before that
  int32_t stopCounterSpeed;  // VELSTOPCOUNTER, position units per cycle
  // Servo parameters copied at binding (the servo level works from these).
  float kd, kd2;                  // internal KD, KD2
  float kfTerm;                   // KF term
  float ki;                       // internal KI
  float integralLimit;            // VOLTMAXINTEGRATEDERROR term
  double speedGain;               // counts per cycle per output unit
  float accelerationFeedForward;  // MOLT_AFF term
  float ks, kt;                   // KS, KT terms
  int32_t errorWindows[3];  // SERVOERROR_STANDBY, SERVOERROR_MOTION, POSITION_ERROR: counts / 1024
  int32_t maximumOutput;    // VOLT_MAX term, output units
  uint16_t outputLimit;     // output limit word
  uint16_t stopCounterDelay;   // DELAYSTOPCOUNTER, cycles
  int32_t stopCounterOutput;   // VOLTSTOPCOUNTER, output units
  float incrementAccumulator;  // sum of target increments not yet taken by the servo level
  float errorAccumulator;      // sum of target errors not yet taken by the servo level
  // Servo cycle and position loop (level 9). The supervision flags are modeWord (bit 4
  // drive-ready check, 5 speed-dependent window, 6 following-error check, 7 group window,
  // 8 saturation check, 12 set each cycle, 14 drive-ready wait); the loop flags are
  // optionFlags; the saturation level is outputLimit; the output limit is maximumOutput;
  // the window's speed factor is lagFactor; the friction offset is ks; the output is
  // RtAxis::integerOutput. The record is full: sizes below are chosen to fit it.
  int32_t followingErrors[5];    // counts, saturated: [0] newest .. [4] four cycles back
  int32_t step;                  // counts: the step of this cycle (what motion put in)
  int32_t lastStep;              // counts: the step of the previous cycle (the current speed);
                                 // pulse path: the previous output
  int32_t lastNonZeroStep;       // counts: the last non-zero commanded step
  int64_t storedSetPoint;        // counts: set-point stored for one cycle (marker flag 7)
  uint16_t saturationCycles;     // cycles at the saturation level before error 4
  uint16_t saturationCounter;    // cycles at the saturation level so far
  int32_t faultDebounce;         // cycles the drive-ready / limit error has been pending
  uint16_t stopCounter;          // cycles of a brake engage or error-stop delay
  int32_t restCounter;           // cycles at rest (power down at rest); -5 on leaving rest
  int16_t resyncCounter;         // cycles of the resynchronisation ramp; -1 after a reset
  uint16_t resyncCycles;         // cycles the resynchronisation ramp may take
  uint16_t phaseCounter;         // cycles of the phasing
  int32_t fixedOutput;           // output units: output in fixed-output mode (loop flag 4)
  float outputScale;             // output units per count of error (also a step to a speed value)
  float errorDeadBand;           // counts: errors below it count as 0
  float delayCompensation;       // cycles by which the actual position is extrapolated (g)
  float integralBias;            // output units: added to the integrator every cycle
  int32_t gantryOffset;          // counts: added to error and step of a coupled axis
  double integrator;             // output units
  float error;                   // counts: the error the loop works on
  float previousError;           // counts
  float previousDerivative;      // counts per cycle
  float feedForwardTerm;         // output units before the scale
  float subCycleSlope;           // counts per sub-cycle squared
  float subCycleSpeed;           // counts per sub-cycle
  int32_t remainingStep;         // counts: part of the step not yet handed to sub-cycles
  uint32_t countAtCycleStart;    // low 32 bits of the raw count when the cycle began
  int32_t driveOffset;           // counts: added to a drive's position command
  uint16_t minimumPulsePeriod;   // pulse output: shortest period
  int32_t simulatedCommand;      // type 0: the command the output writer stored (output units)
  uint16_t setPointOffsetFlags;  // bit 0: a set-point offset is being phased in
  float offsetTarget;            // counts: set-point offset to phase in
  float offsetReached;           // counts: the part of it phased in so far
  float residueScale;            // scales limit set 2 for the step residue; 0 off
  int32_t stepResidue;           // counts: step not yet taken by the residue bookkeeping
  float rampSpeedCap;            // counts per cycle: speed cap of the resynchronisation ramp
  float groupErrorWindow;        // counts: error at which the group slows down; 0 off
};
static_assert(sizeof(RtAxisPosition) <= 395);

// A spindle (140 bytes in the image, unaligned there): use its fields by name. Speeds are
// revolutions per cycle, outputs converter units.
struct [[gnu::packed]] RtSpindle {
  uint8_t kind;         // 10
  uint16_t index;       // 1-based
  uint16_t endCode;     // 12 when the ramp has finished
  int16_t* statusWord;  // completed with -1
  uint32_t modeFlags;   // bit 0: output follows the command at once
  uint16_t stateFlags;  // RtSpindleState
  uint16_t axisIndex;   // driving axis (1-based), 0: analog output only
  int32_t counter;      // 2000 at each command
  int32_t endDelay;     // cycles
  float maximumSpeed, maximumAcceleration, maximumDeceleration;
  float deadSpeed;
  uint16_t analogOutput, analogInput;
  int32_t outputLimit;
  float unitsPerVolt;
  float outputScale;  // converter units per revolution per cycle
  int32_t outputOffset;
  RtSwitch enable, driveReady, stopped, brake, atSpeed;
  float targetSpeed, commandedSpeed, currentSpeed, acceleration, deceleration;
  int32_t lastOutput;
  float override;  // fraction
  uint16_t machineGroup;
  float stopSpeed;
  float speedScale;
  float commandSpeedLimit;
};
static_assert(sizeof(RtSpindle) <= 140);

enum RtSpindleState : uint16_t {
  kRtSpindleRamping = 0x1,
  kRtSpindleStarted = 0x2,
  kRtSpindleFinishedByAxis = 0x4,
  kRtSpindleStopRequested = 0x8,
  kRtSpindleRunningReversed = 0x80,
  kRtSpindleReverseRequested = 0x100,
  kRtSpindleCommandSet = 0x400,  // a hold set the commanded speed and waits for the ramp
  kRtSpindleStopClears = 0x1C00,
  kRtSpindleCommandPending = 0x2000,
  kRtSpindleHeldByRequest = 0x4000,
  kRtSpindleStartedByRequest = 0x8000,
};
// The ramp's own state flags (level 15).
inline constexpr uint16_t kRtSpindleBrakeSet = 0x10;
inline constexpr uint16_t kRtSpindleStoppedSeen = 0x20;
inline constexpr uint16_t kRtSpindleAtSpeedSeen = 0x40;
inline constexpr uint16_t kRtSpindleEndDelayRunning = 0x200;
inline constexpr uint16_t kRtSpindleStopping = 0x800;
inline constexpr uint16_t kRtSpindleStartPending = 0x1000;

// The spindle table's header, at the start of its bytes.
struct [[gnu::packed]] RtSpindleTableHeader {
  uint8_t capacity;
  uint8_t used;
  uint64_t stopMask;  // bit i-1: spindle i
  uint64_t definedMask;
};

// A timer context of level 14: counts its cycles down and, at 0, ends with end code 9 so
// that the completion dispatcher writes -1 to its word.
struct RtTimedWait {
  RtObjectHeader header;  // kind 5
  uint16_t endCode;       // 9 when it expired
  uint16_t stateWord;     // cleared when the wait starts
  int32_t cycles;         // cycles left, saturated at 2^31-1
  int16_t* word;          // written -1 at expiry; null: ends without signalling
  void** holder;          // the field holding this wait; nulled at expiry so that a later
                          // cancel through it cannot reach the record once reused; null none
  RtTimedWait* next;
  RtTimedWait* previous;
};
inline constexpr uint16_t kRtWaitCancelled = 0x1;  // RtTimedWait::stateWord

inline constexpr uint16_t kRtCoordinationPresetEndCode = 11;

struct RtCoordinationRecord {
  RtObjectHeader header;  // kind 7
  uint16_t endCode;       // preset to 11
  uint16_t flagWord;      // bit 1 quiet: no event 11 and no signal at its end; cleared at the end
  int16_t* statusWord;    // signalled (-1) at its end unless quiet; null none
  uint8_t* outputByte;    // ORed with outputMask at its end; null none
  uint8_t outputMask;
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
  T* records;  // total records in address order
};

// The software timer table's header; the records belong to the tick's timers.
struct RtSoftTimerTable {
  uint16_t flags;
  uint8_t capacity;  // timers
  uint8_t activeCount;
  void* firstActive;
  uint32_t period;   // cycles per timer step
  uint8_t* records;  // capacity records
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
  int32_t pulseCount;   // +1 per pulse, -1 per pulse when counting down
  uint32_t onCounter;   // cycles spent in the on phase
  uint32_t offCounter;  // cycles spent in the off phase
  uint32_t onCycles;    // length of the on phase
  uint32_t offCycles;   // length of the off phase
  uint32_t target;      // digital output point, or byte address when mask is not 0
  uint16_t index;       // 1-based
  uint16_t flags;       // RtSoftTimerFlag
  uint8_t kind;         // 11
  uint8_t mask;         // bit mask in the target byte; 0: target is a point number
  uint8_t polarity;     // 1 active high, 0 active low
  uint8_t nextIndex;    // next allocated timer, 0 at the end of the chain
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
  uint16_t output66;  // written to +0x66 when changed
  uint16_t shadow66;
  uint16_t output6x[3];  // written to +0x60, +0x62, +0x64 when changed
  uint16_t shadow6x[3];
  uint16_t output32;  // first kind: written to +0x32 when changed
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

// The counter boards the adapters have started, once per core. An entry holds the register
// window (with its address byte) of a started board; the list ends at the first null entry,
// and the slot after the last stays null, so a full list refuses a further board.
inline constexpr int kRtCounterBoardSlots = 128;
struct RtCounterBoardEntry {
  uint8_t* window;    // started board window (plus its address byte); null ends the list
  uint16_t reserved;  // 0
};
struct RtCounterBoardList {
  RtCounterBoardEntry entries[kRtCounterBoardSlots + 1];  // the last is the end entry
};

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

inline constexpr int kRtTraceChannels = 8;

// The spare (trace) area: what is left of the block after the tables. The trace's record in
// the area numbers its channels' axes; traceAxes are those axes, resolved when the channels
// are set, so that level 16 looks no axis up in its passes.
struct RtSpareArea {
  uint32_t bytes;  // 0: no spare area
  uint8_t* data;
  const RtAxis* traceAxes[kRtTraceChannels];
};

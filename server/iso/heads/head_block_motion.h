#pragma once
// The motion end of a head block and the set-up of its canned cycle, once per head kind (Cnc,
// Drill drilling, Lathe lathe): the kinds differ in the channel record they read, the
// child-wait list the channel waits on, the ring flush and the severity of their report.
//
//   Send: every head command of the channel gets a motion end (code 4); one still running
//         waits with code 3 on the motion-wait list (or its module's), the channel command
//         on its kind's child-wait list until all are done.
//   Start (G81-G89, G33, G34): a cycle record with the rows R1-R10 on every head command.
//   Set parameter: one row of every head's record; Reset (G80): the records go.
//
// Results of Send: 0 nothing waits, -999 the channel waits, -112 a refusal (logged with 162
// and its status), 9999 no channel record. Caller holds ExecutiveLock; the cycle records are
// blocks of AllocateBlock (CommandRecord::cannedCycle, freed with the command).
#include <cstdint>

#include "server/records/message_ids.h"

struct AxisDefinition;
struct ChannelHeadRecord;
struct CommandRecord;
struct IoPointDefinition;
struct SpindleDefinition;
struct VirtualAxisDefinition;

inline constexpr int kCycleRows = 10;
inline constexpr int16_t kCycleResetCode = 80;
inline constexpr int32_t kMotionEndWaitCode = 3;

// One axis of a cycle: its kind (1 physical, 2/3 side of a virtual pair, 0 none) and record.
struct CycleAxis {
  int16_t kind;
  const AxisDefinition* axis;
  const VirtualAxisDefinition* pair;
};

// The canned cycle of a head command.
struct CannedCycleRecord {
  int16_t phase;        // 1 at the start
  int16_t peckCounter;  // 0 at the start
  char cycleWord[5];    // "G81 " ... "G89 ", "G33 ", "G34 "
  CycleAxis cycleAxis;
  CycleAxis secondAxis;  // first plane axis
  CycleAxis thirdAxis;   // second plane axis
  int16_t spindleKind;   // 4 with a spindle, else 0
  const SpindleDefinition* spindle;
  int16_t optionWord;
  double spindleSpeed;  // negative counter-clockwise
  int16_t rowCount;
  double baseOffset;
  double rows[kCycleRows];  // R1-R10: the constants
  // A row may name a variable instead: kind 'G' global, 'L' local of the task, 'P' head
  // parameter, 0 the constant; number is the variable's.
  char rowKind[kCycleRows];
  int32_t rowVariable[kCycleRows];
  // The phase machine's words.
  int16_t again;        // the action finished at once: the next phase runs in the same call
  int16_t stage;        // within a phase: 1 after its pause was asked for
  int16_t synchronous;  // G84 with the spindle's motor axis and no K
  int16_t spindleHasAxis;
  const AxisDefinition* spindleAxis;  // the spindle's motor axis
  // Drilling: approach position, hole depth and four more, speed, feed and back feed.
  double drillPositions[6];
  double drillSpeed;
  double drillFeed;
  double drillBackFeed;
  int32_t spindleStarted;
  // An automation task's cycle (G81-G89 of the language): its I/O point, kind 1 digital
  // input, 2 digital output, 0 none.
  int16_t ioKind;
  const IoPointDefinition* ioPoint;
};

// What the cycle operations keep of a head beside the head area.
struct HeadCycleWords {
  int16_t cycleActive;      // low 16 bits of the cycle word while a cycle is set up
  int16_t activeCycleCode;  // 33, 34, 81-89; 80 after a reset
  int16_t motionQueued;     // motion went out since the last motion end
  int16_t motionStarted;
  double pitch;  // the head's pitch without an active tool
  // An F word of the running program was taken (the head's feed is then the programmed one,
  // not the channel's default): a cycle without F feeds at it.
  int16_t feedProgrammed;
};
HeadCycleWords* GetHeadCycleWords(int16_t head);  // null outside 0-31
void ClearHeadCycleWords(int16_t head);

CannedCycleRecord* CycleOf(const CommandRecord* command);
// The command's cycle when it is a tapping cycle (G84), else null: a kill may stop it only in
// its stopping phase (4 floating, 5 synchronous).
CannedCycleRecord* TappingCycleOf(const CommandRecord* command);

int16_t SendCncBlockMotion(CommandRecord* channel);
int16_t SendDrillBlockMotion(CommandRecord* channel);
int16_t SendLatheBlockMotion(CommandRecord* channel);
// The same at a program's end: every head gets its motion end, whether or not motion went
// out since the last one.
int16_t EndCncHeadMotion(CommandRecord* channel);
int16_t EndDrillHeadMotion(CommandRecord* channel);
int16_t EndLatheHeadMotion(CommandRecord* channel);

// Kinds 0-9 write rows 1-10 (5 also row 7 = value less 10 percent), -1 clears the base offset.
void SetCncAxisMoveParam(CommandRecord* channel, int16_t kind, double value);
void SetDrillAxisMoveParam(CommandRecord* channel, int16_t kind, double value);
void SetLatheAxisMoveParam(CommandRecord* channel, int16_t kind, double value);

void ResetCncCycleBuffers(CommandRecord* channel);
void ResetDrillCycleBuffers(CommandRecord* channel);
void ResetLatheCycleBuffers(CommandRecord* channel);

void StartCncCannedCycle(CommandRecord* channel);
// Why the cycle of code (81-89) with approach r1, bottom r2 and feed r4 may not drill, or 0:
// a cycle that feeds into the hole needs a feed (without one it plunges at the rapid speed),
// and its approach may not lie below the bottom (the tool drills towards the cycle axis's
// negative side: it would be left in the part).
MessageId CycleRowsRefusal(int16_t code, double r1, double r2, double r4);
// The same for the cycle the channel's head commands now hold; 0 without one.
MessageId CncCycleRefusal(CommandRecord* channel);
MessageId LatheCycleRefusal(CommandRecord* channel);
void StartDrillCannedCycle(CommandRecord* channel);
// A library-mode start: the node's head command gets the drilling operation of its settings
// (TipoForatura, H approach, Z depth, K Q KI Fast, speed, feed, back feed) as a cycle record in
// phase 1, so that each positioning the node completes drills a hole; the head's cycle is on.
void PrepareDrillAxisMove(ChannelHeadRecord* node, int16_t head);
void StartLatheCannedCycle(CommandRecord* channel);

// The cycle axis's position read from the driver (code 13, parameter 2); 0 when the cycle
// names no axis or the driver refuses.
void ReadAxisPosition(CommandRecord* command, const CannedCycleRecord* cycle, double* out);

// ---- stream-fed CNC channels: block tracking, the two channel clocks, corrected values ----

struct MotionElement;
struct IsoChannelRecord;

// Kept per head for the channel running on it; the element conversion sets the limits.
struct CncStreamTracking {
  int16_t requested;  // the executor starts the tracking with the next element
  int16_t active;
  int16_t armed;
  uint32_t tick;
  double chordLimit;
  double trackedChord;
  int16_t kind;
  double end[2];     // on the plane axes, mm
  double centre[2];  // arcs; 0 for a line
  int16_t clockArmed[2];
  uint32_t clockStart[2];
  double clockAccumulated[2];
  double referenceValue;
  double percentage;
  double limit;
  double distanceSinceRequest;
  double savedZ[2];  // the Z of the line that started event -2 last
};
CncStreamTracking* GetCncStreamTracking(int16_t head);  // null outside 0-31
void ClearCncStreamTracking(int16_t head);

void InitCncBlockTracking(const MotionElement* element, CommandRecord* channel);
// x less the reference value, less the client's percentage of |x| (scaled by the distance
// since the request while that is below the limit) when percentage and limit are set.
double CorrectChannelValue(double x, const IsoChannelRecord* channel);
void StartChannelClockA(CommandRecord* command);
void StartChannelClockB(CommandRecord* command);

#pragma once
// What the ISO channels keep for the executive's real-time tick, until the channels
// themselves are built: the active CNC head whose output actions the tick ends, the action
// records with their geometry, and the error program and machine-group mask of a channel.
//
// The records are plain fields of IsoChannelRecord (channel_records.h), zeroed with it.
// An action is armed by the channel code (active flag 1); the tick ends it and clears the
// flag. A geometry record's last remaining angle is the tick's own memory: a freshly armed
// action has none (angleKnown 0).
#include <atomic>
#include <cstdint>

struct CommandRecord;
struct IsoChannelRecord;

// Element type of an action's geometry.
enum class ActionElement : int16_t { Line = 1, ClockwiseArc = 2, CounterClockwiseArc = 3 };

// Which axis a geometry record measures.
enum class MeasuredAxisKind : int16_t {
  None = 0,
  Physical = 1,  // index in AxisTable
  Abscissa = 2,  // index in VirtualAxesTable: the pair's first axis
  Ordinate = 3,  // index in VirtualAxesTable: the pair's second axis
};

struct MeasuredAxis {
  MeasuredAxisKind kind;
  int16_t index;
};

struct ActionGeometry {
  int16_t elementType;   // ActionElement
  double point[2];       // the action's point: abscissa, ordinate (axis units)
  double centre[2];      // arc centre (arcs only)
  MeasuredAxis axes[2];  // the two axes whose positions are measured
  // The tick's memory of an arc: the remaining angle (rad) of the last reading.
  double lastAngle;
  int16_t angleKnown;  // 0: freshly armed, no reading yet
};

struct TimedAction {
  int16_t active;
  double durationMs;   // ms; 0 ends it at the next tick
  uint32_t startTick;  // ms of the system tick when it was armed
};

struct DistanceAction {
  int16_t active;
  double threshold;  // axis units; 0 ends it at the next tick
  ActionGeometry geometry;
};

struct ApproachAction {
  int16_t active;
  double threshold;  // axis units
  ActionGeometry geometry;
  double factor1;  // factor1 * factor2 / 60000 becomes the kind-4 threshold
  double factor2;
};

// The pending output actions of a CNC channel's head.
struct CncOutputActions {
  int16_t firstPoint;    // digital input slot forced by the actions, -1 none
  int16_t secondPoint;   // digital input slot forced by the approach, -1 none
  int16_t approachDone;  // set when the approach action ended
  TimedAction timed;
  DistanceAction kind2;
  DistanceAction kind4;
  ApproachAction approach;
};

// The automation program a channel starts when an axis error aborts it.
struct ChannelErrorProgram {
  char program[128];  // upper-case path; empty: none
  char section[32];   // section name; empty: the start
  int16_t mode;       // run mode
};

// The CNC channel command whose head has pending output actions; null when none. Set by
// the channel code under ExecutiveLock, read by the real-time tick under it.
extern std::atomic<CommandRecord*> ActiveCncHead;

// The channel record of a channel command of owner kind 4, 7 or 8; null otherwise.
IsoChannelRecord* ChannelRecordOf(CommandRecord* command);

#pragma once
// The M codes of a CNC block at run time, one slot of the first (A) or second (B) group per
// call, each node of the channel served in order.
//
//   A: M3 M4 (M13 M14 with the first coolant)  spindle start: code 24 at +S / -S per spindle
//      M7 M8                                    second / first coolant point on
//      M10 M11                                  register 100 := 256.0 / -256.0 on the axes of
//                                               each node with a spindle; M11 then 40 ms
//      M19                                      orientation of each spindle driven as an axis
//                                               (register 100 freed with a 100 ms timed wait,
//                                               register 0 := 128.0, a relative move, code 6)
//   B: M0   cycle reset, M0 macro, hold when FlagM00     M5  spindle stop: code 24 at 0.0
//      M6   tool change (cnc_table_executor.h)           M9  both coolant points off
//      M30  program end: modal reset, coolant off, spindles stopped; result 9999
//   any other code, and each code above first: the head's M macro (kind 1); one that applies
//   replaces the code's own action.
//
// A spindle request the driver keeps running parks its node (wait code 14) and the channel.
// Results as the other executors: 0, -999, -112 (reported), and 9999 for M30.
// Caller holds ExecutiveLock (the block thread).
#include <cstdint>

#include "server/devicelink/axis_value_read.h"

struct CommandRecord;

inline constexpr int32_t kSpindleWaitCode = 14;
inline constexpr int16_t kProgramEnd = 9999;

// What the M executors keep of a head beside the head area.
struct CncSpindleWords {
  int16_t spindleStarted;
  int16_t coolantOn[2];  // first, second coolant point
  int16_t orientPhase;   // M19: 1 while its nodes wait after the register-100 change, 2 after
                         // the homing
};
CncSpindleWords* GetCncSpindleWords(int16_t head);  // null outside 0-31
void ClearCncSpindleWords(int16_t head);

// ---- the same codes for another head kind (the drilling executors) ----

struct AxisDefinition;
struct ChannelHeadRecord;
struct ChannelSettings;
struct HeadArea;
struct IoTriple;
struct IsoAddressWords;
struct IsoBlockBuffer;
struct IsoChannelRecord;
struct ListHeader;

// The words of the block in execution that the M codes read and clear.
struct MBlockWords {
  IsoAddressWords* words;
  int16_t* freeValueFlag;
  double* freeValue;
};

// What differs between the head kinds on these codes.
struct MCodeKind {
  IsoChannelRecord* CommandRecord::*channel;
  ListHeader** childWaitList;  // where the channel waits on its nodes
  MBlockWords (*blockWords)(IsoBlockBuffer& block);
  int16_t (*macro)(CommandRecord* channel, int16_t kind, int32_t code);  // negative: none
  int16_t (*sendBlockMotion)(CommandRecord* channel);                    // the motion end
  void (*resetCycle)(CommandRecord* channel);
  void (*refuse)(CommandRecord* channel, int16_t status);  // a refused request, reported
  const IoTriple* (*coolant)(const ChannelHeadRecord& node, int which);  // 0 first, 1 second
  const AxisDefinition* (*spindleAxis)(const ChannelHeadRecord& node);   // null: not an axis
  // Register 100 of the spindle axis is checked before its speed commands; null: never.
  bool (*spindleDriveWord)(const ChannelHeadRecord& node);
  ChannelSettings& (*settings)();  // FlagM00
  void (*hold)(CommandRecord* channel);
  void (*toolChange)(CommandRecord* channel);                                // M6
  void (*resetModal)(CommandRecord* channel, HeadArea& area, int16_t head);  // M30
  bool (*ownCode)(CommandRecord* channel, int32_t code);  // group A codes of the kind alone
  bool m0StopsSpindles;   // M0 without a macro stops the spindles and the coolant
  bool homesSpindleAxes;  // M19 homes a spindle axis with a homing position first
  bool freesSpindleAxes;  // every spindle axis gets register 100 freed before it turns by speed
  // What a lathe adds (null or false: the kind has none of it).
  // M5 and the program's end first end the channel's constant-surface-speed command.
  void (*endSpindleFollowing)(CommandRecord* channel) = nullptr;
  // A spindle driven as an axis gets register 100 := 256.0 (bit value 512 clear) before it stops.
  bool stopChecksSpindleAxis = false;
  // M-1 and M-2 of the second group go to the M macro as any other code.
  bool negativeBCodesAreMacros = false;
  // M2 ends the program as M30 does.
  bool m2EndsProgram = false;
};

int16_t ExecuteMCodesA(const MCodeKind& kind, CommandRecord* channel, int16_t slot);
// Both coolant points of every node of the channel off, as M9 without its macro: a killed
// program leaves no coolant running at the machine the operator opens.
void SwitchCoolantOff(const MCodeKind& kind, CommandRecord* channel);
int16_t ExecuteMCodesB(const MCodeKind& kind, CommandRecord* channel, int16_t slot);
// M3, M4, M13, M14 in the head's state: last M code, direction, spindle state (3 or 4) and,
// with the coolant forms, the coolant state 8.
void SetSpindleStartState(HeadArea& area, int32_t code);
// The CNC modal state M30 leaves for the next program.
void ResetModalStateCnc(HeadArea& area, int16_t head);

int16_t ExecuteMCodesACnc(CommandRecord* channel, int16_t slot);
void SwitchCoolantOffCnc(CommandRecord* channel);
int16_t ExecuteMCodesBCnc(CommandRecord* channel, int16_t slot);

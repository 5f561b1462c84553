#pragma once
// The lathe motion executor: one lathe block's element becomes motion requests for every axis
// group of the lathe channel, on the shared head executor (cnc_motion_executor.h: its records,
// offer order, parking and results) with what a lathe adds:
//
//   element ─► registers 99 and 9 once (from the lathe's offset words; a virtual pair's arm
//              lengths as register 9)
//           ─► tool-nose registers (63) as the compensation request changes
//           ─► restart return ─► path-mode end on rapids and threads
//           ─► path-mode start (after G6: three extra records to the driver first)
//           ─► lines and rapids, arcs, or the synchronised thread (code 31, five phases)
//
// The thread runs its phases while the driver finishes each at once; a pending phase parks the
// group (wait code 101) and the element runs again on every wake-up until the cycle is back in
// state 0, when its line is queued as an ordinary line.
//
// Results: 0 step done (the channel may wait on LatheChildWaitList), -999 call again when woken,
// -112 a refused request (reported by ReportHeadErrorTornio, severity -4). Callers hold
// ExecutiveLock (the lathe block thread).
#include <cstddef>
#include <cstdint>

#include "server/devicelink/driver_protocol.h"

struct ChannelHeadRecord;
struct CommandRecord;
struct HeadMotionKind;
struct MotionElement;

inline constexpr int16_t kThreadCycleCode = 31;
inline constexpr int32_t kThreadPhaseWaitCode = 101;
inline constexpr uint8_t kToolNoseRegister = 63;
inline constexpr int kThreadEntries = 16;
// The length word counts 42 bytes and 16 per entry; entries stop where it would pass the area.
inline constexpr uint16_t kThreadLengthBase = 42;
inline constexpr int kThreadEntriesSent = 15;

#pragma pack(push, 1)
// The synchronised thread request (code 31, a 282-byte area of the argument pool).
struct ThreadCycleRequest {
  VosDrvCommandRecord header;  // code 31, id the group's command, length 42 + 16 x entries
  int16_t entryCount;
  int16_t phase;       // 1-5
  int32_t mode;        // 8 in phase 1
  int16_t headNumber;  // head + 1
  int32_t rate;        // 100 in phase 1
  struct Entry {
    char name[8];  // driver name of the axis
    double value;
  } entries[kThreadEntries];
};
#pragma pack(pop)
static_assert(sizeof(ThreadCycleRequest) == 282);
static_assert(offsetof(ThreadCycleRequest, entryCount) == 12);
static_assert(offsetof(ThreadCycleRequest, phase) == 14);
static_assert(offsetof(ThreadCycleRequest, mode) == 16);
static_assert(offsetof(ThreadCycleRequest, headNumber) == 20);
static_assert(offsetof(ThreadCycleRequest, rate) == 22);
static_assert(offsetof(ThreadCycleRequest, entries) == 26);
static_assert(offsetof(ThreadCycleRequest, entries) + offsetof(ThreadCycleRequest::Entry, value) ==
              34);

// The group's spindle run as an axis (its spindle-axis word and table index), with value.
void AddAxisNameValueTornio(const ChannelHeadRecord& node, ThreadCycleRequest& request,
                            double value);
// The head's first and second plane axes, each when the group holds it, with first and second.
void AddPlaneAxesTornio(int16_t head, const ChannelHeadRecord& node, ThreadCycleRequest& request,
                        double first, double second);

int16_t ExecuteMotionBlockTornio(MotionElement* element, CommandRecord* channel);
// The block's origin code: 53 clears the origin offsets, 54 takes them from the manual-shift
// table (sum of each entry's two values x 0.0001); either sends register 9 straight to the
// driver for every group, then the virtual pair's arm lengths. 0.
int16_t ExecuteG53BlockTornio(CommandRecord* channel);

// Register 9 of every group again from the lathe's offset words (offsets-sent := 1), with
// armLengths each group's virtual pair after it.
void ResendAxisOffsetsTornio(CommandRecord* channel, bool armLengths);

// The lathe channel on the shared motion requests (register 9, path-mode ends).
const HeadMotionKind& LatheMotionKind();

// The channel's motion programs for an element (drill_macros.h, twin LatheMacroTwin): 0
// (also without a program), -2 the program does not open. Mode 3 reaches mode 2 for lines;
// the shared executor makes arcs itself unless the mode is 2.
int16_t RunMotionProgramMode1Tornio(CommandRecord* channel, MotionElement* element,
                                    int16_t firstGroup);
int16_t RunMotionProgramMode2Tornio(CommandRecord* channel, MotionElement* element,
                                    int16_t firstGroup);

#pragma once
// The automation macros a CNC channel starts: the program of the macro slot bound to an M,
// G or H code (slotGM.dat), and a program a header directive names. Each opens the program
// from the automation folder (NAME, then NAME.PP), fills its locals and queues it as a task
// on the process-step thread; a macro's channel waits for it on the child-wait list.
//
//   L1-L4  tool axis, spindle, axis-spindle, unit of the head's first node (0 when none)
//   L5     programmed spindle speed (not for named programs)
//   L6-L18 (M, G, H) kind, code, no-context flag, K Q J I H, origin, tool, corrector
//   inputs the slot's "local,name" pairs: a head value, a block word (consumed) or an
//          expression over the head's E parameters
//
// Caller holds ExecutiveLock; the process-step thread is woken after it is left.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AxisMotionRequest;
struct CommandRecord;
struct ExecutionContext;
struct HeadArea;
struct HeadSlot;
struct MotionElement;

// The program NAME (upper-cased) of folder, then NAME.PP; null when neither opens.
ExecutionContext* OpenAutomationProgram(const std::string& folder, std::string_view name);

inline constexpr int16_t kMacroM = 1;
inline constexpr int16_t kMacroG = 2;
inline constexpr int16_t kMacroToolChange = 3;   // M6 (code not used)
inline constexpr int16_t kMacroToolSelect = 4;   // T word (code = T); -4 with M6 in the block
inline constexpr int16_t kMacroWornOutTool = 5;  // the tool in the spindle is worn out
inline constexpr int16_t kMacroH = 6;
inline constexpr int16_t kMacroNamedBeside = 7;  // a named program that runs beside the channel
// The head's motion program (PartProgramMotion) in mode 1 or 2, for a block or an axis command.
inline constexpr int16_t kMacroMotionBlock1 = 12;
inline constexpr int16_t kMacroMotionAxis1 = 13;
inline constexpr int16_t kMacroMotionBlock2 = 22;
inline constexpr int16_t kMacroMotionAxis2 = 23;

inline constexpr int16_t kMacroQueued = 0;
inline constexpr int16_t kMacroNoSlot = -1;
inline constexpr int16_t kMacroNotOpened = -2;
// M6 (kind 3) on a head without a tool-change program: nothing runs, the change is the
// executor's to complete at once.
inline constexpr int16_t kMacroNoToolProgram = 1;

// Locals every start provides, and those of the other starts.
inline constexpr int16_t kGmMacroLocals = 18;
inline constexpr int16_t kMacroLocals = 64;

// Kinds 1 (M), 2 (G) and 6 (H): 0 queued (or the slot names no program), -1 no slot serves
// the code (an empty program counts as none), -2 the program does not open. Tool kinds 3, 4
// (-4) and 5: the tool's PartProgramGAL, or the channel's tool program; none to run sets the
// head's tool-change-done flag (a worn-out tool's RealLife := MaxLife) and gives 0.
int16_t RunGmMacroCnc(CommandRecord* channel, int16_t kind, int32_t code);
// When a macro that ran from a slot has finished, before its context is freed (the head
// resumption): each output of the head's current slot, its expression evaluated over the
// finished program's locals, into the head's E parameter of its number; an output that does
// not evaluate, or whose parameter lies outside 1..ParameterCount, is skipped. The caller
// decides which kinds of macro have slot outputs. Caller holds ExecutiveLock.
void StoreMacroSlotOutputs(HeadArea& area, const ExecutionContext* finished);
// Kind 6: the channel waits for it; any other kind runs beside it with the head's done bit.
int16_t RunNamedProgramCnc(CommandRecord* channel, int16_t kind, std::string_view name);

// The motion program of one block's element (kinds 12 and 22): 0 queued (or the head names
// no motion program), -1 the element moves no axis of the head (mode 2: also an arc on a head
// without both plane axes), -2 the program does not open.
//
//   mode 1  L7 triples from L9: element number, end, start (tool axis, plane axes, axes 4-9)
//   mode 2  L7 groups of five from L16: element number, end, start, arc centre (plane axes);
//           L9 STC while path mode is on (else -1), L10 1 line, 2 or 3 arc, L11 line, L14 origin
//   both    L8 the speed (rapid, or the feed with a streamed channel's percentage and cap)
//
// The task runs under handle, the identifier of the command the block's motion goes out
// under; it never releases it (that command does, once). It is the channel's current motion
// task. lookAhead 0: the channel waits for it; 1: the channel goes on to the look-ahead list.
int16_t RunMotionProgramMode1Cnc(CommandRecord* channel, const MotionElement& element,
                                 int16_t handle, int16_t lookAhead);
int16_t RunMotionProgramMode2Cnc(CommandRecord* channel, const MotionElement& element,
                                 int16_t handle, int16_t lookAhead);

// The motion program of a single-axis move (kinds 13 and 23) for channel (the channel command
// the axis command's argument names; null: nothing starts, 0). The axis is the motion's first
// entry; speed 0 is rapid. The task runs under handle (the axis command's) without releasing
// it, as the channel's current motion task; the channel is not moved.
//   mode 1  L7 1, L8 speed, L9 axis, L10 target, L11 the axis's current position
//   mode 2  L7 1, L8 speed, L9 -1, L10 1, L11 the channel's block line, L12/L13 the motion
//           record's first two 32-bit fields, L16-L18 axis, target, current position
int16_t RunMotionProgramCmdMode1Cnc(CommandRecord* channel, const AxisMotionRequest& motion,
                                    double target, double speed, int16_t handle);
int16_t RunMotionProgramCmdMode2Cnc(CommandRecord* channel, const AxisMotionRequest& motion,
                                    double target, double speed, int16_t handle);

// A GP program of the automation folder by name, upper case, else with ".PP"; null when
// neither opens.
ExecutionContext* OpenHeadProgram(const std::string& folder, std::string_view name);
// The program's task with the channel as the command it serves: the channel waits on the
// child-wait list until the task completes (head_resumption.h).
void QueueHeadTask(CommandRecord* channel, ExecutionContext* context);
// The axis number of a head node's slot (a virtual pair's second axis: its number + 1).
double HeadSlotAxisNumber(const HeadSlot& slot);

// What every head kind's macros give their programs (the drilling and lathe macros too).
struct ChannelHeadRecord;
struct IsoChannelRecord;
// The number of the axis in the node's slot of logical axis n (0, 1: plane, 2: tool axis);
// the spindle's number; the spindle's servo axis when the node has both. 0 for none.
double HeadPlaneAxisNumber(const ChannelHeadRecord* node, const HeadArea& area, int logical);
double HeadSpindleNumber(const ChannelHeadRecord* node);
double HeadSpindleAxisNumber(const ChannelHeadRecord* node);
// L1-L4 of the channel's first node (0 without one).
void WriteHeadNodeLocals(ExecutionContext* context, const IsoChannelRecord& channel,
                         const HeadArea& area);
// L<first> the tool, then its effective RT and LC, NM .. SC, effective Free1-Free4 of row.
void WriteHeadToolLocals(ExecutionContext* context, const HeadArea& area, int first, int tool,
                         int row);

// One axis a block's motion program receives: its slot 1-9 and the arc centre coordinate it
// carries (0 or 1; -1 none).
struct HeadMotionAxis {
  int number;
  int centre;
};
// The element's axes the program receives, in its order: the tool axis, the two plane axes
// (both once either moves when `coupled`; for an arc both, each with its centre), then A..W;
// only axes the node has and the element programs. Empty for an arc on a node without both
// plane axes.
std::vector<HeadMotionAxis> HeadMotionAxes(const MotionElement& e, const ChannelHeadRecord& node,
                                           const HeadArea& area, bool coupled, bool arc);
// From L9 (mode 1, 3 an axis) or L16 (mode 2, 5 an axis): each axis's number, end and start,
// in mode 2 its arc centre.
void WriteHeadMotionAxisLocals(ExecutionContext* context, const MotionElement& e,
                               const ChannelHeadRecord& node, int16_t head,
                               const std::vector<HeadMotionAxis>& axes, int mode);

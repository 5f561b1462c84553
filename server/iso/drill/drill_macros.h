#pragma once
// The automation programs a drilling or lathe head starts: the macros of its M and G codes, tool
// changes and drilling-unit events, its motion programs, named programs and the Measure
// program. Each opens the program from the automation folder (NAME, then NAME.PP), fills its
// locals and queues it as a task on the process-step thread; unless it runs beside the head,
// the channel command waits on its kind's macro-wait list (DrillMacroWaitList,
// LatheMacroWaitList) until the head resumption brings it back.
//
//   L1-L4  tool axis, spindle, axis-spindle, unit of the head's first node (0 without one)
//   L5     programmed spindle speed
//   L6     kind (MacroKind), L7 code
//   M, G   L11-L15 K Q J I H when the block gives them, lathe L16 the tool-nose flag; the
//          slot's inputs
//   tools  L7-L23 the outgoing tool, L26-L42 the incoming tool (64 locals)
//
// The lathe head's macros differ only in what HeadMacroTwin names; the lathe channel takes
// the twin (LatheMacroTwin). Callers hold ExecutiveLock (the block threads); the lathe's
// motion programs take it again around opening and queueing. The process-step thread is
// woken once the task is queued.
#include <cstdint>
#include <string>

#include "server/iso/cnc/cnc_g_executor.h"  // GmMacroRunner

struct AxisDefinition;
struct ChannelSettings;
struct ListHeader;
using CommandList = ListHeader;
struct CommandRecord;
struct IsoAddressWords;
struct IsoBlockBuffer;
struct IsoChannelRecord;
struct MotionElement;

// A block's words as the slot inputs read and consume them.
struct MacroBlockWords {
  IsoAddressWords* words;
  int16_t* axisFlag;  // X Y Z A B C U V W
  double* axisValue;
  int16_t* freeValueFlag;
  double* freeValue;
};

// What differs between the drilling and the lathe head's macros.
struct HeadMacroTwin {
  IsoChannelRecord* CommandRecord::*channel;
  CommandList** macroWaitList;
  MacroBlockWords (*blockWords)(IsoBlockBuffer& block);
  bool toolNoseLocal;  // L16 = the head's tool-nose flag
  bool unitEvents;     // the drilling units' events -1000, -2000, -3000 (kind -1)
  bool drillToolLife;  // a tool change without program resets the incoming tool's life
  const char* (*toolChangeProgram)(const IsoChannelRecord& channel);  // PartProgramTool
  int32_t (*blockLine)(const IsoBlockBuffer& block);                  // L11 of mode 2
  ChannelSettings& (*settings)();                                     // STC
};
const HeadMacroTwin& DrillMacroTwin();
const HeadMacroTwin& LatheMacroTwin();

inline constexpr int16_t kMacroUnitEvent =
    -1;  // drilling units: -1000 Start, -2000 End, -3000 Canc
inline constexpr int16_t kMacroNamedWaited = 6;
inline constexpr int16_t kMacroMeasure = 10;
inline constexpr int16_t kMeasureCode = -2;  // RunAbortProgramForatrice's only active code

// Kinds 1 (M) and 2 (G): 0 the macro runs, -1 no slot with a program serves the code, -2
// the program does not open. Kinds 3, 4 and 5: 0 a program runs or the change was recorded,
// -2 the program does not open; kind 3 without any program gives -1 after the bookkeeping,
// so that M6 makes the change itself. Kind -1: 0 (also for a code without program), -2.
int16_t RunGmMacro(const HeadMacroTwin& twin, CommandRecord* channel, int16_t kind, int32_t code);

// The drilling head's members (twin DrillMacroTwin). RunGmMacroForatrice asks the runner a
// test set first.
int16_t RunGmMacroForatriceProgram(CommandRecord* channel, int16_t kind, int32_t code);
// The drilling head's M/G, tool-change and unit-event macros (RunGmMacroForatriceProgram),
// unless a test set a runner (cnc_g_executor.h's GmMacroRunner; null: none). The G, M and
// table executors call it.
int16_t RunGmMacroForatrice(CommandRecord* channel, int16_t kind, int32_t code);
void SetGmMacroRunnerForatrice(GmMacroRunner runner);

// The motion program of a block's element (kinds 12 and 22) under the head process's handle;
// 0 (also without a program), -2 the program does not open.
//   mode 1  L7 triples from L9: number, end, start (tool axis, plane axes, A..W)
//   mode 2  L7 groups of five from L16: number, end, start, arc centre; L9 STC in path mode
//           (else -1), L10 1 line, 2 or 3 arc, L11 the block's line
//   both    L8 the feed (mm/min), or the rapid feed for a rapid
// Without a head-process node, nothing starts (0), logged once.

// One step of a drilling unit's cycle handed to the motion program.
struct DrillUnitMotion {
  int32_t cycleCode;  // four letters, the first in the lowest byte ("NORM")
  int32_t phase;
  const AxisDefinition* axis;
};
// Kinds 13 and 23 for the motion command of a drilling unit (its drillHeadLink names the
// channel): the task runs under handle, the motion command records it and is not moved; the
// link's bit joins the channel's wait bits. 0 (also without a program), -2.
//   mode 1  L7 1, L8 feed, L9 the unit's axis, L10 target, L11 its current position
//   mode 2  L7 1, L8 feed, L9 -1, L10 1, L11 the block's line, L12 the cycle code, L13 the
//           phase, L16-L18 axis, target, current position
// A motion command without a channel link starts nothing (0), logged once.
int16_t RunMotionProgramCmdMode1Foratrice(CommandRecord* motion, const DrillUnitMotion& unit,
                                          double target, double feed, int16_t handle);
int16_t RunMotionProgramCmdMode2Foratrice(CommandRecord* motion, const DrillUnitMotion& unit,
                                          double target, double feed, int16_t handle);

// A "PLC" directive's program: mode 6 the head waits for it (kind 6), 7 it runs beside with
// the head's done bit. name is upper-cased in place; with a folder the program opens from
// it. 0 (also for an empty name), -2.
int16_t RunNamedProgramForatrice(CommandRecord* channel, int16_t mode, char* name);
int16_t RunNamedProgramTornio(CommandRecord* channel, int16_t mode, char* name);

// The block motion programs and named programs of either head (the twin's channel link,
// block line, settings and macro-wait list).
int16_t RunBlockMotionProgram(const HeadMacroTwin& twin, CommandRecord* channel,
                              const MotionElement* element, int16_t handle, int mode);
int16_t RunNamedProgram(const HeadMacroTwin& twin, CommandRecord* channel, int16_t mode,
                        char* name);

// RunAbortProgramForatrice (drill_m_executor.h) is the Measure program of M-100.

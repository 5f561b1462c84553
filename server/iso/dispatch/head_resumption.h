#pragma once
// The resumption of a head's channel when an auxiliary task it started ends: a macro bound
// to an M, G or H code, a tool-change macro, a drilling macro, the sequence program of a
// streamed channel, or the motion program of a motion block or cycle move. The head's
// auxiliary state (HeadArea::macroKind) tells what the task was for:
//
//   1, 2, 6   the macro slot's result expressions into E parameters
//   3, 4, 5   tool rows re-read, origin and tool compensation activated, axis offsets sent
//   10        drilling: result expressions, then the point (L21, L22) appended
//   11        CNC sequence program: L1 0 asks for the next sequence, else the channel failed
//   12, 22    the first head command continues its canned cycle
//   13, 23    the cycle continues; the channel stays where it is
//
// Then the channel goes back to its list (the look-ahead thread's flag for a CNC channel on
// the look-ahead list), to the held-command list for a held channel, or is completed when a
// stop ended it meanwhile (resume mode -99). Under FlagErrorMGT_Axes, a task that ends with
// a negative L1 ends the channel instead.
//
// Only automation tasks (owner kind 1) resume what they serve. Locals are read only within the
// task's local count. Caller holds ExecutiveLock.
#include <cstdint>
#include <functional>
#include <string_view>

struct CommandRecord;

// What the resumption needs of parts built elsewhere. Defaults: the drilling point is the
// channel's next measured hole (StoreMeasuredHoleForatrice), the tool row copy reads the row as the
// CNC table reader does, the sequence and failure posts are the element stream's, the cycle step is
// the module callbacks' (StepCannedCycle once the layers are installed).
struct HeadResumptionHooks {
  std::function<void(int row, int16_t head, std::string_view path)> ReadToolRowCopy;
  std::function<void(CommandRecord* task)> PostSequenceRequest;
  std::function<void(CommandRecord* channel)> PostChannelFailed;
  std::function<void(CommandRecord* channel, double x, double y)> AppendDrillPoint;
  std::function<void(CommandRecord* command)> StepCannedCycle;
};
HeadResumptionHooks& HeadResumptionNeighbours();
void RestoreDefaultHeadResumptionHooks();

void ResumeServedHeadCommand(CommandRecord* task);

#pragma once
// The geometric form of one block's motion: its kind, the targets and start points of the
// nine axes and the arc centre in the working plane. The block executor builds one for
// every block; the motion executors, the motion ring and the path notifications take it
// from there (the ring copies it whole).
//
// Units: program units of the head (mm or inch). Axis index 0-8 = X Y Z A B C U V W.
// Called under ExecutiveLock.
#include <cstdint>

struct CommandRecord;
struct IsoBlock;
struct IsoBlockForatrice;
struct IsoBlockTornio;
struct IsoChannelRecord;

inline constexpr int kMotionElementAxes = 9;

enum class MotionKind : int16_t {
  Rapid = 0,
  Line = 1,
  Clockwise = 2,
  CounterClockwise = 3,
  ThreadLine = 32,  // lathe threading line
};

struct MotionElement {
  int16_t kind;                                // MotionKind
  int16_t axisProgrammed[kMotionElementAxes];  // 1 when the block programs the axis
  double end[kMotionElementAxes];              // target of every axis, programmed or not
  double start[kMotionElementAxes];            // position at the start of the element
  double centre[2];                            // arc centre: first and second plane coordinate
};

// Moves longer than this (program units) record their start as the head's long-move start.
inline constexpr double kLongMove = 1.0;

struct HeadArea;
// The element is built again from the head's previous positions, which stay as they are: a
// restart's return has its tool axis to move next (4) or has queued its moves (2).
bool RestartReturning(const HeadArea& area);

// Zeroes the element, copies the targets, sets the kind and the head's three feed flags,
// mirrors X, Y, Z as the head says and records long moves. 1 built; 0 for a missing block,
// element or channel, or a head outside 0-31 (the element is then left as it was).
int16_t BuildMotionElementCnc(const IsoBlock* block, MotionElement* element,
                              const IsoChannelRecord* channel);
// The target and start copy of the builder: starts from the programmed positions (the
// previous ones while the head restarts, state 2, 3 or 4), which then take the targets.
void CopyBlockTargetsCnc(const IsoBlock* block, MotionElement* element, int16_t head);

// The drilling builder: the drilling rapid flag makes a line (or a block without a motion
// word) a rapid, a bare R sends the move at rapid speed unless the compensation inserted the
// arc, and no long move is recorded. 1 built; 0 as the CNC builder.
int16_t BuildMotionElementForatrice(const IsoBlockForatrice* block, MotionElement* element,
                                    const IsoChannelRecord* channel);
// Starts from the programmed positions (the previous ones in restart state 2 or 4, the positions
// then left alone); every axis's programmed position takes its target, programmed or not.
void CopyBlockTargetsForatrice(const IsoBlockForatrice* block, MotionElement* element,
                               int16_t head);
// An F word switches the head to feed moves at that feed, an S word sets both spindle-speed
// copies; from the drilling channel's block in execution. 0.
int16_t CopyFeedSpeedForatrice(CommandRecord* command);

// The lathe builder: motion code 32 gives a thread (kind 32, the head's feed flags set); a
// bare R gives a rapid with the feed flags cleared; no long move is recorded. 1 built; 0 as
// the CNC builder.
int16_t BuildMotionElementTornio(const IsoBlockTornio* block, MotionElement* element,
                                 const IsoChannelRecord* channel);
// Every axis's programmed position takes its target (its previous position the old one);
// restart state 2 or 4 starts from the previous positions and leaves the head's alone; the
// head's repeat-element word (cleared here) builds the last element again.
void CopyBlockTargetsTornio(const IsoBlockTornio* block, MotionElement* element, int16_t head);
// An F word sets the programmed feed, an S word both spindle-speed copies; from the lathe
// channel's block in execution. 0.
int16_t CopyFeedSpeedTornio(CommandRecord* command);

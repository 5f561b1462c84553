#pragma once
// The lathe's geometric aids: blocks whose end in the working plane is found from an angle or
// from the next block.
//
//   EA a   the line from the block's start at a degrees; with an X or Z word it ends where
//          the line meets that coordinate (with both, the second plane axis's), else it waits
//          for the next block
//   ET     a tangent join: the block ends where it touches the next element
//   ES     an intersection: the block ends where it crosses the next element (ES and ES+ the
//          crossing nearer to its start, ES- the farther)
//   EB r   a rounding of radius r inserted between the block and the next element
//
// A block that waits is held: a heap copy in the channel record's first slot (under
// AllocatorLock), the block itself cleared, so the reader delivers nothing for it (2). The
// next block's preparation completes it, the two exchange places, and the reader delivers
// the completed block now, then the rounding block (the second slot), then the new block
// (the first slot):
//
//   N1 G1 X40 EB2   held ─┐
//   N2 G1 Z-30      ──────┴─► N1 shortened ─► rounding arc (N2's line) ─► N2
//
// All aid geometry is in head coordinates before the G51 transform (the transform is rigid,
// so a rounding or a crossing found there is the one of the transformed path). Points the
// aids write go into the plane words as head coordinates (kLatheAbsoluteEnd: X a diameter,
// whatever the distance mode and scale), and an arc whose start or end moved gets its centre
// the same way (kLatheAbsoluteCentre), so the new block still ends where it was programmed.
//
// Every failure (an angle line that meets nothing, elements that do not cross or touch, a
// corner that cannot be rounded, a held block left without an end, a result that is not
// finite) sets the block's compensation mark to 1 and answers 0: the preparation reports 180
// with the line and the run ends. Nothing moves to a point that was never found. Callers
// hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"

struct CommandRecord;

// IsoBlockTornio::preparationWord marks.
inline constexpr int16_t kLatheHeldMark = 1;       // held for the next block
inline constexpr int16_t kLatheGeneratedMark = 2;  // a rounding block the aids made
inline constexpr int16_t kLatheModalApplied = 4;   // its modal words were applied already
inline constexpr int16_t kLatheAbsoluteEnd = 8;    // plane words are head coordinates
inline constexpr int16_t kLatheAbsoluteCentre = 16;

// 1 prepare the block on; 2 the block was held (and cleared); 0 a failure (mark 1).
int16_t ResolveLatheGeometryTornio(IsoBlockTornio& block, int16_t head, CommandRecord* command);

// The plane geometry of the held block from the head's position (its start), and of the new
// block from the held block's end (its programmed end, else its start), into the blocks'
// prepared start, end, centre, kind and line or circle. 0 when the block is no plane element
// or a value is not finite.
int16_t ComputeHeldBlockGeometryTornio(IsoBlockTornio& held, int16_t head);
int16_t ComputeCurrentBlockGeometryTornio(IsoBlockTornio& current, int16_t head);

// The crossing of the two computed elements (lines, a line and an arc, two arcs), chosen by
// the held block's ES sign; out cleared and 0 when they do not meet.
int16_t IntersectLatheElements(const IsoBlockTornio& held, const IsoBlockTornio& current,
                               int16_t head, double out[3]);
// The tangent join of the held block and the next: a line from the held start touching the
// next arc, an arc touching the next line's end, two arcs touching (the next arc with an R
// word: its centre R + r from the held centre and R from its end). The join continues each
// element in its own direction. Out cleared and 0 when they cannot touch.
int16_t ComputeLatheJoinPoint(const IsoBlockTornio& held, const IsoBlockTornio& current,
                              int16_t head, double out[3]);
// The rounding arc of radius between the held block and the next: the held block's plane
// words take its new end, rounding becomes the arc (motion code 2 or 3, end, centre) with the
// next block's line, text and file positions. 0 (rounding cleared) when the corner cannot be
// rounded.
int16_t BuildLatheRoundingBlock(IsoBlockTornio& held, IsoBlockTornio& current,
                                IsoBlockTornio& rounding, int16_t head, double radius);

// The reader's check after a delivered block (null: the program ended): a block still held
// means something passed it that does not complete it (an M5 would run before the held cut)
// or nothing came after it. Reported (180 and the line, the held block's at the end), the
// held block freed, and the run ends at the reader's return.
void CheckHeldBlockTornio(CommandRecord* command, const IsoBlockTornio* delivered);

// A program load: no block is held on the head (the channel end frees the slots).
void ResetLatheAidsTornio(int16_t head);
// Tests: a block of the head waits in its channel's first slot.
bool LatheBlockHeldTornio(int16_t head);

#pragma once
// The roughing passes of a lathe profile cycle (G80): straight passes at falling levels that
// remove the material between the stock outline and the offset profile.
//
//            stock 1 ─────────────── stock 0        P mode: passes along the first plane
//    level ──I════════════════X      |              axis, stepping along the second by the
//    level ──I═══════════X   ╲|      |              depth of the stock point ahead.
//            |            ╲___|      |  profile     I: the pass start on the stock outline,
//                                                   X: its end on the profile (or on E0, the
//   closing line before the profile), clamped to the pass limit so that an undercut is never
//   entered. Each pass: rapid to (I, previous level), rapid to I, feed I → X, the profile
//   followed back up to the previous level, rapid to the pass start's line.
//
// Phases: 1 regular passes; 2 the level met the profile's far end; 3 the last pass; 0 done.
// Contact: 0 before any crossing, 1 passes end on E0, 2 passes end on the profile.
//
// The computation reads the buffer and the start position and appends to the generated list;
// it allocates nothing. Each element's line or circle and the stock segments' lines are built
// once per cycle, each pass line once per level; a pass, and a move in the final check, is
// tested only against the elements whose band of the plane it reaches (64 bands an axis). It is
// bounded: at most 2000 elements, and a bounded number of loop turns; the first element beyond 2000
// stops it.
#include <cstdint>

#include "server/iso/lathe/lathe_profile_cycle.h"

struct CommandRecord;
struct IsoBlockTornio;

enum class PassResult : int16_t {
  Done = 0,
  Nothing = 1,      // fewer than three stock points or two profile elements: no element
  BadDepth = 2,     // a depth of cut of 0 or below in the cycle's mode: no element
  Overflow = 3,     // more than 2000 elements: the list is incomplete
  NotFinite = 4,    // a point that is not a number: the list is incomplete
  CutsProfile = 5,  // a move would pass through the finished profile: refused, nothing runs
};

// Called for each generated element (subtype 21 first, 22 the others).
using PassElementSink = void (*)(void* context, const MotionElement& element, int16_t subtype);

// Appends the passes of the buffer's cycle after the elements already there, starting from
// the head's position (first and second plane coordinates). A list of which any straight move
// crosses the profile (elements 1 on: a stock outline and profile the passes do not fit) is
// refused whole: the tool would cut into the finished part.
PassResult ComputeRoughingPasses(ProfileCycleBuffer& buffer, const PlanePoint& start,
                                 PassElementSink sink = nullptr, void* context = nullptr);

// The G80 block's computation on the command's head: state 3, the passes, index 0. A refused
// cycle (bad depth 180, overflow 182, a move through the profile or an unusable result 180)
// is reported, freed with state 0,
// and the run ends (LatheReaderState::failed). 1 computed, 0 refused or nothing to do.
int16_t ComputeProfileCycleTornio(IsoBlockTornio& g80Block, CommandRecord* command);

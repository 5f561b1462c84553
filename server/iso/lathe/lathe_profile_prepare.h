#pragma once
// The profile blocks of a lathe profile cycle, prepared against the cycle's snapshot of the
// head (lathe_profile_cycle.h) instead of the head, then offset by the cycle's allowance.
//
// Preparation: the allowance shifts on the plane words, the words into values (X and its
// centre as diameters, incremental words on the snapshot's current values), the arc centre
// (I/K or R), the kind (1 line, 2/3 arcs, 99 nothing in the plane), the G51 transform in force
// at G64, then S = the last plane end, E = the plane targets.
//
// Offset: like a tool-radius compensation of radius d (the offset distance, positive to the
// left of travel) over the profile ring as look-ahead. Each element B gets its offset line or
// circle and plain offsets P1/P2; the previous element A (the newest not dropped) and B meet
// at their programmed corner K (A's E = B's S = K), then at the crossing of their offset
// elements (A's OE = B's OS = A's plane targets); where an arc's offset elements do not meet,
// a corner arc about K joins A's P2 to B's P1 and goes into the ring before B. An element
// whose programmed corner cannot be found (collinear lines) is dropped and B meets the one
// before it.
//
// Elements in IsoPreparedFields: start/end = S/E, compensatedStart/End = OS/OE, plainStart/
// End = P1/P2, programmed/offsetLine (s, c, d), programmed/offsetCircle (p, q, radius),
// compensationCorner = the inserted-corner flag, approachElement = the approach flag (2 after
// the lead-out), cutOutMark = the compensation mark (1 dropped), compensationSide = the kind.
// Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/lathe/lathe_profile_cycle.h"

struct CommandRecord;
struct LathePreparedBlockRing;

// Word codes of ProfileAxisValue.
inline constexpr int16_t kProfileCentreWordX = 10;  // I
inline constexpr int16_t kProfileRadiusWord = 13;   // R

// v times the snapshot's scale of axis 1-3 (index 0-2) when enabled; other axes unchanged.
double ScaleProfileValue(double v, const ProfileCycleBuffer& buf, int16_t axis);
// A word's value in the snapshot: code 1-9 the axes X..W, 10-12 I J K, 13 R.
double ProfileAxisValue(double v, const ProfileCycleBuffer& buf, int16_t code, int16_t incremental);

// Prepares one profile block and offsets it (kinds 1-3) against the ring. 1.
int16_t PrepareProfileBlockTornio(IsoBlockTornio& block, ProfileCycleBuffer& buf,
                                  CommandRecord* command);
// 1 offset and joined; 0 dropped, or no usable previous element after a drop.
int16_t CompensateProfileBlockTornio(IsoBlockTornio& block, ProfileCycleBuffer& buf,
                                     LathePreparedBlockRing* ring);
// The last element's offset end moves to its plain offset end (approach flag 2); the link
// back to the programmed end is not part of the profile. false when the two coincide.
bool ApplyProfileLeadOutTornio(IsoBlockTornio& last, const ProfileCycleBuffer& buf);

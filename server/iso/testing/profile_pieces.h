#pragma once
// A lathe profile written as plain pieces in the G18 plane (Z first, X second as a radius):
// what the pass tests and the profile benchmark fill a cycle buffer's profile with.
#include <cstdint>

#include "server/iso/lathe/lathe_profile_cycle.h"

namespace profile_testing {

struct Piece {
  int16_t kind;  // 0 rapid, 1 line, 2 clockwise arc, 3 counter-clockwise arc
  double z0, x0, z1, x1;
  double cz = 0.0, cx = 0.0;  // an arc's centre
};

// The piece as the buffer's next profile element.
inline void AppendPiece(ProfileCycleBuffer& b, const Piece& p) {
  constexpr int kZ = 2;
  constexpr int kX = 0;
  MotionElement& m = b.profile[b.profileCount++];
  m = MotionElement{};
  m.kind = p.kind;
  m.start[kZ] = p.z0;
  m.start[kX] = p.x0;
  m.end[kZ] = p.z1;
  m.end[kX] = p.x1;
  m.centre[0] = p.cz;
  m.centre[1] = p.cx;
}

}  // namespace profile_testing

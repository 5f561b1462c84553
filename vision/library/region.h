#pragma once
// The one reader of a region of interest (x, y, s1, s2) in centred coordinates: s2 >= 1 a
// rectangle from its top-left corner, s2 < 1 a circle of radius |s1| with a hole of radius
// |s2| (dropped when larger than the circle). Each family names its clamping. Whatever the
// caller passes, every pixel of the result lies inside the picture.
#include <cstdint>

#include "vision/library/state.h"

namespace pixora {

enum class Clamp {
  Shrink,  // a circle shrinks, a rectangle's corners are limited
  Shift,   // the size stays and the centre or corner moves
};

struct Region {
  bool circle = false;
  // The pixels scanned: columns [left, right), picture rows [top, bottom), in the picture.
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  // A circle's centre pixel and radii.
  int64_t centreColumn = 0, centreRow = 0, radius = 0, hole = 0;

  bool Empty() const { return right <= left || bottom <= top; }
  // Whether a pixel of the scanned box belongs to the region.
  bool Contains(int64_t column, int64_t row) const;

  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (int64_t row = top; row < bottom; ++row) {
      for (int64_t column = left; column < right; ++column) {
        if (!circle || Contains(column, row))
          visit(static_cast<int>(column), static_cast<int>(row));
      }
    }
  }
};

// The integer part of sqrt(a^2 - d^2), 0 when that is not positive: a circle's half chord.
int64_t HalfChord(int64_t a, int64_t d);

Region ReadRegion(const VisionState& state, int slot, int x, int y, int s1, int s2, Clamp clamp);

// A rectangle of columns [left, left + width) and rows [top, top + height) cut to the picture.
Region CutRectangle(const VisionState& state, int64_t left, int64_t top, int64_t width,
                    int64_t height);

// The inner rectangle of a shrink-clamped rectangle: two columns and rows in at the left and
// top, one at the right and bottom. A circle stays as it is.
Region InnerRectangle(const Region& clamped);

}  // namespace pixora

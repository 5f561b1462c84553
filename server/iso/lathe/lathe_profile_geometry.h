#pragma once
// The plane tests and crossings of the roughing passes (lathe_profile_passes.cpp): a pass is
// the line through A and B at one level of the step axis; it meets a stock segment, a
// profile line or a profile arc.
//
// Tolerances: 0.00001 for boxes and arc sweeps; angles within 1e-7 of 0 count as 0.
// Results: 1 yes / done, 0 no / failed (nothing useful in out). Units: program units.
#include <cstdint>

#include "server/iso/block/motion_element.h"
#include "server/iso/block/plane_geometry.h"

inline constexpr double kPassBoxTolerance = 0.00001;

// The plane view of a motion element: its two plane axes' start and end, the centre.
struct PassElementView {
  int16_t kind;  // MotionKind: 0, 1 lines; 2, 3 arcs
  PlanePoint start;
  PlanePoint end;
  PlanePoint centre;
};
PassElementView ViewOf(const MotionElement& e, int first, int second);

// Which of two crossings of a pass with an arc the pass takes (IntersectPassWithElement).
struct PassCrossingRule {
  int16_t mode;  // 0 P, 1 R
  int16_t firstDirection;
  int16_t secondDirection;
};

// The pass line through a, b with the infinite line through the segment's two points.
int16_t IntersectPassWithSegment(const PlanePoint& s0, const PlanePoint& s1, const PlanePoint& a,
                                 const PlanePoint& b, PlanePoint& out);
// p equal to a or b, or inside their box on both axes (tolerance 0.00001).
int16_t IsPointInBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b);
int16_t IsPointOnSegment(const PlanePoint& p, const PlanePoint& s0, const PlanePoint& s1);
// The angle of p about c within the sweep from s to e: a clockwise arc (kind 2) takes its end
// and not its start, the other kinds their start and not their end.
int16_t IsAngleWithinArc(const PlanePoint& p, const PlanePoint& s, const PlanePoint& e,
                         const PlanePoint& c, int16_t kind);
// Lines: in the box of start and end; arcs: within the sweep; any other kind: 0.
int16_t IsPointOnElement(const PlanePoint& p, const PassElementView& e);
// Lines: the crossing of the two lines. Arcs: the crossing nearer or farther from A as the
// rule says, the tangent point when the pass misses the circle.
int16_t IntersectPassWithElement(const PassElementView& e, const PlanePoint& a, const PlanePoint& b,
                                 const PassCrossingRule& rule, PlanePoint& out);

// What the passes of one cycle reuse of an element: its line, or its circle (the centre of
// radius |start - centre| on the nearer side of the stored centre) and the angles of its ends
// about the stored centre; and the band of the step axis outside which no pass along the
// other axis can meet it.
struct PreparedPassElement {
  PassElementView view;
  int16_t built;  // 1 the line or circle could be built; 0 no pass meets the element
  PlaneLine line;
  PlaneCircle circle;
  double startAngle;
  double endAngle;
  double reachP[2];  // a pass at a fixed first coordinate meets it only inside [0], [1]
  double reachQ[2];  // one at a fixed second coordinate
};
PreparedPassElement PreparePassElement(const PassElementView& e);

// A pass line built once for every element it is tested against.
struct PreparedPass {
  PlanePoint a;
  PlanePoint b;
  int16_t built;
  PlaneLine line;
};
PreparedPass PreparePass(const PlanePoint& a, const PlanePoint& b);

// IntersectPassWithElement and then IsPointOnElement on its point, both 1, with the same
// results, from the prepared records: an element outside the band of a pass along an axis is
// refused without the crossing.
int16_t PassMeetsElement(const PreparedPassElement& e, const PreparedPass& pass,
                         const PassCrossingRule& rule, PlanePoint& out);

// Whether the straight move a -> b passes through the element: crosses it at a point inside
// both (touching, ending on it or running along it is no crossing). Arcs: a crossing of the
// circle inside the move and inside the arc's sweep, not at its ends.
int16_t MoveCrossesElement(const PlanePoint& a, const PlanePoint& b, const PassElementView& e);

#pragma once
// The predicates and constructions the CNC tool-radius compensation applies to pairs of
// prepared blocks, in the two coordinates of the working plane: where an element's plain
// offset start and end lie, whether a point lies on an arc or in a segment's box, whether
// an offset element has turned inside out, which of two crossings to keep, where two
// offset elements cross (one step of the loop check) and the exact programmed corner.
//
// radius is the head's effective radius (GetToolRadiusCnc): positive puts the tool left of
// the direction of travel. Blocks hold their geometry in block.prepared: S start, OS
// compensatedStart, E end, OE compensatedEnd, P1 plainStart, P2 plainEnd, the kind in
// compensationSide (1 line, 2 clockwise, 3 counter-clockwise), the mark in cutOutMark.
// None of these reports anything; degenerate input gets a plain answer.
#include <cstdint>

#include "server/iso/iso_block.h"
#include "server/iso/plane_geometry.h"

// Points of a block's prepared fields as plane points (third 0).
PlanePoint StartOf(const IsoBlock& b);
PlanePoint EndOf(const IsoBlock& b);
PlanePoint OffsetStartOf(const IsoBlock& b);
PlanePoint OffsetEndOf(const IsoBlock& b);
PlanePoint PlainStartOf(const IsoBlock& b);
PlanePoint PlainEndOf(const IsoBlock& b);
PlanePoint CentreOf(const IsoBlock& b);
PlaneLine OffsetLineOf(const IsoBlock& b);
PlaneLine ProgrammedLineOf(const IsoBlock& b);
PlaneCircle OffsetCircleOf(const IsoBlock& b);  // radius made positive
PlaneCircle ProgrammedCircleOf(const IsoBlock& b);
bool IsArcElement(const IsoBlock& b);

// An angle difference into [0, 2 pi) with a dead band of tolerance at both ends.
double NormaliseCompensationAngle(double x, double tolerance);

// 2 (clockwise) when radius > 0, else 3.
int16_t CornerArcDirectionCnc(double radius);
// p strictly inside the arc turning clockwise from a to b about m for a positive radius
// (counter-clockwise otherwise).
bool IsPointOnCornerArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                           const PlanePoint& m, double radius);
// The corner arc from previous P2 to current P1 about the programmed corner holds p and
// spans more than a right angle.
bool IsWideCornerCnc(const PlanePoint& p, const IsoBlock& previous, const IsoBlock& current,
                     double radius);
// End points count as on the arc; kind 2 turns clockwise, any other counter-clockwise.
bool IsPointOnArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, int16_t kind);
bool IsElementInvertedCnc(const IsoBlock& element);
bool IsPointInSegmentBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b);
// 1 or 2: 2 when q is strictly nearer to the element's P1 (S) than p.
int16_t NearerToOffsetStartCnc(const IsoBlock& current, const PlanePoint& p, const PlanePoint& q);
int16_t NearerToProgrammedStartCnc(const IsoBlock& current, const PlanePoint& p,
                                   const PlanePoint& q);
int16_t ChooseIntersectionCnc(const IsoBlock& current, const IsoBlock& other, const PlanePoint& p,
                              const PlanePoint& q);
// type 1..4 as the loop check tries them; index is the other element's ring index, end the
// scan end. true with out.
bool IntersectOffsetElementsCnc(const IsoBlock& current, const IsoBlock& other, PlanePoint& out,
                                int16_t type, int32_t index, int32_t end);
// Moves previous E and current S onto the crossing of the programmed elements. Always 1.
int16_t JoinProgrammedPathCnc(IsoBlock& current, IsoBlock& previous);
// P1 and P2 from S, E (and the arc centre); the plane axes' targets become P2.
void ComputePlainOffsetsCnc(IsoBlock& element, double radius, int abscissa, int ordinate);

/*
 * Turns a numeric element into ISO blocks, one per call, spreading an element that needs several
 * blocks over successive calls. ConvertIsoElement writes the N word, then either carries on a
 * held-block sequence in Continuation or picks a handler by element code in Convert. The state
 * between calls sits in the stream channel: pendingPhase and pendingElement say which step comes
 * next, continuation and heldBlock say what is waiting to go out. Holding a block changes the
 * output order: a move waits so that compensation or feed words can precede it, and a G40 lets a
 * following cut or profile end go first. Hole and card geometry is recomputed on each call, and
 * the phase selects the segment.
 */
#include "server/iso/cnc/iso_element_conversion.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/iso/cnc/iso_stream_events.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_record.h"

namespace {

// Lies above the highest real step, 14 in HoleSquare, so it cannot be mistaken for one.
// ConvertIsoElement turns it into phase 0 before the element is converted.
constexpr int16_t kPendingAsNew = 99;
// Phases 11 and 12 also occur as square hole steps. They do not clash, because a phase is read
// only together with the code of the element it was kept with.
constexpr int16_t kPhaseEndThenG0 = 11;
constexpr int16_t kPhaseG40 = 12;
constexpr int16_t kKindMotion = 1;  // hasGeometry of a block with motion or compensation words
constexpr int16_t kKindPlain = 2;
// These negative values go into the block's group words in place of a programmed number: -1, -2
// and -5 through GroupA1, -3, -4 and -6 through GroupA2.
constexpr int32_t kEndOfCut = -1;
constexpr int32_t kEngage = -2;
constexpr int32_t kG83Event = -5;
constexpr int32_t kG83On = -3;
constexpr int32_t kG83Off = -4;
constexpr int32_t kG11Values = -6;
constexpr int16_t kParseError = -4;

struct Pass {
  const IsoElement& e;
  IsoBlock& b;
  IsoStreamChannel& s;
  IsoChannelRecord& record;
  HeadArea& area;
  int32_t code;
  bool failed = false;
};

double V(const Pass& p, int i) { return p.e[static_cast<size_t>(i)]; }
// A flag value: non-zero means the word is given.
bool Flag(const Pass& p, int i) { return static_cast<int16_t>(DoubleToInt32(V(p, i))) != 0; }

bool CompensationActive(const Pass& p) { return p.area.preparation.compensationRadius != 0.0; }

// Runs before any handler, so a handler may overwrite what is set here. Step later replaces
// completionParameter2 with the step of a hole or card.
void Number(Pass& p, int32_t step) {
  p.b.nFlag = 1;
  p.b.nValue = V(p, kIsoElementNumber);
  p.b.hasWords = 1;
  p.b.streamFlag = 1;
  // The key travels with the block's motion: the number the machine has reached.
  p.b.stream.code = p.code;
  p.b.stream.key = DoubleToInt32(V(p, kIsoElementNumber));
  p.b.execution.elementNumber = V(p, kIsoElementNumber);
  p.b.execution.completionCount = DoubleToInt32(V(p, kIsoElementCompletionCount));
  p.b.execution.completionParameter2 = step;
}

void Kind(Pass& p, int16_t kind) { p.b.hasGeometry = kind; }

// Sets both axes whether or not the element flagged them, and clears the completion request.
// Complete must therefore be called after Motion or Arc, never before.
void Motion(Pass& p, int16_t code, double x, double y) {
  Kind(p, kKindMotion);
  p.b.words.motionFlag = 1;
  p.b.words.motionCode = code;
  p.b.axisFlag[0] = p.b.axisFlag[1] = 1;
  p.b.axisValue[0] = x;
  p.b.axisValue[1] = y;
  p.b.execution.completionRequested = 0;
}
void Arc(Pass& p, int16_t code, double x, double y, double i, double j) {
  Motion(p, code, x, y);
  p.b.words.iFlag = p.b.words.jFlag = 1;
  p.b.words.iValue = i;
  p.b.words.jValue = j;
}
// X, Y, (Z) and the arc words of a routing element as they are flagged.
void ElementMove(Pass& p, int16_t code, bool withZ, bool arc) {
  Kind(p, kKindMotion);
  p.b.words.motionFlag = 1;
  p.b.words.motionCode = code;
  for (int axis = 0; axis < (withZ ? 3 : 2); ++axis) {
    // Flag and value lie in pairs: axis 0 uses slots 2 and 3, axis 1 slots 4 and 5, axis 2 slots 6
    // and 7. An axis without its flag stays out of the block.
    if (Flag(p, 2 + 2 * axis)) {
      p.b.axisFlag[axis] = 1;
      p.b.axisValue[axis] = V(p, 3 + 2 * axis);
    }
  }
  if (arc) {
    IsoAddressWords& w = p.b.words;
    const auto word = [&](int at, int16_t& flag, double& value) {
      if (Flag(p, at)) {
        flag = 1;
        value = V(p, at + 1);
      }
    };
    word(8, w.iFlag, w.iValue);
    word(10, w.jFlag, w.jValue);
    word(12, w.kFlag, w.kValue);
    word(14, w.rFlag, w.rValue);
  }
  p.b.execution.completionRequested = 1;
}

void GroupA1(Pass& p, int32_t code) {
  Kind(p, kKindPlain);
  p.b.words.mA1Flag = 1;
  p.b.words.mA1 = code;
}
void GroupA2(Pass& p, int32_t code) {
  Kind(p, kKindPlain);
  p.b.words.mA2Flag = 1;
  p.b.words.mA2 = code;
}
// Takes its two values from the channel's second list, where an earlier profile end or Z-up
// element may have stored them, not from the current element.
void EngageBlock(Pass& p) {
  GroupA1(p, kEngage);
  p.b.eFlag = 1;
  p.b.eValue = p.s.secondList[kEngageValueE];
  p.b.dollarFlag = 1;
  p.b.dollarValue = p.s.secondList[kEngageValueDollar];
}

// Stores the whole element, since the next step works its geometry out again from the same
// numbers.
void Keep(Pass& p, int16_t phase) {
  p.s.pendingPhase = phase;
  p.s.pendingCode = static_cast<int16_t>(p.code);
  p.s.pendingElement = p.e;
}
// Clearing phase and code is enough to end the pending state; pendingElement keeps its old
// contents.
void Done(Pass& p) {
  p.s.pendingPhase = 0;
  p.s.pendingCode = 0;
}

// The output block goes into the held block and comes out cleared but for its N word.
void HoldBlock(Pass& p) {
  p.s.heldBlock = p.b;
  // Read before the clear, so the block that goes out now still has its N. The stream key and
  // completion data stay with the held block and go out with it at Release.
  const double n = p.b.nValue;
  std::memset(&p.b, 0, sizeof p.b);
  p.b.nFlag = 1;
  p.b.nValue = n;
  p.b.streamFlag = 1;
}

// The held block replaces the whole output, including the N word Number has just written, so it
// goes out under the number of the element that made it. The element in hand has produced nothing
// yet and is therefore kept as new.
void Release(Pass& p) {
  p.b = p.s.heldBlock;
  p.s.continuation = 0;
  // The end element stays on the ring and is taken at a later read.
  if (p.code != kElementStreamEnd) Keep(p, kPendingAsNew);
}

// Returns false when the block already has a G40; both callers turn that into a parse error.
bool G40Word(Pass& p) {
  if (p.b.g40 != 0) return false;
  p.b.g40 = 40;
  p.b.g40Present = 1;
  Kind(p, kKindMotion);
  return true;
}

bool RoutingCode(int32_t code) {
  return code == kElementRoutStraight || code == kElementArcG2 || code == kElementArcG3;
}
int16_t RoutingMotion(int32_t code) {
  return code == kElementRoutStraight ? int16_t{1}
         : code == kElementArcG2      ? int16_t{2}
                                      : int16_t{3};
}
// Routing sets the alternation to 1 with the event block and back to 0 with the move. The
// handed-back element thus gets its move instead of a second event, and the next move is due an
// event again.
bool G83EventDue(const Pass& p) {
  return p.s.g83Mode != 0 && p.s.values[14] == 2.0 && p.s.g83Alternation == 0;
}

void ConvertCompOrSetting(Pass& p);

void Continuation(Pass& p) {
  switch (p.s.continuation) {
    case 1:
      // These elements go out ahead of the held move and leave continuation at 1, so several can
      // follow one another. Any other code, G82 included, releases the move first.
      if (p.code == kElementCompLeft || p.code == kElementCompRight || p.code == kElementFeedRate ||
          p.code == kElementG83) {
        ConvertCompOrSetting(p);
        return;
      }
      Release(p);
      return;
    case 2:
      if (RoutingCode(p.code)) {
        if (G83EventDue(p)) {
          p.s.g83Alternation = 1;
          GroupA1(p, kG83Event);
          Keep(p, kPhaseEndThenG0);
          // The motion is encoded as continuation minus 4: an arc G2 stores 6 here, and the next
          // call makes motion code 2 from it.
          p.s.continuation = static_cast<int16_t>(p.code == kElementRoutStraight ? 5
                                                  : p.code == kElementArcG2      ? 6
                                                                                 : 7);
          return;
        }
        p.s.g83Alternation = 0;
        ElementMove(p, RoutingMotion(p.code), false, p.code != kElementRoutStraight);
        // The G40 is still held; state 3 releases it at the next call, after this move.
        p.s.continuation = 3;
        return;
      }
      if (p.code == kElementEndProfile) {
        GroupA1(p, kEndOfCut);
        p.s.firstProfile = 0;
        p.s.engaged = 0;
        Keep(p, kPhaseEndThenG0);
        p.s.continuation = 4;
        return;
      }
      Release(p);
      return;
    case 4:
      Motion(p, 0, V(p, 3), V(p, 5));
      p.b.execution.completionRequested = 1;
      p.s.continuation = 3;
      Keep(p, kPendingAsNew);
      return;
    case 5:
    case 6:
    case 7:
      // Only 5 is a straight move; 6 and 7 also carry the I, J, K and R words.
      ElementMove(p, static_cast<int16_t>(p.s.continuation - 4), false, p.s.continuation != 5);
      p.s.continuation = 3;
      Keep(p, kPendingAsNew);
      return;
    default:  // 3 and anything else: release
      Release(p);
      return;
  }
}

void Routing(Pass& p) {
  if (p.s.routingState != 0) {
    HoldRoutingElement(p.e, p.s);
    // HoldRoutingElement sets the phase and the element but not the code, so it is stored here.
    p.s.pendingCode = static_cast<int16_t>(p.code);
    return;
  }
  // An element with 1 in slot 16 only arms the wait and gives no words. The next routing element
  // is held in state 1 and again in state 2, and is converted once the state is back at 0.
  if (DoubleToInt32(V(p, 16)) == 1) {
    p.s.routingState = 1;
    return;
  }
  if (p.s.engaged == 0) {
    EngageBlock(p);
    Keep(p, 1);
    p.s.engaged = 1;
    // Set to 1 so that the first move after the engage block is not preceded by a G83 event.
    p.s.g83Alternation = 1;
    return;
  }
  if (G83EventDue(p)) {
    p.s.g83Alternation = 1;
    GroupA1(p, kG83Event);
    Keep(p, 1);
    return;
  }
  p.s.g83Alternation = 0;
  Done(p);
  // Z is passed on for straight moves only, and the I, J, K and R words for arcs only.
  ElementMove(p, RoutingMotion(p.code), p.code == kElementRoutStraight,
              p.code != kElementRoutStraight);
  // Without active compensation the move waits, because a G41 or G42 element that follows must
  // come out before it.
  if (!CompensationActive(p)) {
    HoldBlock(p);
    p.s.continuation = 1;
  }
}

// Without compensation the end takes two steps, end of cut and then a held rapid. With
// compensation it takes three: end of cut, rapid, and a G40 in a block of its own.
void EndProfile(Pass& p) {
  const auto finalRapid = [&] {
    Motion(p, 0, V(p, 3), V(p, 5));
    p.b.execution.completionRequested = 1;
    // Stored for the next engage block, which reads both values from the second list.
    if (Flag(p, 6)) {
      p.s.secondList[kEngageValueE] = V(p, 7);
      p.s.secondList[kEngageValueDollar] = V(p, 7);
    }
  };
  switch (p.s.pendingPhase) {
    case 0:
      if (p.s.firstProfile == 0) GroupA1(p, kEndOfCut);
      p.s.firstProfile = 0;
      p.s.engaged = 0;
      Keep(p, CompensationActive(p) ? kPhaseEndThenG0 : int16_t{1});
      return;
    case 1:
      finalRapid();
      HoldBlock(p);
      Done(p);
      p.s.continuation = 1;
      return;
    case kPhaseEndThenG0:
      finalRapid();
      Keep(p, kPhaseG40);
      return;
    default:
      if (!G40Word(p)) p.failed = true;
      Done(p);
      return;
  }
}

// ---- holes and cards ----

struct HoleGeometry {
  double cx;
  double cy;
  double tc;
};
HoleGeometry Centre(const Pass& p) {
  HoleGeometry g{};
  // The axis map counts from 1, so an entry of 0 gives slot -1 and the coordinate falls back to
  // 0.0.
  const int slotX = p.area.axisIndexMap[0] - 1;
  const int slotY = p.area.axisIndexMap[1] - 1;
  g.cx = Flag(p, 2)                            ? V(p, 3)
         : slotX >= 0 && slotX < kHeadAreaAxes ? p.area.programmedPosition[slotX]
                                               : 0.0;
  g.cy = Flag(p, 4)                            ? V(p, 5)
         : slotY >= 0 && slotY < kHeadAreaAxes ? p.area.programmedPosition[slotY]
                                               : 0.0;
  // Slot 17 is doubled before the correction; without its flag 2.0 is used, the same as a slot
  // value of 1.
  const double t = Flag(p, 16) ? 2.0 * V(p, 17) : 2.0;
  g.tc = CorrectChannelValue(t, &p.record);
  return g;
}

void Step(Pass& p, int32_t step, int16_t next) {
  p.b.execution.completionParameter2 = step;
  if (next == 0) {
    Done(p);
  } else {
    Keep(p, next);
  }
}
void Complete(Pass& p) { p.b.execution.completionRequested = 1; }
void EndBlock(Pass& p) {
  GroupA1(p, kEndOfCut);
  p.s.engaged = 0;
  Step(p, 1, 0);
}

// Phases 0 and 1 of every hole and card: the rapid to the start, the engage block. False
// for a later phase.
bool Approach(Pass& p, double x, double y) {
  // Needs phase 99 already turned into 0, as ConvertIsoElement does; otherwise a fresh element
  // would skip its rapid.
  if (p.s.pendingPhase == 0) {
    Motion(p, 0, x, y);
    Step(p, 1, 1);
    return true;
  }
  if (p.s.pendingPhase != 1) return false;
  EngageBlock(p);
  p.s.engaged = 1;
  Step(p, 1, 2);
  return true;
}

// The lead-in and lead-out arcs lie on a circle of radius r centred at cy + r, which touches the
// full circle of radius 2r at its top. With 20 in slot 15 and tc 2, r is 10 - 0.5 = 9.5 and the
// full circle has radius 19. Mirroring swaps the start and exit sides and the arc direction
// together.
void HoleRound(Pass& p, bool mirrored) {
  const HoleGeometry g = Centre(p);
  const double d = V(p, 15);
  const double r = d / 2.0 - g.tc / 4.0;
  const double c = std::cos(std::numbers::pi / 4.0);
  const double s = std::sin(std::numbers::pi / 4.0);
  const double sign = mirrored ? -1.0 : 1.0;
  const int16_t arc = mirrored ? 2 : 3;
  const double sx = g.cx + sign * r * c;
  const double ex = g.cx - sign * r * c;
  const double y = g.cy + r + r * s;
  const double top = g.cy + 2.0 * r;
  const bool secondPass = p.s.values[7] != 0.0;
  if (Approach(p, sx, y)) return;
  switch (p.s.pendingPhase) {
    case 2:
    case 7:
      Arc(p, arc, g.cx, top, g.cx, g.cy + r);
      return Step(p, p.s.pendingPhase == 2 ? 2 : 6, static_cast<int16_t>(p.s.pendingPhase + 1));
    case 3:
    case 8:
      // Start and end are the same point, the top, so this arc is the full circle around the hole
      // centre.
      Arc(p, arc, g.cx, top, g.cx, g.cy);
      return Step(p, p.s.pendingPhase == 3 ? 3 : 7, static_cast<int16_t>(p.s.pendingPhase + 1));
    case 4:
      Arc(p, arc, ex, y, g.cx, g.cy + r);
      if (!secondPass) Complete(p);
      // A second pass goes 4, 6, 7, 8, 9 and then 5, so phase 5 ends the element either way.
      // Completion is requested only on the last arc that is cut.
      return Step(p, 4, secondPass ? int16_t{6} : int16_t{5});
    case 5:
      return EndBlock(p);
    case 6:
      Motion(p, 1, sx, y);
      return Step(p, 5, 7);
    default:  // 9
      Arc(p, arc, ex, y, g.cx, g.cy + r);
      Complete(p);
      return Step(p, 8, 5);
  }
}

void HoleSquare(Pass& p, bool clockwise) {
  const HoleGeometry g = Centre(p);
  const bool square = DoubleToInt32(V(p, 14)) == 1;
  const double sideA = square ? V(p, 15) : V(p, 9);
  const double sideB = square ? V(p, 15) : V(p, 11);
  // Half the side less half of tc: sides of 100 and 60 with tc 2 give a = 49 and b = 29.
  const double a = sideA / 2.0 - g.tc / 2.0;
  const double b = sideB / 2.0 - g.tc / 2.0;
  const double ccw[4][2] = {{-a, b}, {-a, -b}, {a, -b}, {a, b}};
  const double cw[4][2] = {{a, b}, {a, -b}, {-a, -b}, {-a, b}};
  const auto& corners = clockwise ? cw : ccw;
  const bool secondPass = p.s.values[7] != 0.0;
  const int16_t phase = p.s.pendingPhase;
  if (Approach(p, g.cx, g.cy + b / 2.0)) return;
  // Phase 8 closes both variants, which is why the second pass starts at 9 and not at 8.
  if (phase == 8) return EndBlock(p);
  // Phases 2-7 the first pass (steps 2-7), 9-14 the second (steps 8-13).
  const bool second = phase >= 9;
  // Maps both passes onto the same path: phase 10 gives k = 3, the first corner, and reports step
  // 9. k = 2 and k = 7 are the middle of the top side, where the contour opens and closes.
  const int k = second ? phase - 7 : phase;  // 2..7
  const int32_t step = second ? phase - 1 : phase;
  if (k == 2 || k == 7) {
    Motion(p, 1, g.cx, g.cy + b);
  } else {
    Motion(p, 1, g.cx + corners[k - 3][0], g.cy + corners[k - 3][1]);
  }
  if (k != 7) return Step(p, step, static_cast<int16_t>(phase + 1));
  if (second || !secondPass) {
    Complete(p);
    return Step(p, step, 8);
  }
  return Step(p, step, 9);
}

void Card(Pass& p, bool mirrored) {
  const HoleGeometry g = Centre(p);
  // Here half of tc is added, so the path runs outside the card: 50 in slot 15 with tc 2 gives rho
  // = 51.
  const double rho = V(p, 15) + g.tc / 2.0;
  const double c5 = std::cos(5.0 * std::numbers::pi / 180.0);
  const double s5 = std::sin(5.0 * std::numbers::pi / 180.0);
  const double sign = mirrored ? -1.0 : 1.0;
  const int16_t arc = mirrored ? 2 : 3;
  // Unmirrored, the path starts at 175 degrees, runs 10 degrees counter-clockwise to 185, then the
  // remaining 350 back to the start. Mirrored, it starts at 185 and runs clockwise.
  const double px = g.cx - rho * c5;
  const double py = g.cy + sign * rho * s5;
  const double qy = g.cy - sign * rho * s5;
  if (Approach(p, px, py)) return;
  switch (p.s.pendingPhase) {
    case 2:
      Arc(p, arc, px, qy, g.cx, g.cy);
      return Step(p, 2, 3);
    case 3:
      Arc(p, arc, px, py, g.cx, g.cy);
      Complete(p);
      return Step(p, 3, 4);
    default:
      return EndBlock(p);
  }
}

void ConvertCompOrSetting(Pass& p) {
  switch (p.code) {
    case kElementCompLeft:
    case kElementCompRight:
      // With compensation already on, the element adds no words and its block goes out with only
      // what was set before.
      if (CompensationActive(p)) return;
      if (p.b.gCompSide != 0) {
        p.failed = true;
        return;
      }
      p.b.gCompSide = p.code == kElementCompLeft ? int16_t{41} : int16_t{42};
      Kind(p, kKindMotion);
      // The radius is only noted as pending in the head area; compensationRadius, which
      // CompensationActive tests, is not changed here.
      p.area.preparation.pendingRadiusFlag = 1;
      p.area.preparation.pendingRadius = V(p, 2);
      return;
    case kElementFeedRate:
      Kind(p, kKindPlain);
      p.b.words.fFlag = 1;
      p.b.words.fValue = V(p, 2);
      return;
    case kElementG83:
    case kElementG82:
      p.s.g83Mode = p.code == kElementG83 ? 1 : 0;
      GroupA2(p, p.code == kElementG83 ? kG83On : kG83Off);
      p.b.eFlag = 1;
      p.b.eValue = V(p, 2);
      p.s.secondList[kG83ValueA] = V(p, 2);
      p.s.secondList[kG83ValueB] = V(p, 2);
      return;
    default:
      return;
  }
}

void Convert(Pass& p) {
  switch (p.code) {
    case kElementCompOff:
      if (!CompensationActive(p)) return;
      if (!G40Word(p)) {
        p.failed = true;
        return;
      }
      // The G40 waits in state 2, so that a routing element or profile end that comes next goes
      // out before it.
      HoldBlock(p);
      Done(p);
      p.s.continuation = 2;
      return;
    case kElementCompLeft:
    case kElementCompRight:
    case kElementFeedRate:
    case kElementG83:
    case kElementG82:
      return ConvertCompOrSetting(p);
    case kElementZUp:
      Motion(p, 0, V(p, 3), V(p, 5));
      Complete(p);
      if (V(p, 6) != 0.0) {
        p.s.secondList[kEngageValueE] = V(p, 7);
        p.s.secondList[kEngageValueDollar] = V(p, 7);
      }
      return;
    case kElementRoutStraight:
    case kElementArcG2:
    case kElementArcG3:
      return Routing(p);
    case kElementHoleG45:
    case kElementHoleG46:
      return HoleRound(p, p.code == kElementHoleG46);
    case kElementHoleG49:
    case kElementHoleG50:
      return HoleSquare(p, p.code == kElementHoleG50);
    case kElementCardG47:
    case kElementCardG48:
      return Card(p, p.code == kElementCardG48);
    case kElementG11:
      p.s.g11Values[0] = V(p, 2);
      p.s.g11Values[1] = V(p, 3);
      return GroupA2(p, kG11Values);
    case kElementEndProfile:
      return EndProfile(p);
    default:
      return;
  }
}

// A single NaN or infinity in any slot rejects the element, even if its code would not use that
// slot.
bool FiniteElement(const IsoElement& e) {
  for (const double v : e) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

void HoldRoutingElement(const IsoElement& element, IsoStreamChannel& stream) {
  stream.routingState = stream.routingState == 1 ? int16_t{2} : int16_t{0};
  stream.pendingPhase = kPendingAsNew;
  stream.pendingElement = element;
}

int16_t ConvertIsoElement(const IsoElement& element, IsoBlock& block, int16_t head,
                          CommandRecord* channel) {
  IsoParseErrorWord = 0;
  IsoStreamChannel* stream = StreamOf(channel);
  HeadArea* area = GetHeadArea(head);
  // Checked before Pass is built, because building it dereferences both pointers and converts the
  // element code to an integer.
  if (stream == nullptr || area == nullptr || !FiniteElement(element)) {
    IsoParseErrorWord = kParseError;
    return 0;
  }
  Pass p{element, block,
         *stream, *channel->cncChannel,
         *area,   DoubleToInt32(element[kIsoElementCode])};
  // A held block takes precedence over the normal conversion, and pendingPhase is left as it is on
  // this path.
  if (stream->continuation != 0) {
    Number(p, 1);
    Continuation(p);
  } else {
    if (stream->pendingPhase == kPendingAsNew) stream->pendingPhase = 0;
    Number(p, 1);
    SetBlockElementName(p.code, block);
    Convert(p);
  }
  if (p.failed) {
    IsoParseErrorWord = kParseError;
    return 0;
  }
  return 1;
}

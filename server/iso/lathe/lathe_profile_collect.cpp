/*
 * Collects the contour and the stock points of a lathe profile cycle in the head's
 * ProfileCycleBuffer. StartProfileCycleTornio has to come first: it reads depths and allowances
 * from the G64 block and takes a snapshot of plane axes, mirroring and position that the later
 * calls work from. AddProfileElementTornio then appends contour elements, each starting where the
 * one before ended, and AddProfilePointTornio appends stock points with the depths in force at
 * each. Both store mirrored coordinates, and the event functions report the newest entry, so they
 * must run after it was added.
 */
#include "server/iso/lathe/lathe_profile_collect.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_profile_passes.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"

namespace {

// Remembers the first depth of the cycle's mode that is 0 or below, with its block.
void NoteDepth(ProfileCycleBuffer& buf, const IsoBlockTornio& b, bool given, double value) {
  // A depth that was not written is no error, and once one is noted, later ones leave its line and
  // text alone.
  if (!given || value > 0.0 || buf.badDepth != 0) return;
  buf.badDepth = 1;
  buf.badDepthLine = b.lineNumber;
  std::snprintf(buf.badDepthText, sizeof buf.badDepthText, "%s", b.text);
}

// Only the depth the mode uses is judged: in R mode a P of 0 passes unnoticed. Callers must run
// this before mirroring turns the signs, or a good depth on a mirrored axis would be noted as bad.
void NoteModeDepths(ProfileCycleBuffer& buf, const IsoBlockTornio& b) {
  if (buf.mode == static_cast<int16_t>(ProfileMode::R)) {
    NoteDepth(buf, b, b.rPlainFlag != 0, b.rPlainValue);
  } else {
    NoteDepth(buf, b, b.pFlag != 0, b.pValue);
  }
}

// Step 5: the allowances become an offset distance and a shift by the tool's orientation.
void AllowanceGeometry(ProfileCycleBuffer& buf, int16_t orientation) {
  // The allowance of smaller size becomes the offset distance and the difference becomes a shift
  // along one axis. I 0.5 and K 0.2 arrive as -0.5 and -0.2, so d is 0.3; orientation 3 turns them
  // to 0.5 and 0.2, which gives an offset distance of 0.2, a first shift of 0 and a second shift
  // of 0.3.
  const double d = std::fabs(buf.firstAllowance - buf.secondAllowance);
  switch (orientation) {
    case 1:
      buf.firstAllowance = -buf.firstAllowance;
      buf.secondAllowance = -buf.secondAllowance;
      break;
    case 3:
      buf.firstDirection = -1;
      buf.firstAllowance = -buf.firstAllowance;
      buf.secondAllowance = -buf.secondAllowance;
      break;
    case 5:
      buf.firstDirection = -1;
      buf.secondDirection = -1;
      break;
    case 7:
      buf.secondDirection = -1;
      break;
    default:
      // Other orientations leave before the distance and shifts are set, so these keep the values
      // the new buffer came with.
      return;
  }
  if (std::fabs(buf.secondAllowance) >= std::fabs(buf.firstAllowance)) {
    buf.offsetDistance = buf.firstAllowance;
    buf.firstShift = buf.firstDirection * d;
    buf.secondShift = 0.0;
  } else {
    buf.offsetDistance = buf.secondAllowance;
    buf.firstShift = 0.0;
    buf.secondShift = buf.secondDirection * d;
  }
}

// Copies the modal state, so that a plane or mirror change on the head during collection does not
// mix two coordinate senses in one profile. lastValue is seeded with the newest position, which
// makes it the start of the first element.
void TakeSnapshot(ProfileCycleBuffer& buf, const HeadArea& a) {
  ProfileSnapshot& s = buf.snapshot;
  for (int place = 0; place < 3; ++place) {
    s.planeAxis[place] = static_cast<int16_t>(iso_preparation::Mapped(a, place));
  }
  s.preparation = a.preparation;
  for (int k = 0; k < 3; ++k) s.mirror[k] = a.mirror[k];
  s.inchMode = a.inchMode;
  for (int axis = 0; axis < kProfileAxes; ++axis) {
    s.current[axis] = a.newestPreparedPosition[axis];
    s.previous[axis] = a.preparedPosition[axis];
    buf.lastValue[axis] = a.newestPreparedPosition[axis];
    buf.valueBefore[axis] = a.preparedPosition[axis];
  }
}

// Accepts an unmapped plane axis, and axes from 3 up, as not mirrored.
bool Mirrored(const ProfileCycleBuffer& buf, int axis) {
  return axis >= 0 && axis < 3 && buf.snapshot.mirror[axis] != 0;
}

// Reports a stretch between two plane points as a line. The element is local and does not enter
// the profile; axes outside the plane stay 0.
void Post(CommandRecord* command, const ProfileCycleBuffer& buf, const PlanePoint& from,
          const PlanePoint& to, int16_t subtype) {
  MotionElement m{};
  m.kind = static_cast<int16_t>(MotionKind::Line);
  const int first = buf.snapshot.planeAxis[0];
  const int second = buf.snapshot.planeAxis[1];
  m.start[first] = from.p;
  m.start[second] = from.q;
  m.end[first] = to.p;
  m.end[second] = to.q;
  PostProfileEventTornio(command, m, subtype);
}

}  // namespace

ProfileCycleBuffer* StartProfileCycleTornio(const IsoBlockTornio& g64, int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return nullptr;
  ProfileCycleBuffer* buf = NewProfileCycleBuffer(head);
  if (buf == nullptr) return nullptr;
  // 4. Depth and allowances; R wins over P.
  buf->firstAllowance = g64.words.iFlag != 0 ? -g64.words.iValue : 0.0;
  // Both allowance words are stored negated, K 0.2 as -0.2, and a missing word counts as 0.
  buf->secondAllowance = g64.words.kFlag != 0 ? -g64.words.kValue : 0.0;
  buf->firstDirection = 1;
  buf->secondDirection = 1;
  if (g64.pFlag != 0) {
    buf->mode = static_cast<int16_t>(ProfileMode::P);
    buf->depthP = g64.pValue;
  }
  if (g64.rPlainFlag != 0) {
    buf->mode = static_cast<int16_t>(ProfileMode::R);
    buf->depthR = g64.rPlainValue;
  }
  // Needs the mode set above and the signs as written, so it stands between the two depth words
  // and the mirroring.
  NoteModeDepths(*buf, g64);
  // 5. Only a tool with nose data (an orientation) moves the profile by the allowances.
  if (a->toolOrientation != 0) {
    AllowanceGeometry(*buf, a->toolOrientation);
  } else {
    buf->offsetDistance = 0.0;
  }
  // 6. The snapshot; a mirrored plane axis turns the depth that steps along it.
  TakeSnapshot(*buf, *a);
  const int first = buf->snapshot.planeAxis[0];
  const int second = buf->snapshot.planeAxis[1];
  if (Mirrored(*buf, first)) buf->depthR = -buf->depthR;
  if (Mirrored(*buf, second)) buf->depthP = -buf->depthP;
  // Kept in unmirrored coordinates, unlike startPoint: with the first axis mirrored and the head
  // at 40, this holds 40 and startPoint.p holds -40.
  buf->lastPlaneEnd[0] = first >= 0 ? a->newestPreparedPosition[first] : 0.0;
  buf->lastPlaneEnd[1] = second >= 0 ? a->newestPreparedPosition[second] : 0.0;
  // The passes start where the head is, in the mirrored coordinates the elements have.
  buf->startPoint = {buf->lastPlaneEnd[0] * (Mirrored(*buf, first) ? -1.0 : 1.0),
                     buf->lastPlaneEnd[1] * (Mirrored(*buf, second) ? -1.0 : 1.0), 0.0};
  return buf;
}

bool AddProfileElementTornio(const IsoBlockTornio& b, ProfileCycleBuffer& buf) {
  // A full buffer is the one case that returns false, and it leaves the buffer unchanged.
  if (buf.profileCount >= kProfileElements) return false;
  MotionElement& m = buf.profile[buf.profileCount];
  m = MotionElement{};
  ++buf.profileCount;
  for (int axis = 0; axis < kProfileAxes; ++axis) {
    m.axisProgrammed[axis] = b.axisFlag[axis] != 0 ? int16_t{1} : int16_t{0};
    m.end[axis] = b.prepared.target[axis];
    m.start[axis] = buf.lastValue[axis];
    buf.valueBefore[axis] = buf.lastValue[axis];
    // Chains the elements in unmirrored values; the signs are turned further down, in the element
    // only. On a mirrored axis standing at 10 with a target of 25, the element runs from -10 to
    // -25 while lastValue becomes 25.
    buf.lastValue[axis] = m.end[axis];
  }
  m.centre[0] = b.prepared.centre[0];
  m.centre[1] = b.prepared.centre[1];
  // A block without a motion word counts as a line, and so does a code outside 0 to 3.
  const int16_t code = b.words.motionFlag != 0 ? b.words.motionCode : int16_t{1};
  m.kind = code >= 0 && code <= 3 ? code : static_cast<int16_t>(MotionKind::Line);
  const bool arc = m.kind == 2 || m.kind == 3;
  int mirroredPlane = 0;
  for (int axis = 0; axis < 3; ++axis) {
    if (!Mirrored(buf, axis)) continue;
    m.end[axis] = -m.end[axis];
    m.start[axis] = -m.start[axis];
    if (!arc) continue;
    for (int k = 0; k < 2; ++k) {
      // The centre is stored by plane place and not by axis number, so the mirrored axis has to be
      // found in the plane first. A mirrored axis outside the plane changes neither centre nor
      // direction.
      if (buf.snapshot.planeAxis[k] == axis) {
        m.centre[k] = -m.centre[k];
        ++mirroredPlane;
      }
    }
  }
  // One mirrored plane axis reverses the turning sense, so 2 and 3 swap. Two together amount to a
  // half turn, which keeps it.
  if (arc && mirroredPlane == 1) m.kind = m.kind == 2 ? int16_t{3} : int16_t{2};
  return true;
}

// Returns 2 on every path; a full buffer shows in the reader's failed flag instead.
int16_t AddProfilePointTornio(IsoBlockTornio& b, CommandRecord* command) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr) return 2;
  const int16_t head = channel->headNumber;
  HeadArea* a = GetHeadArea(head);
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  if (a == nullptr || buf == nullptr) return 2;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::CollectingStock);
  if (buf->stockCount >= kProfileStockPoints) {
    LogStringResource(MessageId::ElementsLoadError);
    // Frees the cycle that buf belongs to, so buf must not be used after this call.
    FreeProfileCycleTornio(head);
    if (LatheReaderState* reader = LatheReader(head)) reader->failed = 1;
    return 2;
  }
  const int first = buf->snapshot.planeAxis[0];
  const int second = buf->snapshot.planeAxis[1];
  PlanePoint point{first >= 0 ? b.prepared.target[first] : 0.0,
                   second >= 0 ? b.prepared.target[second] : 0.0, 0.0};
  double givenP = b.pValue;
  double givenR = b.rPlainValue;
  NoteModeDepths(*buf, b);
  if (Mirrored(*buf, first)) {
    point.p = -point.p;
    givenR = -givenR;
  }
  if (Mirrored(*buf, second)) {
    point.q = -point.q;
    givenP = -givenP;
  }
  // A depth stays in force until a block writes a new one: P2 on one point and no P on the next
  // stores 2 for both. Before the first such word the depths of the G64 block apply.
  if (b.pFlag != 0) buf->depthP = givenP;
  if (b.rPlainFlag != 0) buf->depthR = givenR;
  const int16_t n = buf->stockCount;
  buf->stock[n] = point;
  buf->pointDepthP[n] = buf->depthP;
  buf->pointDepthR[n] = buf->depthR;
  // Raised before the event is posted, because that function reads the newest point at stockCount
  // - 1.
  ++buf->stockCount;
  PostProfilePointEventTornio(command, b, *buf);
  return 2;
}

void PostProfileElementEventTornio(CommandRecord* command, const IsoBlockTornio& /*block*/,
                                   const ProfileCycleBuffer& buf) {
  if (buf.profileCount <= 0) return;
  const int16_t subtype = buf.profileCount == 1 ? kProfileEventFirstElement : kProfileEventElement;
  PostProfileEventTornio(command, buf.profile[buf.profileCount - 1], subtype);
}

void PostProfilePointEventTornio(CommandRecord* command, const IsoBlockTornio& /*block*/,
                                 const ProfileCycleBuffer& buf) {
  const int16_t n = buf.stockCount;
  if (n <= 0) return;
  const PlanePoint& to = buf.stock[n - 1];
  // The first point has no predecessor and is reported as a line of zero length onto itself.
  const PlanePoint& from = n >= 2 ? buf.stock[n - 2] : to;
  Post(command, buf, from, to, n == 1 ? kProfileEventFirstPoint : kProfileEventPoint);
}

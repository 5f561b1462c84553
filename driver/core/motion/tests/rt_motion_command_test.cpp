// The motion command on a machine brought up through -1 and -2 (R = 10^6, P = 1 ms; type-0
// X, Y, Z with VEL_MAX 60000, ACC_MAX 10, DEC_MAX 2; Z must be referenced before absolute
// moves): refusals leave the core as it was, the jog count follows the live jog blocks, and
// the block header carries what the frame asked for.
#include "driver/core/motion/rt_motion_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_frame_builder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kKindMustReference = 1u << 14;  // KIND_AXIS_0 bit 14

// Point checks answered with one status (points pass with bit 15 for outputs).
class ScriptedPoints final : public RtPointServices {
 public:
  // The constructor puts this object in place of the current point services and keeps the pointer
  // it gets back; the destructor reinstalls that one. An instance therefore has to live no longer
  // than the test body that uses it.
  ScriptedPoints() : replaced_(RtInstallPointServices(this)) {}
  ~ScriptedPoints() override { RtInstallPointServices(replaced_); }
  RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) override {
    checked.push_back(point);
    // The script's status does not change the returned number. Output 5 comes back as 5 with the
    // marker, input 3 as plain 3, so a test can tell from the stored value which direction was
    // asked.
    const uint16_t marked = (direction & kRtPointOutput) != 0 ? kRtPointOutputMarker : 0;
    return RtPointCheck{status, static_cast<uint16_t>(point | marked)};
  }
  void SetBit(uint8_t, uint8_t, uint32_t) override {}
  void ClearBit(uint8_t, uint8_t, uint32_t) override {}
  void ResetOutputs() override {}
  // Public and read on each check, so a test can change the answer between two commands.
  RtPointStatus status = RtPointStatus::kOk;
  std::vector<uint16_t> checked;

 private:
  RtPointServices* replaced_;
};

// Every field a motion command may change, one line each, so that a difference names itself.
std::vector<std::string> Snapshot(RtCoreDescriptor& core) {
  // Values are compared as text, so two NaNs count as equal, and doubles match to the stream's
  // default six significant digits.
  std::vector<std::string> lines;
  auto add = [&](const std::string& name, auto value) {
    std::ostringstream s;
    s << name << '=' << value;
    lines.push_back(s.str());
  };
  const RtConfigRecord& c = *core.config;
  add("owned", c.handleOwnedAxesMask);
  // The int{} around small fields keeps a byte-wide one from being streamed as a character.
  add("jogCount", int{c.jogCount});
  add("state", c.systemState);
  add("useMask", core.motionHandleUseMask);
  add("freeBlocks", core.motionBlocks.freeCount);
  add("freeChunks", core.axisChunks.freeCount);
  add("freeExtras", core.blockExtras.freeCount);
  add("inserted", core.state->insertionQueue.count);
  // Axes not handed out are left out; the second bound keeps the index inside the pool whatever
  // the configuration says.
  for (uint32_t i = 0; i < c.axesHandedOut && i < core.counts.axes; ++i) {
    const RtAxis& a = core.axes[i];
    const std::string p = "axis" + std::to_string(i + 1) + ".";
    add(p + "state", a.stateFlags);
    add(p + "start", a.startFlags);
    add(p + "latch", a.latchFlags);
    add(p + "held", a.heldCommandPosition);
    add(p + "commanded", a.commandedPosition);
    // The owner goes in by its record index, with 0 for none, so that a difference reads as a
    // handle and not as an address.
    add(p + "owner", a.owningHandle != nullptr ? a.owningHandle->header.index : 0);
    add(p + "factor", a.handleSpeedFactor);
    add(p + "references", a.referenceBlocks);
  }
  for (uint32_t i = 0; i < core.counts.motionHandles && i < 64; ++i) {
    // A slot not in use adds no lines. A handle left behind by a refusal shows first in useMask
    // and then in lines of its own. The limit of 64 above keeps the shift inside the 64-bit mask.
    if ((core.motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
    const RtMotionHandle& h = core.motionHandles[i];
    const std::string p = "handle" + std::to_string(i + 1) + ".";
    add(p + "generation", int{h.generation});
    add(p + "flagsA", h.flagsA);
    add(p + "mask", h.axisMask);
    add(p + "speed%", h.speedOverride);
    add(p + "options", h.optionFlags);
    add(p + "queued", h.queuedBlocks);
    add(p + "endCode", h.endCode);
    add(p + "started", int{h.startedBlocks});
    add(p + "overlap", int{h.allowedOverlap});
    add(p + "blendKind", int{h.blendKind});
    add(p + "groupSize", int{h.blendGroupSize});
    add(p + "groupMask", h.blendGroupMask);
    int n = 0;
    // Blocks are listed in queue order from the first one. The cap of 256 ends the walk even if a
    // broken link makes the list circular.
    for (const RtMotionBlock* b = h.firstBlock; b != nullptr && n < 256; b = b->next, ++n) {
      const std::string q = p + "block" + std::to_string(n) + ".";
      add(q + "index", b->header.index);
      for (int w = 0; w < 6; ++w) add(q + "flags" + std::to_string(w + 1), b->flags[w]);
      add(q + "flags7", b->flags7);
      add(q + "holdsJog", int{b->holdsJogCount});
      add(q + "L", b->plannedLength);
      add(q + "v", b->speed);
      add(q + "ve", b->exitSpeed);
      add(q + "vb", b->blendExitSpeed);
      add(q + "vj", b->junctionLimit);
      add(q + "curveFactor", b->curveLengthFactor);
      add(q + "blendKind", int{b->blendKind});
      for (int k = 0; k < 3; ++k) add(q + "blend" + std::to_string(k), b->blendParameters[k]);
      add(q + "repeat", b->repeatCount);
      add(q + "level", int{b->taskLevel});
      int e = 0;
      for (const RtBlockAxisChunk* ch = b->firstChunk; ch != nullptr; ch = ch->next) {
        // A chunk holds up to three entries, and e runs on across chunks: the first entry of the
        // second chunk after a full one is entry3. The test against 3 keeps a wrong used count
        // from reading past the array.
        for (uint8_t k = 0; k < ch->used && k < 3; ++k, ++e) {
          const RtBlockAxisEntry& x = ch->entries[k];
          const std::string r = q + "entry" + std::to_string(e) + ".";
          add(r + "c", x.cosine);
          add(r + "Ts", x.tangents[0]);
          add(r + "Te", x.tangents[1]);
          for (int j = 0; j < 3; ++j) add(r + "a" + std::to_string(j + 1), x.curve[j]);
        }
      }
    }
  }
  return lines;
}

// The first line that differs, or "" when none.
std::string FirstDifference(const std::vector<std::string>& before,
                            const std::vector<std::string>& after) {
  // Pairs are compared before the lengths, so a handle left over in an empty core reads as
  // "useMask=0 -> useMask=1" and not as a mere change in the number of lines.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] != after[i]) return before[i] + " -> " + after[i];
  }
  // Reached when the shared lines agree, so the longer snapshot has extra lines at its end.
  if (before.size() != after.size()) {
    return "lines " + std::to_string(before.size()) + " -> " + std::to_string(after.size());
  }
  return "";
}

// Brings up the three-axis machine and wraps the core calls that need the request lock. The using
// declarations make the inherited accessors public because the lambdas in the refusal table are
// not members and reach the core through a reference to the fixture.
class MotionCommandTest : public SystemCoreTest {
 public:
  using SystemCoreTest::Config;
  using SystemCoreTest::Core;
  using SystemCoreTest::X;
  using SystemCoreTest::Y;

 protected:
  MotionCommandTest() : SystemCoreTest(3) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    const char* names[] = {"X", "Y", "Z"};
    // The order of declaration gives the bits used in the axis masks further down: X is bit 0 and
    // Y is bit 1.
    for (uint16_t i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = names[i];
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.accMax = 10;
      v.decMax = 2;
      if (i == 2) v.kind0 = kKindMustReference;
      DeclareAxis(v);
    }
    // Comes after the declarations, so that the machine is brought up with its axes already known.
    BringUp();
  }

 public:
  // Takes the request lock itself, so a caller must have let go of it first; a spin lock cannot be
  // taken twice by its holder. The answer comes back as the result and also in the frame's status.
  int16_t Entry(RtMotionFrame& frame) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtMotionCommandEntry(Core(), frame);
  }
  // A handle of the test's own: option code (negative none) with its values.
  uint16_t Handle(int16_t optionCode = -1, std::vector<double> values = {}) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtHandleDefinition d;
    d.optionCode = optionCode;
    // Values past the fourth are ignored, and missing ones keep what the definition starts with.
    for (size_t i = 0; i < values.size() && i < 4; ++i) d.optionValues[i] = values[i];
    RtDefineMotionHandle(Core(), d);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. A failure is
    // recorded and the number is still handed back.
    EXPECT_EQ(d.status, RtHandleStatus::kOk);
    return d.handle;
  }
  // Dereferences the lookup directly, so the number must belong to a live handle; a lookup that
  // may fail goes through RtFindMotionHandle and a null check.
  RtMotionHandle& HandleRecord(uint16_t number) { return *RtFindMotionHandle(Core(), number); }
  // A block queued on the handle as a queued block of the core looks (counted, not started).
  RtMotionBlock* QueueBlock(uint16_t handle) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionHandle& h = HandleRecord(handle);
    RtMotionBlock* block = RtTakeMotionBlock(Core(), h);
    // With the pool empty the queued count stays as it was, and the callers assert on the null.
    if (block == nullptr) return nullptr;
    block->handle = &h;
    ++h.queuedBlocks;
    return block;
  }
  // Runs operation -3 to its end and then one more tick. A failing ASSERT in here leaves this
  // helper but not the test that called it, which is also true of ServoOn.
  void Emergency() {
    CommandRecord r = Operation(-3, 5.0);
    RunToEnd(r, 100);
    ASSERT_EQ(r.Pending(), 0);
    ASSERT_EQ(r.Status(), 0);
    ticks_.TickN(1);
  }
  void ServoOn() {
    CommandRecord r = Operation(-2, 5.0);
    RunToEnd(r, 100);
    ASSERT_EQ(r.Pending(), 0);
    ASSERT_EQ(r.Status(), 0);
    ticks_.TickN(1);
  }
};

// ---- refusals -------------------------------------------------------------------------------

struct RefusalCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Expected both as the result of the entry and in the frame's status.
  int16_t status;
  // Prepares the core (before the snapshot) and gives the frame of the refused command.
  std::function<void(MotionCommandTest&, FrameBuilder&)> prepare;
  const char* waitsOn;  // the owners whose steps the case runs through, "" none
};

class MotionCommandRefusals : public MotionCommandTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MotionCommandRefusals, LeaveTheCoreAsItWas) {
  const RefusalCase& c = GetParam();
  if (std::strlen(c.waitsOn) != 0) {
    RecordProperty("waitsOn", c.waitsOn);
  }
  FrameBuilder frame;
  // An ASSERT that fails inside a prepare lambda returns from the lambda alone. The refusal is
  // still tried, and the case counts as failed.
  c.prepare(*this, frame);
  // Kept because the command writes the number of a handle it makes into the frame; after a
  // refusal the frame must show the number it came with.
  const uint16_t handleIn = frame.Frame().handle;
  // Taken after prepare, so that blocks queued, masks set and records removed by the case belong
  // to the state that has to survive.
  const std::vector<std::string> before = Snapshot(Core());
  EXPECT_EQ(Entry(frame), c.status) << c.name << (std::strlen(c.waitsOn) ? " (runs through " : "")
                                    << c.waitsOn << (std::strlen(c.waitsOn) ? ")" : "");
  EXPECT_EQ(frame.Frame().status, c.status);
  // The snapshot includes the free counts of the pools, so a block, chunk or extra record that was
  // taken and not returned fails here even if no handle refers to it.
  EXPECT_EQ(FirstDifference(before, Snapshot(Core())), "") << c.name;
  EXPECT_EQ(frame.Frame().handle, handleIn) << "a handle the command made is gone again";
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

using T = MotionCommandTest;
// A row may change the core freely in its lambda, because each row runs as a test of its own with
// a fresh SetUp.
const RefusalCase kRefusals[] = {
    {"NoEntries", 16, [](T&, FrameBuilder& f) { f.Count(0); }, ""},
    {"EntriesBeyondTheFrame", 16,
     [](T&, FrameBuilder& f) { f.Axis("X", 1).Count(kRtMotionFrameEntries + 1); }, ""},
    {"CircleCentresBeyondTheFrame", 16,
     [](T&, FrameBuilder& f) {
       f.Kind(kRtMotionCircular).Axis("X", 1).Centre(0).Axis("Y", 1).Centre(0);
       // One less than the frame holds, so the count by itself is in range and the refusal has to
       // come from the room the centres need.
       f.Count(kRtMotionFrameEntries - 1);
     },
     ""},
    {"CircleWithOneEntry", 16, [](T&, FrameBuilder& f) { f.Kind(kRtMotionCircular).Axis("X", 1); },
     ""},
    {"NaNSpeed", 16, [](T&, FrameBuilder& f) { f.Axis("X", 1).Speed(kNaN); }, ""},
    {"UnknownNameReleasesTheHandleItMade", 16,
     [](T&, FrameBuilder& f) { f.Axis("X", 1).Axis("Q", 2); }, "targets"},
    {"RepeatedAxis", 16, [](T&, FrameBuilder& f) { f.Axis("X", 1).Axis("X", 2); }, "targets"},
    {"NaNTarget", 16, [](T&, FrameBuilder& f) { f.Axis("X", kNaN); }, "targets"},
    {"HomingWithTwoEntries", 16,
     [](T&, FrameBuilder& f) { f.Kind(kRtMotionHoming).Axis("X", 0).Axis("Y", 0); }, "targets"},
    {"PulseAxisOnACircle", 16,
     [](T& t, FrameBuilder& f) {
       // The circle in the frame is well formed; the bit set on X is what the refusal is about.
       t.X().modeB |= kRtModeBDriveLoop;
       f.Kind(kRtMotionCircular).Axis("X", 1).Centre(0).Axis("Y", 1).Centre(0);
     },
     "targets"},
    {"AbsoluteInterpreterMoveInState7", 12,
     [](T& t, FrameBuilder& f) {
       // It is the absolute target that is refused: jogs by distance are accepted in this state,
       // as the test of the eleventh jog shows.
       t.Config().systemState = 7;
       f.Axis("X", 1);
     },
     ""},
    {"PartialEmergency", 12,
     [](T& t, FrameBuilder& f) {
       t.Config().partialEmergencyMask = 1;
       f.Kind(kRtMotionDistances).Axis("X", 1);
     },
     ""},
    {"SecondBlockOnAHandleWithoutOptions", 15,
     [](T& t, FrameBuilder& f) {
       // A handle without options takes one block. The one queued here fills it, so the move in
       // the frame would be the second.
       const uint16_t h = t.Handle();
       ASSERT_NE(t.QueueBlock(h), nullptr);
       f.Handle(h).Axis("X", 1);
     },
     ""},
    {"LookAheadFull", 57,
     [](T& t, FrameBuilder& f) {
       const uint16_t h = t.Handle(5, {-1, -1, 3, -1});  // look-ahead depth 3
       // Three queued blocks use up the depth of 3, and the fourth one, from the frame, is
       // answered with 57.
       for (int i = 0; i < 3; ++i) ASSERT_NE(t.QueueBlock(h), nullptr);
       f.Handle(h).Kind(kRtMotionQueued).Axis("X", 1);
     },
     ""},
    {"AQueuedBlockWaits", 46,
     [](T& t, FrameBuilder& f) {
       const uint16_t h = t.Handle(0, {1e9, 1, 1, 1});
       RtMotionBlock* b = t.QueueBlock(h);
       ASSERT_NE(b, nullptr);
       // The handle has options and would take another block; the waiting mark on the block
       // already queued is what stops it.
       b->planState |= kRtPlanWaiting;
       f.Handle(h).Kind(kRtMotionQueued).Axis("X", 1);
     },
     ""},
    {"Locked", 59,
     [](T& t, FrameBuilder& f) {
       f.Handle(t.Handle()).Options(kRtMotionHandleLocked).Axis("X", 1);
     },
     ""},
    {"LockedOnANewHandle", 59,
     [](T&, FrameBuilder& f) { f.Options(kRtMotionHandleLocked).Axis("X", 1); }, ""},
    {"StaleHandle", 26,
     [](T& t, FrameBuilder& f) {
       const uint16_t h = t.Handle();
       ASSERT_EQ(RtReleaseMotionHandle(t.Core(), h), RtHandleStatus::kOk);
       // The low byte of a handle number is the slot and the high byte its generation: after
       // 0x0101 is released, the same slot is handed out as 0x0201. The old number then names a
       // slot in use but must still be refused.
       ASSERT_EQ(t.Handle(), (h & 0xFF) | (((h >> 8) + 1) << 8));  // the slot's next owner
       f.Handle(h).Axis("X", 1);
     },
     ""},
    {"AxisOwnedByAnotherHandle", 18,
     [](T& t, FrameBuilder& f) {
       // X joins first (mask, ownership, the lowered speed percentage); then Y is refused.
       RtMotionHandle& other = t.HandleRecord(t.Handle());
       // Bit 1 is Y. It is set in the handle's mask and in the core's mask, the two masks that an
       // accepted move sets for its axes.
       other.axisMask |= 2;
       t.Config().handleOwnedAxesMask |= 2;
       // Makes the join of X visible: without the undo, the handle would keep a speed percentage
       // lowered to 0.5.
       t.X().handleSpeedFactor = 0.5f;
       f.Handle(t.Handle()).Kind(kRtMotionDistances).Axis("X", 1).Axis("Y", 1);
     },
     "targets"},
    {"AxisOwnedByAnotherHandleOnANewHandle", 18,
     [](T& t, FrameBuilder& f) {
       // The same conflict with no handle in the frame, so the undo also has to remove the handle
       // made for the move.
       RtMotionHandle& other = t.HandleRecord(t.Handle());
       other.axisMask |= 2;
       t.Config().handleOwnedAxesMask |= 2;
       f.Kind(kRtMotionDistances).Axis("X", 1).Axis("Y", 1);
     },
     "targets"},
    {"JogOwnedByAnotherHandleGivesItsCountBack", 18,
     [](T& t, FrameBuilder& f) {
       // Here the jogged axis itself, bit 0, belongs to another handle. The jogCount line of the
       // snapshot shows whether the count was given back.
       RtMotionHandle& other = t.HandleRecord(t.Handle());
       other.axisMask |= 1;
       t.Config().handleOwnedAxesMask |= 1;
       f.Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 1);
     },
     "targets"},
    {"TooFewFreeBlocks", 13,
     [](T& t, FrameBuilder& f) {
       // The options let this handle hold many blocks, so the loop can drain the pool down to one.
       const uint16_t h = t.Handle(0, {1e9, 1, 1, 1});
       while (t.Core().motionBlocks.freeCount > 1) ASSERT_NE(t.QueueBlock(h), nullptr);
       // The frame names no handle, so the full queue on the other one plays no part and the
       // answer comes from the pool.
       f.Kind(kRtMotionDistances).Axis("X", 1);
     },
     ""},
    {"TooFewFreeChunks", 13,
     [](T& t, FrameBuilder& f) {
       RtCoreDescriptor& core = t.Core();
       while (core.axisChunks.freeCount > 6) {
         RtBlockAxisChunk* c = core.axisChunks.firstFree;
         // Takes chunks off the front of the free list until six are left. The back link of the
         // new head and the count are kept in step, so that the core still finds a well-formed
         // list.
         core.axisChunks.firstFree = c->next;
         if (c->next != nullptr) c->next->previous = nullptr;
         --core.axisChunks.freeCount;
       }
       f.Kind(kRtMotionDistances).Axis("X", 1);
     },
     ""},
    {"CircleWithoutTwoFreeExtraRecords", 14,
     [](T& t, FrameBuilder& f) {
       RtRecordList<RtBlockExtra>& extras = t.Core().blockExtras;
       // Leaves one record. A circular block takes a single extra record, yet the command wants
       // two free before it starts.
       while (extras.freeCount > 1) {
         extras.firstFree = extras.firstFree->next;
         extras.firstFree->previous = nullptr;
         --extras.freeCount;
       }
       f.Kind(kRtMotionCircular | kRtMotionDistances).Axis("X", 1).Centre(0.5);
       f.Axis("Y", 0).Centre(0);
     },
     "targets"},
    {"StopRequestedWhileIdle", 75,
     [](T&, FrameBuilder& f) {
       // This refusal comes after the targets and geometry steps, when the command has already
       // made its own handle. The next row repeats it with a handle from the test, which has to
       // stay.
       f.Options(kRtMotionStopWhileIdle).Kind(kRtMotionDistances).Axis("X", 1);
     },
     "targets, geometry"},
    {"StopRequestedWhileIdleKeepsAHandleItDidNotMake", 75,
     [](T& t, FrameBuilder& f) {
       f.Handle(t.Handle()).Options(kRtMotionStopWhileIdle).Kind(kRtMotionDistances).Axis("X", 1);
     },
     "targets, geometry"},
    {"AfterEmergency", 32,
     [](T& t, FrameBuilder& f) {
       t.Emergency();
       f.Kind(kRtMotionDistances).Axis("X", 1);
     },
     "targets, geometry"},
    {"UnreferencedAxisMovedAbsolutely", 47, [](T&, FrameBuilder& f) { f.Axis("Z", 1); },
     "targets, geometry"},
    {"ZeroTangentNormKeepsTheFirstBlockAsPlanned", 5,
     [](T& t, FrameBuilder& f) {
       // J < 0: the first block waits for look-ahead, so the corner is smoothed with both.
       const uint16_t h = t.Handle(2, {-1e9, 1, 1, 1});
       // The two moves run 1 forward and 1 back along X, so their directions are opposite and add
       // up to a vector of length zero.
       FrameBuilder first;
       first.Handle(h).Kind(kRtMotionQueued | kRtMotionDistances).Axis("X", 1);
       // The first block must be accepted, since it is then part of the snapshot: its lengths,
       // speeds, flags and curve entries all have to survive the refusal of the second.
       ASSERT_EQ(t.Entry(first), 0) << "the first block";
       f.Handle(h).Kind(kRtMotionQueued | kRtMotionDistances).Axis("X", -1);
     },
     "targets, geometry, planner, curves"},
};

INSTANTIATE_TEST_SUITE_P(Table, MotionCommandRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // Gives names such as
                           // Table/MotionCommandRefusals.LeaveTheCoreAsItWas/NoEntries, so that a
                           // single row can be picked with a filter.
                           return std::string(info.param.name);
                         });

// ---- validation and the handle, without the later steps -------------------------------------

TEST_F(MotionCommandTest, TheHandleNumberGoesBackIntoTheFrameOfAnAcceptedOrLaterRefusedMove) {
  // A move refused after the handle checks keeps the frame's own handle.
  const uint16_t h = Handle();
  FrameBuilder frame;
  // Q is not a declared axis, which is found after the handle has been accepted.
  frame.Handle(h).Kind(kRtMotionDistances).Axis("Q", 1);
  EXPECT_EQ(Entry(frame), 16);
  EXPECT_EQ(frame.Frame().handle, h);
  EXPECT_NE(RtFindMotionHandle(Core(), h), nullptr) << "a handle the command did not make stays";
  EXPECT_EQ(HandleRecord(h).queuedBlocks, 0);
}

TEST_F(MotionCommandTest, TheReserveIsKeptOutsideStates10And7Only) {
  // Two free blocks: outside 10 and 7 one of them is the reserve.
  const uint16_t h = Handle(0, {1e9, 1, 1, 1});
  while (Core().motionBlocks.freeCount > 1) ASSERT_NE(QueueBlock(h), nullptr);
  FrameBuilder frame;
  frame.Kind(kRtMotionDistances).Axis("X", 1);
  EXPECT_EQ(Entry(frame), 13);
  Config().systemState = 7;
  // A new frame, because the refused command has written its status into the first one.
  FrameBuilder held;
  held.Kind(kRtMotionDistances).Axis("X", 1);
  // Checks for any answer but 13, since this test is about the reserve and not about what later
  // steps make of the move.
  EXPECT_NE(Entry(held), 13) << "in state 7 the last block may be used";
}

// ---- finish ---------------------------------------------------------------------------------

TEST_F(MotionCommandTest, AnAcceptedMoveOwnsItsAxesAndLowersTheSpeedPercentageOnce) {
  X().handleSpeedFactor = 0.5f;
  FrameBuilder frame;
  frame.Kind(kRtMotionDistances).Axis("X", 0.001);
  ASSERT_EQ(Entry(frame), 0) << "(runs through targets, geometry, planner)";
  // The frame went in without a handle, so the number found in it is that of the handle the
  // command made.
  RtMotionHandle* h = RtFindMotionHandle(Core(), frame.Frame().handle);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->queuedBlocks, 1);
  EXPECT_EQ(h->axisMask, 1u);
  EXPECT_EQ(Config().handleOwnedAxesMask, 1u);
  EXPECT_EQ(X().owningHandle, h);
  EXPECT_EQ(Y().owningHandle, nullptr);
  // Multiplying the factor in twice would give 0.25 here.
  EXPECT_FLOAT_EQ(h->speedOverride, 0.5f);
  EXPECT_EQ(h->endCode & 1u, 1u);
  ASSERT_NE(h->lastBlock, nullptr);
  EXPECT_EQ(h->lastBlock->holdsJogCount, 0);
  // Bit 14 of this word marks a block that did not come through the interpreter's entry; the
  // header test below sets interpreterEntry to false and finds it set.
  EXPECT_EQ(h->lastBlock->flags[3] & (1u << 14), 0u) << "the interpreter's block";
}

TEST_F(MotionCommandTest, AMoveNotQueuedBehindOptionsClosesTheQueue) {
  const uint16_t handle = Handle(0, {1e9, 1, 1, 1});
  FrameBuilder frame;
  // The kind lacks kRtMotionQueued. That is why the handle loses its options mark and the block is
  // flagged as the last one, although the handle was defined with options.
  frame.Handle(handle).Kind(kRtMotionDistances).Axis("X", 0.001);
  ASSERT_EQ(Entry(frame), 0) << "(runs through targets, geometry, planner)";
  RtMotionHandle& h = HandleRecord(handle);
  EXPECT_EQ(h.optionFlags & kRtOptionsGiven, 0) << "the handle goes when its queue drains";
  ASSERT_NE(h.lastBlock, nullptr);
  EXPECT_NE(h.lastBlock->flags[0] & kRtBlockLast, 0);
}

TEST_F(MotionCommandTest, AJogBlockThePlannerFreesAtOnceGivesItsCountBack) {
  // Option bit 4 alone (a fired condition): the planner counts the block and frees it
  // instead of running it.
  const uint16_t handle = Handle(5, {0, -1, -1, -1});
  HandleRecord(handle).optionFlags =
      static_cast<uint16_t>(HandleRecord(handle).optionFlags & ~kRtBlendingOff5);
  // Starts at 0 so that the -1 found afterwards must have been written by the command.
  int16_t word = 0;
  FrameBuilder jog;
  jog.Handle(handle).Word(&word).Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 0.001);
  // Read before the entry, so that an equal count afterwards shows that the block was taken and
  // returned within the one call.
  const uint16_t freeBlocks = Core().motionBlocks.freeCount;
  ASSERT_EQ(Entry(jog), 0) << "(runs through targets, geometry, planner)";
  EXPECT_EQ(word, -1);
  EXPECT_EQ(HandleRecord(handle).firstBlock, nullptr);
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBlocks);
  // The move was accepted, so no refusal undid the count: freeing the block gave it back.
  EXPECT_EQ(Config().jogCount, 0);
}

// ---- the block header -----------------------------------------------------------------------

class AppendBlockTest : public MotionCommandTest {
 protected:
  // Sets up by hand what the command's earlier steps would pass on, so that RtAppendMotionBlock
  // can be tested alone. The tests fill frame_ and change the marks in build_ before they call
  // Append.
  void SetUp() override {
    MotionCommandTest::SetUp();
    handle_ = Handle(0, {1e9, 1, 1, 1});  // with options: it lives on when its queue drains
    build_.core = &Core();
    // Points at the fixture's own frame, so anything a test sets through frame_ later is seen by
    // the next Append.
    build_.frame = &frame_.Frame();
    build_.handle = &HandleRecord(handle_);
    build_.interpreterEntry = true;
  }
  RtMotionBlock* Append() {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // A null result is explained by the error word, so it is cleared first; otherwise the number
    // of an earlier refusal could pass for the new one.
    Config().errorWord = 0;
    return RtAppendMotionBlock(build_);
  }
  void FreeBuilt() {
    // Plays the part of the command's undo. Append can return null and still leave a taken block
    // in build_.block, so that pointer decides and not the result. It is cleared after the free,
    // which makes a second call do nothing.
    if (build_.block == nullptr) return;
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtFreeMotionBlock(Core(), *build_.block);
    build_.block = nullptr;
  }
  uint16_t handle_ = 0;
  FrameBuilder frame_;
  RtMotionBuild build_;
};

TEST_F(AppendBlockTest, TheHeaderCarriesTheFramesKindAndTheCollectedMarks) {
  int16_t word = 0;
  frame_.Word(&word)
      .Kind(kRtMotionQueued | kRtMotionDistances | kRtMotionIncremental | kRtMotionCode28 |
            kRtMotionWaitBeforeStart)
      .Options(kRtMotionMachineFrame)
      .Axis("X", 1);
  // These three marks are what the earlier checks would have collected from the axes and the entry
  // point.
  build_.pulse = true;
  build_.notCommanding = true;
  build_.interpreterEntry = false;
  const uint16_t freeBefore = Core().motionBlocks.freeCount;
  RtMotionBlock* b = Append();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(build_.block, b);
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBefore - 1);
  EXPECT_EQ(HandleRecord(handle_).lastBlock, b);
  EXPECT_EQ(HandleRecord(handle_).queuedBlocks, 1);
  EXPECT_EQ(b->handle, &HandleRecord(handle_));
  EXPECT_EQ(b->header.kind, 3);
  EXPECT_EQ(b->statusWord, &word);
  // The flag words are compared whole, so a bit too many fails just like a missing one; flags[3],
  // for example, has to be exactly 0x4110.
  EXPECT_EQ(b->flags[0], (1u << 1) | (1u << 3));
  EXPECT_EQ(b->flags[1], 1u << 5) << "pulse; no virtual axes, so no interpolated-virtual bit";
  EXPECT_EQ(b->flags[3], (1u << 4) | (1u << 8) | (1u << 14));
  EXPECT_EQ(b->flags[5], (1u << 6) | (1u << 14));
  EXPECT_EQ(b->flagDword, 1u);
  EXPECT_EQ(b->pathKind, 11);
  EXPECT_EQ(b->taskLevel, 0);
  EXPECT_EQ(b->blockKind, 0);
  EXPECT_EQ(b->extra, nullptr);
  EXPECT_EQ(b->endOutputPoint, 0u);
  FreeBuilt();
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBefore);
}

TEST_F(AppendBlockTest, ATakenBlockStartsClean) {
  // The next free block, left dirty by an earlier life.
  RtMotionBlock* dirty = Core().motionBlocks.firstFree;
  ASSERT_NE(dirty, nullptr);
  // Each value is nonzero, so the zeros expected below prove that the fields were cleared when the
  // block was taken. The head of the free list is the next block handed out, which the test
  // confirms before it reads them.
  dirty->flags[2] = 0xFFFF;
  dirty->exitSpeed = 7;
  dirty->referenceKind = 6;
  dirty->plannedLength = 3;
  frame_.Kind(kRtMotionHoming).Axis("X", 0);
  RtMotionBlock* b = Append();
  ASSERT_EQ(b, dirty);
  EXPECT_EQ(b->flags[0], 1u << 4);
  EXPECT_EQ(b->flags[2], 0u);
  EXPECT_EQ(b->flags[3], 0u) << "interpreter entry";
  EXPECT_EQ(b->taskLevel, LevelNumber(RtLevel::kCondition)) << "homing runs on level 10 too";
  EXPECT_EQ(b->exitSpeed, 0.0f);
  EXPECT_EQ(b->referenceKind, 0);
  EXPECT_EQ(b->plannedLength, 0.0);
  FreeBuilt();
}

TEST_F(AppendBlockTest, CircularBlocksTakeAnExtraRecordOr14) {
  frame_.Kind(kRtMotionCircular).Axis("X", 1).Centre(0).Axis("Y", 1).Centre(0);
  RtMotionBlock* b = Append();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->extra, nullptr);
  EXPECT_EQ(b->pathKind, 0);
  // Read while the block still holds its extra record, so freeing the block must raise the count
  // by one.
  const uint16_t extrasTaken = Core().blockExtras.freeCount;
  FreeBuilt();
  EXPECT_EQ(Core().blockExtras.freeCount, extrasTaken + 1) << "freed with its block";

  RtRecordList<RtBlockExtra>& extras = Core().blockExtras;
  // Copying the list saves its two ends and its count; the records stay linked among themselves.
  // Emptying it this way and copying it back needs no record to be moved.
  const RtRecordList<RtBlockExtra> saved = extras;
  extras.firstFree = extras.lastFree = nullptr;
  extras.freeCount = 0;
  EXPECT_EQ(Append(), nullptr);
  EXPECT_EQ(Config().errorWord, 14);
  ASSERT_NE(build_.block, nullptr) << "taken; the command's undo frees it";
  // Freed before the saved list is put back. The block got no extra record, so nothing is returned
  // to the emptied list and then lost in the copy.
  FreeBuilt();
  extras = saved;
}

TEST_F(AppendBlockTest, TheReferenceAxisMustBeADefinedPhysicalAxis) {
  frame_.Options(kRtMotionReference6).Axis("X", 1);
  // The name field is compared as eight bytes, so the copy includes the zero padding after the
  // letter.
  std::memcpy(frame_.Frame().reference.name, "Y\0\0\0\0\0\0\0", 8);
  frame_.Frame().reference.value = 2.5;
  RtMotionBlock* b = Append();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->referenceKind, 6);
  EXPECT_EQ(b->referenceAxis, &Y());
  // With R = 10^6 the reference value 2.5 becomes 2500000, and the axis offset is added to it.
  EXPECT_DOUBLE_EQ(b->referencePosition, 2.5e6 + Y().offset);
  EXPECT_NE(b->flags[3] & (1u << 9), 0u) << "a reference block";
  FreeBuilt();

  std::memcpy(frame_.Frame().reference.name, "Q\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(Append(), nullptr);
  EXPECT_EQ(Config().errorWord, 2);
  // The refusal may leave a block in build_.block; this returns it if so.
  FreeBuilt();
}

TEST_F(AppendBlockTest, PointsAreCheckedWith36And37) {
  ScriptedPoints points;
  frame_.Kind(kRtMotionWaitsCondition).Axis("X", 1);
  frame_.Frame().endPoint = 5;
  frame_.Frame().endPolarity = 1;
  frame_.Frame().point = 3;
  frame_.Frame().polarity = 1;
  const uint16_t freeBefore = Core().motionBlocks.freeCount;
  // Out of range must give 36 and not declared 37, so both are tried on the end output.
  points.status = RtPointStatus::kPointOutOfRange;
  EXPECT_EQ(Append(), nullptr);
  EXPECT_EQ(Config().errorWord, 36);
  EXPECT_EQ(build_.block, nullptr) << "the end output is checked before a block is taken";
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBefore);
  points.status = RtPointStatus::kPointNotDeclared;
  EXPECT_EQ(Append(), nullptr);
  EXPECT_EQ(Config().errorWord, 37);
  FreeBuilt();
  points.status = RtPointStatus::kOk;
  // The two refused attempts each recorded the end output, so the list is emptied to show the
  // order of a single pass.
  points.checked.clear();
  RtMotionBlock* b = Append();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(points.checked, (std::vector<uint16_t>{5, 3})) << "end output, then the input";
  // The block keeps the number as the check returned it, with the marker for an output; the input
  // point below is kept without one.
  EXPECT_EQ(b->endOutputPoint, 5u | kRtPointOutputMarker);
  EXPECT_EQ(b->endOutputPolarity, 1);
  EXPECT_EQ(b->conditionPoint, 3u);
  EXPECT_EQ(b->conditionFlags & 1u, 1u) << "active high";
  EXPECT_EQ(b->taskLevel, LevelNumber(RtLevel::kCondition));
  FreeBuilt();
  // A refused input point leaves the taken block to the command's undo.
  points.status = RtPointStatus::kPointNotDeclared;
  // With 0 no end output is checked. The refusal then falls on the input point, which is looked at
  // after the block has been taken.
  frame_.Frame().endPoint = 0;
  EXPECT_EQ(Append(), nullptr);
  EXPECT_EQ(Config().errorWord, 37);
  EXPECT_NE(build_.block, nullptr);
  FreeBuilt();
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBefore);
}

// ---- the jog count --------------------------------------------------------------------------

TEST_F(AppendBlockTest, AJogBlockHoldsTheCountUntilItIsFreed) {
  frame_.Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 1);
  // The 4 already includes this jog, since jogCounted says it has been counted. Append must hand
  // the count over to the block and not add to it: 4 stays 4, and the free makes it 3.
  Config().jogCount = 4;
  build_.jogCounted = true;  // as the check of the moved axes leaves it
  RtMotionBlock* b = Append();
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(build_.jogCounted) << "the block holds it now";
  EXPECT_EQ(Config().jogCount, 4);
  FreeBuilt();
  EXPECT_EQ(Config().jogCount, 3);
  // A block freed again later (reused without the mark) gives nothing back.
  frame_.Frame().kind = kRtMotionDistances;
  ASSERT_NE(Append(), nullptr);
  FreeBuilt();
  EXPECT_EQ(Config().jogCount, 3);
}

TEST_F(MotionCommandTest, TheEleventhLiveJogAnswers17AndAFreedJogMakesRoom) {
  // Jogs of a held machine (state 7) register no axes, so ten handles can jog X and Y.
  Config().systemState = 7;
  std::vector<RtMotionBlock*> jogs;
  for (int i = 0; i < 10; ++i) {
    FrameBuilder jog;
    jog.Kind(kRtMotionJog | kRtMotionDistances).Axis(i % 2 == 0 ? "X" : "Y", 0.001);
    ASSERT_EQ(Entry(jog), 0) << "jog " << i << " (runs through targets, geometry, planner)";
    RtMotionHandle* h = RtFindMotionHandle(Core(), jog.Frame().handle);
    ASSERT_NE(h, nullptr);
    // The handle is new and has one block, so its last block is the jog itself.
    jogs.push_back(h->lastBlock);
  }
  EXPECT_EQ(Config().handleOwnedAxesMask, 0u);
  EXPECT_EQ(Config().jogCount, 10);
  // Taken with ten jogs live, so the refused eleventh must leave the count at 10 and their blocks
  // untouched.
  const std::vector<std::string> before = Snapshot(Core());
  FrameBuilder eleventh;
  eleventh.Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 0.001);
  EXPECT_EQ(Entry(eleventh), 17);
  EXPECT_EQ(FirstDifference(before, Snapshot(Core())), "");
  {
    // The braces end the lock before the next Entry, which takes it again.
    wdm::SpinLockGuard lock(CoreRequestLock);
    ASSERT_NE(jogs[0], nullptr);
    RtFreeMotionBlock(Core(), *jogs[0]);
  }
  EXPECT_EQ(Config().jogCount, 9);
  FrameBuilder next;
  next.Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 0.001);
  EXPECT_EQ(Entry(next), 0);
  EXPECT_EQ(Config().jogCount, 10);
}

TEST_F(MotionCommandTest, RefusedJogsLeaveTheCountAsItWas) {
  Emergency();
  // Starting from a nonzero count shows an error either way: giving back too much would lower it,
  // and a count kept by each refusal would climb from 3 to the limit of ten after seven of them.
  Config().jogCount = 3;
  for (int i = 0; i < 20; ++i) {
    FrameBuilder jog;
    jog.Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 0.001);
    EXPECT_EQ(Entry(jog), 32) << i << " (runs through targets, geometry)";
  }
  EXPECT_EQ(Config().jogCount, 3);
}

TEST_F(MotionCommandTest, AfterEmergencyMovesAnswer32UntilServoOnAgain) {
  Emergency();
  FrameBuilder refused;
  refused.Kind(kRtMotionDistances).Axis("X", 0.001);
  EXPECT_EQ(Entry(refused), 32) << "(runs through targets, geometry)";
  ServoOn();
  // The same move as the refused one, so the new answer comes from the servo-on in between.
  FrameBuilder again;
  again.Kind(kRtMotionDistances).Axis("X", 0.001);
  EXPECT_EQ(Entry(again), 0) << "(runs through targets, geometry, planner)";
}

}  // namespace
}  // namespace core_testing

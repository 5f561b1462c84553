// Kinematic groups on a running core, sent as the server sends them: five type-0 axes X, Y,
// Z, A and B (A and B rotary) on axis models that step after every tick. Groups are defined,
// set and read (14/0x61, 14/0x60, 13/0x60); an active group turns a code 5 at the tool tip
// into the moves of its axes, and its axes read their tool-tip coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/frame/rt_kinematic_groups.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/queue_inspector.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "driver/entry/axis_model_core.h"
#include "platform/wdm/locks.h"
#include "sim/axis_model.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::MotionRecord;

constexpr int16_t kId = 9;
// Counts per program unit. A parameter sent as 2.5 is stored as 2.5e6, so the tests divide
// positions by R before they compare them with program values.
constexpr double R = 1e6;
constexpr uint32_t kKp = 0x36, kVff = 0x5E, kStep = 0x96;  // -12 offsets of KP, VFF, STEP
constexpr uint32_t kRotary = 1u << 3;                      // KIND_AXIS_1: a rotary axis
// A tenth of the feed 6000 that the moves below ask for. The last test needs this gap: a tool-tip
// move that falls on Y has to be slowed by the axis limit, not by the feed.
constexpr double kYSpeed = 600;  // mm/min: Y is the slow axis of the group
constexpr const char* kNames[5] = {"X", "Y", "Z", "A", "B"};

using Entries = std::vector<std::pair<std::string, double>>;

// Time stands still between calls to Tick, so a test can send a request, look into the core's
// groups and axes directly, and then let time go on. Group requests are sent once through Send,
// while moves are sent again until they stop being pending.
class KinematicGroups : public core_testing::SystemCoreTest {
 protected:
  KinematicGroups() : SystemCoreTest(5) {}

  void SetUp() override {
    SystemCoreTest::SetUp();
    // A failed assertion in the base SetUp leaves that function alone, so without this return the
    // loop would declare axes on a core that did not come up.
    if (HasFatalFailure()) return;
    for (uint16_t i = 0; i < 5; ++i) {
      AxisValues v;
      v.name = kNames[i];
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.negativeTravel = -500;
      // Indices 3 and 4 are A and B.
      if (i >= 3) v.kind1 = kRotary;
      if (i == 1) v.velMax = kYSpeed;
      CommandRecord r = core_testing::AxisRecord(v);
      // Set by raw offset on the finished record. A step of 1e-5 unit times R = 1e6 gives the 10
      // counts.
      r.Set<double>(kStep, 1e-5);  // 10 counts a device count: fast moves stay in 16 bits
      r.Set<double>(kKp, 50.0).Set<double>(kVff, 100.0);  // the loops close on the models
      DeclareAxis(r, kNames[i]);
    }
  }

  // The core ticks first and the models step on what that tick left, so the core meets their
  // answer in the next tick at the earliest.
  void Tick() {
    ticks_.TickN(1);
    // Taken after TickN has returned and held to the end of the function, so it covers the model
    // step and not the core's tick.
    wdm::SpinLockGuard lock(CoreRequestLock);
    sim::StepAxisModels({&board_});
  }
  // Sends r again after each tick while it is pending; the ticks it took.
  int Run(CommandRecord& r, int ticks) {
    r.Send();
    int n = 0;
    // The bound keeps a stuck move from hanging the test. A record that is still pending then is
    // left for the caller to find, as Move does with its first assertion; a request answered at
    // once returns 0 ticks.
    while (r.Pending() != 0 && n < ticks) {
      Tick();
      ++n;
      r.Send();
    }
    return n;
  }
  // The assertions leave just this helper, so a test has to ask HasFatalFailure before it goes on.
  void Move(const std::vector<core_testing::MotionEntry>& entries) {
    CommandRecord r = MotionRecord(5, kId, 6000, entries);
    Run(r, 20000);
    ASSERT_EQ(r.Pending(), 0);
    ASSERT_EQ(r.Status(), 0);
    for (int i = 0; i < 50; ++i) Tick();  // the models settle
  }

  // The record has 15 bytes of header, with the entry count at 12 and the sub code at 14, and 16
  // bytes for an entry: five entries make 15 + 80 = 95 bytes. The count follows the list, so a
  // request with too few values still reaches the core as a well-formed record.
  static CommandRecord Request(int16_t code, uint8_t sub, const Entries& entries) {
    CommandRecord r(code, kId, 15 + 16 * static_cast<uint32_t>(entries.size()));
    r.Set<uint16_t>(12, static_cast<uint16_t>(entries.size())).Set<uint8_t>(14, sub);
    for (size_t i = 0; i < entries.size(); ++i) {
      r.Entry(static_cast<int>(i), entries[i].first, entries[i].second);
    }
    return r;
  }
  // Returns the status right after one send, with no tick between. That suits requests the core
  // answers at once, not moves.
  int16_t Send(int16_t code, uint8_t sub, const Entries& entries) {
    CommandRecord r = Request(code, sub, entries);
    r.Send();
    return r.Status();
  }
  // The first value carries the group in its last two digits and the mode in its hundreds: 203 is
  // mode 2 of group 3, and 1 is mode 0 of group 1.
  int16_t Define(double first) {
    return Send(14, 0x61, {{"X", first}, {"Y", 0}, {"Z", 0}, {"A", 0}, {"B", 0}});
  }
  // The three values count by their order, but their names must still be those of an axis, hence X
  // three times. Parameter 0 switches the group on or off; parameter 3 lands in parameters[2].
  int16_t Set(double group, double parameter, double value) {
    return Send(14, 0x60, {{"X", group}, {"X", parameter}, {"X", value}});
  }
  // The -7 is a marker that no test here expects, so an entry the core left unwritten shows up.
  // The status check is an EXPECT because an ASSERT cannot stand in a function that returns a
  // value.
  double Register(uint8_t code, const std::string& name) {
    CommandRecord r = Request(13, code, {{name, -7}});
    r.Send();
    EXPECT_EQ(r.Status(), 0) << "register " << int(code) << " of " << name;
    return r.EntryValue(0);
  }
  // Groups count from 1 as in the requests, so Group(3) is element 2, while Axis counts from 0
  // through kNames.
  RtKinematicGroup& Group(int n) { return Core().kinematicGroups[n - 1]; }
  RtAxis& Axis(int i) { return core_testing::AxisNamed(Core(), kNames[i]); }

  sim::AxisModelBoard board_{1, 5, sim::AxisModelParameters{}, 1.0};
};

TEST_F(KinematicGroups, DefinitionsTakeTheGroupFromTheFirstValueAndTheModeFromItsHundreds) {
  ASSERT_EQ(Define(203), 0);
  EXPECT_EQ(Group(3).flags, uint32_t{kRtGroupDefined}) << "mode 2: the program is not framed";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Group(3).axes[i], &Axis(i)) << kNames[i];
  for (int g : {1, 2, 4}) EXPECT_EQ(Group(g).flags, 0u) << g;
  ASSERT_EQ(Define(101), 0);
  EXPECT_EQ(Group(1).flags, uint32_t{kRtGroupDefined | kRtGroupTransformProgram});
  // X now stands first in group 1 and in group 3. Naming the axes at the positions they already
  // hold is no conflict, unlike the swap of X and Y in the next test.
  ASSERT_EQ(Define(203), 0) << "the same axes again";
}

TEST_F(KinematicGroups, BadRequestsAnswerTheirCodeAndChangeNoGroup) {
  // Gives group 1 axes and a nonzero parameter, so a refused request that still wrote or cleared
  // something would change bytes.
  ASSERT_EQ(Define(1), 0);
  ASSERT_EQ(Set(1, 3, 2.5), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the table, 1 answers a group that cannot be used, 2 a wrong count, name or position, 4 a
  // parameter number out of range and 16 a value that is not finite. The definition with 100 is
  // mode 1 of group 0.
  struct Case {
    const char* what;
    int16_t code;
    uint8_t sub;
    Entries entries;
    int16_t status;
  } cases[] = {
      {"define group 5", 14, 0x61, {{"X", 5}, {"Y", 0}, {"Z", 0}, {"A", 0}, {"B", 0}}, 1},
      {"define group 0", 14, 0x61, {{"X", 100}, {"Y", 0}, {"Z", 0}, {"A", 0}, {"B", 0}}, 1},
      {"define with four", 14, 0x61, {{"X", 2}, {"Y", 0}, {"Z", 0}, {"A", 0}}, 2},
      {"define a name that is no axis",
       14,
       0x61,
       {{"X", 2}, {"Y", 0}, {"Q", 0}, {"A", 0}, {"B", 0}},
       2},
      {"define a taken position", 14, 0x61, {{"Y", 1}, {"X", 0}, {"Z", 0}, {"A", 0}, {"B", 0}}, 2},
      {"define NaN", 14, 0x61, {{"X", 2}, {"Y", nan}, {"Z", 0}, {"A", 0}, {"B", 0}}, 16},
      {"set group 0", 14, 0x60, {{"X", 0}, {"X", 3}, {"X", 1}}, 1},
      {"set group 5", 14, 0x60, {{"X", 5}, {"X", 3}, {"X", 1}}, 1},
      {"switch a group never defined", 14, 0x60, {{"X", 2}, {"X", 0}, {"X", 1}}, 1},
      {"set parameter 51", 14, 0x60, {{"X", 1}, {"X", 51}, {"X", 1}}, 4},
      {"set with two", 14, 0x60, {{"X", 1}, {"X", 3}}, 2},
      {"set a name that is no axis", 14, 0x60, {{"X", 1}, {"Q", 3}, {"X", 1}}, 2},
      {"set infinity", 14, 0x60, {{"X", 1}, {"X", 3}, {"X", inf}}, 16},
      {"set NaN parameter", 14, 0x60, {{"X", 1}, {"X", nan}, {"X", 1}}, 16},
      {"read seven",
       13,
       0x60,
       {{"X", 0}, {"X", 0}, {"X", 0}, {"X", 0}, {"X", 0}, {"X", 0}, {"X", 0}},
       2},
      {"read a name that is no axis", 13, 0x60, {{"Q", 0}}, 2},
  };
  for (const Case& c : cases) {
    // The copy spans all groups, so a write to the wrong one is caught too, and it is taken anew
    // for every case so that a change is blamed on the request that made it.
    std::vector<uint8_t> before(sizeof(RtKinematicGroup) * kRtGroupCount);
    std::memcpy(before.data(), Core().kinematicGroups, before.size());
    EXPECT_EQ(Send(c.code, c.sub, c.entries), c.status) << c.what;
    EXPECT_EQ(std::memcmp(before.data(), Core().kinematicGroups, before.size()), 0) << c.what;
  }
  EXPECT_DOUBLE_EQ(Group(1).parameters[2], 2.5 * R) << "parameter 3 in counts";
}

TEST_F(KinematicGroups, AnAxisOfNoGroupReads1e30AndAnActiveGroupsAxisItsValue) {
  CommandRecord r = Request(13, 0x60, {{"X", 0}});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_EQ(r.EntryValue(0), 1e30) << "defined nowhere";
  ASSERT_EQ(Define(1), 0);
  r.Send();
  EXPECT_EQ(r.EntryValue(0), 1e30) << "defined, not active";
  ASSERT_EQ(Set(1, 0, 1), 0);
  EXPECT_EQ(Axis(0).kinematicGroup, &Group(1));
  // Planted by hand with no tick before the read, so the answer can be traced to this cell: 4e6
  // counts come back as 4.0.
  Group(1).values[kRtGroupCommanded][0] = 4.0 * R;
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_DOUBLE_EQ(r.EntryValue(0), 4.0);
  // Switching off cuts the link from the axis to the group but keeps the definition.
  ASSERT_EQ(Set(1, 0, 0), 0);
  EXPECT_EQ(Axis(0).kinematicGroup, nullptr);
  EXPECT_EQ(Group(1).flags, uint32_t{kRtGroupDefined}) << "switched off";
}

TEST_F(KinematicGroups, ACode5AtTheToolTipOfATurnedHeadMovesTheGroupsAxesWithinTheirLimits) {
  BringUp();
  if (HasFatalFailure()) return;
  // B turns while no group is defined, so this is a plain axis move.
  Move({{"B", 90}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Define(1), 0);
  ASSERT_EQ(Set(1, 8, 100), 0) << "tool vector (0, 0, 100)";
  ASSERT_EQ(Set(1, 0, 1), 0) << "on, the program not framed";
  for (int i = 0; i < 3; ++i) Tick();
  const RtKinematicGroup& g = Group(1);
  ASSERT_EQ(g.flags & (kRtGroupTipComputed | kRtGroupActualComplete),
            uint32_t{kRtGroupTipComputed | kRtGroupActualComplete});
  // The tool tip hangs 100 below the head: its z reads -100 while the Z axis stands at 0.
  EXPECT_NEAR(Register(1, "Z"), -100.0, 1e-3);
  EXPECT_NEAR(Register(2, "Z"), -100.0, 1e-9);
  EXPECT_NEAR(Register(2, "B"), 90.0, 1e-9);

  CommandRecord line = MotionRecord(5, kId, 6000, {{"X", 10}});
  line.Send();
  ASSERT_EQ(line.Status(), 0);
  // The block is inspected after one tick, while the move is still running; the pointer is
  // asserted because it is dereferenced next.
  Tick();
  ASSERT_NE(Axis(0).interpolationBlock, nullptr);
  const core_testing::BlockView block =
      core_testing::InspectBlock(*Axis(0).interpolationBlock, &Core());
  ASSERT_EQ(block.entries.size(), 5u) << core_testing::Describe(block);
  // The appended axes are held at their tool-tip coordinates: Z gets -100, although the Z axis
  // itself stands at 0.
  const double targets[5] = {10, 0, -100, 0, 90};  // X named, the others appended
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(block.entries[i].axis, kNames[i]);
    EXPECT_NEAR(block.entries[i].target / R, targets[i], 1e-9) << kNames[i];
  }

  // The head turned by 90 degrees: the tip's x is the Y axis, which the group holds to its
  // speed limit, though the block's feed is ten times that.
  const int32_t yLimit = Axis(1).limits[0];
  ASSERT_GT(yLimit, 0);
  int32_t fastestY = 0, fastestX = 0;
  int ticks = 0;
  // Done by hand instead of through Run, because the largest steps have to be sampled after every
  // tick.
  while (line.Pending() != 0 && ticks < 20000) {
    Tick();
    ++ticks;
    fastestY = std::max(fastestY, std::abs(Axis(1).position->step));
    fastestX = std::max(fastestX, std::abs(Axis(0).position->step));
    line.Send();
  }
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  EXPECT_LE(fastestY, yLimit);
  // The upper bound alone would also pass for a move that merely crawled; this one proves that the
  // limit was what set the speed.
  EXPECT_GT(fastestY, yLimit / 2) << "the move ran near Y's limit";
  EXPECT_EQ(fastestX, 0) << "the X axis does not move";
  for (int i = 0; i < 50; ++i) Tick();

  // The program's X+10 has become Y+10 on the axes, and X, Z and A have stayed where they were.
  const double axes[5] = {0, 10, 0, 0, 90};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(static_cast<double>(Axis(i).commandedPosition) / R, axes[i], 1e-6) << kNames[i];
  }
  // Registers 1 and 2 read the tool tip, not the axes.
  EXPECT_NEAR(Register(2, "X"), 10.0, 1e-9);
  EXPECT_NEAR(Register(1, "X"), 10.0, 1e-3);
  EXPECT_NEAR(Register(1, "Y"), 0.0, 1e-3);
  EXPECT_NEAR(Register(1, "Z"), -100.0, 1e-3);
}

}  // namespace

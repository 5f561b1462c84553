// The gear command by names (code 16) and by axis records, at a 2 ms cycle.
#include "driver/core/axes/rt_gears.h"

#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::AxisNamed;
using core_testing::CommandRecord;

// Checks what a gear command leaves in the core's records, given either as a command record with
// axis names or as a direct call on axis records. SetUp creates the core and then five axes, and
// the tests read the resulting gears through RtFindGear (slave first, then master) or along the
// active list. Most checks need no pass, since the command itself writes the gear record; only the
// first test ticks the core, to see the command answered while the gear goes on.
class RtGears : public ::testing::Test {
 protected:
  void SetUp() override {
    core_testing::CoreShape shape;
    shape.periodUs = 2000;
    // The pool size matters to the last test, which uses up these four records and then asks for a
    // fifth.
    shape.gears = 4;
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
    for (const char* name : {"X", "Y", "Z", "W", "V"}) {
      core_testing::AxisValues v;
      v.name = name;
      CommandRecord r = core_testing::AxisRecord(v);
      r.Send();
      ASSERT_EQ(r.Status(), 0);
    }
  }
  // gtest calls TearDown before it destroys the fixture, so the handle table is reset while ticks_
  // still exists.
  void TearDown() override { RtResetAxisHandleTable(nullptr); }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }
  RtAxis& Axis(const char* name) { return AxisNamed(Core(), name); }

  // The record carries the ratio in percent: 100 here gives a gear ratio of 1.0, while Direct
  // passes 1.0 for the same gear.
  static CommandRecord GearRecord(const std::string& master, const std::string& slave, double ratio,
                                  uint32_t options = 0, double rate = 0) {
    CommandRecord r(16, 4, 56);
    r.Set<uint32_t>(12, options).Name(16, master).Name(24, slave);
    return r.Set<double>(32, ratio).Set<double>(40, rate);
  }
  // Skips the name lookup and the pending answer of a command record: RtGearCommand writes its
  // result into the request, and that status is returned.
  RtGearStatus Direct(RtAxis& master, RtAxis* slave, double ratio, uint32_t options = 0,
                      double rate = 0) {
    RtGearRequest r;
    r.master = &master;
    r.slave = slave;
    r.ratio = ratio;
    r.options = options;
    r.rate = rate;
    RtGearCommand(Core(), r);
    return r.status;
  }

  core_testing::TickHarness ticks_{core_testing::TickCoreOptions{2000}};
};

TEST_F(RtGears, ACodeSixteenGearIsAnsweredByItsFirstPassAndStaysOnLevelSeven) {
  CommandRecord gear = GearRecord("X", "Y", 100);
  gear.Send();
  EXPECT_EQ(gear.Status(), 0);
  EXPECT_EQ(gear.Pending(), 1);
  RtGearRecord* g = RtFindGear(Core(), &Axis("Y"), &Axis("X"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->endCode, 10);
  EXPECT_NE(g->state & 0x1, 0);
  EXPECT_FLOAT_EQ(g->ratio, 1.0f);
  EXPECT_NE(Axis("X").stateFlags & 0x800, 0);
  // Compared with the whole mask because both bits must be set; a test against 0 would pass with
  // one of them.
  EXPECT_EQ(Axis("Y").stateFlags & 0x1800, 0x1800);
  EXPECT_EQ(Axis("X").gear, g);
  // Sending the same record again polls it. Without a tick in between the answer must still be
  // pending, so it is the pass that completes the command.
  gear.Send();
  EXPECT_EQ(gear.Pending(), 1) << "no pass has run";
  // Y is not started: the pass waits for it, and answers the command all the same.
  ticks_.TickN(1);
  gear.Send();
  EXPECT_EQ(gear.Pending(), 0);
  EXPECT_EQ(gear.Status(), 0);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kGear)]->count, 1);
  EXPECT_EQ(RtFindGear(Core(), &Axis("Y"), &Axis("X")), g);
  EXPECT_EQ(g->endCode, 10) << "it still runs";
  EXPECT_NE(g->requestFlags & kRtGearRequestSlaveNotReady, 0);
}

TEST_F(RtGears, RatiosAndReleases) {
  // A refused request must change nothing, so the core is compared with its state before both
  // refusals.
  const core_testing::CoreSnapshot before(Core());
  EXPECT_EQ(Direct(Axis("X"), &Axis("Y"), 0), RtGearStatus::kRefused) << "ratio 0 on a new pair";
  EXPECT_EQ(Direct(Axis("X"), &Axis("X"), 1), RtGearStatus::kRefused) << "its own master";
  EXPECT_TRUE(before == core_testing::CoreSnapshot(Core()));

  ASSERT_EQ(Direct(Axis("X"), &Axis("Y"), 1.0), RtGearStatus::kOk);
  // The later calls for this pair change the same record in place, so the reference sees their
  // effect.
  RtGearRecord& g = *RtFindGear(Core(), &Axis("Y"), &Axis("X"));
  EXPECT_EQ(Direct(Axis("Y"), &Axis("X"), 1.0), RtGearStatus::kRefused) << "a loop";
  ASSERT_EQ(Direct(Axis("Y"), &Axis("Z"), 1.0), RtGearStatus::kOk);
  // X drives Y and Y drives Z, so the check has to follow the chain beyond the direct pair to find
  // X again.
  EXPECT_EQ(Direct(Axis("Z"), &Axis("X"), 1.0), RtGearStatus::kRefused) << "a longer loop";

  ASSERT_EQ(Direct(Axis("X"), &Axis("Y"), 0.5, kRtGearGradual, 0.1), RtGearStatus::kOk);
  // The rate is given as a positive 0.1 but stored with the sign of the change, negative here
  // because the ratio falls from 1.0 to 0.5.
  EXPECT_FLOAT_EQ(g.ratioRate, -0.0004f);
  EXPECT_FLOAT_EQ(g.ratio, 1.0f) << "changes gradually";
  EXPECT_FLOAT_EQ(g.targetRatio, 0.5f);
  EXPECT_NE(g.state & 0x8, 0);

  ASSERT_EQ(Direct(Axis("X"), &Axis("Y"), 0), RtGearStatus::kOk);
  EXPECT_NE(g.state & 0x4, 0) << "ratio 0 on an existing pair releases it";
}

TEST_F(RtGears, AReleaseMarksEveryGearOfTheMasterAndTheLastCompletes) {
  for (const char* slave : {"Y", "Z", "W"})
    ASSERT_EQ(Direct(Axis("X"), &Axis(slave), 1.0), RtGearStatus::kOk);
  // An empty slave name with ratio 0 addresses the gears of the master as a group.
  CommandRecord release = GearRecord("X", "", 0);
  release.Send();
  EXPECT_EQ(release.Status(), 0);
  int marked = 0;
  RtGearRecord* last = nullptr;
  for (RtGearRecord* g = Core().gears.firstActive; g != nullptr; g = g->next) {
    EXPECT_NE(g->state & 0x4, 0);
    ++marked;
    last = g;
  }
  EXPECT_EQ(marked, 3);
  // One command covers three gears but has one status to report: the earlier ones carry the 0x8
  // bit, and the last has it clear and holds the status word.
  for (RtGearRecord* g = Core().gears.firstActive; g != last; g = g->next) {
    EXPECT_NE(g->requestFlags & 0x8, 0);
  }
  EXPECT_EQ(last->requestFlags & 0x8, 0);
  EXPECT_NE(last->statusWord, nullptr) << "the last carries the completion";

  CommandRecord none = GearRecord("V", "", 0);
  none.Send();
  EXPECT_EQ(none.Status(), 0) << "-1: nothing to release finishes with 0";
  EXPECT_EQ(none.Pending(), 0);
  CommandRecord unknown = GearRecord("Q", "Y", 100);
  unknown.Send();
  EXPECT_EQ(unknown.Status(), 2);
}

TEST_F(RtGears, AGantrySlaveTakesTheNegatedOffsetAndAnEmptyPoolAnswers29) {
  Axis("X").gantryOffset = 250.0f;
  Axis("X").gantryOutput = 12.0f;
  // Ratio 0 on a new pair is accepted with the gantry option, though the same request without it
  // is refused.
  ASSERT_EQ(Direct(Axis("X"), &Axis("Y"), 0, kRtGearGantry), RtGearStatus::kOk);
  EXPECT_FLOAT_EQ(Axis("Y").gantryOffset, -250.0f);
  EXPECT_FLOAT_EQ(Axis("Y").gantryOutput, 12.0f);
  EXPECT_EQ(Axis("Y").gantryPartner, &Axis("X"));
  EXPECT_NE(Axis("X").gantryGear->state & 0x8000, 0);
  // The gantry gear took one of the four records; these three take the rest.
  ASSERT_EQ(Direct(Axis("X"), &Axis("Z"), 1), RtGearStatus::kOk);
  ASSERT_EQ(Direct(Axis("X"), &Axis("W"), 1), RtGearStatus::kOk);
  ASSERT_EQ(Direct(Axis("X"), &Axis("V"), 1), RtGearStatus::kOk);
  const core_testing::CoreSnapshot full(Core());
  // Y to V closes no loop, so the empty pool is the only reason left to turn it down, and it has
  // its own status.
  EXPECT_EQ(Direct(Axis("Y"), &Axis("V"), 1), RtGearStatus::kNoGearRecord);
  EXPECT_TRUE(full == core_testing::CoreSnapshot(Core()));
}

}  // namespace

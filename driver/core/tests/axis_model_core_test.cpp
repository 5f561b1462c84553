// An axis model behind a type-0 axis of a real core on the tick harness: the board follows
// the core's axes after each tick, its count reaches level 3's type-0 read (16-bit counter
// extended past its wrap), and a core that ends leaves the model detached.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/rt_axis_handles.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/tests/fakes/axis_start_stand_ins.h"
#include "driver/core/tests/fakes/core_inspector.h"
#include "driver/core/tests/fakes/definition_records.h"
#include "driver/core/tests/fakes/tick_harness.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "sim/axis_model_core.h"

namespace {

using core_testing::AxisNamed;
using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;

class AxisModelOnCore : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreShape shape;
    shape.axes = 4;
    shape.positionRecords = 4;
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
    TickSourceFlags[0] = 1;
  }
  void TearDown() override {
    DriverStateCell = nullptr;
    RtResetAxisHandleTable(nullptr);
  }

  RtAxis& DeclareTypeZero(const std::string& name) {
    AxisValues v;
    v.name = name;
    CommandRecord r = AxisRecord(v);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0) << name;
    return AxisNamed(*RtCoreRoot(), name);
  }
  // A tick, then the models, as the host's following core does.
  void Tick() {
    ticks_.TickN(1);
    sim::StepAxisModels({&board_});
  }

  core_testing::TickHarness ticks_;
  sim::AxisModelBoard board_{1, 1, sim::AxisModelParameters{}, 1.0};
};

TEST_F(AxisModelOnCore, TheModelsCountIsWhatLevelThreeReadsOfATypeZeroAxis) {
  RtAxis& x = DeclareTypeZero("X");
  core_testing::StartAxisAsAxisStartWill(x);
  Tick();  // binds; the board finds the axis's record after this tick
  ASSERT_NE(x.position, nullptr);
  sim::AxisModel& model = board_.Model(0);
  ASSERT_EQ(model.Record(), x.position);
  EXPECT_EQ(model.Parameters().subCycles, RtCoreRoot()->timing->subCycles);
  EXPECT_DOUBLE_EQ(model.Parameters().cyclePeriod, RtCoreRoot()->timing->periodMs / 1000.0);

  const int64_t count0 = x.position->count;
  const int64_t model0 = model.EncoderCount();
  // As the writer's type-0 branch stores it: about 1000 counts a cycle at the record's own
  // gain (the 16-bit read follows less than 32768 a cycle), well past 65535 in all.
  const double gain = x.position->speedGain;
  ASSERT_GT(gain, 0.0) << "the binding copies a positive speed gain";
  x.position->simulatedCommand = static_cast<int32_t>(1000 / gain) + 1;
  for (int n = 0; n < 400; ++n) Tick();
  const int64_t moved = model.EncoderCount() - model0;
  ASSERT_GT(moved, 70000);
  ticks_.TickN(1);  // level 3 takes the count the model left
  EXPECT_EQ(x.position->count - count0, moved);
}

TEST_F(AxisModelOnCore, AnEndedCoreDetachesTheModel) {
  RtAxis& x = DeclareTypeZero("X");
  core_testing::StartAxisAsAxisStartWill(x);
  Tick();
  ASSERT_TRUE(board_.Model(0).Attached());
  board_.Follow(sim::AxisLookup{});  // what CoreAxisLookup gives once the root is null
  EXPECT_FALSE(board_.Model(0).Attached());
  Tick();  // the core is still there: found again
  EXPECT_TRUE(board_.Model(0).Attached());
}

}  // namespace

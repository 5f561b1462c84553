// The axis models' binding to the core. An axis model behind a type-0 axis of a real core on
// the tick harness: the board follows the core's axes after each tick, its count reaches
// level 3's type-0 read (16-bit counter extended past its wrap), and a core that ends leaves
// the model detached. The following core forwards every entry and follows each tick.
#include "driver/entry/axis_model_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/system_operations.h"
#include "driver/request_protocol.h"

namespace {

using core_testing::AxisValues;

constexpr uint32_t kStep = 0x96;  // -12 offset of STEP

class AxisModelOnCore : public core_testing::AxisCoreTest {
 protected:
  AxisModelOnCore() : AxisCoreTest(4) {}

  // STEP 1e-5 mm a device count at R = 10^6: scale 10.
  RtAxis& DeclareTypeZero(const std::string& name) {
    AxisValues v;
    v.name = name;
    core_testing::CommandRecord r = core_testing::AxisRecord(v);
    r.Set<double>(kStep, 1e-5);
    return DeclareAxis(r, name);
  }
  // A tick, then the models, as the host's following core does.
  void Tick() {
    ticks_.TickN(1);
    sim::StepAxisModels({&board_});
  }
  // -1: the axes bind in its first tick.
  void Start() {
    EXPECT_EQ(core_testing::RunSystemOperation(-1, core_testing::kStartIdentifier, [&] { Tick(); }),
              "");
  }

  sim::AxisModelBoard board_{1, 1, sim::AxisModelParameters{}, 1.0};
};

TEST_F(AxisModelOnCore, TheModelsCountIsWhatLevelThreeReadsOfATypeZeroAxis) {
  RtAxis& x = DeclareTypeZero("X");
  Start();  // binds; the board finds the axis's record after this tick
  ASSERT_NE(x.position, nullptr);
  sim::AxisModel& model = board_.Model(0);
  ASSERT_EQ(model.Record(), sim::ModelRecordOf(x.position));
  EXPECT_EQ(model.Parameters().subCycles, RtCoreRoot()->timing->subCycles);
  EXPECT_DOUBLE_EQ(model.Parameters().cyclePeriod, RtCoreRoot()->timing->periodMs / 1000.0);

  ASSERT_DOUBLE_EQ(x.scale, 10.0);
  EXPECT_DOUBLE_EQ(model.Parameters().resolution, 0.1) << "a device count per scale";

  const int64_t count0 = x.position->count;
  const int64_t actual0 = x.actualPosition;
  const int64_t model0 = model.EncoderCount();
  // As the writer's type-0 branch stores it: about 2000 position units a cycle at the
  // record's own gain, 200 device counts (the 16-bit read follows less than 32768 a cycle),
  // well past 65535 counts in all.
  const double gain = x.position->speedGain;
  ASSERT_GT(gain, 0.0) << "the binding copies a positive speed gain";
  x.position->simulatedCommand = static_cast<int32_t>(2000 / gain) + 1;
  for (int n = 0; n < 400; ++n) Tick();
  const int64_t moved = model.EncoderCount() - model0;
  ASSERT_GT(moved, 70000);
  ticks_.TickN(1);  // level 3 takes the count the model left
  EXPECT_EQ(x.position->count - count0, moved);
  // The axis moved at its own gain in position units, whatever its scale.
  const double travelled = static_cast<double>(x.actualPosition - actual0);
  EXPECT_NEAR(travelled, 2000.0 * 400, 2000.0 * 400 * 0.02);
}

TEST_F(AxisModelOnCore, AnEndedCoreDetachesTheModel) {
  DeclareTypeZero("X");
  Start();
  ASSERT_TRUE(board_.Model(0).Attached());
  board_.Follow(sim::AxisLookup{});  // what CoreAxisLookup gives once the root is null
  EXPECT_FALSE(board_.Model(0).Attached());
  Tick();  // the core is still there: found again
  EXPECT_TRUE(board_.Model(0).Attached());
}

class RecordingCore final : public RealTimeCore {
 public:
  explicit RecordingCore(std::vector<const char*>& log) : log_(log) {}
  CoreCommandAnswer CommandEntry(uint8_t*, uint32_t) override {
    log_.push_back("command");
    return CoreCommandAnswer::Answered;
  }
  void PlcEntry(uint8_t*, uint32_t, uint32_t) override { log_.push_back("plc"); }
  void Tick() override { log_.push_back("tick"); }

 private:
  std::vector<const char*>& log_;
};

TEST(AxisModelHost, TheFollowingCoreForwardsEveryEntryAndFollowsEachTick) {
  std::vector<const char*> log;
  RecordingCore inner(log);
  sim::TickFollowingCore core([&log] { log.push_back("models"); });

  std::array<uint8_t, 64> record{};
  // Before the driver's core is handed over: no core, as with none installed.
  EXPECT_EQ(core.CommandEntry(record.data(), record.size()), CoreCommandAnswer::Answered);
  int16_t status = 0;
  std::memcpy(&status, record.data() + offsetof(CommandRecordHeader, status), sizeof status);
  EXPECT_EQ(status, kCoreNotCreated);
  EXPECT_EQ(core.CommandEntry(record.data(), 4), CoreCommandAnswer::Malformed);
  core.Tick();
  EXPECT_EQ(log, (std::vector<const char*>{"models"}));

  log.clear();
  core.SetInner(&inner);
  EXPECT_EQ(core.Inner(), &inner);
  core.CommandEntry(record.data(), record.size());
  core.PlcEntry(record.data(), 8, 64);
  core.Tick();
  EXPECT_EQ(log, (std::vector<const char*>{"command", "plc", "tick", "models"}));
}

}  // namespace

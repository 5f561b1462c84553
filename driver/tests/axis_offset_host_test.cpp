// Axis offsets end to end on the driver host: the sample machine's X over its model (R = 1000
// counts a mm, 1 ms), offsets written through code 14 as the server sends origins and tool
// lengths. An offset changes the positions the axis reports and where a later move ends,
// never where an axis at rest stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::MotionHost;
using driver_testing::SampleAxis;

constexpr int16_t kMoveIdentifier = 7;
constexpr int16_t kRegisterIdentifier = 9;
constexpr int kMostTicks = 5000;
constexpr int kSettleTicks = 700;
// At least 0.06 mm a cycle: a phased change of 50 mm takes 834 cycles.
constexpr int kPhasingTicks = 1000;
constexpr uint8_t kPositionOffset = 9;
constexpr uint8_t kPhasedOffset = 64;
constexpr uint8_t kPosition = 1;
constexpr uint8_t kSetPoint = 2;

class AxisOffsetOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    // The machine's positioning window is below the unit windows are kept in: the model
    // settles onto its set-point.
    const std::string up = host_.BringUp(
        {SampleAxis{"X", {{"ACC_MAX", "20000"}, {"DEC_MAX", "20000"}, {"CYCLES_WAIT", "0.005"}}}});
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMoveIdentifier, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0) << "code 3";
    MoveXTo(150);
    host_.TickN(200);
  }
  void MoveXTo(double mm) {
    CommandRecord line = core_testing::MotionRecord(5, kMoveIdentifier, 6000, {{"X", mm}});
    const int ticks = host_.RunToEnd(line, kMostTicks);
    ASSERT_EQ(line.Pending(), 0) << "after " << ticks << " ticks";
    ASSERT_EQ(line.Status(), 0);
  }
  void Write(uint8_t code, double value) {
    CommandRecord w(14, kRegisterIdentifier, 31);
    w.Set<uint16_t>(12, 1).Set<uint8_t>(14, code).Entry(0, "X", value);
    ASSERT_TRUE(host_.Send(w));
    ASSERT_EQ(w.Status(), 0) << "register " << int{code};
  }
  double Read(uint8_t code) {
    CommandRecord r(13, kRegisterIdentifier, 31);
    r.Set<uint16_t>(12, 1).Set<uint8_t>(14, code).Entry(0, "X", 0);
    EXPECT_TRUE(host_.Send(r));
    EXPECT_EQ(r.Status(), 0) << "register " << int{code};
    return r.EntryValue(0);
  }
  const RtAxis& X() { return *host_.Axis("X"); }
  void ExpectServoOnWithoutError(const std::string& when) {
    EXPECT_NE(X().stateFlags & kRtStateServoOn, 0) << when;
    EXPECT_EQ(X().errorCode, 0) << when;
  }

  MotionHost host_;
};

// Origins and tool lengths large and small, up and back down: the count, the set-point and the
// actual position stay where they were; the position registers read the stand less the offset.
TEST_F(AxisOffsetOnTheDriverHost, AnOffsetWrittenAtRestMovesNoAxis) {
  const int64_t count0 = X().position->count;
  const int64_t setPoint0 = X().position->setPoint;
  ASSERT_EQ(count0, 150000);
  for (const double offset : {50.0, 100.0, 3.0, 10.0, -20.0, 0.0}) {
    const std::string when = "offset " + std::to_string(offset);
    Write(kPositionOffset, offset);
    int64_t farthest = 0;
    for (int n = 0; n < kSettleTicks; ++n) {
      host_.Tick();
      farthest = std::max<int64_t>(farthest, std::llabs(X().position->count - count0));
    }
    EXPECT_LE(farthest, 1) << when << ": the axis moved";
    EXPECT_EQ(X().position->setPoint, setPoint0) << when;
    EXPECT_LE(std::llabs(X().actualPosition - setPoint0), 1) << when;
    ExpectServoOnWithoutError(when);
    EXPECT_NEAR(Read(kPosition), 150.0 - offset, 0.002) << when;
    EXPECT_NEAR(Read(kSetPoint), 150.0 - offset, 1e-9) << when;
  }
}

// A phased offset (register 64) reaches its readers in limited steps, and moves no axis either.
TEST_F(AxisOffsetOnTheDriverHost, APhasedOffsetReachesItsReadersInStepsAndMovesNoAxis) {
  const int64_t count0 = X().position->count;
  Write(kPhasedOffset, 50.0);
  host_.Tick();
  const double first = Read(kPhasedOffset);
  EXPECT_GT(first, 0.0) << "the effective offset moves from the first cycle";
  EXPECT_LT(first, 1.0) << "by a limited step, not at once";
  int64_t farthest = 0;
  for (int n = 0; n < kPhasingTicks; ++n) {
    host_.Tick();
    farthest = std::max<int64_t>(farthest, std::llabs(X().position->count - count0));
  }
  EXPECT_NEAR(Read(kPhasedOffset), 50.0, 1e-9);
  EXPECT_EQ(X().offsetFlags & kRtOffsetPhasing, 0) << "the change has finished";
  EXPECT_LE(farthest, 1) << "the axis moved";
  ExpectServoOnWithoutError("after the phasing");
}

// The offset is where a later move takes it into account: a line to 120 after an origin of 50
// ends at 170 mm of the machine, and reads 120.
TEST_F(AxisOffsetOnTheDriverHost, AMoveAfterAnOffsetEndsAtTheProgrammedPositionOnTheOffset) {
  Write(kPositionOffset, 50.0);
  host_.TickN(kSettleTicks);
  MoveXTo(120.0);
  host_.TickN(200);
  EXPECT_LE(std::llabs(X().position->count - 170000), 1);
  EXPECT_NEAR(Read(kPosition), 120.0, 0.002);
  EXPECT_NEAR(Read(kSetPoint), 120.0, 1e-9);
  ExpectServoOnWithoutError("after the line");
}

}  // namespace

// Radius coupling (code 14, sub-code 0x62) on a running core at R = 1000 counts a unit:
// type-0 X (the master) and Z (the slave) started and switched on by -1 and -2; level 9
// turns Z with X through the ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;

// At 1000 counts a unit, the 1000 counts that MoveX sends are exactly one unit of X, and the
// coupling ratio is the same in units and in counts.
core_testing::CoreShape Shape() {
  core_testing::CoreShape shape;
  shape.resolution = 1000;
  return shape;
}

class RadiusCoupling : public core_testing::SystemCoreTest {
 protected:
  RadiusCoupling() : SystemCoreTest(3, Shape()) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
  }
  // The record is a 15-byte head and two 16-byte entries, 47 bytes. The master's entry carries the
  // radius, while the slave's value is just a filler 0. An empty master name with radius 0 is the
  // form that uncouples.
  static CommandRecord Coupling(const std::string& master, double radius,
                                const std::string& slave) {
    CommandRecord r(14, 5, 15 + 32);
    r.Set<uint16_t>(12, 2).Set<uint8_t>(14, 0x62);
    return r.Entry(0, master, radius).Entry(1, slave, 0);
  }
  int16_t Send(CommandRecord r) {
    r.Send();
    return r.Status();
  }
  // X moves by counts, 100 a cycle, then everything settles.
  void MoveX(int64_t counts) {
    // The step is set anew before each tick. Counts should be a multiple of 100, since 250 would
    // run three cycles and ask for 300.
    for (int64_t done = 0; done < std::llabs(counts); done += 100) {
      X().position->step = counts > 0 ? 100 : -100;
      ticks_.TickN(1);
    }
    ticks_.TickN(5);
  }
};

TEST_F(RadiusCoupling, ARadiusOfTenTurnsTheSlaveEighteenOverPiCountsPerMasterCount) {
  const int64_t z0 = Z().position->setPoint;
  ASSERT_EQ(Send(Coupling("X", 10, "Z")), 0);
  // One unit of X along a circle of radius 10 is 1/10 radian, and 180 / (10 pi) = 18 / pi = 5.7296
  // degrees of Z.
  const double ratio = 18.0 / std::numbers::pi;
  EXPECT_EQ(Z().masterAxis, 1);
  EXPECT_NEAR(Z().slaveRatio, ratio, 1e-6);
  for (int i = 0; i < 3; ++i) {
    // The master's limits are the slave's divided by the ratio, so X at its limit drives Z no
    // faster than Z's own limit allows, apart from rounding.
    EXPECT_EQ(X().limits[i], std::lround(Z().limits[i] / ratio)) << "limit " << i;
    EXPECT_EQ(X().configuredLimits[i], std::lround(Z().configuredLimits[i] / ratio));
  }
  ticks_.TickN(3);
  EXPECT_EQ(Z().position->setPoint, z0) << "coupling moves nothing";

  MoveX(1000);  // +1 mm
  EXPECT_NEAR(static_cast<double>(Z().position->setPoint - z0), 5729.6, 1.0) << "5.7296 degrees";
  EXPECT_EQ(Send(Coupling("X", 10, "Z")), 2) << "coupled already";

  // r = 0 uncouples: the drive reset puts the set-point on the actual position.
  ASSERT_EQ(Send(Coupling("", 0, "Z")), 0);
  EXPECT_EQ(Z().masterAxis, 0);
  EXPECT_EQ(Z().slaveRatio, 0.0f);
  EXPECT_EQ(Z().gearOffset, 0.0f);
  EXPECT_EQ(Z().position->setPoint, Z().position->actualCopy + std::llround(Z().offset));
  const int64_t z1 = Z().position->setPoint;
  MoveX(500);
  EXPECT_EQ(Z().position->setPoint, z1) << "no longer coupled";
}

TEST_F(RadiusCoupling, ANegativeRadiusTurnsTheOtherWayUnderPositiveLimits) {
  const int64_t z0 = Z().position->setPoint;
  ASSERT_EQ(Send(Coupling("X", -10, "Z")), 0);
  const double ratio = 18.0 / std::numbers::pi;
  // The limits are scaled by the ratio's magnitude. Dividing by the signed ratio would make them
  // negative, so the loop below compares with the positive one.
  EXPECT_GT(X().limits[0], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(X().limits[i], std::lround(Z().limits[i] / ratio));
  MoveX(1000);
  EXPECT_NEAR(static_cast<double>(Z().position->setPoint - z0), -5729.6, 1.0);
}

TEST_F(RadiusCoupling, RefusalsChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    const char* master;
    double radius;
    const char* slave;
    int16_t status;
  } rows[] = {
      {"NaN radius", "X", nan, "Z", 16},    {"infinite radius", "X", inf, "Z", 16},
      {"its own master", "Z", 10, "Z", 16}, {"no such master", "Q", 10, "Z", 2},
      {"no such slave", "X", 10, "Q", 2},
  };
  Send(Coupling("X", nan, "Z"));  // the slot of the identifier exists from here on
  // The snapshot is taken once, before all rows, so a row that changed the core would make the
  // later rows fail as well. The first failing row is the one to look at.
  const core_testing::CoreSnapshot before(Core());
  for (const Row& row : rows) {
    EXPECT_EQ(Send(Coupling(row.master, row.radius, row.slave)), row.status) << row.what;
    EXPECT_TRUE(before == core_testing::CoreSnapshot(Core())) << row.what;
  }
}

}  // namespace

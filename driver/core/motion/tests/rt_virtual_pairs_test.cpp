// -23, the five points of a virtual pair's arm, on pairs declared with -13: a two-link arm
// of 100 and 100 over XT and ZT, the same arm with a third joint CT, and a second pair; each
// query sent as the server sends it.
#include "driver/core/motion/rt_virtual_pairs.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/core_inspector.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::PairValues;

// Counts per unit: a joint set to 90 * R stands at 90 degrees, as the expected points show.
constexpr double R = 1e6;
constexpr uint32_t kRotary = 1u << 3;  // KIND_AXIS_1: a rotary axis

using Points = std::array<double, 10>;

// Joint positions are written straight into the axes and the query is then sent once, so the
// expected points follow from geometry alone, without any motion.
class VirtualPairQuery : public core_testing::AxisCoreTest {
 protected:
  VirtualPairQuery() : AxisCoreTest(12) {}

  void SetUp() override {
    AxisCoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // here before axes are declared.
    if (HasFatalFailure()) return;
    uint16_t channel = 1;
    // P is declared like the others but joins no pair; the refusal cases need such an axis.
    for (const char* name : {"XT", "ZT", "CT", "X2", "Z2", "P"}) {
      AxisValues v;
      v.name = name;
      v.commandChannel = channel++;
      v.kind1 = kRotary;
      DeclareAxis(v);
    }
    Pair("AT", "OT", "RT", {"XT", "ZT", "CT", ""});
    Pair("A2", "O2", "", {"X2", "Z2", "", ""});
  }
  // The ASSERT leaves only this helper, but gtest still skips the test body after a fatal failure
  // during SetUp.
  void Pair(const std::string& abscissa, const std::string& ordinate, const std::string& rotary,
            const std::array<std::string, 4>& axes) {
    PairValues v;
    v.abscissa = abscissa;
    v.ordinate = ordinate;
    v.rotary = rotary;
    for (int i = 0; i < 4; ++i) v.axes[i] = axes[i];
    CommandRecord r = core_testing::PairRecord(v);
    // The two link lengths, adjacent doubles; with both at 100 a stretched arm reaches 200.
    r.Set<double>(0x44, 100.0).Set<double>(0x4C, 100.0);
    r.Send();
    ASSERT_EQ(r.Status(), 0) << abscissa;
  }
  RtAxis& Axis(const char* name) { return core_testing::AxisNamed(Core(), name); }

  // -23 with its answer; the status in status.
  Points Query(const std::string& first, const std::string& second, double tool, uint16_t flags,
               int16_t& status) {
    // The ten answer doubles start at 38 and fill the record exactly: 38 + 10 x 8 = 118.
    CommandRecord r(-23, 0, 118);
    r.Name(12, first).Name(20, second).Set<uint16_t>(28, flags).Set<double>(30, tool);
    // Prefilled with a value no expected point contains, so a value left unwritten cannot pass for
    // a real 0.
    for (int i = 0; i < 10; ++i) r.Set<double>(38 + 8 * i, -7.0);
    r.Send();
    status = r.Status();
    Points p;
    for (int i = 0; i < 10; ++i) p[i] = r.Get<double>(38 + 8 * i);
    return p;
  }
};

// The tolerance absorbs rounding, such as the cosine of 90 degrees not coming out as exactly 0.
void ExpectPoints(const Points& got, const Points& want, const char* what) {
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << ", value " << i;
}

TEST_F(VirtualPairQuery, TheArmsFivePointsFollowItsJoints) {
  // Actual position and set-point copy differ on purpose: flag 0x1 must give the stretched arm (0
  // degrees), its absence the bent one (90 degrees). In the bent arm the second link points along
  // the ordinate, so a tool of 10 moves only the last point, from (100, 100) to (100, 110).
  Axis("ZT").actualPosition = static_cast<int64_t>(90 * R);
  Axis("ZT").setPointCopy = 0;
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    double tool;
    uint16_t flags;
    Points points;
  } cases[] = {
      {"j1 = 0, j2 = 90, tool 0", "AT", "OT", 0, 0, {0, 0, 100, 0, 100, 100, 100, 100, 100, 100}},
      {"the ordinate named first swaps x and y",
       "OT",
       "AT",
       0,
       0,
       {0, 0, 0, 100, 100, 100, 100, 100, 100, 100}},
      {"a tool of 10 along the third joint",
       "AT",
       "OT",
       10,
       0,
       {0, 0, 100, 0, 100, 100, 100, 100, 100, 110}},
      {"the set-point copies: the arm stretched",
       "AT",
       "OT",
       0,
       0x1,
       {0, 0, 100, 0, 200, 0, 200, 0, 200, 0}},
  };
  for (const Case& c : cases) {
    int16_t status = -1;
    const Points p = Query(c.first, c.second, c.tool, c.flags, status);
    EXPECT_EQ(status, 0) << c.what;
    ExpectPoints(p, c.points, c.what);
  }
}

TEST_F(VirtualPairQuery, WithoutAThirdJointTheToolTipIsThePairsPosition) {
  Axis("Z2").actualPosition = static_cast<int64_t>(90 * R);
  int16_t status = -1;
  // Were the tool of 25 applied, the last point would leave (100, 100); it must equal the point
  // before it.
  const Points p = Query("A2", "O2", 25, 0, status);
  ASSERT_EQ(status, 0);
  ExpectPoints(p, {0, 0, 100, 0, 100, 100, 100, 100, 100, 100}, "tool 25 without a third joint");
}

TEST_F(VirtualPairQuery, NamesThatAreNoPairAnswer2AndWriteNoPoint) {
  // Paired with names the first test shows to be valid, so only the tool can cause that refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    double tool;
  } cases[] = {
      {"a physical axis", "AT", "XT", 0},   {"two pairs", "AT", "O2", 0},
      {"a name of no axis", "AT", "Q", 0},  {"the rotary axis", "AT", "RT", 0},
      {"two abscissas", "AT", "AT", 0},     {"a tool that is no number", "AT", "OT", nan},
      {"an axis of no pair", "P", "OT", 0},
  };
  for (const Case& c : cases) {
    int16_t status = -1;
    const Points p = Query(c.first, c.second, c.tool, 0, status);
    EXPECT_EQ(status, 2) << c.what;
    // Still the prefill of Query: a refused query leaves all ten values untouched.
    for (double v : p) EXPECT_EQ(v, -7.0) << c.what;
  }
}

}  // namespace

// The switch test of the axes: a mask-form switch read straight from the byte its target
// resolves to must answer as the point services' bit test does, and follow at once a switch
// bound anew, a byte that changes, a target of an earlier core, replaced point services, an
// installed switch test and input points.
#include <gtest/gtest.h>

#include <memory>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"
#include "driver/tests/fakes/kernel_scope.h"

namespace {

class SwitchActive : public ::testing::Test {
 protected:
  SwitchActive() { CreateCore(); }
  ~SwitchActive() override {
    RtInstallSwitchTest(nullptr);
    RtInstallPointServices(nullptr);
    RtDestroyCore();
  }

  void CreateCore() {
    RtCreateParams params;
    params.imageSize = 1;
    params.periodUs = 1000;
    params.tscMhz = 2000;
    params.digitalModules = 2;
    params.digitalInputs = 4;
    params.digitalOutputs = 4;
    ASSERT_EQ(RtCreateCore(params, [this] { kernel_.Clock().AdvanceMs(2); }).status,
              RtCreateStatus::kOk);
  }

  // As the bit operations answer it: 1 active, 0 not, -1 unusable.
  static bool ByTestBit(const RtSwitch& s) {
    return s.logic <= 1 && RtTestBit(s.logic, s.bit, s.point) == 1;
  }

  driver_testing::KernelScope kernel_;
};

TEST_F(SwitchActive, MaskFormAnswersAsTheBitTestForEveryByteMaskAndPolarity) {
  uint8_t byte = 0;
  const uint32_t target = RtBitByteTarget(&byte);
  ASSERT_NE(target, 0u);
  struct Case {
    uint8_t value, mask, logic;
    bool active;
  } const cases[] = {
      {0x00, 0x01, 1, false}, {0x01, 0x01, 1, true},  {0x01, 0x01, 0, false}, {0x00, 0x01, 0, true},
      {0x04, 0x06, 1, true},  {0x04, 0x06, 0, false}, {0xFB, 0x04, 0, true},  {0xFF, 0x80, 1, true},
      {0x7F, 0x80, 1, false}, {0xFF, 0x01, 2, false},  // not bound
  };
  for (const Case& c : cases) {
    byte = c.value;  // the image changes under a bound switch
    const RtSwitch s{target, c.mask, c.logic};
    EXPECT_EQ(RtSwitchActive(s), c.active)
        << int(c.value) << " " << int(c.mask) << " " << int(c.logic);
    EXPECT_EQ(RtSwitchActive(s), ByTestBit(s)) << int(c.value) << " " << int(c.mask);
  }
}

TEST_F(SwitchActive, ASwitchBoundAnewReadsItsNewByteAtOnce) {
  uint8_t first = 0x01, second = 0x00;
  const uint32_t a = RtBitByteTarget(&first);
  const uint32_t b = RtBitByteTarget(&second);
  ASSERT_NE(a, b);
  RtSwitch s{a, 0x01, 1};
  EXPECT_TRUE(RtSwitchActive(s));
  s = RtSwitch{b, 0x01, 1};  // as a definition binds it again
  EXPECT_FALSE(RtSwitchActive(s));
  second = 0x01;
  EXPECT_TRUE(RtSwitchActive(s));
  s.bit = 0x02;
  EXPECT_FALSE(RtSwitchActive(s));
}

TEST_F(SwitchActive, TargetsNeverHandedOutOrOfAnEarlierCoreAreNeverActive) {
  uint8_t old = 0xFF;
  const uint32_t target = RtBitByteTarget(&old);
  const RtSwitch s{target, 0x01, 1};
  ASSERT_TRUE(RtSwitchActive(s));
  EXPECT_FALSE(RtSwitchActive(RtSwitch{0, 0x01, 1}));
  EXPECT_FALSE(RtSwitchActive(RtSwitch{target + 1, 0x01, 1})) << "a slot not filled";
  EXPECT_FALSE(RtSwitchActive(RtSwitch{target + 0x100, 0x01, 1})) << "another generation";

  RtDestroyCore();
  EXPECT_FALSE(RtSwitchActive(s)) << "no core";
  CreateCore();
  EXPECT_FALSE(RtSwitchActive(s)) << "a new core before any target";
  // The new core's table fills its first slot with another byte: the old target, of the old
  // generation, must not reach it.
  uint8_t fresh = 0x00;
  const uint32_t renewed = RtBitByteTarget(&fresh);
  ASSERT_EQ(renewed & 0xFF, target & 0xFF);
  ASSERT_NE(renewed, target);
  fresh = 0xFF;
  EXPECT_FALSE(RtSwitchActive(s));
  EXPECT_TRUE(RtSwitchActive(RtSwitch{renewed, 0x01, 1}));
  EXPECT_EQ(RtSwitchActive(s), ByTestBit(s));
}

// The reader tests slot and generation of a target in one comparison: every target around the
// edges of the table (slot 0, the last slot filled, the one after, slot 255, the neighbouring
// generations) must answer as the bit test does.
TEST_F(SwitchActive, TargetsAroundTheTablesEdgesAnswerAsTheBitTest) {
  uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
  uint32_t last = 0;
  for (uint8_t& b : bytes) last = RtBitByteTarget(&b);
  ASSERT_EQ(last & 0xFF, 3u);
  const uint32_t base = last & ~0xFFu;
  const uint32_t targets[] = {
      base,     base + 1,         base + 3,    base + 4, base + 0xFF,       base + 0x100 + 1,
      base - 1, base - 0x100 + 1, 0xFFFFFFFFu, 0x1u,     last ^ 0x80000000u};
  for (const uint32_t target : targets) {
    for (const uint8_t logic : {uint8_t{0}, uint8_t{1}}) {
      const RtSwitch s{target, 0x01, logic};
      const bool inTable = target > base && target <= last;
      EXPECT_EQ(RtSwitchActive(s), ByTestBit(s)) << std::hex << target << " " << int(logic);
      EXPECT_EQ(RtSwitchActive(s), inTable && logic == 1) << std::hex << target;
    }
  }
}

// A header generation of 2^24 or more (not one RtBitByteTarget gives out) shifts out of the
// target: no target may reach the table then, whatever its low bits.
TEST_F(SwitchActive, AGenerationBeyondTwentyFourBitsReachesNoByte) {
  RtCoreDescriptor* core = RtCoreRoot();
  ASSERT_NE(core, nullptr);
  RtDigitalTableOf(*core).header->generation = 0x1000001u;
  uint8_t byte = 0xFF;
  const uint32_t target = RtBitByteTarget(&byte);
  ASSERT_NE(target, 0u);
  for (const uint32_t t : {target, 0x101u, 0x1u}) {
    const RtSwitch s{t, 0x01, 1};
    EXPECT_FALSE(RtSwitchActive(s)) << std::hex << t;
    EXPECT_EQ(RtSwitchActive(s), ByTestBit(s)) << std::hex << t;
  }
}

// Answers every bit test with a fixed value and counts the asks.
class FixedPoints final : public RtPointServices {
 public:
  explicit FixedPoints(int answer) : answer_(answer) {}
  RtPointCheck CheckDigitalPoint(uint16_t, uint16_t point) override {
    return {RtPointStatus::kOk, point};
  }
  void SetBit(uint8_t, uint8_t, uint32_t) override {}
  void ClearBit(uint8_t, uint8_t, uint32_t) override {}
  void ResetOutputs() override {}
  int TestBit(uint8_t, uint8_t, uint32_t) override {
    ++asks;
    return answer_;
  }
  int asks = 0;

 private:
  int answer_;
};

int gSeamCalls = 0;
bool SeamSaysActive(const RtSwitch&) {
  ++gSeamCalls;
  return true;
}

TEST_F(SwitchActive, ReplacedPointServicesAndAnInstalledTestAreAskedInstead) {
  uint8_t byte = 0x00;
  const RtSwitch s{RtBitByteTarget(&byte), 0x01, 1};
  ASSERT_FALSE(RtSwitchActive(s));

  FixedPoints points(1);
  RtInstallPointServices(&points);
  EXPECT_TRUE(RtSwitchActive(s));
  EXPECT_EQ(points.asks, 1);
  RtInstallPointServices(nullptr);
  EXPECT_FALSE(RtSwitchActive(s)) << "the tables again once the stand-in is gone";

  gSeamCalls = 0;
  RtInstallSwitchTest(SeamSaysActive);
  EXPECT_TRUE(RtSwitchActive(s));
  EXPECT_FALSE(RtSwitchActive(RtSwitch{s.point, s.bit, 2})) << "an unbound switch asks nobody";
  EXPECT_EQ(gSeamCalls, 1);
  RtInstallSwitchTest(nullptr);
  EXPECT_FALSE(RtSwitchActive(s));
}

TEST_F(SwitchActive, InputPointsAreReadThroughTheirTableWithTheirInversion) {
  const RtPointDeclaration plain{0, 0, 0, kRtDirectionInput, 3, 1};
  const RtPointDeclaration inverted{0, 0, 0, kRtDirectionInput | kRtDirectionInverted, 4, 2};
  ASSERT_EQ(RtDeclareDigitalPoint(plain), RtPlcStatus::kOk);
  ASSERT_EQ(RtDeclareDigitalPoint(inverted), RtPlcStatus::kOk);
  const RtSwitch one{1, 0, 1}, two{2, 0, 1}, undeclared{3, 0, 0};
  EXPECT_FALSE(RtSwitchActive(one));
  EXPECT_TRUE(RtSwitchActive(two));
  ASSERT_EQ(RtWriteInputBit(1, 1), RtPlcStatus::kOk);
  ASSERT_EQ(RtWriteInputBit(2, 0), RtPlcStatus::kOk);  // logical 0: the inverted bit set
  EXPECT_TRUE(RtSwitchActive(one));
  EXPECT_FALSE(RtSwitchActive(two));
  EXPECT_FALSE(RtSwitchActive(undeclared)) << "a point that cannot be read is not active";
}

TEST_F(SwitchActive, OvertravelAnswersTestEachSwitchOnceAPass) {
  auto axis = std::make_unique<RtAxis>();
  axis->positiveOvertravel = RtSwitch{1, 0x01, 1};
  axis->negativeOvertravel = RtSwitch{2, 0x01, 1};
  gSeamCalls = 0;
  RtInstallSwitchTest(SeamSaysActive);
  RtOvertravelAnswers pass(*axis);
  EXPECT_TRUE(pass.Positive());
  EXPECT_TRUE(pass.Positive());
  EXPECT_EQ(gSeamCalls, 1);
  EXPECT_TRUE(pass.Negative());
  EXPECT_EQ(gSeamCalls, 2);
  RtOvertravelAnswers next(*axis);  // the next pass looks afresh
  EXPECT_TRUE(next.Negative());
  EXPECT_EQ(gSeamCalls, 3);
}

}  // namespace

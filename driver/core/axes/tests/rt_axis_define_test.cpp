// Axis definition: -12 and -13 records built at the layout's offsets, read back through the
// directories, masks and records; every refusal leaves the core as it was.
#include "driver/core/axes/rt_axis_define.h"

#include <gtest/gtest.h>

#include <cmath>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::AxisNamed;
using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;
using core_testing::CoreSnapshot;
using core_testing::PairRecord;
using core_testing::PairValues;

// Each test starts on a core created by command with the default shape. Axes are declared through
// command records as well, and the tests then read the core's own structures to see what came of
// them.
class RtAxisDefinition : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave a function with a plain return. The helpers that
  // hand back a status use EXPECT instead.
  void Create(const CoreShape& shape) {
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
  }
  void SetUp() override { Create(CoreShape{}); }
  void TearDown() override { RtResetAxisHandleTable(nullptr); }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  // The length decides which trailing fields the record has. With 0x1F0 in place of the default
  // the machine group is no longer part of it.
  int16_t Declare(const AxisValues& v, uint32_t length = 0x21F) {
    CommandRecord r = AxisRecord(v, length);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    return r.Status();
  }
  int16_t DeclarePair(const PairValues& v) {
    CommandRecord r = PairRecord(v);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    return r.Status();
  }
  // The declaration order counts: X gets index 1, Y index 2 and Z index 3.
  void DeclareXyz() {
    for (const char* name : {"X", "Y", "Z"}) {
      AxisValues v;
      v.name = name;
      ASSERT_EQ(Declare(v), 0) << name;
    }
  }

  core_testing::TickHarness ticks_;
};

TEST_F(RtAxisDefinition, ThreePlainAxesReadBackInInternalUnits) {
  CommandRecord maskRead(13, 5, 15 + 16);
  // The 7.0 is a marker. After a successful read the entry must hold the axis's value, so a 7.0
  // left there would show that nothing was written back.
  maskRead.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x63).Entry(0, "Y", 7.0).Send();
  EXPECT_EQ(maskRead.Status(), 2) << "no axis yet";

  DeclareXyz();
  EXPECT_EQ(core_testing::AxisNames(Core()), (std::vector<std::string>{"X", "Y", "Z"}));
  const RtConfigRecord& config = *Core().config;
  // One bit per declared axis, so three axes fill the three lowest bits. None is virtual, and all
  // have a command output.
  EXPECT_EQ(config.allAxesMask, 0b111u);
  EXPECT_EQ(config.physicalAxesMask, 0b111u);
  EXPECT_EQ(config.commandAxesMask, 0b111u);
  EXPECT_EQ(config.virtualAxesMask, 0u);
  int index = 1;
  for (const char* name : {"X", "Y", "Z"}) {
    const RtAxis& a = AxisNamed(Core(), name);
    EXPECT_EQ(a.header.kind, 4);
    // Indices count from 1 in the order of declaration.
    EXPECT_EQ(a.header.index, index++);
    EXPECT_EQ(a.limits[0], 1000000) << "60000 units/min x 1e6 x 1 ms / 60";
    EXPECT_EQ(a.limits[1], 1000);
    EXPECT_EQ(a.limits[2], 500);
    EXPECT_EQ(a.configuredLimits[0], 1000000);
    EXPECT_FLOAT_EQ(a.upperLimit, 5e8f);
    EXPECT_FLOAT_EQ(a.lowerLimit, -1e7f);
    EXPECT_NE(a.groupFlags & 0x4, 0);
    EXPECT_EQ(a.groupFlags & 0x8000, 0);
    EXPECT_FLOAT_EQ(a.handleSpeedFactor, 1.0f);
  }
  // Of the three axes the first one declared carries this bit and the other two do not.
  EXPECT_NE(AxisNamed(Core(), "X").groupFlags & 0x2, 0);
  EXPECT_EQ(AxisNamed(Core(), "Y").groupFlags & 0x2, 0);
  EXPECT_EQ(AxisNamed(Core(), "Z").groupFlags & 0x2, 0);
  // The limits for the axes together are the root of the sum of squares of the single limits. With
  // three equal axes that is the single limit times 1.73205: 1000000 becomes 1732050.8, 1000
  // becomes 1732.05 and 500 becomes 866.03.
  EXPECT_NEAR(config.limits[0], 1732050.8, 0.1);
  EXPECT_NEAR(config.limits[1], 1732.05, 0.01);
  EXPECT_NEAR(config.limits[2], 866.03, 0.01);

  maskRead.Entry(0, "Y", 7.0).Send();
  EXPECT_EQ(maskRead.Status(), 0);
  EXPECT_EQ(maskRead.EntryValue(0), 0.0);
  CommandRecord maskWrite(14, 5, 15 + 16);
  maskWrite.Set<uint16_t>(12, 1).Set<uint8_t>(14, 0x63).Entry(0, "Y", 1.0).Send();
  EXPECT_EQ(maskWrite.Status(), 0);
  // The record is sent again as it stands, with the 0 of the last answer still in its entry, so a
  // 1 can come from nowhere but the core.
  maskRead.Send();
  EXPECT_EQ(maskRead.EntryValue(0), 1.0);
}

TEST_F(RtAxisDefinition, NamesAndCapacity) {
  DeclareXyz();
  struct Case {
    const char* what;
    std::string name;
    int16_t status;
  } cases[] = {
      {"eight characters leave no room for the zero", "ABCDEFGH", 2},
      {"empty", "", 2},
      {"a duplicate", "Y", 1},
      {"seven characters fit", "ABCDEFG", 0},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted name at the end of the list does change the
    // core.
    const CoreSnapshot before(Core());
    AxisValues v;
    v.name = c.name;
    EXPECT_EQ(Declare(v), c.status) << c.what;
    if (c.status != 0) {
      EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
    }
  }
  EXPECT_NE(RtFindAxisByName(Core(), "ABCDEFG"), nullptr);
  EXPECT_EQ(RtFindAxisByName(Core(), "ABCDEF"), nullptr) << "never a prefix";
  // The first seven characters are those of the axis just declared and no zero follows. The lookup
  // has to compare the eighth as well, where the stored name has its terminating zero, and must
  // not find the axis.
  const char unterminated[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  EXPECT_EQ(RtFindAxisByName(Core(), unterminated), nullptr);

  // Four axes exist by now, X, Y, Z and ABCDEFG, so the loop adds N4 to N63 and fills all 64
  // places.
  for (int i = Core().config->axesHandedOut; i < 64; ++i) {
    AxisValues v;
    v.name = "N" + std::to_string(i);
    ASSERT_EQ(Declare(v), 0) << i;
  }
  const CoreSnapshot full(Core());
  AxisValues last;
  last.name = "LAST";
  EXPECT_EQ(Declare(last), 3) << "the 65th axis";
  EXPECT_TRUE(full == CoreSnapshot(Core()));
}

TEST_F(RtAxisDefinition, ConversionsAndDefaults) {
  AxisValues slow;
  slow.name = "S";
  slow.accMax = 1e-3;  // 1e-3 x 1e6 x 1e-6 = 0.001 counts per cycle squared
  slow.positiveTravel = slow.negativeTravel = 0;
  slow.machineGroup = 65;
  ASSERT_EQ(Declare(slow, 0x1F0), 0);
  const RtAxis& s = AxisNamed(Core(), "S");
  // The conversion yields 0.001 counts, which would round to 0, so the lower bound of 2 applies.
  EXPECT_EQ(s.limits[1], 2) << "at least 2";
  EXPECT_NE(s.groupFlags & 0x8000, 0) << "travel 0/0: limits not configured";
  EXPECT_EQ(s.machineGroup, 0) << "a record of 0x1F0 bytes has no machine group";
  EXPECT_EQ(s.readySwitch.point, 0u);
  EXPECT_EQ(s.readySwitch.logic, 2);
  EXPECT_EQ(s.execSwitch.logic, 2);
  EXPECT_EQ(s.brakeSwitch.logic, 2);

  AxisValues grouped;
  grouped.name = "G";
  // This record is long enough to contain the group, so the 0 read back comes from 65 not being
  // accepted as a group. The 5 further down is kept as given.
  grouped.machineGroup = 65;
  ASSERT_EQ(Declare(grouped), 0);
  EXPECT_EQ(AxisNamed(Core(), "G").machineGroup, 0);
  grouped.name = "G5";
  grouped.machineGroup = 5;
  ASSERT_EQ(Declare(grouped), 0);
  EXPECT_EQ(AxisNamed(Core(), "G5").machineGroup, 5);

  AxisValues unpowered;
  unpowered.name = "U";
  // An axis without a command channel is still declared, but it stays out of the mask of axes with
  // a command output.
  unpowered.commandChannel = 0;
  ASSERT_EQ(Declare(unpowered), 0);
  EXPECT_EQ(Core().config->commandAxesMask & RtAxisBit(AxisNamed(Core(), "U")), 0u);
}

TEST_F(RtAxisDefinition, ZeroSpeedCountsAsOneUnitPerMinute) {
  RtResetAxisHandleTable(nullptr);
  CoreShape shape;
  // At this resolution one unit per minute is 1e8 x 0.001 / 60 = 1666.67 counts per cycle, rounded
  // to 1667. A value this large cannot be mistaken for a small minimum, so equal limits show that
  // a speed of 0 was converted as 1.
  shape.resolution = 1e8;
  Create(shape);
  AxisValues zero;
  zero.name = "Z0";
  zero.velMax = 0;
  AxisValues one;
  one.name = "Z1";
  one.velMax = 1.0;
  ASSERT_EQ(Declare(zero), 0);
  ASSERT_EQ(Declare(one), 0);
  EXPECT_EQ(AxisNamed(Core(), "Z0").limits[0], 1667);
  EXPECT_EQ(AxisNamed(Core(), "Z1").limits[0], 1667);
}

TEST_F(RtAxisDefinition, RampsFromTheirTimes) {
  AxisValues v;
  v.name = "R";
  v.timeAcc = 0.1;  // 100 cycles
  v.timeDec = -1;   // automatic
  ASSERT_EQ(Declare(v), 0);
  const RtAxis& a = AxisNamed(Core(), "R");
  // Sine profile: a = V / (V/A + t) / (2/pi), at most A.
  const double expected = std::min(1e6 / (1e6 / 1000.0 + 100.0) / (2 / M_PI), 1000.0);
  // Worked through: 1e6 / 1000 + 100 = 1100 cycles, 1e6 / 1100 = 909.1, divided by 2/pi gives
  // 1428. That exceeds the configured 1000, so the cap decides and the limit stays at 1000.
  EXPECT_EQ(a.limits[1], std::lround(expected));
  EXPECT_GT(a.rampJerk[0], 0.0f);
  EXPECT_NE(a.markerFlags & 0x10, 0) << "automatic deceleration ramp";
  EXPECT_FLOAT_EQ(a.rampCorrection[1], -1.0f);
  // Declares a second axis with no ramp times for comparison. The return type is spelled out so
  // that the lambda gives back a reference to the core's axis and not a copy.
  const RtAxis& plain = [&]() -> const RtAxis& {
    AxisValues p;
    p.name = "P";
    EXPECT_EQ(Declare(p), 0);
    return AxisNamed(Core(), "P");
  }();
  EXPECT_EQ(plain.rampJerk[0], 0.0f) << "t = 0";
  EXPECT_EQ(plain.limits[1], plain.configuredLimits[1]);
}

TEST_F(RtAxisDefinition, VirtualPairs) {
  DeclareXyz();
  PairValues pair;
  ASSERT_EQ(DeclarePair(pair), 0);
  const RtAxis& a = AxisNamed(Core(), "A");
  const RtAxis& o = AxisNamed(Core(), "O");
  const RtAxis& x = AxisNamed(Core(), "X");
  const RtAxis& y = AxisNamed(Core(), "Y");
  // Both axes of a pair have bit 0, which marks them as virtual. Bit 1 is added for the first and
  // bit 2 for the second.
  EXPECT_EQ(a.compositeFlags, 0x3u);
  EXPECT_EQ(o.compositeFlags, 0x5u);
  EXPECT_EQ(a.kindWord, 0x1u);
  // The links run both ways: X and Y name the virtual axis that owns them and their slot, counted
  // from 1, while the virtual axes list them from index 0.
  EXPECT_EQ(x.owner, &a);
  EXPECT_EQ(x.compositeSlot, 1);
  EXPECT_EQ(y.owner, &o);
  EXPECT_EQ(y.compositeSlot, 2);
  EXPECT_EQ(a.physical[0], &x);
  EXPECT_EQ(o.physical[1], &y);
  EXPECT_EQ(Core().config->virtualAxesMask, RtAxisBit(a) | RtAxisBit(o));
  EXPECT_EQ(a.limits[0], 100000);
  EXPECT_NE(a.position, nullptr);
  EXPECT_EQ(a.position->axis, &a);

  // The last value of each pair holds the kind bits, from bit 16 up, and exactly one must be set.
  // Naming Z twice is answered with 1 under a proper kind but with 5 under a wrong one, so the
  // kind is checked before the axes.
  struct Case {
    const char* what;
    PairValues values;
    int16_t status;
  } cases[] = {
      {"X already used", PairValues{"B", "C", "", {"X", "Z", "", ""}, 1u << 16}, 1},
      {"a repeated axis", PairValues{"B", "C", "", {"Z", "Z", "", ""}, 1u << 16}, 1},
      {"a virtual axis named", PairValues{"B", "C", "", {"Z", "A", "", ""}, 1u << 16}, 6},
      {"two kind bits", PairValues{"B", "C", "", {"Z", "Z", "", ""}, 3u << 16}, 5},
      {"no kind bit", PairValues{"B", "C", "", {"Z", "Z", "", ""}, 0}, 5},
      {"a name taken", PairValues{"X", "C", "", {"Z", "Z", "", ""}, 1u << 16}, 1},
      {"a missing axis", PairValues{"B", "C", "", {"Z", "W", "", ""}, 1u << 16}, 6},
  };
  for (const Case& c : cases) {
    const CoreSnapshot before(Core());
    EXPECT_EQ(DeclarePair(c.values), c.status) << c.what;
    EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
  }
  AxisValues w;
  w.name = "W";
  ASSERT_EQ(Declare(w), 0);
  // Refused a moment ago while W was missing. That it now succeeds also shows that the refusals
  // did not leave B, C or Z taken.
  EXPECT_EQ(DeclarePair(PairValues{"B", "C", "", {"Z", "W", "", ""}, 1u << 16}), 0)
      << "the corrected record";

  AxisValues kinds;
  kinds.name = "K";
  // The bit is valid in a pair's record, but the record of a plain axis does not accept it.
  kinds.kind0 = 1u << 16;
  EXPECT_EQ(Declare(kinds), 5) << "-12 with a kind bit of -13";
}

TEST_F(RtAxisDefinition, APulseAxisWithoutASoftwareTimerLeavesNothing) {
  AxisValues pulse;
  pulse.commandType = 1000;
  pulse.feedbackType = 1000;
  int declared = 0;
  int16_t status = 0;
  // Declared outside the loop so that the snapshot taken just before the refused declaration is
  // still there for the comparison at the end.
  CoreSnapshot before(Core());
  // The bound of 40 ends the loop even if no declaration is ever refused; the status check after
  // it would then fail.
  for (; declared < 40; ++declared) {
    before = CoreSnapshot(Core());
    pulse.name = "P" + std::to_string(declared);
    status = Declare(pulse);
    if (status != 0) break;
    ASSERT_NE(AxisNamed(Core(), pulse.name).pulseTimer, nullptr);
  }
  EXPECT_EQ(status, 55);
  // Each pulse axis takes one software timer, so as many can be declared as the core has timers.
  EXPECT_EQ(declared, Core().timers.capacity);
  EXPECT_TRUE(before == CoreSnapshot(Core()));
  const RtAxis& p0 = AxisNamed(Core(), "P0");
  EXPECT_EQ(p0.modeB & 0x2200u, 0x2200u) << "unit-image drive";
  EXPECT_NEAR(p0.outputPerVolt, 3276.7f, 1e-3) << "32767 / |VOLT_VEL|";
}

TEST_F(RtAxisDefinition, AUnitImageOutputBindsItsWordAndBitsInsideTheImage) {
  core_testing::FakeUnitImage image(256);
  // Filled with nonzero bytes in advance, since the test expects the declaration to clear the
  // command word.
  image.Bytes()[12] = 0xAA;
  image.Bytes()[13] = 0x55;
  AxisValues v;
  v.name = "U";
  v.commandType = 1100;
  CommandRecord record = AxisRecord(v);
  record.Set<uint32_t>(0x30, 4);  // ADDRESS_PORT_DAC: the word at 8; channel 1 adds 4
  record.Send();
  ASSERT_EQ(record.Status(), 0);
  const RtAxis& u = AxisNamed(Core(), "U");
  EXPECT_EQ(u.commandCell, image.Bytes() + 12);
  EXPECT_EQ(image.Bytes()[12], 0);
  EXPECT_EQ(image.Bytes()[13], 0) << "the command word is cleared";
  // Direction is bit 5 x 1 - 4 = 1 of the byte-swapped word at 8 (bits 0-7 in its second
  // byte), boost the next higher bit, servo the next lower one.
  EXPECT_EQ(u.directionSwitch.bit, 0x2);
  EXPECT_EQ(u.boostSwitch.bit, 0x4);
  EXPECT_EQ(u.servoSwitch.bit, 0x1);
  EXPECT_NE(u.directionSwitch.point, 0u);
  EXPECT_EQ(u.modeB & 0x2200u, 0x2200u);

  // The address counts words: 127 x 2 + 4 = 258 lies beyond the 256 bytes of the image. For
  // channel 4 the direction bit would be 5 x 4 - 4 = 16, and a word ends at bit 15.
  struct Case {
    const char* what;
    uint32_t address;
    uint16_t channel;
  } outside[] = {
      {"a word past the image", 127, 1},
      {"a channel whose bits leave the word", 4, 4},
  };
  for (const Case& c : outside) {
    const CoreSnapshot before(Core());
    AxisValues w;
    w.name = "W";
    w.commandType = 1100;
    w.commandChannel = c.channel;
    CommandRecord bad = AxisRecord(w);
    bad.Set<uint32_t>(0x30, c.address);
    // These are rejected as malformed by the send itself, unlike the refusals above, which are
    // answered with a status in the record.
    EXPECT_EQ(bad.Send(), CoreCommandAnswer::Malformed) << c.what;
    EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
  }
}

}  // namespace

// Bad input to the definitions, handles, gears and spindles, end to end through the command
// entry: malformed records are answered malformed with record and core unchanged, refused
// ones with their status and the core unchanged. Records are exactly their length.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreSnapshot;
using core_testing::PairRecord;
using core_testing::PairValues;
using core_testing::SpindleRecord;
using core_testing::SpindleValues;

// A NaN compares false with every number, so a range test written as plain comparisons can let it
// through. The malformed cases put a NaN or an infinity into a single field of the record.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fixture sends real command records to build the core: axes X, Y and Z, one spindle on an
// analog output, and the spindle SA on axis X. The tests then read X's state flags and the handle
// table directly to see what a bad command left behind.
class RtDefinitionBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    core_testing::CoreShape shape;
    // One gear record is enough for a first coupling and leaves none for a second, which is how
    // status 29 is reached.
    shape.gears = 1;
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    for (const char* name : {"X", "Y", "Z"}) {
      AxisValues v;
      v.name = name;
      CommandRecord r = AxisRecord(v);
      r.Send();
      ASSERT_EQ(r.Status(), 0);
    }
    SpindleValues analog;
    CommandRecord s1 = SpindleRecord(analog);
    s1.Send();
    ASSERT_EQ(s1.Status(), 0);
    // SA has output 0 and names X, so X must be defined before it. Its speed commands can then be
    // refused for X's state, which the refusal cases set by hand.
    SpindleValues driven;
    driven.name = "SA";
    driven.axis = "X";
    driven.analogOutput = 0;
    CommandRecord sa = SpindleRecord(driven);
    sa.Send();
    ASSERT_EQ(sa.Status(), 0);
  }
  // The handle table is reached without going through a core, so slots taken in one test are given
  // back here, before the next fixture looks for them.
  void TearDown() override { RtResetAxisHandleTable(nullptr); }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  static bool SlotTaken(int16_t identifier) {
    for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) {
      if (slot.identifier == identifier) return true;
    }
    return false;
  }

  // Both members are built before SetUp runs and destroyed after TearDown, so they surround the
  // whole life of the commands sent in a test.
  core_testing::TickHarness ticks_;
  core_testing::FakeAnalogPoints analog_{{12, 5}, 1};
};

// Starts from the default values, sets the name and applies the change last, so a case differs
// from an ordinary definition only in what it names. An empty function is skipped.
AxisValues Axis(const char* name, std::function<void(AxisValues&)> change = nullptr) {
  AxisValues v;
  v.name = name;
  if (change) change(v);
  return v;
}

// Code 16 on identifier 40, with the names at bytes 16 and 24 and the ratio, in percent, at 32. A
// shorter record is returned without its fields, so nothing can be written past its end.
CommandRecord GearRecord(const std::string& master, const std::string& slave, double ratio,
                         uint32_t length = 56) {
  CommandRecord r(16, 40, length);
  if (length < 56) return r;
  return r.Name(16, master).Name(24, slave).Set<double>(32, ratio);
}

// Code 24 on identifier 41, with the name at byte 12 and the speed at 20. As with the gear record,
// a length below the minimum leaves the fields unwritten.
CommandRecord SpeedRecord(const std::string& spindle, double rpm, uint32_t length = 44) {
  CommandRecord r(24, 41, length);
  if (length < 44) return r;
  return r.Name(12, spindle).Set<double>(20, rpm);
}

TEST_F(RtDefinitionBadInput, MalformedRecordsChangeNothing) {
  struct Case {
    const char* what;
    // Length cases sit one byte under the minimum, such as 436 for 437. The code 25 case declares
    // 2 entries, which need 15 + 2 * 16 = 47 bytes, but is 31 bytes long and holds one.
    CommandRecord record;
  } cases[] = {
      {"-12 below 437 bytes", AxisRecord(Axis("M"), 436)},
      {"-13 below 148 bytes", PairRecord(PairValues{}, 147)},
      {"-17 below 109 bytes", SpindleRecord(SpindleValues{}, 108)},
      {"code 1 below 94 bytes", CommandRecord(1, 40, 93)},
      {"code 16 below 56 bytes", GearRecord("X", "Y", 100, 55)},
      {"code 24 below 44 bytes", SpeedRecord("S1", 100, 43)},
      {"code 25 entries past the length",
       CommandRecord(25, 0, 15 + 16).Set<uint16_t>(12, 2).Entry(0, "S1", 0)},
      {"-12 with a NaN speed", AxisRecord(Axis("M", [](AxisValues& v) { v.velMax = kNaN; }))},
      {"-12 with an infinite offset",
       AxisRecord(Axis("M", [](AxisValues& v) { v.offset = kInf; }))},
      {"-12 with a NaN speed constant", AxisRecord(Axis("M", [](AxisValues& v) { v.kc = kNaN; }))},
      {"-12 with no speed gain on a command axis",
       AxisRecord(Axis("M", [](AxisValues& v) { v.voltVel = 0; }))},
      {"-12 with a feedback cell outside the unit image",
       AxisRecord(Axis("M", [](AxisValues& v) { v.feedbackType = 1100; }))
           .Set<uint32_t>(0x26, 0x8000)},
      {"-13 with an infinite arm", PairRecord(PairValues{"A", "O"}).Set<double>(0x44, kInf)},
      {"-17 with a NaN speed", SpindleRecord(SpindleValues{"M"}).Set<double>(0x44, kNaN)},
      {"-17 with a NaN delay", SpindleRecord(SpindleValues{"M"}).Set<double>(0x77, kNaN)},
      {"code 1 with a NaN option value",
       CommandRecord(1, 40, 94).Set<int16_t>(60, 5).Set<double>(62, kNaN)},
      {"code 3 with an infinite limit", CommandRecord(3, 40, 36).Set<double>(20, kInf)},
      {"code 2 with a NaN override", CommandRecord(2, 40, 60).Set<double>(52, kNaN)},
      {"code 16 with a NaN ratio", GearRecord("X", "Y", kNaN)},
      {"code 24 with an infinite speed", SpeedRecord("S1", -kInf)},
  };
  for (Case& c : cases) {
    // A fresh snapshot for each case ties a change to the record that caused it.
    const CoreSnapshot before(Core());
    // The answer is read back from the record itself, so its bytes are copied before sending to
    // show that a malformed one gets no status written into it.
    const std::vector<uint8_t> bytes = c.record.Bytes();
    EXPECT_EQ(c.record.Send(), CoreCommandAnswer::Malformed) << c.what;
    EXPECT_EQ(c.record.Bytes(), bytes) << c.what << ": the record stays as it was";
    EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
    // Codes 1, 2, 3 and 16 use identifier 40 here and code 24 uses 41. A slot claimed before the
    // record was found malformed would show up in this check.
    EXPECT_FALSE(SlotTaken(40) || SlotTaken(41)) << c.what << ": no slot left taken";
  }
}

TEST_F(RtDefinitionBadInput, RefusalsAnswerTheirStatusAndChangeNothing) {
  RtAxis& x = core_testing::AxisNamed(Core(), "X");
  // The slots the gear and spindle commands work on are taken first: taking a slot marks a
  // handle open, which is the slot's bookkeeping, not the refused command's.
  for (int16_t identifier : {int16_t(40), int16_t(41)}) {
    CommandRecord take(3, identifier, 36);
    take.Send();
    ASSERT_EQ(take.Status(), 0);
  }
  struct Case {
    const char* what;
    // A function rather than a finished record, so that the record is built inside the loop, after
    // the preparation has run.
    std::function<CommandRecord()> record;
    int16_t status;
    // The same SA command gives three answers depending on X's flags: 32 with none set, 24 with
    // 0x8 and 0x1, and 51 with 0x8 and 0x8000.
    std::function<void()> prepare = nullptr;
  } cases[] = {
      {"-12 a duplicate", [] { return AxisRecord(Axis("X")); }, 1},
      {"-12 eight characters", [] { return AxisRecord(Axis("ABCDEFGH")); }, 2},
      {"-12 a kind bit of -13",
       [] { return AxisRecord(Axis("M", [](AxisValues& v) { v.kind0 = 1u << 20; })); }, 5},
      {"-13 a missing axis",
       [] {
         return PairRecord(PairValues{"A", "O", "", {"X", "Q", "", ""}});
       },
       6},
      {"-13 a repeated axis",
       [] {
         return PairRecord(PairValues{"A", "O", "", {"X", "X", "", ""}});
       },
       1},
      {"-17 a duplicate", [] { return SpindleRecord(SpindleValues{"S1"}); }, 1},
      {"-17 no output and no axis",
       [] {
         // SA was accepted with the same output 0 because it names an axis. Here neither is given,
         // so the spindle has nothing to drive.
         SpindleValues v{"M"};
         v.analogOutput = 0;
         return SpindleRecord(v);
       },
       2},
      {"-17 an output out of range",
       [] {
         SpindleValues v{"M"};
         v.analogOutput = 7;
         return SpindleRecord(v);
       },
       41},
      {"-17 an undeclared input",
       [] {
         SpindleValues v{"M"};
         v.analogInput = 4;
         return SpindleRecord(v);
       },
       42},
      {"code 16 a name that is no axis", [] { return GearRecord("X", "Q", 100); }, 2},
      {"code 16 its own master", [] { return GearRecord("X", "X", 100); }, 16},
      {"code 16 ratio 0 on a new pair", [] { return GearRecord("X", "Y", 0); }, 16},
      {"code 24 a name that is no spindle", [] { return SpeedRecord("NONE", 100); }, 2},
      {"code 24 no servo", [] { return SpeedRecord("SA", 100); }, 32},
      {"code 24 an axis in motion", [] { return SpeedRecord("SA", 100); }, 24,
       [&x] { x.stateFlags = 0x8 | 0x1; }},
      {"code 24 an enable pending", [] { return SpeedRecord("SA", 100); }, 51,
       [&x] { x.stateFlags = 0x8 | 0x8000; }},
      {"code 25 a name that is no spindle",
       [] { return CommandRecord(25, 0, 31).Set<uint16_t>(12, 1).Entry(0, "NONE", 0); }, 2},
      {"code 25 nine entries", [] { return CommandRecord(25, 0, 15).Set<uint16_t>(12, 9); }, 22},
      {"code 25 sub-code 6",
       [] {
         // The count and the entry are good, since S1 exists, so that the sub-code at byte 14 is
         // the one thing left to refuse.
         return CommandRecord(25, 0, 31).Set<uint16_t>(12, 1).Set<uint8_t>(14, 6).Entry(0, "S1", 0);
       },
       43},
  };
  for (Case& c : cases) {
    // Clears what an earlier case prepared, so the flags of the motion and enable cases don't
    // reach the ones after them.
    x.stateFlags = 0;
    if (c.prepare) c.prepare();
    // Taken after the preparation, because the flags set there are part of the core and would
    // otherwise count as a change made by the command.
    const CoreSnapshot before(Core());
    CommandRecord r = c.record();
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered) << c.what;
    EXPECT_EQ(r.Status(), c.status) << c.what;
    // A refusal is final: nothing stays pending that the caller would have to send again for.
    EXPECT_EQ(r.Pending(), 0) << c.what;
    EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
  }
  x.stateFlags = 0;
}

TEST_F(RtDefinitionBadInput, AnEmptyGearPoolAnswers29AndAHeldSpindleRestarts) {
  CommandRecord first = GearRecord("X", "Y", 100);
  first.Send();
  ASSERT_EQ(first.Status(), 0);
  const CoreSnapshot full(Core());
  // A pair not coupled yet, on an identifier of its own, so the command needs a new gear record
  // and can't fall back on the one X and Y hold.
  CommandRecord second(16, 42, 56);
  second.Name(16, "Y").Name(24, "Z").Set<double>(32, 100.0).Send();
  EXPECT_EQ(second.Status(), 29);
  EXPECT_TRUE(full == CoreSnapshot(Core()));

  core_testing::SpindleNamed(Core(), "S1").stateFlags |= kRtSpindleHeldByRequest;
  CommandRecord held = SpeedRecord("S1", 100);
  held.Send();
  // Status 0 together with a pending answer means accepted but not finished. The restart bit is
  // read from the answer word at byte 4 of the same record.
  EXPECT_EQ(held.Status(), 0) << "73 asks for a restart";
  EXPECT_EQ(held.Pending(), 1);
  EXPECT_NE(held.Get<uint16_t>(4) & kRtCommandRestart, 0);
}

}  // namespace

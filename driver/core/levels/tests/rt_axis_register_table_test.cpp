// The register table of codes 13 and 14 at R = 1000 and P = 1 ms, sent through the
// interpreter: type-0 X, Y and Z, rotary XT and ZT under the virtual pair AT/OT (arms of 100
// and 100), and the spindle S1 that Z drives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_gears.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/levels/rt_axis_registers.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using Entries = std::vector<std::pair<std::string, double>>;

// Sends register reads (code 13) and writes (code 14) as command records, then compares the
// answers and the core's own fields with worked values. The fixture declares the axes, the arm
// pair and the spindle before each test, and its Read and Write helpers build, send and check one
// record. Tests often set axis fields by hand so that a read shows the conversion alone, or
// inspect the fields after a write to see what it touched. The tests that run a motion or the
// spindle call BringUp first. A test that borrows a drive interface or a configuration flag puts
// the old value back before it ends.
constexpr int16_t kId = 9;
// Counts per unit. With the 1 ms cycle, one count per cycle is 60 units per minute, and one count
// per cycle squared is 1000 units per second squared.
constexpr double R = 1000.0;
constexpr uint32_t kRotary = 1u << 3;  // KIND_AXIS_1

// The resolution and the period here are what the expected numbers in the tests are worked from,
// so changing either one moves the expected speeds and accelerations.
core_testing::CoreShape Shape() {
  core_testing::CoreShape s;
  s.resolution = R;
  s.periodUs = 1000;
  s.gears = 2;
  return s;
}

// Holds the declared machine for one test. Requests go through Read and Write, while Axis and S1
// reach into the core for fields that no register shows.
class RegisterTable : public core_testing::SystemCoreTest {
 protected:
  RegisterTable() : SystemCoreTest(8, Shape()) {}

  // The axes come first because the arm record and the spindle record build on them: the pair on
  // XT and ZT, the spindle on Z.
  void SetUp() override {
    SystemCoreTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here before anything is declared.
    if (HasFatalFailure()) return;
    DeclareXyz();
    // XT takes command channel 4 and ZT takes 5.
    uint16_t channel = 4;
    for (const char* name : {"XT", "ZT"}) {
      AxisValues v;
      v.name = name;
      v.commandChannel = channel++;
      v.kind1 = kRotary;
      DeclareAxis(v);
    }
    CommandRecord r = core_testing::TwoLinkArmRecord();
    r.Send();
    ASSERT_EQ(r.Status(), 0) << "-13";
    core_testing::SpindleValues spindle;  // driven by Z: no analog point to declare
    spindle.axis = "Z";
    spindle.analogOutput = 0;
    CommandRecord s1 = core_testing::SpindleRecord(spindle);
    s1.Send();
    ASSERT_EQ(s1.Status(), 0) << "-17";
    ticks_.TickN(1);
  }

  // Builds a record for either command, since both share one layout: the entry count as a 16-bit
  // word at byte 12, the register code at byte 14, then 16 bytes per entry. Two entries therefore
  // make 15 + 32 = 47 bytes.
  static CommandRecord Request(int16_t command, uint8_t code, const Entries& entries) {
    CommandRecord r(command, kId, 15 + 16 * static_cast<uint32_t>(entries.size()));
    r.Set<uint16_t>(12, static_cast<uint16_t>(entries.size())).Set<uint8_t>(14, code);
    for (size_t i = 0; i < entries.size(); ++i) {
      r.Entry(static_cast<int>(i), entries[i].first, entries[i].second);
    }
    return r;
  }
  // Code 13 of one entry; status in *status when given, else the test expects 0.
  double Read(uint8_t code, const std::string& name, int16_t* status = nullptr) {
    // The entry is preset to -7, so a read that leaves its entry untouched shows up as -7 and not
    // as a plausible 0.
    CommandRecord r = Request(13, code, {{name, -7.0}});
    r.Send();
    if (status != nullptr) {
      *status = r.Status();
    } else {
      EXPECT_EQ(r.Status(), 0) << "read " << int(code) << " of " << name;
    }
    return r.EntryValue(0);
  }
  // Returns the status unchecked because many callers expect a refusal. What it does check is that
  // the command is no longer pending after a single send, refused or not.
  int16_t Write(uint8_t code, const Entries& entries) {
    CommandRecord r = Request(14, code, entries);
    r.Send();
    EXPECT_EQ(r.Pending(), 0);
    return r.Status();
  }
  RtAxis& Axis(const char* name) { return core_testing::AxisNamed(Core(), name); }
  RtSpindle& S1() {
    // With its terminating null the padded literal is exactly eight bytes long, the two letters
    // followed by six nulls.
    RtSpindle* s = RtFindSpindleByName(Core(), "S1\0\0\0\0\0");
    EXPECT_NE(s, nullptr);
    return *s;
  }
};

// Fills the fields with distinct values, so that a code which picked the wrong field or the wrong
// conversion would give a different number.
TEST_F(RegisterTable, ReadsConvertEachRegisterOfTheTable) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxis& x = X();
  RtAxisPosition& p = *x.position;
  // 100 counts are 0.1 unit per millisecond, which is the 6000 units per minute expected of code
  // 4.
  x.speed = 100;  // counts per cycle
  // The index does not follow the code order: entry 0 is read by code 26, entry 1 by code 25 and
  // entry 2 by code 27. Three counts read as 3 x 1024 / 1000 = 3.072.
  p.errorWindows[0] = 3;
  p.errorWindows[1] = 5;
  p.errorWindows[2] = 7;
  // The delay is kept in cycles: 250 cycles of 1 ms read as 0.25 seconds.
  p.stopCounterDelay = 250;
  x.upperLimit = 400000.0f;
  x.lowerLimit = -5000.0f;
  // The offset of 1000 counts differs from the configured offset, offsets[0] = 0, so the reads
  // below can tell which of the two was taken off.
  x.offset = 1000.0;
  x.offsets[0] = 0.0f;
  x.offsets[1] = 250.0f;
  x.offsets[2] = 4000.0f;
  x.offsetStep = 500.0;
  x.factorRegister = 0.75f;
  x.scale = 2.0;
  struct Case {
    const char* what;
    uint8_t code;
    double reads;
  } cases[] = {
      {"4: 100 counts per cycle", 4, 6000.0},
      {"39: VEL_MAX", 39, 60000.0},
      {"40: ACC_MAX 1000 is below the floor of 2 counts per cycle squared", 40, 2000.0},
      {"26: the window at rest x 1024 / R", 26, 3 * 1024 / R},
      {"25: the moving window", 25, 5 * 1024 / R},
      {"27: the position error window", 27, 7 * 1024 / R},
      {"29: the stop delay in seconds", 29, 0.25},
      {"9: offset less the configured one", 9, 1.0},
      {"10: not referenced", 10, 0.0},
      {"55: feed factor x 100", 55, 75.0},
      {"60: the scale", 60, 2.0},
      {"63: the offset step", 63, 0.5},
      {"70: configured offset less the first register", 70, -0.25},
      {"110: second register less the configured offset", 110, 4.0},
      {"46: no speed-limit register", 46, 0.0},
  };
  // The limits are read while the axis is still unreferenced, which is why code 10 gives 0 in this
  // pass.
  for (const Case& c : cases) EXPECT_NEAR(Read(c.code, "X"), c.reads, 1e-9) << c.what;
  // Once referenced, code 10 gives (400000 - 1000) / 1000 = 399 and code 11 gives (-5000 - 1000) /
  // 1000 = -6. Code 12 takes off offsets[0] instead, which is 0, and so gives the full 400.
  x.stateFlags |= kRtStateReferenced;
  EXPECT_NEAR(Read(10, "X"), 399.0, 1e-9) << "referenced: the limit less the offset";
  EXPECT_NEAR(Read(11, "X"), -6.0, 1e-9);
  EXPECT_NEAR(Read(12, "X"), 400.0, 1e-9) << "less the configured offset";
}

// Codes 17 and 18 have two sources. A running, unheld type-100 drive supplies its own speed from
// the block; a held one falls back to integerOutput, and only then does code 18 add outputOffset.
TEST_F(RegisterTable, ATypeHundredDriveReadsItsOwnSpeedUnlessHeld) {
  RtAxis& x = X();
  // The interface is saved because block1 is about to point at a buffer on this test's stack,
  // which must not stay in the core after the test returns.
  const RtAxisInterface saved = x.command;
  alignas(4) uint8_t image[48] = {};
  const float speed = 2000.0f;
  std::memcpy(image + kRtDrive100Speed, &speed, sizeof speed);
  x.command.type = 100;
  x.command.block1 = image;
  // The output value 300 and the offset 100 are chosen apart from the speed of 2000, so each
  // answer names its source: 2000, 300 or 300 + 100 = 400, each divided by K.
  x.integerOutput = 300;
  x.outputOffset = 100;
  const double K = x.outputPerVolt;
  // K divides the expected values, so a zero here has to stop the test before they are computed.
  ASSERT_NE(K, 0.0);
  EXPECT_EQ(Read(17, "X"), 0.0) << "the drive does not run: its run bit is clear";
  const uint32_t run = 1;
  std::memcpy(image + kRtDrive100Control, &run, sizeof run);
  EXPECT_NEAR(Read(17, "X"), 2000.0 / K, 1e-9);
  EXPECT_NEAR(Read(18, "X"), 2000.0 / K, 1e-9) << "no output offset on the drive's speed";
  x.stateFlags |= kRtStateDriveHeld;
  EXPECT_NEAR(Read(17, "X"), 300.0 / K, 1e-9) << "held: the output value";
  EXPECT_NEAR(Read(18, "X"), 400.0 / K, 1e-9);
  x.stateFlags &= static_cast<uint16_t>(~kRtStateDriveHeld);
  x.command = saved;
}

// Code 50 reads the samples taken and code 51 the samples left. With 12 taken and 0 left, code 51
// gives a plain 0, so the -1 depends on both counters and not on samplesLeft alone.
TEST_F(RegisterTable, TheTraceCountersReadMinusOneWhenBothAreZero) {
  EXPECT_EQ(Read(50, "X"), 0.0);
  EXPECT_EQ(Read(51, "X"), -1.0);
  RtTrace* trace = RtTraceOf(Core());
  if (trace == nullptr) GTEST_SKIP() << "no spare area";
  trace->samplesTaken = 12;
  trace->samplesLeft = 0;
  EXPECT_EQ(Read(50, "X"), 12.0);
  EXPECT_EQ(Read(51, "X"), 0.0);
  trace->samplesTaken = 0;
}

TEST_F(RegisterTable, SystemSpindlesAndTheVirtualPairRead) {
  // "SYSTEM" 39 alone: the system speed; with a second entry it is refused.
  EXPECT_NEAR(Read(39, "SYSTEM"), Config().limits[0] / 1.0 * 60000.0 / R, 1e-6);
  // Built with Request because Read sends only one entry.
  CommandRecord two = Request(13, 39, {{"SYSTEM", 0}, {"SYSTEM", 0}});
  two.Send();
  EXPECT_EQ(two.Status(), 16);

  RtSpindle& s = S1();
  s.override = 0.5f;
  s.speedScale = 2.0f;
  // 0.1 revolution per 1 ms cycle is 100 per second, or 6000 per minute.
  s.commandSpeedLimit = 0.1f;  // revolutions per cycle
  EXPECT_NEAR(Read(56, "S1"), 50.0, 1e-6);
  EXPECT_NEAR(Read(57, "S1"), 2.0, 1e-6);
  EXPECT_NEAR(Read(58, "S1"), 6000.0, 1e-3);
  int16_t status = 0;
  Read(56, "X", &status);
  EXPECT_EQ(status, 16) << "an axis is no spindle";

  // j1 = 0, j2 = 90 degrees: the tip at (100, 100); AT's offset of 30 comes off.
  Axis("XT").actualPosition = 0;
  // With the first joint at 0 the elbow lies at (100, 0), and the second arm, turned by 90
  // degrees, adds (0, 100).
  Axis("ZT").actualPosition = static_cast<int64_t>(90 * R);
  Axis("AT").offset = 30 * R;
  EXPECT_NEAR(Read(1, "AT"), 70.0, 1e-6);
  EXPECT_NEAR(Read(1, "OT"), 100.0, 1e-6);
  EXPECT_NEAR(Read(111, "AT"), 100.0, 1e-9) << "the first arm";
  Read(111, "X", &status);
  EXPECT_EQ(status, 16) << "a physical axis has no arms";
  Read(15, "AT", &status);
  EXPECT_EQ(status, 16) << "a virtual axis has no gains";
  Read(104, "X", &status);
  EXPECT_EQ(status, 16) << "104 of a type-0 axis";
}

// ---- writes ---------------------------------------------------------------------------------

TEST_F(RegisterTable, WrittenGainsAndWindowsReadBack) {
  // Each value is written and then read through the same code, which covers the conversion in both
  // directions. The windows are whole counts: 1.024, 2.048 and 10.24 stand for 1, 2 and 10.
  BringUp();
  if (HasFatalFailure()) return;
  struct Case {
    uint8_t code;
    double value;
  } cases[] = {{15, 30.0},  {16, 80.0},  {19, 2.5},   {20, 4.0},   {21, 1.5},  {24, 12.0},
               {25, 1.024}, {26, 2.048}, {27, 10.24}, {29, 0.125}, {30, 0.75}, {31, 600.0},
               {32, 0.02},  {38, 40.0},  {65, 0.3},   {22, 0.1},   {28, 9.0},  {66, 3.5}};
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.code, {{"X", c.value}}), 0) << int(c.code);
    // The tolerance is one part in a thousand, but never tighter than 0.001, so small values such
    // as 0.02 are compared absolutely.
    EXPECT_NEAR(Read(c.code, "X"), c.value, 1e-3 * std::max(1.0, std::fabs(c.value)))
        << int(c.code);
  }
}

// A write to code 39 moves three things together: the limit in use, the alternative limit and the
// pulse speed factor. The configured limit is both the ceiling and the value that 0 brings back.
TEST_F(RegisterTable, SpeedLimitWritesKeepWithinTheConfiguredLimit) {
  RtAxis& x = X();
  const int32_t configured = x.configuredLimits[0];
  // A pulse axis's profile follows the limits in use, from the definition on.
  EXPECT_EQ(x.pulseSpeedFactor, static_cast<float>(configured));
  EXPECT_EQ(x.pulseAcceleration, static_cast<float>(x.limits[1]));
  // 30000 units per minute are 500 counts per cycle, half of the configured limit.
  ASSERT_EQ(Write(39, {{"X", 30000.0}}), 0);
  EXPECT_EQ(x.limits[0], configured / 2);
  EXPECT_EQ(x.alternativeLimits[0], configured / 2);
  EXPECT_EQ(x.pulseSpeedFactor, static_cast<float>(configured / 2));
  ASSERT_EQ(Write(39, {{"X", 0.0}}), 0);
  EXPECT_EQ(x.limits[0], configured) << "0 restores the configured limit";
  ASSERT_EQ(Write(39, {{"X", 1e9}}), 0);
  EXPECT_EQ(x.limits[0], configured) << "a larger value is cut to it";
  // The value converts to far less than one count per cycle, and a limit rounded down to 0 would
  // leave the axis unable to move.
  ASSERT_EQ(Write(39, {{"X", 1e-9}}), 0);
  EXPECT_EQ(x.limits[0], 1) << "at least one count per cycle";
}

// A write is all or nothing: several cases put a good entry before the bad one, so applying
// entries while still checking them would alter the snapshot.
TEST_F(RegisterTable, OneBadEntryChangesNothing) {
  RtAxis& x = X();
  // The axis is made referenced so that the -4 in the option-bit case would have something to
  // clear if it were applied before the refusal of the second entry.
  x.stateFlags |= kRtStateReferenced;
  Read(1, "X");  // the slot's first command opens it
  // Taken after the opening read, because opening the slot would otherwise count as a change.
  const core_testing::CoreSnapshot before(Core());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    uint8_t code;
    Entries entries;
  } cases[] = {
      {"an unknown name second", 15, {{"X", 30}, {"Q", 30}}},
      {"a virtual axis has no gain", 15, {{"X", 30}, {"AT", 30}}},
      {"a value that is not finite", 39, {{"X", 100}, {"Y", nan}}},
      {"an infinity", 9, {{"X", std::numeric_limits<double>::infinity()}}},
      {"a code outside the table", 120, {{"X", 1}}},
      {"an option bit outside the set", 0, {{"X", -4}, {"Y", 8}}},
      {"a spindle code on an axis", 56, {{"X", 50}}},
      {"SYSTEM 39 with two entries", 39, {{"SYSTEM", 0}, {"SYSTEM", 0}}},
      {"a wait beyond 1000 us", 49, {{"SYSTEM", 2000}}},
      {"a wait with a second entry", 49, {{"SYSTEM", 10}, {"SYSTEM", 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.code, c.entries), 16) << c.what;
    EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == before) << c.what;
  }
  // Nine copies of a valid entry, so only the count can be the reason for the refusal, which has
  // its own status, 22 instead of 16.
  CommandRecord nine = Request(14, 15, Entries(9, {"X", 30.0}));
  nine.Send();
  EXPECT_EQ(nine.Status(), 22) << "more than 8 entries";
  EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == before);
}

// The sign of a value to code 0 picks the action and its magnitude names the bits: a positive
// value sets them, a negative one clears them.
TEST_F(RegisterTable, OptionBitsOfCodeZeroAndTheFeedHold) {
  RtAxis& x = X();
  ASSERT_EQ(Write(0, {{"X", 4}}), 0);
  EXPECT_NE(x.stateFlags & kRtStateReferenced, 0) << "4 sets referenced";
  ASSERT_EQ(Write(0, {{"X", -4}}), 0);
  EXPECT_EQ(x.stateFlags & kRtStateReferenced, 0) << "-4 clears it";
  ASSERT_EQ(Write(0, {{"AT", 128}}), 0);
  EXPECT_EQ(Axis("AT").virtualState, 1) << "bit 7 of a virtual axis: its state byte";
  ASSERT_EQ(Write(0, {{"X", 512}}), 0);
  EXPECT_NE(x.startFlags & kRtStartFeedHold, 0);
  ASSERT_EQ(Write(0, {{"X", -512}}), 0);
  EXPECT_EQ(x.startFlags & kRtStartFeedHold, 0);
  // With the third flag word's bit 1 the feed hold is refused before anything changes.
  Config().flags3 |= kRtFlag3Create40;
  // Y comes first with a valid option, so its unchanged referenced flag proves that the later
  // refusal was found before any entry was applied.
  EXPECT_EQ(Write(0, {{"Y", 4}, {"X", 512}}), 16);
  EXPECT_EQ(Y().stateFlags & kRtStateReferenced, 0) << "the entry before it is not applied";
  EXPECT_EQ(x.startFlags & kRtStartFeedHold, 0);
  Config().flags3 &= static_cast<uint16_t>(~kRtFlag3Create40);
}

// The option words (0 and 100) take only the bits their tables name, on the axes each bit is
// for; the offset (9, 70) and the limits take no position beyond 2^62 counts. A refusal
// changes nothing; the values the drilling cycles write are taken.
TEST_F(RegisterTable, TheOptionWordsAndPositionsKeepToTheirBounds) {
  Read(1, "X");  // the slot's first command opens it
  struct Case {
    uint8_t code;
    const char* axis;
    double value;
    int16_t status;
  } cases[] = {
      {0, "X", 128, 0},                                 // in its window (G84, G86)
      {0, "X", -128, 0},                                // out of it again
      {0, "X", 1 << 10, 16},                            // bits 10 and 11 are not option bits
      {0, "X", 1 << 11, 16},    {0, "X", 1 << 19, 16},  // past bit 18
      {0, "X", -(1 << 19), 16},                         // a clear of it likewise
      {0, "X", 1e12, 16},                               // beyond 32 bits: every bit
      {0, "AT", 4, 16},                                 // referenced is not for a virtual axis
      {0, "AT", 1 << 12, 16},   {0, "AT", 128, 0},      // its state byte
      {100, "X", -256, 0},                              // mode flags B bit 16 cleared (G86)
      {100, "X", 256, 0},                               // and set
      {100, "X", 1 << 13, 16},  // bits 13 to 15, 22, 24, 28, 30 and 31 are not option bits
      {100, "X", 1 << 15, 16},  {100, "X", 1 << 22, 16}, {100, "X", 1 << 24, 16},
      {100, "X", 1 << 28, 16},  {100, "X", 1 << 30, 16}, {100, "X", -2147483648.0, 16},
      {100, "AT", 256, 16},  // a virtual axis takes bit 16 only
      {9, "X", 1e16, 16},    // 10^19 counts
      {9, "X", -1e16, 16},      {70, "X", 1e16, 16},     {10, "X", 1e16, 16},
      {110, "X", -1e16, 16},    {9, "X", 4.6e15, 0},  // 4.6 x 10^18 counts: still within
      {9, "X", 10, 0},                                // the drilling cycles' offsets
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted writes before it do change the core.
    const core_testing::CoreSnapshot before(Core());
    const int16_t status = Write(c.code, {{c.axis, c.value}});
    EXPECT_EQ(status, c.status) << int(c.code) << " " << c.axis << " " << c.value;
    if (c.status != 0) {
      EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == before)
          << int(c.code) << " " << c.axis << " " << c.value;
    }
  }
  // The final state depends on the order of the table: the clear of bit 7 follows its set, the set
  // of mode bit 16 follows its clear, and 10 is the last offset written.
  EXPECT_EQ(X().inWindow, 0);
  EXPECT_NE(X().modeB & (1u << 16), 0u);
  // The configured offset is added to the written 10 units, mirroring the read of code 9, which
  // takes it off.
  EXPECT_EQ(X().offset, 10 * R + X().offsets[0]);
}

// The write is accepted only with the pulse-output mode bit, a drive type that has a speed word,
// and the drive held. The first two refusals add these conditions one at a time.
TEST_F(RegisterTable, ThePulseSpeedWordOfCode102ByDriveType) {
  RtAxis& x = X();
  const RtAxisInterface saved = x.command;
  const uint32_t modeB = x.modeB;
  EXPECT_EQ(Write(102, {{"X", 4.0}}), 16) << "not a pulse drive";
  x.modeB |= kRtModeBPulseOutput;
  x.command.type = 1002;
  EXPECT_EQ(Write(102, {{"X", 4.0}}), 16) << "the drive is not held";
  x.stateFlags |= kRtStateDriveHeld;
  const double base = Core().timers.period;  // P = 1 ms
  struct Case {
    uint16_t type;
    double value;
    int16_t status;
    int32_t output;
  } cases[] = {
      {1002, 4.0, 0, 100000},
      {1002, -1.0, 16, 0},  // no word: a division by zero
      {1100, 9.0, 0, 50000},
      {1100, 0.0, 0, 0},
      {1100, 65535.0, 0, 0},  // the 16-bit word -1
      {1000, 500.0, 0, static_cast<int32_t>(std::lround(1000.0 * base * 0.5 / 500.0))},
      {1000, 0.0, 16, 0},
      {1003, 4.0, 16, 0},
  };
  for (const Case& c : cases) {
    x.command.type = c.type;
    // A marker reset before each write, so a refused write can be seen to leave the output alone.
    x.integerOutput = -7;
    EXPECT_EQ(Write(102, {{"X", c.value}}), c.status) << c.type << " " << c.value;
    EXPECT_EQ(x.integerOutput, c.status == 0 ? c.output : -7) << c.type << " " << c.value;
  }
  x.stateFlags &= static_cast<uint16_t>(~kRtStateDriveHeld);
  x.modeB = modeB;
  x.command = saved;
}

// Two options of a gantry pair are followed: bit 18 of code 0 swaps master and slave, and bit 11
// of code 100 lets the axes run apart. Both keep the two axes' states in step, and both do nothing
// while the partner moves, although the write still answers 0.
TEST_F(RegisterTable, GantryRolesSwapAndThePairRunsApartOnlyAtRest) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxis& x = X();
  RtAxis& y = Y();
  RtGearRequest gantry;
  gantry.master = &x;
  gantry.slave = &y;
  gantry.options = kRtGearGantry;
  RtGearCommand(Core(), gantry);
  ASSERT_EQ(gantry.status, RtGearStatus::kOk);
  RtGearRecord* g = x.gantryGear;
  ASSERT_NE(g, nullptr);
  // Both axes need the gantry mode bit for bit 11 of code 100 to act; the last step of this test
  // clears it on X to show that.
  x.modeA |= kRtModeASlaveGantry;
  y.modeA |= kRtModeASlaveGantry;
  constexpr double kSwap = 1 << 18, kApart = 1 << 11;

  // Set on the master: the record moves to Y, which masters the pair; both drives reset.
  x.position->setPoint = x.position->actualCopy + 777;
  y.position->setPoint = y.position->actualCopy + 555;
  ASSERT_EQ(Write(0, {{"X", kSwap}}), 0);
  EXPECT_EQ(x.gantryGear, nullptr);
  EXPECT_EQ(y.gantryGear, g);
  EXPECT_EQ(g->masterAxis, &y);
  EXPECT_EQ(g->slaveAxis, &x);
  EXPECT_NE(y.stateFlags & kRtStateGearMaster, 0);
  EXPECT_EQ(x.stateFlags & kRtStateGearMaster, 0);
  EXPECT_EQ(x.position->setPoint, std::llround(x.position->actualCopy + x.offset));
  EXPECT_EQ(y.position->setPoint, std::llround(y.position->actualCopy + y.offset));
  ASSERT_EQ(Write(0, {{"X", kSwap}}), 0);
  EXPECT_EQ(g->masterAxis, &y) << "X holds no record: setting the bit there moves nothing";
  // Cleared on the axis without the record while its partner moves: nothing; at rest: back.
  y.stateFlags |= kRtStateMotion;
  ASSERT_EQ(Write(0, {{"X", -kSwap}}), 0);
  EXPECT_EQ(g->masterAxis, &y);
  y.stateFlags &= static_cast<uint16_t>(~kRtStateMotion);
  ASSERT_EQ(Write(0, {{"X", -kSwap}}), 0);
  EXPECT_EQ(x.gantryGear, g);
  EXPECT_EQ(g->masterAxis, &x);

  // Bit 11 of code 100: marker bit 5 on both axes, persisted with mode flags A bit 22.
  y.stateFlags |= kRtStateMotion;
  ASSERT_EQ(Write(100, {{"X", kApart}}), 0);
  EXPECT_EQ(x.markerFlags & kRtMarkerPartnerDecoupled, 0) << "the partner moves";
  y.stateFlags &= static_cast<uint16_t>(~kRtStateMotion);
  ASSERT_NE(y.stateFlags & kRtStateServoOn, 0);
  y.position->setPoint = y.position->actualCopy + 555;
  // Adding 0x80 to the register code asks for the change to persist; the code itself stays 100.
  ASSERT_EQ(Write(100 | 0x80, {{"X", kApart}}), 0);
  for (RtAxis* a : {&x, &y}) {
    EXPECT_NE(a->markerFlags & kRtMarkerPartnerDecoupled, 0);
    EXPECT_NE(a->modeA & kRtModeABit22, 0u);
  }
  EXPECT_EQ(y.position->setPoint, std::llround(y.position->actualCopy + y.offset))
      << "the partner's drive is on: both are reset";
  // Cleared through Y although it was set through X: either axis of the pair can be addressed, and
  // both markers follow.
  ASSERT_EQ(Write(100, {{"Y", -kApart}}), 0);
  for (RtAxis* a : {&x, &y}) {
    EXPECT_EQ(a->markerFlags & kRtMarkerPartnerDecoupled, 0);
    EXPECT_NE(a->modeA & kRtModeABit22, 0u) << "without persist the mode flag stays";
  }
  x.modeA &= ~kRtModeASlaveGantry;
  // The answer is 0 even though nothing happens, so the status alone does not tell whether the
  // axes were decoupled.
  EXPECT_EQ(Write(100, {{"X", kApart}}), 0);
  EXPECT_EQ(x.markerFlags & kRtMarkerPartnerDecoupled, 0) << "not a gantry axis";
}

// Positive bit 16 saves the commanded position, and its negative writes the saved value back to
// both the commanded position and the loop's set-point.
TEST_F(RegisterTable, StoredSetPointAndReferenceOfCode100) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxis& x = X();
  RtAxisPosition& p = *x.position;
  x.commandedPosition = 5000;
  ASSERT_EQ(Write(100, {{"X", 65536}}), 0);  // bit 16
  EXPECT_NE(x.markerFlags & kRtMarkerStoredSetPoint, 0);
  EXPECT_EQ(p.storedSetPoint, 5000);
  // Both positions are moved away from 5000 first; otherwise the restore could not be told from
  // doing nothing.
  x.commandedPosition = 9000;
  p.setPoint = 9000;
  ASSERT_EQ(Write(100, {{"X", -65536}}), 0);
  EXPECT_EQ(x.commandedPosition, 5000) << "-bit 16 gives the stored set-point back";
  EXPECT_EQ(p.setPoint, 5000);
  EXPECT_EQ(x.markerFlags & kRtMarkerStoredSetPoint, 0);

  // Bit 19 cleared: referenced where it stands, the last mark the device offset.
  x.stateFlags &= static_cast<uint16_t>(~kRtStateReferenced);
  p.lastMark = 1234;
  p.count = 777;
  // -524288 is -(1 << 19). The count of 777 must drop to 0 while the last mark, 1234, becomes the
  // device offset.
  ASSERT_EQ(Write(100, {{"X", -524288}}), 0);
  EXPECT_NE(x.stateFlags & kRtStateReferenced, 0);
  EXPECT_EQ(p.deviceOffset, 1234);
  EXPECT_EQ(p.count, 0);
}

TEST_F(RegisterTable, OffsetsSuperimposedMoveAndSpeedLimitRegister) {
  RtAxis& x = X();
  ASSERT_EQ(Write(9, {{"X", 10.0}}), 0);
  EXPECT_NEAR(Read(9, "X"), 10.0, 1e-9);
  x.actualPosition = static_cast<int64_t>(25 * R);
  EXPECT_NEAR(Read(1, "X"), 15.0, 1e-9) << "kind 1 then reads 10 less";

  // The target is kept in counts, 2 x 1000 = 2000, and bit 0 of the flags marks the move as
  // active.
  ASSERT_EQ(Write(61, {{"X", 2.0}}), 0);
  EXPECT_EQ(x.superimposedTarget, 2 * R);
  EXPECT_NE(x.superimposedFlags & 1, 0);
  // Some progress is planted so that the cancel can be seen to clear it along with the target and
  // the flag.
  x.superimposedProgress = 500;
  ASSERT_EQ(Write(61, {{"X", 1e6}}), 0);
  EXPECT_EQ(x.superimposedTarget, 0.0) << "a million cancels";
  EXPECT_EQ(x.superimposedProgress, 0.0);
  EXPECT_EQ(x.superimposedFlags & 1, 0);

  ASSERT_EQ(Write(46, {{"X", 3.0}}), 0);
  EXPECT_NEAR(Read(46, "X"), 3.0, 1e-6);
  // Set away from 1 so that clearing the limit register can be seen to restore this factor as
  // well.
  x.handleSpeedFactor = 0.5f;
  ASSERT_EQ(Write(46, {{"X", -1.0}}), 0);
  EXPECT_EQ(x.speedLimitRegister, 0.0f) << "not above 0 clears it";
  EXPECT_EQ(x.handleSpeedFactor, 1.0f);

  ASSERT_EQ(Write(111, {{"AT", 120.0}}), 0);
  EXPECT_NEAR(Read(111, "OT"), 120.0, 1e-9) << "both axes of the pair take the arm";
}

TEST_F(RegisterTable, PersistedGainSurvivesTheMachineStopsReset) {
  BringUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Write(15 | 0x80, {{"X", 30.0}}), 0);
  ASSERT_EQ(Write(15, {{"Y", 30.0}}), 0);
  // Read after the write to Y and still the configured gain: a write without persist leaves kp
  // alone. The factor 1000 turns a gain per millisecond into the unit of code 15.
  const double yConfigured = Y().kp / 1.0 * 1000.0;
  CommandRecord stop = Operation(-7, 5.0);
  RunToEnd(stop, 2000);
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_NEAR(Read(15, "X"), 30.0, 1e-3) << "persist: the configured copy too";
  EXPECT_NEAR(Read(15, "Y"), yConfigured, 1e-3) << "without persist: reset";
  // Guards the check above: if the configured gain happened to be 30, the reset could not be told
  // from a surviving write.
  EXPECT_GT(std::fabs(Read(15, "Y") - 30.0), 1e-3);
}

TEST_F(RegisterTable, SpindlePercentageAndTheBusyWait) {
  RtSpindle& s = S1();
  ASSERT_EQ(Write(56, {{"S1", 50.0}}), 0);
  EXPECT_FLOAT_EQ(s.override, 0.5f);
  ASSERT_EQ(Write(57, {{"S1", 0.0}}), 0);
  EXPECT_FLOAT_EQ(s.speedScale, 1.0f) << "0 becomes 1";
  ASSERT_EQ(Write(58, {{"S1", -1.0}}), 0);
  EXPECT_FLOAT_EQ(s.commandSpeedLimit, s.maximumSpeed) << "not above 0: the default";
  EXPECT_EQ(Write(56, {{"Q", 50.0}}), 16);
  // The manual clock's counter stands still: the wait still returns.
  EXPECT_EQ(Write(49, {{"SYSTEM", 500.0}}), 0);
}

// Covers both ways in which a new feed factor reaches a block that has already started, chosen by
// bit 0 of the third flag word: a re-plan request on the handle, or dropping the block's profile.
// Either way the cruise step follows the factor.
TEST_F(RegisterTable, AHalvedFeedFactorReplansTheStartedBlockAndTheCruiseStepHalves) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxis& x = X();
  // 6000 units per minute: 100 counts per cycle.
  CommandRecord jog = core_testing::MotionRecord(5, kId, 6000, {{"X", 1000.0}});
  jog.Send();
  ASSERT_EQ(jog.Status(), 0);
  ticks_.TickN(200);
  // Advances one tick and returns how many counts the commanded position moved, which is the speed
  // in counts per cycle.
  const auto step = [&] {
    const int64_t before = x.commandedPosition;
    ticks_.TickN(1);
    return x.commandedPosition - before;
  };
  ASSERT_EQ(step(), 100) << "cruising";
  RtMotionBlock* block = x.interpolationBlock;
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block->flags[0] & kRtBlockProfileValid, 0);
  ASSERT_EQ(Write(55, {{"X", 50.0}}), 0);
  EXPECT_FLOAT_EQ(x.factorRegister, 0.5f);
  EXPECT_FLOAT_EQ(block->handle->speedOverride, 0.5f);
  ASSERT_NE(Config().flags3 & kRtFlag3NoCreate200, 0);
  EXPECT_NE(block->handle->flagsA & kRtHandleReplanAtSpeed, 0)
      << "with the third flag word's bit 0 the block re-plans at its speed";
  ticks_.TickN(200);
  EXPECT_EQ(step(), 50) << "the feed halves";
  EXPECT_NEAR(Read(55, "X"), 50.0, 1e-6);
  // Without that bit the started block loses its profile and plans again.
  Config().flags3 &= static_cast<uint16_t>(~kRtFlag3NoCreate200);
  // The request left by the first write is cleared by hand, so that the second half starts without
  // it.
  block->handle->flagsA &= static_cast<uint16_t>(~kRtHandleReplanAtSpeed);
  ASSERT_NE(block->flags[0] & kRtBlockProfileValid, 0);
  ASSERT_EQ(Write(55, {{"X", 100.0}}), 0);
  EXPECT_EQ(block->flags[0] & kRtBlockProfileValid, 0) << "the started block plans again";
  ticks_.TickN(200);
  EXPECT_EQ(step(), 100) << "the feed is whole again";
  Config().flags3 |= kRtFlag3NoCreate200;
  ASSERT_EQ(Write(55, {{"X", 250.0}}), 0);
  EXPECT_FLOAT_EQ(x.factorRegister, 1.0f) << "clamped to 100";
}

// Runs the spindle up to speed, halves its percentage and follows the ramp from the posted insert
// to the point where the spindle has left its level again.
TEST_F(RegisterTable, AHalvedPercentageOfARunningSpindleRampsOnLevelFifteen) {
  BringUp();
  if (HasFatalFailure()) return;
  RtSpindle& s = S1();
  CommandRecord start(24, kId, kRtSpindleCommandBytes);
  start.Name(12, "S1").Set<double>(20, 1000.0);
  start.Send();
  ASSERT_EQ(start.Status(), 0);
  // The same record is sent again after each tick until it is no longer pending; the bound of
  // 20000 ticks keeps a spindle that never arrives from hanging the test.
  for (int i = 0; i < 20000 && start.Pending() != 0; ++i) {
    ticks_.TickN(1);
    start.Send();
  }
  ASSERT_EQ(start.Pending(), 0) << "S1 reached its speed";
  ASSERT_NE(s.stateFlags & kRtSpindleStarted, 0);
  // The run-up has to be off the level already, or finding the spindle there later would not prove
  // that the write started a ramp.
  ASSERT_FALSE(OnLevel(RtLevel::kSpindle, &s));
  const float full = s.commandedSpeed;
  ASSERT_GT(full, 0.0f);
  ASSERT_EQ(Write(56, {{"S1", 50.0}}), 0);
  EXPECT_FLOAT_EQ(s.override, 0.5f);
  EXPECT_FLOAT_EQ(s.commandedSpeed, full * 0.5f);
  EXPECT_EQ(s.endCode, 0);
  EXPECT_NE(s.stateFlags & kRtSpindleCommandPending, 0);
  EXPECT_EQ(s.counter, 2000);
  ticks_.TickN(1);  // the insert is posted: the tick takes it in
  EXPECT_TRUE(OnLevel(RtLevel::kSpindle, &s)) << "the ramp runs on level 15";
  EXPECT_LT(s.currentSpeed, full);
  ticks_.TickN(20000);
  EXPECT_NEAR(s.currentSpeed, full * 0.5f, 1e-6 * full) << "ramped down to half";
  ASSERT_FALSE(OnLevel(RtLevel::kSpindle, &s));
  ASSERT_EQ(Write(56, {{"S1", 50.0}}), 0);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kSpindle, &s)) << "an unchanged percentage starts no ramp";
}

// The same override that code 56 writes is reached here through another command: 40 percent is a
// double at byte 24, and the spindle's name at byte 48 fills the last 8 of the 56 bytes.
TEST_F(RegisterTable, CodeTwentyNineModeEightWritesTheSpindlesPercentage) {
  CommandRecord r(29, kId, 56);
  r.Set<uint16_t>(12, 7).Set<int16_t>(14, 0).Set<double>(16, 0).Set<double>(24, 40.0);
  r.Name(48, "S1");
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_FLOAT_EQ(S1().override, 0.4f);
}

}  // namespace

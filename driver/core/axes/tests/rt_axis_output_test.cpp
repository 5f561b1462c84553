/*
 * Feeds command values to RtWriteAxisOutput for one hand-built axis and checks what comes out:
 * bytes in a command block, word writes to ports, or the state of a pulse timer and its switch
 * outputs. The fixtures build on each other: the base one wires axis, position record and block,
 * the pulse one adds a timer and records switch calls, and the channel one adds a board image and
 * port space. One Write stands for one cycle. Flags, last output and counters carry over from one
 * Write to the next, so the order of calls within a pulse test is part of what it checks.
 */
#include "driver/core/axes/rt_axis_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/testing/recording_point_services.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/port_space.h"

namespace {

using core_testing::PointCall;
using core_testing::RecordingPointServices;
using ::testing::ElementsAre;

constexpr uint8_t kFill = 0xAA;  // untouched bytes keep it, so stray writes show

// Copied out with memcpy because the block is plain bytes and not every offset is aligned for its
// value: type 300 keeps its dword at offset 26.
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
float GetFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// An axis with a bound command block, written in full cycles unless a test says otherwise.
class AxisOutput : public ::testing::Test {
 protected:
  // The full-cycle flag has to be set here, because a pass without it writes nothing. The command
  // itself stays unbound until Bind, or until a derived fixture sets its own type.
  AxisOutput() {
    state_.flags = kRtFullCycle;
    axis_.position = &position_;
    block_.fill(kFill);
  }
  // Points block1 at the test block whatever the type, so a test that wants a null pointer, a port
  // or another record must set that after calling Bind.
  void Bind(uint16_t type, uint16_t channel = 1) {
    axis_.command.type = type;
    axis_.command.channel = channel;
    axis_.command.block1 = block_.data();
  }
  void Write(int32_t value) { RtWriteAxisOutput(state_, axis_, value); }
  // A written byte that happened to equal the fill would go unseen, so the value to write must be
  // chosen with care: 12345 is 0x3039 and holds no 0xAA.
  bool Untouched() const {
    for (uint8_t b : block_) {
      if (b != kFill) return false;
    }
    return true;
  }

  RtStateBlock state_{};
  RtAxis axis_{};
  RtAxisPosition position_{};
  std::array<uint8_t, 64> block_{};
};

// ---- analog and register outputs ----

enum class Form { kWord, kDword, kFloat };

// One row of the table below. The expected value is a double because that holds every 32-bit
// unsigned number exactly, 0xFFFFFFFB included, as well as the float results.
struct AnalogCase {
  uint16_t type;
  uint16_t channel;
  int32_t value;
  uint32_t offset;
  Form form;
  double expected;  // the word or dword as an unsigned number, or the float
  bool stateByte;   // state byte at 1 := 8 as well
};

class AnalogBranches : public AxisOutput, public ::testing::WithParamInterface<AnalogCase> {};

// Builds the expected block from a copy of the real one, patches in only the command bytes and the
// state byte, and compares all 64 bytes. A value of the right size in the wrong place, or a dword
// written where a word belongs, therefore fails.
TEST_P(AnalogBranches, WriteTheTypesFormAndNothingElse) {
  const AnalogCase& c = GetParam();
  Bind(c.type, c.channel);
  axis_.stateFlags = kRtStateDriveHeld;  // type 100 takes a value only while held
  // With the fill left in these two bytes type 300 would count as position form and take no value.
  if (c.type == 300) {
    block_[36] = 2;  // the sub-type word: velocity form
    block_[37] = 0;
  }
  // Taken after the sub-type word is set and before the write, so the copy holds exactly what the
  // writer must leave alone.
  std::array<uint8_t, 64> expected = block_;
  Write(c.value);

  const uint8_t* at = block_.data() + c.offset;
  switch (c.form) {
    case Form::kWord: {
      EXPECT_EQ(Get16(at), static_cast<uint16_t>(c.expected));
      const uint16_t v = static_cast<uint16_t>(c.expected);
      std::memcpy(expected.data() + c.offset, &v, 2);
      break;
    }
    case Form::kDword: {
      EXPECT_EQ(Get32(at), static_cast<uint32_t>(c.expected));
      const uint32_t v = static_cast<uint32_t>(c.expected);
      std::memcpy(expected.data() + c.offset, &v, 4);
      break;
    }
    case Form::kFloat: {
      EXPECT_EQ(GetFloat(at), static_cast<float>(c.expected));
      const float v = static_cast<float>(c.expected);
      std::memcpy(expected.data() + c.offset, &v, 4);
      break;
    }
  }
  if (c.stateByte) expected[1] = 8;
  EXPECT_EQ(block_, expected) << "bytes outside the command changed";
}

// The rows pin limits and offsets. Type 20 limits to 16 bits and leaves the upper half clear:
// -40000 becomes -32768, stored as 0x8000. Type 10 adds 32767, so -32767 gives 0. Type 11 adds the
// same but wraps: 40000 + 32767 = 72767, kept as 7231. Type 101 adds 8192 and limits to 0..16383:
// 100 gives 8292, -9000 gives 0. Type 2 puts a big-endian word in the last two bytes of its dword:
// 0x1234 is stored as 00 00 12 34, which reads back as 0x34120000.
INSTANTIATE_TEST_SUITE_P(
    Types, AnalogBranches,
    ::testing::Values(AnalogCase{20, 1, 40000, 16, Form::kDword, 32767, false},
                      AnalogCase{20, 1, -40000, 16, Form::kDword, 0x8000, false},
                      AnalogCase{60, 3, -1, 16, Form::kDword, 0xFFFF, false},
                      AnalogCase{30, 1, 1234, 16, Form::kDword, 1234, false},
                      AnalogCase{10, 1, 0, 0, Form::kWord, 0x7FFF, false},
                      AnalogCase{10, 1, -32767, 0, Form::kWord, 0, false},
                      AnalogCase{11, 1, 1, 16, Form::kDword, 32768, false},
                      AnalogCase{11, 1, 40000, 16, Form::kDword, (40000 + 32767) & 65535, false},
                      AnalogCase{101, 1, 9000, 8, Form::kFloat, 16383.0, true},
                      AnalogCase{101, 1, -9000, 8, Form::kFloat, 0.0, true},
                      AnalogCase{101, 1, 100, 8, Form::kFloat, 8292.0, true},
                      AnalogCase{100, 1, 40000, 16, Form::kFloat, 32767.0, true},
                      AnalogCase{100, 1, -40000, 16, Form::kFloat, -32768.0, true},
                      AnalogCase{102, 1, 40000, 16, Form::kFloat, 32767.0, true},
                      AnalogCase{102, 1, -32767, 16, Form::kFloat, -32767.0, true},
                      AnalogCase{2, 2, 0x1234, 44, Form::kDword, 0x34120000u, false},
                      AnalogCase{2, 1, -2, 40, Form::kDword, 0xFEFF0000u, false},
                      AnalogCase{1, 1, -2, 8, Form::kWord, 0xFFFE, false},
                      AnalogCase{61, 1, -5, 16, Form::kDword, 0xFFFFFFFBu, false},
                      AnalogCase{201, 1, 70000, 16, Form::kDword, 70000, false},
                      AnalogCase{300, 1, -77, 26, Form::kDword, 0xFFFFFFB3u, false}));

// Each row breaks one condition for output. The two catch-up rows use set-ups that do write in a
// full cycle, so there the missing cycle flag alone is what stops them.
TEST_F(AxisOutput, WritesNothingWhereTheCommandIsNotTaken) {
  struct Case {
    const char* what;
    uint16_t type;
    uint16_t channel;
    uint16_t stateFlags;
    uint16_t tickFlags;
  };
  const Case cases[] = {
      {"type 100 not held takes a position", 100, 1, 0, kRtFullCycle},
      {"catch-up pass", 20, 1, 0, 0},
      {"catch-up pass, held type 100", 100, 1, kRtStateDriveHeld, 0},
      {"channel 0 has no command output", 20, 0, 0, kRtFullCycle},
      {"type 2 channel beyond the board's outputs", 2, 7, 0, kRtFullCycle},
      {"type 300 in position form", 300, 1, 0, kRtFullCycle},
      {"drive with a position command", 210, 1, 0, kRtFullCycle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Besides clearing the previous row, the fill gives type 300 the sub-type word 0xAAAA. That is
    // not 2, the velocity form, which is what makes its row a position form.
    block_.fill(kFill);
    Bind(c.type, c.channel);
    axis_.stateFlags = c.stateFlags;
    state_.flags = c.tickFlags;
    Write(12345);
    EXPECT_TRUE(Untouched());
  }
}

// Type 0 is in the list as well: with a null block it must not fall back on the axis's own
// position record, which the final check on simulatedCommand shows.
TEST_F(AxisOutput, AnUnboundPointerWritesNothingAndDoesNotCrash) {
  for (uint16_t type : {1, 2, 10, 11, 20, 61, 100, 101, 300, 0}) {
    Bind(type);
    axis_.command.block1 = nullptr;
    axis_.stateFlags = kRtStateDriveHeld;
    Write(100);
  }
  EXPECT_EQ(position_.simulatedCommand, 0);
}

// For type 0 the block pointer is the position record itself, and the value arrives unscaled and
// with its sign. With channel 0 the earlier value has to stay, not turn to zero.
TEST_F(AxisOutput, TypeZeroStoresTheCommandInItsOwnRecord) {
  Bind(0);
  axis_.command.block1 = reinterpret_cast<uint8_t*>(&position_);
  Write(-4321);
  EXPECT_EQ(position_.simulatedCommand, -4321);
  axis_.command.channel = 0;  // no command output
  Write(99);
  EXPECT_EQ(position_.simulatedCommand, -4321);
}

// ---- I/O ports ----

constexpr uint32_t kPortBase = 0x2C0;

// The defaulted comparison is what lets ElementsAre match whole writes, port and value together.
struct PortWrite {
  uint32_t port;
  uint16_t value;
  bool operator==(const PortWrite&) const = default;
};

// A board in port space: 16-bit reads answer from a table, byte writes are paired into words.
class PortBoard {
 public:
  // Both handlers capture this, so the object must stay in place while the range is claimed. A
  // word is recorded only when its odd byte arrives, joined with the low byte kept before it: 0xFF
  // at offset 68, then 0x3F at 69, is logged as 0x3FFF at offset 68. Writers must therefore send
  // the low byte first.
  PortBoard() {
    wdm::ClaimPortRange(wdm::PortRange{
        kPortBase, 0x68,
        [this](uint32_t offset) {
          const uint32_t word = offset & ~1u;
          // An offset that no test has set reads as 0. The count check keeps the read from adding
          // an entry to the map.
          const uint16_t v = words_.count(word) ? words_[word] : uint16_t{0};
          return static_cast<uint8_t>((offset & 1u) ? v >> 8 : v);
        },
        [this](uint32_t offset, uint8_t value) {
          if ((offset & 1u) == 0) {
            low_ = value;
          } else {
            writes_.push_back({kPortBase + offset - 1, static_cast<uint16_t>(value << 8 | low_)});
          }
        }});
  }
  // Runs before the members are destroyed, so the range is given back while kernel_ still exists.
  ~PortBoard() { wdm::ReleasePortRange(kPortBase); }
  void SetWord(uint32_t offset, uint16_t v) { words_[offset] = v; }
  const std::vector<PortWrite>& Writes() const { return writes_; }

 private:
  driver_testing::KernelScope kernel_;  // port space lives in the kernel
  std::map<uint32_t, uint16_t> words_;
  std::vector<PortWrite> writes_;
  uint8_t low_ = 0;
};

// The same form as type 101, but sent to a port: 8192 is added and the sum held to 0..16383, so
// 9000 gives 16383, -100 gives 8092 and -9000 gives 0. The block pointer is null to show that this
// type needs only its port.
TEST_F(AxisOutput, TypeFortyWritesTheOffsetFormToTheUnitsPort) {
  PortBoard board;
  Bind(40, 3);
  axis_.command.block1 = nullptr;
  axis_.command.port1 = kPortBase + 64 + 2 * 2;  // unit 2, as the binding sets it
  Write(9000);
  Write(-100);
  Write(-9000);
  EXPECT_THAT(board.Writes(),
              ElementsAre(PortWrite{kPortBase + 68, 16383}, PortWrite{kPortBase + 68, 8092},
                          PortWrite{kPortBase + 68, 0}));
}

// ---- pulse outputs ----

constexpr RtSwitch kDirection{0x8001, 0, 1};
constexpr RtSwitch kPulseEnable{0x8002, 0, 1};

class PulseOutput : public AxisOutput {
 protected:
  // A clock of 1000 and one count per pulse make the period simply 1000 / |value|, so Write(10)
  // gives 100. The type is set directly and Bind is not called, since the output goes to the timer
  // and not to a block.
  PulseOutput() {
    axis_.modeB = kRtModeBPulseOutput;
    axis_.directionSwitch = kDirection;
    axis_.boostSwitch = kPulseEnable;
    axis_.outputStepFactor = 1000.0f;  // pulses per second at period 1
    axis_.km = 1.0f;                   // counts per pulse
    position_.outputScale = 1.0f;
    timer_.flags = kRtTimerAllocated;
    axis_.pulseTimer = &timer_;
    axis_.command.type = 1000;
  }
  // Keeps the order of the calls but only those for one switch, so the direction and the pulse
  // enable can be checked apart even where one cycle switches both.
  std::vector<PointCall> Calls(const RtSwitch& s) const {
    std::vector<PointCall> calls;
    for (const PointCall& c : points_.BitCalls()) {
      if (c.target == s.point) calls.push_back(c);
    }
    return calls;
  }
  static PointCall Set(const RtSwitch& s) {
    return PointCall{PointCall::kSet, s.logic, s.bit, s.point};
  }
  static PointCall Clear(const RtSwitch& s) {
    return PointCall{PointCall::kClear, s.logic, s.bit, s.point};
  }

  RecordingPointServices points_;
  RtSoftTimer timer_{};
};

// A period of 0 means no pulses, so a quotient that rounds to 0 must be raised to 1: 1000 / 100000
// gives 1. The sign of the value plays no part, and a zero or NaN factor must end at 0 and not at
// either limit.
TEST(PulsePeriod, IsTheClockOverThePulsesHeldToSixteenBits) {
  struct Case {
    float clock;
    double scale;
    int32_t value;
    uint32_t period;
  };
  const Case cases[] = {
      {1000.0f, 1.0, 10, 100},        {1000.0f, 1.0, -10, 100}, {1000.0f, 2.0, 10, 200},
      {1000.0f, 1.0, 3, 333},         {1000.0f, 1.0, 400, 2},  // 2.5 rounds to even
      {1000.0f, 1.0, 100000, 1},                               // rounds to 0: the shortest period
      {1e9f, 1.0, 1, 65535},                                   // beyond 16 bits
      {1000.0f, 0.0, 10, 0},  // a zero scale gives no pulses, not the fastest rate
      {1000.0f, std::nan(""), 10, 0}, {0.0f, 1.0, 10, 0},       {1000.0f, 1.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtPulsePeriod(c.clock, c.scale, c.value), c.period)
        << c.clock << " " << c.scale << " " << c.value;
  }
}

// The start flag remembers the direction last put out. A value of the other sign toggles it and
// stops the timer for that cycle, and the next value of the same sign starts the pulses. Four
// writes thus make only two direction calls, one for each change.
TEST_F(PulseOutput, AReversalOutputsNothingForOneCycleAndTogglesTheDirection) {
  // The direction output starts clear: the first forward value is a change.
  Write(10);
  EXPECT_EQ(timer_.flags & (kRtTimerStopAfterOff | kRtTimerCountDown), kRtTimerStopAfterOff);
  EXPECT_EQ(axis_.integerOutput, 0);
  EXPECT_TRUE(axis_.startFlags & kRtStartDirectionSet);
  Write(10);
  // Compared as a whole and not by mask, so a stop flag left over from the pause cycle would show.
  EXPECT_EQ(timer_.flags, kRtTimerAllocated | kRtTimerRunning);
  EXPECT_EQ(timer_.onCycles, 100u);
  EXPECT_EQ(timer_.offCycles, 100u);
  EXPECT_EQ(axis_.integerOutput, 10);  // round(|scale| x clock / period)
  Write(-10);
  EXPECT_TRUE(timer_.flags & kRtTimerStopAfterOff);
  EXPECT_EQ(axis_.integerOutput, 0);
  EXPECT_FALSE(axis_.startFlags & kRtStartDirectionSet);
  Write(-10);
  EXPECT_EQ(timer_.flags, kRtTimerAllocated | kRtTimerRunning | kRtTimerCountDown);
  EXPECT_EQ(axis_.integerOutput, -10);
  EXPECT_THAT(Calls(kDirection), ElementsAre(Set(kDirection), Clear(kDirection)));
}

// The direction flag starts clear, so this first forward value is a change of direction just as in
// the reversal test, yet the pulses start in the same cycle.
TEST_F(PulseOutput, AHeldDriveReversesWithoutThePause) {
  axis_.stateFlags = kRtStateDriveHeld;
  Write(10);
  EXPECT_EQ(timer_.flags, kRtTimerAllocated | kRtTimerRunning);
  EXPECT_EQ(axis_.integerOutput, 10);
}

TEST_F(PulseOutput, TheTimerTakesTheMinimumPeriodAndTheLastStepThePreviousOutput) {
  // With the direction already forward the first write is no reversal; otherwise it would spend
  // its cycle on the pause and load no period.
  axis_.startFlags = kRtStartDirectionSet;
  position_.minimumPulsePeriod = 250;
  axis_.integerOutput = 77;
  Write(10);  // period 100, raised to 250 on the timer
  EXPECT_EQ(position_.lastStep, 77);
  EXPECT_EQ(timer_.onCycles, 250u);
  EXPECT_EQ(timer_.offCycles, 250u);
}

// The group flag remembers that the enable is off, so the second zero makes no further switch
// call. The two calls expected at the end cover all four writes.
TEST_F(PulseOutput, ZeroStopsTheTimerAndSwitchesThePulseEnableOffOnce) {
  axis_.startFlags = kRtStartDirectionSet;
  Write(10);
  Write(0);
  Write(0);
  EXPECT_TRUE(timer_.flags & kRtTimerStopAfterOff);
  EXPECT_EQ(axis_.integerOutput, 0);
  EXPECT_TRUE(axis_.groupFlags & kRtGroupPulseEnableOff);
  Write(10);  // moving again: the enable output comes back and the stop is withdrawn
  EXPECT_FALSE(timer_.flags & kRtTimerStopAfterOff);
  EXPECT_FALSE(axis_.groupFlags & kRtGroupPulseEnableOff);
  EXPECT_THAT(Calls(kPulseEnable), ElementsAre(Clear(kPulseEnable), Set(kPulseEnable)));
}

// Goes through three sources of the enable in turn: a block that does not ask for it, a block that
// does, and a velocity move without a block, where a last step larger than the present one
// switches it off.
TEST_F(PulseOutput, ThePulseEnableFollowsTheBlockAndTheSlowingOfAVelocityMove) {
  axis_.modeB |= kRtModeBPulseEnableFollows;
  axis_.startFlags = kRtStartDirectionSet;
  RtMotionBlock block{};
  axis_.interpolationBlock = &block;
  Write(10);  // the block does not ask for the enable
  EXPECT_TRUE(axis_.groupFlags & kRtGroupPulseEnableOff);
  EXPECT_TRUE(timer_.flags & kRtTimerRunning) << "pulses go on with the enable off";
  block.flags[4] = kRtBlockFlag5PulseEnable;
  Write(10);
  EXPECT_FALSE(axis_.groupFlags & kRtGroupPulseEnableOff);

  axis_.interpolationBlock = nullptr;
  axis_.startFlags |= kRtStartVelocityMode;
  position_.step = 5;
  axis_.integerOutput = 8;  // becomes the last step: |8| > |5|, slowing down
  Write(10);
  EXPECT_TRUE(axis_.groupFlags & kRtGroupPulseEnableOff);
  EXPECT_THAT(Calls(kPulseEnable),
              ElementsAre(Clear(kPulseEnable), Set(kPulseEnable), Clear(kPulseEnable)));
}

// The set-point moves by the pulses produced and takes only the sign of the output scale, not its
// size: 1000 - 3.003 rounds to 997, not 994. The integer output does take the size, hence 6.
TEST_F(PulseOutput, TheSetPointFollowsTheProducedPulses) {
  axis_.modeB |= kRtModeBSetPointFollowsPulses;
  axis_.startFlags = kRtStartDirectionSet | kRtStartVelocityMode;
  position_.outputScale = -2.0f;
  position_.setPoint = 1000;
  Write(3);                            // period round(1000 / 3) = 333, t = 1000 / 333 = 3.003
  EXPECT_EQ(position_.setPoint, 997);  // with the sign of the output scale
  EXPECT_EQ(axis_.integerOutput, 6);   // round(2 x 3.003)

  position_.positionFlags = 1u << 3;  // the set-point is held
  Write(3);
  EXPECT_EQ(position_.setPoint, 997);
  position_.positionFlags = 0;
  axis_.startFlags = kRtStartDirectionSet;  // neither velocity mode nor a block
  Write(3);
  EXPECT_EQ(position_.setPoint, 997);
}

TEST_F(PulseOutput, ABrokenPulseScaleStopsInsteadOfRunningAtTheFastestRate) {
  // Rules out the reversal pause, which also sets the stop flag, so the stop seen here can only
  // come from the zero scale giving a period of 0.
  axis_.startFlags = kRtStartDirectionSet;
  axis_.km = 0.0f;
  Write(10);
  EXPECT_TRUE(timer_.flags & kRtTimerStopAfterOff);
  EXPECT_FALSE(timer_.flags & kRtTimerRunning);
  EXPECT_EQ(axis_.integerOutput, 0);
}

// The word holds the period less one, high byte first: 1000 is stored as 999, bytes 0x03 and 0xE7.
// A period below the minimum is raised to the minimum plus one, so with 2000 the stored word is
// 2000 itself. Zero stops with a word of 0.
TEST_F(PulseOutput, TypeElevenHundredWritesTheBigEndianPeriodWord) {
  uint8_t word[2] = {0xAA, 0xAA};
  axis_.command.type = 1100;
  axis_.commandCell = word;
  axis_.startFlags = kRtStartDirectionSet;
  Write(1);  // period 1000
  EXPECT_EQ(word[0] << 8 | word[1], 999);
  position_.minimumPulsePeriod = 2000;
  Write(1);
  EXPECT_EQ(word[0] << 8 | word[1], 2000);
  Write(0);
  EXPECT_EQ(word[0] << 8 | word[1], 0);
}

// Type 1002: the port record is the board image the definition points the command at.
alignas(8) uint8_t gBoardImage[sizeof(RtPortRecord)];
// Gives the same image for any argument. It is exactly one record long, so a record that starts
// even one byte further on no longer fits.
RtImageView BoardImage(uint16_t) { return RtImageView{gBoardImage, sizeof gBoardImage}; }

class PulseChannel : public PulseOutput {
 protected:
  // The hooks being replaced are kept so that the destructor can put them back for later tests.
  // The image is a global and has to be cleared for each test. Channel 2 uses index 1 of the
  // record's arrays and the counter word at port offset 98.
  PulseChannel() : replaced_(RtInstallImageHooks(RtImageHooks{nullptr, BoardImage})) {
    std::memset(gBoardImage, 0, sizeof gBoardImage);
    record().basePort = kPortBase;
    record().output66 = 7;
    axis_.command.type = 1002;
    axis_.command.address2 = 2;  // channel 2
    axis_.commandCell = gBoardImage;
    axis_.feedback.type = 1002;
    axis_.startFlags = kRtStartDirectionSet;
  }
  ~PulseChannel() override { RtInstallImageHooks(replaced_); }
  static RtPortRecord& record() { return *reinterpret_cast<RtPortRecord*>(gBoardImage); }

  RtImageHooks replaced_;
  PortBoard board_;
};

// The counter difference is taken in 16 bits: from 65530 to 4 is 10 pulses, so the position goes
// from 100 to 110. Starting then turns 7 into 0x225, with bit 0x2 cleared and the two run bits
// set. In the second write period 10 is raised to 41 and stored less one, as 40, and the words of
// the neighbouring channels must stay 0.
TEST_F(PulseChannel, CountsThePulsesIntoThePositionAndSetsTheChannelRunning) {
  RtPortRecord& r = record();
  r.storedCounters[1] = 65530;
  r.channelPositions[1] = 100;
  board_.SetWord(96 + 2, 4);  // wrapped: 10 pulses
  position_.minimumPulsePeriod = 40;
  Write(1);  // period 1000
  EXPECT_EQ(r.storedCounters[1], 4);
  EXPECT_EQ(r.channelPositions[1], 110);
  EXPECT_EQ(r.output66, (7 & ~0x2) | 0x20 | 0x200);
  EXPECT_EQ(r.output6x[1], 999);

  Write(100);  // period 10, raised to the minimum period + 1
  EXPECT_EQ(r.output6x[1], 40);
  EXPECT_EQ(r.output6x[0], 0);
  EXPECT_EQ(r.output6x[2], 0);
}

// Only the run bits go away on a stop. Bit 0x2, cleared when the channel was started, stays clear
// and leaves 5.
TEST_F(PulseChannel, StoppingClearsTheRunBitsAndThePeriodWord) {
  RtPortRecord& r = record();
  Write(1);
  Write(0);
  EXPECT_EQ(r.output66, 7 & ~0x2);
  EXPECT_EQ(r.output6x[1], 0);
}

// The frequency query reads the divider where the writer keeps it: the channel's period word
// of the record.
TEST_F(PulseChannel, TheFrequencyReadsBackThePeriodTheWriterKept) {
  RtCoreDescriptor core{};
  Write(1);  // period 1000: divider 999
  // The word is one less than the period, so 999 counts as 1000 and the result is 1e6 / (2 x 1000)
  // = 500.
  EXPECT_DOUBLE_EQ(RtPulseFrequency(core, axis_, 0).frequency, 1e6 / 2000);
  Write(0);
  // A word of 0 has to be taken as stopped; put through the same formula it would read as 500000.
  EXPECT_EQ(RtPulseFrequency(core, axis_, 0).frequency, 0.0);
  // Puts a running period back into the record, so the zeros below come from the refused address
  // and channel and not from a stopped output.
  Write(1);
  axis_.commandCell = gBoardImage + 1;  // a record that would end past the board image
  EXPECT_EQ(RtPulseFrequency(core, axis_, 0).frequency, 0.0);
  axis_.commandCell = gBoardImage;
  axis_.command.address2 = 4;  // no such channel
  EXPECT_EQ(RtPulseFrequency(core, axis_, 0).frequency, 0.0);
}

// The pulses are counted before the direction changes, so the 5 made going forward are still added
// when the reversal arrives: 105. In the next cycle the counter goes from 5 to 2, a magnitude of
// 3, now subtracted: 102.
TEST_F(PulseChannel, PulsesCountInTheDirectionTheyWereProducedAcrossAReversal) {
  RtPortRecord& r = record();
  r.channelPositions[1] = 100;
  board_.SetWord(96 + 2, 5);  // produced forward in the cycle before
  Write(-1);                  // reversal: the direction output goes clear now
  EXPECT_EQ(r.channelPositions[1], 105);
  board_.SetWord(96 + 2, 2);  // a counter that counts down: its magnitude counts
  Write(-1);
  EXPECT_EQ(r.channelPositions[1], 102);
}

// The channel still starts, but bit 0x2 keeps its value here, giving 0x227 where pulse feedback
// gives 0x225.
TEST_F(PulseChannel, WithoutPulseFeedbackTheCounterIsLeftAlone) {
  RtPortRecord& r = record();
  axis_.feedback.type = 20;
  board_.SetWord(96 + 2, 5);
  Write(1);
  EXPECT_EQ(r.storedCounters[1], 0);
  EXPECT_EQ(r.channelPositions[1], 0);
  EXPECT_EQ(r.output66, 7 | 0x20 | 0x200);
}

// The first write uses a buffer of the right size at a wrong address, the second the right address
// with channel 4. Both must give up before changing anything: output66 keeps its 7 and the foreign
// buffer stays all zero.
TEST_F(PulseChannel, ARecordOutsideTheBoardImageOrABadChannelIsNotTouched) {
  uint8_t elsewhere[sizeof(RtPortRecord)] = {};
  axis_.commandCell = elsewhere;
  Write(1);
  EXPECT_EQ(record().output66, 7);
  axis_.commandCell = gBoardImage;
  axis_.command.address2 = 4;
  Write(1);
  EXPECT_EQ(record().output66, 7);
  EXPECT_EQ(std::vector<uint8_t>(elsewhere, elsewhere + sizeof elsewhere),
            std::vector<uint8_t>(sizeof elsewhere, 0));
}

}  // namespace

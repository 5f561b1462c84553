// The raw-Ethernet axis modules of families A and B on their simulated line: the frames'
// layout and lengths, the counts extended into positions, the latches, the signed outputs,
// an answer without its marker, and family B's pulse periods with their holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/ethercat/tests/link_library.h"
#include "platform/wdm/kernel.h"
#include "sim/ethercat/axis_module_sims.h"

namespace ecat_axis_modules_test {
namespace {

namespace sim = sim::ethercat;

// One cycle as the master runs it: the answers of the last frames into the records, the
// core's part, the records into the tables, then the next frames out and answered.
struct Line {
  AxisModuleFamilies modules;
  sim::AxisModuleLine line;
  std::vector<uint8_t> sentA, sentB;
  bool takenA = false, takenB = false;

  template <class Core>
  void Cycle(Core core) {
    modules.BeforeTick();
    core();
    modules.AfterTick();
    Exchange();
  }
  void Cycle() {
    Cycle([] {});
  }
  void Exchange() {
    const uint32_t a = modules.BuildFrameA();
    sentA.assign(modules.FrameA(), modules.FrameA() + a);
    std::vector<uint8_t> answer = sentA;
    takenA = a > 0 && line.Answer(answer.data(), answer.size()) &&
             modules.ReceiveFrameA(answer.data(), static_cast<uint32_t>(answer.size()));
    const uint32_t b = modules.BuildFrameB();
    sentB.assign(modules.FrameB(), modules.FrameB() + b);
    answer = sentB;
    takenB = b > 0 && line.Answer(answer.data(), answer.size()) &&
             modules.ReceiveFrameB(answer.data(), static_cast<uint32_t>(answer.size()));
  }
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ---- family A ----

TEST(AxisModulesA, FrameLengthFollowsTheRecordsAndTheServiceRecord) {
  const struct {
    int modules;
    bool service;
    uint32_t length;
  } cases[] = {{1, false, 166}, {2, false, 218}, {1, true, 215}, {16, true, 995}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modules);
    Line line;
    for (int i = 0; i < c.modules; ++i) ASSERT_NE(line.modules.DeclareA(i, 1, 0), nullptr);
    line.modules.service.switchWord = c.service ? 1 : 0;
    line.modules.service.writeBlock[0] = 0xAB;
    line.line.serviceAnswer[31] = 0x77;
    line.Exchange();
    ASSERT_EQ(line.sentA.size(), c.length);
    EXPECT_EQ(Be16(&line.sentA[12]), c.length - 14);
    EXPECT_TRUE(line.takenA);  // the answer of a full frame is taken too
    if (c.service) {
      EXPECT_EQ(line.line.serviceReceived[0], 0xAB);
      EXPECT_EQ(line.modules.service.readBlock[31], 0x77);
      EXPECT_EQ(line.modules.serviceLast, 0x55);
    }
  }
}

TEST(AxisModulesA, AnAnswerOfAnotherLengthOrAddressIsNotTaken) {
  Line line;
  line.modules.DeclareA(0, 1, 0);
  line.Exchange();
  std::vector<uint8_t> answer = line.sentA;
  EXPECT_FALSE(line.modules.ReceiveFrameA(answer.data(), 165));
  answer[7] = 0x09;
  EXPECT_FALSE(line.modules.ReceiveFrameA(answer.data(), 166));
  EXPECT_FALSE(line.modules.ReceiveFrameB(line.sentA.data(), 166));
}

// A counting channel's 16-bit count extended to 32 bits: 0xFFF0 then 0x0010 is 0x10010, and
// the position moves by +32.
TEST(AxisModulesA, ACountingChannelExtendsItsCount) {
  EXPECT_EQ(ExtendModuleCount(0xFFF0, 0x0010), 0x10010u);
  EXPECT_EQ(ExtendModuleCount(0x10010, 0xFFF0), 0xFFF0u);
  EXPECT_EQ(ExtendModuleCount(0x2345, 0x2400), 0x2400u);
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(0, 1, 1);
  ASSERT_NE(r, nullptr);
  line.Exchange();
  for (double count : {0x7000, 0xE000, 0xFFF0}) {
    line.line.a[0].channels[0].count = count;
    line.Cycle();
    line.Cycle();
  }
  line.modules.BeforeTick();
  EXPECT_EQ(r->input, 0xFFF0);
  line.line.a[0].channels[0].count = 0x10010;
  line.modules.AfterTick();
  line.Exchange();
  line.modules.BeforeTick();
  EXPECT_EQ(line.modules.a[0].channels[0].lastExtended, 0x10010u);
  EXPECT_EQ(r->input, 0xFFF0 + 32);
}

TEST(AxisModulesA, ALatchArmedWhileTheProbeIsSetIsTakenOneCycleLater) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(0, 2, 1);
  line.line.a[0].channels[1].count = 1234;
  line.line.a[0].channels[1].probe = true;
  line.Exchange();
  line.Cycle([&] { r->command = 1; });
  line.modules.BeforeTick();  // armed here; the probe is already 1
  EXPECT_EQ(r->latchEvent, 0u);
  EXPECT_EQ(r->command, 1u);
  line.modules.AfterTick();
  line.Exchange();
  line.modules.BeforeTick();
  EXPECT_EQ(r->latchEvent, 1u);
  EXPECT_EQ(r->command, 0u);
  EXPECT_EQ(r->latchA, 1234);
}

// A signed output goes as its magnitude less one with the sign in channel 3's output flag.
TEST(AxisModulesA, SignedOutputsGoAsMagnitudeAndSign) {
  const struct {
    int32_t output;
    uint16_t sent;
    bool sign;
  } cases[] = {{-1, 0, true}, {-100, 99, true}, {100, 100, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Line line;
    AxisChannelRecord* r = line.modules.DeclareA(0, 1, 1);
    line.Cycle([&] {
      r->output = c.output;
      r->outputFlags = 1;
    });
    const uint8_t* record = &line.sentA[14];
    EXPECT_EQ(Be16(record + 2), c.sent);
    EXPECT_EQ((record[10] >> 2) & 1, c.sign ? 1 : 0);
    EXPECT_EQ(record[10] & 1, 1);
  }
}

// A module that answers without the marker: its records keep their values and it counts one
// error per cycle until a good answer comes.
TEST(AxisModulesA, AnAnswerWithoutTheMarkerKeepsTheRecords) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(0, 1, 0);
  line.line.a[0].channels[0].count = 100;
  line.Exchange();
  line.Cycle();
  EXPECT_EQ(r->input, 100);
  line.line.a[0].marker = false;
  line.line.a[0].channels[0].count = 200;
  line.Exchange();
  const uint32_t errors = line.modules.a[0].errorCount;
  for (int i = 1; i <= 5; ++i) {
    line.Cycle();
    EXPECT_EQ(r->input, 100);
    EXPECT_EQ(line.modules.a[0].errorCount, errors + static_cast<uint32_t>(i));
  }
  line.line.a[0].marker = true;
  line.Exchange();
  line.modules.BeforeTick();
  EXPECT_EQ(r->input, 200);
}

// A frequency output moves the module's counter and so the channel's position.
TEST(AxisModulesA, TheOutputFrequencyMovesThePosition) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(3, 1, 1);
  for (int i = 0; i < 100; ++i) {
    line.Cycle([&] {
      r->output = -2000;  // 2 pulses a cycle backwards
      r->outputFlags = 1;
    });
  }
  line.modules.BeforeTick();
  EXPECT_NEAR(r->input, -2 * 99, 2);
}

// The pulses an answer counts were made at the frame before it: at a reversal (5 pulses a
// cycle forward, then 2 backward) and at the stop they keep their own sign, so the position
// the master counts is where the driven axis stands.
TEST(AxisModulesA, PulsesKeepTheirSignAcrossAReversalAndTheStop) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(2, 1, 1);
  const sim::ModuleAChannel& axis = line.line.a[2].channels[0];
  for (int32_t output : {5000, -2000, 0}) {
    SCOPED_TRACE(output);
    for (int i = 0; i < 50; ++i) {
      line.Cycle([&] {
        r->output = output;
        r->outputFlags = 1;
      });
    }
    line.modules.BeforeTick();
    EXPECT_EQ(r->input, std::lround(axis.position));
  }
  EXPECT_EQ(r->input, 5 * 50 - 2 * 50);
}

// Fractions of a pulse a cycle (1.5 forward, 2.5 back, ...): the driven axis steps on the
// whole pulses its counter counts, and the position the master counts is where it stands after
// each reversal, exactly.
TEST(AxisModulesA, FractionsOfAPulseLeaveTheCountedPositionOnTheDrivenAxis) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(1, 1, 1);
  const sim::ModuleAChannel& axis = line.line.a[1].channels[0];
  const struct {
    int32_t output;
    int cycles;
  } phases[] = {{1500, 7}, {-2500, 3}, {700, 5}, {-1300, 4}, {300, 3}, {0, 2}};
  for (const auto& p : phases) {
    SCOPED_TRACE(p.output);
    for (int i = 0; i < p.cycles; ++i) {
      line.Cycle([&] {
        r->output = p.output;
        r->outputFlags = 1;
      });
    }
    line.modules.BeforeTick();
    line.modules.AfterTick();
    EXPECT_EQ(axis.position, std::floor(axis.position));
    EXPECT_EQ(r->input, axis.position);
  }
}

// An answer late by a cycle comes in with the next one, at a reversal: each answer's pulses
// keep the sign of the frame they were made at (5 forward, then 2 back), not the later one's.
TEST(AxisModulesA, TwoAnswersInOneCycleEachKeepTheirFramesSign) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareA(0, 1, 1);
  const sim::ModuleAChannel& axis = line.line.a[0].channels[0];
  const auto command = [&](int32_t output) {
    return [r, output] {
      r->output = output;
      r->outputFlags = 1;
    };
  };
  for (int i = 0; i < 10; ++i) line.Cycle(command(5000));
  // The first frame back: answered on the line, its answer not yet at the master.
  line.modules.BeforeTick();
  command(-2000)();
  line.modules.AfterTick();
  std::vector<uint8_t> late(line.modules.FrameA(),
                            line.modules.FrameA() + line.modules.BuildFrameA());
  ASSERT_TRUE(line.line.Answer(late.data(), late.size()));
  line.modules.BeforeTick();
  line.modules.AfterTick();
  ASSERT_TRUE(line.modules.ReceiveFrameA(late.data(), static_cast<uint32_t>(late.size())));
  line.Exchange();
  ASSERT_TRUE(line.takenA);
  line.modules.BeforeTick();
  EXPECT_EQ(r->input, axis.position);
  EXPECT_EQ(r->input, 5 * 10 - 2);
  line.modules.AfterTick();
  for (int i = 0; i < 5; ++i) line.Cycle(command(-2000));
  line.modules.BeforeTick();
  EXPECT_EQ(r->input, axis.position);
}

// ---- family B ----

TEST(AxisModulesB, PeriodsOfTheFrequency) {
  EXPECT_EQ(ModulePeriod(1000), 12500u);
  EXPECT_EQ(ModulePeriod(-1000), 12500u);
  EXPECT_EQ(ModulePeriod(1), 12500000u);
  EXPECT_EQ(ModulePeriod(0), 12500000u);
  EXPECT_EQ(ModulePeriod(INT32_MIN), 0u);
}

struct PulseTrace {
  std::vector<bool> running;
  std::vector<uint8_t> direction;
  std::vector<uint32_t> period;
};

// Bank-2 channel 1 of module 0 for a list of frequencies, one per cycle.
PulseTrace Pulses(const std::vector<int32_t>& frequencies, uint8_t mode, uint8_t flags = 1) {
  Line line;
  AxisChannelRecord* r = line.modules.DeclareB(0, 1, 2);
  line.line.b[0].positionMode = mode;
  line.Exchange();
  PulseTrace t;
  for (int32_t f : frequencies) {
    line.Cycle([&] {
      r->output = f;
      r->outputFlags = flags;
    });
    const uint8_t* record = &line.sentB[16];
    t.running.push_back(record[7] & 1);
    t.direction.push_back(record[48] & 1);
    uint32_t period;
    std::memcpy(&period, record + 20, 4);
    t.period.push_back(period);
  }
  return t;
}

TEST(AxisModulesB, FromStandstillTheOutputIsHeldThenPulses) {
  for (uint8_t mode : {uint8_t{0}, kRawPositionMode}) {
    SCOPED_TRACE(int(mode));
    const size_t hold = mode == kRawPositionMode ? 3 : 6;
    const PulseTrace t = Pulses(std::vector<int32_t>(10, -1000), mode);
    for (size_t i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.running[i], i >= hold);
      EXPECT_EQ(t.period[i], i >= hold ? 12500u : 12500000u);
      // The direction follows the new one on the last three held cycles.
      EXPECT_EQ(t.direction[i], i + 3 >= hold ? 0 : 1);
    }
  }
}

TEST(AxisModulesB, AReversalHoldsTheOutputAgain) {
  for (uint8_t mode : {uint8_t{0}, kRawPositionMode}) {
    SCOPED_TRACE(int(mode));
    const size_t held = mode == kRawPositionMode ? 5 : 8;
    std::vector<int32_t> f(10, 500);
    f.resize(30, -500);
    const PulseTrace t = Pulses(f, mode);
    EXPECT_TRUE(t.running[9]);
    for (size_t i = 10; i < 30; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.running[i], i >= 10 + held);
      EXPECT_EQ(t.direction[i], i + 3 >= 10 + held ? 0 : 1);  // from the third-last held
    }
  }
}

TEST(AxisModulesB, AtStandstillDirectionAndIdleFollowTheRecordFromTheStopLength) {
  for (uint8_t mode : {uint8_t{0}, kRawPositionMode}) {
    SCOPED_TRACE(int(mode));
    const size_t stop = mode == kRawPositionMode ? 2 : 8;
    Line line;
    AxisChannelRecord* r = line.modules.DeclareB(0, 1, 2);
    line.line.b[0].positionMode = mode;
    line.Exchange();
    for (int i = 0; i < 20; ++i) line.Cycle([&] { r->output = -300, r->outputFlags = 1; });
    for (size_t i = 0; i < 12; ++i) {
      line.Cycle([&] {
        r->output = 0;
        r->outputFlags = 1 | 2 | 4;  // direction 1 and no idle at standstill
      });
      const uint8_t* record = &line.sentB[16];
      SCOPED_TRACE(i);
      EXPECT_EQ(record[48] & 1, i >= stop ? 1 : 0);
      EXPECT_EQ(record[49] & 1, i >= stop ? 0 : 1);
    }
  }
}

TEST(AxisModulesB, PayloadCountsTheModulesInUse) {
  Line line;
  line.modules.DeclareB(0, 1, 1);
  line.modules.DeclareB(2, 6, 1);
  line.modules.moduleCountB = 3;  // module 1 in the count, nothing in use
  line.Exchange();
  ASSERT_EQ(line.sentB.size(), 276u);
  EXPECT_EQ(line.sentB[12] | line.sentB[13] << 8, 260);
  EXPECT_EQ(line.sentB[16 + 1], 0);
  EXPECT_EQ(line.sentB[16 + 130 + 1], 2);
  EXPECT_TRUE(line.takenB);
}

// The latches of both banks: a request arms the module's latch (latch B of bank 1 with the
// select bit), the probe's done bit is counted, and at the fourth count the record takes the
// latched count with its event and its command bit cleared. Without a probe the request stays.
TEST(AxisModulesB, BankLatchesTakeTheLatchedCountAtTheFourthDoneCycle) {
  struct Case {
    const char* what;
    int bank;
    uint32_t command;
    uint32_t event;
  };
  for (const Case c : {Case{"bank 1 latch A", 1, 1, 1}, Case{"bank 1 latch B", 1, 2, 2},
                       Case{"bank 2 latch", 2, 2, 2}}) {
    SCOPED_TRACE(c.what);
    Line line;
    AxisChannelRecord* r = line.modules.DeclareB(0, 2, c.bank);
    line.line.b[0].positionMode = kRawPositionMode;
    sim::ModuleBChannel& channel = c.bank == 1 ? line.line.b[0].bank1[1] : line.line.b[0].bank2[1];
    channel.count = 321;
    line.Exchange();
    const auto armed = [&] { return (line.sentB[16 + (c.bank == 1 ? 2 : 44)] & 2) != 0; };
    for (int i = 0; i < 8; ++i) line.Cycle([&] { r->command |= c.command; });
    EXPECT_TRUE(armed()) << "no probe: the request stays";
    EXPECT_EQ(r->latchEvent, 0u);
    if (c.bank == 1) {
      EXPECT_EQ((line.sentB[16 + 3] & 2) != 0, c.command == 2) << "select bit";
    }

    channel.probe = true;
    int cycles = 0;
    while (r->latchEvent == 0 && cycles < 10) {
      line.Cycle();
      ++cycles;
    }
    EXPECT_GE(cycles, 4);
    EXPECT_LE(cycles, 6);
    EXPECT_EQ(r->latchEvent, c.event);
    EXPECT_EQ(r->command & c.command, 0u);
    EXPECT_EQ(c.command == 1 ? r->latchA : r->latchB, 321);
    line.Cycle();
    EXPECT_FALSE(armed()) << "the latch is disarmed once taken";
  }
}

// Pulses counted back: the position follows the commanded frequency once the hold is over, in
// both position modes.
TEST(AxisModulesB, PulsesAreCountedBackIntoThePosition) {
  for (uint8_t mode : {uint8_t{0}, kRawPositionMode}) {
    SCOPED_TRACE(int(mode));
    Line line;
    AxisChannelRecord* r = line.modules.DeclareB(1, 3, 2);
    AxisChannelRecord* counter = line.modules.DeclareB(1, 2, 1);
    line.line.b[1].positionMode = mode;
    line.line.b[1].bank1[1].count = 777;
    line.Exchange();
    for (int i = 0; i < 200; ++i) line.Cycle([&] { r->output = 1000, r->outputFlags = 1; });
    line.modules.BeforeTick();
    EXPECT_NEAR(r->input, 200 - (mode == kRawPositionMode ? 3 : 6), 3);
    EXPECT_EQ(counter->input, 777);
  }
}

// Answers reach the master late (in order) and some never do, across a reversal from +5000 to
// -5000 and the stop: each answer's pulses keep the direction of the frame they were made at,
// so the counted position ends where the driven axis stands, even when the answers come later
// than the hold lasts (the direction flag has turned by then).
TEST(AxisModulesB, LateAnswersAcrossAReversalKeepTheirPulsesDirection) {
  const struct {
    const char* what;
    size_t late;  // cycles an answer takes to reach the master
    bool lost;    // the two answers after the last forward frame never reach it
  } cases[] = {
      {"in time", 0, false},    {"a cycle late", 1, false}, {"later than the hold", 7, false},
      {"long late", 12, false}, {"lost", 0, true},          {"late and lost", 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line;
    AxisChannelRecord* r = line.modules.DeclareB(0, 1, 2);
    const sim::ModuleBChannel& axis = line.line.b[0].bank2[0];
    std::vector<int32_t> f(30, 5000);
    f.resize(60, -5000);
    f.resize(90, 0);
    std::deque<std::vector<uint8_t>> onTheWay;  // an empty one is lost
    const auto arrive = [&](size_t left) {
      while (onTheWay.size() > left) {
        const std::vector<uint8_t>& answer = onTheWay.front();
        if (!answer.empty()) {
          EXPECT_TRUE(
              line.modules.ReceiveFrameB(answer.data(), static_cast<uint32_t>(answer.size())));
        }
        onTheWay.pop_front();
      }
    };
    for (size_t n = 0; n < f.size(); ++n) {
      line.modules.BeforeTick();
      r->output = f[n];
      r->outputFlags = 1;
      line.modules.AfterTick();
      const uint32_t length = line.modules.BuildFrameB();
      std::vector<uint8_t> answer(line.modules.FrameB(), line.modules.FrameB() + length);
      ASSERT_TRUE(line.line.Answer(answer.data(), answer.size()));
      if (c.lost && (n == 30 || n == 31)) answer.clear();
      onTheWay.push_back(std::move(answer));
      arrive(c.late);
    }
    arrive(0);
    line.modules.BeforeTick();
    EXPECT_EQ(axis.position, 5 * 24 - 5 * 22) << "24 frames pulsed forward, 22 back";
    EXPECT_EQ(r->input, axis.position);
  }
}

// ---- on the master ----

// The MAC-only line: no EtherCAT slave, one module of each family. Each step sends both frames
// beside the (empty) cyclic exchange; the answers come back through the frame dispatch, and
// the positions follow the outputs the core commands.
TEST(AxisModulesOnTheMaster, BothFamiliesExchangeOneFrameEachPerCycle) {
  wdm::Kernel kernel;
  sim::Segment segment(0);
  sim::AxisModuleLine line;
  segment.modules = &line;
  ecat_testing::LinkLibrary library(&segment);
  library.AddAdapter("\\Device\\ecm0", sim::kMasterMac);
  AxisModuleFamilies modules;
  AxisChannelRecord* x = modules.DeclareA(0, 1, 1);
  AxisChannelRecord* y = modules.DeclareB(0, 2, 2);
  EcatCoreHooks hooks;
  int cycles = 0;
  hooks.runCoreCycle = [&] {
    ++cycles;
    x->output = 3000;
    x->outputFlags = 1;
    y->output = -2000;
    y->outputFlags = 1;
  };
  hooks.modules = &modules;
  EcatMasterCore core(library, std::move(hooks));
  const std::vector<uint8_t> area(sim::kMasterMac, sim::kMasterMac + 6);
  ASSERT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())), 1);
  std::vector<uint8_t> names(4 + kEcatAdapterNameBytes, 0);
  names[0] = 1;
  const char name[] = "\\Device\\ecm0";
  std::memcpy(names.data() + 4, name, sizeof name);
  uint8_t result = 0;
  ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
  ASSERT_EQ(core.BusStart(0), 1);
  ASSERT_EQ(core.Readiness(), kEcatReady);
  uint32_t errorsAfterStart = 0;
  for (int i = 0; i < 300; ++i) {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();
    // An answer is taken in the step after its frame: the first ones count as missed.
    if (i == 10) errorsAfterStart = modules.a[0].errorCount;
  }
  EXPECT_GE(cycles, 300);  // every step runs the core, then sends both frames
  EXPECT_EQ(line.framesA, static_cast<size_t>(cycles));
  EXPECT_EQ(line.framesB, static_cast<size_t>(cycles));
  EXPECT_NEAR(x->input, 3 * 298, 6);
  EXPECT_NEAR(y->input, -2 * (298 - 6), 6);
  EXPECT_EQ(modules.a[0].errorCount, errorsAfterStart);
  EXPECT_LE(errorsAfterStart, 2u);
  core.Stop();
  EXPECT_EQ(modules.moduleCountA, 0);  // the stop clears the module lists
  EXPECT_EQ(modules.moduleCountB, 0);
}

}  // namespace
}  // namespace ecat_axis_modules_test

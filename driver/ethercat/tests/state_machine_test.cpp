// The master and two simulated slaves walked to OP by their init commands, on the segment in
// process with a manual clock: the master's state words in order, the master's commands
// before and after the slaves' part, and a refused transition that ends in time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "driver/ethercat/ec_state_machine.h"
#include "driver/ethercat/tests/link_library.h"

namespace {

using ecat_testing::LinkLibrary;
namespace sim = sim::ethercat;

EcatInitCommand Command(uint16_t transitions, uint8_t command, uint16_t adp, uint16_t ado,
                        uint16_t value, uint16_t workingCounter, bool validate = false) {
  EcatInitCommand c;
  c.command = command;
  c.adp = adp;
  c.ado = ado;
  c.length = 2;
  c.transitions = transitions;
  c.workingCounter = workingCounter;
  c.timeoutMs = 500;
  c.retries = 3;
  if (validate) {
    c.flags = kEcatValidate;
    c.data = {0, 0};
    c.validate = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  } else {
    c.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  }
  return c;
}

constexpr uint8_t kAprd = 0x01, kApwr = 0x02, kBwr = 0x08;

// Per slave: AL control written and AL status checked at each step up.
EcatConfiguration Slaves(uint16_t count) {
  EcatConfiguration config;
  config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  config.inputSize = 16;
  config.outputSize = 16;
  config.initCommands = {Command(0x8001, kBwr, 0, 0x0F00, 0x11, count),
                         Command(0x0001, kBwr, 0, 0x0F02, 0x22, count)};
  config.slaves.resize(count);
  for (uint16_t s = 0; s < count; ++s) {
    EcatSlaveConfig& slave = config.slaves[s];
    slave.kind = 1;
    slave.station = static_cast<uint16_t>(1001 + s);
    const auto adp = static_cast<uint16_t>(0 - s);
    const struct { uint16_t transition, state; } steps[] = {{0x0001, 2}, {0x0002, 4}, {0x0010, 8}};
    for (const auto& step : steps) {
      slave.initCommands.push_back(Command(step.transition, kApwr, adp, 0x0120, step.state, 1));
      slave.initCommands.push_back(
          Command(step.transition, kAprd, adp, 0x0130, step.state, 1, true));
    }
  }
  return config;
}

const uint8_t kMasterMac[6] = {2, 0, 0, 0, 0, 1};

struct BusRig {
  explicit BusRig(EcatConfiguration line = Slaves(2))
      : config(std::move(line)),
        segment(config.slaves.size()),
        library(&segment),
        packets(library),
        device(kMasterMac, config.outputSize, config.inputSize, &packets),
        master(config, device, time) {
    library.AddAdapter("\\Device\\ecm0", kMasterMac);
    packets.OpenAdapter({"\\Device\\ecm0"}, kMasterMac);
    device.SetMaster(&master);
    EXPECT_EQ(device.Open(), 1u);
  }
  // One cycle as the master core runs it (the receive thread's read included).
  void Cycle() {
    ++time.nowMs;
    device.OnTimer();
    packets.ReceiveCapture();
    device.GetIoState();
    device.StartIo();
    packets.ReceiveCapture();
  }
  uint16_t AlStatus(size_t s) { return segment.Slave(s).Word(sim::kRegAlStatus); }

  EcatConfiguration config;
  sim::Segment segment;
  LinkLibrary library;
  EcatPacketDevice packets;
  EcatDevice device;
  EcatTimeBase time;
  EcatBusMaster master;
};

TEST(EcatStateMachine, InitToOpPassesEveryStateWordInOrder) {
  BusRig rig;
  rig.master.RequestState(8);
  std::vector<uint16_t> words = {rig.master.StateWord()};
  uint16_t alAtFirstMaster = 0, alAtSecondMaster = 0;
  for (int i = 0; i < 200 && rig.master.StateWord() != 0x400; ++i) {
    rig.Cycle();
    if (words.back() != rig.master.StateWord()) words.push_back(rig.master.StateWord());
    if (alAtFirstMaster == 0 && rig.segment.Slave(0).Word(0x0F00) == 0x11) {
      alAtFirstMaster = rig.AlStatus(0);
    }
    if (alAtSecondMaster == 0 && rig.segment.Slave(1).Word(0x0F02) == 0x22) {
      alAtSecondMaster = rig.AlStatus(1);
    }
  }
  EXPECT_EQ(words, (std::vector<uint16_t>{0x100, 0x101, 0x102, 0x200, 0x202, 0x300, 0x303, 0x400}));
  EXPECT_EQ(rig.AlStatus(0), 8);
  EXPECT_EQ(rig.AlStatus(1), 8);
  // 0x8001 ran while the slaves were in INIT, 0x0001 once they had reached PREOP.
  EXPECT_EQ(alAtFirstMaster, 1);
  EXPECT_EQ(alAtSecondMaster, 2);
  EXPECT_EQ(rig.master.Machine().CurrentStateBit(), 8);

  // Back down to INIT: the slaves follow.
  rig.master.RequestState(1);
  for (int i = 0; i < 200 && rig.master.StateWord() != 0x100; ++i) rig.Cycle();
  EXPECT_EQ(rig.master.StateWord(), 0x100);
}

// A slave that refuses SAFEOP: the AL status check mismatches and is resent until its
// time-out (500 ms) without using its 3 retries; then the slave stays in PREOP and the master
// goes on without waiting for ever.
TEST(EcatStateMachine, ARefusedTransitionEndsAtItsTimeOut) {
  BusRig rig;
  rig.segment.Slave(1).al.refuse = 4;
  rig.master.RequestState(4);
  const size_t before = rig.segment.FramesSeen();
  int cycles = 0;
  while (rig.master.StateWord() != 0x300 && cycles < 2000) {
    rig.Cycle();
    ++cycles;
  }
  EXPECT_EQ(rig.master.StateWord(), 0x300);
  EXPECT_EQ(rig.AlStatus(0), 4);
  EXPECT_EQ(rig.AlStatus(1) & 0x0F, 2);
  const EcatSlave& refused = rig.master.Machine().Slaves()[1];
  EXPECT_EQ(refused.current, 2);
  EXPECT_EQ(refused.requested, 2);
  EXPECT_GE(cycles, 500);                              // it waited the time-out ...
  EXPECT_LT(cycles, 700);                              // ... and no longer
  EXPECT_GT(rig.segment.FramesSeen() - before, 100u);  // resent far more than 3 times
}

// A lost master init command is retried and, once its retries are spent, fails the master's
// transition: it stays in INIT with requested INIT.
TEST(EcatStateMachine, ALostMasterCommandIsRetriedThenFails) {
  BusRig rig;
  rig.segment.Faults().drop = 1000;
  for (int i = 0; i < 3000; ++i) rig.Cycle();
  EXPECT_EQ(rig.master.StateWord(), 0x100);
  EXPECT_EQ(rig.master.Machine().Requested(), 1);
}

// ---- the distributed clocks ----

// Three slaves in a line, each on port 1 of the one before, the first the reference clock.
EcatConfiguration ClockLine(uint32_t mode) {
  EcatConfiguration config = Slaves(3);
  config.clockMode = mode;
  config.clockRounds = 2;
  config.referenceClock = 0;
  for (uint16_t s = 0; s < 3; ++s) {
    EcatSlaveConfig& slave = config.slaves[s];
    slave.autoIncrement = static_cast<uint16_t>(0 - s);
    slave.previousStation = s == 0 ? 0 : static_cast<uint16_t>(1001 + s - 1);
    slave.previousPort = s == 0 ? 0 : 1;
  }
  config.slaves[0].referenceClock = true;
  return config;
}

template <typename T>
T Register(sim::Segment& segment, size_t slave, uint16_t offset) {
  T value;
  std::memcpy(&value, &segment.Slave(slave).registers[offset], sizeof value);
  return value;
}

// Walks to OP; the ticks spent in 0x101.
int WalkToOp(BusRig& rig) {
  rig.master.RequestState(8);
  int measuring = 0;
  for (int i = 0; i < 1000 && rig.master.StateWord() != 0x400; ++i) {
    rig.Cycle();
    if (rig.master.StateWord() == 0x101) ++measuring;
  }
  EXPECT_EQ(rig.master.StateWord(), 0x400);
  return measuring;
}

// The delays written to 0x0928 are the cable model's, summed from the reference clock; a
// port whose averaged difference is below 100 ns counts as closed, and what lies behind it
// is taken as the cable in front of its slave.
TEST(EcatClock, TheMeasuredDelaysAreTheCableModels) {
  struct Case {
    std::vector<uint32_t> cables;
    std::vector<uint32_t> delays;  // 0x0928 of each slave
    std::vector<uint32_t> cableOnPort0;
  };
  const Case cases[] = {
      {{300, 500, 700}, {0, 500, 1200}, {0, 500, 700}},
      {{300, 500, 49}, {0, 549, 549}, {0, 549, 0}},  // slave 1's port 1: 98 ns, closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cables[2]);
    BusRig rig(ClockLine(1));
    rig.segment.SetCableDelays(c.cables, {0, 123456, -77});
    const int measuring = WalkToOp(rig);
    EXPECT_GE(measuring, 2 * static_cast<int>(kEcatClockSamples)) << "step 4's 40 ticks";
    const EcatClock& clock = rig.master.Machine().Clock();
    for (size_t s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      EXPECT_TRUE(clock.Slave(s).supported);
      EXPECT_EQ(Register<uint32_t>(rig.segment, s, sim::kRegSystemDelay), c.delays[s]);
      EXPECT_EQ(clock.Slave(s).cable[0], c.cableOnPort0[s]);
      // The offset takes the slave's own clock back to its last latch's receive time.
      EXPECT_EQ(Register<int64_t>(rig.segment, s, sim::kRegSystemOffset),
                -Register<int64_t>(rig.segment, s, sim::kRegReceiveTimeUnit));
      EXPECT_EQ(Register<uint32_t>(rig.segment, s, sim::kRegSpeedCounter), 0x1000u);
      EXPECT_FALSE(clock.Pending(s));
    }
    EXPECT_FALSE(clock.Periodic()) << "mode 1 measures once";
  }
}

// Mode 3 measures again after 10000 ticks in OP, and writes only the delays.
TEST(EcatClock, ModeThreeMeasuresAgainInOpAndRewritesOnlyTheDelays) {
  BusRig rig(ClockLine(3));
  rig.segment.SetCableDelays({300, 500, 700});
  WalkToOp(rig);
  ASSERT_EQ(Register<uint32_t>(rig.segment, 2, sim::kRegSystemDelay), 1200u);
  ASSERT_TRUE(rig.master.Machine().Clock().Periodic());
  rig.segment.SetCableDelays({300, 500, 900});
  for (size_t s = 0; s < 3; ++s) {
    std::memset(&rig.segment.Slave(s).registers[sim::kRegSystemOffset], 0xAB, 8);
    std::memset(&rig.segment.Slave(s).registers[sim::kRegSpeedCounter], 0xAB, 4);
  }
  for (uint32_t i = 0; i < kEcatClockPeriodTicks - 10; ++i) rig.Cycle();
  EXPECT_EQ(Register<uint32_t>(rig.segment, 2, sim::kRegSystemDelay), 1200u) << "not yet";
  for (uint32_t i = 0; i < kEcatClockPeriodicTicks + 50; ++i) rig.Cycle();
  EXPECT_EQ(Register<uint32_t>(rig.segment, 1, sim::kRegSystemDelay), 500u);
  EXPECT_EQ(Register<uint32_t>(rig.segment, 2, sim::kRegSystemDelay), 1400u);
  for (size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(Register<uint64_t>(rig.segment, s, sim::kRegSystemOffset), 0xABABABABABABABABull);
    EXPECT_EQ(Register<uint32_t>(rig.segment, s, sim::kRegSpeedCounter), 0xABABABABu);
  }
  EXPECT_EQ(rig.master.StateWord(), 0x400);
}

}  // namespace

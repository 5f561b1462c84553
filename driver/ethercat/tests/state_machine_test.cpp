// The master and two simulated slaves walked to OP by their init commands, on the segment in
// process with a manual clock: the master's state words in order, the master's commands
// before and after the slaves' part, and a refused transition that ends in time.
#include <gtest/gtest.h>

#include <memory>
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
EcatConfiguration TwoSlaves() {
  EcatConfiguration config;
  config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  config.inputSize = 16;
  config.outputSize = 16;
  config.initCommands = {Command(0x8001, kBwr, 0, 0x0F00, 0x11, 2),
                         Command(0x0001, kBwr, 0, 0x0F02, 0x22, 2)};
  config.slaves.resize(2);
  for (uint16_t s = 0; s < 2; ++s) {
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
  BusRig()
      : config(TwoSlaves()),
        segment(2),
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

}  // namespace

// The master's state machine on the in-process link and a manual clock: the climb through
// the states word by word, requests during a transition, init commands whose validation
// never matches or whose answers are lost, and the requests it ignores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_state_machine.h"
#include "sim/ethercat/ec_segment.h"

namespace {

using namespace ethercat;
using sim::ethercat::Frame;

std::string Eni(const std::string& master, const std::string& slaves) {
  return "<EtherCATConfig><Config><Master><Info><Source>020000000001</Source></Info>" + master +
         "</Master>" + slaves + "</Config></EtherCATConfig>";
}

std::string Slave(const std::string& name, int station, const std::string& commands) {
  return "<Slave><Info><Name>" + name + "</Name><PhysAddr>" + std::to_string(station) +
         "</PhysAddr></Info><InitCmds>" + commands + "</InitCmds></Slave>";
}

class StateMachine : public ::testing::Test {
 protected:
  void Load(const std::string& eni) {
    std::string error;
    config_ = LoadEniText(eni, &error);
    ASSERT_NE(config_, nullptr) << error;
    device_ = CreateDeviceExecute();
    ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
  }
  void TearDown() override { DeleteDeviceExecute(device_); }
  EcMasterExecute& Master() { return *device_->master; }

  // One tick: answers in, the step, the tick work, the send queue out onto the link.
  int Tick() {
    Frame answer;
    while (link_.Receive(answer)) {
      auto* buffer = static_cast<std::uint8_t*>(std::malloc(answer.size()));
      std::memcpy(buffer, answer.data(), answer.size());
      EXPECT_TRUE(Master().receivedFrames.Push(
          {buffer, buffer, static_cast<std::uint32_t>(answer.size())}));
    }
    const int result = machine_.Step(Master());
    machine_.Transport().TickWork(Master(), tick_++);
    EcFrameEntry e;
    while (device_->sendQueue->Pop(e)) {
      link_.Send(e.data, e.length);
      std::free(e.buffer);
    }
    return result;
  }
  std::vector<std::uint32_t> Words(int ticks) {
    std::vector<std::uint32_t> words{Master().stateWord};
    for (int i = 0; i < ticks; ++i) {
      Tick();
      words.push_back(Master().stateWord);
    }
    return words;
  }

  win32::ManualClock manual_;
  EcClock clock_{manual_};
  EcStateMachine machine_{clock_};
  DevicePtr config_;
  EcDeviceExecute* device_ = nullptr;
  sim::ethercat::Segment segment_{2};
  sim::ethercat::FakeLink link_{segment_};
  std::uint32_t tick_ = 0;
};

TEST_F(StateMachine, WithoutSlavesOrCommandsOpClimbsOneWordPerTick) {
  Load(Eni("", ""));
  RequestStateMasterExecute(Master(), 8);
  EXPECT_EQ(Words(6),
            (std::vector<std::uint32_t>{0x100, 0x102, 0x200, 0x202, 0x300, 0x303, 0x400}));
  EXPECT_EQ(GetStateMachineMasterExecute(Master()), 8);
  EXPECT_EQ(Tick(), 0);  // standing where it was asked to

  // Requests that are no state change nothing; 0x10008 is OP.
  for (const std::uint32_t ignored : {3u, 0u, 0x10u}) {
    RequestStateMasterExecute(Master(), ignored);
    EXPECT_EQ(Master().requestedState, 8u) << ignored;
  }
  RequestStateMasterExecute(Master(), 1);
  RequestStateMasterExecute(Master(), 0x10008);
  EXPECT_EQ(Master().requestedState, 8u);
}

TEST_F(StateMachine, InitAskedDuringTheClimbFinishesItThenLeavesOp) {
  Load(Eni("", ""));
  RequestStateMasterExecute(Master(), 8);
  Words(5);
  ASSERT_EQ(Master().stateWord, 0x303u);
  RequestStateMasterExecute(Master(), 1);
  EXPECT_EQ(Words(3), (std::vector<std::uint32_t>{0x303, 0x400, 0x401, 0x100}));
}

TEST_F(StateMachine, SlavesRunTheirCommandsOfEachTransition) {
  const std::string station =
      "<InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Data>e903</Data>"
      "<Retries>3</Retries></InitCmd>";
  const std::string station2 =
      "<InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>65535</Adp><Ado>16</Ado><Data>ea03</"
      "Data>"
      "<Cnt>1</Cnt><Retries>3</Retries></InitCmd>";
  // The master's after-slave command of PREOP to SAFEOP reads the AL status of both.
  const std::string master =
      "<InitCmds><InitCmd><Transition>PS</Transition><Cmd>7</Cmd><Adp>0</Adp><Ado>304</Ado>"
      "<DataLength>2</DataLength><Cnt>2</Cnt><Retries>3</Retries></InitCmd></InitCmds>";
  Load(Eni(master, Slave("A", 1001, station) + Slave("B", 1002, station2)));
  RequestStateMasterExecute(Master(), 8);
  for (int i = 0; i < 40 && Master().stateWord != 0x400; ++i) Tick();
  EXPECT_EQ(Master().stateWord, 0x400u);
  EXPECT_EQ(segment_.Slave(0).Word(sim::ethercat::kRegStationAddress), 1001);
  EXPECT_EQ(segment_.Slave(1).Word(sim::ethercat::kRegStationAddress), 1002);
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(Master().slaves[i]->currentState, 8) << i;
}

TEST_F(StateMachine, AValidationThatNeverMatchesStopsItsSlaveAndTheMasterGoesOn) {
  // AL status read, expecting PREOP (2): the simulated slaves stay in INIT (1).
  const std::string never =
      "<InitCmd><Transition>IP</Transition><Cmd>4</Cmd><Adp>1001</Adp><Ado>304</Ado>"
      "<DataLength>2</DataLength><Retries>0</Retries><Validate><Data>0200</Data>"
      "<Timeout>100</Timeout></Validate></InitCmd>";
  Load(Eni("", Slave("A", 1001, never)));
  segment_.Slave(0).SetWord(sim::ethercat::kRegStationAddress, 1001);
  RequestStateMasterExecute(Master(), 2);
  Tick();  // 0x102, the slave asked for PREOP
  std::size_t sent = segment_.FramesSeen();
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_GT(segment_.FramesSeen(), sent + 4) << "resent after every answer";
  EXPECT_EQ(Master().stateWord, 0x102u);
  manual_.Advance(101);
  for (int i = 0; i < 4; ++i) Tick();
  sent = segment_.FramesSeen();
  Tick();
  EXPECT_EQ(segment_.FramesSeen(), sent) << "nothing more sent after its time-out";
  EXPECT_EQ(Master().slaves[0]->currentState, 1);  // it stopped, in INIT
  EXPECT_EQ(Master().stateWord, 0x200u);           // and the master reached PREOP
}

TEST_F(StateMachine, WorkingCountersAndLostAnswers) {
  // Expected count 0xFFFF (no Cnt) takes any count: no slave answers this station.
  const std::string anyCount =
      "<InitCmd><Transition>IP</Transition><Cmd>4</Cmd><Adp>4000</Adp><Ado>304</Ado>"
      "<DataLength>2</DataLength><Retries>0</Retries></InitCmd>";
  Load(Eni("", Slave("A", 1001, anyCount)));
  RequestStateMasterExecute(Master(), 2);
  for (int i = 0; i < 10 && Master().stateWord != 0x200; ++i) Tick();
  EXPECT_EQ(Master().stateWord, 0x200u);
  EXPECT_EQ(Master().slaves[0]->currentState, 2);
}

TEST_F(StateMachine, ALostMasterCommandIsRetriedThenGivenUpWithoutAHang) {
  const std::string master =
      "<InitCmds><InitCmd><Transition>IP</Transition><BeforeSlave>1</BeforeSlave><Cmd>7</Cmd>"
      "<Adp>0</Adp><Ado>0</Ado><DataLength>2</DataLength><Retries>1</Retries></InitCmd></InitCmds>";
  Load(Eni(master, ""));
  segment_.Faults().drop = 100;
  RequestStateMasterExecute(Master(), 8);
  // First send, two resends, 1817; one retry with its two resends, 1817; given up.
  for (int i = 0; i < 8; ++i) {
    manual_.Advance(201);
    Tick();
  }
  EXPECT_EQ(segment_.FramesSeen(), 6u);
  EXPECT_EQ(Master().initCmdCursor, kCursorIdle);
  EXPECT_EQ(Master().stateWord, 0x100u);
  EXPECT_EQ(Master().requestedState, 0x100u);  // which no request matches
  const std::size_t seen = segment_.FramesSeen();
  for (int i = 0; i < 5; ++i) {
    manual_.Advance(201);
    EXPECT_EQ(Tick(), 1);
  }
  EXPECT_EQ(segment_.FramesSeen(), seen) << "nothing sent once given up";
  // A new request starts again, and with answers the climb ends.
  segment_.Faults().drop = 0;
  RequestStateMasterExecute(Master(), 8);
  for (int i = 0; i < 20 && Master().stateWord != 0x400; ++i) Tick();
  EXPECT_EQ(Master().stateWord, 0x400u);
}

}  // namespace

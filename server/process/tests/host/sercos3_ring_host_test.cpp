// The server's SERCOS III ring against the real driver class on its simulated board: the
// ring's start at discovery (phases, the master's and the drives' service writes, the cycle
// start), a ring held below a phase, a node that answers another IDN, the stop, the drive
// reads. The service channel's waits run on the manual clock, pumped while they wait.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/devicelink/sercos3_ring.h"
#include "server/devicelink/sercos_parameters.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/sercos_ring_fixture.h"
#include "sim/sercos3_board.h"

namespace {

using server_host_testing::ClockPump;

class SercosIIIRingOnDriverHost : public server_host_testing::SercosRingFixture {
 protected:
  void Load(const std::string& settings = "") {
    LoadBoard("PCI\\VEN_104A&DEV_4000 SercosIIIBoard " + settings, "\\\\.\\SercosIIIDevice0");
    board_ = dynamic_cast<sim::SercosIIIBoard*>(host_.Host().BoardOfEntry(0));
    ASSERT_NE(board_, nullptr);
  }
  std::vector<sim::SercosIIIBoard::ServiceWrite> WritesOf(int node) const {
    std::vector<sim::SercosIIIBoard::ServiceWrite> writes;
    for (const auto& w : board_->ServiceWrites()) {
      if (w.node == node) writes.push_back(w);
    }
    return writes;
  }

  sim::SercosIIIBoard* board_ = nullptr;
};

TEST_F(SercosIIIRingOnDriverHost, TheRingComesUpAndConfiguresDriveTwenty) {
  AddAxis(0, 1, 200, 20);
  Load();
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StartSercosIIIRingAtDiscovery();
    EXPECT_FALSE(pump.ReachedLimit());
  }
  EXPECT_TRUE(Notices().empty()) << Notices().front();
  EXPECT_EQ(board_->PhasesRequested(), (std::vector<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(board_->Phase(), 4u);
  EXPECT_EQ(board_->ErrorResets(), 1u);
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    ResetSercosIIIRingErrors();  // a reset's: 3 at 0x2000C again
  }
  EXPECT_EQ(board_->ErrorResets(), 2u);
  const auto master = WritesOf(0);
  ASSERT_EQ(master.size(), 1u);
  EXPECT_EQ(master[0].idn, 0x138654u);
  EXPECT_EQ(master[0].data, Words({0x0100}));

  // The command connection on node 20, the feedback connection on node 52.
  const auto command = WritesOf(20);
  ASSERT_EQ(command.size(), 4u);
  const uint32_t s = 20u << 24;
  EXPECT_EQ(command[0].idn, s + 0x018672);
  EXPECT_EQ(command[0].control, 0x0702);
  EXPECT_EQ(command[1].data, Words({20, 0}));
  EXPECT_EQ(command[2].idn, s + 0x1F8672);
  EXPECT_EQ(command[2].control, 0x070A);  // through the node's data buffer
  EXPECT_EQ(command[2].data, Words({20, 20}));
  EXPECT_EQ(command[3].data, Words({0x86, 0, 47, 0}));  // position command value
  EXPECT_TRUE(board_->PositionMode(19));
  const auto feedback = WritesOf(52);
  ASSERT_EQ(feedback.size(), 4u);
  EXPECT_EQ(feedback[1].data, Words({52, 276}));
  EXPECT_EQ(feedback[3].data, Words({0x87, 0, 51, 0, 189, 0, 84, 0, 40, 0}));

  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StopSercosIIIRingAtShutdown();
  }
  EXPECT_EQ(board_->Phase(), 0u);
  EXPECT_TRUE(Notices().empty());
}

// The driver's drive values hold eight drives per value: a drive at 3 reads its own telegram,
// a drive at 20 is refused (its selector would name another drive's field).
TEST_F(SercosIIIRingOnDriverHost, DriveReadsServeAddressesOneToEightAndRefuseTheRest) {
  AddAxis(0, 1, 201, 3);  // velocity commands: the drive keeps the travel set here
  AddAxis(1, 2, 200, 20, 360.0);
  Load("period_us=0");
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StartSercosIIIRingAtDiscovery();
    EXPECT_FALSE(pump.ReachedLimit());
  }
  ASSERT_TRUE(host_.BindSercosIIIDrives(20));
  board_->Model(2).SetTravel(1234.0);
  ASSERT_TRUE(board_->Cycle());
  ASSERT_TRUE(board_->Cycle());
  const int64_t count = board_->Model(2).EncoderCount();
  ASSERT_NE(count, 0);
  double value = -1;
  ASSERT_TRUE(ReadSercosDriveParameter(1, 2, &value));  // position feedback
  EXPECT_DOUBLE_EQ(value, static_cast<double>(count) * 0.0001);
  for (int kind = 1; kind <= 5; ++kind) {
    value = -1;
    EXPECT_FALSE(ReadSercosDriveParameter(2, kind, &value)) << kind;
    EXPECT_EQ(value, -1) << kind;
  }
  EXPECT_FALSE(ReadSercosDriveParameter(1, 6, &value));
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StopSercosIIIRingAtShutdown();
  }
  EXPECT_FALSE(ReadSercosDriveParameter(1, 2, &value));  // the reader went with the ring
}

TEST_F(SercosIIIRingOnDriverHost, ARingHeldBelowPhaseThreeFailsWithTheMessageAndStopsOnce) {
  AddAxis(0, 1, 201, 3);
  Load("phase_limit=2");
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    EXPECT_EQ(SercosIIIRing().Start(), 1);
    EXPECT_FALSE(pump.ReachedLimit());
  }
  EXPECT_EQ(Notices(), (std::vector<std::string>{"Errore Sercos: Impossibile passare in fase 3"}));
  EXPECT_EQ(WritesOf(3)[3].data, Words({0x86, 0, 36, 0}));  // velocity command value
  notices_.Clear();
  board_->SetPhasesHeld(true);  // not even phase 0 any more
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StopSercosIIIRingAtShutdown();
    StopSercosIIIRingAtShutdown();  // a second stop finds no ring
  }
  EXPECT_EQ(Notices(), (std::vector<std::string>{"Errore Sercos: Impossibile passare in fase 0"}));
}

TEST_F(SercosIIIRingOnDriverHost, ANodeAnsweringAnotherIdnChecksFourUntilTheWaitEnds) {
  AddAxis(0, 1, 200, 5);
  Load("other_idn_node=5");
  ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
  const uint8_t data[2] = {0, 0x80};
  uint16_t code = 0;
  EXPECT_EQ(WriteSercosIIIShortRequest(5, 0x05018672, 7, data, 2), 0);
  EXPECT_EQ(CheckSercosIIIService(5, 0x05018672, &code), SercosIIIServiceResult::kOtherIdn);
  const int64_t before = pump.Advanced();
  EXPECT_EQ(SercosIIIServiceWrite(5, 0x05018672, data, 2), SercosIIIServiceResult::kOtherIdn);
  // 100 checks 100 ms apart: every sleep is stepped once, never past a wait not yet woken.
  EXPECT_EQ(pump.Advanced() - before, 100 * 100 * wdm::kUnitsPerMs);
  EXPECT_TRUE(SercosIIIConfigureNode(5, 47));  // the first step fails: the rest skipped
  EXPECT_EQ(WritesOf(5).size(), 3u);
}

// A wait longer than the pump's bound fails the test with the bound and still ends.
TEST_F(SercosIIIRingOnDriverHost, AWaitPastThePumpsLimitFailsClearlyAndEnds) {
  AddAxis(0, 1, 200, 5);
  Load("other_idn_node=5");
  const uint8_t data[2] = {0, 0x80};
  int result = -1;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs, 1000 * wdm::kUnitsPerMs);
        result = SercosIIIServiceWrite(5, 0x05018672, data, 2);
      },
      "took more than 1000 ms of the manual clock");
  EXPECT_EQ(result, SercosIIIServiceResult::kOtherIdn);
}

TEST_F(SercosIIIRingOnDriverHost, NoSercosAxisSendsNothing) {
  AddAxis(0, 1, 20, 1);
  Load();
  EXPECT_EQ(SercosIIIRing().Start(), 0);
  ResetSercosIIIRingErrors();  // a machine without the ring's drives: nothing written
  EXPECT_TRUE(board_->PhasesRequested().empty());
  EXPECT_EQ(board_->ErrorResets(), 0u);
}

}  // namespace

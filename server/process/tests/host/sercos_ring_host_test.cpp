// The server's SERCOS ring against the real driver class on its simulated board: the start
// (ring parameters, phases, operation modes, telegram entries, the cycle start with the dwell
// time), a ring held below a phase, a drive without a command address, no SERCOS axis, a
// ring whose board is not the one open, the drive reads and the error reset. Phase and
// service waits run on the manual clock, pumped while they wait.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/sercos_parameters.h"
#include "server/devicelink/sercos_ring.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/sercos_ring_fixture.h"
#include "sim/sercos_board.h"

namespace {

using server_host_testing::ClockPump;

constexpr uint32_t kCycleStart = 0x224C70;

class SercosRingOnDriverHost : public server_host_testing::SercosRingFixture {
 protected:
  SercosRingOnDriverHost() { DeviceFlags().sercos = true; }
  ~SercosRingOnDriverHost() override { DeviceFlags() = DeviceFlagsState{}; }

  void Load(const std::string& settings = "period_us=0") {
    LoadBoard("PCI\\VEN_122C&DEV_4010 SercosBoard " + settings, "\\\\.\\SercosDevice0", true);
    board_ = dynamic_cast<sim::SercosBoard*>(host_.Host().BoardOfEntry(0));
    ASSERT_NE(board_, nullptr);
  }
  int16_t Start() {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    const int16_t result = SercosRing().Start();
    EXPECT_FALSE(pump.ReachedLimit());
    return result;
  }
  std::string Sistema() const {
    std::ifstream in(machine_.SystemFile("sistema.txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<sim::SercosBoard::ServiceRequest> RequestsOf(int drive) const {
    std::vector<sim::SercosBoard::ServiceRequest> of;
    for (const auto& r : board_->ServiceRequests()) {
      if (r.drive == drive) of.push_back(r);
    }
    return of;
  }

  sim::SercosBoard* board_ = nullptr;
};

TEST(SercosIdnText, ParsesNumberParameterSetAndProductBit) {
  const struct {
    const char* text;
    uint16_t idn;
  } cases[] = {
      {"S-0-0032", 32},
      {"P-1-0005", 0x9005},
      {"p-0-0001", 0x8001},
      {"S-7-4095", 0x7FFF},
      {"S-0-4096", 0},
      {"S-0-", 0},
      {"", 0},
      {nullptr, 0},
      {"S-9-0011", 0x100B},  // the set keeps its low 3 bits
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIdn(c.text), c.idn) << (c.text ? c.text : "null");
}

TEST_F(SercosRingOnDriverHost, TheRingComesUpWithModesTelegramsAndTheCycleStart) {
  machine_.WriteSystemFile("sistema.txt", "[Sercos]\r\nDataRate=1\r\nDwellTime=7\r\n");
  AddAxis(0, 1, 200, 1);  // position
  AddAxis(1, 2, 201, 2);  // velocity
  AddAxis(2, 3, 202, 3);  // torque
  Load();
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StartSercosRingAtStartup();
    EXPECT_FALSE(pump.ReachedLimit());
  }
  EXPECT_TRUE(Notices().empty()) << Notices().front();
  EXPECT_EQ(board_->PhasesRequested(), (std::vector<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(board_->Phase(), 4u);
  EXPECT_EQ(board_->ParameterLoads(), 1u);
  // The parameter block as loaded before phase 2.
  const std::vector<std::pair<uint32_t, uint16_t>> block = {{4, 1},  {6, 2000}, {8, 2000}, {12, 7},
                                                            {26, 3}, {28, 2},   {38, 150}, {66, 1},
                                                            {70, 7}, {84, 7}};
  for (const auto& [at, value] : block) EXPECT_EQ(board_->RingWord(at), value) << at;
  // Missing keys got their defaults written back.
  EXPECT_NE(Sistema().find("SercosCycleTime=2000"), std::string::npos) << Sistema();
  EXPECT_NE(Sistema().find("PositionCode=3"), std::string::npos);

  // S-0-0032 by kind: PositionCode, velocity 2, torque 1.
  for (const auto& [drive, mode] : {std::pair{0, 3u}, {1, 2u}, {2, 1u}}) {
    const auto requests = RequestsOf(drive);
    ASSERT_EQ(requests.size(), 1u) << drive;
    EXPECT_EQ(requests[0].idn, 32);
    EXPECT_TRUE(requests[0].write);
    EXPECT_EQ(board_->Parameter(drive, 32), mode) << drive;
  }
  const std::array<uint16_t, 5> feedback = {11, 51, 189, 84, 40};
  const struct { uint16_t flag, idn; } commands[] = {{1, 47}, {1, 36}, {0, 80}};
  for (int d = 0; d < 3; ++d) {
    const auto t = board_->TelegramsOf(d);
    EXPECT_EQ(t.commandFlag, commands[d].flag) << d;
    EXPECT_EQ(t.commandIdn, commands[d].idn) << d;
    EXPECT_EQ(t.feedbackIdns, feedback) << d;
  }
  EXPECT_TRUE(board_->PositionMode(0));
  EXPECT_FALSE(board_->PositionMode(1));
  // The cycle start comes last, with the dwell time.
  const auto requests = recorder_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().code, kCycleStart);
  EXPECT_EQ(requests.back().in, Words({0, 0, 7, 0}));

  ResetSercosRingErrors();  // SystemCommand 3's and the machine instructions' reset
  EXPECT_EQ(board_->ErrorResets(), 1u);
  EXPECT_EQ(board_->CommandWords().back(), 0x4000);
}

TEST_F(SercosRingOnDriverHost, DriveReadsScaleByKindAndARotaryAxisReadsKindFourTenTimesSmaller) {
  AddAxis(0, 1, 201, 1);
  AddAxis(1, 2, 201, 2, 360.0);
  AddAxis(2, 3, 201, 9);  // no slot: no value of it is read
  Load();
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    StartSercosRingAtStartup();
  }
  ASSERT_TRUE(host_.BindSercosDrives(2));
  for (int d = 0; d < 2; ++d) board_->Model(d).SetTravel(1234.0);
  ASSERT_TRUE(board_->Cycle());
  ASSERT_TRUE(board_->Cycle());
  const int64_t count = board_->Model(0).EncoderCount();
  ASSERT_NE(count, 0);
  ASSERT_EQ(board_->Model(1).EncoderCount(), count);
  // Drive 0's telegram: word 0x100, value 1 the count, value 2 the command (0), value 3 the
  // count less the command.
  const struct {
    int axis, kind;
    double value;
  } cases[] = {
      {1, 1, 0x100 * 0.1},   {1, 2, count * 0.0001}, {1, 3, 0.0},
      {1, 4, count * 0.001}, {2, 4, count * 0.0001}, {1, 5, 0.0},
  };
  for (const auto& c : cases) {
    double value = -1;
    ASSERT_TRUE(ReadSercosDriveParameter(c.axis, c.kind, &value)) << c.axis << " " << c.kind;
    EXPECT_DOUBLE_EQ(value, c.value) << c.axis << " " << c.kind;
  }
  double value = -1;
  EXPECT_FALSE(ReadSercosDriveParameter(1, 6, &value));
  EXPECT_FALSE(ReadSercosDriveParameter(3, 2, &value));
  EXPECT_FALSE(ReadSercosDriveParameter(4, 2, &value));  // no such axis
  EXPECT_EQ(value, -1);
}

TEST_F(SercosRingOnDriverHost, ADriveWithoutACommandAddressIsCountedButGetsNoModeOrCommand) {
  AddAxis(0, 1, 200, 1);
  AddAxis(1, 2, 200, 2);
  axes_[1].physicalNumberDac = 0;
  Load();
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(SercosRing().Drives().size(), 2u);
  EXPECT_EQ(RequestsOf(0).size(), 1u);
  EXPECT_TRUE(RequestsOf(1).empty());
  EXPECT_EQ(board_->TelegramsOf(1).commandIdn, 0);
  EXPECT_EQ(board_->TelegramsOf(1).feedbackIdns[1], 51);  // its feedback all the same
}

TEST_F(SercosRingOnDriverHost, ARingHeldBelowPhaseThreeFailsWithTheMessageAndNoCycleStart) {
  AddAxis(0, 1, 200, 1);
  Load("period_us=0 phase_limit=2");
  {
    ClockPump pump(host_.Clock(), 100 * wdm::kUnitsPerMs);
    const int64_t before = pump.Advanced();
    StartSercosRingAtStartup();
    // 100 polls of phase 3, 100 ms apart.
    EXPECT_GE(pump.Advanced() - before, 100 * 100 * wdm::kUnitsPerMs);
  }
  EXPECT_EQ(Notices(), (std::vector<std::string>{"Errore Sercos: Impossibile passare in fase 3"}));
  EXPECT_EQ(board_->PhasesRequested(), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_TRUE(recorder_->RequestsOf(kCycleStart).empty());
  double value = -1;
  EXPECT_FALSE(ReadSercosDriveParameter(1, 2, &value));  // the server goes on without it
}

TEST_F(SercosRingOnDriverHost, NoSercosAxisReadsNoSettingAndSendsNothing) {
  AddAxis(0, 1, 20, 1);
  Load();
  EXPECT_EQ(SercosRing().Start(), 0);
  ResetSercosRingErrors();
  EXPECT_TRUE(recorder_->Requests().empty());
  EXPECT_EQ(Sistema().find("Sercos"), std::string::npos) << Sistema();
}

// With another board open (discovery found no SERCOS board) nothing reaches that device: the
// ring fails its first phase as without any device.
TEST_F(SercosRingOnDriverHost, ARingWhoseBoardIsNotTheOneOpenSendsItNothing) {
  AddAxis(0, 1, 200, 1);
  Load();
  DeviceFlags().sercos = false;
  EXPECT_EQ(Start(), 1);
  ResetSercosRingErrors();
  EXPECT_TRUE(recorder_->Requests().empty());
  EXPECT_EQ(Notices(), (std::vector<std::string>{"Errore Sercos: Impossibile passare in fase 0"}));
}

}  // namespace

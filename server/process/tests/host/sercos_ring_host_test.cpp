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

#include "platform/win32/clock.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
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

// The request's own control byte (0x3F) already carries the done bit: only a drive that
// overwrote it with its answer acknowledges the write.
TEST_F(SercosRingOnDriverHost, AParameterWriteIsAcknowledgedOnlyWhenEveryDriveAnsweredDone) {
  Load("period_us=1000");  // the board cycles, and answers, while the ring waits
  const struct {
    const char* name;
    int silent, failing;
    bool acknowledged;
  } cases[] = {
      {"both answer done", -1, -1, true},
      {"drive 1 never answers", 1, -1, false},
      {"drive 0 refuses", -1, 0, false},
  };
  for (const auto& c : cases) {
    for (int d = 0; d < 2; ++d) {
      board_->SetSilent(d, d == c.silent);
      board_->SetFailing(d, 32, d == c.failing);
      board_->SetParameter(d, 32, 0);
    }
    const int32_t values[CSercosRing::kSlots] = {5, 6};
    ClockPump pump(host_.Clock(), 10 * wdm::kUnitsPerMs);
    EXPECT_EQ(SercosRing().WriteDriveParameter("S-0-0032", values, 0x03, 2), c.acknowledged)
        << c.name;
    EXPECT_FALSE(pump.ReachedLimit());
    // The driver hands the server the service status of the interrupt before, so the answer
    // never ends the wait: each write waits out its 50 polls, 10 ms apart.
    EXPECT_GE(pump.Advanced(), 50 * 10 * wdm::kUnitsPerMs) << c.name;
    // The drives that answered took the value: the transfer itself went out.
    for (int d = 0; d < 2; ++d) {
      const bool took = d != c.silent && d != c.failing;
      EXPECT_EQ(board_->Parameter(d, 32), took ? static_cast<uint32_t>(values[d]) : 0u)
          << c.name << " " << d;
    }
  }
  board_->Detach();  // its own cycle stops before the driver unloads
}

// The window requests carry at most 512 data bytes: a longer read is refused before it is
// sent, and a read past the 4 KB window by the driver; either way the caller's bytes read
// zeros, not what they held, and nothing beyond them is touched.
TEST_F(SercosRingOnDriverHost, AWindowReadOverTheRequestOrTheWindowAnswersZerosAndFails) {
  Load();
  for (uint32_t at = 0; at < 0x1000; at += 2) {
    board_->Window().SetWord16(at, static_cast<uint16_t>(0x100 + at));
  }
  const struct {
    uint32_t offset, length;
    bool ok, sent;
  } cases[] = {
      {0xE00, 512, true, true},   // the last 512 bytes of the window
      {0, 513, false, false},     // over the request's data
      {0xF00, 512, false, true},  // past the window's end
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(c.length + 4, 0xAA);
    const size_t before = recorder_->Requests().size();
    EXPECT_EQ(ReadSercosMemory(DriverDevice().main, c.offset, buffer.data(), c.length), c.ok)
        << c.offset << " " << c.length;
    EXPECT_EQ(recorder_->Requests().size() - before, c.sent ? 1u : 0u) << c.length;
    for (uint32_t i = 0; i < c.length; ++i) {
      const uint8_t expected = c.ok ? board_->Window().Byte(c.offset + i) : 0;
      ASSERT_EQ(buffer[i], expected) << c.offset << " " << c.length << " byte " << i;
    }
    for (uint32_t i = c.length; i < c.length + 4; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;
  }
}

// The ring's service entries are the driver's read/write blocks and its transfer is the
// driver's 0x400 word: the ring writes them only before its cycle start, and the lists of
// the drives bound before the ring came up wait for that start, so neither takes the other's
// answer; a drive read afterwards goes through the telegram values, never the blocks.
TEST_F(SercosRingOnDriverHost, TheRingsParameterWritesAndTheDriversListsNeverMeetInABlock) {
  AddAxis(0, 1, 200, 1);   // mode PositionCode 3: an answer with bit 0 set
  AddAxis(1, 2, 201, 2);   // mode 2
  Load("period_us=1000");  // the board cycles while the ring waits
  ASSERT_TRUE(host_.BindSercosDrives(2));
  board_->SetParameter(0, 400, 0);  // home switch off
  board_->SetParameter(1, 400, 1);  // on
  const auto homeReads = [this](int drive) {
    int n = 0;
    for (const auto& r : RequestsOf(drive)) n += r.idn == 400 ? 1 : 0;
    return n;
  };
  size_t ringRequests = 0;
  {
    ClockPump pump(host_.Clock(), 10 * wdm::kUnitsPerMs);
    StartSercosRingAtStartup();
    ringRequests = recorder_->Requests().size();
    ASSERT_EQ(recorder_->Requests().back().code, kCycleStart);
    // The driver's lists run from the cycle start on: each drive's home switch read twice
    // means the first answer was taken.
    for (int i = 0; i < 2000 && (homeReads(0) < 2 || homeReads(1) < 2); ++i) {
      win32::SleepOnClock(10);
    }
    ASSERT_GE(homeReads(0), 2);
    ASSERT_GE(homeReads(1), 2);
    double value = -1;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(ReadSercosDriveParameter(1, 2, &value));
      win32::SleepOnClock(10);
    }
    EXPECT_FALSE(pump.ReachedLimit());
  }
  for (int d = 0; d < 2; ++d) {
    const auto requests = RequestsOf(d);
    ASSERT_FALSE(requests.empty());
    // The ring's mode write went first and alone; every later block is the driver's.
    EXPECT_EQ(requests[0].idn, 32) << d;
    EXPECT_TRUE(requests[0].write) << d;
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i].idn, 32) << d << " " << i;
  }
  EXPECT_EQ(board_->Parameter(0, 32), 3u);
  EXPECT_EQ(board_->Parameter(1, 32), 2u);
  // Each drive's home switch is its own answer to IDN 400, not the ring's mode answer.
  constexpr uint32_t kHomeSwitch = 0x2;
  uint32_t status[2] = {};
  ASSERT_TRUE(host_.SercosDriveStatus(0, &status[0]));
  ASSERT_TRUE(host_.SercosDriveStatus(1, &status[1]));
  EXPECT_EQ(status[0] & kHomeSwitch, 0u);
  EXPECT_EQ(status[1] & kHomeSwitch, kHomeSwitch);
  // The drive reads during the lists sent the value request only.
  const auto requests = recorder_->Requests();
  ASSERT_GT(requests.size(), ringRequests);
  for (size_t i = ringRequests; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].code, static_cast<uint32_t>(DriverIoControl::ReadDriveValue)) << i;
  }
  board_->Detach();  // its own cycle stops before the driver unloads
}

}  // namespace

// The sample machine with X on an ETEL drive of the Brodda board or of the TEB board, against
// the real driver and core in the driver host: the server's start-up maps the Brodda board's
// mailbox or loads the TEB board, servo on runs the drive's enable sequence around the ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/configuration_tables.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/etel_board.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/global_operations.h"
#include "server/process/global_settings.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/pool_memory.h"
#include "sim/brodda_board.h"
#include "sim/teb_board.h"

namespace {

using server_host_testing::ClockPump;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kBroddaLine = "PCI\\VEN_1556&DEV_2022 BroddaBoard nodes=1";
constexpr const char* kTebLine =
    "PCI\\VEN_10B5&DEV_9030 TebBoard drives=1 period_us=10000 port=0xE000";

// X's position and command on channel 1 of the board (board kind 220).
void PutXOnTheEtelBoard(const std::string& sistema) {
  std::string text = ReadAll(sistema);
  const size_t x = text.find("[X]");
  ASSERT_NE(x, std::string::npos);
  for (const char* key : {"KIND_BOARD_TRANSDUCERPOSITION=0", "KIND_BOARD_DAC=0"}) {
    const size_t at = text.find(key, x);
    ASSERT_NE(at, std::string::npos) << key;
    text.replace(at + std::string(key).size() - 1, 1, "220");
  }
  // The drive's enable is the record's (the servo switch's default binding), not an output.
  const size_t switchAt = text.find("NUMBER_SERVO_SWITCH_PORT=", x);
  ASSERT_NE(switchAt, std::string::npos);
  text.erase(switchAt, text.find('\n', switchAt) + 1 - switchAt);
  const std::string dac = "PHYSICAL_NUMBER_DAC=1";
  const size_t at = text.find(dac, x);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + dac.size(),
              "\nPHYSICAL_NUMBER_TRANSDUCERPOSITION=1\nBOARD_NUMBER_TRANSDUCERPOSITION=0\n"
              "BOARD_NUMBER_DAC=0");
  std::ofstream(sistema, std::ios::binary) << text;
}

class EtelAxisOnDriverHost : public ::testing::Test {
 protected:
  EtelAxisOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    DeviceLinkNeighbours().MapBoardMailbox = [] { mailbox::MapBoardMailbox(); };
    DeviceLinkNeighbours().StartDsteb3Board = [] { (void)etel::InitEtelBoard(); };
  }
  ~EtelAxisOnDriverHost() override {
    if (started_) {
      if (teb_ != nullptr) etel::CloseEtelBoard();
      mailbox::ForgetBoardMailbox();
      CloseDriverDevice();
      StopExchangeTimer();
      UnloadFieldbusModules();
      FreeConfigurationTables();
      TeardownGlobalSettings();
    }
    RestoreDefaultDeviceLinkHooks();
    ClearStandInCalls();
    ResetDriveBuses();
    // The TEB board cycles on its own clock once armed, as the hardware does: it stops before
    // the unload counts what the driver left.
    if (teb_ != nullptr) teb_->Detach();
    if (loaded_) EXPECT_TRUE(host_.Unload().Clean());
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_);
  }

  void Start(const char* boardLine = kBroddaLine) {
    PutXOnTheEtelBoard(machine_.File("sistema.txt"));
    // The TEB board's FPGA bitstream, which the start clocks in (any bytes).
    std::ofstream(machine_.File("dsteb3.bin"), std::ios::binary) << "\x55\xAA\x01\x80";
    std::ofstream(machine_.File("devices.txt")) << boardLine << "\n"
                                                << "TIME_MS10000 AxisModels axis=2 count=7\n";
    const wdm::LoadReport report = host_.LoadDeviceListFile(machine_.File("devices.txt"));
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 2u) << (report.failures.empty() ? "" : report.failures[0]);
    board_ = host_.BoardOf<sim::BroddaBoard>();
    teb_ = host_.BoardOf<sim::TebBoard>();
    ASSERT_TRUE(board_ != nullptr || teb_ != nullptr);
    ClockPump pump(host_.Clock());
    ASSERT_TRUE(LoadGlobalSettings());
    started_ = true;
    LoadFieldbusModules();
    ASSERT_FALSE(pump.ReachedLimit());
  }

  VosDrvCommandRecord SendUntilDone(GlobalRequestCode code, int64_t periodUnits, int bound) {
    GlobalRequestRecord request;
    request.header.code = static_cast<int16_t>(code);
    request.header.id = kGlobalHandleId;
    request.header.length = sizeof request;
    request.value = 5.0;
    SendDriverCommand(&request.header);
    for (int n = 0; n < bound && request.header.pending != 0; ++n) {
      host_.Clock().Advance(periodUnits);
      SendDriverCommand(&request.header);
    }
    return request.header;
  }

  int64_t blocksAtStart_;
  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;
  win32::testing::ScopedRecordingNotifier notifier_;
  sim::BroddaBoard* board_ = nullptr;
  sim::TebBoard* teb_ = nullptr;
  bool loaded_ = false;
  bool started_ = false;
};

TEST_F(EtelAxisOnDriverHost, ServoOnEnablesXsNodeThroughTheChannelPolling) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(mailbox::MailboxMapped());
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t period = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(period, 0);
  server_host_testing::HostedAxisReading x = servo.Read("X");
  ASSERT_TRUE(x.found && x.bound);
  EXPECT_EQ(x.feedbackType, 220);
  EXPECT_FALSE(board_->Enabled(0));

  // The core's enable goes into X's channel record; the polling runs the node's sequence
  // across the ticks (enable, its bit in parameter 60, mode 36) until the drive takes over.
  const VosDrvCommandRecord on = SendUntilDone(GlobalRequestCode::ServoOn, period, 500);
  EXPECT_EQ(on.pending, 0) << "servo on did not end";
  EXPECT_EQ(on.status, 0);
  x = servo.Read("X");
  EXPECT_TRUE(x.enableOn && x.servoOn);
  EXPECT_TRUE(board_->Enabled(0));
  // The node's sequence ends a few ticks on (one request per tick at most, answered later).
  for (int n = 0; n < 100 && board_->Parameter(0, 61) != 36; ++n) host_.Clock().Advance(period);
  EXPECT_EQ(board_->Parameter(0, 61), 36u);
}

// Servo on ends only once the node's enable sequence has ended (before, the node would not
// move and its new start position would shift every command), and the start-up wait never
// zeroes X's count once X is in servo: a move made straight after servo on ends at 20 mm,
// with X still in servo.
TEST_F(EtelAxisOnDriverHost, XMovesStraightAfterServoOnAndTheCoreReadsTheNodesPosition) {
  ASSERT_NO_FATAL_FAILURE(Start());
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t period = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_EQ(SendUntilDone(GlobalRequestCode::ServoOn, period, 500).pending, 0);
  EXPECT_TRUE(board_->Enabled(0));
  EXPECT_EQ(board_->Parameter(0, 61), 36u) << "servo on ended before the node's sequence";
  const server_host_testing::HostedAxisReading before = servo.Read("X");
  const int32_t nodeBefore = static_cast<int32_t>(board_->Parameter(0, 7));

  ASSERT_EQ(servo.MoveBy("X", 20.0, 6000.0), "");
  for (int n = 0; n < 5000 && !servo.MoveDone("X"); ++n) host_.Clock().Advance(period);
  ASSERT_TRUE(servo.MoveDone("X"));
  for (int n = 0; n < 200; ++n) host_.Clock().Advance(period);
  const server_host_testing::HostedAxisReading x = servo.Read("X");
  const double moved = static_cast<double>(x.actual - before.actual) / x.countsPerUnit;
  EXPECT_NEAR(moved, 20.0, static_cast<double>(x.positioningWindow) / x.countsPerUnit)
      << "actual " << x.actual << " set-point " << x.setPoint << " node position "
      << static_cast<int32_t>(board_->Parameter(0, 7)) << " error " << int(x.errorCode) << " end "
      << x.endCode << " servo " << x.servoOn << " enable " << x.enableOn << " counted "
      << x.counted;
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_TRUE(x.servoOn);
  EXPECT_GT(static_cast<int32_t>(board_->Parameter(0, 7)), nodeBefore) << "the node moved";
}

// On the TEB board servo on ends only once the drive's enable sequence has (116 off, 124 on,
// the drive's ready, 116 on): a move made straight after it ends at 20 mm. A drive that never
// reports ready keeps servo on from ending, which then fails at its time-out (44) instead of
// reporting an axis in servo on a drive that is off.
TEST_F(EtelAxisOnDriverHost, OnTheTebBoardServoOnEndsOnlyOnceTheDriveIsOn) {
  ASSERT_NO_FATAL_FAILURE(Start(kTebLine));
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t period = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(period, 0);
  ASSERT_EQ(servo.Read("X").feedbackType, 220);
  const VosDrvCommandRecord on = SendUntilDone(GlobalRequestCode::ServoOn, period, 500);
  ASSERT_EQ(on.pending, 0);
  EXPECT_EQ(on.status, 0);
  EXPECT_TRUE(teb_->ServoOn(0)) << "servo on ended before the drive's sequence";
  EXPECT_TRUE(servo.Read("X").servoOn);

  const server_host_testing::HostedAxisReading before = servo.Read("X");
  ASSERT_EQ(servo.MoveBy("X", 20.0, 6000.0), "");
  for (int n = 0; n < 5000 && !servo.MoveDone("X"); ++n) host_.Clock().Advance(period);
  ASSERT_TRUE(servo.MoveDone("X"));
  for (int n = 0; n < 200; ++n) host_.Clock().Advance(period);
  const server_host_testing::HostedAxisReading x = servo.Read("X");
  EXPECT_NEAR(static_cast<double>(x.actual - before.actual) / x.countsPerUnit, 20.0,
              static_cast<double>(x.positioningWindow) / x.countsPerUnit);
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_TRUE(x.servoOn);
}

TEST_F(EtelAxisOnDriverHost, OnTheTebBoardADriveNeverReadyFailsServoOnAtItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(Start(kTebLine));
  teb_->SetReadyDelay(1 << 30);
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t period = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(period, 0);
  // The request's 5 s at the board's 10-ms cycle.
  const VosDrvCommandRecord on = SendUntilDone(GlobalRequestCode::ServoOn, period, 1000);
  EXPECT_EQ(on.pending, 0);
  EXPECT_EQ(on.status, 44);
  EXPECT_FALSE(teb_->ServoOn(0));
  EXPECT_FALSE(servo.Read("X").servoOn);
}

}  // namespace

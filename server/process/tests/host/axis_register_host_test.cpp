// ReadAxisRegister against the real driver and core in the driver host, on a copy of the
// sample machine: the record the method builds is the one the core's register read answers.
// X is switched on by servo on and moved 10 mm by the level-11 probe; the set-point and the
// actual position read back through the method follow the move; an origin written through
// the method while X stands leaves X where it stood. A CNC head's program-start
// reset reads its axes through the same register.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/com/axis_register_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/channel_records.h"
#include "server/executive/global_operations.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/heads/head_status.h"
#include "server/process/global_settings.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

using server_host_testing::ClockPump;

class AxisRegistersOnDriverHost : public ::testing::Test {
 protected:
  AxisRegistersOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
  }
  ~AxisRegistersOnDriverHost() override {
    servo_.reset();  // the core's levels back while it still runs
    if (started_) {
      CloseDriverDevice();
      StopExchangeTimer();
      UnloadFieldbusModules();
      FreeConfigurationTables();
      TeardownGlobalSettings();
    }
    if (loaded_) {
      EXPECT_TRUE(host_.Unload().Clean()) << "the driver left something behind";
    }
    RestoreDefaultDeviceLinkHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    ResetDriveBuses();
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the shutdown left blocks behind";
  }

  void StartMachine() {
    const wdm::LoadReport report = host_.LoadDeviceListFile(machine_.File("devices.txt"));
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
    ClockPump pump(host_.Clock());
    ASSERT_TRUE(LoadGlobalSettings());
    started_ = true;
    LoadFieldbusModules();
    ASSERT_FALSE(pump.ReachedLimit()) << "the start-up waited without end";
  }

  // Servo on as the server sends it, polled once per cycle.
  void ServoOn(int64_t periodUnits) {
    GlobalRequestRecord request;
    request.header.code = static_cast<int16_t>(GlobalRequestCode::ServoOn);
    request.header.id = kGlobalHandleId;
    request.header.length = sizeof request;
    request.value = 5.0;
    SendDriverCommand(&request.header);
    for (int n = 0; n < 100 && request.header.pending != 0; ++n) {
      host_.Clock().Advance(periodUnits);
      SendDriverCommand(&request.header);
    }
    ASSERT_EQ(request.header.pending, 0) << "servo on did not end";
    ASSERT_EQ(request.header.status, 0);
  }

  // The machine started, the probe on the core and the axes switched on.
  void StartWithServoOn() {
    StartMachine();
    if (HasFatalFailure()) return;
    servo_.emplace();
    ASSERT_TRUE(servo_->Ready());
    periodUnits_ = std::llround(servo_->CyclePeriodMs() * wdm::kUnitsPerMs);
    ASSERT_GT(periodUnits_, 0);
    ServoOn(periodUnits_);
  }

  double Read(int kind) {
    double value = -1;
    int error = -1;
    EXPECT_EQ(ReadAxisRegisterMethod(1, "X", 0, kind, &value, &error), 0) << "kind " << kind;
    EXPECT_EQ(error, 0) << "kind " << kind;
    return value;
  }

  int64_t blocksAtStart_;
  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;
  win32::testing::ScopedRecordingNotifier notifier_;
  bool loaded_ = false;
  bool started_ = false;
  std::optional<server_host_testing::HostedServo> servo_;
  int64_t periodUnits_ = 0;  // the core's cycle in clock units
};

TEST_F(AxisRegistersOnDriverHost, XsSetPointAndPositionFollowATenMillimetreMove) {
  StartWithServoOn();
  if (HasFatalFailure()) return;
  server_host_testing::HostedServo& servo = *servo_;
  const int64_t periodUnits = periodUnits_;
  for (int n = 0; n < 5; ++n) host_.Clock().Advance(periodUnits);

  const server_host_testing::HostedAxisReading x0 = servo.Read("X");
  const double window = static_cast<double>(x0.positioningWindow) / x0.countsPerUnit;
  ASSERT_GT(window, 0.0);
  const double setPoint0 = Read(0);
  const double actual0 = Read(1);
  EXPECT_NEAR(actual0, setPoint0, window);

  ASSERT_EQ(servo.MoveBy("X", 10.0, 6000.0), "");
  for (int n = 0; n < 1000 && !servo.MoveDone("X"); ++n) host_.Clock().Advance(periodUnits);
  ASSERT_TRUE(servo.MoveDone("X"));
  for (int n = 0; n < 20; ++n) host_.Clock().Advance(periodUnits);

  EXPECT_NEAR(Read(0) - setPoint0, 10.0, 1e-6) << "the set-point moved by the distance";
  EXPECT_NEAR(Read(1) - actual0, 10.0, window) << "the axis stands in its window";
  EXPECT_LE(std::fabs(Read(2)), window) << "the following error of an axis in position";
  EXPECT_NE(Read(12), 0.0) << "status word A of an axis in servo";
  const int xIndex = FindAxisIndex("X");
  ASSERT_GE(xIndex, 0);
  EXPECT_EQ(Read(25), AxisTable[xIndex]->velMax) << "VEL_MAX of sistema.txt, no request";
}

// An origin written as the server writes it (kind 5, the position offset) while X stands:
// the axis stays where it stood (its count, not only the position the core reports) with its
// servo on, and set-point and position both read the stand less the origin.
TEST_F(AxisRegistersOnDriverHost, AnOriginWrittenWhileXStandsMovesItNot) {
  StartWithServoOn();
  if (HasFatalFailure()) return;
  server_host_testing::HostedServo& servo = *servo_;
  ASSERT_EQ(servo.MoveBy("X", 150.0, 6000.0), "");
  for (int n = 0; n < 5000 && !servo.MoveDone("X"); ++n) host_.Clock().Advance(periodUnits_);
  ASSERT_TRUE(servo.MoveDone("X"));
  for (int n = 0; n < 20; ++n) host_.Clock().Advance(periodUnits_);
  const server_host_testing::HostedAxisReading before = servo.Read("X");
  const double window = static_cast<double>(before.positioningWindow) / before.countsPerUnit;
  const double setPoint0 = Read(0);

  int error = -1;
  ASSERT_EQ(WriteAxisRegisterMethod(1, "X", 0, 5, 0, 50.0, &error), 0);
  ASSERT_EQ(error, 0);
  for (int n = 0; n < 700; ++n) host_.Clock().Advance(periodUnits_);

  const server_host_testing::HostedAxisReading after = servo.Read("X");
  EXPECT_EQ(after.setPoint, before.setPoint);
  EXPECT_LE(std::fabs(after.counted - before.counted), before.positioningWindow) << "X moved";
  EXPECT_LE(std::llabs(after.actual - before.actual), before.positioningWindow);
  EXPECT_TRUE(after.servoOn);
  EXPECT_EQ(after.errorCode, 0);
  EXPECT_NEAR(Read(0), setPoint0 - 50.0, 1e-6);
  EXPECT_NEAR(Read(1), setPoint0 - 50.0, window);
}

}  // namespace

namespace {

// The program-start reset of a CNC head: X, Y and Z moved by the probe to 10, 20 and 30 mm
// are read through the core's position register into the head's positions, and POSITIONS
// reports the same.
TEST_F(AxisRegistersOnDriverHost, AnIsoHeadsResetReadsTheMovedAxesAndPositionsReportThem) {
  StartWithServoOn();
  if (HasFatalFailure()) return;
  server_host_testing::HostedServo& servo = *servo_;
  const int64_t periodUnits = periodUnits_;
  const char* names[] = {"X", "Y", "Z"};
  const double targets[] = {10.0, 20.0, 30.0};
  double windows[3] = {};
  for (int i = 0; i < 3; ++i) {
    const server_host_testing::HostedAxisReading r = servo.Read(names[i]);
    windows[i] = static_cast<double>(r.positioningWindow) / r.countsPerUnit;
    ASSERT_GT(windows[i], 0.0);
    ASSERT_LT(windows[i], 1.0) << "a window that tells 10 from 20 and 30";
    double start = 0.0;
    {
      win32::Guard guard(ExecutiveLock());
      start = ReadAxisParameter(names[i], AxisParameter::Position);
    }
    ASSERT_EQ(servo.MoveBy(names[i], targets[i] - start, 6000.0), "") << names[i];
  }
  for (int n = 0; n < 3000 && !(servo.MoveDone("X") && servo.MoveDone("Y") && servo.MoveDone("Z"));
       ++n) {
    host_.Clock().Advance(periodUnits);
  }
  for (int n = 0; n < 20; ++n) host_.Clock().Advance(periodUnits);

  CommandRecord command{};
  IsoChannelRecord* channel = nullptr;
  struct Release {
    IsoChannelRecord*& record;
    ~Release() {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(record);
    }
  } release{channel};
  {
    win32::Guard guard(AllocatorLock());
    channel = AllocIsoChannelRecord();
    channel->headNumber = 0;
    command.cncChannel = channel;
    ChannelHeadRecord* node = AddChannelHead(channel, &command, nullptr, 1);
    for (int i = 0; i < 3; ++i) {
      const int index = FindAxisIndex(names[i]);
      ASSERT_GE(index, 0) << names[i];
      node->slots[i] = {1, static_cast<int16_t>(HeadAxisKind::Physical),
                        static_cast<int16_t>(index)};
    }
  }
  {
    win32::Guard guard(ExecutiveLock());
    ResetHeadAreaCnc(0, channel);
  }
  const HeadArea& head = *GetHeadArea(0);
  double out[kHeadStatusElements] = {};
  int16_t positions = 0;
  {
    win32::Guard guard(ExecutiveLock());
    positions = GetHeadPositionsCnc(&command, out);
  }
  ASSERT_EQ(positions, 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_NEAR(head.programmedPosition[i], targets[i], windows[i]);
    EXPECT_EQ(head.preparedPosition[i], head.programmedPosition[i]);
    EXPECT_NEAR(out[11 + i], targets[i], windows[i]);
  }
}

// The core's trace: the sampling start configures two channels of X (kinds 0 and 1: the
// set-point and the actual position), the core samples them every full cycle, the buffer
// gives whole samples, and the stop ends the trace. A kind no trace channel takes (5, the
// offset) is refused by the core.
TEST_F(AxisRegistersOnDriverHost, SamplingOnTheCoreGivesWholeSamplesOfItsChannels) {
  StartWithServoOn();
  if (HasFatalFailure()) return;
  ResetAxisSamplingForTest();
  int error = -1;
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 1, 5, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 2) << "kind 5 samples nothing";
  ResetAxisSamplingForTest();
  ASSERT_EQ(StartAxisBufferMethod(1, "X", 0, 2, 0, 1, 0, 0, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 2, 0, 1, 0, 0, &error), 1);
  EXPECT_EQ(error, 4) << "one sampling at a time";
  for (int n = 0; n < 10; ++n) host_.Clock().Advance(periodUnits_);
  ASSERT_EQ(StopAxisBufferMethod(&error), 0);
  EXPECT_FALSE(AxisSamplingActive());
  for (int n = 0; n < 2; ++n) host_.Clock().Advance(periodUnits_);
  const double actual = Read(1);
  size_t total = 0;
  double last = 0;
  for (int call = 0; call < 10; ++call) {
    Variant values = Variant::Int16(7);
    int count = -1;
    ASSERT_EQ(ReadAxesBufferMethod(&values, &count, &error), 0);
    if (count == 0) break;
    ASSERT_EQ(count % 2, 0) << "whole samples of two channels";
    total += static_cast<size_t>(count);
    last = values.AsDoubles().back();
  }
  EXPECT_GE(total, 2u * 10) << "a sample every cycle";
  EXPECT_NEAR(last, actual, 1e-3) << "the last actual position sampled is the one kind 1 reads";
}

}  // namespace

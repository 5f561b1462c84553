// The program-start reset of a CNC head against the real driver and core in the driver host,
// on a copy of the sample machine: X, Y and Z are switched on and moved by the level-11
// probe to 10, 20 and 30 mm; the reset reads them through the core's position register into
// the head's positions, and POSITIONS reports the same.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/test_environment.h"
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
#include "server/iso/head_reset.h"
#include "server/iso/head_status.h"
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

// Carries the server's start-up and shutdown around a test. loaded_ and started_ are set as each
// stage is reached, so the destructor undoes only what was done, even when an assertion stopped
// the start-up halfway. The process-wide hooks and failure records are reset on both sides, so
// that one test does not colour the next.
class IsoHeadOnDriverHost : public ::testing::Test {
 protected:
  IsoHeadOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
  }
  ~IsoHeadOnDriverHost() override {
    // The channel goes before the teardown and the block count below, which would otherwise report
    // its blocks as left behind.
    if (channel_ != nullptr) {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(channel_);
    }
    if (started_) {
      // The server closes its device while the driver is still loaded; the unload further down
      // then shows what the driver itself kept.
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
    // Set before the check, so a driver whose device failed to start is unloaded as well.
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
    // The start-up waits on a clock that does not move by itself; the pump moves it, up to a
    // limit, until it leaves scope.
    ClockPump pump(host_.Clock());
    ASSERT_TRUE(LoadGlobalSettings());
    started_ = true;
    LoadFieldbusModules();
    ASSERT_FALSE(pump.ReachedLimit()) << "the start-up waited without end";
  }

  void ServoOn(int64_t periodUnits) {
    GlobalRequestRecord request;
    request.header.code = static_cast<int16_t>(GlobalRequestCode::ServoOn);
    request.header.id = kGlobalHandleId;
    request.header.length = sizeof request;
    request.value = 5.0;
    SendDriverCommand(&request.header);
    // The same record is sent again after each cycle, because the driver writes its answer into
    // it. The wait ends when pending reads 0, or fails after 100 cycles.
    for (int n = 0; n < 100 && request.header.pending != 0; ++n) {
      host_.Clock().Advance(periodUnits);
      SendDriverCommand(&request.header);
    }
    ASSERT_EQ(request.header.pending, 0) << "servo on did not end";
    ASSERT_EQ(request.header.status, 0);
  }

  // Declared first, so the count is taken before the machine copy and the driver host are built.
  // host_ follows machine_ and is therefore destroyed before it.
  int64_t blocksAtStart_;
  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;
  win32::testing::ScopedRecordingNotifier notifier_;
  bool loaded_ = false;
  bool started_ = false;
  IsoChannelRecord* channel_ = nullptr;
};

TEST_F(IsoHeadOnDriverHost, TheResetReadsTheMovedAxesAndPositionsReportThem) {
  StartMachine();
  // A fatal assertion in a helper returns only from that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // Made after the start-up, which creates the core, and local to the test, so its hooks are gone
  // before the fixture unloads the driver.
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);
  ServoOn(periodUnits);
  if (HasFatalFailure()) return;
  const char* names[] = {"X", "Y", "Z"};
  const double targets[] = {10.0, 20.0, 30.0};
  double windows[3] = {};
  for (int i = 0; i < 3; ++i) {
    const server_host_testing::HostedAxisReading r = servo.Read(names[i]);
    // Position units divided by units per mm: a window of 50 at 1000 units per mm is a tolerance
    // of 0.05 mm.
    windows[i] = static_cast<double>(r.positioningWindow) / r.countsPerUnit;
    ASSERT_GT(windows[i], 0.0);
    ASSERT_LT(windows[i], 1.0) << "a window that tells 10 from 20 and 30";
    double start = 0.0;
    {
      win32::Guard guard(ExecutiveLock());
      start = ReadAxisParameter(names[i], AxisParameter::Position);
    }
    // The probe moves by a distance, so the start is subtracted: an axis standing at 2 mm with
    // target 10 is moved by 8.
    ASSERT_EQ(servo.MoveBy(names[i], targets[i] - start, 6000.0), "") << names[i];
  }
  // The bound keeps a stuck axis from hanging the test; its position then fails the comparisons at
  // the end.
  for (int n = 0; n < 3000 && !(servo.MoveDone("X") && servo.MoveDone("Y") && servo.MoveDone("Z"));
       ++n) {
    host_.Clock().Advance(periodUnits);
  }
  // Some further cycles let the measured positions settle before they are compared within the
  // windows.
  for (int n = 0; n < 20; ++n) host_.Clock().Advance(periodUnits);

  CommandRecord command{};
  {
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = 0;
    command.cncChannel = channel_;
    ChannelHeadRecord* node = AddChannelHead(channel_, &command, nullptr, 1);
    for (int i = 0; i < 3; ++i) {
      const int index = FindAxisIndex(names[i]);
      ASSERT_GE(index, 0) << names[i];
      // Slots 0 to 2 take X, Y and Z in the order of names, so one loop index serves names,
      // targets and head positions below.
      node->slots[i] = {1, static_cast<int16_t>(HeadAxisKind::Physical),
                        static_cast<int16_t>(index)};
    }
  }
  {
    win32::Guard guard(ExecutiveLock());
    ResetHeadAreaCnc(0, channel_);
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
    // The reset should give both positions the same value, so they are compared exactly; only the
    // comparison with the target needs a window.
    EXPECT_EQ(head.preparedPosition[i], head.programmedPosition[i]);
    // In the POSITIONS answer the axes begin at element 11: X is 11, Y is 12 and Z is 13.
    EXPECT_NEAR(out[11 + i], targets[i], windows[i]);
  }
}

}  // namespace

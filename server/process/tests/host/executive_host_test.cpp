// The executive against the real driver and core in the driver host, on the one manual clock
// of server and timer device: the real-time tick (timer 11) following an emergency the driver
// got straight, and a PLC program scanned once per PLC signal of the timer device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/com/system_status_methods.h"
#include "server/config/configuration_tables.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/axis_error_watch.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/plc_threads.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/worker_threads.h"
#include "server/process/global_settings.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_events.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/eventually.h"
#include "server/testing/fake_language.h"

namespace {

using server_host_testing::ClockPump;

constexpr uint32_t kRealTimeTickMs = 100;         // timer 11's period
constexpr int kStatusMachineRunningBit = 1 << 3;  // GetSystemStatus: MachineRunning
constexpr const char* kPlcProgram = "C:\\PLC\\MAIN.PLC";

class ExecutiveOnDriverHost : public ::testing::Test {
 protected:
  ExecutiveOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    ResetRealTimeTimerState();
  }

  ~ExecutiveOnDriverHost() override {
    StopPlcSignalThread();
    language_.reset();  // its programs live in the pools the shutdown frees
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
    ResetRealTimeTimerState();
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the shutdown left blocks behind";
  }

  // The driver on the sample machine's device list, then the server's start-up with the
  // clock moving while it waits.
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

  // One timer-11 tick as the main loop runs it; the clock moves only while the tick waits
  // on it (the pause before the servo-off checks).
  void RealTimeTick() {
    ClockPump pump(host_.Clock());
    RealTimeTimerProc();
    EXPECT_FALSE(pump.ReachedLimit());
  }

  bool Waiting(PseudoCommandCode pseudo) {
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, position);
      if (c == nullptr) return false;
      if (c->commandCode == static_cast<int32_t>(pseudo)) return true;
    }
  }

  int SystemStatus() {
    int status = -1;
    EXPECT_EQ(GetSystemStatusMethod(&status), 0);
    return status;
  }

  void StartPlcSignalThread() {
    WorkerControl& control = Worker(WorkerId::PlcSignal);
    control.lock = std::make_unique<win32::CriticalSection>(WorkerName(WorkerId::PlcSignal),
                                                            win32::LockRank::PlcSignal);
    control.runFlag = 1;
    control.state = 0;
    control.passes = 0;
    plcThread_ = std::thread([this, &control] {
      (void)PlcSignalThread(control);
      plcExited_ = true;
    });
  }

  void StopPlcSignalThread() {
    if (!plcThread_.joinable()) return;
    WorkerControl& control = Worker(WorkerId::PlcSignal);
    RequestPlcThreadStop(WorkerId::PlcSignal, control);
    // A stop asked before the thread kept its event finds nothing to wake: the thread ends
    // at its next signal, which a cycle of the timer device gives.
    for (int n = 0; n < 10 && !Eventually([this] { return plcExited_.load(); }); ++n) {
      host_.Clock().AdvanceMs(1);
    }
    plcThread_.join();
    while (CommandRecord* c = CommandPool.ListGetAt(PlcSignalList, 1)) DestroyPlcCommand(c);
    control.lock.reset();
    control.runFlag = 0;
    control.state = 0;
  }

  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;  // its kernel clock is the server's Clock
  win32::testing::ScopedRecordingNotifier notifier_;
  server_host_testing::TappedDriverLink link_;
  std::unique_ptr<server_testing::FakeLanguage> language_;
  std::thread plcThread_;
  std::atomic<bool> plcExited_{false};
  // What the PLC program's first line saw in each scan (it runs on the PLC signal thread).
  std::mutex scanMutex_;
  std::vector<int64_t> scanTimes_;  // the clock, 100 ns units
  std::vector<uint8_t> scanFlags_;  // SMERKER byte 0
  int64_t blocksAtStart_;
  bool loaded_ = false;
  bool started_ = false;
};

// Servo on as SystemCommand(2) sends it, then an emergency (-3) that reaches the driver
// without passing the server's state words: the real-time tick alone must find, from the
// driver's all-axes status (-9 bit 1), that the machine stopped.
TEST_F(ExecutiveOnDriverHost, RealTimeTickSeesAnEmergencySentStraightToTheDriver) {
  StartMachine();
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);

  ASSERT_EQ(SystemCommandMethod(2), 0);
  for (int n = 0; n < 1000 && Waiting(PseudoCommandCode::ServoOn); ++n) {
    host_.Clock().Advance(periodUnits);
    HandleMotionEvent();
  }
  ASSERT_FALSE(Waiting(PseudoCommandCode::ServoOn)) << "servo on did not end";
  ASSERT_TRUE(servo.Read("X").servoOn);
  // The tick agrees with the driver while it says servo on.
  RealTimeTick();
  ASSERT_EQ(MachineRunning, 1) << "-9 does not report servo on";
  ASSERT_NE(SystemStatus() & kStatusMachineRunningBit, 0);

  GlobalRequestRecord emergency;
  emergency.header.code = static_cast<int16_t>(GlobalRequestCode::Emergency);
  emergency.header.id = kGlobalHandleId;
  emergency.header.length = sizeof emergency;
  emergency.value = kGlobalCommandValue;
  SendDriverCommand(&emergency.header);
  ASSERT_FALSE(IsRefused(emergency.header)) << "status " << emergency.header.status;
  EXPECT_EQ(MachineRunning, 1) << "nothing of the server has seen the emergency yet";

  // The emergency may land just before a tick: that tick, or the one 100 ms later, sees it.
  const size_t statusReadsBefore = link_.CommandsWithCode(kAllAxesStatusCode).size();
  int ticks = 0;
  while (ticks < 2 && MachineRunning != 0) {
    if (ticks > 0) host_.Clock().AdvanceMs(kRealTimeTickMs);
    RealTimeTick();
    ++ticks;
  }
  EXPECT_EQ(MachineRunning, 0) << "still running after " << ticks << " ticks";
  EXPECT_EQ(SystemStatus() & kStatusMachineRunningBit, 0);
  EXPECT_EQ(link_.CommandsWithCode(kAllAxesStatusCode).size(), statusReadsBefore + ticks);
  for (const server_host_testing::SentCommand& c : link_.CommandsWithCode(kAllAxesStatusCode)) {
    EXPECT_EQ(c.status, 0) << "-9 refused";
  }
  EXPECT_FALSE(servo.Read("X").servoOn);
  // No axis was in error: the servo-off examination reports nothing.
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());
  // It stays so: a further tick neither turns the machine on again nor reports anew.
  host_.Clock().AdvanceMs(kRealTimeTickMs);
  RealTimeTick();
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(SystemStatus() & kStatusMachineRunningBit, 0);
}

// The PLC signal thread registers its event with the timer device, which sets it after each
// cycle: one cycle, one whole scan, each scan seeing the time of its own cycle.
TEST_F(ExecutiveOnDriverHost, APlcProgramScansOncePerCycleOfTheTimerDevice) {
  StartMachine();
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);

  language_ = std::make_unique<server_testing::FakeLanguage>();
  server_testing::FakeLine note;
  note.text = "LD SM0";
  note.action = server_testing::Handler([this](CommandRecord&) {
    std::lock_guard<std::mutex> lock(scanMutex_);
    scanTimes_.push_back(host_.Clock().InterruptTime());
    scanFlags_.push_back(language_->SpecialMerkerByte(0));
    return int16_t{0};
  });
  server_testing::FakeLine end;
  end.text = "MEND";
  end.action = server_testing::Mend();
  language_->AddPlcProgram(kPlcProgram, {note, end});
  {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* task = CommandPool.NewCommand(PlcSignalList);
    task->programContext = language_->LoadPlcProgram(kPlcProgram);
    ASSERT_NE(task->programContext, nullptr);
  }
  auto scans = [&] { return language_->plcOutputWrites.load(); };  // one write per scan end

  StartPlcSignalThread();
  ASSERT_TRUE(Eventually(server_host_testing::PlcSignalEventRegistered));
  EXPECT_EQ(scans(), 0) << "a scan before any cycle";

  // Each advance of one period passes one expiry of the cycle timer. The scan reads the clock
  // on its own thread, at the expiry or once the advance has ended, whichever it meets: its
  // time lies within its own advance, never in the one before or after.
  constexpr int kCycles = 7;
  std::vector<int64_t> advanceEnds;
  advanceEnds.push_back(host_.Clock().InterruptTime());
  for (int n = 0; n < kCycles; ++n) {
    host_.Clock().Advance(periodUnits);
    advanceEnds.push_back(host_.Clock().InterruptTime());
    ASSERT_TRUE(Eventually([&] { return scans() >= n + 1; })) << "no scan for cycle " << n;
    ASSERT_EQ(scans(), n + 1) << "more than one scan for cycle " << n;
  }
  std::lock_guard<std::mutex> lock(scanMutex_);
  const std::vector<int64_t>& scanTimes = scanTimes_;
  const std::vector<uint8_t>& scanFlags = scanFlags_;
  ASSERT_EQ(scanTimes.size(), static_cast<size_t>(kCycles));
  for (int n = 0; n < kCycles; ++n) {
    EXPECT_GT(scanTimes[n], advanceEnds[n]) << "scan " << n;
    EXPECT_LE(scanTimes[n], advanceEnds[n + 1]) << "scan " << n;
  }
  EXPECT_NE(scanFlags[0] & 0x02, 0) << "first scan";
  for (int n = 1; n < kCycles; ++n) {
    EXPECT_EQ(scanFlags[n] & 0x02, 0) << "scan " << n;
    EXPECT_NE((scanFlags[n] ^ scanFlags[n - 1]) & 0x40, 0) << "scan " << n << ": the toggle";
  }
}

}  // namespace

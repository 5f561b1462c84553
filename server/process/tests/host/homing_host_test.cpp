// Homing of the sample machine's X as SendCommandAxis asks for it, against the real driver and
// core in the driver host, on the axis models of its device list: X starts on its home cam
// (closed from 5 mm of travel down), so the search finds the switch closed before it moves,
// backs off the cam at the marker speed and takes its reference where the cam opens. A search
// whose release cannot leave the cam fails: said once, and the axes stay free to move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/test_environment.h"
#include "server/com/axis_command_methods.h"
#include "server/com/axis_register_methods.h"
#include "server/com/system_status_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/process/global_settings.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using server_host_testing::ClockPump;
using server_host_testing::HostedAxisReading;

constexpr int kByName = 1;
constexpr int kJog = 1, kStop = 2, kMove = 3, kHoming = 4;
constexpr int kRelative = 0, kAbsolute = 1;
constexpr double kCamEdgeMm = 5.0;  // devices.txt: X's cam closes at 5 mm and below
constexpr double kNearTheReference = 0.5;
constexpr const char* kWaitError = "Errore in attesa MANUALE:1004";

int Command(const std::string& axis, int kind, double position = 0.0, double velocity = 0.0) {
  int error = -1;
  SendCommandAxisMethod(nullptr, kByName, axis, 0, kind, position, kAbsolute, velocity, 0.0, 0.0,
                        &error);
  return error;
}

int Count(const std::vector<std::string>& records, const std::string& text) {
  int n = 0;
  for (const std::string& r : records) n += r.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class HomingOnDriverHost : public ::testing::Test {
 protected:
  HomingOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
  }
  ~HomingOnDriverHost() override {
    servo_.reset();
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

  // X's block of the machine copy's sistema.txt with key set to value.
  void SetXKey(const std::string& key, const std::string& value) {
    const std::string path = machine_.File("sistema.txt");
    std::string text = server_host_testing::ReadWholeFile(path);
    const size_t x = text.find("[X]");
    ASSERT_NE(x, std::string::npos);
    const size_t at = text.find("\n" + key + "=", x);
    ASSERT_NE(at, std::string::npos) << key;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + "=" + value);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // The driver on the device list, the server's start-up, then servo on as SystemCommand(2)
  // runs it. The core keeps its own motion levels.
  void StartMachineWithServoOn() {
    const wdm::LoadReport report = host_.LoadDeviceListFile(machine_.File("devices.txt"));
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
    {
      ClockPump pump(host_.Clock());
      ASSERT_TRUE(LoadGlobalSettings());
      started_ = true;
      LoadFieldbusModules();
      ASSERT_FALSE(pump.ReachedLimit()) << "the start-up waited without end";
    }
    servo_ = std::make_unique<server_host_testing::HostedServo>(
        server_host_testing::HostedMotionLevels::Core);
    ASSERT_TRUE(servo_->Ready());
    periodUnits_ = std::llround(servo_->CyclePeriodMs() * wdm::kUnitsPerMs);
    ASSERT_GT(periodUnits_, 0);
    ASSERT_NO_FATAL_FAILURE(ServoOn());
  }

  void ServoOn() {
    ASSERT_EQ(SystemCommandMethod(2), 0);
    ASSERT_TRUE(CyclesUntil(1000, [] { return !Waiting(PseudoCommandCode::ServoOn); }))
        << "servo on did not end";
    ASSERT_TRUE(servo_->Read("X").servoOn);
  }

  static bool Waiting(PseudoCommandCode pseudo) {
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, position);
      if (c == nullptr) return false;
      if (c->commandCode == static_cast<int32_t>(pseudo)) return true;
    }
  }

  // One cycle and the motion signal's walk, until done() or the bound.
  bool CyclesUntil(int bound, const std::function<bool()>& done) {
    for (int n = 0; n < bound && !done(); ++n) {
      host_.Clock().Advance(periodUnits_);
      HandleMotionEvent();
    }
    return done();
  }

  static AxisDefinition& Axis(const std::string& name) { return *AxisTable[FindAxisIndex(name)]; }
  double Mm(const std::string& name) const {
    const HostedAxisReading r = servo_->Read(name);
    return static_cast<double>(r.actual) / r.countsPerUnit;
  }

  // A homing of X, cycled until its busy flag clears (at most a minute of cycles).
  void Home() {
    ASSERT_EQ(Command("X", kHoming), 0);
    EXPECT_EQ(Axis("X").busyFlag, 1);
    ASSERT_TRUE(CyclesUntil(6000, [] { return Axis("X").busyFlag == 0; })) << "homing never ended";
    CyclesUntil(20, [] { return false; });  // and X comes to rest
  }

  // A move of the axis to target mm that arrives within a bound.
  void MovesTo(const std::string& name, double target) {
    ASSERT_EQ(Command(name, kMove, target, 6000.0), 0) << name;
    EXPECT_TRUE(CyclesUntil(3000, [&] { return Axis(name).busyFlag == 0; })) << name;
    CyclesUntil(50, [] { return false; });
    EXPECT_NEAR(Mm(name), target, 0.01) << name;
  }

  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;  // its kernel clock is the server's Clock
  win32::testing::ScopedRecordingNotifier notifier_;
  server_host_testing::TappedDriverLink link_;
  std::unique_ptr<server_host_testing::HostedServo> servo_;
  int64_t periodUnits_ = 0;
  int64_t blocksAtStart_;
  bool loaded_ = false;
  bool started_ = false;
};

// From where X stands at start-up, on the cam: the release runs past the 5 mm of
// SPACE_OMO_MICRO_OFF that would leave it from just past its edge, the reference is taken
// where the cam opens, and X then moves as a referenced axis. A second homing from 60 mm
// lands on the same reference.
TEST_F(HomingOnDriverHost, FromTheStartPositionXLeavesTheCamAndTakesItsReference) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_LT(Mm("X"), kCamEdgeMm) << "X starts on its cam";
  ASSERT_FALSE(servo_->Read("X").referenced);

  ASSERT_NO_FATAL_FAILURE(Home());
  HostedAxisReading x = servo_->Read("X");
  EXPECT_TRUE(x.referenced);
  EXPECT_FALSE(x.homing);
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_TRUE(x.servoOn);
  EXPECT_LT(std::fabs(Mm("X")), kNearTheReference) << "X at " << Mm("X");
  EXPECT_FALSE(servo_->Errors().generalEmergency);
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty())
      << server_host_testing::EventLogRecords()[0];

  ASSERT_NO_FATAL_FAILURE(MovesTo("X", 60.0));
  ASSERT_NO_FATAL_FAILURE(Home());
  x = servo_->Read("X");
  EXPECT_TRUE(x.referenced);
  EXPECT_LT(std::fabs(Mm("X")), kNearTheReference) << "X at " << Mm("X");
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());
}

// A cam the release cannot leave (a homing space of 3 mm from X's start, 2 mm short of the
// cam's edge): the homing ends unreferenced with one line in the log and the busy flag clear.
// Nothing stays held: X and Y jog, stop and move back at once, and after an emergency and
// servo on a new homing from there fails the same way, said once more.
TEST_F(HomingOnDriverHost, AFailedHomingIsSaidOnceAndLeavesTheAxesFree) {
  ASSERT_NO_FATAL_FAILURE(SetXKey("SPACE_OMO", "-3"));
  ASSERT_NO_FATAL_FAILURE(SetXKey("SPACE_OMO_MICRO_OFF", "1"));
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());

  ASSERT_NO_FATAL_FAILURE(Home());
  HostedAxisReading x = servo_->Read("X");
  EXPECT_FALSE(x.referenced);
  EXPECT_FALSE(x.homing) << "the search is over";
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_LT(Mm("X"), kCamEdgeMm) << "X left the cam";
  EXPECT_FALSE(servo_->Errors().generalEmergency);
  std::vector<std::string> log = server_host_testing::EventLogRecords();
  EXPECT_EQ(Count(log, kWaitError), 1);
  EXPECT_EQ(log.size(), 1u);

  for (const std::string name : {"X", "Y"}) {
    const double from = Mm(name);
    EXPECT_EQ(Command(name, kJog, 0.0, 500.0), 0) << name;
    CyclesUntil(50, [] { return false; });
    EXPECT_GT(Mm(name), from + 0.1) << name << " did not jog";
    EXPECT_EQ(Command(name, kStop), 0) << name;
    EXPECT_TRUE(CyclesUntil(200, [&] { return Axis(name).busyFlag == 0; })) << name;
    ASSERT_NO_FATAL_FAILURE(MovesTo(name, 0.0));  // back where it started
  }

  ASSERT_EQ(SystemCommandMethod(1), 0);
  ASSERT_TRUE(CyclesUntil(1000, [] { return !Waiting(PseudoCommandCode::EmergencyOrShutdown); }));
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_NO_FATAL_FAILURE(Home());
  EXPECT_FALSE(servo_->Read("X").referenced);
  log = server_host_testing::EventLogRecords();
  EXPECT_EQ(Count(log, kWaitError), 2);
  EXPECT_EQ(log.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(MovesTo("X", 10.0));
}

// X made a pulse axis (KIND_AXIS_1 bit 6): its set-point follows its own profile from the
// limits in use, whatever the feed asked, and lands on the target. VEL_MAX 3000 lets it
// cruise within 10 mm.
class PulseAxisOnDriverHost : public HomingOnDriverHost {
 protected:
  static constexpr int kSpeedLimitRegister = 39;
  static constexpr double kSpeedLimit = 3000.0;     // mm/min
  static constexpr double kAccelerationMax = 2000;  // ACC_MAX of X, mm/s^2
  static constexpr int kSettleCycles = 10;
  static constexpr int kSetPointRegister = 0, kHeldCommandRegister = 67;
  // The set-point against the target, mm: a hundredth of X's encoder count (0.001 mm); the
  // actual position lands on the count.
  static constexpr double kSetPointBand = 1e-5;
  static constexpr double kProfileRounding = 1e-3;  // of the speed limit: the steps' rounding

  double Register(int kind) {
    double value = -1;
    int error = -1;
    EXPECT_EQ(ReadAxisRegisterMethod(1, "X", 0, kind, &value, &error), 0) << kind;
    EXPECT_EQ(error, 0) << kind;
    return value;
  }

  // A relative move of +10 mm from the commanded position (*target: where it ends, mm); the
  // set-point's steps of every cycle until X is no longer busy and a few cycles after (the
  // settling).
  std::vector<int64_t> MoveTenAndRecordSteps(double* target) {
    std::vector<int64_t> steps;
    int64_t last = servo_->Read("X").setPoint;
    *target = Register(kHeldCommandRegister) + 10.0;
    int error = -1;
    SendCommandAxisMethod(nullptr, kByName, "X", 0, kMove, 10.0, kRelative, 6000.0, 0.0, 0.0,
                          &error);
    EXPECT_EQ(error, 0);
    int after = 0;
    for (int n = 0; n < 3000 && after < kSettleCycles; ++n) {
      host_.Clock().Advance(periodUnits_);
      HandleMotionEvent();
      const int64_t now = servo_->Read("X").setPoint;
      steps.push_back(now - last);
      last = now;
      if (Axis("X").busyFlag == 0 && n > 0) ++after;
    }
    EXPECT_EQ(Axis("X").busyFlag, 0) << "the move never ended";
    return steps;
  }
};

TEST_F(PulseAxisOnDriverHost, ItsSetPointLandsOnTheTargetWithinItsLimitsAndHalvesItsCruise) {
  const std::string sistema = server_host_testing::ReadWholeFile(machine_.File("sistema.txt"));
  const size_t kind1At = sistema.find("\nKIND_AXIS_1=", sistema.find("[X]"));
  ASSERT_NE(kind1At, std::string::npos);
  const long kind1 = std::strtol(sistema.c_str() + kind1At + 13, nullptr, 10);
  ASSERT_NO_FATAL_FAILURE(SetXKey("KIND_AXIS_1", std::to_string(kind1 | (1 << 6))));
  ASSERT_NO_FATAL_FAILURE(SetXKey("VEL_MAX", "3000"));
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  const HostedAxisReading x = servo_->Read("X");
  const double R = x.countsPerUnit;
  const double P = servo_->CyclePeriodMs();
  const double speedLimit = kSpeedLimit * R * P / 60000.0;  // counts per cycle
  const double acceleration = kAccelerationMax * R * (P / 1000.0) * (P / 1000.0);
  ASSERT_GE(acceleration, 1.0);

  double target = 0;
  const std::vector<int64_t> steps = MoveTenAndRecordSteps(&target);
  EXPECT_NEAR(Register(kSetPointRegister), target, kSetPointBand) << "on the target";
  EXPECT_EQ(servo_->Read("X").actual, std::llround(target * R));
  int64_t cruise = 0, previous = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_LE(static_cast<double>(std::llabs(steps[i])), speedLimit) << "cycle " << i;
    // The profile's speed is continuous; the steps are whole counts of it.
    EXPECT_LE(static_cast<double>(std::llabs(steps[i] - previous)), acceleration + 1.0)
        << "cycle " << i;
    cruise = std::max(cruise, steps[i]);
    previous = steps[i];
  }
  EXPECT_GE(static_cast<double>(cruise), speedLimit * (1 - kProfileRounding))
      << "it cruised at its limit";

  int error = -1;
  ASSERT_EQ(WriteAxisRegisterMethod(1, "X", 0, kSpeedLimitRegister, 0, kSpeedLimit / 2, &error), 0);
  ASSERT_EQ(error, 0);
  const std::vector<int64_t> slower = MoveTenAndRecordSteps(&target);
  EXPECT_NEAR(Register(kSetPointRegister), target, kSetPointBand);
  EXPECT_EQ(servo_->Read("X").actual, std::llround(target * R));
  const int64_t halved = *std::max_element(slower.begin(), slower.end());
  EXPECT_LE(static_cast<double>(halved), speedLimit / 2);
  EXPECT_NEAR(static_cast<double>(halved), static_cast<double>(cruise) / 2,
              speedLimit * kProfileRounding)
      << "the cruise step halves with the speed limit";
}

}  // namespace

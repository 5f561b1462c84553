// The DS402 jobs against a small model of a drive's state machine: the controlword and mode
// a step sends go to the model, whose statusword the next step reads.
#include "modules/support/ds402_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"

namespace modules {
namespace ds402_jobs_test {
namespace {

std::vector<int> g_done;
std::vector<int> g_errors;
void Done(int token) { g_done.push_back(token); }
void Error(const char*, int code) { g_errors.push_back(code); }
// Runs while a move request holds its axis's group, before the job starts.
std::function<void()> g_onMovePrepared;

constexpr uint16_t kRemote = 0x200;

// A drive: shutdown, switch on, enable, quick stop, fault reset; a set-point (0x1F) is
// acknowledged and reached after travelCycles cycles unless the drive stalls.
struct DriveModel {
  uint16_t state = 0x40;  // switch on disabled
  bool fault = false, warning = false, stalled = false;
  bool acknowledged = false;
  int travel = -1;  // cycles left of a move
  int travelCycles = 3;
  double position = 0, target = 0;
  std::vector<uint16_t> controlwords;

  uint16_t Statusword() const {
    uint16_t s = fault ? 0x08 : state;
    if (acknowledged) s |= 0x1000;
    if (travel == 0) s |= 0x400;
    if (warning) s |= 0x80;
    return s | kRemote;
  }
  void Apply(uint16_t cw, int32_t commandTarget) {
    controlwords.push_back(cw);
    if (fault) {
      if ((cw & 0x80) != 0) fault = false, state = 0x40;
      return;
    }
    switch (cw) {
      case 0x06:
        state = 0x21;
        break;
      case 0x07:
        if (state == 0x21 || state == 0x37) state = 0x23;
        break;
      case 0x0F:
        if (state == 0x23) state = 0x37;
        acknowledged = false;
        break;
      case 0x1F:
        if (state == 0x37 && !acknowledged && travel != -2) {
          acknowledged = true;
          target = commandTarget;
          travel = travelCycles;
        }
        break;
      case 0x0B:
        state = 0x40;
        travel = -1;
        break;
      default:
        break;
    }
    if (travel > 0 && !stalled) {
      position += (target - position) / travel;
      --travel;
    }
  }
};

std::array<uint8_t, axis_record::kBytes> AxisBytes() {
  std::array<uint8_t, axis_record::kBytes> a{};
  StoreFieldAt(a.data(), axis_record::kStep, 0.001);
  StoreFieldAt(a.data(), axis_record::kKs, 1.0);
  StoreFieldAt(a.data(), axis_record::kVelMax, 6000.0);
  StoreFieldAt(a.data(), axis_record::kVelOmo, -300.0);
  return a;
}

std::vector<uint8_t> MoveRequest(int type, double target, uint16_t windowMs = 0) {
  std::vector<uint8_t> r(82 + 16, 0);
  StoreFieldAt<int16_t>(r.data(), 0, static_cast<int16_t>(type));
  StoreFieldAt<uint16_t>(r.data(), request_record::kLength, static_cast<uint16_t>(r.size()));
  StoreFieldAt<int16_t>(r.data(), 14, 1);
  std::memcpy(r.data() + 82, "X", 1);
  StoreFieldAt(r.data(), 90, target);
  if (windowMs != 0) {
    StoreFieldAt<uint16_t>(r.data(), 59, windowMs);
    r[61] = 1;
  }
  return r;
}

class Ds402JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_done.clear();
    g_errors.clear();
    frame_.Open(Done, Error, folder_.File("Config.txt").c_str(), 64, 64);
    requests_.Open();
    int32_t status = 0;
    const auto bytes = AxisBytes();
    axis_ = frame_.AddDrive("X", bytes.data(), &status);
    ASSERT_NE(axis_, nullptr);
    frame_.StopAddDrive();
  }
  void TearDown() override {
    requests_.Close();
    frame_.Close();
  }
  void Cycle() {
    jobs_.Step(*axis_, {drive_.Statusword(), 0, drive_.position, 0});
    drive_.Apply(jobs_.Bus(0).controlword, jobs_.Bus(0).targetPosition);
  }
  // Cycles until the axis is idle; false after limit cycles.
  bool RunToIdle(int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      Cycle();
      if (axis_->job.load() == kJobIdle) return true;
    }
    return false;
  }
  void PowerOn() {
    ASSERT_TRUE(RunToIdle()) << "start-up";
    axis_->subStep = 0;
    axis_->job = kJobPowerOn;
    ASSERT_TRUE(RunToIdle()) << "power on";
    ASSERT_EQ(axis_->poweredOff, 0);
  }
  int Request(int token, int type, double target, uint16_t windowMs = 0) {
    std::vector<uint8_t> r = MoveRequest(type, target, windowMs);
    int16_t answer = 0;
    return requests_.IfDrive(token, r.data(), type, &answer) == 1 ? answer : -1;
  }

  win32::testing::TempFolder folder_;
  ModuleFrame frame_;
  BusPolicy busPolicy_ = [] {
    BusPolicy p;
    p.torqueMoves = true;
    p.movePrepared = [](void*, const PreparedMove&) {
      if (g_onMovePrepared) g_onMovePrepared();
    };
    return p;
  }();
  AxisRequests requests_{frame_, busPolicy_};
  Ds402Policy policy_;
  Ds402Jobs jobs_{frame_, requests_, policy_};
  DriveModel drive_;
  ModuleAxisRecord* axis_ = nullptr;
};

TEST_F(Ds402JobsTest, StartUpPowerOnAndAPositioningThatCompletesItsCommand) {
  PowerOn();
  EXPECT_EQ(drive_.Statusword(), kRemote | 0x37);
  ASSERT_EQ(Request(7, 5, 20.0), 0);
  ASSERT_TRUE(RunToIdle());
  EXPECT_DOUBLE_EQ(drive_.position, 20000.0);
  EXPECT_EQ(g_done, std::vector<int>{7});
  EXPECT_TRUE(g_errors.empty());
  EXPECT_DOUBLE_EQ(axis_->lastRequestedTarget, 20.0);
  EXPECT_EQ(axis_->motion.load(), 0);

  // Already in the positioning mode: the next starts with the set-point.
  drive_.controlwords.clear();
  ASSERT_EQ(Request(8, 5, 5.0), 0);
  Cycle();
  EXPECT_EQ(axis_->subStep.load(), 1);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(drive_.controlwords.front(), 0x0F);
  EXPECT_EQ(std::count(drive_.controlwords.begin(), drive_.controlwords.end(), 0x07), 0);
  EXPECT_DOUBLE_EQ(drive_.position, 5000.0);
  EXPECT_EQ(g_done, (std::vector<int>{7, 8}));

  // Powered on already: the job ends in the same cycle.
  axis_->job = kJobPowerOn;
  Cycle();
  EXPECT_EQ(axis_->job.load(), kJobIdle);
}

// A move asked while the bus's thread ends the axis's last job: the job's end and its
// command's hand-back are one step for it, so it finds the axis busy, never idle in the ended
// command's group (refused as another command's, with a drive error that latches the alarm).
TEST_F(Ds402JobsTest, AMoveAskedWhileTheJobEndsFindsTheAxisBusyNotInAnotherCommand) {
  PowerOn();
  ASSERT_EQ(Request(7, 5, 20.0), 0);
  for (int i = 0; i < 100 && axis_->subStep.load() != 5; ++i) Cycle();
  ASSERT_EQ(axis_->subStep.load(), 5) << "the next cycle ends the job";
  std::thread bus;
  g_onMovePrepared = [&] {
    bus = std::thread([&] { Cycle(); });
    // Split in two, the job would read idle here while its group is not yet handed back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (axis_->job.load() != kJobIdle && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  };
  const int answer = Request(8, 5, 5.0);
  g_onMovePrepared = nullptr;
  bus.join();
  EXPECT_EQ(answer, kAxisBusy);
  EXPECT_TRUE(g_errors.empty()) << g_errors.front();
  EXPECT_EQ(g_done, std::vector<int>{7});
  EXPECT_EQ(axis_->job.load(), kJobIdle);
  requests_.HandlerDrive(8, nullptr, 0);
  EXPECT_EQ(Request(9, 5, 5.0), 0) << "taken once the first is handed back";
}

TEST_F(Ds402JobsTest, AStalledPositioningIsQuickStoppedOnlyWithTheStandstillCheck) {
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    drive_ = {};
    axis_->job = kJobStartUp;
    axis_->subStep = 0;
    policy_.checkStopPosition = check;
    jobs_.SetPolicy(policy_);
    PowerOn();
    drive_.stalled = true;
    g_done.clear();
    const int token = check ? 12 : 11;
    ASSERT_EQ(Request(token, 5, 20.0), 0);
    const bool ended = RunToIdle(120);
    EXPECT_EQ(ended, check);
    if (check) {
      EXPECT_EQ(std::count(drive_.controlwords.begin(), drive_.controlwords.end(), 0x0B), 2);
      EXPECT_EQ(g_done, std::vector<int>{token});
      EXPECT_TRUE(g_errors.empty());
    }
    requests_.HandlerDrive(token, nullptr, 0);  // the server releases the command's group
  }
}

TEST_F(Ds402JobsTest, AStoppedHomingCompletesReportsAndLeavesTheAxisUnhomed) {
  PowerOn();
  drive_.travelCycles = 1000;  // the search goes on until stopped
  axis_->homed = 1;
  std::vector<uint8_t> homing = MoveRequest(19, 0.0);
  ASSERT_EQ(requests_.IfDrive(21, homing.data(), 19, nullptr), 1);
  EXPECT_EQ(jobs_.Bus(0).homingSpeedSwitch, 0);
  for (int i = 0; i < 10; ++i) Cycle();
  EXPECT_EQ(jobs_.Bus(0).homingSpeedSwitch, -300);
  ASSERT_EQ(axis_->subStep.load(), 44) << "searching";
  std::vector<uint8_t> stop = MoveRequest(12, 0.0);
  ASSERT_EQ(requests_.IfDrive(21, stop.data(), 12, nullptr), 1);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(axis_->homed, 0);
  EXPECT_EQ(axis_->homingInProgress, 0);
  EXPECT_EQ(g_errors, std::vector<int>{kHomingFaultCode});
  EXPECT_EQ(g_done, std::vector<int>{21});
}

TEST_F(Ds402JobsTest, AFaultEndsTheRunningJobAndReportsOnlyWhenAskedTo) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report);
    drive_ = {};
    axis_->job = kJobStartUp;
    axis_->subStep = 0;
    policy_.reportFaults = report;
    jobs_.SetPolicy(policy_);
    PowerOn();
    drive_.travelCycles = 1000;
    g_done.clear();
    g_errors.clear();
    const int token = report ? 32 : 31;
    ASSERT_EQ(Request(token, 5, 20.0), 0);
    for (int i = 0; i < 8; ++i) Cycle();
    drive_.fault = true;
    Cycle();
    EXPECT_EQ(axis_->job.load(), kJobIdle);
    EXPECT_EQ(g_done, std::vector<int>{token});
    EXPECT_EQ(g_errors, report ? std::vector<int>{kPositioningFaultCode} : std::vector<int>{});

    // Powering off answers the fault with fault resets, fifteen cycles in all.
    drive_.controlwords.clear();
    axis_->subStep = 0;
    axis_->job = kJobPowerOff;
    drive_.fault = true;
    jobs_.Bus(0).faultEdge = false;
    for (int i = 0; i < 16; ++i) {
      jobs_.Step(*axis_, {drive_.Statusword(), 0, drive_.position, 0});
      drive_.controlwords.push_back(jobs_.Bus(0).controlword);
    }
    EXPECT_EQ(std::count(drive_.controlwords.begin(), drive_.controlwords.end(), 0x86), 15);
    EXPECT_EQ(drive_.controlwords.back(), 0x06);
  }
}

TEST_F(Ds402JobsTest, TimedWindowsEndByTheTickAcrossItsWrap) {
  win32::testing::ScopedManualClock clock(0xFFFFFFF0u);
  PowerOn();
  drive_.travelCycles = 1000;
  // A torque move of 100 ms over the wrap: still running at 90 ms, shut down after 100.
  ASSERT_EQ(Request(41, 40, 5.0, 100), 0);
  for (int i = 0; i < 5; ++i) Cycle();
  clock->Advance(90);
  Cycle();
  EXPECT_EQ(axis_->job.load(), kJobTorqueMoveRunning);
  EXPECT_EQ(jobs_.Bus(0).targetTorque, 5);
  clock->Advance(10);
  Cycle();
  EXPECT_EQ(axis_->job.load(), kJobIdle);
  EXPECT_EQ(jobs_.Bus(0).controlword, 0x06);
  EXPECT_EQ(g_done, std::vector<int>{41});
}

TEST_F(Ds402JobsTest, AWarningSendsTheControlwordAgainEveryCycle) {
  PowerOn();
  drive_.warning = true;
  for (int i = 0; i < 3; ++i) {
    jobs_.Bus(0).lastControlwordSent = 0x0F;
    Cycle();
    EXPECT_EQ(jobs_.Bus(0).lastControlwordSent, 0);
  }
}

TEST_F(Ds402JobsTest, DriverInterpolatedAxesSendTheInterpolationBitAndMode7) {
  policy_.driverInterpolated = [](void*, const ModuleAxisRecord&) { return true; };
  jobs_.SetPolicy(policy_);
  // Start-up: 0x16 until ready.
  Cycle();
  EXPECT_EQ(jobs_.Bus(0).controlword, 0x16);
  EXPECT_EQ(jobs_.Bus(0).modeToSend, 7);
  const auto status = [&](uint16_t s) { jobs_.Step(*axis_, {static_cast<uint16_t>(s | 0x200)}); };
  status(0x21);
  EXPECT_EQ(axis_->job.load(), kJobIdle);
  // Power on: 0x17, then 0x1F once switched on, done when enabled.
  axis_->subStep = 0;
  axis_->job = kJobPowerOn;
  const std::pair<uint16_t, uint16_t> steps[] = {{0x21, 0x17}, {0x23, 0x1F}, {0x37, 0x1F}};
  for (const auto& [s, controlword] : steps) {
    status(s);
    EXPECT_EQ(jobs_.Bus(0).controlword, controlword) << std::hex << s;
  }
  EXPECT_EQ(axis_->job.load(), kJobIdle);
  EXPECT_EQ(axis_->poweredOff, 0);
  // A fault while powering off is answered with 0x96.
  axis_->subStep = 0;
  axis_->job = kJobPowerOff;
  status(0x08);
  EXPECT_EQ(jobs_.Bus(0).controlword, 0x96);
  // A reset of a driver axis clears the job at once.
  axis_->job = kJobReset;
  status(0x08);
  EXPECT_EQ(axis_->job.load(), kJobIdle);
  EXPECT_EQ(jobs_.Bus(0).modeRequest, 7);
}

// The server reads the powered-off flag from its command threads while the cycle powers the
// axis on: once the flag reads 0 the job has ended, so a move asked for then is not refused as
// busy (18).
TEST_F(Ds402JobsTest, AnAxisReadPoweredOnHasEndedItsPowerOnJob) {
  constexpr int kRounds = 20000;
  std::atomic<int> round{0};
  std::atomic<bool> finished{false};
  std::atomic<int> busyWhilePowered{0};
  std::thread server([&] {
    while (!finished.load()) {
      const int before = round.load();
      if (axis_->poweredOff != 0) continue;
      const int32_t job = axis_->job.load();
      if (axis_->poweredOff == 0 && round.load() == before && job != kJobIdle) ++busyWhilePowered;
    }
  });
  const auto status = [&](uint16_t s) { jobs_.Step(*axis_, {static_cast<uint16_t>(s | kRemote)}); };
  for (int i = 0; i < kRounds && busyWhilePowered.load() == 0; ++i) {
    round.fetch_add(1);
    axis_->poweredOff = 1;
    axis_->subStep = 0;
    axis_->job = kJobPowerOn;
    for (uint16_t s : {0x21, 0x23, 0x37}) status(s);
    ASSERT_EQ(axis_->job.load(), kJobIdle) << i;
  }
  finished = true;
  server.join();
  EXPECT_EQ(busyWhilePowered.load(), 0);
}

TEST_F(Ds402JobsTest, AFollowingErrorStopsAPositioningOnlyWhenAskedTo) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    drive_ = {};
    axis_->job = kJobStartUp;
    axis_->subStep = 0;
    policy_.followingErrorStop = stop;
    jobs_.SetPolicy(policy_);
    PowerOn();
    drive_.travelCycles = 1000;
    const int token = stop ? 52 : 51;
    ASSERT_EQ(Request(token, 5, 20.0), 0);
    for (int i = 0; i < 8; ++i) Cycle();
    ASSERT_EQ(axis_->subStep.load(), 44);
    // Bit 13 on the statusword the job reads.
    jobs_.Step(*axis_, {static_cast<uint16_t>(drive_.Statusword() | 0x2000), 0, drive_.position});
    EXPECT_EQ(jobs_.Bus(0).controlword, stop ? 0x0B : 0x0F);
    requests_.HandlerDrive(token, nullptr, 0);
  }
}

}  // namespace
}  // namespace ds402_jobs_test
}  // namespace modules

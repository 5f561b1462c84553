// A debugger on the bus, against the test server (run_server_bus_tests.sh, part "debug": a
// machine copy of its own with LOOP.PP and SZP.PP in GP/, C:\GP\, named in
// VELOMARCH_DEBUG_MACHINE): a program's set-points read back by row and column; a single move
// that returns once X stands at its target; with X off its home cam, a break point that stops
// a looping task of relay logic on the cam's open input with one Evento 9, the line and the
// instruction it stands on, its timer read as a register and as the value under the cursor,
// and the list of break points emptied.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTasks = 1;
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kSynchronous = -2;
constexpr int kTonLine = 2;  // LOOP.PP's TON, counted from 0
constexpr int kByName = 1;
constexpr int kPositionRegister = 1;
constexpr double kWindow = 0.01;       // X's POSITION_ERROR
constexpr double kMotionWindow = 5.0;  // X's motion window: a move's block ends inside it
constexpr double kRestBand = 0.0025;   // a few counts of X's STEP
constexpr std::chrono::milliseconds kRestSpan(50);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

template <typename Condition>
bool PollUntil(Condition condition) {
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<double> Doubles(const com::VARIANT& var) {
  if (!var.IsArray() || var.ArrayValue() == nullptr || var.ArrayValue()->Doubles() == nullptr) {
    return {};
  }
  return *var.ArrayValue()->Doubles();
}

class DebugOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Environment("VELOMARCH_DEBUG_MACHINE").empty()) {
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
    }
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    // Servo on only while the machine is off: asked again with its servo on, the core
    // refuses it (nothing to switch on) and the refusal goes to the event log.
    ASSERT_TRUE(PollUntil([&] {
      int status = 0;
      proxy_->GetSystemStatus(&status);
      if ((status & kMachineRunningBit) != 0) return true;
      proxy_->SystemCommand(2);
      return false;
    })) << "the machine did not come on";
  }
  void TearDown() override {
    if (proxy_) proxy_->Release();
  }

  std::optional<double> X() {
    double value = 0.0;
    int failed = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR("X"), 0, kPositionRegister, &value, &failed) !=
            com::S_OK ||
        failed != 0) {
      return std::nullopt;
    }
    return value;
  }
  // The single instruction MOV X,target, which returns once the move has ended.
  void MoveX(double target) {
    // Moves asked while the servo on still runs are skipped: X settled first.
    ASSERT_TRUE(bus_testing::WaitSettled([&] { return X(); }, kRestBand, kRestSpan, kHangGuard))
        << "X never settled";
    com::VARIANT none;
    int error = -1;
    const std::string line = "-MOV/X," + std::to_string(static_cast<int>(target));
    ASSERT_EQ(proxy_->ExecSubSystemInstruction(kTasks, com::BSTR(line.c_str()), com::BSTR(""), 0, 0,
                                               &none, 1, 0, &error, kSynchronous),
              com::S_OK);
    ASSERT_EQ(error, 0);
    // Returned at the block's end: X is there, the servo still settling it into its window.
    const double atReturn = X().value_or(-1e9);
    ASSERT_LT(std::fabs(atReturn - target), kMotionWindow) << "returned with X at " << atReturn;
    ASSERT_TRUE(PollUntil([&] { return std::fabs(X().value_or(-1e9) - target) <= kWindow; }))
        << "X at " << X().value_or(-1e9);
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(DebugOnTheBus, AProgramsSetpointsAreReadByRowAndColumn) {
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kTasks, com::BSTR("C:\\GP\\"), com::BSTR("SZP.PP"),
                                         com::BSTR(""), 0, 0, &none, 0, &error, kSynchronous),
            com::S_OK);
  ASSERT_EQ(error, 0);
  int count = -1;
  com::VARIANT values;
  ASSERT_EQ(
      proxy_->GetSubSystemArray(kTasks, com::BSTR("SETPOINT"), 4, 4, 1, 2, &count, &values, &error),
      com::S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Doubles(values), (std::vector<double>{10.0, 20.0}));

  EXPECT_EQ(proxy_->ExecSubSystemInstruction(kTasks, com::BSTR("-NOSUCH/1"), com::BSTR(""), 0, 0,
                                             &none, 1, 0, &error, -1),
            com::S_FALSE);
  EXPECT_EQ(error, 2) << "a line that does not compile";
}

TEST_F(DebugOnTheBus, ASingleMoveReturnsWithXAtItsTarget) {
  ASSERT_NO_FATAL_FAILURE(MoveX(20.0));
  ASSERT_NO_FATAL_FAILURE(MoveX(0.0));
}

// LOOP.PP: NET 1, LDN IN.7, TON 1,60000 and back; X off its cam at 20 leaves IN.7 open.
TEST_F(DebugOnTheBus, ABreakPointStopsALoopingTaskWhereTheDebuggerReadsIt) {
  ASSERT_NO_FATAL_FAILURE(MoveX(20.0));
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const com::BSTR path("C:\\GP\\");
  const com::BSTR name("LOOP.PP");
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(
      proxy_->ExecSubSystemProcess(kTasks, path, name, com::BSTR(""), 0, 0, &none, 0, &error, -1),
      com::S_OK);
  ASSERT_EQ(error, 0);
  // The value under the cursor follows the running task's timer 1.
  double running = 0.0;
  ASSERT_TRUE(PollUntil([&] {
    return proxy_->GetValueDebug(kTasks, path, name, com::BSTR("-TON/1,60000"), com::BSTR("1"),
                                 kTonLine, &running, &error) == com::S_OK &&
           error == 0 && running > 0.0;
  })) << "timer 1 does not run";
  ASSERT_EQ(proxy_->SetBreakPoint(kTasks, 2, path, name, kTonLine, &error), com::S_OK);
  ASSERT_TRUE(sink->WaitForCount(1, kHangGuard)) << "no break-point event";
  std::vector<std::string> events = sink->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Evento(9,C:\\GP\\LOOP.PP,2)");

  int count = -1;
  com::VARIANT value;
  ASSERT_EQ(proxy_->GetSubSystemProcessParameters(kTasks, path, name, com::BSTR("PROGRAMCOUNTER"),
                                                  1, 1, 0, &count, &value, &error),
            com::S_OK);
  EXPECT_EQ(Doubles(value), std::vector<double>{2.0});
  ASSERT_EQ(
      proxy_->GetSubSystemProcessParameters(kTasks, path, name, com::BSTR("INSTRUCTIONINPROGRESS"),
                                            1, 1, 0, &count, &value, &error),
      com::S_OK);
  ASSERT_TRUE(value.IsArray());
  EXPECT_EQ(value.ArrayValue()->Texts()->at(0).Utf8(), "-TON/1,60000");
  ASSERT_EQ(proxy_->GetSubSystemProcessRegistry(kTasks, path, name, com::BSTR("TIMER"), 1, 1, 0,
                                                &count, &value, &error),
            com::S_OK);
  const std::vector<double> timer = Doubles(value);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_GE(timer[0], running) << "the elapsed time of the stopped task's timer";
  double shown = -1.0;
  ASSERT_EQ(proxy_->GetValueDebug(kTasks, path, name, com::BSTR("-TON/1,60000"), com::BSTR("1"),
                                  kTonLine, &shown, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(shown, timer[0]) << "the value under the cursor is timer 1";

  com::VARIANT names;
  com::VARIANT lines;
  ASSERT_EQ(proxy_->GetSubSystemBreakPointsProcesses(kTasks, &count, &names, &lines, &error),
            com::S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Doubles(lines), std::vector<double>{2.0});
  ASSERT_EQ(proxy_->SetBreakPoint(kTasks, 99, path, name, 0, &error), com::S_OK);
  EXPECT_EQ(proxy_->GetSubSystemBreakPointsProcesses(kTasks, &count, &names, &lines, &error),
            com::S_FALSE);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(sink->Events().size(), 1u) << "exactly one Evento 9";

  ASSERT_EQ(proxy_->KillSubSystemProcess(kTasks, path, name, &error), com::S_OK);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

}  // namespace

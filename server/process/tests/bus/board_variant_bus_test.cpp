// The sample machine on other boards, as a client on the bus sees it: run_server_bus_tests.sh
// lays a variant over the machine copy (VELOMARCH_VARIANT_MACHINE, VELOMARCH_VARIANT) and the
// bus starts the server program for the first client.
//   quenby  the motion board's interrupt paces the core (ORV2000Device0); X stays on the
//           periodic-timer line's axis model;
//   tarvik  two Tarvik boards, unit 0 pacing the core (TarvikDevice0); X is a type-30 axis on
//           board 0's channel 1, whose counter follows the channel's axis model.
// The rows: servo on until every axis reports it, X moved to 20 and read back, a jog and its
// stop. Every wait polls the server with a deadline; nothing waits a fixed time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/com/bus_client.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kByName = 1;
constexpr int kJog = 1, kStop = 2, kMove = 3;
constexpr int kAbsolute = 1;
constexpr int kPositionRegister = 1;
constexpr int kStatusRegister = 12;
constexpr int kBusyRegister = 28;
constexpr int kServoOnBit = 0x400;  // of the status word
constexpr int kMachineRunningBit = 1 << 3;
constexpr double kMoveVelocity = 6000.0;
constexpr double kJogVelocity = 500.0;
constexpr double kTarget = 20.0;
constexpr double kArrived = 1e-3;  // within a count of X's 0.001 mm step
constexpr milliseconds kPollInterval(5);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class BoardVariantOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Environment("VELOMARCH_VARIANT_MACHINE").empty()) {
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which lays the variant over a copy";
    }
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK) << "server not reached";
  }
  void TearDown() override {
    if (proxy_) proxy_->Release();
  }

  std::optional<double> Register(int kind, const std::string& axis = "X") {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR(axis.c_str()), 0, kind, &value, &error) !=
            com::S_OK ||
        error != 0) {
      return std::nullopt;
    }
    return value;
  }
  int Command(int kind, double position = 0.0, double velocity = 0.0) {
    int error = -1;
    proxy_->SendCommandAxis(kByName, com::BSTR("X"), 0, kind, position, kAbsolute, velocity, 0.0,
                            0.0, &error);
    return error;
  }
  template <typename Condition>
  bool PollUntil(Condition condition, milliseconds bound = kHangGuard) {
    const SteadyClock::time_point until = SteadyClock::now() + bound;
    for (;;) {
      if (condition()) return true;
      if (SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  bool Running() {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & kMachineRunningBit) != 0;
  }
  bool AtRest() {
    const std::optional<double> busy = Register(kBusyRegister);
    return busy && *busy == 0.0;
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(BoardVariantOnTheBus, ServoOnThenXMovesToTwentyAndJogsOnTheBoardsCycle) {
  SCOPED_TRACE(Environment("VELOMARCH_VARIANT"));
  // A servo on is refused while the axes are not yet out: asked again until the machine runs.
  ASSERT_TRUE(PollUntil([&] {
    proxy_->SystemCommand(2);
    return Running();
  })) << "servo on";
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> status = Register(kStatusRegister);
    return status && (static_cast<int>(*status) & kServoOnBit) != 0;
  })) << "X's servo-on end";

  ASSERT_EQ(Command(kMove, kTarget, kMoveVelocity), 0);
  EXPECT_TRUE(PollUntil([&] {
    const std::optional<double> at = Register(kPositionRegister);
    return AtRest() && at && std::fabs(*at - kTarget) <= kArrived;
  })) << "X at "
      << Register(kPositionRegister).value_or(-1);

  ASSERT_EQ(Command(kJog, 0.0, kJogVelocity), 0);
  EXPECT_TRUE(PollUntil([&] {
    const std::optional<double> at = Register(kPositionRegister);
    return at && *at > kTarget + 0.5;
  })) << "X jogged to "
      << Register(kPositionRegister).value_or(-1);
  ASSERT_EQ(Command(kStop), 0);
  EXPECT_TRUE(PollUntil([&] { return AtRest(); })) << "stop";
}

}  // namespace

// A client on the bus moves the sample machine's X by hand: the test server (the server
// program, registered by run_server_bus_tests.sh on a bus and a
// machine copy of its own, VELOMARCH_MANUAL_AXIS_MACHINE) runs the real core on the machine's
// 1 ms periodic-timer device. A PLC program following X's home cam, servo on and homing from
// the start position, jog, stop, move absolute and relative, homing again, a motion line on a
// handle with its completion at one sink, the digital outputs, and a jogging client that is
// killed.
//
// The rows run in order on one server and one client: each starts where the last left X.
// Every wait polls the server with a deadline; nothing waits a fixed time.
//
// Then a second server on the same copy, given a correction file and arms of 100 for the
// lathe's pair: the boot's correction message, the register writes and reads of X, the core's
// trace of a jog of X, the pair's points with ZT at 90 and Y's correction over X.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

extern char** environ;

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kHolderVariable = "VELOMARCH_JOG_HOLDER";
constexpr const char* kHolderReady = "jogging";
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kByName = 1;
constexpr int kJog = 1, kStop = 2, kMove = 3, kHoming = 4;
constexpr int kRelative = 0, kAbsolute = 1;
constexpr int kPositionRegister = 1;
constexpr int kBusyRegister = 28;
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kDigitalOutputCount = 4;  // OUT_COOL, OUT_CTRL, OUT_SERVO, OUT_SPINDLE
constexpr int kOutCool = 1;
constexpr int kOutCtrl = 2;
constexpr double kJogVelocity = 500.0;
constexpr double kMoveVelocity = 6000.0;
constexpr double kExact = 1e-6;
constexpr int kStatusRegister = 12;  // the axis's status word
constexpr int kReferencedBit = 0x4;  // of the status word
// X's home switch opens at its reference: the homing ends with X stopped just past it.
constexpr double kPastTheReference = 0.5;
constexpr double kCamEdge = 5.0;  // devices.txt: X's cam closes at 5 mm and below
// X is at rest when its position stays within a band of a few counts of STEP (the servo
// holds a standing axis within one count) for this long; a jog at 500 moves it by about 8
// counts in each millisecond.
constexpr milliseconds kRestSpan(50);
constexpr double kRestBand = 0.0025;
constexpr milliseconds kPollInterval(2);
constexpr double kServoLag = 0.1;      // a moving X's position behind its command
constexpr double kTravelEnd = 1000.0;  // sistema.txt: X's POSITIVE_OVER_TRAVEL

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t EventLogRecordCount(const std::string& path) {
  const std::string log = ReadWholeFile(path);
  size_t n = 0;
  for (size_t at = log.find("/*"); at != std::string::npos; at = log.find("/*", at + 2)) ++n;
  return n;
}

// One client of the server, with what the rows ask of it.
class AxisClient {
 public:
  explicit AxisClient(std::shared_ptr<com::bus::BusVelomarchProxy> proxy)
      : proxy_(std::move(proxy)) {}

  com::bus::BusVelomarchProxy& Proxy() { return *proxy_; }

  // kind 1 of X; nullopt when the server refused the read.
  std::optional<double> Position() { return Register(kPositionRegister); }
  std::optional<double> Busy() { return Register(kBusyRegister); }

  std::optional<double> Register(int kind, const char* axis = "X") {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR(axis), 0, kind, &value, &error) != com::S_OK ||
        error != 0) {
      return std::nullopt;
    }
    return value;
  }

  // WriteAxisRegister of one axis, no persist; the error word.
  int Write(int kind, double value, const char* axis = "X") {
    int error = -1;
    proxy_->WriteAxisRegister(kByName, com::BSTR(axis), 0, kind, 0, value, &error);
    return error;
  }

  // SendCommandAxis on X; the error word.
  int Command(int kind, double position = 0.0, int mode = kAbsolute, double velocity = 0.0) {
    return CommandOn("X", kind, position, mode, velocity);
  }
  int CommandOn(const char* axis, int kind, double position = 0.0, int mode = kAbsolute,
                double velocity = 0.0) {
    int error = -1;
    proxy_->SendCommandAxis(kByName, com::BSTR(axis), 0, kind, position, mode, velocity, 0.0, 0.0,
                            &error);
    return error;
  }

  bool Running() {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & kMachineRunningBit) != 0;
  }

  // Polls until condition holds on a fresh read, or the deadline passes.
  template <typename Condition>
  bool PollUntil(Condition condition, milliseconds bound) {
    const SteadyClock::time_point until = SteadyClock::now() + bound;
    for (;;) {
      if (condition()) return true;
      if (SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // Asks for servo on until the machine runs; a servo on is refused (1) while the machine is
  // already on or its axes are not yet out.
  bool ServoOn() {
    return PollUntil(
        [&] {
          const com::HRESULT hr = proxy_->SystemCommand(2);
          EXPECT_TRUE(hr == com::S_OK || hr == com::S_FALSE) << static_cast<int>(hr);
          return Running();
        },
        kHangGuard);
  }

  // True once X's position has stayed within kRestBand for kRestSpan, within bound.
  bool WaitAtRest(milliseconds bound) {
    return bus_testing::WaitSettled([&] { return Position(); }, kRestBand, kRestSpan, bound);
  }

  // True once X is at rest after its jog was ended, short of its travel end: a jog left running
  // comes to rest only there, so how soon the bus lets the rest be seen proves nothing.
  bool WaitJogEnded() {
    return WaitAtRest(kHangGuard) && Position().value_or(kTravelEnd) < kTravelEnd - 1.0;
  }

  // True once the manual busy flag is 0 and X reads target within kExact.
  bool WaitArrived(double target, milliseconds bound) {
    return PollUntil(
        [&] {
          const std::optional<double> busy = Busy();
          const std::optional<double> at = Position();
          return busy && *busy == 0.0 && at && std::fabs(*at - target) <= kExact;
        },
        bound);
  }

 private:
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

std::shared_ptr<com::bus::BusVelomarchProxy> Connect() {
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  if (com::bus::BusVelomarchProxy::Create(&proxy) != com::S_OK) return nullptr;
  return proxy;
}

// The first client starts the test server, which boots the core; null when none was reached.
AxisClient* StartServer() {
  auto proxy = Connect();
  return proxy ? new AxisClient(std::move(proxy)) : nullptr;
}

// The client leaves and the server ends after its idle period, before the bus goes (or the
// next suite's server starts on the same copy).
void EndServer(AxisClient*& client) {
  if (client == nullptr) return;
  const pid_t server = bus_testing::ServerPidOnTheBus();
  const int serverEnd = server > 0 ? static_cast<int>(syscall(SYS_pidfd_open, server, 0)) : -1;
  client->Proxy().Release();
  delete client;
  client = nullptr;
  if (serverEnd < 0) return;
  pollfd ended{serverEnd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 15000), 1) << "the test server did not end after its last client";
  close(serverEnd);
}

class ManualAxisOnTheBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Environment("VELOMARCH_MANUAL_AXIS_MACHINE").empty()) return;
    client_ = StartServer();
  }
  static void TearDownTestSuite() { EndServer(client_); }

  void SetUp() override {
    machine_ = Environment("VELOMARCH_MANUAL_AXIS_MACHINE");
    if (machine_.empty())
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the machine copy";
    ASSERT_NE(client_, nullptr) << "the test server was not reached";
  }

  AxisClient& X() { return *client_; }
  std::string ErrorLog() const { return machine_ + "/VosError.txt"; }

  static AxisClient* client_;
  std::string machine_;
};

AxisClient* ManualAxisOnTheBus::client_ = nullptr;

// First of the rows, while X stands on its home cam as it starts: a PLC program of the AWL
// folder scans on the server, and OUT_CTRL (Q0.1) follows the cam (IN.7, I0.7) as X leaves it
// and comes back to its start; the kill ends the program, and X is where the homing row
// expects it.
TEST_F(ManualAxisOnTheBus, APlcProgramCopiesXsHomeCamToOutCtrlUntilKilled) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);
  ASSERT_LT(*start, kCamEdge) << "X starts on its cam";
  const auto outCtrl = [&]() -> double {
    double value = -1.0;
    int error = -1;
    X().Proxy().ReadIO(2, com::BSTR(""), kOutCtrl, kDigitalOutput, kBit, &value, &error);
    return error == 0 ? value : -1.0;
  };
  const auto moveTo = [&](double target) {
    ASSERT_EQ(X().Command(kMove, target, kAbsolute, kMoveVelocity), 0);
    ASSERT_TRUE(X().WaitArrived(target, kHangGuard)) << "X at " << X().Position().value_or(-1);
  };
  std::filesystem::create_directories(machine_ + "/AWL");
  {
    std::ofstream program(machine_ + "/AWL/CAM.AWL", std::ios::binary);
    program << "LD I0.7\r\n= Q0.1\r\n";
  }
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(X().Proxy().ExecSubSystemProcess(3, com::BSTR("C:\\AWL\\"), com::BSTR("CAM.AWL"),
                                             com::BSTR(""), 0, 0, &none, 0, &error, -1),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(X().PollUntil([&] { return outCtrl() == 1.0; }, kHangGuard)) << "on the cam";
  moveTo(20.0);
  EXPECT_TRUE(X().PollUntil([&] { return outCtrl() == 0.0; }, kHangGuard)) << "off the cam";
  moveTo(*start);
  EXPECT_TRUE(X().PollUntil([&] { return outCtrl() == 1.0; }, kHangGuard)) << "on it again";
  error = -1;
  EXPECT_EQ(
      X().Proxy().KillSubSystemProcess(3, com::BSTR("C:\\AWL\\"), com::BSTR("CAM.AWL"), &error),
      com::S_OK);
  EXPECT_EQ(error, 0);
  const auto plcPrograms = [&] {
    int count = -1;
    int listError = -1;
    com::VARIANT list;
    X().Proxy().GetSubSystemRunningProcesses(3, &count, &list, &listError);
    return count;
  };
  EXPECT_TRUE(X().PollUntil([&] { return plcPrograms() == 0; }, kHangGuard))
      << plcPrograms() << " PLC programs still listed";
}

// The instruction-list executor on the server: OUT_COOL (Q0.0) follows the cam, an on-delay
// timer of 200 ms on its inverse drives OUT_CTRL (Q0.1), and the scan sets task event 5, for
// which an automation task waits.
TEST_F(ManualAxisOnTheBus, APlcScanDrivesTheCoolantByTheCamAndDelaysOutCtrlOffIt) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);
  ASSERT_LT(*start, kCamEdge) << "X starts on its cam";
  const auto output = [&](int index) -> double {
    double value = -1.0;
    int error = -1;
    X().Proxy().ReadIO(2, com::BSTR(""), index, kDigitalOutput, kBit, &value, &error);
    return error == 0 ? value : -1.0;
  };
  const auto moveTo = [&](double target) {
    ASSERT_EQ(X().Command(kMove, target, kAbsolute, kMoveVelocity), 0);
    ASSERT_TRUE(X().WaitArrived(target, kHangGuard)) << "X at " << X().Position().value_or(-1);
  };
  const auto automationTasks = [&] {
    int count = -1;
    int listError = -1;
    com::VARIANT list;
    X().Proxy().GetSubSystemRunningProcesses(1, &count, &list, &listError);
    return count;  // none running: 0, with the error "not opened"
  };
  std::filesystem::create_directories(machine_ + "/GP");
  std::ofstream(machine_ + "/GP/WAIT5.PP", std::ios::binary) << "-EVW/5\r\n-END\r\n";
  std::filesystem::create_directories(machine_ + "/AWL");
  {
    std::ofstream program(machine_ + "/AWL/COOL.AWL", std::ios::binary);
    program << "LD I0.7\r\n= Q0.0\r\nEVSN 5\r\nLD I0.7\r\nNOT\r\nTON T1, 200\r\nLD T1\r\n"
               "= Q0.1\r\nMEND\r\n";
  }
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(X().Proxy().ExecSubSystemProcess(1, com::BSTR("C:\\GP\\"), com::BSTR("WAIT5.PP"),
                                             com::BSTR(""), 0, 0, &none, 0, &error, -1),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(automationTasks(), 1) << "the task waits for event 5";
  error = -1;
  ASSERT_EQ(X().Proxy().ExecSubSystemProcess(3, com::BSTR("C:\\AWL\\"), com::BSTR("COOL.AWL"),
                                             com::BSTR(""), 0, 0, &none, 0, &error, -1),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(X().PollUntil([&] { return output(kOutCool) == 1.0; }, kHangGuard)) << "on the cam";
  EXPECT_TRUE(X().PollUntil([&] { return automationTasks() == 0; }, kHangGuard))
      << "the task waiting for event 5 did not go on";
  EXPECT_EQ(output(kOutCtrl), 0.0);
  moveTo(20.0);
  EXPECT_TRUE(X().PollUntil([&] { return output(kOutCool) == 0.0; }, kHangGuard)) << "off the cam";
  EXPECT_TRUE(X().PollUntil([&] { return output(kOutCtrl) == 1.0; }, kHangGuard)) << "timer";
  moveTo(*start);
  EXPECT_TRUE(X().PollUntil([&] { return output(kOutCtrl) == 0.0; }, kHangGuard)) << "back on it";
  EXPECT_EQ(output(kOutCool), 1.0);
  error = -1;
  EXPECT_EQ(
      X().Proxy().KillSubSystemProcess(3, com::BSTR("C:\\AWL\\"), com::BSTR("COOL.AWL"), &error),
      com::S_OK);
  EXPECT_EQ(error, 0);
}

// X starts on its home switch (the cam closes from 5 mm of travel down): the homing backs it
// off the cam and takes the reference where it opens, logs nothing, and leaves every manual
// command free for the rows after it.
TEST_F(ManualAxisOnTheBus, ServoOnThenHomingFromTheStartPositionReferencesX) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const size_t logged = EventLogRecordCount(ErrorLog());
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);
  ASSERT_LT(*start, kCamEdge) << "X starts on its cam";
  const std::optional<double> status = X().Register(kStatusRegister);
  ASSERT_TRUE(status);
  EXPECT_EQ(static_cast<int>(*status) & kReferencedBit, 0) << "X referenced before its homing";

  ASSERT_EQ(X().Command(kHoming), 0);
  EXPECT_TRUE(X().PollUntil([&] { return X().Busy() == 0.0; }, kHangGuard)) << "homing never ended";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  EXPECT_EQ(EventLogRecordCount(ErrorLog()), logged) << ReadWholeFile(ErrorLog());
  const std::optional<double> referenced = X().Register(kStatusRegister);
  ASSERT_TRUE(referenced);
  EXPECT_NE(static_cast<int>(*referenced) & kReferencedBit, 0) << "status word " << *referenced;
  const std::optional<double> at = X().Position();
  ASSERT_TRUE(at);
  EXPECT_LT(std::fabs(*at), kPastTheReference) << "X at " << *at << " after homing from " << *start;
}

TEST_F(ManualAxisOnTheBus, ServoOnThenAJogMovesXAndAStopBringsItToRest) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);

  ASSERT_EQ(X().Command(kJog, 0.0, kAbsolute, kJogVelocity), 0);
  EXPECT_TRUE(
      X().PollUntil([&] { return X().Position().value_or(*start) > *start + 0.1; }, kHangGuard))
      << "X did not rise from " << *start;
  EXPECT_EQ(X().Busy(), 1.0);

  ASSERT_EQ(X().Command(kStop), 0);
  EXPECT_TRUE(X().WaitJogEnded()) << "the stop did not end the jog, X at "
                                  << X().Position().value_or(-1.0);
  EXPECT_TRUE(X().PollUntil([&] { return X().Busy() == 0.0; }, kHangGuard));
}

TEST_F(ManualAxisOnTheBus, AbsoluteThenRelativeMovesEndExactlyAndClearTheBusyFlag) {
  ASSERT_EQ(X().Command(kMove, 50.0, kAbsolute, kMoveVelocity), 0);
  EXPECT_TRUE(X().WaitArrived(50.0, kHangGuard))
      << "X at " << X().Position().value_or(-1) << ", busy " << X().Busy().value_or(-1);

  ASSERT_EQ(X().Command(kMove, 10.0, kRelative, kMoveVelocity), 0);
  EXPECT_TRUE(X().WaitArrived(60.0, kHangGuard))
      << "X at " << X().Position().value_or(-1) << ", busy " << X().Busy().value_or(-1);
}

// X's search runs down onto its home switch (the cam of its drive, on IN.7), backs off it and
// takes its reference where the switch opens: X reads about 0 there, wherever it started (the
// row before leaves it at 60), as the first row's homing from on the cam left it.
TEST_F(ManualAxisOnTheBus, HomingEndsWithTheBusyFlagClearAndLogsNothing) {
  const size_t logged = EventLogRecordCount(ErrorLog());
  const std::optional<double> before = X().Position();
  ASSERT_TRUE(before);

  ASSERT_EQ(X().Command(kHoming), 0);
  EXPECT_EQ(X().Busy(), 1.0);
  EXPECT_TRUE(X().PollUntil([&] { return X().Busy() == 0.0; }, kHangGuard)) << "homing never ended";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  EXPECT_EQ(EventLogRecordCount(ErrorLog()), logged) << ReadWholeFile(ErrorLog());
  const std::optional<double> referenced = X().Register(kStatusRegister);
  ASSERT_TRUE(referenced);
  EXPECT_NE(static_cast<int>(*referenced) & kReferencedBit, 0) << "status word " << *referenced;
  const std::optional<double> at = X().Position();
  ASSERT_TRUE(at);
  EXPECT_LT(std::fabs(*at), kPastTheReference)
      << "X at " << *at << " after homing from " << *before;
}

TEST_F(ManualAxisOnTheBus, AMotionLineOnAHandleCompletesAtItsOneSinkAndEndsAtItsTarget) {
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::vector<uint32_t> cookies;
  for (int i = 0; i < 4; ++i) {
    sinks.push_back(std::make_shared<RecordingSink>());
    uint32_t cookie = 99;
    ASSERT_EQ(X().Proxy().Advise(sinks.back(), &cookie), com::S_OK);
    cookies.push_back(cookie);
  }
  int handle = 0, error = -1;
  ASSERT_EQ(X().Proxy().OpenHandleAxes(&handle, &error), com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_GE(handle, 5000);

  constexpr int kKey = 7;
  error = -1;
  ASSERT_EQ(X().Proxy().CommandMotionAxes(handle, com::BSTR("MOV"), com::BSTR("X,20"), kKey, &error,
                                          static_cast<int>(cookies[3])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(sinks[3]->WaitForCount(1, kHangGuard)) << "no completion";
  const std::vector<std::string> events = sinks[3]->Events();
  ASSERT_EQ(events.size(), 1u);
  const std::string expected = "OnCompleteCommand(CommandMotionAxes," + std::to_string(handle) +
                               "," + std::to_string(kKey) + ",1,";
  EXPECT_EQ(events[0].rfind(expected, 0), 0u) << events[0];
  EXPECT_TRUE(X().PollUntil([&] { return std::fabs(X().Position().value_or(-1) - 20.0) <= kExact; },
                            kHangGuard))
      << "X at " << X().Position().value_or(-1);

  // A manual command posts no completion: the other sinks have had nothing at all.
  ASSERT_EQ(X().Command(kStop), 0);
  ASSERT_EQ(X().Proxy().Test(0), com::S_OK);  // one event to every sink, after anything earlier
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sinks[i]->WaitForCount(i == 3 ? 2 : 1)) << "sink " << i;
    const std::vector<std::string> seen = sinks[i]->Events();
    EXPECT_EQ(seen.back(), "Evento(0,Prova,123)") << "sink " << i;
    EXPECT_EQ(seen.size(), i == 3 ? 2u : 1u) << "sink " << i << ": " << seen.front();
  }
  EXPECT_EQ(X().Proxy().CloseHandleAxes(handle, &error), com::S_OK);
  for (uint32_t cookie : cookies) EXPECT_EQ(X().Proxy().Unadvise(cookie), com::S_OK);
}

// A motion handle serves only the object that opened it: another client's object, and the
// owner once it has closed the handle, are refused with the invalid-handle error (2) and X
// stays where it stands.
TEST_F(ManualAxisOnTheBus, AHandleOfAnotherObjectIsRefusedAndMovesNothing) {
  constexpr int kNotAnOpenHandle = 2;
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> before = X().Position();
  ASSERT_TRUE(before);
  const std::string target = "X," + std::to_string(static_cast<int>(*before > 50.0 ? 10 : 90));
  std::shared_ptr<com::bus::BusVelomarchProxy> other;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&other), com::S_OK);
  int handle = 0, error = -1;
  ASSERT_EQ(X().Proxy().OpenHandleAxes(&handle, &error), com::S_OK);
  ASSERT_EQ(error, 0);
  struct Row {
    const char* what;
    com::bus::BusVelomarchProxy* client;
    bool closeFirst;
  };
  for (const Row& row : {Row{"another client's object", other.get(), false},
                         Row{"the owner after its close", &X().Proxy(), true}}) {
    SCOPED_TRACE(row.what);
    if (row.closeFirst) {
      ASSERT_EQ(X().Proxy().CloseHandleAxes(handle, &error), com::S_OK);
      ASSERT_EQ(error, 0);
    }
    error = -1;
    EXPECT_EQ(row.client->CommandMotionAxes(handle, com::BSTR("MOV"), com::BSTR(target.c_str()), 0,
                                            &error, -1),
              com::S_FALSE);
    EXPECT_EQ(error, kNotAnOpenHandle);
    error = -1;
    EXPECT_EQ(row.client->CloseHandleAxes(handle, &error), com::S_FALSE);
    EXPECT_EQ(error, kNotAnOpenHandle);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a move to begin
  EXPECT_NEAR(X().Position().value_or(-1.0), *before, 0.01) << "X moved";
}

TEST_F(ManualAxisOnTheBus, AJogEndsWhenItsClientReleasesItsObject) {
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);
  auto proxy = Connect();
  ASSERT_TRUE(proxy);
  AxisClient other(proxy);
  ASSERT_EQ(other.Command(kJog, 0.0, kAbsolute, kJogVelocity), 0);
  EXPECT_TRUE(
      X().PollUntil([&] { return X().Position().value_or(*start) > *start + 0.1; }, kHangGuard))
      << "the other client's jog did not move X";
  ASSERT_EQ(other.Proxy().Release(), com::S_OK);
  EXPECT_TRUE(X().WaitJogEnded()) << "X still jogs after its object was released, at "
                                  << X().Position().value_or(-1.0);
  EXPECT_TRUE(X().PollUntil([&] { return X().Busy() == 0.0; }, kHangGuard));
}

TEST_F(ManualAxisOnTheBus, AJoggingClientThatIsKilledLeavesXAtRest) {
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kHolderVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ManualAxisJogHolder.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t holder = -1;
  const int spawned = posix_spawn(&holder, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string said;
  pollfd ready{out[0], POLLIN, 0};
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (said.find(kHolderReady) == std::string::npos && SteadyClock::now() < until) {
    if (poll(&ready, 1, 100) != 1) continue;
    char chunk[256];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  const bool jogging = said.find(kHolderReady) != std::string::npos;
  EXPECT_TRUE(jogging) << said;
  if (jogging) {
    EXPECT_TRUE(
        X().PollUntil([&] { return X().Position().value_or(*start) > *start + 0.1; }, kHangGuard))
        << "the other client's jog did not move X";
  }

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(jogging);
  EXPECT_TRUE(X().WaitJogEnded()) << "X still jogs after its client was killed, at "
                                  << X().Position().value_or(-1.0);
  EXPECT_TRUE(X().PollUntil([&] { return X().Busy() == 0.0; }, kHangGuard));
}

TEST_F(ManualAxisOnTheBus, EachDigitalOutputWrittenOneThenZeroReadsBack) {
  for (int number = 1; number <= kDigitalOutputCount; ++number) {
    for (double value : {1.0, 0.0}) {
      int error = -1;
      EXPECT_EQ(X().Proxy().WriteIO(2, com::BSTR(""), number, kDigitalOutput, kBit, value, &error),
                com::S_OK)
          << "output " << number << " := " << value;
      EXPECT_EQ(error, 0);
      double read = -1.0;
      error = -1;
      EXPECT_EQ(X().Proxy().ReadIO(2, com::BSTR(""), number, kDigitalOutput, kBit, &read, &error),
                com::S_OK);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(read, value) << "output " << number;
    }
  }
}

// A PLC program of the machine's AWL folder is compiled by the server's PLC language: one with
// an operand outside its area is refused with error 3 and message 206 naming its line.
TEST_F(ManualAxisOnTheBus, APlcProgramWithAnOperandOutsideItsAreaIsRefusedWithMessage206) {
  std::filesystem::create_directories(machine_ + "/AWL");
  {
    std::ofstream program(machine_ + "/AWL/BAD.AWL", std::ios::binary);
    program << "LD I0.7\r\nLD I128.0\r\n= Q0.1\r\n";
  }
  com::VARIANT none;
  int error = -1;
  X().Proxy().ExecSubSystemProcess(3, com::BSTR("C:\\AWL\\"), com::BSTR("BAD.AWL"), com::BSTR(""),
                                   0, 0, &none, 0, &error, -1);
  EXPECT_EQ(error, 3);
  const std::string log = ReadWholeFile(ErrorLog());
  const size_t entry = log.rfind("Errore nell'esecuzione istruzione PLC:");
  ASSERT_NE(entry, std::string::npos) << log;
  EXPECT_NE(log.find("Linea: 2", entry), std::string::npos) << log.substr(entry);
  EXPECT_NE(log.find("Codice: LD I128.0", entry), std::string::npos) << log.substr(entry);
}

// A program of the machine's GP folder runs with the server's language: its moves go out
// through the motion family one after the other, and its misspelled last line ends the task
// with message 156 naming the program, the line and its text. Last of the rows: the error
// stops the machine (EmergencyOnError), and X with it, within its servo's lag of the target.
TEST_F(ManualAxisOnTheBus, AProgramMovesXAndItsMisspelledLineEndsItWithMessage156) {
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  std::filesystem::create_directories(machine_ + "/GP");
  {
    std::ofstream program(machine_ + "/GP/MOVEX.PP", std::ios::binary);
    program << "; X out and back\r\n"
               "START -MOV/X, 35\r\n"
               "  -MOV/X, 20\r\n"
               "-XYZ/1\r\n";
  }
  const size_t logged = EventLogRecordCount(ErrorLog());
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(X().Proxy().ExecSubSystemProcess(1, com::BSTR("C:\\GP\\"), com::BSTR("MOVEX.PP"),
                                             com::BSTR(""), 0, 0, &none, 0, &error, -1),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(X().PollUntil([&] { return EventLogRecordCount(ErrorLog()) > logged; }, kHangGuard))
      << "the task never ended: X at " << X().Position().value_or(-1);
  EXPECT_TRUE(X().PollUntil(
      [&] { return std::fabs(X().Position().value_or(-1) - 20.0) <= kServoLag; }, kHangGuard))
      << "X at " << X().Position().value_or(-1);
  const std::string log = ReadWholeFile(ErrorLog());
  const size_t entry = log.rfind("Errore nell'interpretazione dell'istruzione");
  ASSERT_NE(entry, std::string::npos) << log;
  const std::string tail = log.substr(entry);
  EXPECT_NE(tail.find("Part Pogram:MOVEX.PP"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Linea: 4"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Codice: -XYZ/1"), std::string::npos) << tail;
}

// ---- the second server: corrections, registers, the trace, the pair ----

constexpr const char* kCorrectionMessage = "Errore nel caricamento correzioni asse:";
// A name of eight characters does not fit the driver's field: the server reports its block
// with message 191 and sends nothing, which shows the file was read.
constexpr const char* kUnfitName = "ABCDEFGH";
constexpr int kMoveKind = kMove;
constexpr int kGainRegister = 7;          // KP
constexpr int kOffsetRegister = 5;        // the position offset
constexpr int kRawPositionRegister = 42;  // the actual position without offsets
constexpr double kGainTolerance = 1e-4;
constexpr int kSampledPosition = 1, kSampledSetPoint = 0, kSampledError = 2;
constexpr int kSampledOffset = 5;  // no trace kind samples it
constexpr int kNoTraceKind = 2;    // the server's error when the core refuses the channel
constexpr double kSettleBand = 0.01;
constexpr int kOptionRegister = 12;      // code 0: the option bits
constexpr double kReferencedOption = 4;  // persisted: the mark found too
constexpr double kPositionValidOption = 4096;
constexpr int kPersist = 1;
constexpr int kCorrectionRegister = 37;

// Y over X (nodes 0 -> 0, 100 -> 0.1), Z over a 2 x 3 grid of X and Y, and the control block.
constexpr const char* kCorrectionFile =
    "PHYSICAL_AXIS_NAME(CORRECTED=\"Y\",INPUT=\"X\")\r\n{\r\n0=0\r\n100=0.1\r\n}\r\n"
    "MATRIX_AXIS_NAME(CORRECTED=\"Z\",INPUT=\"X,Y\")\r\n{\r\n"
    "0,0=0\r\n0,50=0.01\r\n0,100=0.02\r\n100,0=0.03\r\n100,50=0.04\r\n100,100=0.05\r\n}\r\n"
    "PHYSICAL_AXIS_NAME(CORRECTED=\"ABCDEFGH\",INPUT=\"X\")\r\n{\r\n0=0\r\n100=0.1\r\n}\r\n";

// The lathe's pair of the copy gets two arms of 100.
bool GiveThePairArms(const std::string& sistema) {
  std::string text = ReadWholeFile(sistema);
  const std::string anchor = "AXIS_NAME_2=\"ZT\"\r\n";
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return false;
  text.insert(at + anchor.size(), "LENGHT_ARM_1=100\r\nLENGHT_ARM_2=100\r\n");
  std::ofstream(sistema, std::ios::binary | std::ios::trunc) << text;
  return true;
}

class AxisRegistersOnTheBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string machine = Environment("VELOMARCH_MANUAL_AXIS_MACHINE");
    if (machine.empty()) return;
    std::ofstream(machine + "/Correz.txt", std::ios::binary | std::ios::trunc) << kCorrectionFile;
    armed_ = GiveThePairArms(machine + "/sistema.txt");
    client_ = StartServer();
  }
  static void TearDownTestSuite() { EndServer(client_); }

  void SetUp() override {
    if (Environment("VELOMARCH_MANUAL_AXIS_MACHINE").empty())
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the machine copy";
    ASSERT_TRUE(armed_) << "the copy's sistema.txt has no lathe pair";
    ASSERT_NE(client_, nullptr) << "the test server was not reached";
  }

  AxisClient& X() { return *client_; }

  static AxisClient* client_;
  static bool armed_;
};

AxisClient* AxisRegistersOnTheBus::client_ = nullptr;
bool AxisRegistersOnTheBus::armed_ = false;

// The driver takes both tables: the only message 191 of the boot is the control block's.
TEST_F(AxisRegistersOnTheBus, ACorrectionFileOfATableAndAGridBootsWithoutMessage191) {
  const std::string stderrFile = Environment("VELOMARCH_MANUAL_AXIS_SERVER_STDERR");
  ASSERT_FALSE(stderrFile.empty()) << "run_server_bus_tests.sh names the servers' stderr";
  const std::string boxes = ReadWholeFile(stderrFile);
  const size_t first = boxes.find(kCorrectionMessage);
  ASSERT_NE(first, std::string::npos) << "the file was not read: " << boxes;
  EXPECT_EQ(boxes.find(kCorrectionMessage, first + 1), std::string::npos) << boxes;
  const std::string box = boxes.substr(first, boxes.find('\n', first) - first);
  EXPECT_NE(box.find(kUnfitName), std::string::npos) << box;
  EXPECT_EQ(ReadWholeFile(Environment("VELOMARCH_MANUAL_AXIS_MACHINE") + "/VosError.txt")
                .find(kCorrectionMessage),
            std::string::npos);
}

TEST_F(AxisRegistersOnTheBus, WrittenGainAndOffsetReadBackAndTheOffsetComesOffThePosition) {
  ASSERT_EQ(X().Write(kGainRegister, 40.0), 0);
  const std::optional<double> gain = X().Register(kGainRegister);
  ASSERT_TRUE(gain);
  EXPECT_NEAR(*gain, 40.0, kGainTolerance);

  // Kind 1 against the position without offsets (42), read one after the other.
  const auto offsetTaken = [&](double offset) {
    return X().PollUntil(
        [&] {
          const std::optional<double> position = X().Position();
          const std::optional<double> raw = X().Register(kRawPositionRegister);
          return position && raw && std::fabs(*position - (*raw - offset)) <= kRestBand;
        },
        kHangGuard);
  };
  EXPECT_TRUE(offsetTaken(0.0));
  ASSERT_EQ(X().Write(kOffsetRegister, 10.0), 0);
  EXPECT_EQ(X().Register(kOffsetRegister), 10.0);
  EXPECT_TRUE(offsetTaken(10.0)) << "kind 1 reads 10 less";
  ASSERT_EQ(X().Write(kOffsetRegister, 0.0), 0);
  EXPECT_EQ(X().Register(kOffsetRegister), 0.0);
}

// The core samples X's position, set-point and following error every full cycle of a jog;
// the buffer gives whole samples until it is empty, the position rising with the jog to where
// X stopped.
TEST_F(AxisRegistersOnTheBus, TheTraceOfAJogGivesWholeSamplesOfAPositionRisingToWhereXStopped) {
  int error = -1;
  EXPECT_EQ(
      X().Proxy().StartAxisBuffer(kByName, com::BSTR("X"), 0, 1, kSampledOffset, 0, 0, 0, &error),
      com::S_FALSE);
  EXPECT_EQ(error, kNoTraceKind) << "the offset is sampled by no trace";
  X().Proxy().StopAxisBuffer(&error);  // the server's sampling flag stays set until the stop

  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  const std::optional<double> start = X().Position();
  ASSERT_TRUE(start);
  ASSERT_EQ(X().Command(kJog, 0.0, kAbsolute, kJogVelocity), 0);
  error = -1;
  EXPECT_EQ(X().Proxy().StartAxisBuffer(kByName, com::BSTR("X"), 0, 3, kSampledPosition,
                                        kSampledSetPoint, kSampledError, 0, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(
      X().PollUntil([&] { return X().Position().value_or(*start) > *start + 1.0; }, kHangGuard))
      << "X did not rise from " << *start;
  ASSERT_EQ(X().Command(kStop), 0);
  ASSERT_TRUE(X().WaitAtRest(kHangGuard));
  error = -1;
  EXPECT_EQ(X().Proxy().StopAxisBuffer(&error), com::S_OK);
  EXPECT_EQ(error, 0);
  const std::optional<double> stopped = X().Position();
  ASSERT_TRUE(stopped);

  std::vector<double> positions;
  for (int call = 0; call < 1000; ++call) {
    com::VARIANT values;
    int count = -1;
    error = -1;
    ASSERT_EQ(X().Proxy().ReadAxesBuffer(&values, &count, &error), com::S_OK);
    ASSERT_EQ(error, 0);
    if (count == 0) break;
    ASSERT_EQ(count % 3, 0) << "whole samples of three channels";
    const com::SafeArray* array = values.ArrayValue();
    ASSERT_NE(array, nullptr);
    const std::vector<double>* doubles = array->Doubles();
    ASSERT_NE(doubles, nullptr);
    ASSERT_EQ(doubles->size(), static_cast<size_t>(count));
    for (int i = 0; i < count; i += 3) positions.push_back((*doubles)[static_cast<size_t>(i)]);
  }
  ASSERT_GE(positions.size(), 2u);
  EXPECT_GT(positions.back(), positions.front() + 0.5) << "the position rose with the jog";
  // The servo settles a stopped X within a few counts, back and forth.
  for (size_t i = 1; i < positions.size(); ++i) {
    ASSERT_GE(positions[i], positions[i - 1] - kSettleBand) << "sample " << i;
  }
  // Within a count: a settling X may stand one count off its last sample, and the trace's
  // single precision makes that count 1.00005e-3.
  EXPECT_NEAR(positions.back(), *stopped, 1.5e-3) << "the last sample is where X stands";
}

// The pair's five points with XT at 0 and ZT at 90: the arm's base, its elbow and its tip
// three times (no third joint, no tool).
TEST_F(AxisRegistersOnTheBus, ThePairsPointsWithTheSecondJointAtNinety) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_EQ(X().CommandOn("ZT", kMoveKind, 90.0, kAbsolute, kMoveVelocity), 0);
  EXPECT_TRUE(X().PollUntil(
      [&] {
        return X().Register(kBusyRegister, "ZT") == 0.0 &&
               std::fabs(X().Register(kPositionRegister, "ZT").value_or(-1) - 90.0) <= kExact;
      },
      kHangGuard))
      << "ZT at " << X().Register(kPositionRegister, "ZT").value_or(-1);
  const std::optional<double> xt = X().Register(kPositionRegister, "XT");
  ASSERT_TRUE(xt);
  ASSERT_NEAR(*xt, 0.0, kExact);

  com::tagELEMENTS points;
  int error = -1;
  ASSERT_EQ(X().Proxy().GetVirtualAxesPositions(com::BSTR("AT"), com::BSTR("OT"), 0.0, 0, 0,
                                                &points, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  const double expected[10] = {0, 0, 100, 0, 100, 100, 100, 100, 100, 100};
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(points.dElements[i], expected[i], 1e-6) << i;

  error = -1;
  X().Proxy().GetVirtualAxesPositions(com::BSTR("AT"), com::BSTR("XT"), 0.0, 0, 0, &points, &error);
  EXPECT_EQ(error, 2) << "XT is no virtual axis";
}

// Y corrected over X by the file's table (0 -> 0, 100 -> 0.1): once Y is referenced with its
// position valid (option bits 2, persisted, and 12 of code 0, written through register kind
// 12) and X stands at 50, Y's correction of the cycle reads 0.05.
TEST_F(AxisRegistersOnTheBus, YsCorrectionOverXReadsHalfTheTableAtFifty) {
  ASSERT_TRUE(X().ServoOn()) << "servo on";
  ASSERT_EQ(X().Command(kMove, 50.0, kAbsolute, kMoveVelocity), 0);
  ASSERT_TRUE(X().WaitArrived(50.0, kHangGuard)) << "X at " << X().Position().value_or(-1);
  int error = -1;
  ASSERT_EQ(X().Proxy().WriteAxisRegister(kByName, com::BSTR("Y"), 0, kOptionRegister, kPersist,
                                          kReferencedOption, &error),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(X().Write(kOptionRegister, kPositionValidOption, "Y"), 0);
  EXPECT_TRUE(X().PollUntil(
      [&] {
        return std::fabs(X().Register(kCorrectionRegister, "Y").value_or(-1) - 0.05) <= kExact;
      },
      kHangGuard))
      << "Y's correction " << X().Register(kCorrectionRegister, "Y").value_or(-1);
}

// The client that the kill row starts in a process of its own: it jogs X, says so and
// waits to be killed. Skipped unless that row started it.
TEST(ManualAxisJogHolder, JogsXUntilKilled) {
  if (Environment(kHolderVariable) != "1")
    GTEST_SKIP() << "the jogging client of ManualAxisOnTheBus";
  auto proxy = Connect();
  ASSERT_TRUE(proxy);
  AxisClient client(proxy);
  ASSERT_EQ(client.Command(kJog, 0.0, kAbsolute, kJogVelocity), 0);
  std::printf("%s\n", kHolderReady);
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

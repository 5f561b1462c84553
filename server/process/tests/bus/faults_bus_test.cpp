// The server program under faults (run_server_bus_tests.sh, part "faults"): each test starts
// VelomarchSRV itself on the part's bus, on a fresh copy of the sample machine
// (VELOMARCH_MACHINE_SOURCE), and ends it with SIGTERM: clients killed with their calls in
// flight, a stop while a part program runs, callers that wait. The clients that get killed
// are this program again, run as FaultClient.* (VELOMARCH_FAULT_CLIENT names what it does).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_marshal.h"
#include "platform/com/bus_names.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using bus_testing::ReadFile;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;

constexpr int kGpSubSystem = 1;
constexpr int kCncHeads = 2;
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kRunBit = 5;  // OUT_CMD.0: the CNC head's control word, bit 0
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kWaitingCookie = -2;
constexpr int kStartEvenIfRunning = 1951;
constexpr size_t kGlobalImageBytes = 262144;
constexpr const char* kClientVariable = "VELOMARCH_FAULT_CLIENT";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool PollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kHangGuard) {
  const SteadyClock::time_point until = SteadyClock::now() + bound;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string SelfPath() {
  char buffer[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// True once fd has said word (what a child writes before it), within bound. Closes fd.
bool SaysWithin(int fd, const std::string& word, std::chrono::milliseconds bound) {
  std::string said;
  const SteadyClock::time_point until = SteadyClock::now() + bound;
  while (said.find(word) == std::string::npos && SteadyClock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    char chunk[256];
    if (poll(&ready, 1, 100) != 1) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return said.find(word) != std::string::npos;
}

// An object of the server on a bus connection of its own, whose thread serves its replies.
struct RawObject {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> factory;
  std::unique_ptr<sdbus::IProxy> object;
};
RawObject OpenRawObject() {
  RawObject raw;
  raw.connection = sdbus::createSessionBusConnection();
  raw.factory = sdbus::createProxy(*raw.connection, com::bus::kServiceName, com::bus::kFactoryPath);
  sdbus::ObjectPath path;
  raw.factory->callMethod("CreateInstance")
      .onInterface(com::bus::kFactoryInterface)
      .storeResultsTo(path);
  raw.object = sdbus::createProxy(*raw.connection, com::bus::kServiceName, path);
  raw.connection->enterEventLoopAsync();
  return raw;
}

// ExecSubSystemProcess sent raw, its reply not awaited.
void SendStart(sdbus::IProxy& object, int subSystem, const std::string& folder,
               const std::string& name, int mode, int cookie) {
  auto call = object.createMethodCall(com::bus::kInterface, "ExecSubSystemProcess");
  call << int32_t{subSystem} << folder << name << std::string() << int32_t{mode} << int32_t{0};
  com::bus::WriteVariant(call, com::Variant());
  call << int32_t{1} << int32_t{cookie};
  object.callMethod(
      call, [](sdbus::MethodReply&, const sdbus::Error*) {}, 600'000'000);
}

// ExecSubSystemInstruction sent raw; done(error name, or "" for an answer) when it answers.
void SendInstruction(sdbus::IProxy& object, const std::string& line, int cookie,
                     std::function<void(const std::string&)> done) {
  auto call = object.createMethodCall(com::bus::kInterface, "ExecSubSystemInstruction");
  call << int32_t{kGpSubSystem} << line << std::string() << int32_t{0} << int32_t{0};
  com::bus::WriteVariant(call, com::Variant());
  call << int32_t{1} << int32_t{0} << int32_t{cookie};
  object.callMethod(
      call,
      [done = std::move(done)](sdbus::MethodReply&, const sdbus::Error* error) {
        done(error != nullptr ? error->getName() : std::string());
      },
      600'000'000);
}

// A copy of the sample machine with an automation program that waits 300 ms.
class MachineCopy : public bus_testing::MachineCopy {
 public:
  MachineCopy() : bus_testing::MachineCopy("velomarch_faults") {
    std::ofstream(Machine() + "/GP/W.PP", std::ios::binary) << "-TIM/300\r\n-END\r\n";
  }
};

class ServerUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Environment("VELOMARCH_SERVER");
    if (server_.empty() || Environment("VELOMARCH_MACHINE_SOURCE").empty() ||
        !Environment(kClientVariable).empty()) {
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the server and the machine";
    }
  }
  void TearDown() override {
    if (pid_ > 0) StopServer();
  }

  // The server on this bus, on the copy; true once a client reaches it.
  bool StartServer() {
    const std::string err = machine_.Root() + "/server.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    const auto environment =
        bus_testing::EnvironmentWith({{"VELOMARCH_REGISTRY", machine_.Registry()}});
    pid_ = bus_testing::Spawn({server_}, &actions, &environment);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return false;
    return PollUntil([&] {
      std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
      if (com::bus::BusVelomarchProxy::Create(&proxy) != com::S_OK) return false;
      proxy_ = proxy;
      return true;
    });
  }
  // SIGTERM: the exit code (nullopt: a crash or no end).
  std::optional<int> StopServer() {
    if (proxy_) proxy_->Release();
    proxy_.reset();
    kill(pid_, SIGTERM);
    const std::optional<int> code = bus_testing::WaitForExitCode(pid_, kHangGuard);
    pid_ = -1;
    return code;
  }
  std::string ServerErr() const { return ReadFile(machine_.Root() + "/server.err"); }

  bool SwitchServoOn(com::IVelomarch& proxy) {
    return PollUntil([&] {
      int status = 0;
      proxy.GetSystemStatus(&status);
      if ((status & kMachineRunningBit) != 0) return true;
      proxy.SystemCommand(2);
      return false;
    });
  }
  int SetRunBit(com::IVelomarch& proxy, double value) { return SetOutput(proxy, kRunBit, value); }
  static int SetOutput(com::IVelomarch& proxy, int point, double value) {
    int error = -1;
    proxy.WriteIO(2, com::BSTR(""), point, kDigitalOutput, kBit, value, &error);
    return error;
  }
  // A client of its own (this program as FaultClient.*), which says "ready" once it has done
  // what mode says; its pid, or -1.
  pid_t StartClient(const std::string& mode) {
    int out = -1;
    // The client runs its one test whatever shard of the rows this program runs.
    const auto environment = bus_testing::EnvironmentWith({{kClientVariable, mode},
                                                           {"GTEST_TOTAL_SHARDS", std::nullopt},
                                                           {"GTEST_SHARD_INDEX", std::nullopt}});
    const pid_t pid = bus_testing::SpawnWithStdoutPipe({SelfPath(), "--gtest_filter=FaultClient.*"},
                                                       &out, &environment);
    if (pid <= 0) return -1;
    if (!SaysWithin(out, "ready", kHangGuard)) {
      kill(pid, SIGKILL);
      (void)bus_testing::WaitForExitCode(pid, kHangGuard);
      return -1;
    }
    return pid;
  }
  static void KillClient(pid_t pid) {
    kill(pid, SIGKILL);
    (void)bus_testing::WaitForExitCode(pid, kHangGuard);
  }
  // The server started, the machine on (X's servo on ended too: a move before that is an
  // anomaly), the CNC head's run bit set and a sink advised.
  bool StartWithCncHeadReady(std::shared_ptr<RecordingSink>* sink, uint32_t* cookie) {
    if (!StartServer() || !SwitchServoOn(*proxy_) || SetRunBit(*proxy_, 1.0) != 0) return false;
    constexpr int kStatusRegister = 12, kServoOnEnded = 0x400;
    if (!PollUntil([&] {
          double status = 0.0;
          int failed = -1;
          proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kStatusRegister, &status, &failed);
          return failed == 0 && (static_cast<int>(status) & kServoOnEnded) != 0;
        })) {
      return false;
    }
    *sink = std::make_shared<RecordingSink>();
    return proxy_->Advise(*sink, cookie) == com::S_OK;
  }
  // FIRST.PRG runs X to 150, NEXT.PRG back to 10; then the head ready as above.
  bool StartWithFirstAndNext(std::shared_ptr<RecordingSink>* sink, uint32_t* cookie) {
    std::ofstream(machine_.Machine() + "/CNC/FIRST.PRG", std::ios::binary)
        << "N10 G1 X150 F3000\r\nM30\r\n";
    std::ofstream(machine_.Machine() + "/CNC/NEXT.PRG", std::ios::binary)
        << "N10 G1 X10 F3000\r\nM30\r\n";
    return StartWithCncHeadReady(sink, cookie);
  }
  // A CNC program of C:\CNC\ started for the sink of cookie (key 7); the start's error.
  int StartCnc(const char* name, uint32_t cookie) {
    com::VARIANT none;
    int error = -1;
    proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(name), com::BSTR(""),
                                 0, 0, &none, 7, &error, static_cast<int>(cookie));
    return error;
  }
  std::optional<double> X() {
    double value = 0.0;
    int failed = -1;
    if (proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, 1, &value, &failed) != com::S_OK ||
        failed != 0) {
      return std::nullopt;
    }
    return value;
  }
  void ExpectNoSanitizerReport() {
    const std::string err = ServerErr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  std::string server_;
  MachineCopy machine_;
  pid_t pid_ = -1;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

// What a killed client does before it says "ready" and waits to be killed.
TEST(FaultClient, DoesWhatItIsToldThenWaits) {
  const std::string mode = Environment(kClientVariable);
  if (mode.empty()) GTEST_SKIP() << "a client of ServerUnderFaults";
  RawObject raw = OpenRawObject();
  sdbus::IProxy* object = raw.object.get();
  if (mode == "starts") {
    // 20 starts of an automation program whose caller waits for its end.
    for (int i = 0; i < 20; ++i) {
      SendStart(*object, kGpSubSystem, "C:\\GP\\", "W.PP", kStartEvenIfRunning, kWaitingCookie);
    }
  } else if (mode == "demo") {
    SendStart(*object, kCncHeads, "C:\\CNC\\", "DEMO.PRG", 0, -1);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A client killed with 20 calls in flight: their replies are dropped, the server answers the
// next client, and ends in order.
TEST_F(ServerUnderFaults, AClientKilledWithItsCallsInFlightLeavesTheServerServing) {
  ASSERT_TRUE(StartServer()) << ServerErr();
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t client = StartClient("starts");
    ASSERT_GT(client, 0) << "round " << round;
    KillClient(client);
    int status = 0;
    ASSERT_EQ(proxy_->GetSystemStatus(&status), com::S_OK) << "round " << round << ServerErr();
  }
  // The killed clients' programs end; nothing of theirs stays.
  EXPECT_TRUE(PollUntil([&] {
    int count = -1, error = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(kGpSubSystem, &count, &list, &error);
    return count == 0;
  }));
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  ExpectNoSanitizerReport();
}

// SIGTERM 1-3 s into DEMO.PRG, its client killed first or not: the server stops the heads,
// joins what reads them, writes the globals whole and exits 0. 27 rounds, one server each, so
// that the rounds can be shared out among buses that run side by side (gtest's shards).
class ServerUnderSigterm : public ServerUnderFaults, public ::testing::WithParamInterface<int> {};

TEST_P(ServerUnderSigterm, ASigtermWhileAPartProgramRunsEndsTheServerInOrder) {
  const int round = GetParam();
  const bool killClientFirst = round % 2 == 1;
  ASSERT_TRUE(StartServer()) << ServerErr();
  ASSERT_TRUE(SwitchServoOn(*proxy_));
  ASSERT_EQ(SetRunBit(*proxy_, 1.0), 0);
  const pid_t client = StartClient("demo");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(PollUntil([&] {
    int count = -1, error = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(kCncHeads, &count, &list, &error);
    return count == 1;
  })) << "DEMO.PRG did not start";
  // 1.0 to 3.0 s in nine steps; with the kill's two cases every pair comes once in 18 rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 250 * (round % 9)));
  if (killClientFirst) KillClient(client);
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  if (!killClientFirst) KillClient(client);
  EXPECT_EQ(ReadFile(machine_.Globals()).size(), kGlobalImageBytes);
  ExpectNoSanitizerReport();
}

INSTANTIATE_TEST_SUITE_P(Rounds, ServerUnderSigterm, ::testing::Range(0, 27));

// 64 calls that wait for their instruction's end from one connection, a 65th of it answered
// busy: meanwhile another client reads the status and stops X at once, and the waits end
// when their condition holds.
TEST_F(ServerUnderFaults, SixtyFourWaitingCallsLeaveTheOtherClientsServed) {
  constexpr int kWaits = 64;
  constexpr int kControlOutput = 2;  // OUT_CTRL
  constexpr int kByName = 1, kStop = 2;
  ASSERT_TRUE(StartServer()) << ServerErr();
  ASSERT_TRUE(SwitchServoOn(*proxy_));
  RawObject raw = OpenRawObject();
  std::atomic<int> ended{0}, failed{0};
  for (int i = 0; i < kWaits; ++i) {
    SendInstruction(*raw.object, "-WDI/OUT_CTRL,1", kWaitingCookie, [&](const std::string& error) {
      if (!error.empty()) failed.fetch_add(1);
      ended.fetch_add(1);
    });
  }
  // The connection's calls arrive in order: the busy answer says the 64 are in.
  std::promise<std::string> busy;
  SendInstruction(*raw.object, "-WDI/OUT_CTRL,1", kWaitingCookie,
                  [&](const std::string& error) { busy.set_value(error); });
  std::future<std::string> answer = busy.get_future();
  ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(answer.get(), com::bus::kBusy);
  EXPECT_EQ(ended.load(), 0) << "the waits ended before OUT_CTRL was set";

  // Another client, while they wait: a hung call would wait for the bus's own 25 s.
  const SteadyClock::time_point asked = SteadyClock::now();
  int status = 0, error = -1;
  EXPECT_EQ(proxy_->GetSystemStatus(&status), com::S_OK);
  EXPECT_EQ(
      proxy_->SendCommandAxis(kByName, com::BSTR("X"), 0, kStop, 0.0, 0, 0.0, 0.0, 0.0, &error),
      com::S_OK);
  EXPECT_EQ(error, 0);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
  std::printf("status and stop of X answered in %lld ms beside %d waiting calls\n",
              static_cast<long long>(took.count()), kWaits);
  EXPECT_LT(took, std::chrono::milliseconds(10000));

  ASSERT_EQ(SetOutput(*proxy_, kControlOutput, 1.0), 0);
  EXPECT_TRUE(PollUntil([&] { return ended.load() == kWaits; }))
      << ended.load() << " of " << kWaits << " waits ended";
  EXPECT_EQ(failed.load(), 0);
  raw.object.reset();
  raw.factory.reset();
  raw.connection.reset();
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  ExpectNoSanitizerReport();
}

// A single wait instruction whose time runs out ends as it does in a program: the waiting
// caller gets its answer, an asynchronous one its completion.
TEST_F(ServerUnderFaults, ASingleWaitInstructionWhoseTimeRunsOutEnds) {
  ASSERT_TRUE(StartServer()) << ServerErr();
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  // OUT_CTRL stays 0: the wait for 1 runs out after 300 ms (no program holds its label).
  const com::BSTR line("-WDI/OUT_CTRL,1:300,FAIL");
  std::promise<int> answered;
  std::thread waiting([&] {
    com::VARIANT none;
    int error = -1;
    proxy_->ExecSubSystemInstruction(kGpSubSystem, line, com::BSTR(""), 0, 0, &none, 1, 0, &error,
                                     kWaitingCookie);
    answered.set_value(error);
  });
  std::future<int> answer = answered.get_future();
  const bool ended = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the waiting caller got no answer";
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemInstruction(kGpSubSystem, line, com::BSTR(""), 0, 0, &none, 1, 5,
                                             &error, static_cast<int>(cookie)),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(PollUntil(
      [&] {
        for (const std::string& e : sink->Events()) {
          if (e.rfind("OnCompleteCommand(ExecSubSystemInstruction,", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << "no completion: " << ::testing::PrintToString(sink->Events()) << "\n"
      << ReadFile(machine_.EventLog());
  if (!ended) StopServer();  // lets the waiting caller go
  waiting.join();
}

// After a kill the head takes the next program as it took the first.
TEST_F(ServerUnderFaults, AfterAKillTheNextCncProgramRunsToItsEnd) {
  std::ofstream(machine_.Machine() + "/CNC/KILL.PRG", std::ios::binary)
      << "N10 G1 X150 F3000\r\nM30\r\n";
  std::ofstream(machine_.Machine() + "/CNC/NEXT.PRG", std::ios::binary)
      << "N10 G1 X10 F3000\r\nM30\r\n";
  ASSERT_TRUE(StartServer()) << ServerErr();
  ASSERT_TRUE(SwitchServoOn(*proxy_));
  ASSERT_EQ(SetRunBit(*proxy_, 1.0), 0);
  const auto x = [&] { return X(); };
  ASSERT_TRUE(bus_testing::WaitSettled(x, 0.0025, std::chrono::milliseconds(50), kHangGuard));
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const auto completions = [&] {
    size_t n = 0;
    for (const std::string& e : sink->Events()) n += e.rfind("OnCompleteCommand(", 0) == 0;
    return n;
  };
  const auto start = [&](const char* name) {
    com::VARIANT none;
    int error = -1;
    proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(name), com::BSTR(""),
                                 0, 0, &none, 3, &error, static_cast<int>(cookie));
    return error;
  };
  ASSERT_EQ(start("KILL.PRG"), 0);
  ASSERT_TRUE(PollUntil([&] { return x().value_or(0.0) > 5.0; })) << "KILL.PRG does not move X";
  int error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("KILL.PRG"),
                                         &error),
            com::S_OK);
  ASSERT_TRUE(PollUntil([&] { return completions() == 1; }));
  ASSERT_TRUE(bus_testing::WaitSettled(x, 0.0025, std::chrono::milliseconds(50), kHangGuard));
  ASSERT_EQ(start("NEXT.PRG"), 0);
  EXPECT_TRUE(PollUntil([&] { return completions() == 2; })) << "NEXT.PRG did not end";
  EXPECT_TRUE(PollUntil([&] { return std::fabs(x().value_or(-1.0) - 10.0) <= 0.05; }))
      << "X at " << x().value_or(-1.0) << "\n"
      << ReadFile(machine_.EventLog());
}

// A CNC program held on its way (HOLD to its head) and then ended, by the reset or by the
// shutdown: its completion comes, the server ends in order and frees what the channel held.
TEST_F(ServerUnderFaults, AHeldCncProgramEndsInOrder) {
  constexpr int kHeadZero = 0;  // SubSystemCommand's number of CNC head 0
  std::ofstream(machine_.Machine() + "/CNC/HELD.PRG", std::ios::binary)
      << "N10 G1 X150 F3000\r\nM30\r\n";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "the reset" : "the shutdown");
    std::shared_ptr<RecordingSink> sink;
    uint32_t cookie = 0;
    ASSERT_TRUE(StartWithCncHeadReady(&sink, &cookie)) << ServerErr();
    const auto x = [&] { return X(); };
    com::VARIANT none;
    int error = -1;
    ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("HELD.PRG"),
                                           com::BSTR(""), 0, 0, &none, 3, &error,
                                           static_cast<int>(cookie)),
              com::S_OK);
    ASSERT_EQ(error, 0);
    const double from = x().value_or(0.0);
    ASSERT_TRUE(
        PollUntil([&] { return x().value_or(from) > from + 5.0; }, std::chrono::seconds(30)))
        << "HELD.PRG does not move X from " << from << "\n"
        << ReadFile(machine_.EventLog());
    int answer = -1;
    com::VARIANT parameters;
    ASSERT_EQ(proxy_->SubSystemCommand(kHeadZero, com::BSTR("HOLD"), com::BSTR(""), 0, &parameters,
                                       &answer),
              com::S_OK);
    ASSERT_EQ(answer, 0);
    ASSERT_TRUE(bus_testing::WaitSettled(x, 0.0025, std::chrono::milliseconds(200), kHangGuard))
        << "X does not stop";
    const auto ended = [&] {
      for (const std::string& e : sink->Events()) {
        if (e.rfind("OnCompleteCommand(ExecSubSystemProcess,", 0) == 0) return true;
      }
      return false;
    };
    EXPECT_FALSE(ended()) << "held, not ended";
    if (reset) {
      EXPECT_EQ(proxy_->SystemCommand(3), com::S_OK);
      EXPECT_TRUE(PollUntil(ended)) << "the reset did not end HELD.PRG";
      int count = -1;
      com::VARIANT list;
      proxy_->GetSubSystemRunningProcesses(kCncHeads, &count, &list, &error);
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(StopServer(), 0) << ServerErr();
    EXPECT_EQ(ReadFile(machine_.Globals()).size(), kGlobalImageBytes);
    ExpectNoSanitizerReport();
  }
}

// A reset after a hold, the machine's (to sub-system 1) or head 0's, leaves the head ready:
// the next program, started as soon as the reset has answered, runs to its end as on a fresh
// start.
TEST_F(ServerUnderFaults, AResetAfterAHoldLeavesTheHeadReady) {
  std::ofstream(machine_.Machine() + "/CNC/HELD.PRG", std::ios::binary)
      << "N10 G1 X150 F3000\r\nM30\r\n";
  constexpr int kHeadZero = 0;  // SubSystemCommand's number of CNC head 0
  for (const int held : {kGpSubSystem, kHeadZero}) {
    SCOPED_TRACE(held == kHeadZero ? "HOLD to head 0" : "HOLD to the machine");
    std::shared_ptr<RecordingSink> sink;
    uint32_t cookie = 0;
    ASSERT_TRUE(StartWithCncHeadReady(&sink, &cookie)) << ServerErr();
    const auto x = [&] { return X(); };
    const auto completions = [&] {
      std::vector<std::string> ended;
      for (const std::string& e : sink->Events()) {
        if (e.rfind("OnCompleteCommand(ExecSubSystemProcess,", 0) == 0) ended.push_back(e);
      }
      return ended;
    };
    const auto start = [&](const char* name) {
      com::VARIANT none;
      int error = -1;
      proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(name),
                                   com::BSTR(""), 0, 0, &none, 7, &error, static_cast<int>(cookie));
      return error;
    };
    ASSERT_EQ(start("HELD.PRG"), 0);
    const double from = x().value_or(0.0);
    ASSERT_TRUE(
        PollUntil([&] { return x().value_or(from) > from + 5.0; }, std::chrono::seconds(30)))
        << "HELD.PRG does not move X\n"
        << ReadFile(machine_.EventLog());
    int answer = -1;
    com::VARIANT parameters;
    ASSERT_EQ(
        proxy_->SubSystemCommand(held, com::BSTR("HOLD"), com::BSTR(""), 0, &parameters, &answer),
        com::S_OK);
    ASSERT_TRUE(bus_testing::WaitSettled(x, 0.0025, std::chrono::milliseconds(200), kHangGuard))
        << "X does not stop";
    EXPECT_EQ(proxy_->SystemCommand(3), com::S_OK);
    ASSERT_EQ(start("DEMO.PRG"), 0) << "started at the reset's answer";
    ASSERT_TRUE(PollUntil([&] { return !completions().empty(); }))
        << "the reset did not end HELD.PRG";
    EXPECT_TRUE(PollUntil([&] { return completions().size() == 2; }, std::chrono::seconds(60)))
        << "DEMO.PRG did not end, X at " << x().value_or(-1.0) << "\n"
        << ReadFile(machine_.EventLog());
    if (const std::vector<std::string> ended = completions(); ended.size() == 2) {
      const std::string& demo = ended[1];
      EXPECT_EQ(demo.substr(demo.rfind(",7,0,") + 5), "i:0)") << demo;
      EXPECT_TRUE(PollUntil([&] { return std::fabs(x().value_or(-1.0) - 20.0) <= 0.05; }))
          << "X at " << x().value_or(-1.0);
    }
    EXPECT_EQ(start("HELD.PRG"), 0) << "the head takes a start after DEMO.PRG";
    EXPECT_EQ(StopServer(), 0) << ServerErr();
    ExpectNoSanitizerReport();
    if (HasFailure()) break;
  }
}

// A program started as soon as a reset during another one has answered holds and resumes as
// any other: the motion handles the reset's machine stop freed are not its own.
TEST_F(ServerUnderFaults, AProgramStartedRightAfterAResetAcceptsItsHold) {
  std::shared_ptr<RecordingSink> sink;
  uint32_t cookie = 0;
  ASSERT_TRUE(StartWithFirstAndNext(&sink, &cookie)) << ServerErr();
  const auto x = [&] { return X(); };
  const auto start = [&](const char* name) { return StartCnc(name, cookie); };
  const auto headCommand = [&](const char* word) {  // to CNC head 0
    int answer = -1;
    com::VARIANT parameters;
    EXPECT_EQ(proxy_->SubSystemCommand(0, com::BSTR(word), com::BSTR(""), 0, &parameters, &answer),
              com::S_OK);
  };
  ASSERT_EQ(start("FIRST.PRG"), 0);
  const double from = x().value_or(0.0);
  ASSERT_TRUE(PollUntil([&] { return x().value_or(from) > from + 20.0; }, std::chrono::seconds(30)))
      << "FIRST.PRG does not move X";
  EXPECT_EQ(proxy_->SystemCommand(3), com::S_OK);
  ASSERT_EQ(start("NEXT.PRG"), 0) << "started at the reset's answer";
  const double stopped = x().value_or(from);
  ASSERT_TRUE(
      PollUntil([&] { return x().value_or(stopped) < stopped - 5.0; }, std::chrono::seconds(30)))
      << "NEXT.PRG does not move X back, X at " << x().value_or(-1.0);
  headCommand("HOLD");
  ASSERT_TRUE(bus_testing::WaitSettled(x, 0.0025, std::chrono::milliseconds(200), kHangGuard))
      << "X does not stop";
  EXPECT_GT(x().value_or(0.0), 10.0 + 1.0) << "the hold did not hold NEXT.PRG";
  headCommand("CYCLESTART");
  EXPECT_TRUE(PollUntil([&] { return std::fabs(x().value_or(-1.0) - 10.0) <= 0.05; }))
      << "X at " << x().value_or(-1.0) << "\n"
      << ReadFile(machine_.EventLog());
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  ExpectNoSanitizerReport();
}

// A program started while another client's reset still stops the machine (an axis command is
// answered "stop pending" then) waits for that stop's end and then runs: the stop's end frees
// every motion handle, and one opened before it would lose its motion for good.
TEST_F(ServerUnderFaults, AProgramStartedWhileAResetStopsTheMachineRunsAfterTheStop) {
  constexpr int kByName = 1, kStop = 2, kStopPending = 6;
  std::shared_ptr<RecordingSink> sink;
  uint32_t cookie = 0;
  ASSERT_TRUE(StartWithFirstAndNext(&sink, &cookie)) << ServerErr();
  std::shared_ptr<com::bus::BusVelomarchProxy> other;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&other), com::S_OK);
  const auto start = [&](const char* name) { return StartCnc(name, cookie); };
  // Once a round's start has met the stop still running (it is the reset, not the start, that
  // decides whether the core's stop lasts long enough to be seen).
  bool metTheStop = false;
  for (int round = 0; round < 5 && !metTheStop && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(start("FIRST.PRG"), 0);
    const double from = X().value_or(0.0);
    ASSERT_TRUE(
        PollUntil([&] { return X().value_or(from) > from + 20.0; }, std::chrono::seconds(30)))
        << "FIRST.PRG does not move X";
    std::atomic<bool> answered{false};
    std::thread reset([&] {
      EXPECT_EQ(other->SystemCommand(3), com::S_OK);
      answered = true;
    });
    const auto stopPending = [&] {
      int error = -1;
      // The stop of an idle axis of another head: refused while a machine stop waits.
      proxy_->SendCommandAxis(kByName, com::BSTR("XT"), 0, kStop, 0.0, 0, 0.0, 0.0, 0.0, &error);
      return error == kStopPending;
    };
    ASSERT_TRUE(PollUntil([&] { return answered.load() || stopPending(); }));
    metTheStop = !answered.load();
    if (metTheStop) {
      ASSERT_EQ(start("NEXT.PRG"), 0);
      EXPECT_TRUE(PollUntil([&] { return std::fabs(X().value_or(-1.0) - 10.0) <= 0.05; }))
          << "NEXT.PRG lost its motion to the stop, X at " << X().value_or(-1.0) << "\n"
          << ReadFile(machine_.EventLog());
    }
    reset.join();
  }
  EXPECT_TRUE(metTheStop) << "no start met the reset's stop";
  other.reset();
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  ExpectNoSanitizerReport();
}

// A failed program's completion is told from a good one's: the 16-bit integer it carries is
// 0 after M30, non-zero after an error (the reason in the event log).
TEST_F(ServerUnderFaults, AFailedProgramsCompletionIsToldFromAGoodOnes) {
  struct Case {
    const char* name;
    std::string text;
    bool good;
  };
  const std::vector<Case> cases = {
      {"GOOD.PRG", "N10 G1 X10 F3000\r\nM30\r\n", true},
      {"BINARY.PRG",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\x03\0>\0\x01\0\x90\xff\x07",
                   19),
       false},
      {"BADLINE.PRG", "N10 G1 X10 F3000\r\nN20 G1 X#?!\r\nM30\r\n", false},
      {"AGAIN.PRG", "N10 G1 X20 F3000\r\nM30\r\n", true},
  };
  for (const Case& c : cases) {
    std::ofstream(machine_.Machine() + "/CNC/" + c.name, std::ios::binary) << c.text;
  }
  std::shared_ptr<RecordingSink> sink;
  uint32_t cookie = 0;
  ASSERT_TRUE(StartWithCncHeadReady(&sink, &cookie)) << ServerErr();
  for (const Case& c : cases) {
    const size_t before = sink->Events().size();
    com::VARIANT none;
    int error = -1;
    ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(c.name),
                                           com::BSTR(""), 0, 0, &none, 7, &error,
                                           static_cast<int>(cookie)),
              com::S_OK)
        << c.name;
    ASSERT_EQ(error, 0) << c.name;
    std::string completion;
    ASSERT_TRUE(PollUntil([&] {
      const std::vector<std::string> events = sink->Events();
      for (size_t i = before; i < events.size(); ++i) {
        if (events[i].rfind("OnCompleteCommand(ExecSubSystemProcess,", 0) == 0) {
          completion = events[i];
          return true;
        }
      }
      return false;
    })) << c.name
        << " did not end";
    // (message, handle, key 7, count 0, the 16-bit integer)
    const std::string told = completion.substr(completion.rfind(",7,0,") + 5);
    if (c.good) {
      EXPECT_EQ(told, "i:0)") << c.name << ": " << completion;
    } else {
      EXPECT_NE(told, "i:0)") << c.name << ": " << completion;
      EXPECT_EQ(told.rfind("i:", 0), 0u) << c.name << ": " << completion;
    }
  }
  const std::string log = ReadFile(machine_.EventLog());
  for (const Case& c : cases) {
    EXPECT_EQ(log.find(c.name) != std::string::npos, !c.good) << c.name << "\n" << log;
  }
  EXPECT_EQ(StopServer(), 0) << ServerErr();
  ExpectNoSanitizerReport();
}

// 2000 calls of 100 kB from one connection, all in flight at once (the bound raised to let
// them): once they are answered, the server's resident memory is back near its start. Only a
// server on the C library's allocator shows it; a sanitizer's quarantine keeps what is freed,
// so the row runs when the part is given the release server (docs/bus-faults.md).
TEST_F(ServerUnderFaults, ABurstOfLargeCallsLeavesTheResidentMemoryAsItWas) {
  if (bus_testing::BuiltWithAddressSanitizer(server_)) {
    GTEST_SKIP() << "the server is sanitized: its allocator keeps what is freed";
  }
  constexpr int kCalls = 2000;
  constexpr size_t kArgumentBytes = 100 * 1000;
  constexpr long kKeptKb = 50 * 1024;
  {
    const std::string registry = ReadFile(machine_.Registry());
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV]\n";
    const size_t at = registry.find(key);
    ASSERT_NE(at, std::string::npos);
    std::ofstream(machine_.Registry(), std::ios::binary | std::ios::trunc)
        << registry.substr(0, at + key.size()) << "\"MaxCallsInFlight\"=dword:00001000\n"
        << registry.substr(at + key.size());
  }
  ASSERT_TRUE(StartServer()) << ServerErr();
  int status = 0;
  ASSERT_EQ(proxy_->GetSystemStatus(&status), com::S_OK);
  const long beforeKb = bus_testing::ResidentKb(pid_);
  ASSERT_GT(beforeKb, 0);

  RawObject raw = OpenRawObject();
  sdbus::IProxy* object = raw.object.get();
  std::atomic<int> answered{0}, failed{0};
  const std::string name(kArgumentBytes, 'A');  // a registry name the sub-system has not
  for (int i = 0; i < kCalls; ++i) {
    auto call = object->createMethodCall(com::bus::kInterface, "GetSubSystemRegistry");
    call << int32_t{kGpSubSystem} << name << int32_t{1} << int32_t{1};
    object->callMethod(
        call,
        [&](sdbus::MethodReply&, const sdbus::Error* error) {
          if (error != nullptr) failed.fetch_add(1);
          answered.fetch_add(1);
        },
        600'000'000);
  }
  long peakKb = beforeKb;
  ASSERT_TRUE(PollUntil([&] {
    peakKb = std::max(peakKb, bus_testing::ResidentKb(pid_));
    return answered.load() == kCalls;
  })) << answered.load()
      << " of " << kCalls << " answered";
  EXPECT_EQ(failed.load(), 0) << "the bound let them all in";
  long afterKb = 0;
  const bool back = PollUntil(
      [&] {
        afterKb = bus_testing::ResidentKb(pid_);
        return afterKb <= beforeKb + kKeptKb;
      },
      std::chrono::seconds(30));
  std::printf("resident: %ld kB before, %ld kB at the peak seen, %ld kB after: ratio %.2f\n",
              beforeKb, peakKb, afterKb, static_cast<double>(afterKb) / beforeKb);
  EXPECT_TRUE(back) << afterKb << " kB after the burst, " << beforeKb << " kB before";
  raw.object.reset();
  raw.factory.reset();
  raw.connection.reset();
  EXPECT_EQ(StopServer(), 0) << ServerErr();
}

// A sistema.txt cut in half, or at the line end before the lathe head (the lathe and drilling
// heads gone whole): the start-up names what is gone, on stderr and in the event log, and keeps
// the cut file's content in sistema.txt.bak before the defaults complete it.
TEST_F(ServerUnderFaults, ACutSistemaIsNamedAndKeptInItsBackup) {
  const std::string sistema = machine_.Machine() + "/sistema.txt";
  const std::string whole = ReadFile(sistema);
  std::string half = whole.substr(0, whole.size() / 2);
  while (!half.empty() && (half.back() == '\n' || half.back() == '\r')) half.pop_back();
  const size_t lathe = whole.find("\n[AbbinamentoAssiTesteTORNIO]");
  ASSERT_NE(lathe, std::string::npos);
  struct Cut {
    const char* what;
    std::string text;
    const char* said;
  };
  const Cut cuts[] = {
      {"in half", half, "cut short"},
      {"before the lathe head", whole.substr(0, lathe + 1),
       "no section [ParametriGenerali], [ParametriCNC], [ParametriTORNIO], [ParametriForatrice]"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    std::ofstream(sistema, std::ios::binary | std::ios::trunc) << cut.text;
    ASSERT_TRUE(StartServer()) << ServerErr();
    EXPECT_NE(ServerErr().find(cut.said), std::string::npos) << ServerErr();
    EXPECT_NE(ReadFile(machine_.EventLog()).find(cut.said), std::string::npos);
    EXPECT_EQ(ReadFile(sistema + ".bak"), cut.text);
    EXPECT_NE(ReadFile(sistema), cut.text) << "the defaults completed it";
    EXPECT_EQ(StopServer(), 0) << ServerErr();
  }
}

}  // namespace

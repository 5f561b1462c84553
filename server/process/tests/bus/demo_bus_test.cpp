// The sample machine's demo programs on the server program (run_server_bus_tests.sh, part
// "demo": a fresh copy of machine/ named in VELOMARCH_DEMO_MACHINE, the real core on the 1 ms
// timer, no neighbour fake): the PLC program makes OUT_CTRL follow X's home cam, and the
// automation program moves X off the cam and back, waits for OUT_CTRL each time, and saves
// the globals; the lathe head runs SHAFT.PRG after its companion to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;

// Starts the demo programs as a bus client would and judges them by what they leave behind: a
// global, the saved image of the globals, an output and axis positions. Each test advises a sink,
// gets the machine on, waits until an axis rests, starts its program with the sink's cookie and
// waits for the completion event before it reads results. Positions are still polled after the
// completion, since the servo may be closing the last distance. Both tests work on the same
// machine folder, each through a proxy of its own.
constexpr int kGpSubSystem = 1;
constexpr int kPlcSubSystem = 3;
constexpr int kLatheSubSystem = 4;
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kByName = 1;
constexpr int kPositionRegister = 1;
constexpr int kOutCtrl = 2;
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kNotifyKey = 41;
// The image holds the globals as doubles from G0 on, so G100 begins at byte 800.
constexpr size_t kG100 = 100 * sizeof(double);
// How far from its target an axis may stand and still count as there. It is twenty times
// kRestBand, which only tells that an axis no longer moves, wherever it is.
constexpr double kWindow = 0.05;
constexpr double kRestBand = 0.0025;  // a few counts of X's STEP
constexpr std::chrono::milliseconds kRestSpan(50);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A condition may also act, such as repeating a command, and then does so about every 2 ms until
// it holds.
bool PollUntil(const std::function<bool()>& condition) {
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(DemoProgramsOnTheBus, TheGpProgramMovesXAndWaitsForThePlcsOutput) {
  const std::string machine = Environment("VELOMARCH_DEMO_MACHINE");
  if (machine.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy), com::S_OK);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy->Advise(sink, &cookie), com::S_OK);

  com::VARIANT none;
  int error = -1;
  // Started before the automation program, which waits for OUT_CTRL: without the PLC program
  // driving that output, its waits would not be met.
  ASSERT_EQ(
      proxy->ExecSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"), com::BSTR("DEMO.AWL"),
                                  com::BSTR(""), 0, 0, &none, 0, &error, static_cast<int>(cookie)),
      com::S_OK);
  ASSERT_EQ(error, 0) << "the PLC program did not start";
  ASSERT_TRUE(PollUntil([&] {
    proxy->SystemCommand(2);
    // Starts at 0, so a status call that fills in nothing counts as a machine still off and the
    // loop goes on.
    int status = 0;
    proxy->GetSystemStatus(&status);
    return (status & kMachineRunningBit) != 0;
  })) << "the machine did not come on";
  // A move asked while the axes still come up to the servo level is lost: X settled first.
  const auto x = [&]() -> std::optional<double> {
    double value = 0.0;
    int failed = -1;
    if (proxy->ReadAxisRegister(kByName, com::BSTR("X"), 0, kPositionRegister, &value, &failed) !=
            com::S_OK ||
        failed != 0) {
      // A failed read must not pass for 0.0, which is a real position of X; WaitSettled begins its
      // span again on it.
      return std::nullopt;
    }
    return value;
  };
  ASSERT_TRUE(bus_testing::WaitSettled(x, kRestBand, kRestSpan, kHangGuard)) << "X never settled";

  // Set back to -1 before the call, so an error left unwritten fails the check instead of passing
  // on the 0 of the previous start.
  error = -1;
  ASSERT_EQ(proxy->ExecSubSystemProcess(kGpSubSystem, com::BSTR("C:\\GP\\"), com::BSTR("DEMO.PP"),
                                        com::BSTR(""), 0, 0, &none, kNotifyKey, &error,
                                        static_cast<int>(cookie)),
            com::S_OK);
  ASSERT_EQ(error, 0) << "the automation program did not start";
  // The PLC program keeps running, so the first event expected is the end of DEMO.PP.
  ASSERT_TRUE(sink->WaitForCount(1, kHangGuard)) << "no completion";
  EXPECT_EQ(sink->Events()[0].rfind("OnCompleteCommand(ExecSubSystemProcess,", 0), 0u)
      << sink->Events()[0];

  int count = 0;
  com::VARIANT values;
  error = -1;
  ASSERT_EQ(proxy->GetSubSystemRegistry(kGpSubSystem, com::BSTR("GLOBAL"), 100, 100, &count,
                                        &values, &error),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // These assertions stop the test before a missing or empty array is dereferenced below.
  ASSERT_TRUE(values.IsArray() && values.ArrayValue() != nullptr);
  const std::vector<double>* read = values.ArrayValue()->Doubles();
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), 2.0) << "G100: -1 is the FAIL label, 0 or 1 a wait that never ended";

  const std::string image = bus_testing::ReadFile(machine + "/globali.zet");
  // G100 takes bytes 800 to 807. An image shorter than 808 bytes leaves saved at 0.0, so the check
  // fails without a read past the end. The server is still running here, so the value cannot come
  // from the save it makes when it stops.
  double saved = 0.0;
  if (image.size() >= kG100 + sizeof(double))
    std::memcpy(&saved, image.data() + kG100, sizeof saved);
  EXPECT_EQ(saved, 2.0) << "SGL";

  double out = -1.0;
  error = -1;
  ASSERT_EQ(proxy->ReadIO(2, com::BSTR(""), kOutCtrl, kDigitalOutput, kBit, &out, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(out, 1.0) << "OUT_CTRL follows the closed cam";
  // The servo brings X into its window after the move's command has ended.
  EXPECT_TRUE(PollUntil([&] { return std::fabs(x().value_or(-1.0)) <= kWindow; }))
      << "X at " << x().value_or(-1.0);

  // A program that fails leaves its name in the event log, so a run without errors has no DEMO
  // there.
  const std::string log = bus_testing::ReadFile(machine + "/VosError.txt");
  EXPECT_EQ(log.find("DEMO"), std::string::npos) << log;
  EXPECT_EQ(log.find("/*"), std::string::npos) << log;

  error = -1;
  // DEMO.AWL does not end by itself in this test; killed here, it no longer drives the output for
  // what runs next on this server.
  EXPECT_EQ(proxy->KillSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"),
                                        com::BSTR("DEMO.AWL"), &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(proxy->Unadvise(cookie), com::S_OK);
  proxy->Release();
}

// SHAFT.PRG on the sample machine's lathe head (XT, ZT; X a diameter), after its companion.
TEST(DemoProgramsOnTheBus, TheLatheRunsShaftToItsEnd) {
  const std::string machine = Environment("VELOMARCH_DEMO_MACHINE");
  if (machine.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy), com::S_OK);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy->Advise(sink, &cookie), com::S_OK);
  // The status is read first and the command sent only while the machine is off, because an
  // earlier test may have left it on and the core refuses a second servo on.
  ASSERT_TRUE(PollUntil([&] {
    int status = 0;
    proxy->GetSystemStatus(&status);
    if ((status & kMachineRunningBit) != 0) return true;
    proxy->SystemCommand(2);
    return false;
  })) << "the machine did not come on";
  const auto axis = [&](const char* name) -> std::optional<double> {
    double value = 0.0;
    int failed = -1;
    if (proxy->ReadAxisRegister(kByName, com::BSTR(name), 0, kPositionRegister, &value, &failed) !=
            com::S_OK ||
        failed != 0) {
      return std::nullopt;
    }
    return value;
  };
  ASSERT_TRUE(
      bus_testing::WaitSettled([&] { return axis("XT"); }, kRestBand, kRestSpan, kHangGuard))
      << "XT never settled";
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy->ExecSubSystemProcess(kLatheSubSystem, com::BSTR("C:\\TORNIO\\"),
                                        com::BSTR("SHAFT.PRG"), com::BSTR(""), 0, 0, &none, 7,
                                        &error, static_cast<int>(cookie)),
            com::S_OK);
  ASSERT_EQ(error, 0) << "the lathe program did not start";
  // Looks through all the events, so one of another kind that comes earlier does no harm.
  ASSERT_TRUE(PollUntil([&] {
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(ExecSubSystemProcess,", 0) == 0) return true;
    }
    return false;
  })) << "no completion";
  // A program that stops on an error completes too, so it is the end position that shows SHAFT.PRG
  // ran through: XT at 20 and ZT at -20, both in the same round. Adding 20 to ZT gives its
  // distance from -20; a failed read, taken as -1, is 21 and 19 away.
  EXPECT_TRUE(PollUntil([&] {
    return std::fabs(axis("XT").value_or(-1.0) - 20.0) <= kWindow &&
           std::fabs(axis("ZT").value_or(-1.0) + 20.0) <= kWindow;
  })) << "XT at "
      << axis("XT").value_or(-1.0) << ", ZT at " << axis("ZT").value_or(-1.0);
  EXPECT_EQ(proxy->Unadvise(cookie), com::S_OK);
  proxy->Release();
}

}  // namespace

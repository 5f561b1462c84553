// Automation programs started by a client over the bus on the test server (the real language
// and core on the 1 ms timer; run_server_bus_tests.sh, part "language": a machine copy of its
// own named in VELOMARCH_LANGUAGE_MACHINE): a program that sets and waits for an output, then
// for an event the client sets, and names its end to the client; a program that shows a line,
// asks the operator for a value and logs it, beside a PLC program that fills a text slot; a
// PLC program that starts a CNC program on its head through the ISO loader.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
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

constexpr int kGpSubSystem = 1;
constexpr int kPlcSubSystem = 3;
constexpr int kByName = 1;
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kNotifyKey = 62;
constexpr int kKeyboardShown = -9696;  // the key of the keyboard request on show
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kPositionRegister = 1;
constexpr int kRunBit = 5;            // OUT_CMD.0: the CNC head's control word, bit 0
constexpr double kWindow = 0.01;      // X's POSITION_ERROR
constexpr double kRestBand = 0.0025;  // a few counts of X's STEP
constexpr std::chrono::milliseconds kRestSpan(50);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool PollUntil(const std::function<bool()>& condition) {
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LanguageOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = Environment("VELOMARCH_LANGUAGE_MACHINE");
    if (machine_.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    sink_ = std::make_shared<RecordingSink>();
    ASSERT_EQ(proxy_->Advise(sink_, &cookie_), com::S_OK);
  }
  void TearDown() override {
    if (!proxy_) return;
    EXPECT_EQ(proxy_->Unadvise(cookie_), com::S_OK);
    proxy_->Release();
  }

  void WriteProgram(const std::string& relative, const std::string& text) {
    std::ofstream out(machine_ + "/" + relative, std::ios::binary);
    out << text;
  }
  // The index of the first event that starts with prefix, -1 while none has.
  int IndexOf(const std::string& prefix) const {
    const std::vector<std::string> events = sink_->Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool Arrives(const std::string& prefix) const {
    return PollUntil([&] { return IndexOf(prefix) >= 0; });
  }
  std::vector<double> Globals(int first, int last) {
    int count = 0;
    com::VARIANT values;
    int error = -1;
    EXPECT_EQ(proxy_->GetSubSystemRegistry(kGpSubSystem, com::BSTR("GLOBAL"), first, last, &count,
                                           &values, &error),
              com::S_OK);
    EXPECT_EQ(error, 0);
    if (!values.IsArray() || values.ArrayValue() == nullptr ||
        values.ArrayValue()->Doubles() == nullptr) {
      return {};
    }
    return *values.ArrayValue()->Doubles();
  }
  std::vector<std::string> Texts(int subSystem, const char* area, int first, int last) {
    int count = 0;
    com::VARIANT values;
    int error = -1;
    EXPECT_EQ(proxy_->GetSubSystemRegistry(subSystem, com::BSTR(area), first, last, &count, &values,
                                           &error),
              com::S_OK);
    EXPECT_EQ(error, 0);
    std::vector<std::string> texts;
    if (values.IsArray() && values.ArrayValue() != nullptr &&
        values.ArrayValue()->Texts() != nullptr) {
      for (const com::BSTR& text : *values.ArrayValue()->Texts()) texts.push_back(text.Utf8());
    }
    return texts;
  }

  std::string machine_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::shared_ptr<RecordingSink> sink_;
  uint32_t cookie_ = 0;
};

// SDO sets OUT_COOL and WDI sees it at once; EVW 5 waits until the client sets event 5; SEC
// names the end to the client with G100, before the process's completion.
TEST_F(LanguageOnTheBus, AProgramSetsAnOutputWaitsForTheClientsEventAndNamesItsEnd) {
  WriteProgram("GP/EVW.PP",
               "-SDO/OUT_COOL,1\r\n-WDI/OUT_COOL,1:2000,ERR\r\n-LET/G100,1\r\n-EVW/5\r\n"
               "-SEC/DONE,G100\r\n-END\r\nERR -LET/G100,-1\r\n");
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kGpSubSystem, com::BSTR("C:\\GP\\"), com::BSTR("EVW.PP"),
                                         com::BSTR(""), 0, 0, &none, kNotifyKey, &error,
                                         static_cast<int>(cookie_)),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // The task waits at EVW with G100 at 1: its output wait has ended.
  ASSERT_TRUE(PollUntil([&] { return Globals(100, 100) == std::vector<double>{1.0}; }))
      << "G100 never read 1";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(IndexOf("OnCompleteCommand("), -1) << "the program went past EVW 5";

  com::VARIANT events = com::VARIANT::Array(com::SafeArray::FromDoubles({5.0}));
  ASSERT_EQ(proxy_->SendOrClearSubSystemEventSignal(kGpSubSystem, com::BSTR("EVENT"), 1, 1, &events,
                                                    &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(Arrives("OnCompleteCommand(ExecSubSystemProcess,")) << "no completion";
  const int done = IndexOf("Evento(1,DONE,1)");
  ASSERT_GE(done, 0) << "no Evento DONE with G100";
  EXPECT_LT(done, IndexOf("OnCompleteCommand(")) << "the event came after the completion";

  double out = -1.0;
  error = -1;
  ASSERT_EQ(proxy_->ReadIO(kByName, com::BSTR("OUT_COOL"), 0, kDigitalOutput, kBit, &out, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(out, 1.0);
  EXPECT_EQ(Globals(100, 100), std::vector<double>{1.0}) << "-1 is the ERR label";
}

// DIS fills display line 3 (element 4), KYB asks the operator and waits for the answer, FWA
// logs the answer with the time, and DIS -1 names the end; a PLC program's DISN fills the
// first of its 17 text slots.
TEST_F(LanguageOnTheBus, AProgramShowsALineAsksForAValueAndLogsIt) {
  WriteProgram("AWL/TEXT.AWL", "LD 1\r\nDISN \"PLC\"\r\n");
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"),
                                         com::BSTR("TEXT.AWL"), com::BSTR(""), 0, 0, &none, 0,
                                         &error, static_cast<int>(cookie_)),
            com::S_OK);
  ASSERT_EQ(error, 0) << "the PLC program did not start";

  WriteProgram("GP/ASK.PP",
               "-DIS/3:0:HELLO\r\n-KYB/Value?,G5\r\n-FWA/LOG.TXT,TIME,G5\r\n-DIS/-1,DONE\r\n"
               "-END\r\n");
  error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kGpSubSystem, com::BSTR("C:\\GP\\"), com::BSTR("ASK.PP"),
                                         com::BSTR(""), 0, 0, &none, kNotifyKey, &error,
                                         static_cast<int>(cookie_)),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(Arrives("Evento(6,Value?,")) << "no keyboard prompt";
  EXPECT_EQ(Texts(kGpSubSystem, "DIS", 4, 4), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(IndexOf("OnCompleteCommand("), -1) << "KYB did not wait for its answer";

  com::VARIANT answer = com::VARIANT::Array(com::SafeArray::FromDoubles({42.0}));
  error = -1;
  ASSERT_EQ(proxy_->WriteServiceParameterAndContinue(kGpSubSystem, com::BSTR(""), 0, kKeyboardShown,
                                                     1, &answer, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(Arrives("OnCompleteCommand(ExecSubSystemProcess,")) << "no completion";
  EXPECT_GE(IndexOf("Evento(7,DONE,"), 0) << "no message line DONE";
  EXPECT_EQ(Globals(5, 5), std::vector<double>{42.0});

  const std::string log = bus_testing::ReadFile(machine_ + "/UTENTE/LOG.TXT");
  const size_t last = log.find_last_not_of("\r\n");
  ASSERT_NE(last, std::string::npos) << "LOG.TXT is empty";
  const size_t newline = log.rfind('\n', last);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  const std::string line = log.substr(start, last + 1 - start);
  EXPECT_EQ(line.substr(line.size() >= 7 ? line.size() - 7 : 0), "42.0000") << log;

  const std::vector<std::string> slots = Texts(kPlcSubSystem, "DIS", 1, 17);
  ASSERT_EQ(slots.size(), 17u);
  EXPECT_EQ(slots[0], "PLC");
  error = -1;
  EXPECT_EQ(proxy_->KillSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"),
                                         com::BSTR("TEXT.AWL"), &error),
            com::S_OK);
}

// TCNC on the first scan only starts PROG.PRG (G1 X10) on the CNC head through the ISO loader;
// with the head's run bit set it runs to its end with X at 10, and nothing is logged.
TEST_F(LanguageOnTheBus, APlcProgramStartsACncProgramOnItsHead) {
  WriteProgram("CNC/PROG.PRG", "N10 G1 X10 F1000\r\nM30\r\n");
  ASSERT_TRUE(PollUntil([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    if ((status & kMachineRunningBit) != 0) return true;
    proxy_->SystemCommand(2);
    return false;
  })) << "the machine did not come on";
  const auto x = [&]() -> std::optional<double> {
    double value = 0.0;
    int failed = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR("X"), 0, kPositionRegister, &value, &failed) !=
            com::S_OK ||
        failed != 0) {
      return std::nullopt;
    }
    return value;
  };
  // Moves asked while the servo on still runs are skipped: X settled first.
  ASSERT_TRUE(bus_testing::WaitSettled(x, kRestBand, kRestSpan, kHangGuard)) << "X never settled";
  // The head's run bit (OUT_CMD.0, its control word's bit 0) lets its programs run.
  int error = -1;
  ASSERT_EQ(proxy_->WriteIO(2, com::BSTR(""), kRunBit, kDigitalOutput, kBit, 1.0, &error),
            com::S_OK);
  ASSERT_EQ(error, 0);
  const std::string logBefore = bus_testing::ReadFile(machine_ + "/VosError.txt");

  // M0.0 set after the first scan: one start.
  WriteProgram("AWL/CNC.AWL", "LDN M0.0\r\nTCNC \"PROG.PRG\"\r\nLD 1\r\n= M0.0\r\n");
  com::VARIANT none;
  error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"),
                                         com::BSTR("CNC.AWL"), com::BSTR(""), 0, 0, &none, 0,
                                         &error, static_cast<int>(cookie_)),
            com::S_OK);
  ASSERT_EQ(error, 0) << "the PLC program did not start";
  EXPECT_TRUE(PollUntil([&] { return std::fabs(x().value_or(-1.0) - 10.0) <= kWindow; }))
      << "X at " << x().value_or(-1.0);
  // The channel ends: the CNC sub-system runs nothing any more.
  EXPECT_TRUE(PollUntil([&] {
    int count = -1;
    com::VARIANT names;
    int failed = -1;
    proxy_->GetSubSystemRunningProcesses(2, &count, &names, &failed);
    return count == 0;
  })) << "the CNC program never ended";
  EXPECT_EQ(bus_testing::ReadFile(machine_ + "/VosError.txt"), logBefore);
  error = -1;
  EXPECT_EQ(proxy_->KillSubSystemProcess(kPlcSubSystem, com::BSTR("C:\\AWL\\"),
                                         com::BSTR("CNC.AWL"), &error),
            com::S_OK);
}

}  // namespace

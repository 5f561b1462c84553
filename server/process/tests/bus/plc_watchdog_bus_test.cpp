// Programs that never end on the server program, over the bus on a copy of the sample machine
// (run_server_bus_tests.sh, part "watchdog": the copy named in VELOMARCH_WATCHDOG_MACHINE; the
// test starts the server itself, so that it can end it with SIGTERM and start it again): a PLC
// scan without end, a PLC CALL without end and an automation CAL without end are each stopped
// with their message while another client's calls go on answering and the server's memory stays
// put; the server then ends in order on SIGTERM, and its next start runs none of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/safearray.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using bus_testing::ReadFile;
using bus_testing::ResidentKb;
using SteadyClock = std::chrono::steady_clock;

constexpr int kGpSubSystem = 1;
constexpr int kPlcSubSystem = 3;
constexpr int kNoneRuns = 3;  // GetSubSystemRunningProcesses: nothing to list
constexpr int kPlcBusy = 12;  // the PLC's locks stayed taken past their bound
// Bounds of a loaded machine (two cores, several test programs at once under ASan), not of
// the server's speed: a hung call never answers at all, and the bus gives it up only after its
// own 25 s, so a bound well below that tells a hang from a slow answer.
constexpr std::chrono::milliseconds kAnswerBound{5000};
constexpr std::chrono::milliseconds kStopBound{15000};
constexpr long kRssGrowthKb = 20 * 1024;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The server program on the test's session bus, started and ended by the test.
class ServerRun {
 public:
  ServerRun(const std::string& program, const std::string& stderrFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_ = bus_testing::Spawn({program}, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerRun() {
    if (pid_ > 0) (void)bus_testing::WaitForExitCode(pid_, std::chrono::milliseconds(0));
  }
  pid_t Pid() const { return pid_; }

  bool Serving() const {
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
    while (SteadyClock::now() < until) {
      bool owned = false;
      bus->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(com::bus::kServiceName))
          .storeResultsTo(owned);
      if (owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // SIGTERM, then the exit code within the guard.
  std::optional<int> Terminate() {
    (void)kill(pid_, SIGTERM);
    const std::optional<int> code = bus_testing::WaitForExitCode(pid_, kHangGuard);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
};

struct Listing {
  com::HRESULT result = com::E_FAIL;
  int error = -1;
  int count = 0;
};

class PlcWatchdogOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = Environment("VELOMARCH_WATCHDOG_MACHINE");
    server_ = Environment("VELOMARCH_SERVER");
    if (machine_.empty() || server_.empty()) {
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy and the server";
    }
    stderr_ = machine_ + "/server.err";
  }

  void Connect() {
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&starter_), com::S_OK);
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&other_), com::S_OK);
  }
  void Disconnect() {
    for (auto* proxy : {&starter_, &other_}) {
      if (*proxy) (*proxy)->Release();
      proxy->reset();
    }
  }
  void WriteProgram(const std::string& relative, const std::string& text) {
    std::ofstream(machine_ + "/" + relative, std::ios::binary | std::ios::trunc) << text;
  }
  int Start(int subSystem, const char* folder, const char* name) {
    com::VARIANT none;
    int error = -1;
    EXPECT_EQ(starter_->ExecSubSystemProcess(subSystem, com::BSTR(folder), com::BSTR(name),
                                             com::BSTR(""), 0, 0, &none, 0, &error, -1),
              com::S_OK);
    return error;
  }
  Listing Running(com::bus::BusVelomarchProxy& proxy, int subSystem) {
    Listing listing;
    com::VARIANT texts;
    listing.result =
        proxy.GetSubSystemRunningProcesses(subSystem, &listing.count, &texts, &listing.error);
    return listing;
  }
  // The other client's GetSystemStatus, timed.
  std::chrono::milliseconds StatusCallTime() {
    int status = 0;
    const SteadyClock::time_point before = SteadyClock::now();
    EXPECT_EQ(other_->GetSystemStatus(&status), com::S_OK);
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - before);
  }
  // Polls until nothing of the sub-system runs; meanwhile the other client's calls answer
  // within their bound, the PLC's listing or its busy answer included.
  void ExpectStoppedWhileOthersAnswer(int subSystem) {
    const SteadyClock::time_point until = SteadyClock::now() + kStopBound;
    bool stopped = false;
    while (!stopped && SteadyClock::now() < until) {
      EXPECT_LT(StatusCallTime(), kAnswerBound) << "GetSystemStatus kept waiting";
      const SteadyClock::time_point before = SteadyClock::now();
      const Listing listing = Running(*other_, subSystem);
      EXPECT_LT(SteadyClock::now() - before, kAnswerBound) << "the listing kept waiting";
      if (listing.result != com::S_OK) {
        EXPECT_TRUE(listing.error == kNoneRuns || listing.error == kPlcBusy) << listing.error;
      }
      stopped = listing.result == com::S_FALSE && listing.error == kNoneRuns;
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped) << "never stopped";
    EXPECT_LT(StatusCallTime(), kAnswerBound) << "after the stop";
  }
  std::string Log() const { return ReadFile(machine_ + "/VosError.txt"); }
  std::string BootPlcProgram() const {
    const std::string sistema = ReadFile(machine_ + "/sistema.txt");
    const size_t section = sistema.find("[ParametriPLC]");
    if (section == std::string::npos) return "";
    const size_t key = sistema.find("StringaLancio=", section);
    if (key == std::string::npos) return "";
    const size_t from = key + std::string("StringaLancio=").size();
    return sistema.substr(from, sistema.find_first_of("\r\n", from) - from);
  }

  std::string machine_;
  std::string server_;
  std::string stderr_;
  std::shared_ptr<com::bus::BusVelomarchProxy> starter_;
  std::shared_ptr<com::bus::BusVelomarchProxy> other_;
};

TEST_F(PlcWatchdogOnTheBus, ProgramsWithoutEndAreStoppedAndTheServerEndsAndStartsWithoutThem) {
  struct Row {
    const char* what;
    int subSystem;
    const char* folder;
    const char* file;
    const char* text;
    const char* message;  // what the event log then holds, beside the program's name
  };
  const Row rows[] = {
      {"a PLC scan without end", kPlcSubSystem, "C:\\AWL\\", "LOOP.AWL",
       "LBL 1\r\nLD SM0.0\r\nINCD VD0\r\nJMP 1\r\n", "Scansione oltre il tempo massimo: 100 ms"},
      {"a PLC CALL without end", kPlcSubSystem, "C:\\AWL\\", "RECURSE.AWL",
       "LD 1\r\nCALL 0\r\nMEND\r\nSBR 0\r\nLD 1\r\nCALL 0\r\nRET\r\n", "Codice: CALL 0"},
      {"an automation CAL without end", kGpSubSystem, "C:\\GP\\", "RECURSE.PP",
       "-CAL/SUB\r\n-END\r\nPartProgram[SUB]\r\n-CAL/SUB\r\n-RET\r\n",
       "Errore nell'esecuzione dell'istruzione"},
  };
  const std::string folders[] = {"AWL/", "GP/"};
  for (const Row& row : rows) {
    WriteProgram(folders[row.subSystem == kPlcSubSystem ? 0 : 1] + row.file, row.text);
  }

  ServerRun server(server_, stderr_);
  ASSERT_GT(server.Pid(), 0);
  ASSERT_TRUE(server.Serving()) << ReadFile(stderr_);
  Connect();
  const long startKb = ResidentKb(server.Pid());
  ASSERT_GT(startKb, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Start(row.subSystem, row.folder, row.file), 0);
    ExpectStoppedWhileOthersAnswer(row.subSystem);
    const std::string log = Log();
    EXPECT_NE(log.find(row.message), std::string::npos) << log;
    EXPECT_NE(log.find(row.file), std::string::npos) << log;
    EXPECT_LE(ResidentKb(server.Pid()), startKb + kRssGrowthKb);
  }
  EXPECT_EQ(BootPlcProgram(), "") << "a stopped PLC program stays the boot program";
  Disconnect();
  EXPECT_EQ(server.Terminate(), 0) << ReadFile(stderr_);

  // The next start runs no stopped program.
  const size_t logged = Log().size();
  ServerRun again(server_, stderr_);
  ASSERT_GT(again.Pid(), 0);
  ASSERT_TRUE(again.Serving()) << ReadFile(stderr_);
  Connect();
  // The boot programs start before the server serves: a boot PLC program would be listed now.
  const Listing plc = Running(*other_, kPlcSubSystem);
  EXPECT_EQ(plc.error, kNoneRuns) << "a PLC program runs after the restart";
  EXPECT_EQ(Log().find("Errore nei parametri PLC", logged), std::string::npos) << Log();
  Disconnect();
  EXPECT_EQ(again.Terminate(), 0) << ReadFile(stderr_);
}

}  // namespace

// The server program's life on its own: what it says to arguments it does not know, how it
// ends with no bus to serve or when its bus goes away, and what a server that cannot start
// leaves for a user to read. Each test runs the program on a fresh copy of the sample
// machine (VELOMARCH_MACHINE_SOURCE, set by run_server_bus_tests.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/bus_names.h"
#include "platform/win32/tests/eventually.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::EnvironmentWith;
using bus_testing::Finished;
using bus_testing::ReadFile;
using bus_testing::RunToEnd;

constexpr size_t kGlobalImageBytes = 262144;  // 32768 doubles
constexpr const char* kUsageLine =
    "usage: VelomarchSRV [-RegServer | -UnregServer | -ShowConfiguration]";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A fresh copy of the sample machine in a folder of its own, removed afterwards.
class MachineCopy : public bus_testing::MachineCopy {
 public:
  MachineCopy() : bus_testing::MachineCopy("velomarch_life") {}
};

// 32768 doubles that differ from one another, so a write of anything else shows.
std::string KnownGlobalImage() {
  std::string image(kGlobalImageBytes, '\0');
  for (size_t i = 0; i < kGlobalImageBytes / sizeof(double); ++i) {
    const double value = static_cast<double>(i) * 0.5 - 3.0;
    std::memcpy(image.data() + i * sizeof value, &value, sizeof value);
  }
  return image;
}

ino_t Inode(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

class ServerLife : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Environment("VELOMARCH_SERVER");
    if (server_.empty() || Environment("VELOMARCH_MACHINE_SOURCE").empty())
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the server and the machine";
  }
  std::string server_;
};

TEST_F(ServerLife, AnArgumentItDoesNotKnowGetsTheUsageAndExitCode2) {
  MachineCopy machine;
  const auto environment = EnvironmentWith({{"VELOMARCH_REGISTRY", machine.Registry()}});
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    bool usageOnStdout;  // asked for: on stdout; else on stderr, after what was not known
  };
  for (const Case& c : {
           Case{{"--help"}, 0, true}, Case{{"-h"}, 0, true}, Case{{"/?"}, 0, true},
           Case{{"serve"}, 2, false}, Case{{"-Serve"}, 2, false},
           Case{{"-RegServer", "now"}, 2, false},  // the whole rest of the line is the switch
       }) {
    std::vector<std::string> arguments{server_};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished run = RunToEnd(arguments, environment, bus_testing::kHangGuard);
    const std::string& usage = c.usageOnStdout ? run.out : run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[0];
    EXPECT_EQ(usage.rfind(kUsageLine), usage.find(kUsageLine)) << usage;  // once
    EXPECT_NE(usage.find(kUsageLine), std::string::npos) << c.arguments[0] << ": " << usage;
    for (const char* option : {"-RegServer", "-UnregServer", "-ShowConfiguration"}) {
      EXPECT_NE(usage.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    if (!c.usageOnStdout) {
      EXPECT_EQ(run.err.find("VelomarchSRV: unknown argument \"" + c.arguments[0]), 0u) << run.err;
    }
    // Nothing was started: the machine's files are as they were copied.
    EXPECT_FALSE(std::filesystem::exists(machine.EventLog()));
  }
}

// With no bus it could serve on, the server sets up, says so and ends in order.
TEST_F(ServerLife, WithNoBusToServeTheServerEndsAfterTheSetUpWithAMessage) {
  MachineCopy machine;
  const std::string known = KnownGlobalImage();
  std::ofstream(machine.Globals(), std::ios::binary | std::ios::trunc) << known;
  const ino_t before = Inode(machine.Globals());
  const Finished run = RunToEnd(
      {server_},
      EnvironmentWith({{"VELOMARCH_REGISTRY", machine.Registry()},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + machine.Root() + "/no-bus"}}),
      bus_testing::kHangGuard);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("no session bus to serve clients on: the server ends"), std::string::npos)
      << run.err;
  EXPECT_NE(ReadFile(machine.EventLog()).find("no session bus to serve clients on"),
            std::string::npos);
  EXPECT_NE(Inode(machine.Globals()), before) << "the shutdown did not save the globals";
  EXPECT_TRUE(ReadFile(machine.Globals()) == known);
}

// A server that cannot start says why on stderr and in the machine's event log.
TEST_F(ServerLife, AServerThatCannotStartSaysWhyOnStderrAndInTheEventLog) {
  MachineCopy machine;
  std::string registry = ReadFile(machine.Registry());
  const size_t line = registry.find("\"FileUtente\"");
  ASSERT_NE(line, std::string::npos);
  registry.erase(line, registry.find('\n', line) + 1 - line);
  std::ofstream(machine.Registry(), std::ios::binary | std::ios::trunc) << registry;

  const Finished run =
      RunToEnd({server_}, EnvironmentWith({{"VELOMARCH_REGISTRY", machine.Registry()}}),
               bus_testing::kHangGuard);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Paths\\FileUtente"), std::string::npos) << run.err;
  const std::string log = ReadFile(machine.EventLog());
  EXPECT_NE(log.find("VelomarchSRV: the global set-up stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Paths\\FileUtente"), std::string::npos) << log;
}

// The bus of the server's session ends (as at the end of every dbus-run-session): the
// server shuts down in order, saves its globals whole, and exits 0 saying why.
TEST_F(ServerLife, WhenItsBusGoesAwayTheServerShutsDownInOrderAndExits0) {
  MachineCopy machine;
  const std::string known = KnownGlobalImage();
  std::ofstream(machine.Globals(), std::ios::binary | std::ios::trunc) << known;
  const ino_t before = Inode(machine.Globals());

  // A bus of the server's own, which says its address once it listens.
  const std::string address = "unix:path=" + machine.Root() + "/bus";
  int printed = -1;
  const pid_t daemon =
      bus_testing::SpawnWithStdoutPipe({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--nosyslog", "--print-address", "--address=" + address},
                                       &printed);
  ASSERT_GT(daemon, 0);
  ASSERT_FALSE(bus_testing::FirstWords(printed, bus_testing::kHangGuard).empty())
      << "the bus daemon did not start";
  std::unique_ptr<sdbus::IConnection> watch = sdbus::createSessionBusConnectionWithAddress(address);

  const std::string err = machine.Root() + "/server.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto environment = EnvironmentWith(
      {{"VELOMARCH_REGISTRY", machine.Registry()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
  const pid_t server = bus_testing::Spawn({server_}, &actions, &environment);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(server, 0);
  auto bus = sdbus::createProxy(*watch, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  const bool serving = win32::testing::Eventually(
      [&] {
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(com::bus::kServiceName))
            .storeResultsTo(owned);
        return owned;
      },
      bus_testing::kHangGuard);
  bus.reset();
  watch.reset();
  kill(daemon, SIGTERM);
  EXPECT_EQ(bus_testing::WaitForExitCode(daemon, bus_testing::kHangGuard).has_value(), true);
  ASSERT_TRUE(serving) << ReadFile(err);

  EXPECT_EQ(bus_testing::WaitForExitCode(server, bus_testing::kHangGuard), 0) << ReadFile(err);
  EXPECT_NE(ReadFile(err).find("the session bus has gone"), std::string::npos) << ReadFile(err);
  EXPECT_NE(Inode(machine.Globals()), before) << "globali.zet was not written";
  const std::string saved = ReadFile(machine.Globals());
  ASSERT_EQ(saved.size(), kGlobalImageBytes);
  EXPECT_TRUE(saved == known) << "globali.zet changed";
}

}  // namespace

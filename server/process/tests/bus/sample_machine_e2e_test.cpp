// The server program end to end on a copy of the sample machine: activated by a private bus
// (run_server_bus_tests.sh registers it into a fresh XDG_DATA_HOME and names the copy in
// VELOMARCH_E2E_MACHINE), it boots with the in-process driver host and the real core on the
// machine's device list (the kernel wait ends once the core has started every axis), switches
// the machine on and off, is refused a hold with nothing to hold, resets the machine and,
// once the client has gone, ends after the idle period with the global variables saved.
//
//   test: globali.zet of known values ─► client ─► bus starts VelomarchSRV ─► driver host,
//         discovery, core, declarations, kernel wait ─► SystemCommand 2, 1, 2, HOLD, 3
//         ─► release ─► 5000 ms or more ─► exit: globali.zet, VosError.txt and stderr read
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kGlobalImageBytes = 262144;  // 32768 doubles
constexpr size_t kGlobalCount = kGlobalImageBytes / sizeof(double);
constexpr int kMachineRunningBit = 1 << 3;
constexpr const char* kRefusalText = "Comando globale rifiutato dal driver: codice ";
constexpr int kServoOnCode = -2;
constexpr int kHoldCode = -4;
constexpr int kHoldRefused = 1;  // the core's answer to a hold with no handle open
constexpr const char* kKernelMessage = "Inizializzazione con sistema \"Kernel\" non avvenuta";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Distinct values, none of them 0, so a lost or shifted element shows.
std::string KnownGlobalImage() {
  std::string bytes(kGlobalImageBytes, '\0');
  for (size_t i = 0; i < kGlobalCount; ++i) {
    const double value = 0.25 * static_cast<double>(i) - 1000.5;
    std::memcpy(bytes.data() + i * sizeof(double), &value, sizeof(double));
  }
  return bytes;
}

// The records of an event log ("/*" ... "*/"), their texts.
std::vector<std::string> EventLogRecords(const std::string& log) {
  std::vector<std::string> records;
  for (size_t at = log.find("/*"); at != std::string::npos; at = log.find("/*", at)) {
    const size_t end = log.find("*/", at);
    records.push_back(
        log.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return records;
}

// One record of the event log, read as a refused global request (code 0 when it is none).
struct Refusal {
  std::string text;
  int code = 0;
  int status = 0;
};

std::vector<Refusal> Refusals(const std::string& log) {
  std::vector<Refusal> refusals;
  for (const std::string& record : EventLogRecords(log)) {
    Refusal refusal{.text = record};
    const size_t at = record.find(kRefusalText);
    if (at == std::string::npos ||
        std::sscanf(record.c_str() + at + std::strlen(kRefusalText), "%d, stato %d", &refusal.code,
                    &refusal.status) != 2) {
      refusal.code = 0;
    }
    refusals.push_back(refusal);
  }
  return refusals;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The server's process id on the bus, -1 when no server owns the name.
pid_t ServerPid(sdbus::IConnection& connection) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  try {
    uint32_t pid = 0;
    bus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(com::bus::kServiceName))
        .storeResultsTo(pid);
    return static_cast<pid_t>(pid);
  } catch (const sdbus::Error&) {
    return -1;
  }
}

TEST(SampleMachineEndToEnd, BootsSwitchesTheMachineOnAndOffAndEndsWithTheGlobalsSaved) {
  const std::string machine = Environment("VELOMARCH_E2E_MACHINE");
  if (machine.empty())
    GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the machine copy";
  const std::string globals = machine + "/globali.zet";
  const std::string known = KnownGlobalImage();
  std::ofstream(globals, std::ios::binary | std::ios::trunc) << known;
  ASSERT_EQ(ReadWholeFile(globals).size(), kGlobalImageBytes);
  struct stat before {};
  ASSERT_EQ(stat(globals.c_str(), &before), 0);

  auto watch = sdbus::createSessionBusConnection();
  ASSERT_EQ(ServerPid(*watch), -1) << "a server runs already";

  // Activation: the bus starts the server, which boots before it claims its name.
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&client), com::S_OK);
  const pid_t server = ServerPid(*watch);
  ASSERT_GT(server, 0);
  const int serverEnd = bus_testing::OpenPidFd(server);
  ASSERT_GE(serverEnd, 0);
  EXPECT_TRUE(EventLogRecords(ReadWholeFile(machine + "/VosError.txt")).empty())
      << "the boot logged something";

  auto running = [&] {
    int status = -1;
    EXPECT_EQ(client->GetSystemStatus(&status), com::S_OK);
    return (status & kMachineRunningBit) != 0;
  };
  // Each command answers within a bound: nothing in the server waits on the core for long.
  auto ask = [&](int code) {
    const SteadyClock::time_point asked = SteadyClock::now();
    const com::HRESULT hr = client->SystemCommand(code);
    EXPECT_LT(SteadyClock::now() - asked, bus_testing::kHangGuard)
        << "SystemCommand(" << code << ") hung";
    return hr;
  };
  auto command = [&](int code) {
    EXPECT_EQ(ask(code), com::S_OK) << "SystemCommand(" << code << ")";
  };
  EXPECT_FALSE(running());
  command(2);
  EXPECT_TRUE(running()) << "servo on";
  command(1);
  // The status mirrors the core's, which a poll that read it just before the emergency may
  // still show running for a cycle.
  const SteadyClock::time_point off = SteadyClock::now();
  while (running() && SteadyClock::now() - off < bus_testing::kHangGuard) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(running()) << "emergency";
  // The core takes the axes out of the servo level over a few cycles; a servo on that comes
  // before they are out finds nothing to switch on and is refused (1). Ask again until it
  // is taken, within a generous bound.
  int servoOnRefusals = 0;
  const SteadyClock::time_point emergency = SteadyClock::now();
  for (;;) {
    const com::HRESULT hr = ask(2);  // a refusal answers 1
    EXPECT_TRUE(hr == com::S_OK || hr == com::S_FALSE) << static_cast<int>(hr);
    if (hr == com::S_OK && running()) break;
    ++servoOnRefusals;
    if (SteadyClock::now() - emergency > bus_testing::kHangGuard) break;
  }
  EXPECT_TRUE(running()) << "servo on again";

  // A hold of the whole machine with no motion handle open: the core answers 1.
  const SteadyClock::time_point held = SteadyClock::now();
  int error = -1;
  com::VARIANT parameters;
  EXPECT_EQ(client->SubSystemCommand(1, com::BSTR("HOLD"), com::BSTR(""), 0, &parameters, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_LT(SteadyClock::now() - held, bus_testing::kHangGuard) << "HOLD hung";
  command(3);  // reset: the machine stop runs and ends

  // The last client leaves: the server ends after the idle period.
  const SteadyClock::time_point released = SteadyClock::now();
  ASSERT_EQ(client->Release(), com::S_OK);
  client.reset();
  const bool ended = bus_testing::WaitForEnd(serverEnd, bus_testing::kHangGuard);
  const SteadyClock::duration idle = SteadyClock::now() - released;
  close(serverEnd);
  ASSERT_TRUE(ended) << "the server did not end";
  // Not sooner than the idle period; how much later depends on the machine's load.
  EXPECT_GE(idle, milliseconds(5000));

  // The event log: the early servo ons, refused with 1, then the hold's refusal once with
  // the core's status. The shutdown's requests that reach a core it has already ended are
  // no refusals: nothing follows.
  const std::vector<Refusal> refusals = Refusals(ReadWholeFile(machine + "/VosError.txt"));
  size_t at = 0;
  while (at < refusals.size() && refusals[at].code == kServoOnCode) {
    EXPECT_EQ(refusals[at].status, 1) << refusals[at].text;
    ++at;
  }
  EXPECT_GE(at, static_cast<size_t>(servoOnRefusals));
  ASSERT_LT(at, refusals.size()) << "the hold's refusal is missing";
  EXPECT_EQ(refusals[at].code, kHoldCode) << refusals[at].text;
  EXPECT_EQ(refusals[at].status, kHoldRefused) << refusals[at].text;
  for (size_t i = at + 1; i < refusals.size(); ++i) {
    ADD_FAILURE() << "record " << i << " after the hold's: " << refusals[i].text;
  }

  // The server's message boxes (its stderr): not the kernel wait's message 190.
  const std::string errors = Environment("VELOMARCH_E2E_SERVER_STDERR");
  if (!errors.empty()) {
    const std::string text = ReadWholeFile(errors);
    EXPECT_EQ(Occurrences(text, kKernelMessage), 0u) << text;
  }

  // The global variables are written whole at the end (a new file renamed over the old
  // one), as they were read.
  struct stat after {};
  ASSERT_EQ(stat(globals.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "globali.zet was not written";
  const std::string saved = ReadWholeFile(globals);
  ASSERT_EQ(saved.size(), kGlobalImageBytes);
  EXPECT_TRUE(saved == known) << "globali.zet changed";
}

}  // namespace

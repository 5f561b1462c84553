// The server program on a private session bus (run_server_bus_tests.sh has registered it
// into a private XDG_DATA_HOME and opened its test hooks): the switches, activation by the
// bus, the sink table, events from the server's threads, and the server's lifetime.
//
// The tests run in this order and share the bus; each leaves no object of its own behind.
// Times are real: the server's idle period is the real 5000 ms.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/service_registration.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "platform/win32/tests/eventually.h"
#include "server/process/bus_test_hooks.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using bus_testing::OpenPidFd;
using bus_testing::ReadFile;
using bus_testing::Spawn;
using bus_testing::WaitForEnd;
using bus_testing::WaitForExitCode;
using com::testing::RecordingSink;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win32::testing::Eventually;

constexpr const char* kSinkHolderSwitch = "--hold-two-sinks";

com::bus::Executor Inline() {
  return [](std::function<void()> work) { work(); };
}

std::string ServerProgram() {
  const char* path = std::getenv("VELOMARCH_SERVER");
  return path ? path : "";
}

// ---- the bus as the tests watch it ----

class BusWatch {
 public:
  BusWatch() : connection_(sdbus::createSessionBusConnection()) {
    bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    ownerWatch_ = connection_->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='") +
            com::bus::kServiceName + "'",
        [this](sdbus::Message& m) {
          std::string name, oldOwner, newOwner;
          m >> name >> oldOwner >> newOwner;
          Note([&] { ++ownerChanges_; });
        });
    suspendedWatch_ = connection_->addMatch(
        std::string("type='signal',interface='") + kBusTestHooksInterface +
            "',member='FactorySuspended'",
        [this](sdbus::Message&) { Note([&] { suspensions_.push_back(Clock::now()); }); });
    connection_->enterEventLoopAsync();
  }
  ~BusWatch() { connection_->leaveEventLoop(); }

  std::string Owner() {
    try {
      std::string owner;
      bus_->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(com::bus::kServiceName))
          .storeResultsTo(owner);
      return owner;
    } catch (const sdbus::Error&) {
      return "";
    }
  }
  // The server's process id, -1 when no server owns the name.
  pid_t ServerPid() {
    try {
      uint32_t pid = 0;
      bus_->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(com::bus::kServiceName))
          .storeResultsTo(pid);
      return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
      return -1;
    }
  }
  int OwnerChanges() {
    std::lock_guard lock(mutex_);
    return ownerChanges_;
  }
  bool WaitForOwner(milliseconds bound) {
    return Eventually([&] { return !Owner().empty(); }, bound);
  }
  // The time of the next suspension of the factory after the first `seen`, within bound.
  std::optional<Clock::time_point> WaitForSuspension(size_t seen, milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return suspensions_.size() > seen; }))
      return std::nullopt;
    return suspensions_[seen];
  }
  size_t Suspensions() {
    std::lock_guard lock(mutex_);
    return suspensions_.size();
  }

  // The test hooks of the running server.
  uint32_t PostEventsFromTwoThreads(uint32_t each) {
    auto hooks = sdbus::createProxy(*connection_, com::bus::kServiceName, kBusTestHooksPath);
    uint32_t posted = 0;
    hooks->callMethod("PostEvents")
        .onInterface(kBusTestHooksInterface)
        .withArguments(each)
        .storeResultsTo(posted);
    return posted;
  }
  // The server's live objects and occupied sink slots.
  std::pair<int32_t, int32_t> LiveCounts() {
    auto hooks = sdbus::createProxy(*connection_, com::bus::kServiceName, kBusTestHooksPath);
    int32_t objects = -1, sinks = -1;
    hooks->callMethod("LiveCounts")
        .onInterface(kBusTestHooksInterface)
        .storeResultsTo(objects, sinks);
    return {objects, sinks};
  }

  sdbus::IConnection& Connection() { return *connection_; }

 private:
  template <typename F>
  void Note(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> bus_;
  sdbus::Slot ownerWatch_;
  sdbus::Slot suspendedWatch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ownerChanges_ = 0;
  std::vector<Clock::time_point> suspensions_;
};

std::shared_ptr<com::bus::BusVelomarchProxy> NewClient(com::bus::Executor executor = {}) {
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  EXPECT_EQ(com::bus::BusVelomarchProxy::Create(&client, std::move(executor)), com::S_OK);
  return client;
}

// Checks that the events of one sink are Evento(0, "T1"/"T2", i) with i counting from 0
// in each thread's order, each once; the number of events of each thread.
std::pair<int, int> CountPerThreadInOrder(const std::vector<std::string>& events) {
  int next[3] = {0, 0, 0};
  for (const std::string& e : events) {
    const int thread = e.rfind("Evento(0,T1,", 0) == 0   ? 1
                       : e.rfind("Evento(0,T2,", 0) == 0 ? 2
                                                         : 0;
    EXPECT_NE(thread, 0) << e;
    if (thread == 0) continue;
    EXPECT_EQ(e, "Evento(0,T" + std::to_string(thread) + "," + std::to_string(next[thread]) + ")");
    ++next[thread];
  }
  return {next[1], next[2]};
}

// ---- the switches ----

TEST(ServerProgram, RegistrationSwitchesInstallOrRemoveTheServiceFileAndStartNoServer) {
  const std::string server = ServerProgram();
  ASSERT_FALSE(server.empty());
  BusWatch bus;
  ASSERT_TRUE(bus.Owner().empty());
  const std::string file = com::bus::ServiceFilePath();
  const struct {
    const char* argument;
    bool installed;
  } cases[] = {
      {"-UnregServer", false}, {"-RegServer", true},    {"/unregserver", false},
      {"/regserver", true},    {"-UNREGSERVER", false}, {"/RegServer", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForExitCode(Spawn({server, c.argument}), kHangGuard), 0) << c.argument;
    EXPECT_EQ(std::ifstream(file).good(), c.installed) << c.argument;
  }
  // Activation runs the same program on the same machine: the registry file it was
  // registered with is in its Exec line.
  const std::string absolute = std::filesystem::canonical(server).string();
  const char* registry = std::getenv("VELOMARCH_REGISTRY");
  ASSERT_NE(registry, nullptr);
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("\nExec=/usr/bin/env "), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(" VELOMARCH_REGISTRY=") + registry + " "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" " + absolute + "\n"), std::string::npos) << text;
  EXPECT_EQ(bus.OwnerChanges(), 0);  // no run claimed the name
}

TEST(ServerProgram, AServerStartedByHandServesAndASecondServerEndsAtOnce) {
  const std::string server = ServerProgram();
  BusWatch bus;
  ASSERT_TRUE(bus.Owner().empty());
  const pid_t first = Spawn({server});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(bus.WaitForOwner(kHangGuard));
  const std::string owner = bus.Owner();
  EXPECT_EQ(bus.ServerPid(), first);
  EXPECT_EQ(WaitForExitCode(Spawn({server}), kHangGuard), 0);
  EXPECT_EQ(bus.Owner(), owner);
  kill(first, SIGTERM);  // started by hand and never used: it would wait for clients
  EXPECT_EQ(WaitForExitCode(first, kHangGuard), 0);
  EXPECT_TRUE(bus.Owner().empty());
}

// ---- the sink table ----

TEST(ServerOnTheBus, CookiesAreTheLowestFreeSlotsUpToTheAdviseLimit) {
  BusWatch bus;
  auto client = NewClient(Inline());  // the bus starts the server
  ASSERT_TRUE(client);
  std::shared_ptr<com::IConnectionPoint> point;
  EXPECT_EQ(client->FindConnectionPoint(com::IID_IVelomarch, &point), com::CONNECT_E_NOCONNECTION);
  ASSERT_EQ(client->FindConnectionPoint(com::IID__IVelomarchEventi, &point), com::S_OK);

  std::vector<std::shared_ptr<RecordingSink>> sinks(256);
  uint32_t cookie = 99;
  for (uint32_t expected : {0u, 1u, 2u}) {
    sinks[expected] = std::make_shared<RecordingSink>();
    ASSERT_EQ(point->Advise(sinks[expected], &cookie), com::S_OK);
    EXPECT_EQ(cookie, expected);
  }
  ASSERT_EQ(point->Unadvise(1), com::S_OK);
  sinks[1] = std::make_shared<RecordingSink>();
  ASSERT_EQ(point->Advise(sinks[1], &cookie), com::S_OK);
  EXPECT_EQ(cookie, 1u);
  for (uint32_t expected = 3; expected < 256; ++expected) {
    sinks[expected] = std::make_shared<RecordingSink>();
    ASSERT_EQ(point->Advise(sinks[expected], &cookie), com::S_OK);
    ASSERT_EQ(cookie, expected);
  }
  cookie = 99;
  auto refused = std::make_shared<RecordingSink>();
  EXPECT_EQ(point->Advise(refused, &cookie), com::CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(cookie, 0u);

  ASSERT_EQ(client->Test(3), com::S_OK);
  for (size_t i = 0; i < sinks.size(); ++i) {
    EXPECT_EQ(sinks[i]->Events(), std::vector<std::string>{"Evento(0,Prova,123)"}) << "sink " << i;
  }
  EXPECT_TRUE(refused->Events().empty());
  for (uint32_t c = 0; c < 256; ++c) ASSERT_EQ(point->Unadvise(c), com::S_OK);
  EXPECT_EQ(point->Unadvise(0), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(300), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(client->Release(), com::S_OK);
}

// ---- events ----

TEST(ServerOnTheBus, TestReachesEverySinkAndTheCallersAheadOfItsReply) {
  auto caller = NewClient(Inline());
  auto other = NewClient(Inline());
  ASSERT_TRUE(caller && other);
  auto mine = std::make_shared<RecordingSink>();
  auto theirs = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(caller->Advise(mine, &cookie), com::S_OK);
  ASSERT_EQ(other->Advise(theirs, &cookie), com::S_OK);
  ASSERT_EQ(caller->Test(1), com::S_OK);
  EXPECT_EQ(mine->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});  // before the reply
  ASSERT_TRUE(theirs->WaitForCount(1));
  EXPECT_EQ(theirs->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});
}

TEST(ServerOnTheBus, EventsPostedByTwoServerThreadsArriveOnceInOrderPerThread) {
  BusWatch bus;
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(client->Advise(sink, &cookie), com::S_OK);
  constexpr uint32_t kEach = 500;
  ASSERT_EQ(bus.PostEventsFromTwoThreads(kEach), 2 * kEach);
  // One more from each thread: anything sent twice would come before these.
  ASSERT_EQ(bus.PostEventsFromTwoThreads(1), 2u);
  ASSERT_TRUE(sink->WaitForCount(2 * kEach + 2));
  std::vector<std::string> events = sink->Events();
  ASSERT_EQ(events.size(), 2 * kEach + 2);
  const std::vector<std::string> last(events.end() - 2, events.end());
  EXPECT_TRUE(last == (std::vector<std::string>{"Evento(0,T1,0)", "Evento(0,T2,0)"}) ||
              last == (std::vector<std::string>{"Evento(0,T2,0)", "Evento(0,T1,0)"}));
  events.resize(2 * kEach);
  EXPECT_EQ(CountPerThreadInOrder(events), std::make_pair(int{kEach}, int{kEach}));
}

TEST(ServerOnTheBus, ASinkThatCallsTheServerInItsHandlerGetsTheAnswerAndOrderIsKept) {
  BusWatch bus;
  auto client = NewClient();  // events run on the client library's own thread
  ASSERT_TRUE(client);
  auto sink = std::make_shared<RecordingSink>();
  std::mutex mutex;
  std::vector<std::string> answers;
  sink->onEvent = [&](const std::string&) {
    int count = 0, error = -1;
    com::VARIANT texts;
    const com::HRESULT hr =
        client->ReadSystemConfiguration(2, com::BSTR("ParametriPLC"), &count, &texts, &error);
    std::lock_guard lock(mutex);
    answers.push_back(std::to_string(com::ToInt(hr)) + "/" + std::to_string(count) + "/" +
                      std::to_string(error) + "/" + com::testing::Describe(&texts));
  };
  uint32_t cookie = 0;
  ASSERT_EQ(client->Advise(sink, &cookie), com::S_OK);
  constexpr uint32_t kEach = 40;
  ASSERT_EQ(bus.PostEventsFromTwoThreads(kEach), 2 * kEach);
  ASSERT_TRUE(sink->WaitForCount(2 * kEach));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 2 * kEach;
  }));
  EXPECT_EQ(CountPerThreadInOrder(sink->Events()), std::make_pair(int{kEach}, int{kEach}));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front().rfind("0/1/0/[0]:", 0), 0u) << answers.front();
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
  sink->onEvent = nullptr;
}

// ---- lifetime ----

// A client in a process of its own that holds an object and two sinks, prints their
// cookies and waits to be killed.
int HoldTwoSinks() {
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  if (com::bus::BusVelomarchProxy::Create(&client) != com::S_OK) return 2;
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  uint32_t ca = 0, cb = 0;
  if (client->Advise(a, &ca) != com::S_OK || client->Advise(b, &cb) != com::S_OK) return 3;
  std::printf("%u %u\n", ca, cb);
  std::fflush(stdout);
  for (;;) pause();
}

TEST(ServerOnTheBus, AKilledClientFreesItsSinkSlotsAndItsObject) {
  BusWatch bus;
  auto survivor = NewClient();
  ASSERT_TRUE(survivor);
  using Counts = std::pair<int32_t, int32_t>;
  // Earlier clients have gone: their connections' end freed what they left.
  ASSERT_TRUE(Eventually([&] { return bus.LiveCounts() == Counts{1, 0}; }));

  int out = -1;
  const pid_t holder =
      bus_testing::SpawnWithStdoutPipe({"/proc/self/exe", kSinkHolderSwitch}, &out);
  ASSERT_GT(holder, 0);
  const std::string line = bus_testing::FirstWords(out, kHangGuard);
  unsigned first = 999, second = 999;
  const bool parsed = std::sscanf(line.c_str(), "%u %u", &first, &second) == 2;
  EXPECT_TRUE(parsed) << line;
  EXPECT_EQ(bus.LiveCounts(), (Counts{2, 2}));

  // The survivor takes every other slot.
  std::vector<std::shared_ptr<RecordingSink>> mine;
  uint32_t cookie = 0;
  while (mine.size() < 254) {
    mine.push_back(std::make_shared<RecordingSink>());
    ASSERT_EQ(survivor->Advise(mine.back(), &cookie), com::S_OK);
  }
  EXPECT_EQ(survivor->Advise(std::make_shared<RecordingSink>(), &cookie),
            com::CONNECT_E_ADVISELIMIT);

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(Eventually([&] { return bus.LiveCounts() == Counts{1, 254}; }));
  // Its two slots are the next two cookies.
  std::vector<uint32_t> freed;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_shared<RecordingSink>());
    EXPECT_EQ(survivor->Advise(mine.back(), &cookie), com::S_OK);
    freed.push_back(cookie);
  }
  EXPECT_EQ(freed, (std::vector<uint32_t>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(survivor->Advise(std::make_shared<RecordingSink>(), &cookie),
            com::CONNECT_E_ADVISELIMIT);
  for (uint32_t c = 0; c < 256; ++c) EXPECT_EQ(survivor->Unadvise(c), com::S_OK);
  EXPECT_EQ(survivor->Release(), com::S_OK);
}

// The last release starts 5000 ms of idleness; a client within them keeps the server, and
// once it too has gone the server ends no sooner than 5000 ms. A client that asks while it
// ends is served by a fresh server.
TEST(ServerOnTheBus, TheServerOutlivesItsLastClientByTheIdlePeriodAndAFreshOneFollows) {
  BusWatch bus;
  auto first = NewClient();
  ASSERT_TRUE(first);
  const pid_t server = bus.ServerPid();
  ASSERT_GT(server, 0);
  const std::string serverName = bus.Owner();  // its unique name: a fresh server has another
  ASSERT_FALSE(serverName.empty());
  const int serverEnd = OpenPidFd(server);
  ASSERT_GE(serverEnd, 0);
  const size_t suspensionsBefore = bus.Suspensions();

  const Clock::time_point firstReleased = Clock::now();
  ASSERT_EQ(first->Release(), com::S_OK);
  first.reset();
  auto second = NewClient();  // within the idle period
  ASSERT_TRUE(second);
  EXPECT_EQ(bus.ServerPid(), server);
  // Unkept, the factory would be suspended 5000 ms after the first release.
  EXPECT_FALSE(bus.WaitForSuspension(
      suspensionsBefore, std::chrono::duration_cast<milliseconds>(milliseconds(6500) -
                                                                  (Clock::now() - firstReleased))));
  EXPECT_FALSE(WaitForEnd(serverEnd, milliseconds(0)));

  const Clock::time_point released = Clock::now();
  ASSERT_EQ(second->Release(), com::S_OK);
  second.reset();
  std::optional<Clock::time_point> ended;
  std::jthread waiter([&] {
    if (WaitForEnd(serverEnd, kHangGuard)) ended = Clock::now();
  });
  const std::optional<Clock::time_point> suspended =
      bus.WaitForSuspension(suspensionsBefore, kHangGuard);
  ASSERT_TRUE(suspended);
  EXPECT_GE(*suspended - released, milliseconds(5000));

  // Ending: CreateInstance is refused, and the client library waits for the next server.
  // Asked by its unique name, so that a fresh server cannot answer for it; on a loaded machine
  // the ending server may have gone before the question reaches it.
  {
    auto factory = sdbus::createProxy(bus.Connection(), serverName, com::bus::kFactoryPath);
    sdbus::ObjectPath path;
    try {
      factory->callMethod("CreateInstance")
          .onInterface(com::bus::kFactoryInterface)
          .storeResultsTo(path);
      ADD_FAILURE() << "an ending server made " << std::string(path);
    } catch (const sdbus::Error& e) {
      if (e.getName() != com::bus::kServerEnding) {
        EXPECT_TRUE(WaitForEnd(serverEnd, kHangGuard)) << e.getName() << ": " << e.getMessage();
        EXPECT_TRUE(e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                    e.getName() == "org.freedesktop.DBus.Error.NoReply")
            << e.getName();
      }
    }
  }
  auto late = std::make_shared<RecordingSink>();
  auto third = NewClient(Inline());

  waiter.join();
  close(serverEnd);
  ASSERT_TRUE(ended);
  // Not sooner than the idle period; how much later depends on the machine's load.
  EXPECT_GE(*ended - released, milliseconds(5000));

  ASSERT_TRUE(third);
  const pid_t fresh = bus.ServerPid();
  ASSERT_GT(fresh, 0);
  EXPECT_NE(fresh, server);
  uint32_t cookie = 9;
  ASSERT_EQ(third->Advise(late, &cookie), com::S_OK);
  EXPECT_EQ(cookie, 0u);
  ASSERT_EQ(third->Test(0), com::S_OK);
  EXPECT_EQ(late->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});
  EXPECT_EQ(third->Release(), com::S_OK);
  third.reset();

  // The fresh server is not waited out: told to stop, it stops in order.
  const int freshEnd = OpenPidFd(fresh);
  ASSERT_GE(freshEnd, 0);
  kill(fresh, SIGTERM);
  EXPECT_TRUE(WaitForEnd(freshEnd, kHangGuard));
  close(freshEnd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kSinkHolderSwitch) == 0) return HoldTwoSinks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

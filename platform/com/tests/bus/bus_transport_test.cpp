// Runs on a private session bus (run_bus_tests.sh): server and clients in one process,
// each on its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/bus_server.h"
#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "platform/win32/tests/eventually.h"

namespace com::bus {
namespace {

using com::testing::Describe;
using com::testing::FakeVelomarch;
using com::testing::RecordingSink;
using win32::testing::Eventually;

class BusTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    serverConnection_ = sdbus::createSessionBusConnection();
    serverConnection_->requestName(kServiceName);
    StartServer();
    serverConnection_->enterEventLoopAsync();
  }
  // The server, with the bounds of its pool and of one connection's calls in flight.
  void StartServer(size_t callThreads = kDefaultCallThreads,
                   size_t callsPerConnection = kDefaultCallsPerConnection) {
    server_.reset();
    server_ = std::make_unique<BusServer>(
        *serverConnection_,
        [this]() -> std::shared_ptr<IVelomarch> {
          if (ending_) {
            {
              std::lock_guard lock(endingMutex_);
              refused_ = true;
            }
            endingRefused_.notify_all();
            return nullptr;  // "server ending"
          }
          auto object = std::make_shared<FakeVelomarch>(sinks_);
          std::lock_guard lock(endingMutex_);
          lastObject_ = object;
          return object;
        },
        callThreads, callsPerConnection);
  }
  void TearDown() override {
    serverConnection_->leaveEventLoop();
    server_.reset();
    try {
      serverConnection_->releaseName(kServiceName);
    } catch (const sdbus::Error&) {
      // handed on by the test
    }
  }

  std::shared_ptr<BusVelomarchProxy> NewClient(Executor executor = {}) {
    std::shared_ptr<BusVelomarchProxy> client;
    EXPECT_EQ(BusVelomarchProxy::Create(&client, std::move(executor)), S_OK);
    return client;
  }

  std::shared_ptr<FakeVelomarch> LastObject() {
    std::lock_guard lock(endingMutex_);
    return lastObject_;
  }

  std::shared_ptr<EventSinkTable> sinks_ = std::make_shared<EventSinkTable>();
  std::unique_ptr<sdbus::IConnection> serverConnection_;
  std::unique_ptr<BusServer> server_;
  // The factory refuses while ending_ is set, as a server does once it has begun to end.
  std::atomic<bool> ending_{false};
  std::mutex endingMutex_;
  std::condition_variable endingRefused_;
  bool refused_ = false;
  std::shared_ptr<FakeVelomarch> lastObject_;
};

constexpr uint64_t kNoReplyTimeoutUs = 600'000'000;  // a waiting call is never timed out here

// A client on a raw connection of its own, which can leave the bus with its calls in flight.
class RawClient {
 public:
  RawClient() : connection_(sdbus::createSessionBusConnection()) {
    auto factory = sdbus::createProxy(*connection_, kServiceName, kFactoryPath);
    factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path_);
    object_ = sdbus::createProxy(*connection_, kServiceName, path_);
    connection_->enterEventLoopAsync();  // the replies' callbacks
  }
  ~RawClient() {
    connection_->leaveEventLoop();
    object_.reset();
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // ExecSubSystemProcess with the cookie of a caller that waits for the end; the reply's
  // HRESULT, or the error's name, is noted when it comes.
  void StartWaitingCall() {
    auto call = object_->createMethodCall(kInterface, "ExecSubSystemProcess");
    call << int32_t{1} << std::string("C:\\GP\\") << std::string("P.PP") << std::string()
         << int32_t{0} << int32_t{0};
    WriteVariant(call, Variant());
    call << int32_t{0} << int32_t{-2};
    object_->callMethod(
        call,
        [this](sdbus::MethodReply& reply, const sdbus::Error* error) {
          int32_t hr = -1;
          if (error == nullptr) reply >> hr;
          std::lock_guard lock(mutex_);
          answers_.push_back(error != nullptr ? error->getName() : std::to_string(hr));
        },
        kNoReplyTimeoutUs);
  }
  std::vector<std::string> Answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  const std::string& Path() const { return path_; }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  sdbus::ObjectPath path_;
  std::unique_ptr<sdbus::IProxy> object_;
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
};

// Runs events on the client's bus thread, so their order against replies shows.
Executor Inline() {
  return [](std::function<void()> work) { work(); };
}

TEST_F(BusTransport, CookiesFollowTheSinkTableAndForeignInterfacesFail) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  std::shared_ptr<IConnectionPoint> point;
  EXPECT_EQ(client->FindConnectionPoint(IID_IVelomarch, &point), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(client->FindConnectionPoint(IID__IVelomarchEventi, &point), S_OK);
  uint32_t cookie = 99;
  for (uint32_t expected : {0u, 1u, 2u}) {
    ASSERT_EQ(point->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
    EXPECT_EQ(cookie, expected);
  }
  EXPECT_EQ(point->Unadvise(1), S_OK);
  ASSERT_EQ(point->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  EXPECT_EQ(point->Unadvise(300), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(7), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Advise(std::make_shared<RecordingSink>(false), &cookie), E_NOINTERFACE);
  EXPECT_EQ(sinks_->OccupiedCount(), 3);
}

// The proxy answers the connection-point calls itself; the point it enumerates advises on
// the server's table all the same, and enumerates no connection.
TEST_F(BusTransport, TheProxyEnumeratesItsOnePointAndNoConnections) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  std::shared_ptr<IEnumConnectionPoints> points;
  ASSERT_EQ(client->EnumConnectionPoints(&points), S_OK);
  std::shared_ptr<IConnectionPoint> point;
  ASSERT_EQ(points->Next(1, &point, nullptr), S_OK);
  std::shared_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(point->GetConnectionPointContainer(&container), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(container.get()), static_cast<IUnknown*>(client.get()));
  uint32_t cookie = 99;
  ASSERT_EQ(point->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(sinks_->OccupiedCount(), 1);

  std::shared_ptr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data;
  EXPECT_EQ(connections->Next(1, &data, nullptr), S_FALSE);
  EXPECT_EQ(data.pUnk, nullptr);
  std::shared_ptr<IUnknown> dispatch;
  EXPECT_EQ(client->QueryInterface(IID_IDispatch, &dispatch), E_NOINTERFACE);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST_F(BusTransport, TestEventReachesEverySinkAheadOfTheReply) {
  auto first = NewClient(Inline());
  auto second = NewClient(Inline());
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(first->Advise(a, &cookie), S_OK);
  ASSERT_EQ(second->Advise(b, &cookie), S_OK);
  ASSERT_EQ(first->Test(5), S_OK);
  EXPECT_EQ(a->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});  // before the reply
  ASSERT_TRUE(b->WaitForCount(1));
  EXPECT_EQ(b->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});
}

// Events queued for a thread that is making calls (a station's main thread): a call returning
// there delivers first what came before its reply, each event once; the closures queued for
// them find nothing left.
TEST_F(BusTransport, ACallOnTheEventsThreadDeliversTheEventsAheadOfItsReplyFirst) {
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  auto client = NewClient([&](std::function<void()> work) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(work));
  });
  const auto runQueued = [&] {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (queued.empty()) return;
        work = std::move(queued.front());
        queued.pop_front();
      }
      work();
    }
  };
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(client->Advise(sink, &cookie), S_OK);
  ASSERT_EQ(client->Test(5), S_OK);
  ASSERT_TRUE(Eventually([&] {
    runQueued();  // this thread becomes the events' thread
    return sink->Events().size() == 1;
  }));
  ASSERT_EQ(client->Test(5), S_OK);
  ASSERT_EQ(client->Test(5), S_OK);
  EXPECT_EQ(sink->Events().size(), 3u) << "the events ahead of the replies still wait";
  runQueued();
  EXPECT_EQ(sink->Events().size(), 3u);
}

TEST_F(BusTransport, MethodsCarryInsOutsAndRecords) {
  auto client = NewClient();
  int status = 0;
  EXPECT_EQ(client->GetSystemStatus(&status), S_OK);
  EXPECT_EQ(status, 7);

  int count = 0, error = -1;
  Variant texts;
  EXPECT_EQ(client->ReadSystemConfiguration(1, Bstr("ParametriCNC"), &count, &texts, &error), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(texts.Vt(), VT_ARRAY | Code(VarType::Bstr));
  EXPECT_EQ(Describe(&texts), "[0]:ParametriCNC,-999");
  EXPECT_EQ(client->ReadSystemConfiguration(1, Bstr(), &count, &texts, &error), S_OK);
  EXPECT_EQ(Describe(&texts), "[0]:,-999");  // a null BSTR reads as ""

  tagELEMENTS block;
  EXPECT_EQ(client->GetSystemParameters(10, &block, &error), S_OK);
  EXPECT_EQ(block.dElements[0], 10);
  EXPECT_EQ(block.dElements[31], 41);
  EXPECT_EQ(client->GetSystemParameters(10, nullptr, &error), S_FALSE);  // null travels as null
  EXPECT_EQ(error, 2);

  error = 0;
  EXPECT_EQ(client->KillIsoProgram(3, 0, &error, -1), S_FALSE);
  EXPECT_EQ(error, 1);
}

// What the method only writes is not sent: the server's method starts from a zeroed value,
// whatever the caller's holds, and the reply brings it back.
TEST_F(BusTransport, OutValuesTravelOnlyInTheReply) {
  auto client = NewClient();
  tagELEMENTS block;
  for (double& value : block.dElements) value = 100.0;
  Bstr text("caller's");
  int error = -1;
  ASSERT_EQ(client->GetSubSystemProcessRecord(2, Bstr(), Bstr(), Bstr("POSITIONS"), &text, &block,
                                              &error),
            S_OK);
  EXPECT_EQ(block.dElements[0], 0.0);
  EXPECT_EQ(block.dElements[31], 31.0);
  EXPECT_EQ(text, Bstr("POSITIONS"));
  EXPECT_EQ(error, 0);

  // A raw client writes the call as the interface reads: no value for what it gets back.
  auto raw = sdbus::createSessionBusConnection();
  auto factory = sdbus::createProxy(*raw, kServiceName, kFactoryPath);
  sdbus::ObjectPath path;
  factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
  auto object = sdbus::createProxy(*raw, kServiceName, path);
  int32_t hr = -1, status = 0, count = 0;
  object->callMethod("GetSystemStatus").onInterface(kInterface).storeResultsTo(hr, status);
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(status, 7);
  sdbus::Struct<uint16_t, int32_t, sdbus::Variant> texts;
  int32_t rawError = -1;
  object->callMethod("ReadSystemConfiguration")
      .onInterface(kInterface)
      .withArguments(int32_t{1}, std::string("S"))
      .storeResultsTo(hr, count, texts, rawError);
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::get<0>(texts), VT_ARRAY | Code(VarType::Bstr));
  EXPECT_EQ(rawError, 0);
  // What the method reads travels both ways.
  std::vector<double> values;
  object->callMethod("GetSystemParameters")
      .onInterface(kInterface)
      .withArguments(int32_t{3}, std::vector<double>(32, 0.0))
      .storeResultsTo(hr, values, rawError);
  ASSERT_EQ(values.size(), 32u);
  EXPECT_EQ(values[31], 34.0);
}

// The interface as introspection shows it.
struct Interface {
  std::string xml;  // from <interface name="..."> to its </interface>
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
    return n;
  }
  // The <arg .../> elements that have no name.
  size_t UnnamedArguments() const {
    size_t unnamed = 0;
    for (size_t at = xml.find("<arg "); at != std::string::npos; at = xml.find("<arg ", at + 1)) {
      const std::string arg = xml.substr(at, xml.find('>', at) - at);
      if (arg.find(" name=\"") == std::string::npos) ++unnamed;
    }
    return unnamed;
  }
  // The element of one member, up to its end.
  std::string Member(const std::string& kind, const std::string& name) const {
    const size_t at = xml.find("<" + kind + " name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    return xml.substr(at, xml.find("</" + kind + ">", at) - at);
  }
};

Interface Introspected(sdbus::IConnection& connection, const std::string& path,
                       const std::string& interface) {
  auto proxy = sdbus::createProxy(connection, kServiceName, path);
  std::string xml;
  proxy->callMethod("Introspect")
      .onInterface("org.freedesktop.DBus.Introspectable")
      .storeResultsTo(xml);
  const size_t at = xml.find("<interface name=\"" + interface + "\"");
  if (at == std::string::npos) return {};
  return {xml.substr(at, xml.find("</interface>", at) - at)};
}

TEST_F(BusTransport, IntrospectionNamesEveryArgumentAndShowsTheEvents) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto other = sdbus::createSessionBusConnection();  // introspection answers anyone
  const Interface methods = Introspected(*other, client->ObjectPath(), kInterface);
  EXPECT_EQ(methods.Count("<method "), static_cast<size_t>(kVelomarchMethodCount));
  EXPECT_EQ(methods.UnnamedArguments(), 0u);
  const std::string status = methods.Member("method", "GetSystemStatus");
  EXPECT_EQ(status.find("direction=\"in\""), std::string::npos) << status;
  EXPECT_NE(status.find("name=\"piStatus\""), std::string::npos) << status;
  const std::string jog = methods.Member("method", "SendCommandAxis");
  for (const char* name : {"iKindName", "sAxisName", "dVelocity", "dDecelleration", "hr"})
    EXPECT_NE(jog.find(std::string("name=\"") + name + "\""), std::string::npos) << name;

  const Interface point = Introspected(*other, client->ObjectPath(), kConnectionPointInterface);
  EXPECT_EQ(point.Count("<method "), 2u);
  EXPECT_EQ(point.UnnamedArguments(), 0u);

  const Interface events = Introspected(*other, client->ObjectPath(), kEventInterface);
  EXPECT_EQ(events.Count("<signal "), 9u);
  EXPECT_EQ(events.UnnamedArguments(), 0u);
  EXPECT_NE(events.Member("signal", "Evento").find("name=\"dValore\""), std::string::npos);

  uint32_t cookie = 99;
  ASSERT_EQ(client->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
  const Interface sink =
      Introspected(*other, kSinkPathPrefix + std::to_string(cookie), kEventInterface);
  EXPECT_EQ(sink.Count("<signal "), 9u);
  EXPECT_EQ(sink.UnnamedArguments(), 0u);

  const Interface factory = Introspected(*other, kFactoryPath, kFactoryInterface);
  EXPECT_EQ(factory.Count("<method "), 2u);
  EXPECT_EQ(factory.UnnamedArguments(), 0u);
}

TEST_F(BusTransport, TargetedEventReachesOnlyItsSink) {
  auto first = NewClient();
  auto second = NewClient();
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  uint32_t ca = 0, cb = 0;
  ASSERT_EQ(first->Advise(a, &ca), S_OK);
  ASSERT_EQ(second->Advise(b, &cb), S_OK);
  Variant payload = Variant::Array(SafeArray::FromDoubles({1.5, 2.5}, 1));
  for (int64_t target : {int64_t{cb}, int64_t{7}, int64_t{300}, int64_t{-1}}) {
    sinks_->ForTarget(target, [&](_IVelomarchEventi& s) {
      s.OnCompleteCommand(Bstr("Done"), static_cast<int>(target), 2, 3, &payload);
    });
  }
  ASSERT_TRUE(b->WaitForCount(2));
  ASSERT_TRUE(a->WaitForCount(1));
  EXPECT_EQ(b->Events(), (std::vector<std::string>{"OnCompleteCommand(Done,1,2,3,[1]:1.5,2.5)",
                                                   "OnCompleteCommand(Done,-1,2,3,[1]:1.5,2.5)"}));
  EXPECT_EQ(a->Events(), std::vector<std::string>{"OnCompleteCommand(Done,-1,2,3,[1]:1.5,2.5)"});
}

TEST_F(BusTransport, EventsFromTwoThreadsArriveOnceInOrderPerThread) {
  auto client = NewClient();
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(client->Advise(sink, &cookie), S_OK);
  constexpr int kEach = 200;
  auto fire = [&](short thread) {
    for (int i = 0; i < kEach; ++i) {
      sinks_->ForEachSink([&](_IVelomarchEventi& s) { s.Evento(thread, Bstr("n"), i); });
    }
  };
  std::thread t1(fire, 1), t2(fire, 2);
  t1.join();
  t2.join();
  ASSERT_TRUE(sink->WaitForCount(2 * kEach));
  int next[3] = {0, 0, 0};
  for (const auto& e : sink->Events()) {
    const int thread = e[7] - '0';
    EXPECT_EQ(e, "Evento(" + std::to_string(thread) + ",n," + std::to_string(next[thread]) + ")");
    ++next[thread];
  }
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(next[2], kEach);
}

TEST_F(BusTransport, SinkMayCallTheServerInsideItsHandler) {
  auto client = NewClient();
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<int> answer{0};
  sink->onEvent = [&](const std::string&) {
    int status = 0;
    if (client->GetSystemStatus(&status) == S_OK) answer = status;
  };
  uint32_t cookie = 0;
  ASSERT_EQ(client->Advise(sink, &cookie), S_OK);
  ASSERT_EQ(client->Test(0), S_OK);
  EXPECT_TRUE(Eventually([&] { return answer.load() == 7; }));
}

TEST_F(BusTransport, DeadConnectionFreesItsSinksAndObjects) {
  {
    auto raw = sdbus::createSessionBusConnection();
    auto factory = sdbus::createProxy(*raw, kServiceName, kFactoryPath);
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
    auto object = sdbus::createProxy(*raw, kServiceName, path);
    for (uint32_t expected : {0u, 1u}) {
      int32_t hr = -1;
      uint32_t cookie = 99;
      object->callMethod("Advise")
          .onInterface(kConnectionPointInterface)
          .storeResultsTo(hr, cookie);
      EXPECT_EQ(hr, 0);
      EXPECT_EQ(cookie, expected);
    }
    EXPECT_EQ(server_->LiveObjects(), 1u);
    EXPECT_EQ(sinks_->OccupiedCount(), 2);
  }  // the connection leaves the bus without Release or Unadvise
  EXPECT_TRUE(
      Eventually([&] { return sinks_->OccupiedCount() == 0 && server_->LiveObjects() == 0; }));
}

// Sinks advised through an object go with it, whatever its connection does afterwards.
TEST_F(BusTransport, ReleasingAnObjectFreesTheSinksAdvisedThroughIt) {
  auto raw = sdbus::createSessionBusConnection();
  auto factory = sdbus::createProxy(*raw, kServiceName, kFactoryPath);
  const auto create = [&] {
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
    return path;
  };
  const auto advise = [&](const sdbus::ObjectPath& path) {
    auto object = sdbus::createProxy(*raw, kServiceName, path);
    int32_t hr = -1;
    uint32_t cookie = 0;
    object->callMethod("Advise").onInterface(kConnectionPointInterface).storeResultsTo(hr, cookie);
    return hr;
  };
  const auto release = [&](const sdbus::ObjectPath& path) {
    int32_t hr = -1;
    factory->callMethod("Release")
        .onInterface(kFactoryInterface)
        .withArguments(path)
        .storeResultsTo(hr);
    return hr;
  };
  const sdbus::ObjectPath kept = create();
  ASSERT_EQ(advise(kept), 0);
  for (int round = 0; round < EventSinkTable::kSlots; ++round) {
    const sdbus::ObjectPath path = create();
    ASSERT_EQ(advise(path), 0) << "round " << round;
    ASSERT_EQ(release(path), 0) << "round " << round;  // no Unadvise
  }
  EXPECT_EQ(sinks_->OccupiedCount(), 1);  // the kept object's sink stays with it
  EXPECT_EQ(advise(create()), 0);
  EXPECT_EQ(sinks_->OccupiedCount(), 2);
  EXPECT_EQ(release(kept), 0);
  EXPECT_EQ(sinks_->OccupiedCount(), 1);
}

TEST_F(BusTransport, AConnectionHoldsAtMost64Objects) {
  auto raw = sdbus::createSessionBusConnection();
  auto factory = sdbus::createProxy(*raw, kServiceName, kFactoryPath);
  const auto create = [&](std::string* refusal) {
    sdbus::ObjectPath path;
    try {
      factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
    } catch (const sdbus::Error& e) {
      *refusal = e.getName();
    }
    return path;
  };
  std::string refusal;
  std::vector<sdbus::ObjectPath> paths;
  for (size_t i = 0; i < kMaxObjectsPerConnection; ++i) paths.push_back(create(&refusal));
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(create(&refusal), "");
  EXPECT_EQ(refusal, kNoMemory);
  EXPECT_EQ(MapBusError(sdbus::Error(refusal, "")), E_OUTOFMEMORY);
  EXPECT_EQ(server_->LiveObjects(), kMaxObjectsPerConnection);
  auto other = NewClient();  // the limit is per connection
  ASSERT_TRUE(other);
  int32_t hr = -1;
  factory->callMethod("Release")
      .onInterface(kFactoryInterface)
      .withArguments(paths.back())
      .storeResultsTo(hr);
  refusal.clear();
  EXPECT_NE(create(&refusal), "");
  EXPECT_EQ(refusal, "");
}

TEST_F(BusTransport, ObjectAnswersOnlyItsCreator) {
  auto client = NewClient();
  auto intruder = sdbus::createSessionBusConnection();
  auto object = sdbus::createProxy(*intruder, kServiceName, client->ObjectPath());
  int32_t hr = 0, status = 0;
  try {
    object->callMethod("GetSystemStatus").onInterface(kInterface).storeResultsTo(hr, status);
    ADD_FAILURE() << "a foreign connection was served";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), kUnknownObject);
  }
  auto factory = sdbus::createProxy(*intruder, kServiceName, kFactoryPath);
  EXPECT_THROW(factory->callMethod("Release")
                   .onInterface(kFactoryInterface)
                   .withArguments(sdbus::ObjectPath(client->ObjectPath()))
                   .storeResultsTo(hr),
               sdbus::Error);
  EXPECT_EQ(server_->LiveObjects(), 1u);
  EXPECT_EQ(client->Release(), S_OK);
  EXPECT_EQ(server_->LiveObjects(), 0u);
  EXPECT_EQ(client->GetSystemStatus(&status), RPC_E_DISCONNECTED);  // released path: UnknownObject
}

TEST_F(BusTransport, BadArgumentsAreRefusedBeforeTheMethodRuns) {
  // Raw calls on a connection of its own, which owns the object it creates.
  auto raw = sdbus::createSessionBusConnection();
  auto factory = sdbus::createProxy(*raw, kServiceName, kFactoryPath);
  sdbus::ObjectPath path;
  factory->callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
  auto mine = sdbus::createProxy(*raw, kServiceName, path);
  const auto refusal = [&](const std::function<void(sdbus::MethodCall&)>& write,
                           const char* method) {
    auto call = mine->createMethodCall(kInterface, method);
    write(call);
    try {
      mine->callMethod(call);
      return std::string("served");
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  };
  const auto record = [](size_t n) { return std::vector<double>(n, 1.0); };
  EXPECT_EQ(refusal([&](auto& c) { c << int32_t{1} << record(31); }, "GetSystemParameters"),
            kInvalidArgs);
  EXPECT_EQ(refusal([&](auto& c) { c << int32_t{1} << record(32); }, "GetSystemParameters"),
            "served");
  EXPECT_EQ(refusal([&](auto& c) { c << int32_t{1}; }, "GetSystemParameters"),
            kInvalidArgs);  // signature
  // An out value sent as if it were an input is a call of another signature.
  EXPECT_EQ(refusal([&](auto& c) { c << int32_t{0}; }, "GetSystemStatus"), kInvalidArgs);
  const auto variant = [](uint16_t vt, sdbus::Variant v) {
    return sdbus::Struct<uint16_t, int32_t, sdbus::Variant>(vt, 0, v);
  };
  const auto subSystemCommand = [&](uint16_t vt, sdbus::Variant v) {
    return refusal(
        [&](auto& c) {
          c << int32_t{1} << std::string("S") << std::string() << int32_t{0} << variant(vt, v);
        },
        "SubSystemCommand");
  };
  EXPECT_EQ(subSystemCommand(0x1234, sdbus::Variant(int32_t{0})), kInvalidArgs);
  EXPECT_EQ(subSystemCommand(0x2005, sdbus::Variant(std::string("x"))), kInvalidArgs);
  EXPECT_EQ(subSystemCommand(0x0003, sdbus::Variant(int32_t{4})), "served");
}

TEST_F(BusTransport, VariantsKeepTheirCodeBoundAndValueBothWays) {
  auto client = NewClient();
  const Variant cases[] = {
      Variant(),
      Variant::Int16(-7),
      Variant::Int16(5, true),
      Variant::Int32(-100000),
      Variant::Int32(3, true),
      Variant::Double(2.5),
      Variant::Double(-0.125, true),
      Variant::Text(Bstr("Velocit\xC3\xA0")),
      Variant::Text(Bstr(""), true),
      Variant::Byte(200),
      Variant::Byte(0, true),
      Variant::Array(SafeArray::FromDoubles({1.5, 2.5}, 1)),
      Variant::Array(SafeArray::FromDoubles({}, 0), true),
      Variant::Array(SafeArray::FromTexts({Bstr("a"), Bstr("")}, -2)),
      Variant::Array(SafeArray::FromBytes({0, 255, 7}, 3), true),
      [] {
        auto a = SafeArray::Create(VarType::I4, 0, 5);
        *a->Ints() = {-1, 70000};
        return Variant::Array(std::move(a));
      }(),
      [] {
        auto a = SafeArray::Create(VarType::I2, 0, 0);
        *a->Shorts() = {-3, 4};
        return Variant::Array(std::move(a), true);
      }(),
  };
  for (const Variant& sent : cases) {
    Variant value = sent;
    int error = -1;
    ASSERT_EQ(client->SubSystemCommand(1, Bstr("C"), Bstr(), 0, &value, &error), S_OK)
        << Describe(&sent);
    const auto server = LastObject();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->LastVariant(), sent) << std::hex << sent.Vt() << " " << Describe(&sent);
    EXPECT_EQ(value, sent) << std::hex << value.Vt() << " " << Describe(&value);
    EXPECT_EQ(value.Vt(), sent.Vt());
  }
}

TEST_F(BusTransport, ATextWithANulIsRefusedBeforeItTravels) {
  auto client = NewClient();
  int error = -1;
  Variant value = Variant::Int16(1);
  ASSERT_EQ(client->SubSystemCommand(1, Bstr("first"), Bstr(), 0, &value, &error), S_OK);
  const std::string withNul("HO\0LD", 5);
  EXPECT_EQ(client->SubSystemCommand(1, Bstr(withNul), Bstr(), 0, &value, &error), E_INVALIDARG);
  Variant texts = Variant::Array(SafeArray::FromTexts({Bstr("a"), Bstr(withNul)}));
  EXPECT_EQ(client->SubSystemCommand(1, Bstr("x"), Bstr(), 0, &texts, &error), E_INVALIDARG);
  EXPECT_EQ(LastObject()->LastCommand(), Bstr("first"));  // neither call reached the method
}

TEST_F(BusTransport, AClientRefusedByAnEndingServerIsServedByTheNextOne) {
  ending_ = true;
  auto nextConnection = sdbus::createSessionBusConnection();
  auto nextSinks = std::make_shared<EventSinkTable>();
  BusServer next(*nextConnection, [nextSinks] {
    return std::static_pointer_cast<IVelomarch>(std::make_shared<FakeVelomarch>(nextSinks));
  });
  nextConnection->enterEventLoopAsync();
  // Once the ending server has refused, the name passes to the next one (queued for it).
  std::thread handover([&] {
    std::unique_lock lock(endingMutex_);
    if (!endingRefused_.wait_for(lock, std::chrono::seconds(10), [&] { return refused_; })) return;
    lock.unlock();
    auto bus = sdbus::createProxy(*nextConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t reply = 0;
    bus->callMethod("RequestName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kServiceName), uint32_t{0})
        .storeResultsTo(reply);
    serverConnection_->releaseName(kServiceName);
  });
  std::shared_ptr<BusVelomarchProxy> client;
  const HRESULT created = BusVelomarchProxy::Create(&client);
  handover.join();
  ASSERT_EQ(created, S_OK);
  EXPECT_EQ(next.LiveObjects(), 1u);
  EXPECT_EQ(server_->LiveObjects(), 0u);
  int status = 0;
  EXPECT_EQ(client->GetSystemStatus(&status), S_OK);
  EXPECT_EQ(status, 7);
  client.reset();
  nextConnection->leaveEventLoop();
}

// The reply to a call whose client left while it ran is made from the object's registration,
// which lives until the call has replied (ASan shows a read of it once freed).
TEST_F(BusTransport, ACallWhoseClientLeftRepliesIntoTheVoidAndTheObjectGoesAfterIt) {
  constexpr int kCalls = 20;
  std::shared_ptr<FakeVelomarch> object;
  {
    RawClient client;
    for (int i = 0; i < kCalls; ++i) client.StartWaitingCall();
    object = LastObject();
    ASSERT_TRUE(Eventually([&] { return object->WaitingCalls() == kCalls; }));
  }  // the client leaves the bus with every call in flight
  ASSERT_TRUE(Eventually([&] { return server_->LiveObjects() == 0; }));
  object->OpenWaits();
  EXPECT_TRUE(Eventually([&] { return object->WaitingCalls() == 0; }));
  // The next client is served as ever, once the dropped replies have gone out.
  auto next = NewClient();
  int status = 0;
  EXPECT_EQ(next->GetSystemStatus(&status), S_OK);
  EXPECT_EQ(status, 7);
  server_.reset();  // drains the pools: every dropped reply has been made
}

// One connection's 64 waiting calls leave every thread another client's status or stop needs;
// a connection past its bound is answered busy, the others are not.
TEST_F(BusTransport, WaitingCallsNeverHoldTheThreadsOthersNeedAndOneConnectionIsBounded) {
  constexpr int kBound = 70, kWaits = 64;
  StartServer(kDefaultCallThreads, kBound);
  RawClient waiter;
  for (int i = 0; i < kWaits; ++i) waiter.StartWaitingCall();
  auto object = LastObject();
  ASSERT_TRUE(Eventually([&] { return object->WaitingCalls() == kWaits; }));
  auto other = NewClient();
  int status = 0;
  EXPECT_EQ(other->GetSystemStatus(&status), S_OK);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(other->SystemCommand(1), S_FALSE);  // the fake refuses it, but answers

  for (int i = kWaits; i < kBound + 2; ++i) waiter.StartWaitingCall();
  ASSERT_TRUE(Eventually([&] { return waiter.Answers().size() == 2; }))
      << waiter.Answers().size() << " answers, " << object->WaitingCalls() << " waiting";
  EXPECT_EQ(waiter.Answers(), (std::vector<std::string>{kBusy, kBusy}));
  EXPECT_TRUE(Eventually([&] { return object->WaitingCalls() == kBound; }));
  EXPECT_EQ(other->GetSystemStatus(&status), S_OK) << "another connection is not bounded by it";

  object->OpenWaits();
  ASSERT_TRUE(Eventually([&] { return waiter.Answers().size() == kBound + 2; }));
  waiter.StartWaitingCall();  // calls that answered no longer count
  EXPECT_TRUE(Eventually([&] { return waiter.Answers().size() == kBound + 3; }));
  EXPECT_EQ(waiter.Answers().back(), "0");
}

// The client library tells a busy server from a gone one.
TEST_F(BusTransport, TheClientLibraryMapsBusyToRetryLater) {
  StartServer(kDefaultCallThreads, 1);
  auto client = NewClient();
  std::thread waiting([&] {
    VARIANT none;
    int error = -1;
    EXPECT_EQ(client->ExecSubSystemProcess(1, BSTR("C:\\GP\\"), BSTR("P.PP"), BSTR(""), 0, 0, &none,
                                           0, &error, -2),
              S_OK);
  });
  auto object = LastObject();
  ASSERT_TRUE(Eventually([&] { return object->WaitingCalls() == 1; }));
  int status = 0;
  EXPECT_EQ(client->GetSystemStatus(&status), RPC_E_SERVERCALL_RETRYLATER);
  object->OpenWaits();
  waiting.join();
  EXPECT_EQ(client->GetSystemStatus(&status), S_OK);
}

// A call's reply is the end of its count: a client bounded to one call in flight calls again
// as soon as it has the reply, and is never told busy.
TEST_F(BusTransport, ACallAfterItsReplyIsNeverBusy) {
  StartServer(kDefaultCallThreads, 1);
  auto client = NewClient();
  int busy = 0;
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    busy += client->GetSystemStatus(&status) == RPC_E_SERVERCALL_RETRYLATER ? 1 : 0;
  }
  EXPECT_EQ(busy, 0);
}

// A connection's loop hands over no reply before it runs; a proxy waits for that before its
// first call, since a call made before would be answered ahead of the events sent before it.
TEST_F(BusTransport, AConnectionServesRepliesOnlyOnceItsLoopRuns) {
  auto connection = sdbus::createSessionBusConnection();
  EXPECT_FALSE(WaitForEventLoop(*connection, std::chrono::milliseconds(200)));
  connection->enterEventLoopAsync();
  EXPECT_TRUE(WaitForEventLoop(*connection, kEventLoopStartBound));
  connection->leaveEventLoop();
}

// Once the server ends, no call runs into its shutdown: later calls are refused, and the
// refusal does not wait for callers that wait for a command.
TEST_F(BusTransport, AServerThatEndsRefusesLaterCallsAndWaitsOnlyForUnwaitedOnes) {
  RawClient waiter;
  waiter.StartWaitingCall();
  auto object = LastObject();
  ASSERT_TRUE(Eventually([&] { return object->WaitingCalls() == 1; }));
  auto client = NewClient();
  EXPECT_TRUE(server_->RefuseCalls(std::chrono::seconds(10)));
  int status = 0;
  EXPECT_EQ(client->GetSystemStatus(&status), RPC_E_DISCONNECTED);
  object->OpenWaits();
  EXPECT_TRUE(Eventually([&] { return waiter.Answers() == std::vector<std::string>{"0"}; }));
}

}  // namespace
}  // namespace com::bus

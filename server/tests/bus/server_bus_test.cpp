// The server program on a private session bus (run_server_bus_tests.sh has registered it):
// the bus starts it for the first client, events reach the client's sinks, and it ends on
// its own once the last client has gone.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <thread>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/tests/fakes/recording_sink.h"

namespace {

using com::testing::RecordingSink;

com::bus::Executor Inline() {
  return [](std::function<void()> work) { work(); };
}

bool ServerNameOwned() {
  auto connection = sdbus::createSessionBusConnection();
  auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus")
      .withArguments(std::string(com::bus::kServiceName)).storeResultsTo(owned);
  return owned;
}

TEST(ServerOnTheBus, ActivatedServerServesSinksAndEndsAfterTheLastClient) {
  ASSERT_FALSE(ServerNameOwned());
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&client, Inline()), com::S_OK);
  std::shared_ptr<com::IConnectionPoint> point;
  ASSERT_EQ(client->FindConnectionPoint(com::IID__IVelomarchEventi, &point), com::S_OK);
  EXPECT_EQ(client->FindConnectionPoint(com::IID_IVelomarch, &point), com::CONNECT_E_NOCONNECTION);

  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  uint32_t cookieA = 9, cookieB = 9;
  ASSERT_EQ(client->Advise(a, &cookieA), com::S_OK);
  ASSERT_EQ(client->Advise(b, &cookieB), com::S_OK);
  EXPECT_EQ(cookieA, 0u);
  EXPECT_EQ(cookieB, 1u);
  ASSERT_EQ(client->Test(1), com::S_OK);
  EXPECT_EQ(a->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});  // ahead of the reply
  EXPECT_EQ(b->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});

  int error = 0;
  double value = 7;
  EXPECT_EQ(client->ReadAxisRegister(1, com::BSTR("X"), 0, 1, &value, &error), com::S_FALSE);
  EXPECT_EQ(error, 1);

  // The last client goes: the server ends no sooner than 5000 ms and within 8000 ms.
  const auto released = std::chrono::steady_clock::now();
  ASSERT_EQ(client->Release(), com::S_OK);
  client.reset();
  while (ServerNameOwned() && std::chrono::steady_clock::now() - released < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling the bus, bounded
  }
  const auto ended = std::chrono::steady_clock::now() - released;
  EXPECT_FALSE(ServerNameOwned());
  EXPECT_GE(ended, std::chrono::milliseconds(5000));
  EXPECT_LE(ended, std::chrono::milliseconds(8000));
}

}  // namespace

/*
 * Publishes a bus object that lets a test post events from two server threads, read the live
 * counts and hear that the factory was suspended. OpenIfAsked creates it only when the environment
 * asks; the constructor then registers the methods and the signal, and the object lives as long as
 * BusTestHooks.
 */
#include "server/process/bus_test_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server/com/cvelomarch.h"
#include "server/com/server_module.h"
#include "server/records/event_message.h"

namespace {

// Posts count events from one thread, as a worker thread would; the number accepted.
uint32_t PostEventsAsThread(int thread, uint32_t count) {
  const std::string text = "T" + std::to_string(thread);
  uint32_t posted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (PostEvento(0, text, static_cast<double>(i))) ++posted;
  }
  return posted;
}

}  // namespace

std::unique_ptr<BusTestHooks> BusTestHooks::OpenIfAsked(sdbus::IConnection& connection) {
  const char* value = std::getenv(kBusTestHooksVariable);
  // Only the exact text "1" opens the hooks; "true" or "11" gives null like an unset variable.
  if (value == nullptr || std::strcmp(value, "1") != 0) return nullptr;
  return std::make_unique<BusTestHooks>(connection);
}

BusTestHooks::BusTestHooks(sdbus::IConnection& connection)
    : object_(sdbus::createObject(connection, kBusTestHooksPath)) {
  object_->registerMethod(
      kBusTestHooksInterface, "PostEvents", "u", "u", [](sdbus::MethodCall call) {
        uint32_t count = 0;
        call >> count;
        // Checked before any thread starts; the exception reaches the caller as a D-Bus error. At
        // the limit, one call posts up to 10000 events.
        if (count > kBusTestHooksMaxEvents) {
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "too many events");
        }
        std::atomic<uint32_t> posted{0};
        std::thread first([&] { posted += PostEventsAsThread(1, count); });
        std::thread second([&] { posted += PostEventsAsThread(2, count); });
        // The threads use count and posted by reference, so both must be joined before this lambda
        // returns and before the total is read.
        first.join();
        second.join();
        auto reply = call.createReply();
        reply << posted.load();
        reply.send();
      });
  object_->registerMethod(kBusTestHooksInterface, "LiveCounts", "", "ii",
                          [](sdbus::MethodCall call) {
                            auto reply = call.createReply();
                            reply << TheServerModule().LockCount()
                                  << static_cast<int32_t>(ServerSinkTable().OccupiedCount());
                            reply.send();
                          });
  object_->registerSignal(kBusTestHooksInterface, "FactorySuspended", "");
  // Comes last, because it publishes everything registered above.
  object_->finishRegistration();
}

void BusTestHooks::AnnounceFactorySuspended() {
  try {
    object_->emitSignal("FactorySuspended").onInterface(kBusTestHooksInterface);
  } catch (const sdbus::Error&) {
    // Nobody to tell, or the bus has gone: the server ends all the same.
  }
}

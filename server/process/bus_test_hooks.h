#pragma once
// A narrow door for the bus tests of the server program, open only when the environment
// sets VELOMARCH_BUS_TEST_HOOKS to 1 (the bus test runner does; nothing else should):
//
//   /VelomarchSRV/TestHooks, interface VelomarchSRV.TestHooks
//     PostEvents(u count) -> u    two server threads each post count Evento messages to the
//                                 main loop, as worker threads do: thread t (1 or 2) posts
//                                 Evento(0, "T<t>", i) for i = 0 .. count - 1; the answer,
//                                 once both have posted, is the number of posts accepted
//     LiveCounts() -> (ii)        the server module's lock count (live objects) and the
//                                 number of occupied slots of the sink table
//     signal FactorySuspended     the monitor has suspended the factory: from now on
//                                 CreateInstance answers "server ending"
//
// Nothing here is reachable without the variable, and nothing here changes what a client
// of the automation interface sees.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>

inline constexpr const char* kBusTestHooksVariable = "VELOMARCH_BUS_TEST_HOOKS";
inline constexpr const char* kBusTestHooksPath = "/VelomarchSRV/TestHooks";
inline constexpr const char* kBusTestHooksInterface = "VelomarchSRV.TestHooks";
inline constexpr uint32_t kBusTestHooksMaxEvents = 5000;  // per thread and call

class BusTestHooks {
 public:
  // The hooks on connection when the environment opens them, else null.
  static std::unique_ptr<BusTestHooks> OpenIfAsked(sdbus::IConnection& connection);

  explicit BusTestHooks(sdbus::IConnection& connection);

  // Any thread: sends FactorySuspended to every listener.
  void AnnounceFactorySuspended();

 private:
  std::unique_ptr<sdbus::IObject> object_;
};

// How long a client's stop of an axis takes to reach the driver, against a bare sd-bus round
// trip of the same call, both on a private bus that this program starts and ends.
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     ours: BusServer + CVelomarch with axis X, the driver a recording stand-in;
//           SendCommandAxis(1, "X", 0, 2, ...) from the client library; the time runs from
//           the call to the stop request (code 12) at the driver
//     bare: one object answering SendCommandAxis with the same signature on its bus
//           thread, called through a plain proxy; the time is the whole round trip
//
// The two kinds of call alternate, so load on the machine falls on both alike. Ours' whole
// round trip (call to reply) is shown beside, for reference. The last line gives both p99s
// and their ratio; the target is at most 1.5.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_marshal.h"
#include "platform/com/bus_names.h"
#include "server/bench/bus_server_side.h"
#include "server/bench/private_bus.h"
#include "server/com/cvelomarch.h"
#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/executive/manual_axis_commands.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kStops = 1000;
constexpr int kWarmUp = 100;
constexpr double kTarget = 1.5;
constexpr const char* kBareService = "VelomarchBench.JogStop";
constexpr const char* kBareObjectPath = "/VelomarchBench/Velomarch1";
constexpr int kByName = 1;
constexpr int kStopCommand = 2;

using bench_support::PrivateBus;

// ---- the driver stand-in ----

// Answers every request done at once and notes when a stop request arrives.
class StopStampingDriver final : public DriverLink {
 public:
  StopStampingDriver() { SetCurrentDriverLink(this); }
  ~StopStampingDriver() override { SetCurrentDriverLink(nullptr); }
  StopStampingDriver(const StopStampingDriver&) = delete;
  StopStampingDriver& operator=(const StopStampingDriver&) = delete;

  void SendDriverCommand(VosDrvCommandRecord* record) override {
    if (record->code == static_cast<int16_t>(ManualRequestCode::Stop)) {
      stoppedAt_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
    }
    record->status = 0;
    record->pending = 0;
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  bool HasMainDevice() const override { return true; }

  void Forget() { stoppedAt_.store(0, std::memory_order_release); }
  // The time of the last stop request since Forget; 0 when none came.
  SteadyClock::rep StoppedAt() const { return stoppedAt_.load(std::memory_order_acquire); }

 private:
  std::atomic<SteadyClock::rep> stoppedAt_{0};
};

// ---- the machine: the executive's pools and one axis ----

class OneAxisMachine {
 public:
  OneAxisMachine() {
    InstallLayerHooks();  // as the start-up does
    InitListHeaderPool();
    InitRecordPools();
    CreateCommandLists();
    std::snprintf(x_.name, sizeof x_.name, "X");
    x_.number = 1;
    AxisTable[0] = &x_;
    AxisCount = 1;
    savedRunning_ = MachineRunning;
    MachineRunning = 1;  // a stop of a machine that is not running sends nothing
    ResetManualAxisState();
  }
  ~OneAxisMachine() {
    ResetManualAxisState();
    MachineRunning = savedRunning_;
    AxisTable[0] = nullptr;
    AxisCount = 0;
    DeleteRecordPools();
    FreeListHeaderPool();
  }
  OneAxisMachine(const OneAxisMachine&) = delete;
  OneAxisMachine& operator=(const OneAxisMachine&) = delete;

 private:
  AxisDefinition x_{};
  int16_t savedRunning_ = 0;
};

// ---- the two sides ----

struct OursSide {
  bench_support::BusServerSide server;
  std::shared_ptr<com::bus::BusVelomarchProxy> client;

  bool Start(std::string* error) {
    server.Start([]() -> std::shared_ptr<com::IVelomarch> { return CVelomarch::Create(); });
    return bench_support::BusServerSide::Connect(&client, error);
  }

  // The stop's error word.
  int Stop() {
    int error = -1;
    client->SendCommandAxis(kByName, com::BSTR("X"), 0, kStopCommand, 0.0, 0, 0.0, 0.0, 0.0,
                            &error);
    return error;
  }

  void End() {
    client.reset();  // releases the server's object
    server.Stop();
  }
};

template <typename... Args>
std::pair<std::string, std::string> SignatureOf(com::HRESULT (com::IVelomarch::*)(Args...),
                                                const char* name) {
  const com::bus::MethodShape& shape = com::bus::MethodShapeOf(name);
  return {com::bus::SentSignature<Args...>(shape), com::bus::ReturnedSignature<Args...>(shape)};
}

struct BareSide {
  std::unique_ptr<sdbus::IConnection> serverConnection;
  std::unique_ptr<sdbus::IObject> object;
  std::unique_ptr<sdbus::IConnection> clientConnection;
  std::unique_ptr<sdbus::IProxy> proxy;

  bool Start(std::string* error) {
    const auto [in, out] = SignatureOf(&com::IVelomarch::SendCommandAxis, "SendCommandAxis");
    if (in != "isiididdd" || out != "ii") {
      *error = "SendCommandAxis travels as " + in + " -> " + out +
               ", which the bare side does not speak";
      return false;
    }
    serverConnection = sdbus::createSessionBusConnection(kBareService);
    object = sdbus::createObject(*serverConnection, kBareObjectPath);
    object->registerMethod(com::bus::kInterface, "SendCommandAxis", in, out,
                           [](sdbus::MethodCall call) {
                             int32_t kindName = 0, number = 0, kind = 0, mode = 0;
                             std::string name;
                             double position = 0, velocity = 0, acceleration = 0, deceleration = 0;
                             call >> kindName >> name >> number >> kind >> position >> mode >>
                                 velocity >> acceleration >> deceleration;
                             auto reply = call.createReply();
                             reply << int32_t{0} << int32_t{0};
                             reply.send();
                           });
    object->finishRegistration();
    serverConnection->enterEventLoopAsync();
    clientConnection = sdbus::createSessionBusConnection();
    clientConnection->enterEventLoopAsync();
    proxy = sdbus::createProxy(*clientConnection, kBareService, kBareObjectPath);
    return true;
  }

  // The reply's error word.
  int Stop() {
    auto call = proxy->createMethodCall(com::bus::kInterface, "SendCommandAxis");
    call << int32_t{kByName} << std::string("X") << int32_t{0} << int32_t{kStopCommand} << 0.0
         << int32_t{0} << 0.0 << 0.0 << 0.0;
    auto reply = proxy->callMethod(call);
    int32_t hr = -1, error = -1;
    reply >> hr >> error;
    return hr == 0 ? error : -1;
  }

  void End() {
    proxy.reset();
    if (clientConnection) clientConnection->leaveEventLoop();
    clientConnection.reset();
    if (serverConnection) serverConnection->leaveEventLoop();
    object.reset();
    serverConnection.reset();
  }
};

// ---- figures ----

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    const size_t i = static_cast<size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  };
  return {at(0.50), at(0.99), us.back()};
}

double Microseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Runs the stops; false with a reason when one went wrong.
bool Measure(OursSide& ours, BareSide& bare, StopStampingDriver& driver,
             std::vector<double>* oursUs, std::vector<double>* oursReplyUs,
             std::vector<double>* bareUs, std::string* error) {
  for (int i = 0; i < kWarmUp + kStops; ++i) {
    driver.Forget();
    const SteadyClock::time_point called = SteadyClock::now();
    const int oursError = ours.Stop();
    const SteadyClock::time_point replied = SteadyClock::now();
    const SteadyClock::rep stamped = driver.StoppedAt();
    if (oursError != 0 || stamped == 0) {
      *error = "stop " + std::to_string(i) + ": error " + std::to_string(oursError) +
               (stamped == 0 ? ", no stop request reached the driver" : "");
      return false;
    }
    const SteadyClock::time_point bareCalled = SteadyClock::now();
    const int bareError = bare.Stop();
    const SteadyClock::time_point bareAnswered = SteadyClock::now();
    if (bareError != 0) {
      *error = "bare call " + std::to_string(i) + " answered " + std::to_string(bareError);
      return false;
    }
    if (i < kWarmUp) continue;
    oursUs->push_back(
        Microseconds(SteadyClock::time_point(SteadyClock::duration(stamped)) - called));
    oursReplyUs->push_back(Microseconds(replied - called));
    bareUs->push_back(Microseconds(bareAnswered - bareCalled));
  }
  return true;
}

}  // namespace

int main() {
  PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_jogstop: no private bus: %s\n", error.c_str());
    return 1;
  }
  int exitCode = 1;
  {
    OneAxisMachine machine;
    StopStampingDriver driver;
    OursSide ours;
    BareSide bare;
    std::vector<double> oursUs, oursReplyUs, bareUs;
    bool measured = false;
    try {
      measured = ours.Start(&error) && bare.Start(&error) &&
                 Measure(ours, bare, driver, &oursUs, &oursReplyUs, &bareUs, &error);
    } catch (const sdbus::Error& e) {
      error = e.getName() + ": " + e.getMessage();
    }
    if (!measured) {
      std::fprintf(stderr, "bench_jogstop: %s\n", error.c_str());
    } else {
      const Figures o = Summarise(oursUs), r = Summarise(oursReplyUs), b = Summarise(bareUs);
      std::printf("%d stops, alternating with %d bare round trips (after %d of each to warm up)\n",
                  kStops, kStops, kWarmUp);
      std::printf("ours, call to code 12 at the driver: p50 %.1f us, p99 %.1f us, max %.1f us\n",
                  o.p50, o.p99, o.max);
      std::printf("ours, call to its reply:             p50 %.1f us, p99 %.1f us, max %.1f us\n",
                  r.p50, r.p99, r.max);
      std::printf("bare SendCommandAxis round trip:     p50 %.1f us, p99 %.1f us, max %.1f us\n",
                  b.p50, b.p99, b.max);
      const double ratio = b.p99 > 0 ? o.p99 / b.p99 : 0.0;
      std::printf("jogstop: p99 of the stops against the bare round trips' (target at most %.2f)\n",
                  kTarget);
      std::printf("jogstop: %.1f us vs %.1f us = ratio %.2f\n", o.p99, b.p99, ratio);
      exitCode = 0;
    }
    try {
      ours.End();
      bare.End();
    } catch (const sdbus::Error&) {
      // The bus goes next anyway.
    }
  }
  bus.Stop();
  return exitCode;
}

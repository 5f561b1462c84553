// The bus transport against bare sd-bus (sdbus-c++, the library the transport is built on),
// both on a private bus that this program starts and ends.
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     ours: server connection  BusServer + CVelomarch, method calls on the call pool
//           client connection  BusVelomarchProxy, one counting sink on its executor
//     bare: server connection  one object: GetSystemStatus ("" -> "ii") answered on the
//                              bus thread; Evento ("nsd") signals sent from the caller
//           client connection  a proxy and a signal match counting on the bus thread
//
// Round trips: GetSystemStatus one after another from one thread (the server's stand-in
// answers at once). Events: a batch of Evento(0, "Prova", 123.0) sent one-way to one sink,
// fired from this thread as the main loop fires them; a batch ends when the sink has
// counted every event of it, never after a sleep. The last lines give the per-second
// rates and the ratio ours / bare; the very last repeats the weaker of the two.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "server/bench/bare_evento.h"
#include "server/bench/bus_server_side.h"
#include "server/bench/private_bus.h"
#include "server/com/cvelomarch.h"

namespace {

constexpr int64_t kEventsPerBatch = 2000;
constexpr int kRepetitions = 5;  // interleaved at random; the medians are compared
constexpr auto kBatchBound = std::chrono::seconds(30);  // a batch not counted by then is lost
constexpr const char* kBareService = "VelomarchBench.Bare";
constexpr const char* kBareObjectPath = "/VelomarchBench/Velomarch1";
constexpr const char* kBareSinkPath = "/VelomarchBench/Sink0";
constexpr int16_t kEventKind = 0;
constexpr const char* kEventText = "Prova";
constexpr double kEventValue = 123.0;

using bench_support::PrivateBus;

// ---- counting arrivals ----

// Counts the events of one batch as they arrive and wakes the sender at the last one.
class ArrivalCounter {
 public:
  void StartBatch(int64_t expected) {
    std::lock_guard lock(mutex_);
    arrived_ = 0;
    expected_ = expected;
  }
  void Arrive(bool payloadRight) {
    std::lock_guard lock(mutex_);
    if (!payloadRight) ++wrongPayloads_;
    if (++arrived_ == expected_) batchDone_.notify_all();
  }
  // True when the whole batch arrived within the bound.
  bool WaitForBatch() {
    std::unique_lock lock(mutex_);
    return batchDone_.wait_for(lock, kBatchBound, [&] { return arrived_ >= expected_; });
  }
  int64_t WrongPayloads() {
    std::lock_guard lock(mutex_);
    return wrongPayloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable batchDone_;
  int64_t arrived_ = 0;        // events of this batch so far
  int64_t expected_ = 0;       // events the batch sends
  int64_t wrongPayloads_ = 0;  // events whose values were not the ones sent, over the run
};

bool IsSentPayload(int16_t kind, const std::string& text, double value) {
  return kind == kEventKind && text == kEventText && value == kEventValue;
}

// A client's sink that counts its Evento calls; other events are not sent here.
class CountingSink final : public com::_IVelomarchEventi {
 public:
  explicit CountingSink(ArrivalCounter& counter) : counter_(counter) {}

  com::HRESULT QueryInterface(const com::IID& iid,
                              std::shared_ptr<com::IUnknown>* object) override {
    if (iid == com::IID_IUnknown || iid == com::IID__IVelomarchEventi) {
      *object = shared_from_this();
      return com::S_OK;
    }
    object->reset();
    return com::E_NOINTERFACE;
  }
  com::HRESULT Evento(short iEvento, const com::BSTR& sMsg, double dValore) override {
    counter_.Arrive(IsSentPayload(iEvento, sMsg.Utf8(), dValore));
    return com::S_OK;
  }
  com::HRESULT EventoArray(short, com::SAFEARRAY*) override { return com::S_OK; }
  com::HRESULT OnSystemEvent(const com::BSTR&, int, int, int, com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnCompleteCommand(const com::BSTR&, int, int, int, com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnCompleteElement(const com::BSTR&, int, int, int, com::tagELEMENTS*) override {
    return com::S_OK;
  }
  com::HRESULT OnRequestServiceEvent(const com::BSTR&, const com::BSTR&, int, int, int,
                                     com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnRequestServiceEventElement(const com::BSTR&, const com::BSTR&, int, int, int,
                                            com::tagELEMENTS*) override {
    return com::S_OK;
  }
  com::HRESULT EventError(short, short, double, double, double, double, double, short,
                          const com::BSTR&, const com::BSTR&, const com::BSTR&, const com::BSTR&,
                          const com::BSTR&) override {
    return com::S_OK;
  }
  com::HRESULT EventoDoppio(short, const com::BSTR&, double, double) override { return com::S_OK; }

 private:
  ArrivalCounter& counter_;
};

// ---- ours: the real server object behind the real transport ----

struct OursSide {
  ArrivalCounter counter;
  bench_support::BusServerSide server;
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  uint32_t cookie = 0;

  bool Start(std::string* error) {
    server.Start([]() -> std::shared_ptr<com::IVelomarch> { return CVelomarch::Create(); });
    if (!bench_support::BusServerSide::Connect(&client, error)) return false;
    if (client->Advise(std::make_shared<CountingSink>(counter), &cookie) != com::S_OK) {
      *error = "the client library could not advise its sink";
      return false;
    }
    return true;
  }

  void Stop() {
    if (client) {
      client->Unadvise(cookie);
      client.reset();  // releases the server's object
    }
    server.Stop();
  }
};

// ---- bare: the same shapes written straight on sdbus-c++ ----

struct BareSide {
  ArrivalCounter counter;
  std::unique_ptr<sdbus::IConnection> serverConnection;
  std::unique_ptr<sdbus::IObject> object;      // answers GetSystemStatus
  std::unique_ptr<sdbus::IObject> sinkObject;  // sends Evento
  std::unique_ptr<sdbus::IConnection> clientConnection;
  std::unique_ptr<sdbus::IProxy> proxy;
  sdbus::Slot eventMatch;
  std::string clientName;  // the client's unique connection name, the events' destination

  bool Start(std::string* /*error*/) {
    serverConnection = sdbus::createSessionBusConnection(kBareService);
    object = sdbus::createObject(*serverConnection, kBareObjectPath);
    object->registerMethod(
        com::bus::kInterface, "GetSystemStatus", "", "ii", [](sdbus::MethodCall call) {
          auto reply = call.createReply();
          reply << int32_t{1} << int32_t{0};  // what the server's stand-in answers: refused
          reply.send();
        });
    object->finishRegistration();
    sinkObject = sdbus::createObject(*serverConnection, kBareSinkPath);
    serverConnection->enterEventLoopAsync();

    clientConnection = sdbus::createSessionBusConnection();
    clientName = clientConnection->getUniqueName();
    // A wrong payload's kind is -1.
    eventMatch = bench_support::MatchEvento(
        *clientConnection, [this](int16_t kind, const std::string& text, double value) {
          counter.Arrive(IsSentPayload(kind, text, value));
        });
    clientConnection->enterEventLoopAsync();
    proxy = sdbus::createProxy(*clientConnection, kBareService, kBareObjectPath);
    return true;
  }

  void SendEvento() {
    bench_support::SendEvento(*sinkObject, clientName, kEventKind, kEventText, kEventValue);
  }

  void Stop() {
    proxy.reset();
    if (clientConnection) clientConnection->leaveEventLoop();
    eventMatch.reset();
    clientConnection.reset();
    if (serverConnection) serverConnection->leaveEventLoop();
    sinkObject.reset();
    object.reset();
    serverConnection.reset();
  }
};

OursSide* g_ours = nullptr;
BareSide* g_bare = nullptr;

// CPU time of every thread of this process (both ends of the bus, not the daemon), in us.
double ProcessCpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Notes the process's CPU time per item beside the rate: the cost that stays when other
// work on the machine slows the wake-ups that the rates wait on.
void NoteCpuPerItem(benchmark::State& state, double cpuBefore, int64_t items) {
  if (items > 0)
    state.counters["cpu_us/item"] =
        (ProcessCpuMicroseconds() - cpuBefore) / static_cast<double>(items);
  state.SetItemsProcessed(items);
}

// ---- round trips ----

void BM_OursRoundTrip(benchmark::State& state) {
  const double cpuBefore = ProcessCpuMicroseconds();
  for (auto _ : state) {
    int status = 0;
    if (g_ours->client->GetSystemStatus(&status) != com::S_FALSE) {
      state.SkipWithError("GetSystemStatus did not get the server's answer");
      break;
    }
  }
  NoteCpuPerItem(state, cpuBefore, state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state) {
  const double cpuBefore = ProcessCpuMicroseconds();
  for (auto _ : state) {
    try {
      auto call = g_bare->proxy->createMethodCall(com::bus::kInterface, "GetSystemStatus");
      auto reply = g_bare->proxy->callMethod(call);
      int32_t hr = 0, status = 0;
      reply >> hr >> status;
      if (hr != 1) {
        state.SkipWithError("GetSystemStatus did not get the bare server's answer");
        break;
      }
    } catch (const sdbus::Error& e) {
      state.SkipWithError(e.getMessage().c_str());
      break;
    }
  }
  NoteCpuPerItem(state, cpuBefore, state.iterations());
}

// ---- events ----

template <typename Send>
void RunEventBatches(benchmark::State& state, ArrivalCounter& counter, Send send) {
  const double cpuBefore = ProcessCpuMicroseconds();
  for (auto _ : state) {
    counter.StartBatch(kEventsPerBatch);
    for (int64_t i = 0; i < kEventsPerBatch; ++i) send();
    if (!counter.WaitForBatch()) {
      state.SkipWithError("events were lost: the batch was not counted within 30 s");
      break;
    }
  }
  if (counter.WrongPayloads() != 0)
    state.SkipWithError("an event arrived with other values than sent");
  NoteCpuPerItem(state, cpuBefore, state.iterations() * kEventsPerBatch);
}

void BM_OursEvents(benchmark::State& state) {
  RunEventBatches(state, g_ours->counter,
                  [] { CVelomarch::FireEvento(kEventKind, kEventText, kEventValue); });
}

void BM_BareEvents(benchmark::State& state) {
  RunEventBatches(state, g_bare->counter, [] { g_bare->SendEvento(); });
}

// Other work on the machine moves the rates: each side runs several times, the runs of
// all four mixed in random order, and the medians are compared.
BENCHMARK(BM_OursRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_OursEvents)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEvents)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median items per second beside the console output.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
        continue;
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second.value;
      auto cpu = run.counters.find("cpu_us/item");
      if (cpu != run.counters.end()) cpuPerItem[run.run_name.function_name] = cpu->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;  // a run stopped with an error
  double Rate(const std::string& name) const { return Find(rates, name); }
  double CpuPerItem(const std::string& name) const { return Find(cpuPerItem, name); }
  std::map<std::string, double> rates;       // median items per second, by function
  std::map<std::string, double> cpuPerItem;  // median process CPU us per item, by function

 private:
  static double Find(const std::map<std::string, double>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? 0.0 : it->second;
  }
};

double Ratio(double ours, double bare) { return bare > 0.0 ? ours / bare : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  // Interleaving is on unless the command line says otherwise (a later flag wins).
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int argCount = static_cast<int>(args.size());
  benchmark::Initialize(&argCount, args.data());

  PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_dbus: no private bus: %s\n", error.c_str());
    return 1;
  }

  OursSide ours;
  BareSide bare;
  bool started = false;
  try {
    started = ours.Start(&error) && bare.Start(&error);
  } catch (const sdbus::Error& e) {
    error = e.getName() + ": " + e.getMessage();
  }
  int exitCode = 1;
  if (!started) {
    std::fprintf(stderr, "bench_dbus: %s\n", error.c_str());
  } else {
    g_ours = &ours;
    g_bare = &bare;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Rates {
      const char* what;
      double ours, bare, ratio;  // per second
    };
    const auto line = [&](const char* what, const char* ours, const char* bare) {
      const Rates rates{what, reporter.Rate(ours), reporter.Rate(bare),
                        Ratio(reporter.Rate(ours), reporter.Rate(bare))};
      std::printf(
          "%s: %.0f/s vs bare %.0f/s = ratio %.2f (CPU of this process %.1f vs %.1f us each)\n",
          what, rates.ours, rates.bare, rates.ratio, reporter.CpuPerItem(ours),
          reporter.CpuPerItem(bare));
      return rates;
    };
    std::printf("medians of %d interleaved runs each\n", kRepetitions);
    const Rates calls = line("GetSystemStatus round trips", "BM_OursRoundTrip", "BM_BareRoundTrip");
    const Rates events = line("Evento to one sink", "BM_OursEvents", "BM_BareEvents");
    // The last line is the weaker of the two.
    const Rates& weaker = events.ratio < calls.ratio ? events : calls;
    std::printf(
        "dbus: ratio round trips %.2f, events %.2f (target at least 0.50); the weaker: %s\n",
        calls.ratio, events.ratio, weaker.what);
    std::printf("dbus: %.0f/s vs %.0f/s = ratio %.2f\n", weaker.ours, weaker.bare, weaker.ratio);
    exitCode = reporter.failed ? 1 : 0;
  }
  g_ours = nullptr;
  g_bare = nullptr;
  try {
    ours.Stop();
    bare.Stop();
  } catch (const sdbus::Error&) {
    // The bus goes next anyway.
  }
  bus.Stop();
  return exitCode;
}

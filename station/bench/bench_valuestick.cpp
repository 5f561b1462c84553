// One tick of a full values grid against the bare bus, both on a private bus that this
// program starts and ends.
//
//   dbus-daemon --session (our child, killed at the end; never the user's session bus)
//     ours: BusServer + an object answering at once; the grid's CDlgValori on the client
//           library's BusVelomarchProxy: 19 rows, 76 calls (19 GetSubSystemRegistry,
//           38 ReadIO, 19 GetSystemParameters) and the cells they change
//     bare: one sd-bus object answering the same three methods with the same signatures
//           and payloads; a proxy making the same 76 round trips one after another
//
// The last lines give both medians, their ratio (ours / bare) and the tick beside the
// 250 ms period it must fit in.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <QApplication>
#include <QTableWidget>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/mfc/timers.h"
#include "server/bench/bus_server_side.h"
#include "server/bench/private_bus.h"
#include "station/dlg_valori.h"

namespace {

constexpr int kRepetitions = 5;
// Used for the printed percentage alone; no timer here runs at this period.
constexpr int kPeriodMs = 250;
constexpr const char* kBareService = "VelomarchBench.BareValues";
constexpr const char* kBareObjectPath = "/VelomarchBench/Values1";
constexpr uint16_t kVtArrayDouble = 0x2005;  // VT_ARRAY | VT_R8

using bench_support::PrivateBus;
using Record = std::vector<double>;  // tagELEMENTS on the wire: 32 doubles

// The server's stand-in: every call of the grid answered at once and successfully.
class AnsweringServer final : public com::testing::FakeVelomarch {
 public:
  AnsweringServer() : FakeVelomarch(std::make_shared<com::EventSinkTable>()) {}
  com::HRESULT ReadIO(int, const com::BSTR&, int, int, int, double* pdValue,
                      int* piError) override {
    *pdValue = 1.0;
    *piError = 0;
    return com::S_OK;
  }
  // Gives one value whatever range is asked: half of the first index, so row 19 gets 9.5.
  com::HRESULT GetSubSystemRegistry(int, const com::BSTR&, int first, int, int* count,
                                    com::VARIANT* values, int* piError) override {
    *count = 1;
    *values = com::Variant::Array(com::SafeArray::FromDoubles({first * 0.5}));
    *piError = 0;
    return com::S_OK;
  }
  // Negates the kind into element 0. The event rows ask with negative kinds, so -19 comes back as
  // 19, the text BM_OursTick looks for.
  com::HRESULT GetSystemParameters(int kind, com::tagELEMENTS* elements, int* piError) override {
    elements->dElements[0] = -kind;
    *piError = 0;
    return com::S_OK;
  }
};

// Owns the chain the grid reads through: server, bus client, global data, dialog. The global data
// holds only a raw pointer to the client, so the client must outlive the grid.
struct OursSide {
  bench_support::BusServerSide server;
  std::shared_ptr<com::bus::BusVelomarchProxy> client;
  std::unique_ptr<CDatiGlobali> dati;
  CDlgValori* grid = nullptr;

  bool Start(std::string* error) {
    // The server gets a function that makes the answering object, not the object itself.
    server.Start(
        []() -> std::shared_ptr<com::IVelomarch> { return std::make_shared<AnsweringServer>(); });
    if (!bench_support::BusServerSide::Connect(&client, error)) return false;
    dati = std::make_unique<CDatiGlobali>();
    dati->m_pServer = client.get();
    grid = new CDlgValori(nullptr, dati.get());
    // The table is filled through Griglia() only after Crea.
    grid->Crea();
    // A full grid: globals, inputs by name, outputs by number, events.
    for (int row = 0; row < kRigheValori; ++row) {
      // Columns 0, 2, 4 and 6 say what to read. The last row, 18, asks for global 19, input
      // "IN_19", output 19 and event 19.
      grid->Griglia()->item(row, 0)->setText(QString::number(row + 1));
      grid->Griglia()->item(row, 2)->setText(QString("IN_%1").arg(row + 1));
      grid->Griglia()->item(row, 4)->setText(QString::number(row + 1));
      grid->Griglia()->item(row, 6)->setText(QString::number(row + 1));
    }
    return true;
  }
  // Goes from user to used: the grid before the client it calls, the client before the server.
  // Deleting a null grid does nothing, so a Start that ended early can be followed by this too.
  void Stop() {
    delete grid;
    grid = nullptr;
    client.reset();
    server.Stop();
  }
};

// Two separate connections, each with its own event loop, so that every call really crosses the
// bus instead of staying inside one connection.
struct BareSide {
  std::unique_ptr<sdbus::IConnection> serverConnection;
  std::unique_ptr<sdbus::IObject> object;
  std::unique_ptr<sdbus::IConnection> clientConnection;
  std::unique_ptr<sdbus::IProxy> proxy;

  // Leaves the error text alone: a failure here comes out as an sdbus::Error, which main catches.
  bool Start(std::string*) {
    serverConnection = sdbus::createSessionBusConnection(kBareService);
    object = sdbus::createObject(*serverConnection, kBareObjectPath);
    // The signatures fix the order of the stream operators below: the arguments are int, string
    // and three ints; the reply is result code, value, error. The arguments are decoded even
    // though the answer does not depend on them.
    object->registerMethod(com::bus::kInterface, "ReadIO", "isiii", "idi",
                           [](sdbus::MethodCall call) {
                             int32_t kindName = 0, number = 0, kindIO = 0, kindValue = 0;
                             std::string name;
                             call >> kindName >> name >> number >> kindIO >> kindValue;
                             auto reply = call.createReply();
                             reply << int32_t{0} << 1.0 << int32_t{0};
                             reply.send();
                           });
    // In the reply, (qiv) is the array value: a 16-bit type code, an int and a variant holding the
    // doubles. Before it come the result code and the count, after it the error.
    object->registerMethod(com::bus::kInterface, "GetSubSystemRegistry", "isii", "ii(qiv)i",
                           [](sdbus::MethodCall call) {
                             int32_t subsystem = 0, first = 0, last = 0;
                             std::string name;
                             call >> subsystem >> name >> first >> last;
                             auto reply = call.createReply();
                             reply << int32_t{0} << int32_t{1}
                                   << sdbus::Struct<uint16_t, int32_t, sdbus::Variant>(
                                          kVtArrayDouble, 0,
                                          sdbus::Variant(std::vector<double>{first * 0.5}))
                                   << int32_t{0};
                             reply.send();
                           });
    // Sends the whole record back with element 0 replaced, so the array travels both ways as it
    // does for the grid.
    object->registerMethod(com::bus::kInterface, "GetSystemParameters", "iad", "iadi",
                           [](sdbus::MethodCall call) {
                             int32_t kind = 0;
                             Record elements;
                             call >> kind >> elements;
                             if (!elements.empty()) elements[0] = -kind;
                             auto reply = call.createReply();
                             reply << int32_t{0} << elements << int32_t{0};
                             reply.send();
                           });
    // The methods are put on the bus here, before the loop starts to serve calls.
    object->finishRegistration();
    serverConnection->enterEventLoopAsync();
    clientConnection = sdbus::createSessionBusConnection();
    clientConnection->enterEventLoopAsync();
    proxy = sdbus::createProxy(*clientConnection, kBareService, kBareObjectPath);
    return true;
  }

  // The grid's 76 calls, row by row, each read back as the grid reads it.
  bool Tick() {
    // Adding up a value from each reply makes every answer be decoded and used.
    double sum = 0.0;
    for (int row = 1; row <= kRigheValori; ++row) {
      {
        auto call = proxy->createMethodCall(com::bus::kInterface, "GetSubSystemRegistry");
        // The row is both first and last index, so one value is asked for.
        call << int32_t{1} << std::string("Global") << int32_t{row} << int32_t{row};
        auto reply = proxy->callMethod(call);
        int32_t hr = -1, count = 0, error = 0;
        sdbus::Struct<uint16_t, int32_t, sdbus::Variant> value;
        reply >> hr >> count >> value >> error;
        sum += value.get<2>().get<std::vector<double>>().front();
      }
      // Kind 1 goes by name and kind 2 by number: row 3 sends (1, "IN_3", 0, 1, 1) and then (2,
      // "", 3, 2, 1).
      for (int32_t kindIO : {1, 2}) {
        auto call = proxy->createMethodCall(com::bus::kInterface, "ReadIO");
        if (kindIO == 1)
          call << int32_t{1} << ("IN_" + std::to_string(row)) << int32_t{0} << kindIO << int32_t{1};
        else
          call << int32_t{2} << std::string() << int32_t{row} << kindIO << int32_t{1};
        auto reply = proxy->callMethod(call);
        int32_t hr = -1, error = 0;
        double value = 0.0;
        reply >> hr >> value >> error;
        sum += value;
      }
      {
        auto call = proxy->createMethodCall(com::bus::kInterface, "GetSystemParameters");
        // A full record of 32 doubles goes out with each call, and the negative kind makes the
        // server answer with the row number.
        call << int32_t{-row} << Record(32, 0.0);
        auto reply = proxy->callMethod(call);
        int32_t hr = -1, error = 0;
        Record elements;
        reply >> hr >> elements >> error;
        sum += elements.at(0);
      }
    }
    // Right answers add up to 323: 95 from the globals (half of 1 + ... + 19 = 190), 38 from the
    // ReadIO calls and 190 from the parameters. The test asks only that the sum be positive.
    return sum > 0.0;
  }

  // The proxy goes before its connection and the object before its own; each loop is left before
  // its connection is destroyed. The null checks cover a Start that did not get that far.
  void Stop() {
    proxy.reset();
    if (clientConnection) clientConnection->leaveEventLoop();
    clientConnection.reset();
    if (serverConnection) serverConnection->leaveEventLoop();
    object.reset();
    serverConnection.reset();
  }
};

// A benchmark function receives only its State, so main hands the two sides over through these
// pointers. They are set just for the time the benchmarks run.
OursSide* g_ours = nullptr;
BareSide* g_bare = nullptr;

void BM_OursTick(benchmark::State& state) {
  for (auto _ : state) {
    g_ours->grid->Aggiorna();
    // Column 7 of the last row shows the answer for event 19. The check is part of the measured
    // loop.
    if (g_ours->grid->Griglia()->item(kRigheValori - 1, 7)->text() != "19") {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("the grid did not get the server's answers");
      break;
    }
  }
}

void BM_BareTick(benchmark::State& state) {
  for (auto _ : state) {
    // A bus error becomes a failed run here, so that no sdbus::Error escapes into the benchmark
    // library.
    try {
      if (!g_bare->Tick()) {
        state.SkipWithError("the bare server's answers were wrong");
        break;
      }
    } catch (const sdbus::Error& e) {
      state.SkipWithError(e.getMessage().c_str());
      break;
    }
  }
}

// Real time is needed because a tick mostly waits for answers made on other threads and passed on
// by the daemon, which this thread's CPU time would miss.
BENCHMARK(BM_OursTick)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// Same settings as the other side, or the two medians could not be divided by each other.
BENCHMARK(BM_BareTick)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median real time per iteration, in ms.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Notes any error, keeps the "median" aggregates and passes all runs on for the usual console
  // output. The key is the bare function name, without the suffixes that the options add to the
  // printed name; the time is in the benchmark's unit, here milliseconds.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
        continue;
      medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // An absent median gives 0.0, which main tests before it divides.
  double Median(const std::string& name) const {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  }
  bool failed = false;
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Mixes the repetitions of the two benchmarks, so that a slow spell of the machine does not fall
  // on one side alone. The array is writable and static because the library takes char pointers.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  // Goes right after the program name, ahead of the caller's own flags.
  args.insert(args.begin() + 1, interleave);
  int argCount = static_cast<int>(args.size());
  benchmark::Initialize(&argCount, args.data());
  // Has to be set before QApplication is made; a platform chosen by the caller stays.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  PrivateBus bus;  // before any thread: the daemon is forked
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "bench_valuestick: no private bus: %s\n", error.c_str());
    return 1;
  }
  // Qt sees the program name alone, not the benchmark flags. QApplication keeps a reference to
  // this count, so it must live as long as the application.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  mfc::SetTimerTestMode(true);  // the grid's own timer never ticks: the benchmark ticks it

  OursSide ours;
  BareSide bare;
  bool started = false;
  try {
    // The bare side starts only if ours did; both use the session bus, which by now is the private
    // one.
    started = ours.Start(&error) && bare.Start(&error);
  } catch (const sdbus::Error& e) {
    error = e.getName() + ": " + e.getMessage();
  }
  int exitCode = 1;
  if (!started) {
    std::fprintf(stderr, "bench_valuestick: %s\n", error.c_str());
  } else {
    g_ours = &ours;
    g_bare = &bare;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double oursMs = reporter.Median("BM_OursTick");
    const double bareMs = reporter.Median("BM_BareTick");
    // With 3 ms against 2 ms the ratio is 1.50; 0.0 means there was no bare median.
    const double ratio = bareMs > 0.0 ? oursMs / bareMs : 0.0;
    std::printf("medians of %d interleaved runs each; one tick: %d calls\n", kRepetitions,
                4 * kRigheValori);
    std::printf("tick %.3f ms of the %d ms period (%.1f %%)\n", oursMs, kPeriodMs,
                100.0 * oursMs / kPeriodMs);
    std::printf("valuestick: %.3f ms vs %.3f ms = ratio %.2f (target at most 2.0)\n", oursMs,
                bareMs, ratio);
    // The target ratio is only printed: the exit code depends on whether a run reported an error.
    exitCode = reporter.failed ? 1 : 0;
  }
  g_ours = nullptr;
  g_bare = nullptr;
  try {
    // Both sides let go of their connections before the daemon is stopped, also when the start
    // failed.
    ours.Stop();
    bare.Stop();
  } catch (const sdbus::Error&) {
    // The bus goes next anyway.
  }
  bus.Stop();
  return exitCode;
}

// module_points: one field-bus tick of point access through the controller module's exported
// functions (1024 digital input reads and 64 analog output writes, one call through the
// bound pointer per point, as the server's I/O layer makes them), against the floor: a bare
// function in another shared object, called the same way, doing one table lookup and one
// 16-bit word operation. Rounds of the two in turn, same run; allocations per tick.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "modules/support/module_records.h"
#include "platform/bench/allocation_counter.h"
#include "platform/bench/timing_reporter.h"
#include "platform/win32/module_loader.h"

namespace {

// Both counts must fit the tables they index: the floor keeps 1024 point pointers, and the module
// returns early for an index past its digital or analog slots.
constexpr int kDigitalReads = 1024;
constexpr int kAnalogWrites = 64;

using ReadBit = void (*)(int16_t, uint8_t*, int);
using WriteWord = void (*)(int16_t, uint16_t, int);

// Null until main binds them; main checks all four before any benchmark is registered, so Tick
// calls them without a test.
ReadBit g_moduleRead = nullptr;
WriteWord g_moduleWrite = nullptr;
ReadBit g_floorRead = nullptr;
WriteWord g_floorWrite = nullptr;
uint64_t g_moduleAllocations = 0;
uint64_t g_moduleTicks = 0;

// One body serves both sides, so the loop, the indirect calls and the arguments cost the same, and
// the difference between the two timings is what lies behind the pointers.
void Tick(ReadBit read, WriteWord write, benchmark::State& state) {
  unsigned sum = 0;
  for (int slot = 0; slot < kDigitalReads; ++slot) {
    uint8_t bit = 0;
    read(static_cast<int16_t>(slot + 1), &bit, slot);
    sum += bit;
  }
  for (int slot = 0; slot < kAnalogWrites; ++slot) {
    // Adding the slot gives neighbouring points different words within a tick; the cast keeps the
    // low 16 bits.
    write(static_cast<int16_t>(slot + 1), static_cast<uint16_t>(state.iterations() + slot), slot);
  }
  // Keeps the sum alive, so the compiler cannot drop the additions as unused work.
  benchmark::DoNotOptimize(sum);
}

void BM_ModulePoints(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts, so both totals
  // accumulate over the calls and rounds, and main divides one by the other for the average.
  const uint64_t before = bench_support::AllocationCount();
  for (auto _ : state) Tick(g_moduleRead, g_moduleWrite, state);
  g_moduleAllocations += bench_support::AllocationCount() - before;
  g_moduleTicks += state.iterations();
}
void BM_Floor(benchmark::State& state) {
  for (auto _ : state) Tick(g_floorRead, g_floorWrite, state);
}

// Builds a zero-filled point record with just the three fields the benchmark needs; every other
// field reads as 0.
std::array<uint8_t, 476> Point(int kindBoard, int port, int number) {
  std::array<uint8_t, 476> p{};
  modules::StoreFieldAt<int16_t>(p.data(), modules::point_record::kKindBoard,
                                 static_cast<int16_t>(kindBoard));
  modules::StoreFieldAt<int32_t>(p.data(), modules::point_record::kAddressPort, port);
  modules::StoreFieldAt<int32_t>(p.data(), modules::point_record::kPhysicalNumber, number);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::unique_ptr<win32::LoadedModule> dovrin = win32::ModuleLoader().Load("Dovrin", &error);
  // RTLD_NOW resolves the floor's own symbols at load, outside the timed loops, and RTLD_LOCAL
  // keeps its names out of the global scope.
  void* floor = ::dlopen(MODULE_POINTS_FLOOR, RTLD_NOW | RTLD_LOCAL);
  if (dovrin == nullptr || floor == nullptr) {
    std::fprintf(stderr, "module_points: %s %s\n", error.c_str(), floor ? "" : ::dlerror());
    return 1;
  }
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/module_points_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string config = std::string(folder) + "/ControllerConfig.txt";
  using Open = int (*)(void (*)(int), void (*)(const char*, int), int, int, const char*);
  using AddIO = int (*)(int, const char*, const void*, int*, int);
  const auto open = dovrin->Bind<Open>("OpenController");
  const auto addIO = dovrin->Bind<AddIO>("AddIOController");
  const auto close = dovrin->Bind<int (*)()>("CloseController");
  g_moduleRead = dovrin->Bind<ReadBit>("ControllerLeggiInputBit");
  g_moduleWrite = dovrin->Bind<WriteWord>("ControllerScriviOutputAnalogicoWord");
  g_floorRead = reinterpret_cast<ReadBit>(::dlsym(floor, "FloorReadBit"));
  g_floorWrite = reinterpret_cast<WriteWord>(::dlsym(floor, "FloorWriteWord"));
  const auto floorSetup = reinterpret_cast<void (*)()>(::dlsym(floor, "FloorSetup"));
  if (!open || !addIO || !close || !g_moduleRead || !g_moduleWrite || !g_floorRead ||
      !g_floorWrite || !floorSetup) {
    std::fprintf(stderr, "module_points: an entry is missing\n");
    return 1;
  }
  // Opening comes before the points are added, because it clears the module's point tables.
  open(nullptr, nullptr, 2048, 2048, config.c_str());
  int status = 0;
  for (int slot = 0; slot < kDigitalReads; ++slot) {
    // Kind 528 with port 99 puts the point in the stepper family, whose bits come straight from
    // the image. The physical numbers run 1 to 16 and repeat: slot 17 gives 17 % 16 + 1 = 2.
    const auto p = Point(528, 99, slot % 16 + 1);
    addIO(1, "I", p.data(), &status, slot);
    if (status != 0) return 1;
  }
  for (int slot = 0; slot < kAnalogWrites; ++slot) {
    const auto p = Point(528, 99, 1);
    addIO(4, "A", p.data(), &status, slot);
    if (status != 0) return 1;
  }
  // Fills the floor's pointer table, which is null until then and is dereferenced by every floor
  // call. StopAddIOController is not called, so the module's stepper link is not started for the
  // run.
  floorSetup();

  benchmark::Initialize(&argc, argv);
  // Registering the pair three times under the same two names alternates module and floor, so a
  // slow drift of the machine falls on both.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("module_points/module", BM_ModulePoints)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("module_points/floor", BM_Floor)->Unit(benchmark::kMicrosecond);
  }
  bench_support::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double moduleUs = reporter.Ns("module_points/module") / 1000;
  const double floorUs = reporter.Ns("module_points/floor") / 1000;
  std::printf(
      "module_points: %.3f us per tick through the module, floor %.3f us, ratio %.2f "
      "(target <= 1.5), %.3f allocations per tick\n",
      moduleUs, floorUs, floorUs > 0 ? moduleUs / floorUs : 0.0,
      g_moduleTicks > 0 ? static_cast<double>(g_moduleAllocations) / g_moduleTicks : 0.0);
  // Close the module while its library is still loaded; the loader's handle is released when main
  // returns.
  close();
  std::filesystem::remove_all(folder);
  return 0;
}

// One motion instruction, MOV X,100,Y,50, run by ExecMotionInstruction on a task of the
// process-step list as the step thread runs it (ExecutiveLock held, no drive module), the
// FakeDriver answering it done at once; against the same 146-byte request, built once, sent
// with SendDriverCommand on the same FakeDriver. Samples of 100 instructions interleaved,
// medians compared; allocations per instruction (operator new and pool blocks) on the line
// before the ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/bench/allocations_per_run.h"
#include "server/bench/bench_folder.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/manual_axis_commands.h"
#include "server/language/gp_compiler.h"
#include "server/language/motion_instructions.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/list_header_pool.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using win32::testing::ScopedFakeDevice;

constexpr int kPerSample = 100;
constexpr int kSamples = 3000;  // per side
constexpr const char* kDeviceName = "\\\\.\\BenchGpMotionDevice0";
// Serves both as the task's handle and as the id in the prebuilt request; the byte comparison in
// main holds the two records to the same id.
constexpr int16_t kHandle = 200;

CommandRecord* g_task = nullptr;
// Set by Instruction and not cleared again, so one failure in the trial call, the allocation count
// or the timed samples is still seen by the check after the sampling loop.
bool g_failed = false;
AxisMotionRequest g_bare{};

void Instruction() {
  win32::Guard guard(ExecutiveLock());
  // The same task is run again on the next call, so each run must return 0 and also leave the task
  // on ProcessStepList; a task moved to another list counts as a failure even when the return
  // value is 0.
  if (ExecMotionInstruction(*g_task) != 0 || g_task->owner != ProcessStepList) g_failed = true;
}

void BareCall() {
  // Takes the same lock as Instruction, so that the cost of locking is in both figures.
  win32::Guard guard(ExecutiveLock());
  SendDriverCommand(&g_bare.header);
}

// The values must match the line compiled in main: X with 100 in entry 0, Y with 50 in entry 1.
// Only the letter of each name is copied; the bytes behind it are zero because g_bare starts
// zeroed.
void BuildBare() {
  g_bare.header.code = 5;
  g_bare.header.id = kHandle;
  g_bare.header.length = 146;
  g_bare.entryCount = 2;
  std::memcpy(g_bare.entries[0].name, "X", 1);
  g_bare.entries[0].target = 100.0;
  std::memcpy(g_bare.entries[1].name, "Y", 1);
  g_bare.entries[1].target = 50.0;
}

template <class Work>
double SampleNanoseconds(win32::testing::FakeDriver& driver, Work work) {
  // Emptied before the clock starts, so the requests kept from the previous sample neither pile up
  // nor have their removal timed.
  driver.ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPerSample; ++i) work();
  const auto end = std::chrono::steady_clock::now();
  // The mean for one call: a sample of 250000 ns over 100 calls gives 2500 ns.
  return std::chrono::duration<double, std::nano>(end - start).count() / kPerSample;
}

}  // namespace

int main() {
  char folder[] = "/tmp/velomarch_gpmotion_XXXXXX";
  const std::string dir = bench_support::MakeBenchFolder(folder);
  if (dir.empty()) return 1;
  bench_support::CopyMachineFile(VELOMARCH_MACHINE_DIR, dir, "TabIstr.txt");
  win32::RegistryStore registry(dir + "/registry.reg");
  win32::SetCurrentRegistry(&registry);

  ScopedFakeDevice device(kDeviceName);
  const win32::HANDLE handle = win32::CreateFile(kDeviceName);
  if (handle == 0) {
    std::fprintf(stderr, "gpmotion: the FakeDriver did not open\n");
    return 1;
  }
  DriverDevice().main = handle;
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  // Must come before NewCommand below, which is handed ProcessStepList.
  CreateCommandLists();
  GpInstructionTable.Load("C:\\TabIstr.txt");

  AxisDefinition x{};
  AxisDefinition y{};
  std::memcpy(x.name, "X", 1);
  x.number = 1;
  std::memcpy(y.name, "Y", 1);
  y.number = 2;
  // The table holds pointers to these two locals of main, so its entries are cleared again before
  // main ends.
  AxisTable[0] = &x;
  AxisTable[1] = &y;
  AxisCount = 2;

  GpInstruction* line = CompileGpLine("-MOV/X,100,Y,50");
  g_task = CommandPool.NewCommand(ProcessStepList);
  if (line == nullptr || g_task == nullptr) {
    std::fprintf(stderr, "gpmotion: the instruction did not compile\n");
    return 1;
  }
  g_task->ownerKind = kOwnerGpTask;
  g_task->handle = kHandle;
  g_task->instruction = line;
  BuildBare();

  // Both sides must send the same record, or the figures compare different work.
  device->ClearRequests();
  Instruction();
  const auto sent = device->Requests();
  device->ClearRequests();
  BareCall();
  const auto bare = device->Requests();
  // The two sizes are tested before the first elements are read, so an empty list ends the test
  // without being indexed. The trial calls also run both paths once before anything is counted or
  // timed.
  if (g_failed || sent.size() != 1 || bare.size() != 1 || sent[0].input != bare[0].input) {
    std::fprintf(stderr,
                 "gpmotion: the instruction sent %zu records, the reference %zu (failed %d)\n",
                 sent.size(), bare.size(), g_failed ? 1 : 0);
    return 1;
  }

  auto allocations = [&](void (*work)(), int64_t* blocks) {
    return bench_support::AllocationsPerRun(*device, work, kPerSample, blocks);
  };
  int64_t instructionBlocks = 0;
  int64_t bareBlocks = 0;
  const double instructionAllocations = allocations(Instruction, &instructionBlocks);
  const double bareAllocations = allocations(BareCall, &bareBlocks);

  std::vector<double> measured;
  std::vector<double> reference;
  // One sample of each side per turn, so a change in the machine's load during the run falls on
  // both medians.
  for (int i = 0; i < kSamples; ++i) {
    measured.push_back(SampleNanoseconds(*device, Instruction));
    reference.push_back(SampleNanoseconds(*device, BareCall));
  }
  if (g_failed) {
    std::fprintf(stderr, "gpmotion: an instruction failed\n");
    return 1;
  }

  // The task lets go of the instruction before its block is released, so it holds no pointer to
  // freed memory while the pools are deleted.
  g_task->instruction = nullptr;
  {
    // The inner scope gives the allocator lock back before the pools are deleted.
    win32::Guard guard(AllocatorLock());
    ReleaseBlock(line);
  }
  AxisTable[0] = AxisTable[1] = nullptr;
  AxisCount = 0;
  GpInstructionTable.Clear();
  // Torn down in the reverse of the order in which they were set up.
  DeleteRecordPools();
  FreeListHeaderPool();
  win32::CloseHandle(handle);
  // The registry is a local of main, so the global pointer to it is withdrawn before it is
  // destroyed.
  win32::SetCurrentRegistry(nullptr);
  bench_support::RemoveBenchFolder(dir, {"TabIstr.txt"});

  const double instructionNs = bench_support::Median(measured);
  const double bareNs = bench_support::Median(reference);
  std::printf("allocations per instruction: %.2f (pool blocks %lld), reference %.2f (%lld)\n",
              instructionAllocations, static_cast<long long>(instructionBlocks), bareAllocations,
              static_cast<long long>(bareBlocks));
  // 1500 ns against 500 ns prints a ratio of 3.00; a reference of zero prints 0.00 instead of
  // dividing by it.
  std::printf("gpmotion: %.0f ns vs %.0f ns = ratio %.2f\n", instructionNs, bareNs,
              bareNs > 0.0 ? instructionNs / bareNs : 0.0);
  return 0;
}

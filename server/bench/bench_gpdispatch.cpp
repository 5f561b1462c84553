// A 64-line automation program (16 times LET G1,5 / ADD G2,G1 / LET L3,G2*2+1 / SUB G4,L3) run
// from start to end again and again, one instruction at a time through the language's fetch
// and dispatch on one task under ExecutiveLock, as the process-step thread runs it; against a
// bare loop over the same 64 argument texts that splits them at top-level commas, reads
// constants and G/L numbers with std::from_chars, evaluates the expression arguments with the
// same evaluator on a copy (once each, as LET does) and makes the same stores. Samples of one
// program run (64 instructions) interleaved, medians compared in ns per instruction;
// allocations per instruction (operator new and pool blocks) on the line before the ratio.
#include <charconv>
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
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/language/automation_runtime.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/program_store.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using win32::testing::ScopedFakeDevice;

constexpr int kLines = 64;
constexpr int kPerSample = kLines;  // one run of the program
constexpr int kSamples = 20000;     // per side
constexpr const char* kDeviceName = "\\\\.\\BenchGpDispatchDevice0";

enum class Op { Let, Add, Sub };
struct Line {
  Op op;
  const char* mnemonic;
  const char* arguments;
};
constexpr Line kBlock[] = {
    {Op::Let, "LET", "G1,5"},
    {Op::Add, "ADD", "G2,G1"},
    {Op::Let, "LET", "L3,G2*2+1"},
    {Op::Sub, "SUB", "G4,L3"},
};
constexpr int kBlockLines = sizeof kBlock / sizeof kBlock[0];

CommandRecord* g_task = nullptr;
bool g_failed = false;
int g_bareLine = 0;

// ---- the measured side ----

void Instruction() {
  win32::Guard guard(ExecutiveLock());
  ExecutionContext& context = *g_task->programContext;
  int16_t error = 0;
  GpInstruction* instruction = Language().FetchGpInstruction(&context, &error);
  if (instruction == nullptr) {
    // Past the end: back to the start, as a task that restarts at its end.
    context.programCounter = context.startPosition;
    context.step = 1;
    instruction = Language().FetchGpInstruction(&context, &error);
    if (instruction == nullptr) {
      g_failed = true;
      return;
    }
  }
  g_task->instruction = instruction;
  g_task->instructionExecuted = 0;
  if (Language().DispatchGpInstruction(g_task) != ResultCode(InstructionResult::Done)) {
    g_failed = true;
  }
}

// ---- the reference ----

double* VariableOf(const char* text, size_t n) {
  if (n < 2 || (text[0] != 'G' && text[0] != 'L')) return nullptr;
  int index = 0;
  const auto [end, ec] = std::from_chars(text + 1, text + n, index);
  if (ec != std::errc{} || end != text + n || index < 1) return nullptr;
  if (text[0] == 'G') return index <= kHighestGlobalVariable ? &GlobalVariables[index] : nullptr;
  ExecutionContext& context = *g_task->programContext;
  return index <= context.localCount ? &context.locals[index - 1] : nullptr;
}

bool ValueOf(const char* text, size_t n, double& value) {
  if (double* variable = VariableOf(text, n)) {
    value = *variable;
    return true;
  }
  const auto [end, ec] = std::from_chars(text, text + n, value);
  if (ec == std::errc{} && end == text + n) return true;
  char copy[96];
  if (n >= sizeof copy) return false;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return EvaluateExpression(g_task->programContext, copy, value) == ExpressionResult::Ok;
}

void BareCall() {
  win32::Guard guard(ExecutiveLock());
  const Line& line = kBlock[g_bareLine % kBlockLines];
  g_bareLine = (g_bareLine + 1) % kLines;
  // Split at the top-level commas: target and value.
  const char* text = line.arguments;
  const char* fields[2] = {text, nullptr};
  size_t lengths[2] = {0, 0};
  int depth = 0;
  int field = 0;
  for (const char* c = text;; ++c) {
    if (*c == '(') ++depth;
    if (*c == ')') --depth;
    if (*c == '\0' || (*c == ',' && depth == 0)) {
      lengths[field] = static_cast<size_t>(c - fields[field]);
      if (*c == '\0' || field == 1) break;
      fields[++field] = c + 1;
    }
  }
  double* target = VariableOf(fields[0], lengths[0]);
  double value = 0.0;
  if (target == nullptr || fields[1] == nullptr || !ValueOf(fields[1], lengths[1], value)) {
    g_failed = true;
    return;
  }
  if (line.op == Op::Let)
    *target = value;
  else if (line.op == Op::Add)
    *target += value;
  else
    *target -= value;
}

// ---- the comparison ----

template <class Work>
double SampleNanoseconds(Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPerSample; ++i) work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / kPerSample;
}

struct Stores {
  double g1, g2, g4, l3;
  bool operator==(const Stores&) const = default;
};

// G1, G2, G4 and L3 after one run of the program from cleared variables, by work.
Stores OneRun(void (*work)()) {
  for (int g : {1, 2, 4}) GlobalVariables[g] = 0.0;
  g_task->programContext->locals[2] = 0.0;
  for (int i = 0; i < kLines; ++i) work();
  return {GlobalVariables[1], GlobalVariables[2], GlobalVariables[4],
          g_task->programContext->locals[2]};
}

std::string ProgramText() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    const Line& line = kBlock[i % kBlockLines];
    text += std::string("-") + line.mnemonic + "/" + line.arguments + "\r\n";
  }
  return text;
}

}  // namespace

int main() {
  char folder[] = "/tmp/velomarch_gpdispatch_XXXXXX";
  const std::string dir = bench_support::MakeBenchFolder(folder);
  if (dir.empty()) return 1;
  bench_support::CopyMachineFile(VELOMARCH_MACHINE_DIR, dir, "TabIstr.txt");
  std::ofstream(dir + "/DISPATCH.PP", std::ios::binary) << ProgramText();
  win32::RegistryStore registry(dir + "/registry.reg");
  win32::SetCurrentRegistry(&registry);

  // Only for the allocation count's helper: the instructions send nothing.
  ScopedFakeDevice device(kDeviceName);
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  GpInstructionTable.Load("C:\\TabIstr.txt");
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  SetLanguageRuntime(&TheAutomationRuntime());
  ResetFamilyExecutors();

  {
    win32::Guard guard(ExecutiveLock());
    g_task = CommandPool.NewCommand(ProcessStepList);
    if (g_task != nullptr) {
      g_task->ownerKind = kOwnerGpTask;
      g_task->programContext = OpenGpProgram("C:\\DISPATCH.PP", "DISPATCH.PP");
    }
  }
  if (g_task == nullptr || g_task->programContext == nullptr ||
      g_task->programContext->localCount < 3) {
    std::fprintf(stderr, "gpdispatch: the program did not compile\n");
    return 1;
  }

  // Both sides must make the same stores, or the figures compare different work.
  const Stores measuredStores = OneRun(Instruction);
  const Stores bareStores = OneRun(BareCall);
  const Stores expected{5.0, 80.0, -1376.0, 161.0};  // G2 = 5k, L3 = 10k + 1, G4 = -sum
  if (g_failed || !(measuredStores == expected) || !(bareStores == expected)) {
    std::fprintf(stderr,
                 "gpdispatch: the program stored G1 %g G2 %g G4 %g L3 %g, the reference "
                 "G1 %g G2 %g G4 %g L3 %g (failed %d)\n",
                 measuredStores.g1, measuredStores.g2, measuredStores.g4, measuredStores.l3,
                 bareStores.g1, bareStores.g2, bareStores.g4, bareStores.l3, g_failed ? 1 : 0);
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
  measured.reserve(kSamples);
  reference.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // The values grow without bound over the samples: each sample starts from the same ones.
    for (int g : {1, 2, 4}) GlobalVariables[g] = 0.0;
    measured.push_back(SampleNanoseconds(Instruction));
    for (int g : {1, 2, 4}) GlobalVariables[g] = 0.0;
    reference.push_back(SampleNanoseconds(BareCall));
  }
  if (g_failed) {
    std::fprintf(stderr, "gpdispatch: an instruction failed\n");
    return 1;
  }

  {
    win32::Guard guard(ExecutiveLock());
    g_task->instruction = nullptr;
    FreeExecutionContext(g_task->programContext);
    g_task->programContext = nullptr;
    UnloadAllGpPrograms();
  }
  GpInstructionTable.Clear();
  DeleteRecordPools();
  FreeListHeaderPool();
  win32::SetCurrentRegistry(nullptr);
  bench_support::RemoveBenchFolder(dir, {"TabIstr.txt", "DISPATCH.PP"});

  const double instructionNs = bench_support::Median(measured);
  const double bareNs = bench_support::Median(reference);
  std::printf("allocations per instruction: %.2f (pool blocks %lld), reference %.2f (%lld)\n",
              instructionAllocations, static_cast<long long>(instructionBlocks), bareAllocations,
              static_cast<long long>(bareBlocks));
  std::printf("instructions per second: %.0f\n", instructionNs > 0.0 ? 1e9 / instructionNs : 0.0);
  std::printf("gpdispatch: %.0f ns vs %.0f ns = ratio %.2f\n", instructionNs, bareNs,
              bareNs > 0.0 ? instructionNs / bareNs : 0.0);
  return 0;
}

// Evaluator throughput: EvaluateExpression from text to value (the text copied each time, as
// it is lowered in place) against muparser's own text-to-value path, SetExpr then Eval, on
// the same expressions of the subset both read alike. Also counts heap allocations per
// evaluation through a replaced operator new.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/tests/expression_subset.h"

namespace {

constexpr int kExpressionCount = 200;
constexpr size_t kTextBuffer = 4096;

struct Workload {
  std::vector<SubsetExpression> expressions;
  mu::Parser parser;
};

Workload& TheWorkload() {
  static Workload w;
  return w;
}

double OursOnce(const std::string& text, char* buffer) {
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  double value = 0;
  EvaluateExpression(nullptr, buffer, value);
  return value;
}

// The same draw as the cross-check, kept where both give a finite value, so both sides do
// the whole work of every text.
void PrepareWorkload() {
  Workload& w = TheWorkload();
  for (int n = 1; n <= 9; ++n) {
    GlobalVariables[n] = SubsetGlobalValue(n);
    w.parser.DefineVar(SubsetGlobalName(n), &GlobalVariables[n]);
  }
  // This muparser's own _pi is 3.141592653589: give it the double nearest to pi, as ours.
  w.parser.DefineConst("_pi", 3.141592653589793);
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  SubsetExpressionGenerator generator(20240611u);
  char buffer[kTextBuffer];
  while (static_cast<int>(w.expressions.size()) < kExpressionCount) {
    SubsetExpression e = generator.Next();
    if (e.ours.size() >= kTextBuffer) continue;
    std::memcpy(buffer, e.ours.c_str(), e.ours.size() + 1);
    double ours = 0;
    if (EvaluateExpression(nullptr, buffer, ours) != ExpressionResult::Ok || !std::isfinite(ours)) {
      continue;
    }
    w.parser.SetExpr(e.theirs);
    if (!std::isfinite(w.parser.Eval())) continue;
    w.expressions.push_back(std::move(e));
  }
}

void BM_Ours(benchmark::State& state) {
  const auto& expressions = TheWorkload().expressions;
  char buffer[kTextBuffer];
  for (auto _ : state) {
    for (const SubsetExpression& e : expressions) {
      benchmark::DoNotOptimize(OursOnce(e.ours, buffer));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expressions.size()));
}
BENCHMARK(BM_Ours);

void BM_Muparser(benchmark::State& state) {
  Workload& w = TheWorkload();
  for (auto _ : state) {
    for (const SubsetExpression& e : w.expressions) {
      w.parser.SetExpr(e.theirs);
      benchmark::DoNotOptimize(w.parser.Eval());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.expressions.size()));
}
BENCHMARK(BM_Muparser);

// Keeps each benchmark's evaluations per second beside the console output.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

double AllocationsPerEvaluation(bool ours) {
  Workload& w = TheWorkload();
  char buffer[kTextBuffer];
  const uint64_t before = bench_support::AllocationCount();
  for (const SubsetExpression& e : w.expressions) {
    if (ours) {
      benchmark::DoNotOptimize(OursOnce(e.ours, buffer));
    } else {
      w.parser.SetExpr(e.theirs);
      benchmark::DoNotOptimize(w.parser.Eval());
    }
  }
  return static_cast<double>(bench_support::AllocationCount() - before) /
         static_cast<double>(w.expressions.size());
}

}  // namespace

int main(int argc, char** argv) {
  PrepareWorkload();
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.rates["BM_Ours"];
  const double theirs = reporter.rates["BM_Muparser"];
  std::printf("expressions: %zu of the common subset\n", TheWorkload().expressions.size());
  std::printf("allocations per evaluation: %.2f (muparser %.2f)\n", AllocationsPerEvaluation(true),
              AllocationsPerEvaluation(false));
  std::printf("evaluator: %.0f vs %.0f = ratio %.2f\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
  return 0;
}

#pragma once
// The console reporter of a benchmark that prints its own ratio line after the runs: it
// reports as the console reporter does and keeps each benchmark's time per iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace bench_support {

class TimingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: into a file or a pipe their codes would run into the next
  // line, and the ratio line must start with the benchmark's name.
  TimingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                  benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                  benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  // Nanoseconds per iteration of the benchmark of that name; 0 when it failed or never ran.
  double Ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;  // ns per iteration, by benchmark name
};

}  // namespace bench_support

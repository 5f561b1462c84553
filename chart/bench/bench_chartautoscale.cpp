// 10^6 values stored into a points line with SetValue, then the graph's DoAutoScaling,
// against a std::vector filled and scanned with std::minmax_element, rounds in turn.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "chart/bench/bench_common.h"
#include "chart/graph.h"
#include "chart/points_line.h"

int main(int argc, char** argv) {
  chartbench::App app(argc, argv);
  constexpr int kValues = 1000000, kRounds = 21;
  std::vector<double> values(kValues);
  for (int i = 0; i < kValues; ++i) values[i] = std::sin(i * 1e-4) * 50 + i * 1e-5;

  diagrex::CCartesianGraph graph(diagrex::GS_AUTOSCALE_Y, 1);
  auto* line = static_cast<diagrex::CPointsLine*>(
      graph.CreateLine(0, diagrex::LinePoints, kValues - 1, 0, kValues - 1, 0xFF, 0));
  if (line == nullptr) return 1;
  int scaled = 0;
  auto ours = [&] {
    for (int i = 0; i < kValues; ++i) line->SetValue(i, values[i]);
    scaled += graph.DoAutoScaling(0);
  };
  std::vector<double> stored(kValues);
  double low = 0, high = 0;
  auto reference = [&] {
    for (int i = 0; i < kValues; ++i) stored[i] = values[i];
    const auto [lo, hi] = std::minmax_element(stored.begin(), stored.end());
    low = *lo, high = *hi;
  };
  std::vector<double> oursNs, referenceNs;
  // Every round stores into an empty line, as a new acquisition does.
  chartbench::Rounds(kRounds, ours, reference, oursNs, referenceNs, [&] { line->Reset(); });
  const double a = chartbench::Median(oursNs), b = chartbench::Median(referenceNs);
  std::printf(
      "chartautoscale: 10^6 values by SetValue, then DoAutoScaling, against a std::vector filled "
      "and scanned with std::minmax_element (target ratio at most 3)\n");
  std::printf(
      "chartautoscale: %.2f ms vs %.2f ms = ratio %.3f (scale %g .. %g from %g .. %g, %d)\n",
      a / 1e6, b / 1e6, a / b, graph.GetInitialY(), graph.GetFinalY(), low, high, scaled);
  return 0;
}

#pragma once
// Timing helpers of the chart's benchmarks: rounds alternate between ours and the reference,
// and the medians are compared.
#include <QGuiApplication>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <vector>

#include "chart/cartesian_draw.h"

namespace chartbench {

// The surface as a graph owns one.
struct Surface : diagrex::CCartesianDraw {
  Surface() : CCartesianDraw(nullptr) {}
};

struct Offscreen {
  Offscreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
};

// The offscreen application of a benchmark.
struct App : Offscreen {
  App(int& argc, char** argv) : app(argc, argv) {
    // Qt hands large raster jobs to its pool: one thread, as our drawing runs.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
  }
  QGuiApplication app;
};

template <class Job>
double Ns(Job&& job) {
  const auto start = std::chrono::steady_clock::now();
  job();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Each first in turn, so neither always finds the other's data in the cache; prepare runs
// untimed before each round.
template <class Ours, class Reference, class Prepare>
void Rounds(int rounds, Ours&& ours, Reference&& reference, std::vector<double>& oursNs,
            std::vector<double>& referenceNs, Prepare&& prepare) {
  for (int round = 0; round < rounds; ++round) {
    prepare();
    if (round % 2 == 0) {
      oursNs.push_back(Ns(ours));
      referenceNs.push_back(Ns(reference));
    } else {
      referenceNs.push_back(Ns(reference));
      oursNs.push_back(Ns(ours));
    }
  }
}

template <class Ours, class Reference>
void Rounds(int rounds, Ours&& ours, Reference&& reference, std::vector<double>& oursNs,
            std::vector<double>& referenceNs) {
  Rounds(rounds, ours, reference, oursNs, referenceNs, [] {});
}

}  // namespace chartbench

#pragma once
// What the vision benchmarks share: two jobs timed in alternating rounds, so neither always
// finds the other's data in the cache, and the median of each.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace pixora::bench {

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

struct Medians {
  double ours = 0.0;
  double theirs = 0.0;
};

// Before each round, prepare() (untimed); then both jobs, each first in turn.
template <class Ours, class Theirs, class Prepare>
Medians AlternatingRounds(int rounds, Ours&& ours, Theirs&& theirs, Prepare&& prepare) {
  std::vector<double> oursNs, theirNs;
  for (int round = 0; round < rounds; ++round) {
    prepare();
    if (round % 2 == 0) {
      oursNs.push_back(Ns(ours));
      theirNs.push_back(Ns(theirs));
    } else {
      theirNs.push_back(Ns(theirs));
      oursNs.push_back(Ns(ours));
    }
  }
  return {Median(oursNs), Median(theirNs)};
}

// The allocations of one call after a first one has warmed up (count: the program's total).
template <class Job, class Count>
uint64_t AllocationsOfOneCall(Job&& job, Count&& count) {
  job();
  const uint64_t before = count();
  job();
  return count() - before;
}

}  // namespace pixora::bench

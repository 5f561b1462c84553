// Benchmark rt: how well the machine cycle keeps time.
//
// Part (b), the cycle timer: a cycle timer of platform/wdm (its real thread sleeps with
// clock_nanosleep on absolute time, SCHED_FIFO and locked memory where allowed) runs a chain
// at 1000 us; each DPC measures its wake-up latency against the deadline it was due at.
// cyclictest, the reference, runs in the same run for as many cycles, at the same period and
// at the priority our thread got. The report gives p50, p99 and max of both and the priority
// each got; the last line is the jitter ratio, our p99 over cyclictest's.
//
// Part (a), the busy time of the last full cycle as -14 reports it, joins as a function of
// its own beside MeasureCycleTimer, reported before the ratio line.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm/cycle_timer.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/realtime.h"
#include "platform/wdm/timer.h"

namespace {

constexpr int64_t kPeriodUs = 1000;
constexpr int kCycles = 5000;  // 5 s at 1 ms
constexpr int kHistogramUs = 20000;  // cyclictest's histogram range; beyond it an overflow

struct Latencies {
  bool ran = false;
  std::string why;        // when it did not run
  int priority = 0;       // SCHED_FIFO priority, 0 for normal
  uint64_t samples = 0;
  double p50 = 0, p99 = 0, max = 0;  // us
};

double PercentileOf(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

// The chain: each DPC records its lateness and sets the timer one period on.
struct Chain {
  wdm::CycleTimer* timer = nullptr;
  std::vector<double> latencyUs;
  std::atomic<int> left{kCycles};
  std::mutex doneMutex;
  std::condition_variable done;

  static void Routine(wdm::KDpc*, void* context, void*, void*) {
    auto* self = static_cast<Chain*>(context);
    const int64_t lateNs = wdm::MonotonicNs() - self->timer->LastDeadlineNs();
    self->latencyUs.push_back(static_cast<double>(lateNs) / 1000.0);
    if (self->left.fetch_sub(1) > 1) {
      self->timer->Set(-kPeriodUs * 10, Routine, self);
    } else {
      std::lock_guard<std::mutex> lk(self->doneMutex);
      self->done.notify_all();
    }
  }
};

Latencies MeasureCycleTimer(uint64_t* skipped) {
  wdm::Kernel kernel;  // on the system clock
  Latencies result;
  Chain chain;
  chain.latencyUs.reserve(kCycles);
  {
    wdm::CycleTimer timer("rt bench cycle");
    chain.timer = &timer;
    const wdm::RealTimeGrant grant = timer.Grant();
    result.priority = grant.fifo ? grant.priority : 0;
    if (!grant.refused.empty()) std::printf("cycle timer: %s\n", grant.refused.c_str());
    timer.Set(-kPeriodUs * 10, Chain::Routine, &chain);
    std::unique_lock<std::mutex> lk(chain.doneMutex);
    const bool finished = chain.done.wait_for(lk, std::chrono::seconds(kCycles / 1000 * 4 + 10),
                                              [&] { return chain.left.load() <= 0; });
    lk.unlock();
    timer.Cancel();
    *skipped = timer.SkippedExpiries();
    if (!finished) {
      result.why = "the chain did not finish in time";
      return result;
    }
  }
  result.ran = true;
  result.samples = chain.latencyUs.size();
  result.p50 = PercentileOf(chain.latencyUs, 0.50);
  result.p99 = PercentileOf(chain.latencyUs, 0.99);
  result.max = *std::max_element(chain.latencyUs.begin(), chain.latencyUs.end());
  return result;
}

// cyclictest's histogram: "NNNNNN CCCCCC" per microsecond, then "# Histogram Overflows:",
// "# Max Latencies:"; the summary line "T: 0 (...) P:80 I:1000 C: 5000 ... Max: ...".
Latencies ParseCyclictest(const std::string& output) {
  Latencies result;
  std::vector<uint64_t> histogram(kHistogramUs, 0);
  uint64_t overflows = 0;
  bool sawPriority = false;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // The live updates end in carriage returns and escape codes: take the last update.
    if (const size_t cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    unsigned long bucket = 0, count = 0;
    int priority = 0;
    double max = 0;
    if (line.rfind("# Histogram Overflows:", 0) == 0) {
      overflows = std::strtoull(line.c_str() + 22, nullptr, 10);
    } else if (line.rfind("# Max Latencies:", 0) == 0) {
      result.max = std::strtod(line.c_str() + 16, nullptr);
    } else if (const size_t p = line.find("P:"); line.find("T:") != std::string::npos &&
                                                  p != std::string::npos &&
                                                  std::sscanf(line.c_str() + p, "P:%d", &priority) == 1) {
      result.priority = priority;
      sawPriority = true;
      if (const size_t m = line.find("Max:"); m != std::string::npos &&
                                              std::sscanf(line.c_str() + m, "Max: %lf", &max) == 1) {
        result.max = std::max(result.max, max);
      }
    } else if (line[0] != '#' && std::sscanf(line.c_str(), "%lu %lu", &bucket, &count) == 2 &&
               bucket < histogram.size()) {
      histogram[bucket] += count;
    }
  }
  uint64_t total = overflows;
  for (uint64_t c : histogram) total += c;
  if (total == 0 || !sawPriority) {
    result.why = "no histogram or summary in its output";
    return result;
  }
  auto percentile = [&](double fraction) {
    const uint64_t rank = std::min<uint64_t>(total - 1, static_cast<uint64_t>(fraction * total));
    uint64_t seen = 0;
    for (size_t us = 0; us < histogram.size(); ++us) {
      seen += histogram[us];
      if (seen > rank) return static_cast<double>(us);
    }
    return result.max;  // in the overflow
  };
  result.ran = true;
  result.samples = total;
  result.p50 = percentile(0.50);
  result.p99 = percentile(0.99);
  return result;
}

Latencies RunCyclictest(int priority) {
  const std::string command = "cyclictest -m -t 1 -p " + std::to_string(priority) + " -i " +
                              std::to_string(kPeriodUs) + " -l " + std::to_string(kCycles) +
                              " -h " + std::to_string(kHistogramUs) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, "cannot start cyclictest"};
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Latencies failed;
    failed.why = WIFEXITED(status) && WEXITSTATUS(status) == 127
                     ? "cyclictest not found (package rt-tests)"
                     : "cyclictest failed: " + output.substr(0, 200);
    return failed;
  }
  return ParseCyclictest(output);
}

void Report(const char* who, const Latencies& l) {
  if (!l.ran) {
    std::printf("%-12s did not run: %s\n", who, l.why.c_str());
    return;
  }
  std::printf("%-12s priority %s, %llu cycles: p50 %.1f us, p99 %.1f us, max %.1f us\n", who,
              l.priority > 0 ? ("SCHED_FIFO " + std::to_string(l.priority)).c_str()
                             : "normal (SCHED_OTHER)",
              static_cast<unsigned long long>(l.samples), l.p50, l.p99, l.max);
}

}  // namespace

int main() {
  std::printf("rt (b): wake-up latency against the deadline, %lld us period, %d cycles each\n",
              static_cast<long long>(kPeriodUs), kCycles);
  uint64_t skipped = 0;
  const Latencies ours = MeasureCycleTimer(&skipped);
  Report("cycle timer", ours);
  if (ours.ran && skipped > 0) {
    std::printf("cycle timer: %llu expiries skipped after a late one\n",
                static_cast<unsigned long long>(skipped));
  }
  const Latencies reference = RunCyclictest(ours.priority);
  Report("cyclictest", reference);
  if (ours.ran && reference.ran && reference.p99 > 0) {
    std::printf("rt: jitter ratio %.2f (p99 %.1f us / cyclictest p99 %.1f us; target 1.5)\n",
                ours.p99 / reference.p99, ours.p99, reference.p99);
  } else {
    std::printf("rt: jitter ratio unavailable (%s)\n",
                !ours.ran ? ours.why.c_str() : reference.why.empty() ? "cyclictest p99 is 0"
                                                                     : reference.why.c_str());
  }
  return 0;
}

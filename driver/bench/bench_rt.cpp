// Benchmark rt: how well the machine cycle keeps time.
//
// Part (b), the cycle timer: a cycle timer of platform/wdm (its real thread sleeps with
// clock_nanosleep on absolute time, SCHED_FIFO and locked memory where allowed) runs a chain
// at 1000 us; each DPC measures its wake-up latency against the deadline it was due at.
// cyclictest, the reference, runs in the same run for as many cycles, at the same period and
// at the priority our thread got. The report gives p50, p99 and max of both and the priority
// each got; the last line is the jitter ratio, our p99 over cyclictest's.
//
// Part (a), the busy time: a core of 1 ms period, N = 1 and 64 type-0 axes declared with -12
// records (as the server declares a plain axis, with its command output and loop gains),
// started by -1 and switched on by -2 as the server sends them; 64 correction tables of 100
// entries on level 4, each axis corrected over another; levels 3 (feedback), 4
// (corrections), 5 (actual position) and 9 (the servo cycle) run the core's routines on all
// 64, and an axis model of sim/ behind each axis closes its loop, stepped after each tick
// outside the measured time (the set-up is AxisLevelsRig, which a test runs on the manual
// clock). The core is ticked back to back on the real clock, on a thread of its own at the
// cycle's priority where granted, inside the core mutex and the core flag as a cycle source
// ticks it, and after each tick the bench reads what -14 reads:
// the busy time of the last full cycle in TSC ticks over the core's rate. The rate is
// measured once against the performance counter over a long wait, given at creation and
// confirmed by -14 over one paced interval before the run, so every reading is real CPU
// time. First 10 000 ticks with the axes at rest; then, on the same core, 32 handles move
// the 64 axes in pairs through the interpreter (code 1 with blending, code 3, then lines
// round a polygon whose corners level 11 blends: code 5 on 16 handles, condition moves on
// the other 16, codes 21 and 22 waiting in level 10 on software and analog inputs that never
// fire), every queue topped up to its look-ahead after each
// tick, while 3 analog spindles ramp in level 15 between +S and -S (code 24, the next speed
// sent as each is answered); after a warm-up another 10 000 ticks. The report gives p50, p99 and
// max of both as fractions of the period; part (a) runs first, so the last line stays part
// (b)'s jitter ratio.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/bench/bench_core.h"
#include "driver/core/entry/rt_command_entry.h"
#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_cycle_info.h"
#include "driver/core/frame/rt_tsc.h"
#include "driver/core/testing/axis_levels_rig.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "platform/wdm/cycle_timer.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/realtime.h"
#include "platform/wdm/timer.h"

namespace {

constexpr int64_t kPeriodUs = 1000;
constexpr int kCycles = 5000;        // 5 s at 1 ms
constexpr int kHistogramUs = 20000;  // cyclictest's histogram range; beyond it an overflow

struct Latencies {
  bool ran = false;
  std::string why;   // when it did not run
  int priority = 0;  // SCHED_FIFO priority, 0 for normal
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
    } else if (const size_t p = line.find("P:");
               line.find("T:") != std::string::npos && p != std::string::npos &&
               std::sscanf(line.c_str() + p, "P:%d", &priority) == 1) {
      result.priority = priority;
      sawPriority = true;
      if (const size_t m = line.find("Max:");
          m != std::string::npos && std::sscanf(line.c_str() + m, "Max: %lf", &max) == 1) {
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

// ---- part (a): the busy time of the last full cycle ----------------------------------------

constexpr int kBusyTicks = 10000;   // per phase
constexpr int kWarmUpTicks = 1000;  // from rest into the polygons, queues turned over
constexpr int kConfirmTries = 20;
constexpr int kAxes = core_testing::kRigAxes;
static_assert(core_testing::kRigPeriodUs == kPeriodUs,
              "the set-up's core runs at the bench's period");
constexpr uint32_t kCycleInfoBytes = 32;  // -14: interval at 12, busy time at 20, overruns at 28
constexpr int16_t kCycleInfoCode = -14;
// A real-time thread that never sleeps is throttled by the kernel (5 % of each second by
// default), which would land inside a tick: the loop sleeps that share itself, between ticks.
constexpr int64_t kRunBeforeRestNs = 400'000'000;
constexpr int kRestMs = 25;

// Ticks the core once as the cycle source does (the core mutex, the core flag); the time of
// the call on CLOCK_MONOTONIC, in us.
double TickOnce() {
  wdm::SpinLockGuard core(CoreRequestLock);
  AcquireCoreFlag();
  const int64_t startNs = wdm::MonotonicNs();
  RtTick();
  const int64_t endNs = wdm::MonotonicNs();
  ReleaseCoreFlag();
  return static_cast<double>(endNs - startNs) / 1000.0;
}

struct CycleInfoReading {
  int16_t status = 0;
  double intervalUs = 0, busyUs = 0;
  uint32_t overruns = 0;
};

// -14 through the command entry, as the server asks it, inside the core mutex.
CycleInfoReading AskCycleInfo() {
  uint8_t record[kCycleInfoBytes] = {};
  CommandRecordHeader header{};
  header.code = kCycleInfoCode;
  header.id = -1;
  header.length = kCycleInfoBytes;
  std::memcpy(record, &header, sizeof header);
  CycleInfoReading reading;
  CoreCommandAnswer answer;
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    answer = RtCommandEntry(record, sizeof record);
  }
  if (answer != CoreCommandAnswer::Answered) {
    reading.status = -1;
    return reading;
  }
  std::memcpy(&header, record, sizeof header);
  reading.status = header.status;
  std::memcpy(&reading.intervalUs, record + 12, sizeof(double));
  std::memcpy(&reading.busyUs, record + 20, sizeof(double));
  std::memcpy(&reading.overruns, record + 28, sizeof(uint32_t));
  return reading;
}

struct Figures {
  int ticks = 0;
  double p50 = 0, p99 = 0, max = 0;  // us
  double meanTickCallUs = 0;         // the same ticks' calls on CLOCK_MONOTONIC
};

struct BusyTime {
  bool ran = false;
  std::string why;      // when it did not run
  int priority = 0;     // of the ticking thread, 0 for normal
  uint64_t tscMhz = 0;  // the rate given at creation
  Figures rest, motion;
  uint64_t blocks = 0;  // blocks completed in the measured motion
  uint32_t overruns = 0;
};

// The loop of one phase: tick, step the models, top the queues up while moving, read -14.
class BusyLoop {
 public:
  explicit BusyLoop(core_testing::AxisLevelsRig& rig) : rig_(rig) {
    busyUs_.reserve(kBusyTicks);
    restAfterNs_ = wdm::MonotonicNs() + kRunBeforeRestNs;
  }

  // One tick and what follows it; the reading when measure is set. Why not, or empty.
  std::string Step(bool measure) {
    const double callUs = TickOnce();
    ++ticks_;
    rig_.StepModels();
    if (rig_.Moving()) {
      if (std::string why = rig_.TopUpQueues(); !why.empty()) return why;
    }
    last_ = AskCycleInfo();
    if (last_.status != 0) return "-14 answered status " + std::to_string(last_.status);
    if (measure) {
      busyUs_.push_back(last_.busyUs);
      callUs_ += callUs;
    }
    if (wdm::MonotonicNs() >= restAfterNs_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRestMs));
      restAfterNs_ = wdm::MonotonicNs() + kRunBeforeRestNs;
    }
    return {};
  }

  // n ticks; the figures of the measured ones.
  std::string Run(int n, bool measure) {
    for (int t = 0; t < n; ++t) {
      if (std::string why = Step(measure); !why.empty()) return why;
    }
    return {};
  }

  Figures TakeFigures() {
    Figures f;
    f.ticks = static_cast<int>(busyUs_.size());
    if (!busyUs_.empty()) {
      f.p50 = PercentileOf(busyUs_, 0.50);
      f.p99 = PercentileOf(busyUs_, 0.99);
      f.max = *std::max_element(busyUs_.begin(), busyUs_.end());
      f.meanTickCallUs = callUs_ / static_cast<double>(busyUs_.size());
    }
    busyUs_.clear();
    callUs_ = 0;
    return f;
  }

  int Ticks() const { return ticks_; }
  void ResetTicks() { ticks_ = 0; }
  const CycleInfoReading& Last() const { return last_; }

 private:
  core_testing::AxisLevelsRig& rig_;
  std::vector<double> busyUs_;
  double callUs_ = 0;
  int ticks_ = 0;
  int64_t restAfterNs_ = 0;
  CycleInfoReading last_;
};

// -14 confirms the rate over one interval of the period; back-to-back intervals would have it
// replace the rate by a wrong one. Ticks two paced a period apart until it has confirmed it.
std::string ConfirmTscRate(BusyLoop& loop) {
  RtCoreDescriptor* core = RtCoreRoot();
  const uint64_t given = core->state->tscTicksPerSecond;
  for (int attempt = 0; attempt < kConfirmTries; ++attempt) {
    const int64_t startNs = wdm::MonotonicNs();
    if (std::string why = loop.Step(false); !why.empty()) return why;
    while (wdm::MonotonicNs() - startNs < kPeriodUs * 1000) {
    }
    if (std::string why = loop.Step(false); !why.empty()) return why;
    if (core->state->tscTicksPerSecond != given) {
      return "-14 replaced the TSC rate " + std::to_string(given) + " by " +
             std::to_string(core->state->tscTicksPerSecond) + " (interval " +
             std::to_string(loop.Last().intervalUs) + " us)";
    }
    if ((core->state->flags & kRtTscConfirmed) != 0) return {};
  }
  return "-14 did not confirm the TSC rate";
}

std::string MeasurePhases(core_testing::AxisLevelsRig& rig, BusyTime* result) {
  BusyLoop loop(rig);
  if (std::string why = ConfirmTscRate(loop); !why.empty()) return why;
  if (std::string why = loop.Run(kBusyTicks, true); !why.empty()) return "at rest: " + why;
  result->rest = loop.TakeFigures();
  if (std::string why = rig.Check(loop.Ticks()); !why.empty()) return "at rest: " + why;

  if (std::string why = rig.StartMotion(); !why.empty()) return why;
  loop.ResetTicks();
  if (std::string why = loop.Run(kWarmUpTicks, false); !why.empty()) return "moving: " + why;
  const uint64_t doneBefore = rig.CompletedBlocks();
  if (std::string why = loop.Run(kBusyTicks, true); !why.empty()) return "moving: " + why;
  result->motion = loop.TakeFigures();
  result->blocks = rig.CompletedBlocks() - doneBefore;
  result->overruns = loop.Last().overruns;
  if (std::string why = rig.Check(loop.Ticks()); !why.empty()) return "moving: " + why;
  return {};
}

BusyTime MeasureBusyTime() {
  wdm::Kernel kernel;  // on the system clock: the TSC is the processor's
  InitializeDriverLocks();
  ClearDriverCells();
  ClearAuxiliaryCards();
  BusyTime result;
  const wdm::RealTimeGrant grant =
      wdm::ApplyRealTimePolicy(wdm::kCycleThreadPriority, "rt bench ticks");
  result.priority = grant.fifo ? grant.priority : 0;
  // The core's own measurement over a long wait, given at creation so that -14 keeps it.
  const uint64_t tscRate = bench_core::MeasureTscRate();
  result.tscMhz = tscRate / 1000000;
  result.why = bench_core::CreateCore(core_testing::AxisLevelsCoreParams, tscRate);
  if (!result.why.empty()) return result;
  auto rig = std::make_unique<core_testing::AxisLevelsRig>();
  std::string problem = rig->SetUp([] { TickOnce(); });
  if (problem.empty()) problem = MeasurePhases(*rig, &result);
  RtDestroyCore();
  EnableInterrupts();
  rig.reset();
  if (!problem.empty()) {
    result.why = problem;
    return result;
  }
  result.ran = true;
  return result;
}

void ReportPhase(const char* what, const Figures& f, const char* target) {
  const double period = static_cast<double>(kPeriodUs);
  std::printf(
      "rt (a): %s: busy time p50 %.1f us (%.2f %%), p99 %.1f us = %.2f %% of the period "
      "(%s), max %.1f us (%.2f %%) over %d ticks\n",
      what, f.p50, 100 * f.p50 / period, f.p99, 100 * f.p99 / period, target, f.max,
      100 * f.max / period, f.ticks);
}

void ReportBusyTime(const BusyTime& b) {
  if (!b.ran) {
    std::printf("busy time    did not run: %s\n", b.why.c_str());
    return;
  }
  std::printf(
      "busy time    priority %s, TSC %llu MHz, ticks back to back, %u overruns (each "
      "pause of the loop counts one)\n",
      b.priority > 0 ? ("SCHED_FIFO " + std::to_string(b.priority)).c_str()
                     : "normal (SCHED_OTHER)",
      static_cast<unsigned long long>(b.tscMhz), b.overruns);
  // The busy time leaves out the timers and heartbeat at the call's start, so it is a
  // little below the call; far from it, the TSC rate is wrong.
  std::printf(
      "busy time    cross-check: the tick calls took %.1f us at rest and %.1f us "
      "moving on average on CLOCK_MONOTONIC; %llu blocks completed while measured\n",
      b.rest.meanTickCallUs, b.motion.meanTickCallUs, static_cast<unsigned long long>(b.blocks));
  ReportPhase("axes at rest", b.rest, "target under 10 %");
  ReportPhase("blended motion on 32 handles (16 on condition moves) and 3 spindles ramping",
              b.motion, "target p99 under 5 %");
}

}  // namespace

int main() {
  std::printf(
      "rt (a): busy time of the last full cycle as -14 reports it, %lld us period, "
      "N = 1, %d type-0 axes declared with -12, started by -1 and switched on by -2, "
      "%d correction tables of %d entries on level 4, live on levels 3, 4, 5 and 9\n",
      static_cast<long long>(kPeriodUs), kAxes, kAxes, core_testing::kRigTableNodes);
  std::printf(
      "rt (a): %d ticks at rest, then %d ticks of blended two-axis lines on %d handles "
      "(codes 1, 3, 5; %d of them condition moves, codes 21 and 22 watching inputs that "
      "never fire; queues kept full) with %d spindles ramping between +S and -S "
      "(code 24) after %d ticks of warm-up, same core\n",
      kBusyTicks, kBusyTicks, core_testing::kRigHandles, core_testing::kRigConditionHandles,
      core_testing::kRigSpindles, kWarmUpTicks);
  // The ticks run on a thread of their own, at the cycle's priority where granted.
  BusyTime busy;
  std::thread ticking([&busy] { busy = MeasureBusyTime(); });
  ticking.join();
  ReportBusyTime(busy);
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
    std::printf("rt: jitter, the cycle timer's p99 against cyclictest's (target 1.5)\n");
    std::printf("rt: %.1f us vs %.1f us = ratio %.2f\n", ours.p99, reference.p99,
                ours.p99 / reference.p99);
  } else {
    std::printf("rt: jitter ratio unavailable (%s)\n", !ours.ran ? ours.why.c_str()
                                                       : reference.why.empty()
                                                           ? "cyclictest p99 is 0"
                                                           : reference.why.c_str());
  }
  return 0;
}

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
// records (as the server declares a plain axis), each axis record a live context of levels
// 3, 5 and 9, is ticked by a cycle timer chain at the period on the real clock (the core
// mutex held, as a cycle source ticks it). After each tick the bench reads what -14 reads:
// the busy time of the last full cycle in TSC ticks over the core's rate. The rate is
// measured once against the performance counter over a long wait and given at creation, so
// every reading is real CPU time. Until the servo routines of those levels exist, the levels
// run stand-in routines of per-axis work, and the output says so. The report gives the last
// reading, the mean and the max over the run as fractions of the period; part (a) runs
// first, so the last line stays part (b)'s jitter ratio.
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

#include "driver/core/rt_axis_define.h"
#include "driver/core/rt_command_entry.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/rt_cycle_info.h"
#include "driver/core/rt_tick.h"
#include "driver/core/rt_tsc.h"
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


// ---- part (a): the busy time of the last full cycle ----------------------------------------

constexpr int kBusyCycles = 3000;  // 3 s at 1 ms
constexpr int kAxes = 64;
constexpr int kTscCalibrationMs = 200;  // the 100 ns counter grain is then 0.5 ppm of the rate
constexpr uint32_t kCycleInfoBytes = 32;  // -14: interval at 12, busy time at 20, overruns at 28
constexpr int16_t kCycleInfoCode = -14;

// Stand-ins for the axis routines of levels 3 (feedback), 5 (actual position) and 9 (servo)
// until those routines exist: per-axis work of their shape, a few dozen floating-point
// operations each, on a simulated drive so that the values move and stay bounded.
constexpr double kDt = static_cast<double>(kPeriodUs) * 1e-6;  // s per cycle
constexpr double kSpeedFilter = 0.2;      // weight of a cycle's raw speed
constexpr double kDriveStep = 0.2;        // the cycle over the drive's 5 ms speed-loop lag
constexpr double kPositionGain = 50;      // 1/s
constexpr double kIntegralGain = 5;       // 1/s^2
constexpr double kIntegralLimit = 50;     // units/s
constexpr double kSpeedLimit = 500;       // units/s
constexpr double kPitchTableStep = 100;   // units between the two pitch-error points

// -12 of a plain type-0 axis: the fields of the record a plain axis of the sample machine
// carries (60000 units/min, 1000 and 500 units/s², travel 500/-10, command channel 1), each at
// its offset; fields left 0 take the core's defaults, and unused switches say so (logic 2).
constexpr uint16_t kAxisRecordBytes = 0x21F;
constexpr int16_t kDefineAxisCode = -12;
constexpr int32_t kDeclaredSpeedLimit = 1000000;  // counts per cycle the core derives
constexpr uint32_t kUnusedSwitchOffsets[] = {0x116, 0x119, 0x11C, 0x13F, 0x14A, 0x14D, 0x150,
                                             0x1CD, 0x1D0, 0x1EB, 0x1EE, 0x1F1, 0x1F4};

template <typename T>
void PutAt(std::vector<uint8_t>& record, uint32_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> PlainAxisRecord(const std::string& name) {
  std::vector<uint8_t> r(kAxisRecordBytes, 0);
  PutAt<int16_t>(r, 0, kDefineAxisCode);
  PutAt<uint16_t>(r, offsetof(CommandRecordHeader, length), kAxisRecordBytes);
  std::memcpy(r.data() + 0x18, name.data(), std::min<size_t>(name.size(), 7));  // 8-byte name
  PutAt<uint16_t>(r, 0x2E, 1);           // command channel
  PutAt<double>(r, 0x36, 1.0);           // KP
  PutAt<double>(r, 0x76, 10.0);          // VOLT_MAX
  PutAt<double>(r, 0x7E, 10.0);          // VOLT_VEL
  PutAt<double>(r, 0x8E, 3276.8);        // K_DAC_1VOLT
  PutAt<double>(r, 0x96, 1.0);           // STEP
  PutAt<double>(r, 0xAE, 60000.0);       // VEL_MAX, units/min
  PutAt<double>(r, 0xB6, 1000.0);        // ACC_MAX, units/s²
  PutAt<double>(r, 0xBE, 500.0);         // DEC_MAX, units/s²
  PutAt<double>(r, 0xDE, 0.05);          // CYCLES_POSITIONING
  PutAt<double>(r, 0xF6, 500.0);         // positive travel
  PutAt<double>(r, 0xFE, -10.0);         // negative travel
  for (uint32_t offset : kUnusedSwitchOffsets) PutAt<uint8_t>(r, offset + 2, 2);
  return r;
}

// Declares axes "A1".."A64" as the server does, inside the core mutex; why not, or empty.
std::string DeclareAxes() {
  for (int i = 1; i <= kAxes; ++i) {
    std::vector<uint8_t> record = PlainAxisRecord("A" + std::to_string(i));
    CoreCommandAnswer answer;
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      answer = RtCommandEntry(record.data(), static_cast<uint32_t>(record.size()));
    }
    CommandRecordHeader header{};
    std::memcpy(&header, record.data(), sizeof header);
    if (answer != CoreCommandAnswer::Answered || header.status != 0) {
      return "-12 of axis A" + std::to_string(i) + " answered " +
             (answer != CoreCommandAnswer::Answered ? std::string("malformed")
                                                    : "status " + std::to_string(header.status));
    }
  }
  return {};
}

struct StandInAxis {
  // The simulated drive: follows the speed command with a first-order lag.
  double drivePosition = 0;   // units
  double driveSpeed = 0;      // units/s
  // Level 3.
  double countsPerUnit = 10000;
  int64_t encoderCounts = 0;
  double cycleCorrection = 0;  // units, cleared after each cycle's use
  double actualPosition = 0;   // units, corrected
  // Level 5.
  double previousPosition = 0;  // units
  double speed = 0;             // units/s, filtered
  double acceleration = 0;      // units/s^2
  double followingError = 0;    // units
  double largestError = 0;      // units
  // Level 9: a sine set-point from a phasor turned one step per cycle.
  double phaseCos = 1, phaseSin = 0;
  double stepCos = 1, stepSin = 0;
  double amplitude = 10;  // units
  double omega = 0;       // rad/s
  double setPoint = 0;    // units
  double integral = 0;    // units/s
  double speedCommand = 0;  // units/s, limited
  uint64_t calls[3] = {};   // routine calls on levels 3, 5 and 9
};

// The stand-ins' state of each declared axis, by its index - 1; the levels' contexts are the
// axis records themselves, as the servo routines will have them.
std::array<StandInAxis, kAxes>* standInStates = nullptr;

StandInAxis& StandInOf(void* context) {
  return (*standInStates)[static_cast<RtAxis*>(context)->header.index - 1];
}

void StandInFeedback(void* context, RtTaskRecord*) {
  auto& a = StandInOf(context);
  a.encoderCounts = std::llround(a.drivePosition * a.countsPerUnit);
  const double raw = static_cast<double>(a.encoderCounts) / a.countsPerUnit;
  // A pitch error interpolated between the two table points around the position.
  const double cell = raw / kPitchTableStep;
  const double along = cell - std::floor(cell);
  const double pitchError = 0.002 * (1 - along) + 0.003 * along;
  a.actualPosition = raw + pitchError + a.cycleCorrection;
  a.cycleCorrection = 0;
  ++a.calls[0];
}

void StandInPosition(void* context, RtTaskRecord*) {
  auto& a = StandInOf(context);
  const double rawSpeed = (a.actualPosition - a.previousPosition) / kDt;
  const double filtered = a.speed + kSpeedFilter * (rawSpeed - a.speed);
  a.acceleration = (filtered - a.speed) / kDt;
  a.speed = filtered;
  a.previousPosition = a.actualPosition;
  a.followingError = a.setPoint - a.actualPosition;
  a.largestError = std::max(a.largestError, std::fabs(a.followingError));
  ++a.calls[1];
}

void StandInServo(void* context, RtTaskRecord*) {
  auto& a = StandInOf(context);
  // Turn the phasor and pull its length back to 1, so rounding never grows it.
  const double c = a.phaseCos * a.stepCos - a.phaseSin * a.stepSin;
  const double s = a.phaseSin * a.stepCos + a.phaseCos * a.stepSin;
  const double norm = 1.5 - 0.5 * (c * c + s * s);
  a.phaseCos = c * norm;
  a.phaseSin = s * norm;
  a.setPoint = a.amplitude * a.phaseSin;
  const double setSpeed = a.amplitude * a.omega * a.phaseCos;
  // Position loop: set-speed feed-forward, proportional and limited integral parts.
  const double error = a.setPoint - a.actualPosition;
  a.integral = std::clamp(a.integral + kIntegralGain * error * kDt, -kIntegralLimit,
                          kIntegralLimit);
  a.speedCommand = std::clamp(setSpeed + kPositionGain * error + a.integral, -kSpeedLimit,
                              kSpeedLimit);
  a.driveSpeed += kDriveStep * (a.speedCommand - a.driveSpeed);
  a.drivePosition += a.driveSpeed * kDt;
  ++a.calls[2];
}

struct StandInLevel {
  uint16_t level;
  RtTaskRoutine routine;
};
constexpr StandInLevel kStandInLevels[] = {
    {3, StandInFeedback}, {5, StandInPosition}, {9, StandInServo}};

// Axis i turns at 0.5 Hz + i/64 of 1.5 Hz, with its own amplitude.
void InitialiseAxes(std::array<StandInAxis, kAxes>& axes) {
  for (int i = 0; i < kAxes; ++i) {
    StandInAxis& a = axes[i];
    a.omega = 2 * std::numbers::pi * (0.5 + 1.5 * i / kAxes);
    a.stepCos = std::cos(a.omega * kDt);
    a.stepSin = std::sin(a.omega * kDt);
    a.amplitude = 5 + 0.1 * i;
  }
}

struct CycleInfoReading {
  int16_t status = 0;
  double intervalUs = 0, busyUs = 0;
  uint32_t overruns = 0;
};

// -14 through the command entry, as the server asks it (the caller holds the core mutex).
CycleInfoReading AskCycleInfo() {
  uint8_t record[kCycleInfoBytes] = {};
  CommandRecordHeader header{};
  header.code = kCycleInfoCode;
  header.length = kCycleInfoBytes;
  std::memcpy(record, &header, sizeof header);
  CycleInfoReading reading;
  if (RtCommandEntry(record, sizeof record) != CoreCommandAnswer::Answered) {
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

// The cycle source: each DPC ticks the core inside the core mutex (with the core flag, as
// the driver's tick does), then asks -14 in a request of its own, and sets the timer on.
struct TickChain {
  wdm::CycleTimer* timer = nullptr;
  std::vector<double> busyUs;  // -14's busy time after each tick from the second on
  double tickCallUs = 0;       // the tick calls on CLOCK_MONOTONIC, summed, a cross-check
  CycleInfoReading last;
  int16_t failedStatus = 0;    // the first status -14 answered other than 0
  int ticks = 0;
  bool finished = false;
  std::mutex doneMutex;
  std::condition_variable done;

  static void Routine(wdm::KDpc*, void* context, void*, void*) {
    auto* self = static_cast<TickChain*>(context);
    {
      wdm::SpinLockGuard core(CoreRequestLock);
      AcquireCoreFlag();
      const int64_t startNs = wdm::MonotonicNs();
      RtTick();
      self->tickCallUs += static_cast<double>(wdm::MonotonicNs() - startNs) / 1000.0;
      ReleaseCoreFlag();
    }
    ++self->ticks;
    {
      wdm::SpinLockGuard core(CoreRequestLock);
      self->last = AskCycleInfo();
    }
    if (self->last.status != 0 && self->failedStatus == 0) self->failedStatus = self->last.status;
    // After the first tick no cycle has been completed yet.
    if (self->ticks > 1) self->busyUs.push_back(self->last.busyUs);
    if (self->ticks < kBusyCycles && self->failedStatus == 0) {
      self->timer->Set(-kPeriodUs * 10, Routine, self);
    } else {
      std::lock_guard<std::mutex> lk(self->doneMutex);
      self->finished = true;
      self->done.notify_all();
    }
  }
};

struct BusyTime {
  bool ran = false;
  std::string why;       // when it did not run
  int priority = 0;      // of the ticking thread, 0 for normal
  uint64_t tscMhz = 0;   // the rate given at creation
  int ticks = 0;
  double lastUs = 0, meanUs = 0, maxUs = 0;
  double meanTickCallUs = 0;  // the same cycles' tick calls on CLOCK_MONOTONIC
  uint32_t overruns = 0;
  uint64_t skipped = 0;  // cycle timer expiries passed over
};

RtCreateParams BusyCoreParams(uint64_t tscTicksPerSecond) {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = kPeriodUs;
  params.subCycles = 1;
  params.axes = kAxes;
  params.resolutionRequest = 1e6;  // counts per unit, as the sample machine's
  params.tscMhz = static_cast<double>(tscTicksPerSecond) / 1e6;
  return params;
}

// Installs the stand-in routines and posts every declared axis record to their levels, as
// command handlers post (inside the core mutex); the first tick's level 2 makes them live.
void PostStandIns(RtCoreDescriptor& core, std::array<StandInAxis, kAxes>& axes) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  standInStates = &axes;
  for (const StandInLevel& l : kStandInLevels) {
    core.state->levels[l.level - 1]->routine = l.routine;
    for (uint16_t index = 1; index <= kAxes; ++index) {
      RtPostTaskInsert(l.level, RtAxisByIndex(core, index));
    }
  }
}

// Why the run does not show what it should, or empty: the 64 axes declared, every axis live
// on its three levels and each routine called once per tick.
std::string CheckStandIns(const std::array<StandInAxis, kAxes>& axes, int ticks) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "the core ended during the run";
  if (core->config->axesHandedOut != kAxes || core->config->physicalAxesMask != ~uint64_t{0}) {
    return std::to_string(core->config->axesHandedOut) + " axes declared, not " +
           std::to_string(kAxes);
  }
  // 60000 units/min at 10^6 counts per unit and 1 ms: 10^6 counts per cycle.
  for (int i = 0; i < kAxes; ++i) {
    if (core->axes[i].limits[0] != kDeclaredSpeedLimit) {
      return "axis A" + std::to_string(i + 1) + " holds speed limit " +
             std::to_string(core->axes[i].limits[0]) + ", not " +
             std::to_string(kDeclaredSpeedLimit);
    }
  }
  for (size_t i = 0; i < std::size(kStandInLevels); ++i) {
    const uint16_t level = kStandInLevels[i].level;
    if (core->state->levels[level - 1]->count != kAxes) {
      return "level " + std::to_string(level) + " holds " +
             std::to_string(core->state->levels[level - 1]->count) + " axes, not " +
             std::to_string(kAxes);
    }
    for (const StandInAxis& axis : axes) {
      if (axis.calls[i] != static_cast<uint64_t>(ticks)) {
        return "a level " + std::to_string(level) + " routine ran " +
               std::to_string(axis.calls[i]) + " times in " + std::to_string(ticks) + " ticks";
      }
    }
  }
  // A diverging loop would time other arithmetic (infinities, NaNs) than the shape intended.
  for (const StandInAxis& axis : axes) {
    if (!(axis.largestError < axis.amplitude)) return "a stand-in servo loop diverged";
  }
  return {};
}

void Summarise(const std::vector<double>& busyUs, BusyTime* result) {
  result->lastUs = busyUs.back();
  result->maxUs = *std::max_element(busyUs.begin(), busyUs.end());
  double sum = 0;
  for (double us : busyUs) sum += us;
  result->meanUs = sum / static_cast<double>(busyUs.size());
}

BusyTime MeasureBusyTime() {
  wdm::Kernel kernel;  // on the system clock: the TSC is the processor's
  InitializeDriverLocks();
  ClearDriverCells();
  ClearPortBoardSlots();
  BusyTime result;
  // The core's own measurement over a long wait, given at creation so that -14 keeps it.
  const uint64_t tscRate = RtMeasureTscTicksPerSecond(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kTscCalibrationMs)); });
  result.tscMhz = tscRate / 1000000;
  const RtCreateResult created = RtCreateCore(BusyCoreParams(tscRate));
  EnableInterrupts();  // creation leaves them off, as the core expects of its callers
  if (created.status != RtCreateStatus::kOk) {
    result.why = "no core (creation answered " +
                 std::to_string(static_cast<int>(created.status)) + ")";
    return result;
  }
  if (std::string refused = DeclareAxes(); !refused.empty()) {
    RtDestroyCore();
    EnableInterrupts();
    result.why = refused;
    return result;
  }
  auto axes = std::make_unique<std::array<StandInAxis, kAxes>>();
  InitialiseAxes(*axes);
  PostStandIns(*RtCoreRoot(), *axes);

  TickChain chain;
  chain.busyUs.reserve(kBusyCycles);
  bool finished = false;
  {
    wdm::CycleTimer timer("rt bench tick");
    chain.timer = &timer;
    const wdm::RealTimeGrant grant = timer.Grant();
    result.priority = grant.fifo ? grant.priority : 0;
    timer.Set(-kPeriodUs * 10, TickChain::Routine, &chain);
    std::unique_lock<std::mutex> lk(chain.doneMutex);
    finished = chain.done.wait_for(lk, std::chrono::seconds(kBusyCycles / 1000 * 4 + 10),
                                   [&] { return chain.finished; });
    lk.unlock();
    timer.Cancel();
    result.skipped = timer.SkippedExpiries();
  }  // the timer waits for a routine still running
  result.ticks = chain.ticks;
  std::string problem = !finished               ? "the ticks did not finish in time"
                        : chain.failedStatus != 0 ? "-14 answered status " +
                                                        std::to_string(chain.failedStatus)
                                                  : CheckStandIns(*axes, chain.ticks);
  if (problem.empty() && chain.busyUs.empty()) problem = "no full cycle was reported";
  RtDestroyCore();
  EnableInterrupts();
  standInStates = nullptr;
  if (!problem.empty()) {
    result.why = problem;
    return result;
  }
  result.ran = true;
  result.overruns = chain.last.overruns;
  result.meanTickCallUs = chain.tickCallUs / chain.ticks;
  Summarise(chain.busyUs, &result);
  return result;
}

void ReportBusyTime(const BusyTime& b) {
  if (!b.ran) {
    std::printf("busy time    did not run: %s\n", b.why.c_str());
    return;
  }
  const double period = static_cast<double>(kPeriodUs);
  std::printf("busy time    priority %s, TSC %llu MHz, %d ticks, %u overruns, %llu expiries "
              "skipped\n",
              b.priority > 0 ? ("SCHED_FIFO " + std::to_string(b.priority)).c_str()
                             : "normal (SCHED_OTHER)",
              static_cast<unsigned long long>(b.tscMhz), b.ticks, b.overruns,
              static_cast<unsigned long long>(b.skipped));
  std::printf("rt (a): busy time %.1f us = %.2f %% of the period (target under 10 %%); "
              "mean %.1f us (%.2f %%), max %.1f us (%.2f %%)\n",
              b.lastUs, 100 * b.lastUs / period, b.meanUs, 100 * b.meanUs / period, b.maxUs,
              100 * b.maxUs / period);
  // The busy time leaves out the timers and heartbeat at the call's start, so it is a
  // little below the call; far from it, the TSC rate is wrong.
  std::printf("busy time    cross-check: the tick calls took %.1f us on average on "
              "CLOCK_MONOTONIC\n",
              b.meanTickCallUs);
}

}  // namespace

int main() {
  std::printf("rt (a): busy time of the last full cycle as -14 reports it, %lld us period, "
              "N = 1, %d type-0 axes declared with -12, live on levels 3, 5 and 9\n",
              static_cast<long long>(kPeriodUs), kAxes);
  std::printf("rt (a): levels 3, 5 and 9 run stand-in routines of per-axis work until the "
              "servo routines exist\n");
  ReportBusyTime(MeasureBusyTime());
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

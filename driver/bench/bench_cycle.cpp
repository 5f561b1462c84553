// Benchmark cycle: the periodic device "TIME_MS10000" on the driver host, with the real
// driver and the real core, each against a reference measured in the same run.
//
// Measure 1, lateness: the driver is loaded on the system clock with one device, the periodic
// timer; opening it starts the cycle chain, and a -11 sent through the device creates an empty
// core (P = 1000 us, default counts, nothing declared). The core the driver calls is the real
// one behind a thin forwarder that notes, at each tick, the lateness of the cycle as the device
// itself counts it (the cycle thread's wake against the deadline it was due at) and the
// lateness at the core tick's start. During the same 10 000 cycles a bare clock_nanosleep
// loop on absolute time runs as many periods on a thread of its own, at the same period and at
// the priority the device's thread got: both see the same load of the host, which on a shared
// machine drifts more between two runs than the two differ. The report gives p50, p99 and
// max of both and the priority each got; the last line is the ratio of the p99s (target 1.2).
//
// Measure 2, round trip: with the cycle still running, 16 declared input points (kind 0, the
// core's software image) are read by one PLC record through DeviceIoControl, against the
// VOSDRV_EVENT_CLEAR request, which the driver completes at once, with the same 74-byte
// buffers. Calls alternate in batches; each figure is the median over the batches of the
// mean call time (target 1.5). Measure 2 runs first, so the last line stays measure 1's ratio.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/entry/rt_core_entries.h"
#include "driver/core/frame/rt_fpu.h"
#include "driver/core/frame/rt_tsc.h"
#include "driver/core/points/rt_plc_entry.h"
#include "driver/core/points/rt_points.h"
#include "driver/cycle_devices.h"
#include "driver/driver_locks.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/kernel_device.h"
#include "driver/real_time_core.h"
#include "driver/request_protocol.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/realtime.h"
#include "platform/win32/win32_api.h"

namespace {

constexpr int64_t kPeriodUs = 1000;
constexpr int64_t kPeriodNs = kPeriodUs * 1000;
constexpr int kCycles = 10000;  // 10 s at 1 ms
constexpr const char* kDeviceName = "\\\\.\\VelomarchTimerDevice0";
constexpr int kTscCalibrationMs = 200;

// ---- statistics -----------------------------------------------------------------------------

struct Spread {
  double p50 = 0, p99 = 0, max = 0;  // us
};

double PercentileOf(const std::vector<double>& sorted, double fraction) {
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return sorted[index];
}

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {PercentileOf(values, 0.50), PercentileOf(values, 0.99), values.back()};
}

double MedianOf(std::vector<double> values) { return SpreadOf(std::move(values)).p50; }

std::string PriorityText(int priority) {
  return priority > 0 ? "SCHED_FIFO " + std::to_string(priority) : "normal (SCHED_OTHER)";
}

// ---- the core behind a forwarder that notes each tick's lateness ---------------------------

// Forwards every entry to the real core. While recording, each tick notes the cycle timer's
// wake and its own start against the deadline being served; it runs on the cycle thread,
// inside the device's cycle, so the timer's last expiry is this cycle's.
class LatenessNotingCore final : public RealTimeCore {
 public:
  LatenessNotingCore() {
    wakeUs_.reserve(kCycles);
    tickUs_.reserve(kCycles);
  }

  CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) override {
    return RtCoreEntries().CommandEntry(record, length);
  }
  void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) override {
    RtCoreEntries().PlcEntry(record, inputLength, bufferLength);
  }
  void Tick() override {
    const int64_t tickStartNs = wdm::MonotonicNs();
    RtCoreEntries().Tick();
    if (!recording_.load() || timer_ == nullptr) return;
    const int64_t deadlineNs = timer_->LastDeadlineNs();
    wakeUs_.push_back(static_cast<double>(timer_->LastWakeNs() - deadlineNs) / 1000.0);
    tickUs_.push_back(static_cast<double>(tickStartNs - deadlineNs) / 1000.0);
    if (wakeUs_.size() >= static_cast<size_t>(kCycles)) {
      recording_.store(false);
      std::lock_guard<std::mutex> lk(mutex_);
      full_ = true;
      full_cv_.notify_all();
    }
  }

  void Watch(wdm::CycleTimer* timer) { timer_ = timer; }
  void StartRecording() { recording_.store(true); }
  // Waits for kCycles notes, at most timeout; true when they came.
  bool WaitUntilFull(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lk(mutex_);
    return full_cv_.wait_for(lk, timeout, [&] { return full_; });
  }
  void StopRecording() { recording_.store(false); }
  // Read only after the recording stopped.
  const std::vector<double>& WakeLatenessUs() const { return wakeUs_; }
  const std::vector<double>& TickLatenessUs() const { return tickUs_; }

 private:
  wdm::CycleTimer* timer_ = nullptr;
  std::atomic<bool> recording_{false};
  std::vector<double> wakeUs_;  // cycle thread's wake - deadline
  std::vector<double> tickUs_;  // core tick's start - deadline
  std::mutex mutex_;
  std::condition_variable full_cv_;
  bool full_ = false;
};

// ---- requests through the win32 calls -------------------------------------------------------

template <typename T>
void Put(std::vector<uint8_t>& bytes, uint32_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
template <typename T>
T Take(const std::vector<uint8_t>& bytes, uint32_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The record answered in place; false when the request failed.
bool SendInPlace(win32::HANDLE device, DriverRequestCode code, std::vector<uint8_t>& record) {
  uint32_t returned = 0;
  const auto length = static_cast<uint32_t>(record.size());
  return win32::DeviceIoControl(device, static_cast<uint32_t>(code), record.data(), length,
                                record.data(), length, &returned);
}

// -11: a core of period P with the default counts, resolution 10^6, the TSC rate given.
std::vector<uint8_t> CreationRecord(double tscMhz) {
  constexpr uint16_t kLength = 159;  // fixed fields and every trailing one
  std::vector<uint8_t> r(kLength, 0);
  Put<int16_t>(r, 0, -11);
  Put<uint16_t>(r, 10, kLength);
  Put<uint32_t>(r, 16, 1);  // image size: a creation, not a size query
  Put<int32_t>(r, 20, static_cast<int32_t>(kPeriodUs));
  Put<double>(r, 104, 1e6);  // resolution request
  Put<int32_t>(r, 119, 16);  // software timers
  Put<int32_t>(r, 123, 1);   // timer period, cycles
  Put<double>(r, 151, tscMhz);
  return r;
}

// Answers status of a command record, or why it failed.
std::string CreateCore(win32::HANDLE device) {
  const uint64_t tscRate = RtMeasureTscTicksPerSecond(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kTscCalibrationMs)); });
  std::vector<uint8_t> record = CreationRecord(static_cast<double>(tscRate) / 1e6);
  if (!SendInPlace(device, DriverRequestCode::HandlingMov, record)) return "-11 request failed";
  const auto status = Take<int16_t>(record, offsetof(CommandRecordHeader, status));
  if (status != 0) return "-11 answered status " + std::to_string(status);
  return {};
}

constexpr uint16_t kPoints = kRtPlcMaxPairs;
constexpr uint32_t kPointRecordBytes = kRtPlcHeaderBytes + kPoints * sizeof(RtPlcPair);  // 74

std::vector<uint8_t> PlcRecord(RtPlcCode code, uint16_t countOrSubCode, uint32_t length,
                               int16_t replyLength) {
  std::vector<uint8_t> r(length, 0);
  Put<int16_t>(r, offsetof(RtPlcHeader, code), static_cast<int16_t>(code));
  Put<int16_t>(r, offsetof(RtPlcHeader, replyLength), replyLength);
  Put<uint16_t>(r, offsetof(RtPlcHeader, countOrSubCode), countOrSubCode);
  return r;
}

int16_t PlcStatus(const std::vector<uint8_t>& r) {
  return Take<int16_t>(r, offsetof(RtPlcHeader, status));
}

// Point n (1-based) on bit n of kind 0's software input word 0.
std::string DeclarePoints(win32::HANDLE device) {
  for (uint16_t point = 1; point <= kPoints; ++point) {
    std::vector<uint8_t> r =
        PlcRecord(RtPlcCode::kDeclare, static_cast<uint16_t>(RtPlcSubCode::kDigital),
                  kRtPlcDeclarationBytes, 0);
    RtPlcDeclaration d{};
    d.boardKind = 0;
    d.address = 0;
    d.direction = kRtDirectionInput;
    d.bitOrChannel = static_cast<int16_t>(point);
    d.point = point;
    std::memcpy(r.data() + kRtPlcHeaderBytes, &d, sizeof d);
    if (!SendInPlace(device, DriverRequestCode::HandlingPlc, r))
      return "declaration request failed";
    if (PlcStatus(r) != 0) {
      return "point " + std::to_string(point) + " declared with status " +
             std::to_string(PlcStatus(r));
    }
  }
  return {};
}

// The pattern the inputs are given (code 7) and read back: odd points set.
int16_t PatternOf(uint16_t point) { return point % 2; }

std::vector<uint8_t> PointRecord(RtPlcCode code, int16_t replyLength) {
  std::vector<uint8_t> r = PlcRecord(code, kPoints, kPointRecordBytes, replyLength);
  for (uint16_t i = 0; i < kPoints; ++i) {
    const uint16_t point = i + 1;
    const RtPlcPair pair{point, code == RtPlcCode::kWriteInputs ? PatternOf(point) : int16_t{0}};
    std::memcpy(r.data() + kRtPlcHeaderBytes + i * sizeof pair, &pair, sizeof pair);
  }
  return r;
}

// Why the read's answer is not the pattern, or empty.
std::string CheckRead(const std::vector<uint8_t>& r) {
  if (PlcStatus(r) != 0) return "the read answered status " + std::to_string(PlcStatus(r));
  for (uint16_t i = 0; i < kPoints; ++i) {
    RtPlcPair pair;
    std::memcpy(&pair, r.data() + kRtPlcHeaderBytes + i * sizeof pair, sizeof pair);
    if (pair.value != PatternOf(pair.point)) {
      return "point " + std::to_string(pair.point) + " read " + std::to_string(pair.value);
    }
  }
  return {};
}

// ---- part 2: round trips ---------------------------------------------------------------------

constexpr int kRounds = 101;
constexpr int kCallsPerRound = 2000;

struct RoundTrips {
  bool ran = false;
  std::string why;
  double readNs = 0, clearNs = 0;  // median over rounds of the mean call
  double readMinNs = 0, clearMinNs = 0;
  // Where the read's extra time goes: the PLC entry called directly inside the core mutex
  // (no request), and the floating-point guard that entry brackets its work with.
  double entryNs = 0, fpuGuardNs = 0;
};

// The mean ns of a batch of calls of code with the record (restored before each call).
double TimeBatch(win32::HANDLE device, DriverRequestCode code, const std::vector<uint8_t>& sent,
                 std::vector<uint8_t>& buffer, bool* failed) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    std::memcpy(buffer.data(), sent.data(), sent.size());
    uint32_t returned = 0;
    if (!win32::DeviceIoControl(device, static_cast<uint32_t>(code), buffer.data(),
                                static_cast<uint32_t>(buffer.size()), buffer.data(),
                                static_cast<uint32_t>(buffer.size()), &returned)) {
      *failed = true;
    }
  }
  const auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return ns.count() / kCallsPerRound;
}

// The mean ns of a batch of PLC entries on a copy of the record, as HandlePlc makes them.
double TimeEntryBatch(const std::vector<uint8_t>& sent, std::vector<uint8_t>& buffer) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    std::memcpy(buffer.data(), sent.data(), sent.size());
    wdm::SpinLockGuard lock(CoreRequestLock);
    CallCorePlcEntry(buffer.data(), static_cast<uint32_t>(sent.size()),
                     static_cast<uint32_t>(buffer.size()));
  }
  const auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return ns.count() / kCallsPerRound;
}

double TimeFpuGuardBatch() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    RtFpuState state;
    RtFpuEnter(&state);
    RtFpuLeave(&state);
  }
  const auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return ns.count() / kCallsPerRound;
}

RoundTrips MeasureRoundTrips(win32::HANDLE device) {
  RoundTrips result;
  if (result.why = DeclarePoints(device); !result.why.empty()) return result;
  std::vector<uint8_t> write = PointRecord(RtPlcCode::kWriteInputs, 0);
  if (!SendInPlace(device, DriverRequestCode::HandlingPlc, write) || PlcStatus(write) != 0) {
    result.why = "writing the inputs answered status " + std::to_string(PlcStatus(write));
    return result;
  }
  const std::vector<uint8_t> read = PointRecord(RtPlcCode::kReadInputs, kPointRecordBytes);
  std::vector<uint8_t> answer = read;
  if (!SendInPlace(device, DriverRequestCode::HandlingPlc, answer)) {
    result.why = "the read request failed";
    return result;
  }
  if (result.why = CheckRead(answer); !result.why.empty()) return result;

  const std::vector<uint8_t> clear(kPointRecordBytes, 0);
  std::vector<uint8_t> buffer(kPointRecordBytes, 0);
  std::vector<double> reads, clears, entries, guards;
  bool failed = false;
  for (int round = 0; round < kRounds; ++round) {
    reads.push_back(TimeBatch(device, DriverRequestCode::HandlingPlc, read, buffer, &failed));
    if (round == kRounds - 1) result.why = CheckRead(buffer);
    clears.push_back(TimeBatch(device, DriverRequestCode::EventClear, clear, buffer, &failed));
    entries.push_back(TimeEntryBatch(read, buffer));
    if (round == kRounds - 1 && result.why.empty()) result.why = CheckRead(buffer);
    guards.push_back(TimeFpuGuardBatch());
  }
  if (failed) result.why = "a request failed during the run";
  if (!result.why.empty()) return result;
  result.ran = true;
  result.readNs = MedianOf(reads);
  result.clearNs = MedianOf(clears);
  result.readMinNs = *std::min_element(reads.begin(), reads.end());
  result.clearMinNs = *std::min_element(clears.begin(), clears.end());
  result.entryNs = MedianOf(entries);
  result.fpuGuardNs = MedianOf(guards);
  return result;
}

void ReportRoundTrips(const RoundTrips& r) {
  if (!r.ran) {
    std::printf("cycle (2): did not run: %s\n", r.why.c_str());
    return;
  }
  std::printf("16-point read  median %.0f ns per round trip (best batch %.0f ns)\n", r.readNs,
              r.readMinNs);
  std::printf("EVENT_CLEAR    median %.0f ns per round trip (best batch %.0f ns)\n", r.clearNs,
              r.clearMinNs);
  std::printf(
      "               of the read: the PLC entry alone %.0f ns (its floating-point guard "
      "%.0f ns), the request path %.0f ns\n",
      r.entryNs, r.fpuGuardNs, r.readNs - r.entryNs);
  std::printf("cycle (2): round-trip ratio %.2f (16-point read / VOSDRV_EVENT_CLEAR; target 1.5)\n",
              r.readNs / r.clearNs);
}

// ---- part 1: lateness --------------------------------------------------------------------------

struct Lateness {
  bool ran = false;
  std::string why;
  int priority = 0;
  std::string refused;  // what the policy refused, if anything
  uint64_t samples = 0;
  Spread wake;       // the device's lateness
  Spread tickStart;  // at the core tick's start (device only)
  uint64_t lateCycles = 0, skipped = 0;
};

// The device run's figures once its recording is full.
Lateness DeviceLateness(const LatenessNotingCore& core, VelomarchTimerDevice& device) {
  Lateness result;
  const wdm::RealTimeGrant grant = device.Timer().Grant();
  result.priority = grant.fifo ? grant.priority : 0;
  result.refused = grant.refused;
  result.ran = true;
  result.samples = core.WakeLatenessUs().size();
  result.wake = SpreadOf(core.WakeLatenessUs());
  result.tickStart = SpreadOf(core.TickLatenessUs());
  for (double us : core.WakeLatenessUs()) {
    if (us >= static_cast<double>(kPeriodUs)) ++result.lateCycles;
  }
  result.skipped = device.Timer().SkippedExpiries();
  return result;
}

constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t ClockNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// The reference, on the calling thread: clock_nanosleep to each deadline of a 1 ms grid,
// lateness on waking.
Lateness BareLoopLateness(int priority) {
  Lateness result;
  if (priority > 0) {
    const wdm::RealTimeGrant grant = wdm::ApplyRealTimePolicy(priority, "cycle bench reference");
    result.priority = grant.fifo ? grant.priority : 0;
    result.refused = grant.refused;
  }
  std::vector<double> lateUs;
  lateUs.reserve(kCycles);
  int64_t deadline = ClockNs();
  for (int i = 0; i < kCycles; ++i) {
    deadline += kPeriodNs;
    const timespec due{static_cast<time_t>(deadline / kNsPerSecond),
                       static_cast<long>(deadline % kNsPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    const int64_t lateNs = ClockNs() - deadline;
    lateUs.push_back(static_cast<double>(lateNs) / 1000.0);
    if (lateNs >= kPeriodNs) ++result.lateCycles;
  }
  result.ran = true;
  result.samples = lateUs.size();
  result.wake = SpreadOf(std::move(lateUs));
  return result;
}

void ReportLateness(const char* who, const Lateness& l) {
  if (!l.ran) {
    std::printf("%-16s did not run: %s\n", who, l.why.c_str());
    return;
  }
  std::printf(
      "%-16s priority %s, %llu cycles: p50 %.1f us, p99 %.1f us, max %.1f us; %llu a "
      "period late\n",
      who, PriorityText(l.priority).c_str(), static_cast<unsigned long long>(l.samples), l.wake.p50,
      l.wake.p99, l.wake.max, static_cast<unsigned long long>(l.lateCycles));
  if (!l.refused.empty()) std::printf("%-16s refused: %s\n", who, l.refused.c_str());
}

VelomarchTimerDevice* FindTimerDevice(wdm::DriverHost& host) {
  for (wdm::DeviceObject* object = host.Driver()->deviceObject; object != nullptr;
       object = object->nextDevice) {
    if (auto* device = dynamic_cast<VelomarchTimerDevice*>(KernelDevice::FromObject(object))) {
      return device;
    }
  }
  return nullptr;
}

wdm::DeviceEntry PeriodicDeviceEntry() {
  wdm::DeviceEntry entry;
  entry.hardwareIds = {"TIME_MS10000"};
  entry.settings.hardwareIds = entry.hardwareIds;
  return entry;
}

// Loads the driver, runs both parts on its device and unloads. The reference loop runs in
// the same 10 s as the device's recorded cycles, on a thread of its own at the device
// thread's priority, so that both see the same load of the host.
Lateness RunOnTheDriverHost(RoundTrips* trips, Lateness* bare) {
  Lateness result;
  LatenessNotingCore core;
  InstallRealTimeCore(&core);  // the driver then keeps it instead of installing its own
  wdm::Kernel kernel;          // the system clock
  wdm::DriverHost host(kernel);
  VelomarchTimerDevice* timer = nullptr;
  win32::HANDLE device = win32::INVALID_HANDLE_VALUE;
  if (host.Load(&VelomarchFrameworkEntry, {PeriodicDeviceEntry()}).devicesStarted != 1) {
    result.why = "the periodic device did not start";
  } else if ((timer = FindTimerDevice(host)) == nullptr) {
    result.why = "no periodic device among the driver's devices";
  } else {
    core.Watch(&timer->Timer());
    device = win32::CreateFile(kDeviceName);  // starts the cycle chain
    if (device == win32::INVALID_HANDLE_VALUE) result.why = "cannot open the periodic device";
  }
  if (result.why.empty() && !timer->Timer().OnRealThread()) result.why = "no real cycle thread";
  if (result.why.empty()) result.why = CreateCore(device);
  if (result.why.empty()) {
    *trips = MeasureRoundTrips(device);
    const wdm::RealTimeGrant grant = timer->Timer().Grant();
    std::thread reference([&] { *bare = BareLoopLateness(grant.fifo ? grant.priority : 0); });
    core.StartRecording();
    if (!core.WaitUntilFull(std::chrono::seconds(kCycles / 1000 * 3 + 10))) {
      core.StopRecording();
      result.why = "the cycles did not come in time";
    }
    reference.join();
  }
  if (trips->why.empty() && !trips->ran) trips->why = result.why;
  if (result.why.empty()) result = DeviceLateness(core, *timer);
  if (device != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(device);
  if (!host.Unload().Clean()) std::printf("cycle: the driver's unload left something behind\n");
  RemoveRealTimeCore(&core);
  return result;
}

}  // namespace

int main() {
  std::printf(
      "cycle: the periodic device \"TIME_MS10000\" on the driver host (real driver, real "
      "core, system clock), %lld us period\n",
      static_cast<long long>(kPeriodUs));
  std::printf(
      "cycle (2): round trip through DeviceIoControl, %d batches of %d calls each, "
      "74-byte buffers, the cycle running\n",
      kRounds, kCallsPerRound);
  RoundTrips trips;
  Lateness bare;
  bare.why = "the device did not run";
  const Lateness device = RunOnTheDriverHost(&trips, &bare);
  ReportRoundTrips(trips);
  std::printf(
      "cycle (1): lateness against the deadline over %d cycles, empty core; the "
      "reference runs at the same time on its own thread\n",
      kCycles);
  ReportLateness("periodic device", device);
  if (device.ran) {
    std::printf(
        "%-16s at the core tick's start: p50 %.1f us, p99 %.1f us, max %.1f us; %llu "
        "expiries skipped\n",
        "", device.tickStart.p50, device.tickStart.p99, device.tickStart.max,
        static_cast<unsigned long long>(device.skipped));
  }
  ReportLateness("clock_nanosleep", bare);
  if (device.ran && bare.ran && bare.wake.p99 > 0) {
    std::printf(
        "cycle (1): lateness, the periodic device's p99 against clock_nanosleep's "
        "(target 1.2)\n");
    std::printf("cycle: %.1f us vs %.1f us = ratio %.2f\n", device.wake.p99, bare.wake.p99,
                device.wake.p99 / bare.wake.p99);
  } else {
    std::printf("cycle (1): lateness ratio unavailable (%s)\n", !device.ran ? device.why.c_str()
                                                                : !bare.ran
                                                                    ? bare.why.c_str()
                                                                    : "the reference's p99 is 0");
  }
  return 0;
}

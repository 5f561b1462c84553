// The periodic-timer device on the system clock: its cycle timer runs on a real thread
// (clock_nanosleep on absolute time, SCHED_FIFO where allowed) for three seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "driver/cycle_devices.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/realtime.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"

namespace {

using driver_testing::Bytes;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;

VelomarchTimerDevice* FindTimerDevice(wdm::DriverHost& host) {
  for (wdm::DeviceObject* object = host.Driver()->deviceObject; object != nullptr;
       object = object->nextDevice) {
    if (auto* device = dynamic_cast<VelomarchTimerDevice*>(KernelDevice::FromObject(object)))
      return device;
  }
  return nullptr;
}

// The machine's own ability to hold 1 ms: a bare clock_nanosleep loop at the cycle's policy,
// run beside the device so that both see the same load; the fraction of its periods that
// started a whole period late.
void BareLoopLateFraction(int periods, double* fraction) {
  wdm::ApplyRealTimePolicy(wdm::kCycleThreadPriority, "lateness reference");
  constexpr int64_t kPeriodNs = 1'000'000;
  int late = 0;
  int64_t deadline = wdm::MonotonicNs();
  for (int i = 0; i < periods; ++i) {
    deadline += kPeriodNs;
    wdm::SleepUntilMonotonicNs(deadline);
    if (wdm::MonotonicNs() - deadline >= kPeriodNs) ++late;
  }
  *fraction = static_cast<double>(late) / periods;
}

TEST(PeriodicDeviceOnARealThread, RunsAMillisecondCycleForThreeSeconds) {
  driver_testing::RecordingCore core;  // an empty core: P = 1000 us, nothing to compute
  wdm::Kernel kernel;                  // the system clock
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  wdm::DriverHost host(kernel, models);
  ASSERT_EQ(host.Load(&VelomarchFrameworkEntry, {ListedDevice("TIME_MS10000")}).devicesStarted, 1u);
  VelomarchTimerDevice* timer = FindTimerDevice(host);
  ASSERT_NE(timer, nullptr);

  const win32::HANDLE device = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(timer->Timer().OnRealThread());
  const win32::HANDLE plc = win32::CreateEvent(false, false);
  ASSERT_TRUE(
      Ioctl(device, static_cast<uint32_t>(DriverRequestCode::ComunicaEvento),
            Bytes(VosDrvEventRegistration{static_cast<int16_t>(UserEventKind::PlcSignal), plc}), 0)
          .ok);
  const int ticksAtStart = core.Ticks();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(3);
  double referenceLate = 0;
  std::thread reference(BareLoopLateFraction, 3000, &referenceLate);
  int signals = 0;
  bool signalMissing = false;
  while (std::chrono::steady_clock::now() < end) {
    // The kind-2 event comes after every cycle: a wait of a second never runs out.
    if (win32::WaitForSingleObject(plc, 1000) != win32::WaitResult::Object0) {
      signalMissing = true;
      break;
    }
    ++signals;
  }
  const int cycles = core.Ticks() - ticksAtStart;
  reference.join();
  const VelomarchTimerDevice::CycleStatistics stats = timer->Statistics();
  const wdm::RealTimeGrant grant = timer->Timer().Grant();
  win32::CloseHandle(device);
  host.Unload();
  win32::CloseHandle(plc);

  std::printf(
      "[ periodic ] %d cycles in 3 s, %llu late by a period or more, worst lateness %lld us, "
      "SCHED_FIFO %s%s%s\n",
      cycles, static_cast<unsigned long long>(stats.lateCycles),
      static_cast<long long>(stats.worstLatenessNs / 1000), grant.fifo ? "granted" : "refused",
      grant.refused.empty() ? "" : ": ", grant.refused.c_str());
  EXPECT_FALSE(signalMissing);
  EXPECT_GT(signals, 100);
  EXPECT_LE(cycles, 3100);
  // Pace and lateness are judged only where the machine holds the period itself: where a bare
  // loop misses more than 1 % (real-time throttling, a loaded host), the device cannot do better.
  std::printf("[ periodic ] bare clock_nanosleep reference: %.1f %% of periods a period late\n",
              referenceLate * 100);
  if (referenceLate > 0.01) {
    std::printf("[ periodic ] lateness not judged: the host misses periods without the device\n");
    return;
  }
  EXPECT_GE(cycles, 1500);
  EXPECT_LE(stats.lateCycles * 100, stats.timedCycles) << "more than 1 % of cycles a period late";
}

}  // namespace

// The periodic-timer device on the system clock: its cycle timer runs on a real thread
// (clock_nanosleep on absolute time, SCHED_FIFO where allowed) for a few hundred cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/cycle_devices.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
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

// What one cycle saw from inside the core's tick, on the timer's thread: the core's tick
// count and the device's count of timed cycles, the deadline it was due at and the expiries
// skipped so far (the arm for the next cycle comes before the tick).
struct SeenCycle {
  int tick = 0;
  uint64_t timedCycles = 0;
  int64_t deadlineNs = 0;
  uint64_t skipped = 0;
};

constexpr int kCycles = 300;
// A hang guard only: a chain that still runs signals every period, whatever the load.
constexpr uint32_t kSignalGuardMs = 10000;

// A loaded machine may start any cycle late; what it cannot do is lose one. So every cycle
// runs the core once and is counted, the cycles come in the order of their deadlines on the
// period's grid, and each expiry of the grid is either a cycle or counted as skipped. How
// late the cycles start is the cycle benchmark's figure, not a test's.
TEST(PeriodicDeviceOnARealThread, EveryExpiryOfTheGridIsACycleOrCountedSkippedInOrder) {
  driver_testing::RecordingCore core;  // an empty core: nothing to compute
  wdm::Kernel kernel;                  // the system clock
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  wdm::DriverHost host(kernel, models);
  ASSERT_EQ(host.Load(&VelomarchFrameworkEntry, {ListedDevice("TIME_MS10000")}).devicesStarted, 1u);
  VelomarchTimerDevice* timer = FindTimerDevice(host);
  ASSERT_NE(timer, nullptr);
  std::mutex seenMutex;
  std::vector<SeenCycle> seen;
  seen.reserve(2 * kCycles);
  core.SetTickAction([&] {
    const SeenCycle cycle{core.Ticks(), timer->Statistics().timedCycles,
                          timer->Timer().LastDeadlineNs(), timer->Timer().SkippedExpiries()};
    std::lock_guard lock(seenMutex);
    if (seen.size() < seen.capacity()) seen.push_back(cycle);
  });

  const win32::HANDLE device = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(timer->Timer().OnRealThread());
  ASSERT_NE(TimerCycleDevice::Shared(), nullptr);
  const int64_t periodNs = int64_t{TimerCycleDevice::Shared()->cyclePeriodUs.load()} * 1000;
  ASSERT_GT(periodNs, 0);
  const win32::HANDLE plc = win32::CreateEvent(false, false);
  ASSERT_TRUE(
      Ioctl(device, static_cast<uint32_t>(DriverRequestCode::ComunicaEvento),
            Bytes(VosDrvEventRegistration{static_cast<int16_t>(UserEventKind::PlcSignal), plc}), 0)
          .ok);
  // The kind-2 event comes after every cycle; an auto-reset event may fold several into one.
  int signals = 0;
  bool signalMissing = false;
  while (signals == 0 || core.Ticks() < kCycles) {
    if (win32::WaitForSingleObject(plc, kSignalGuardMs) != win32::WaitResult::Object0) {
      signalMissing = true;
      break;
    }
    ++signals;
  }
  win32::CloseHandle(device);
  host.Unload();
  win32::CloseHandle(plc);
  core.SetTickAction({});
  const int cycles = core.Ticks();

  ASSERT_FALSE(signalMissing) << "the chain stopped after " << cycles << " cycles";
  EXPECT_GE(cycles, kCycles);
  EXPECT_GE(signals, 1);
  EXPECT_LE(signals, cycles) << "a signal without its cycle";

  std::lock_guard lock(seenMutex);
  ASSERT_GE(seen.size(), static_cast<size_t>(kCycles));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // Every timed cycle ticked the core once, in turn.
    EXPECT_EQ(seen[i].tick, static_cast<int>(i) + 1);
    EXPECT_EQ(seen[i].timedCycles, i + 1);
    if (i == 0) continue;
    const int64_t step = seen[i].deadlineNs - seen[i - 1].deadlineNs;
    EXPECT_GT(step, 0) << "out of order";
    EXPECT_EQ(step % periodNs, 0) << "off the grid";
    EXPECT_GE(seen[i].skipped, seen[i - 1].skipped);
    // The step from cycle i-1 to i is one period and the expiries skipped when i-1 armed i
    // (the timer is new: none before the first): every expiry in between is accounted for.
    const uint64_t skippedBefore = i >= 2 ? seen[i - 2].skipped : 0;
    EXPECT_EQ(step / periodNs, 1 + static_cast<int64_t>(seen[i - 1].skipped - skippedBefore));
  }
}

}  // namespace

/*
 * Runs a periodic timer behind a device and sets a named event on each tick. Starting the service
 * creates the device and publishes it both in Running, for the period query, and in the device
 * registry; a setup request then starts the timer. DeviceLock guards Running and each device's
 * mutex_ guards its timer and period; where both are held, DeviceLock is taken first.
 */
#include "platform/win32/hpet_device.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win32/device.h"
#include "platform/win32/event.h"
#include "platform/win32/event_handles.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/service_manager.h"

namespace win32 {
namespace {

class HpetDevice final : public DeviceEndpoint {
 public:
  ~HpetDevice() override { timer_.Kill(); }

  bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t*, uint32_t,
                 uint32_t& returned) override {
    returned = 0;
    // Refusals come before the Kill below, so a bad request leaves a running timer as it was. A
    // length of at least 8 also means in is not null.
    if (code != kHpetSetupRequest || inLength < 8) return false;
    int32_t words[2];
    std::memcpy(words, in, sizeof words);
    if (words[1] <= 0) return false;
    // Rounds 0.1 us units to the nearest millisecond: 15000 gives 20000 / 10000 = 2, and 4000
    // gives 0, which is raised to 1 below.
    const uint32_t periodMs = static_cast<uint32_t>(words[1] + 5000) / 10000;
    std::lock_guard lock(mutex_);
    timer_.Kill();
    period_ = periodMs < 1 ? 1 : periodMs;
    return timer_.Start(period_, [] {
      // Looked up again on every tick, so the timer never keeps the event alive and picks up one
      // made later; the local reference holds it during Set. The callback takes no device lock.
      if (const std::shared_ptr<Event> event = FindNamedEvent(kHpetEventName)) event->Set();
    });
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    timer_.Kill();
    period_ = 0;
  }
  uint32_t Period() {
    std::lock_guard lock(mutex_);
    return period_;
  }

 private:
  std::mutex mutex_;
  PeriodicTimer timer_;
  uint32_t period_ = 0;
};

std::mutex& DeviceLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<HpetDevice>& Running() {
  static std::shared_ptr<HpetDevice> device;
  return device;
}

}  // namespace

void RegisterHpetService() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterServiceProgram(kHpetServiceName, {[] {
                                                auto device = std::make_shared<HpetDevice>();
                                                std::lock_guard lock(DeviceLock());
                                                Running() = device;
                                                Devices().Register(kHpetDeviceName, device);
                                                return true;
                                              },
                                              [] {
                                                std::shared_ptr<HpetDevice> device;
                                                {
                                                  std::lock_guard lock(DeviceLock());
                                                  device = std::move(Running());
                                                }
                                                // Unregistered before Stop, so that requests on old
                                                // handles already fail when the timer is killed.
                                                Devices().Unregister(kHpetDeviceName);
                                                if (device != nullptr) device->Stop();
                                              }});
  });
}

uint32_t HpetPeriodMs() {
  std::lock_guard lock(DeviceLock());
  return Running() != nullptr ? Running()->Period() : 0;
}

}  // namespace win32

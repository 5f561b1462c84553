#pragma once
// The execution module's device: its records are the configuration records under their
// execution names, filled by a deep copy of a loaded configuration.
#include <cstdint>

#include "modules/ethercat/records/ec_records.h"
#include "platform/win32/clock.h"

namespace ethercat {

using EcDeviceExecute = EcDeviceConf;
using EcMasterExecute = EcMasterConf;
using EcSlaveExecute = EcSlaveConf;
using EcMailboxExecute = EcMailboxConf;
using EcCyclicFrameExecute = EcCyclicFrameConf;
using EcCyclicCmdExecute = EcCyclicCmdConf;

// The module's millisecond clock: tick-count differences summed into 64 bits, so the 32-bit
// wrap of the tick count does not disturb a deadline. The first reading starts it.
class EcClock {
 public:
  explicit EcClock(win32::Clock& clock) : clock_(clock) {}
  std::uint64_t Now();
  void Arm(EcTimer* timer, std::uint32_t ms);
  // Strictly past its deadline; a missing timer never expires.
  bool Expired(const EcTimer* timer);

 private:
  win32::Clock& clock_;
  bool started_ = false;
  std::uint32_t last_ = 0;
  std::uint64_t total_ = 0;
};

// The device status word lives in the last 2 bytes of the received image, after the
// received process data, which never share them: the image's size counts them.
inline constexpr std::uint32_t kStatusWordBytes = 2;

// A device with its two queues and nothing else; null when memory runs out.
EcDeviceExecute* CreateDeviceExecute();
// The deep copy of a configuration into the device (its earlier copy released first); the
// configuration is only read. Allocation failures leave the part missing, as documented.
int CopyDeviceConfToExecute(const EcDeviceConf& config, EcDeviceExecute* device, EcClock& clock);
// Releases everything and the device record.
int DeleteDeviceExecute(EcDeviceExecute* device);

}  // namespace ethercat

#pragma once
// One block of the execution module's measured cycle on the wire, for the benchmarks that
// compare against it: the device copied from the description, opened on ecm0, its master
// put in OP at once (no slave to bring up: the block measures the exchange).
#include <vector>

#include "modules/ethercat/bench/ecat_bench_cycle.h"
#include "modules/ethercat/execute/ec_exchange.h"

namespace ecat_bench {

inline bool ExecutionBlock(const ethercat::EcDeviceConf& config, ethercat::EcClock& clock,
                           int first, std::vector<double>& us, int& lost) {
  ethercat::EcDeviceExecute* device = ethercat::CreateDeviceExecute();
  ethercat::CopyDeviceConfToExecute(config, device, clock);
  ethercat::CEcNpfDevice raw;
  ethercat::EcExchange exchange(*device, raw, clock);
  if (raw.Open(device, [&] { return static_cast<int>(exchange.OpenMasterSide()); }) != 1) {
    ethercat::DeleteDeviceExecute(device);
    return false;
  }
  device->master->stateWord = 0x400;
  device->master->requestedState = 8;
  std::uint8_t* outputs = device->image->first + 10;
  const std::uint8_t* inputs = device->image->second + 10;
  RunBlock(
      first,
      [&](std::uint32_t stamp, Clock::time_point start) {
        return DeviceCycle(exchange, outputs, inputs, stamp, start);
      },
      us, lost);
  raw.Close();
  ethercat::DeleteDeviceExecute(device);
  return true;
}

}  // namespace ecat_bench

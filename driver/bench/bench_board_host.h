#pragma once
// What the board benchmarks share: the driver on a host with the simulated board models and a
// manual kernel clock (nothing ticks unless the benchmark says so), and the time of a round.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/wdm/device_list.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "sim/boards.h"

namespace board_bench {

inline wdm::KernelOptions OnClock(wdm::ManualKernelClock& clock) {
  wdm::KernelOptions options;
  options.clock = &clock;
  return options;
}

inline wdm::BoardModels SimulatedBoards() {
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  return models;
}

struct BoardHost {
  wdm::ManualKernelClock clock;
  wdm::Kernel kernel{OnClock(clock)};
  wdm::DriverHost host{kernel, SimulatedBoards()};
};

// A ready-made board listed under hardwareId.
inline wdm::DeviceEntry Listed(const std::string& hardwareId,
                               std::shared_ptr<wdm::SimBoard> board) {
  wdm::DeviceEntry entry;
  entry.hardwareIds = {hardwareId};
  entry.settings.hardwareIds = entry.hardwareIds;
  entry.board = std::move(board);
  return entry;
}

// Microseconds per step over steps calls of step.
template <class Step>
double RoundUs(int steps, Step step) {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < steps; ++n) step();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / steps;
}

}  // namespace board_bench

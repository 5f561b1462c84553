#pragma once
// A kernel on a manual clock with the driver's locks and cells initialised, for tests that
// call the driver's services directly (no driver loaded).
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/port_boards.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"

namespace driver_testing {

class KernelScope {
 public:
  KernelScope() : kernel_(Options(&clock_)) {
    InitializeDriverLocks();
    ClearDriverCells();
    ClearAuxiliaryCards();
  }
  wdm::ManualKernelClock& Clock() { return clock_; }

 private:
  static wdm::KernelOptions Options(wdm::ManualKernelClock* clock) {
    wdm::KernelOptions options;
    options.clock = clock;
    return options;
  }
  wdm::ManualKernelClock clock_;
  wdm::Kernel kernel_;
};

}  // namespace driver_testing

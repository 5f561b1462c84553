#pragma once
// A kernel on a manual clock with the trace captured, for one test.
#include "platform/wdm/kernel.h"
#include "platform/wdm/trace.h"

namespace wdm::testing {

class ManualKernel {
 public:
  explicit ManualKernel(KernelOptions options = {}) : kernel_(WithClock(options, clock_)) {}

  ManualKernelClock& Clock() { return clock_; }
  Kernel& TheKernel() { return kernel_; }
  CapturingTraceSink& Trace() { return *trace_; }

 private:
  static KernelOptions WithClock(KernelOptions options, ManualKernelClock& clock) {
    options.clock = &clock;
    return options;
  }

  ScopedTraceCapture trace_;
  ManualKernelClock clock_;
  Kernel kernel_;
};

}  // namespace wdm::testing

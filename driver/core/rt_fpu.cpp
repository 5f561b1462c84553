/*
 * Saves, replaces and restores the floating-point environment; restoring drops exception flags
 * raised in between.
 */
#include "driver/core/rt_fpu.h"

void RtFpuEnter(RtFpuState* saved) {
  std::fegetenv(&saved->callerEnvironment);
  std::fesetenv(FE_DFL_ENV);
}

void RtFpuLeave(const RtFpuState* saved) { std::fesetenv(&saved->callerEnvironment); }

void RtFpuResetForLevel() {
  std::fesetenv(FE_DFL_ENV);
}

#include "driver/core/frame/rt_fpu.h"

// The guard runs at every entry (a PLC read, a tick, each level context), so the common case
// — a caller already in the default environment — must cost a few instructions, not the
// full x87 environment store and load of fegetenv/fesetenv. The core computes in SSE
// doubles; the x87 unit only needs its control word checked and its flags cleared.
#if defined(__x86_64__)
namespace {

constexpr uint32_t kDefaultMxcsr = 0x1F80;  // round to nearest, all masked, flags clear
constexpr uint16_t kDefaultX87Control = 0x037F;
constexpr uint32_t kMxcsrFlags = 0x3F;
constexpr uint16_t kX87Flags = 0x3F;

uint32_t ReadMxcsr() {
  uint32_t value;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value;
}
void WriteMxcsr(uint32_t value) { asm volatile("ldmxcsr %0" : : "m"(value)); }
uint16_t ReadX87Control() {
  uint16_t value;
  asm volatile("fnstcw %0" : "=m"(value));
  return value;
}
uint16_t ReadX87Status() {
  uint16_t value;
  asm volatile("fnstsw %0" : "=am"(value));
  return value;
}
void ClearX87Flags() { asm volatile("fnclex"); }

}  // namespace

void RtFpuEnter(RtFpuState* saved) {
  const uint32_t mxcsr = ReadMxcsr();
  if ((mxcsr & ~kMxcsrFlags) == kDefaultMxcsr && ReadX87Control() == kDefaultX87Control &&
      (ReadX87Status() & kX87Flags) == 0) {
    saved->fast = true;
    saved->callerMxcsr = mxcsr;
    if ((mxcsr & kMxcsrFlags) != 0) WriteMxcsr(kDefaultMxcsr);
    return;
  }
  saved->fast = false;
  std::fegetenv(&saved->callerEnvironment);
  std::fesetenv(FE_DFL_ENV);
}

void RtFpuLeave(const RtFpuState* saved) {
  if (!saved->fast) {
    std::fesetenv(&saved->callerEnvironment);
    return;
  }
  if (ReadX87Control() != kDefaultX87Control || (ReadX87Status() & kX87Flags) != 0) {
    std::fesetenv(FE_DFL_ENV);  // the core left the x87 unit changed: back to the default
  }
  // Written back without a look first: loading the word costs less than reading it.
  WriteMxcsr(saved->callerMxcsr);
}

void RtFpuResetForLevel() {
  // Any inexact result leaves a sticky SSE flag, so a look first nearly never saves the load;
  // loading the default costs less than reading the word.
  WriteMxcsr(kDefaultMxcsr);
  if (ReadX87Control() != kDefaultX87Control) {
    std::fesetenv(FE_DFL_ENV);
  } else if ((ReadX87Status() & kX87Flags) != 0) {
    ClearX87Flags();
  }
}

namespace rt_fpu_internal {
void ResetModes() {
  if ((ReadMxcsr() & ~kMxcsrFlags) != kDefaultMxcsr) WriteMxcsr(kDefaultMxcsr);
  if (ReadX87Control() != kDefaultX87Control) std::fesetenv(FE_DFL_ENV);
}
}  // namespace rt_fpu_internal

#else

void RtFpuEnter(RtFpuState* saved) {
  std::fegetenv(&saved->callerEnvironment);
  std::fesetenv(FE_DFL_ENV);
}

void RtFpuLeave(const RtFpuState* saved) { std::fesetenv(&saved->callerEnvironment); }

void RtFpuResetForLevel() { std::fesetenv(FE_DFL_ENV); }

void RtFpuRestoreModesForLevel() {
  if (std::fegetround() != FE_TONEAREST) std::fesetenv(FE_DFL_ENV);
}

#endif

#pragma once
// The floating-point guard around every entry into the core (command entry, PLC entry,
// tick). The caller's environment (rounding mode, exception flags and masks, of both the
// x87 unit and SSE) is saved on the caller's stack by RtFpuEnter and given back by
// RtFpuLeave; in between the core computes in the default environment: round to nearest,
// flags clear, every exception masked.
#include <cfenv>
#include <cstdint>

struct RtFpuState {
  std::fenv_t callerEnvironment;  // only when the caller's environment was not the default
  uint32_t callerMxcsr = 0;       // the default case: the caller's SSE word, flags included
  bool fast = false;              // the caller was in the default environment
};

void RtFpuEnter(RtFpuState* saved);
void RtFpuLeave(const RtFpuState* saved);

// The fresh unit each level routine starts with: round to nearest, flags clear.
void RtFpuResetForLevel();

// Between the contexts of one level: the modes back to the default (round to nearest, every
// exception masked) when the last routine changed them. The sticky flags are left as they
// are: nothing in the core reads them, the tick's leave drops them, and loading the SSE word
// for every context would cost more than the routine's own arithmetic on short levels.
// Inline, as the tick runs it before every axis of every axis level.
#if defined(__x86_64__)
namespace rt_fpu_internal {
// The slow way back to the default, out of line.
void ResetModes();
}  // namespace rt_fpu_internal

inline void RtFpuRestoreModesForLevel() {
  // Reading the words costs next to nothing; loading the SSE word stalls the unit.
  uint32_t mxcsr;
  uint16_t x87Control;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87Control));
  if ((mxcsr & ~uint32_t{0x3F}) != 0x1F80 || x87Control != 0x037F) rt_fpu_internal::ResetModes();
}
#else
void RtFpuRestoreModesForLevel();
#endif

// Scoped form of the pair for entries with several exits.
class RtFpuGuard {
 public:
  RtFpuGuard() { RtFpuEnter(&state_); }
  ~RtFpuGuard() { RtFpuLeave(&state_); }
  RtFpuGuard(const RtFpuGuard&) = delete;
  RtFpuGuard& operator=(const RtFpuGuard&) = delete;

 private:
  RtFpuState state_;
};

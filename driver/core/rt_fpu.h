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

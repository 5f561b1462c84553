#pragma once
// The stopwatch and timed-wait family (TC): SWA, HWA, CWA and RWA on 16 stopwatches shared
// by every task, and TIM, which parks the task on the timed-wait list (code 5) until the
// timed-wait timer finds its window passed.
//
// Elapsed times are taken as now - start in unsigned 32 bits, so that a stopwatch keeps
// counting across the wrap of the tick counter.
#include <cstdint>

struct CommandRecord;

constexpr int kStopwatchCount = 16;

struct Stopwatch {
  int16_t state;   // 0 never started, 1 running, 2 stopped
  uint32_t value;  // start tick while running, elapsed milliseconds while stopped
};

// Stopwatches 1-16 at [0]-[15]; zero at start-up, never saved.
extern Stopwatch Stopwatches[kStopwatchCount];

// Every stopwatch back to never started (tests).
void ResetStopwatches();

// Runs a TC instruction; the caller holds ExecutiveLock.
int16_t ExecTimerInstruction(CommandRecord& command);

// The longest TIM in hundredths of a second: ten times it still fits 2^31 - 1 ms.
constexpr double kLongestTimedWait = 214748364.0;
// The wait code of a TIM on the timed-wait list.
constexpr int32_t kTimedWaitCode = 5;

// Parks the command on the timed-wait list for ms milliseconds from now (TIM, and the pause
// after a display message). 0, or -105 when no argument record is free.
int16_t ParkOnTimedWait(CommandRecord& command, uint32_t ms);

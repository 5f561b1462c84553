#pragma once
// Process-wide state of the server that many subsystems share. The start-up creates and
// sets it; until then tests set what they need.
#include <atomic>
#include <cstdint>

#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"

// Every allocation and free of a shared record (lock order: last but the evaluator's).
win32::CriticalSection& AllocatorLock();
// The one global lock of the executive: worker threads, COM methods, timers, teardown.
win32::CriticalSection& ExecutiveLock();

// The main thread's loop, to which workers post their event messages; null before start-up
// and after shutdown (posts then fail).
win32::MainLoop* ServerMainLoop();
void SetServerMainLoop(win32::MainLoop* loop);

// Monotonic ms taken by the global set-up: the age of the server for the error window.
uint64_t StartMonotonicMs();
void SetStartMonotonicMs(uint64_t ms);
// The tick count (32-bit ms) taken by the global set-up: the field-bus timers' reference.
uint32_t StartTickCount();
void SetStartTickCount(uint32_t tick);

// Machine state words kept from the driver status; every stop path clears MachineRunning
// and raises MachineRunningChanged.
extern int16_t MachineRunning;
extern int16_t MachineRunningChanged;

// The machine's state words the global operations move (read by many threads, each read and
// written whole).
extern std::atomic<int16_t> HoldActive;      // 1 while the system is held
extern std::atomic<int16_t> StopInProgress;  // non-zero while a stop pseudo-command waits
extern std::atomic<int16_t> AlarmLatched;    // a module error or a machine stop was reported
// The ETEL special value: set by CLM's function 8, read by the axis-register reads.
extern std::atomic<double> EtelSpecialValue;
extern std::atomic<int16_t> ServoOnPending;  // 1 while the servo-on request runs at the driver

// The automation language's spindle speed override in percent (0: none) and the last spindle
// speed SPD requested before the override; the speed reads clamp to it.
extern std::atomic<double> SpindleSpeedOverride;
extern std::atomic<double> LastSpindleSpeed;

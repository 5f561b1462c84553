#pragma once
// Process-wide state of the server that many subsystems share. The start-up creates and
// sets it; until then tests set what they need.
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

// Machine state words kept from the driver status; every stop path clears MachineRunning
// and raises MachineRunningChanged.
extern int16_t MachineRunning;
extern int16_t MachineRunningChanged;

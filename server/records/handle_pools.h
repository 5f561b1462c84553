#pragma once
// Short numeric handles of tasks, programs, channels and groups: five ranges, one used
// flag per handle. Handles 1-150 are axis and motion numbers the callers use directly;
// they, 0, negative handles (the boot task's -6969) and handles from 7000 up are never
// pooled.
#include <cstdint>

enum class HandleKind : int16_t {
  Task = 1,              // automation tasks: 151-2499
  PlcProgram = 2,        // 2500-3499
  IsoProgram = 3,        // ISO channel programs: 3500-4999
  AxisGroup = 4,         // 5000-5999
  PlcStatementList = 5,  // 6000-6999
};

constexpr int16_t kFirstPooledHandle = 151;  // handles up to 150 are motion numbers
constexpr int16_t kLastPooledHandle = 6999;
constexpr int16_t kBootTaskHandle = -6969;

// Under AllocatorLock: every handle free.
void InitHandlePools();
void FreeHandlePools();

// The lowest free handle of the kind, marked used. 0 for a kind outside 1-5; 0 when every
// handle of the kind is in use, after logging "Handler non più disponibile" (severity 0).
int16_t AllocHandle(int kind);
inline int16_t AllocHandle(HandleKind kind) { return AllocHandle(static_cast<int>(kind)); }

// Marks a pooled handle free; any other value is ignored.
void FreeHandle(int handle);

// The handle lies in the kind's range and is in use.
bool HandleInUse(HandleKind kind, int handle);

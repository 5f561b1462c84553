#pragma once
// The MM family's locks, waits and machine states:
//
//   LCK [client:] text-or-number [, value]   the task waits on the acknowledge list (ULK)
//   ULK                                      every task there released
//   WKY key                                  the task waits for a key's scan code
//   WND mask, A, B [, time-out [, label]]    the task waits for a drive or system fault
//   NHL [value] / YHL mode                   holds left for later, then taken or dropped
//   CYC, PWO, EMC  operator message          cycle start, drives on, emergency stop
//
// Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

// The key-wait command's code (the transmit thread leaves it alone; the key hook ends it).
constexpr int32_t kKeyWaitCommandCode = 10;

int16_t ExecLock(CommandRecord& command);
int16_t ExecUnlock(CommandRecord& command);
int16_t ExecWaitKey(CommandRecord& command);
int16_t ExecWaitDriveFault(CommandRecord& command);
int16_t ExecNoHold(CommandRecord& command);
int16_t ExecYieldHold(CommandRecord& command);
int16_t ExecCycleStart(CommandRecord& command);
int16_t ExecPowerOn(CommandRecord& command);
int16_t ExecEmergency(CommandRecord& command);

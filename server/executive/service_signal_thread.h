#pragma once
// The service-signal thread: completes the commands of the service-wait list whose answer
// the driver's service channel has ready.
//
// The thread makes the named event "ServiceDrvSignalEvt" and registers it with the driver
// (kind 4, under DriverLock). On each signal it walks the service-wait list under
// ExecutiveLock and asks the driver, for every command waiting with code 5, whether its
// answer is there (service operation 4 on the command's VosDrvServiceRecord, kept in its
// request argument). An answer completes the command; an answer with an error logs
// "Errore in attesa TMM:" + the code + the task's location, with the code as severity, and
// ends the command instead of returning it to its task.
//
// An event that cannot be made leaves the thread stopped at once (run flag 0, thread
// handle cleared). At the end, while a driver handle exists, the registration is released
// (kind 0, null event) and the event closed.
#include <atomic>
#include <cstdint>

#include "server/executive/signal_thread_control.h"

struct ArgumentRecord;
struct CommandRecord;
struct VosDrvServiceRecord;

constexpr const char* kServiceEventName = "ServiceDrvSignalEvt";
constexpr int32_t kServiceWaitCode = 5;  // a command waiting for a service answer

using ServiceSignalControl = SignalThreadControl;

// The thread's body; returns 1.
int ServiceSignalThread(ServiceSignalControl& control);

// One walk of the service-wait list under ExecutiveLock (taken here).
void WalkServiceWaitList();
// One waiting command; the caller holds ExecutiveLock.
void HandleServiceSignal(CommandRecord* command);

// The service record kept in a request argument's data.
void ReadServiceRecord(const ArgumentRecord& argument, VosDrvServiceRecord* record);
void WriteServiceRecord(ArgumentRecord& argument, const VosDrvServiceRecord& record);

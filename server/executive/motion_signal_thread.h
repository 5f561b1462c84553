#pragma once
// The motion-signal thread: waits on the driver's motion event and, on every signal, walks
// the motion-wait list under ExecutiveLock (motion_signal_rows.h).
//
// The event: with the main driver handle the thread creates "VosOrvDrvSignalEvt" and
// registers it with the driver (kind 1, under DriverLock); with only the presence handle it
// opens the driver's "OrvDrvSignalEvt" and registers nothing. At the end it releases the
// registration (kind 0, null handle) when it made one and closes the event.
//
// An event that cannot be made or opened leaves the failure state: run flag and thread
// handle cleared, state 1, and the thread ends at once (motion commands are then never
// completed by signal).
//
// Stop: run flag cleared and state -1; the thread sees it at its next wake-up by the motion
// event, so whoever must join it sets the event (RequestSignalThreadStop does both).
#include <atomic>
#include <cstdint>

#include "server/executive/signal_thread_control.h"

constexpr const char* kMotionEventName = "VosOrvDrvSignalEvt";     // made by the server
constexpr const char* kDriverMotionEventName = "OrvDrvSignalEvt";  // made by the driver
constexpr int16_t kMotionThreadFailedState = 1;

using MotionSignalControl = SignalThreadControl;

// The thread's body; returns 1 when it ends (normally or in the failure state).
int MotionSignalThread(MotionSignalControl& control);

#pragma once
// The driver's side of the user events in the host tests: whether the server's thread has
// registered its event with the timer device yet. Plain types only (the server's headers and
// the driver's never meet in one file).
namespace server_host_testing {

// True once the loaded driver's timer device holds a PLC-signal (kind 2) event.
bool PlcSignalEventRegistered();
// True once it holds a motion (kind 1) event.
bool MotionSignalEventRegistered();

}  // namespace server_host_testing

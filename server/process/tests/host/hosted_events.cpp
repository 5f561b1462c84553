/*
 * Tells whether the driver's timer device holds a user event of a given kind, read from the
 * driver's global state; while that state does not exist the answer is false.
 */
#include "server/process/tests/host/hosted_events.h"

#include "driver/driver_state.h"
#include "driver/request_protocol.h"
#include "driver/user_events.h"

namespace server_host_testing {

namespace {

bool TimerEventRegistered(UserEventKind kind) {
  DriverState* state = DriverStateCell;
  return state != nullptr && UserEventRegistered(state->TimerEvents, static_cast<int16_t>(kind));
}

}  // namespace

bool PlcSignalEventRegistered() { return TimerEventRegistered(UserEventKind::PlcSignal); }

bool MotionSignalEventRegistered() { return TimerEventRegistered(UserEventKind::Motion); }

}  // namespace server_host_testing

/*
 * Tells a test whether the driver's timer events include the PlcSignal event; without a driver
 * state the answer is false.
 */
#include "server/tests/host/hosted_events.h"

#include "driver/driver_state.h"
#include "driver/request_protocol.h"
#include "driver/user_events.h"

namespace server_host_testing {

bool PlcSignalEventRegistered() {
  DriverState* state = DriverStateCell;
  return state != nullptr &&
         UserEventRegistered(state->TimerEvents, static_cast<int16_t>(UserEventKind::PlcSignal));
}

}  // namespace server_host_testing

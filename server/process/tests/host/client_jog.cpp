/*
 * Forwards to SendCommandAxisMethod with fixed values for all but owner, element, velocity and
 * error, returning its result unchanged.
 */
#include "server/process/tests/host/client_jog.h"

#include "server/com/axis_command_methods.h"

namespace server_host_testing {

int ClientJog(const void* owner, std::string_view element, double velocity, int* error) {
  return SendCommandAxisMethod(owner, 1, element, 0, 1, 0.0, 0, velocity, 0.0, 0.0, error);
}

}  // namespace server_host_testing

#pragma once
// A client's jog through the object's SendCommandAxis, for host tests whose other headers
// cannot meet the method's in one file.
#include <string_view>

namespace server_host_testing {

// SendCommandAxis by name, kind 1 (jog) at velocity, for the client object owner: the
// method's result, its error in *error.
int ClientJog(const void* owner, std::string_view element, double velocity, int* error);

}  // namespace server_host_testing

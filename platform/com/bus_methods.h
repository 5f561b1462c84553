#pragma once
// The shapes of the interface's methods and events on the bus (velomarch_method_table.inc,
// velomarch_event_table.inc): what the server registers, what the client library sends,
// and what introspection shows.
#include <sdbus-c++/sdbus-c++.h>

#include <string>
#include <vector>

#include "platform/com/bus_marshal.h"

namespace com::bus {

// The shape of a method of IVelomarch; std::logic_error for a name that is not one. The
// table is checked against the members' types when it is first read.
const MethodShape& MethodShapeOf(const std::string& method);

// Name of the HRESULT that opens every reply.
inline constexpr const char* kResultName = "hr";

// The names of the arguments a call sends and of the values its reply carries.
std::vector<std::string> SentNames(const MethodShape& shape);
std::vector<std::string> ReturnedNames(const MethodShape& shape);

// Declares the events of _IVelomarchEventi on object, with their arguments' names (the
// caller finishes the registration).
void RegisterEventSignals(sdbus::IObject& object);

}  // namespace com::bus

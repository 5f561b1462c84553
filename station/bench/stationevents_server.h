#pragma once
// The server end of the stationevents benchmark, apart from the station's code: the server's
// records and the station's page library both name a global tagELEMENTS.
#include <cstdint>
#include <string_view>

namespace stationevents {

// BusServer + CVelomarch under the service's name; the bus's refusals throw sdbus::Error.
void StartServer();
void StopServer();
// Sends the event to every advised sink, as the server's main loop does.
void Fire(int16_t kind, std::string_view text, double value);

}  // namespace stationevents

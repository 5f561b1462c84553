/*
 * Keeps one bus server for the whole process; its factory makes the CVelomarch, while Fire goes
 * through that class's static FireEvento, not through g_server.
 */
#include "station/bench/stationevents_server.h"

#include "server/bench/bus_server_side.h"
#include "server/com/cvelomarch.h"

namespace stationevents {
namespace {
bench_support::BusServerSide g_server;
}  // namespace

void StartServer() {
  g_server.Start([]() -> std::shared_ptr<com::IVelomarch> { return CVelomarch::Create(); });
}

void StopServer() { g_server.Stop(); }

void Fire(int16_t kind, std::string_view text, double value) {
  CVelomarch::FireEvento(kind, text, value);
}

}  // namespace stationevents

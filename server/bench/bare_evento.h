#pragma once
// The Evento signal ("nsd") written straight on sdbus-c++: the bare reference of the bus
// benchmarks' events.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/bus_names.h"

namespace bench_support {

// Called on the client's bus thread with each event's values; kind -1 when they could not
// be read.
using EventoArrival = std::function<void(int16_t kind, const std::string& text, double value)>;

inline sdbus::Slot MatchEvento(sdbus::IConnection& client, EventoArrival arrival) {
  return client.addMatch(std::string("type='signal',interface='") + com::bus::kEventInterface + "'",
                         [arrival = std::move(arrival)](sdbus::Message& message) {
                           int16_t kind = -1;
                           std::string text;
                           double value = 0.0;
                           try {
                             message >> kind >> text >> value;
                           } catch (const sdbus::Error&) {
                             kind = -1;
                           }
                           arrival(kind, text, value);
                         });
}

inline void SendEvento(sdbus::IObject& sink, const std::string& destination, int16_t kind,
                       const std::string& text, double value) {
  auto signal = sink.createSignal(com::bus::kEventInterface, "Evento");
  signal.setDestination(destination);
  signal << kind << text << value;
  signal.send();
}

}  // namespace bench_support

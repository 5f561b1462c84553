#pragma once
// The system operations -1 (axis start) and -2 (servo on) as the server sends them: one
// 20-byte record on one identifier, sent again after each tick while it is pending.
#include <cstdint>
#include <functional>
#include <string>

namespace core_testing {

// The identifiers the server sends the system codes on (negative: no handle counted open).
inline constexpr int16_t kOperationIdentifier = -31;  // servo on, emergency, stop
inline constexpr int16_t kStartIdentifier = -33;      // the kernel wait (-1)

// Sends the operation once: it starts, and the caller's own ticks run it.
void SendSystemOperation(int16_t code, int16_t identifier);

// Sends the operation, ticking between sends, until it is no longer pending (at most ticks
// ticks). Empty when it ended with status 0, else what went wrong.
std::string RunSystemOperation(int16_t code, int16_t identifier, const std::function<void()>& tick,
                               int ticks = 10);

// -1, then -2, each run to its end; tick runs one cycle (and whatever the caller's models
// need after it).
std::string StartAndSwitchOn(const std::function<void()>& tick, int ticks = 100);

}  // namespace core_testing

#pragma once
// A line per start-up and shutdown step, for the tests that check their order. Nothing is
// recorded unless a sink is installed.
#include <functional>
#include <string_view>

using BootTraceSink = std::function<void(std::string_view)>;
void SetBootTraceSink(BootTraceSink sink);  // empty: no trace
void BootTrace(std::string_view line);

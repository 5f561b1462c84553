/*
 * Keeps one process-wide set of program bounds that starts at the defaults, is refilled from the
 * settings file by ReadProgramLimits and is handed out by reference through Limits().
 */
#include "server/executive/program_limits.h"

#include <charconv>
#include <string>
#include <string_view>

#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"

namespace {

ProgramLimits g_limits;

// The key's value when it is a whole number of at least 1, else the default.
int32_t ReadBound(std::string_view section, std::string_view key, int32_t fallback) {
  const std::string text = ReadSettingRaw(Paths().FileSistemaTxt, section, key, "");
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars has to consume the whole text: "250" gives 250, while "250ms", "12.5", "0", "-3"
  // and a number too large for 32 bits all give the fallback.
  if (text.empty() || error != std::errc() || stop != end || value < 1) return fallback;
  return value;
}

}  // namespace

ProgramLimits& Limits() { return g_limits; }

void ReadProgramLimits() {
  g_limits.plcScanBoundMs =
      ReadBound("ParametriPLC", "TempoMassimoScansione", kDefaultPlcScanBoundMs);
  g_limits.plcCallDepth = ReadBound("ParametriPLC", "LivelliMassimiCALL", kDefaultPlcCallDepth);
  g_limits.gpCallNesting =
      ReadBound("ParametriAUTOMAZIONE", "LivelliMassimiCAL", kDefaultGpCallNesting);
}

void ResetProgramLimits() {
  g_limits.plcScanBoundMs = kDefaultPlcScanBoundMs;
  g_limits.plcCallDepth = kDefaultPlcCallDepth;
  g_limits.gpCallNesting = kDefaultGpCallNesting;
}

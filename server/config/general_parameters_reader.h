#pragma once
// The reader of the ParametriGenerali section of sistema.txt into GeneralParameters.
#include <cstdint>
#include <string_view>

#include "server/records/general_parameters.h"

// The section of the general settings in sistema.txt.
inline constexpr std::string_view kGeneralSection = "ParametriGenerali";

// Reads every key of GeneralParameters from the settings file (a Windows path) into
// settings, by the settings convention, in the order of its fields, and applies the limits.
// FileCorrezionePath is resolved through the paths in effect (server_paths.h).
void ReadGeneralParameters(std::string_view sistemaPath, GeneralParameters& settings);

// The limits, for readers and tests.
int32_t ScanPeriodMs(double seconds);    // TempoScansione: 10-150 ms, else 50
int32_t ErrorWindowMs(int32_t seconds);  // TimeBeforeSendErrorToGUI: 0-32 s in ms

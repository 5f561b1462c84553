#pragma once
// Parameters 1-5 of a Sercos drive, read over the ring's service channel (the Sercos III
// ring when the system runs one). The ring installs the reader when it starts; until then
// every read fails.
#include <functional>

using SercosParameterReader = std::function<bool(int axisNumber, int parameter, double* value)>;

// Installs the reader; an empty one restores "no ring".
void SetSercosParameterReader(SercosParameterReader reader);

// False when no ring reads the parameter (or the ring refuses it); *value is then untouched.
bool ReadSercosDriveParameter(int axisNumber, int parameter, double* value);

#pragma once
// "globali.zet": the image of the 32768 global variables, doubles in the machine's byte
// order, 262144 bytes.
#include <cstddef>
#include <string>

inline constexpr size_t kGlobalImageBytes = 262144;

// Reads up to 262144 bytes of the file (a host path) into GlobalVariables from element 0:
// a missing file leaves them as they are, a shorter one fills only the start (whole
// doubles; a torn last double is not used), a longer one is read to 262144 bytes. Returns
// the elements filled; nothing is reported. A temporary file a save killed in its middle
// left beside it is removed first.
int LoadGlobalVariableImage(const std::string& hostPath);

// Writes the 262144-byte image to hostPath through a temporary file beside it (fsynced,
// renamed over it). false: the previous file stays whole and the failure is logged.
bool WriteGlobalVariableImage(const std::string& hostPath);

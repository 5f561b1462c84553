#pragma once
// The oscilloscope's trace file: a header line, then one line per sample (its number from 1,
// a tab, the real and theoretical positions with 25 decimals, the command with 5), CR LF.
#include <string>

#include "pages/Diagram/bode.h"

namespace diagramma {

inline constexpr size_t kMassimoCampioni = 10000;

// false when the file cannot be written (nothing else happens).
bool SalvaTraccia(const std::string& percorsoHost, const Campioni& campioni);
// Reads the samples into campioni (at most 10 000; the buffers keep their size): false, and
// campioni untouched, when the file cannot be opened. A line that does not begin with a digit
// or is over 255 characters is skipped; a sample counts only with its fourth field.
bool CaricaTraccia(const std::string& percorsoHost, Campioni* campioni);

}  // namespace diagramma

// Durvane.txt: the four texts of the conversion parameters (program start and end, profile
// start and end) as four blocks of 1024 bytes, each its text and zero bytes, every LF stored
// as CR LF as the Windows text mode writes it.
#pragma once

#include "iso_program.h"

namespace durvane {

inline constexpr size_t kTextBlockSize = 1024;

// Reads the four texts, CR LF or LF line ends alike; a short file leaves the later texts empty
// (or as far as they were read), bytes past the four blocks are ignored. 0 when the file
// cannot be read: the four texts are then empty.
int ReadProgramTexts(const char* path, ParametriConversione& parameters);

// Writes the four texts through a temporary file that replaces path when complete. 0 (the old
// file kept) when it cannot be written or a text does not end within its field.
int WriteProgramTexts(const char* path, const ParametriConversione& parameters);

}  // namespace durvane

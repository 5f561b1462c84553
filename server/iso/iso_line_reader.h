#pragma once
// The least reader of one program line at a file offset, for the status queries of the
// line in execution: up to 127 characters, ended by CR, LF or the end of the file. The
// channels' block reader replaces it with the full one (labels, comments, companion
// programs).
#include <cstdint>

inline constexpr int kIsoLineMax = 127;

// Reads the line at offset of the open file fd into text (kIsoLineMax + 1 bytes, always
// NUL-terminated). 1 read (an empty line included), 0 when the file cannot be read there.
int16_t ReadIsoLineCnc(int fd, int32_t offset, char* text);
int16_t ReadIsoLineTornio(int fd, int32_t offset, char* text);

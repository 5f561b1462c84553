#pragma once
// The operator display lines: 17 lines (0-16) of at most 127 characters that the display
// instructions and HLD write and clients read, with a mask of the lines changed since the
// last read (bit n: line n). Empty at start-up. Guarded by RealTimeDisplayLock().
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kDisplayLineCount = 17;
constexpr int kDisplayLineChars = 127;  // without the terminator

struct OperatorDisplayLines {
  char lines[kDisplayLineCount][kDisplayLineChars + 1];
  uint32_t changedMask;
};

OperatorDisplayLines& DisplayLines();
// Every line empty, no change marked (start-up, tests). Takes the lock.
void ClearDisplayLines();

// Writes display line n (0-16) under the lock and marks it changed. Without a column (-1) the
// text replaces the line; with one the line is padded with blanks to column + length and the
// text copied over it from the column, the rest of the line kept. Clipped at 127 characters.
void WriteDisplayLine(int n, int column, std::string_view text);

// A value appended to a display text: width and decimals as given (-2: NumeriCifre and
// NumeriDecimali), decimals -1 in hexadecimal of the value truncated; at most a line wide.
constexpr int kDefaultValueFormat = -2;
constexpr int kHexValueDecimals = -1;
std::string DisplayValueText(double value, int width, int decimals);

#pragma once
// The operator display lines: 17 lines (0-16) of at most 127 characters that the display
// instructions and HLD write and clients read, with a mask of the lines changed since the
// last read (bit n: line n). Empty at start-up. Guarded by RealTimeDisplayLock().
#include <cstdint>

constexpr int kDisplayLineCount = 17;
constexpr int kDisplayLineChars = 127;  // without the terminator

struct OperatorDisplayLines {
  char lines[kDisplayLineCount][kDisplayLineChars + 1];
  uint32_t changedMask;
};

OperatorDisplayLines& DisplayLines();
// Every line empty, no change marked (start-up, tests). Takes the lock.
void ClearDisplayLines();

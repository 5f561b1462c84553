/*
 * Keeps the operator's display lines in one static buffer and formats the values shown in them. A
 * writer changes a line and its bit in the change mask under the same lock; code that goes through
 * DisplayLines must take that lock itself.
 */
#include "server/language/display_lines.h"

#include <algorithm>
#include <cstring>

#include "server/config/expression_evaluator.h"
#include "server/executive/real_time_items.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"

namespace {
OperatorDisplayLines g_lines{};
}  // namespace

OperatorDisplayLines& DisplayLines() { return g_lines; }

void ClearDisplayLines() {
  win32::Guard guard(RealTimeDisplayLock());
  std::memset(&g_lines, 0, sizeof g_lines);
}

void WriteDisplayLine(int n, int column, std::string_view text) {
  if (n < 0 || n >= kDisplayLineCount) return;
  win32::Guard guard(RealTimeDisplayLock());
  char* line = g_lines.lines[n];
  if (column < 0) {
    const size_t count = std::min(text.size(), static_cast<size_t>(kDisplayLineChars));
    std::memcpy(line, text.data(), count);
    line[count] = '\0';
  } else {
    // With "AB" on the line, column 4 and text "XY", end is 6: blanks fill places 2 to 5, then the
    // copy gives "AB  XY".
    const size_t end =
        std::min(static_cast<size_t>(column) + text.size(), static_cast<size_t>(kDisplayLineChars));
    const size_t length = std::strlen(line);
    if (length < end) {
      std::memset(line + length, ' ', end - length);
      line[end] = '\0';
    }
    // At column 127 or beyond nothing is copied; end - column would wrap around there.
    if (static_cast<size_t>(column) < end) {
      std::memcpy(line + column, text.data(), end - column);
    }
  }
  g_lines.changedMask |= 1u << n;
}

std::string DisplayValueText(double value, int width, int decimals) {
  if (width == kDefaultValueFormat) width = Settings().NumeriCifre;
  if (decimals == kDefaultValueFormat) decimals = Settings().NumeriDecimali;
  width = std::min(width, kDisplayLineChars);  // wider cannot be shown
  if (decimals == kHexValueDecimals) return FormatHexPadded(width, DoubleToInt32(value));
  return FormatNumberField(width, decimals, value);
}

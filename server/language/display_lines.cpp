#include "server/language/display_lines.h"

#include <cstring>

#include "server/executive/real_time_items.h"

namespace {
OperatorDisplayLines g_lines{};
}  // namespace

OperatorDisplayLines& DisplayLines() { return g_lines; }

void ClearDisplayLines() {
  win32::Guard guard(RealTimeDisplayLock());
  std::memset(&g_lines, 0, sizeof g_lines);
}

#pragma once
// MessageBeep: the sound a refused gesture makes, through a seam (the toolkit's beep by
// default; tests record the calls instead).
#include <functional>

namespace mfc {

inline constexpr unsigned MB_DEFAULT_BEEP = 0xFFFFFFFF;

using MessageBeepSeam = std::function<void(unsigned type)>;
// Installs seam (empty: the toolkit's beep); answers the one it replaces.
MessageBeepSeam SetMessageBeepSeam(MessageBeepSeam seam);
void MessageBeep(unsigned type);

}  // namespace mfc

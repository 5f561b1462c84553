#pragma once
// The clipboard's text, as CF_TEXT holds it: the library's callers put rows there and read
// them back. Under the offscreen platform the clipboard lives in the process.
#include <string>

namespace mfc {

// false when the application has no clipboard (no QGuiApplication).
bool SetClipboardText(const std::string& text);
// Empty when there is no clipboard or it holds no text.
std::string GetClipboardText();

}  // namespace mfc

#pragma once
// The one system-colour table of the process, with the change notice that WM_SYSCOLORCHANGE
// carries on Windows: every subscriber is told after the table changes.
#include <functional>
#include <map>

#include "platform/mfc/cstring.h"

namespace mfc {

enum SysColorIndex {
  COLOR_WINDOW = 5,
  COLOR_WINDOWTEXT = 8,
  COLOR_BTNFACE = 15,
  COLOR_BTNSHADOW = 16,
  COLOR_BTNTEXT = 18,
  COLOR_BTNHIGHLIGHT = 20,
  COLOR_3DDKSHADOW = 21,
  COLOR_3DLIGHT = 22,
};

COLORREF GetSysColor(int index);
// Sets the colours given and then tells every subscriber (also when nothing changed, as
// Windows does).
void SetSysColors(const std::map<int, COLORREF>& colors);
// Back to the classic scheme, with a notice.
void ResetSysColors();

// A subscription to the change notice; ends when destroyed.
class SysColorSubscription {
 public:
  explicit SysColorSubscription(std::function<void()> onChange);
  ~SysColorSubscription();
  SysColorSubscription(const SysColorSubscription&) = delete;
  SysColorSubscription& operator=(const SysColorSubscription&) = delete;

 private:
  int token_;
};

}  // namespace mfc

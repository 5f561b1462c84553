/*
 * Keeps the process's colours by index and calls the subscribers after each set or reset. The
 * table is written before the notice goes out, so a callback already reads the new colours. A
 * subscription object enters its callback under a token and takes it out when destroyed.
 */
#include "platform/mfc/sys_colors.h"

#include <vector>

namespace mfc {
namespace {

std::map<int, COLORREF> ClassicColors() {
  return {{COLOR_WINDOW, RGB(255, 255, 255)},  {COLOR_WINDOWTEXT, RGB(0, 0, 0)},
          {COLOR_BTNFACE, RGB(212, 208, 200)}, {COLOR_BTNSHADOW, RGB(128, 128, 128)},
          {COLOR_BTNTEXT, RGB(0, 0, 0)},       {COLOR_BTNHIGHLIGHT, RGB(255, 255, 255)},
          {COLOR_3DDKSHADOW, RGB(64, 64, 64)}, {COLOR_3DLIGHT, RGB(212, 208, 200)}};
}

struct Table {
  std::map<int, COLORREF> colors = ClassicColors();
  std::map<int, std::function<void()>> subscribers;
  int nextToken = 1;
};

// The user-interface thread alone uses it, as on Windows.
Table& TheTable() {
  // Built on first use, so a static object elsewhere can already subscribe.
  static Table table;
  return table;
}

void Notify() {
  // A subscriber may end its own or another's subscription while being told.
  std::vector<int> tokens;
  for (const auto& [token, _] : TheTable().subscribers) tokens.push_back(token);
  for (int token : tokens) {
    // Tokens are counted up and not reused, so one that is missing has ended since the list was
    // made.
    auto it = TheTable().subscribers.find(token);
    if (it != TheTable().subscribers.end()) {
      // The copy keeps the function alive while it runs, even if it erases its own entry.
      auto call = it->second;
      call();
    }
  }
}

}  // namespace

COLORREF GetSysColor(int index) {
  const auto& colors = TheTable().colors;
  auto it = colors.find(index);
  // An index without an entry reads as black.
  return it == colors.end() ? RGB(0, 0, 0) : it->second;
}

void SetSysColors(const std::map<int, COLORREF>& colors) {
  for (const auto& [index, color] : colors) TheTable().colors[index] = color;
  Notify();
}

void ResetSysColors() {
  TheTable().colors = ClassicColors();
  Notify();
}

SysColorSubscription::SysColorSubscription(std::function<void()> onChange)
    : token_(TheTable().nextToken++) {
  TheTable().subscribers.emplace(token_, std::move(onChange));
}

SysColorSubscription::~SysColorSubscription() { TheTable().subscribers.erase(token_); }

}  // namespace mfc

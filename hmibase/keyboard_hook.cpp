/*
 * A state machine fed by the keyboard hook. In phase 0 it waits for the start key and forwards
 * panel keys; in phase 1 a countdown from 7 says which place of the sequence comes next: six
 * digits, then the end key. The three values gather in g_state and are posted together only when
 * the end key arrives in its place. AttivaHookTastiera must set the target before events can be
 * delivered.
 */
#include "hmibase/keyboard_hook.h"

#include <QPointer>
#include <array>

#include "platform/mfc/messages.h"
#include "platform/win32/keyboard_hook.h"

namespace {

constexpr uint32_t kStart = 0x57;
constexpr uint32_t kEnd = 0x76;
constexpr uint8_t kSpoiled = 0x08;
constexpr std::array<uint32_t, 16> kDigits = {0x67, 0x2E, 0x2D, 0x20, 0x12, 0x05, 0x04, 0x5C,
                                              0x68, 0x39, 0x2F, 0x21, 0x14, 0x13, 0x06, 0x5D};
constexpr std::array<uint32_t, 9> kPanelKeys = {0x55, 0x58, 0x72, 0x73, 0x74,
                                                0x75, 0x77, 0x78, 0x79};

// The hook runs on the thread that installed it: no lock.
struct HookState {
  HHOOK hook = 0;
  // Becomes null by itself when the window is destroyed, hence the tests before posting.
  QPointer<QObject> target;
  UINT message = 0;
  int phase = 0;
  int countdown = 0;
  uint8_t rapid = 0, speed = 0, feed = 0;
  uint8_t flags = 0;
} g_state;

void Post(uintptr_t kind, uint8_t value) {
  mfc::PostMessage(g_state.target.data(), g_state.message, kind, value);
}

void EndSequence() {
  g_state.phase = 0;
  g_state.flags &= static_cast<uint8_t>(~0x02);
}

intptr_t PanelKey(uint32_t s) {
  for (uint32_t key : kPanelKeys) {
    if (key == s) {
      // The key is claimed with 1 even when the target is gone; keys of a sequence return 0.
      if (g_state.target) Post(5, static_cast<uint8_t>(s));
      return 1;
    }
  }
  return 0;
}

intptr_t HookProc(int code, uintptr_t, const win32::KeyboardEvent& event) {
  if (code != win32::kHcAction) return 0;
  const uint32_t s = event.scanCode;
  if (g_state.phase == 0) {
    if (s == kStart) {
      g_state.phase = 1;
      g_state.countdown = 7;
      g_state.rapid = g_state.speed = g_state.feed = 0;
      // The spoiled mark outlives its sequence and is cleared only here, at the next start.
      g_state.flags &= static_cast<uint8_t>(~(0x08 | 0x20 | 0x40));
      return 0;
    }
    return PanelKey(s);
  }
  if (g_state.flags & kSpoiled) {
    // In a spoiled sequence keys are counted but not looked at, and nothing is posted.
    if (g_state.countdown == 0 || --g_state.countdown == 0) EndSequence();
    return 0;
  }
  // The last place: any key but the end one drops the values, and the sequence closes either way.
  if (g_state.countdown == 1) {
    if (s == kEnd && g_state.target) {
      Post(2, g_state.feed);
      Post(6, g_state.rapid);
      Post(1, g_state.speed);
    }
    g_state.countdown = 0;
    EndSequence();
    return 0;
  }
  const int d = DecodificaCifraTastiera(s);
  if (d < 0) {
    g_state.flags |= kSpoiled;
    return 0;
  }
  if (g_state.countdown == 0) return PanelKey(s);
  // Countdown 7 and 6 fill rapid, 5 and 4 speed, 3 and 2 feed, high digit first: digits 6 and 4
  // give 6, then 6 * 16 + 4 = 100. Two digits reach at most 255, which fits the byte.
  uint8_t* value = g_state.countdown >= 6   ? &g_state.rapid
                   : g_state.countdown >= 4 ? &g_state.speed
                                            : &g_state.feed;
  *value = static_cast<uint8_t>(*value * 16 + d);
  --g_state.countdown;
  return 0;
}

}  // namespace

int DecodificaCifraTastiera(uint32_t scanCode) {
  // The position in the table is the digit, so its order must not change.
  for (size_t i = 0; i < kDigits.size(); ++i) {
    if (kDigits[i] == scanCode) return static_cast<int>(i);
  }
  return -1;
}

HHOOK AttivaHookTastiera(HINSTANCE, HWND target, UINT message) {
  if (g_state.hook != 0) return 0;
  // The state is reset and the target set before the hook goes in, so the first event finds them
  // ready.
  g_state = HookState{};
  g_state.target = target;
  g_state.message = message;
  g_state.hook = win32::SetKeyboardHook(HookProc);
  return g_state.hook;
}

BOOL DisattivaHookTastiera() {
  if (g_state.hook == 0) return 0;
  const bool removed = win32::UnhookKeyboardHook(g_state.hook);
  // Forgotten even if the removal failed, so that a new hook can be requested.
  g_state.hook = 0;
  g_state.target = nullptr;
  return removed ? 1 : 0;
}

#pragma once
// The system-wide low-level keyboard hook, as the server uses it: one chain of hook
// procedures that see every key event (press, release, repeat) on the main thread, newest
// hook first, each able to swallow the event.
//
// Events come from one evdev keyboard (KeyboardSource), whose reader thread posts them to the
// main loop; the loop's dispatch hands them to DispatchKeyboardMessage. Tests deliver events
// directly with DeliverKeyboardEvent, on the thread that runs the hooks.
//
// A scan code is the event's MSC_SCAN value when the device reports one with the key, else
// its key code (codes 1-88 are the same as the PC's set-1 scan codes).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/main_loop.h"

namespace win32 {

constexpr int kHcAction = 0;
constexpr uintptr_t kWmKeyDown = 0x0100;
constexpr uintptr_t kWmKeyUp = 0x0101;

struct KeyboardEvent {
  uint32_t scanCode = 0;
  uint32_t keyCode = 0;
  uint32_t flags = 0;  // bit 7: released
};
constexpr uint32_t kKeyReleased = 0x80;

// Returns 1 to swallow the event, 0 to pass it on.
using KeyboardHookProc =
    std::function<intptr_t(int code, uintptr_t kind, const KeyboardEvent& event)>;
using KeyboardHookHandle = uintptr_t;  // 0: none

KeyboardHookHandle SetKeyboardHook(KeyboardHookProc proc);
bool UnhookKeyboardHook(KeyboardHookHandle hook);  // false: no such hook

// Runs the chain for one event; true when a hook swallowed it.
bool DeliverKeyboardEvent(uint32_t scanCode, bool released);

// The thread message that carries one key event from the reader thread to the main loop.
constexpr uint32_t kWmKeyboardEvent = kWmUser + 0x100;
// true when the message was a key event (it has been delivered to the hooks).
bool DispatchKeyboardMessage(const ThreadMessage& message);

// One evdev keyboard read on a thread of its own; its events are posted to loop. With grab
// the device is taken for this process alone (EVIOCGRAB), so the desktop sees none of its
// keys. Open errors are logged once and leave the source closed.
class KeyboardSource {
 public:
  KeyboardSource();
  ~KeyboardSource();  // stops the reader and releases the device
  KeyboardSource(const KeyboardSource&) = delete;
  KeyboardSource& operator=(const KeyboardSource&) = delete;

  // false when the device cannot be opened (or grabbed when asked) or a source runs.
  bool Open(const std::string& devicePath, bool grab, MainLoop& loop);
  void Close();
  bool IsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The evdev device the platform settings name for the panel keyboard: the environment
// variable VELOMARCH_PANEL_KEYBOARD (a /dev/input/event* path); empty when unset.
std::string PanelKeyboardDevice();

}  // namespace win32

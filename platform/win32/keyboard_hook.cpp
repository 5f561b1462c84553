/*
 * Carries key events from an evdev device to a chain of hook procedures. A reader thread turns
 * input events into messages posted to the main loop; whoever dispatches those messages runs the
 * hooks, so the procedures never run on the reader thread. The hook list is shared under
 * g_hooksMutex, while the reader's descriptors are set before its thread starts and closed only
 * after it is joined.
 */
#include "platform/win32/keyboard_hook.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace win32 {
namespace {

struct Hook {
  KeyboardHookHandle handle;
  KeyboardHookProc proc;
};

std::mutex g_hooksMutex;
std::vector<Hook> g_hooks;  // oldest first; the chain runs newest first
KeyboardHookHandle g_nextHandle = 1;

}  // namespace

KeyboardHookHandle SetKeyboardHook(KeyboardHookProc proc) {
  if (!proc) return 0;
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  // Handles count up from 1 under the lock, which leaves 0 free to mean failure.
  const KeyboardHookHandle handle = g_nextHandle++;
  g_hooks.push_back(Hook{handle, std::move(proc)});
  return handle;
}

bool UnhookKeyboardHook(KeyboardHookHandle hook) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  for (auto it = g_hooks.begin(); it != g_hooks.end(); ++it) {
    if (it->handle == hook) {
      g_hooks.erase(it);
      return true;
    }
  }
  return false;
}

bool DeliverKeyboardEvent(uint32_t scanCode, bool released) {
  // A copy: a procedure may unhook itself or install another while it runs.
  std::vector<Hook> chain;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    // The procedures run without the lock, which they need for hooking and unhooking. A hook
    // removed during a delivery may still be called by that delivery.
    chain = g_hooks;
  }
  KeyboardEvent event;
  event.scanCode = scanCode;
  event.keyCode = scanCode;
  event.flags = released ? kKeyReleased : 0;
  const uintptr_t kind = released ? kWmKeyUp : kWmKeyDown;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // A nonzero result swallows the key: older hooks do not see it and the caller gets true.
    if (it->proc(kHcAction, kind, event) != 0) return true;
  }
  return false;
}

// The result says whether the message was a keyboard message, not whether a hook swallowed the
// key. wParam carries the code, and lParam carries kKeyReleased or 0.
bool DispatchKeyboardMessage(const ThreadMessage& message) {
  if (message.message != kWmKeyboardEvent) return false;
  (void)DeliverKeyboardEvent(static_cast<uint32_t>(message.wParam),
                             (message.lParam & kKeyReleased) != 0);
  return true;
}

// An unset variable gives an empty path, which KeyboardSource::Open refuses.
std::string PanelKeyboardDevice() {
  const char* path = std::getenv("VELOMARCH_PANEL_KEYBOARD");
  return path != nullptr ? std::string(path) : std::string();
}

// ---- the evdev source ----

struct KeyboardSource::Impl {
  int device = -1;
  int stop = -1;  // eventfd that wakes the reader to end
  bool grabbed = false;
  std::thread reader;

  void Read(MainLoop* loop) {
    // Kept outside the loop, so a scan code at the end of one read still applies to a key at the
    // start of the next.
    bool scanPending = false;
    uint32_t scan = 0;
    for (;;) {
      pollfd fds[2] = {{device, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the device, so that Close ends the thread even when input keeps arriving.
      if ((fds[1].revents & POLLIN) != 0) return;
      // Only the thread ends here; device stays set, so IsOpen remains true and Open refuses until
      // Close is called.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        std::fprintf(stderr, "keyboard: the panel keyboard is gone\n");
        return;
      }
      input_event events[32];
      const ssize_t n = read(device, events, sizeof events);
      if (n < 0) {
        // The descriptor is non-blocking: a wake-up with nothing to read goes back to poll, where
        // the stop event is seen too.
        if (errno == EINTR || errno == EAGAIN) continue;
        std::fprintf(stderr, "keyboard: read failed: %s\n", std::strerror(errno));
        return;
      }
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(input_event); ++i) {
        const input_event& e = events[i];
        if (e.type == EV_MSC && e.code == MSC_SCAN) {
          scan = static_cast<uint32_t>(e.value);
          scanPending = true;
        } else if (e.type == EV_KEY && e.value >= 0 && e.value <= 2) {
          // The scan code reported just before a key wins over the evdev key code: scan 57
          // followed by key 30 posts 57, while key 30 alone posts 30. Value 0 is a release; 1
          // (press) and 2 (auto-repeat) are both posted as key down.
          const uint32_t code = scanPending ? scan : e.code;
          // A full queue loses the key, as a late hook would on the desktop.
          (void)loop->Post(kWmKeyboardEvent, code, e.value == 0 ? kKeyReleased : 0);
          scanPending = false;
        } else if (e.type == EV_SYN) {
          // The end of a report drops a scan code that no key followed, so it cannot attach to a
          // later key.
          scanPending = false;
        }
      }
    }
  }
};

KeyboardSource::KeyboardSource() : impl_(std::make_unique<Impl>()) {}
KeyboardSource::~KeyboardSource() { Close(); }

bool KeyboardSource::Open(const std::string& devicePath, bool grab, MainLoop& loop) {
  if (impl_->device >= 0 || devicePath.empty()) return false;
  const int device = open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    std::fprintf(stderr, "keyboard: cannot open %s: %s\n", devicePath.c_str(),
                 std::strerror(errno));
    return false;
  }
  // The grab is exclusive: while it is held, other readers of the device get none of its events.
  if (grab && ioctl(device, EVIOCGRAB, 1) != 0) {
    std::fprintf(stderr, "keyboard: cannot take %s: %s\n", devicePath.c_str(),
                 std::strerror(errno));
    close(device);
    return false;
  }
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    if (grab) (void)ioctl(device, EVIOCGRAB, 0);
    close(device);
    return false;
  }
  // Stored only once every step above has succeeded, so a failed Open leaves the source closed.
  // The thread keeps plain pointers to impl_ and loop, so loop must outlive it until Close.
  impl_->device = device;
  impl_->stop = stop;
  impl_->grabbed = grab;
  impl_->reader = std::thread([impl = impl_.get(), l = &loop] { impl->Read(l); });
  return true;
}

void KeyboardSource::Close() {
  if (impl_->device < 0) return;
  // Any nonzero count makes the eventfd readable and wakes the poll. The join must precede the
  // closes below, because the reader uses both descriptors until it ends.
  const uint64_t one = 1;
  (void)!write(impl_->stop, &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->grabbed) (void)ioctl(impl_->device, EVIOCGRAB, 0);
  close(impl_->device);
  close(impl_->stop);
  impl_->device = -1;
  impl_->stop = -1;
  impl_->grabbed = false;
}

bool KeyboardSource::IsOpen() const { return impl_->device >= 0; }

}  // namespace win32

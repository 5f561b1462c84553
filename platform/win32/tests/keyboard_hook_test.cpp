// The low-level keyboard hook chain and the evdev keyboard source that feeds it.
#include "platform/win32/keyboard_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Seen {
  uint32_t scan;
  bool released;
};

// A hook that records what reaches it and swallows the codes it is told to.
class RecordingHook {
 public:
  // The callback captures this, so the object must stay at its address while it is hooked. The
  // destructor body unhooks before the members go, so no callback can reach a destroyed vector.
  explicit RecordingHook(std::vector<uint32_t> swallow = {}) : swallow_(std::move(swallow)) {
    handle_ = win32::SetKeyboardHook([this](int code, uintptr_t kind,
                                            const win32::KeyboardEvent& e) -> intptr_t {
      EXPECT_EQ(code, win32::kHcAction);
      // The message kind and the release flag must agree; a repeat counts as a key-down, since it
      // is not released.
      EXPECT_EQ(kind, (e.flags & win32::kKeyReleased) != 0 ? win32::kWmKeyUp : win32::kWmKeyDown);
      seen.push_back({e.scanCode, (e.flags & win32::kKeyReleased) != 0});
      // The event is recorded before this check, so seen also holds what the hook swallows.
      // Returning 1 keeps the event from older hooks, and 0 passes it on.
      for (uint32_t s : swallow_) {
        if (s == e.scanCode) return 1;
      }
      return 0;
    });
  }
  ~RecordingHook() { (void)win32::UnhookKeyboardHook(handle_); }
  win32::KeyboardHookHandle Handle() const { return handle_; }

  std::vector<Seen> seen;

 private:
  std::vector<uint32_t> swallow_;
  win32::KeyboardHookHandle handle_ = 0;
};

// The newer hook swallows 30, so that delivery returns true and the older hook never sees it. 31
// passes through both, so that delivery returns false and becomes the older hook's first entry.
TEST(KeyboardHookChain, TheNewestHookSeesEachEventFirstAndCanSwallowIt) {
  RecordingHook older;
  {
    RecordingHook newer({30});
    EXPECT_NE(newer.Handle(), older.Handle());
    EXPECT_TRUE(win32::DeliverKeyboardEvent(30, false));
    EXPECT_FALSE(win32::DeliverKeyboardEvent(31, true));
    ASSERT_EQ(newer.seen.size(), 2u);
    ASSERT_EQ(older.seen.size(), 1u) << "a swallowed event goes no further";
    EXPECT_EQ(older.seen[0].scan, 31u);
    EXPECT_TRUE(older.seen[0].released);
  }
  // The newer hook was removed at the end of the block, so 30 now reaches the older one and nobody
  // swallows it.
  EXPECT_FALSE(win32::DeliverKeyboardEvent(30, false));
  EXPECT_EQ(older.seen.size(), 2u);
  // Zero is never a live handle: unhooking it fails, and setting an empty hook returns it.
  EXPECT_FALSE(win32::UnhookKeyboardHook(0));
  EXPECT_EQ(win32::SetKeyboardHook(nullptr), 0u);
}

// Dispatches the loop until n events have reached the hook, at most 5 s.
void RunUntil(win32::MainLoop& loop, const RecordingHook& hook, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline only keeps a lost event from hanging the test. The function reports nothing on a
  // timeout, so callers must check the count themselves.
  while (hook.seen.size() < n && std::chrono::steady_clock::now() < end) {
    loop.RunPending(
        [](const win32::ThreadMessage& m) { EXPECT_TRUE(win32::DispatchKeyboardMessage(m)); });
    // RunPending returns when nothing is queued, so the pause keeps this loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Writes one whole input_event with a zero timestamp. A failed ASSERT in here returns from Emit
// only; the calling test goes on.
void Emit(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  ASSERT_EQ(write(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
}

// The source reads input events from a pipe standing for the device: the scan code of
// MSC_SCAN when one comes with the key, else the key code; presses, repeats and releases.
TEST(KeyboardSource, KeyEventsReachTheHooksOnTheLoopsThreadWithTheirScanCodes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velomarch_kbd_" + std::to_string(getpid())))
          .string();
  // mkfifo fails if the path already exists, and the process id in the name keeps parallel runs
  // apart.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  win32::MainLoop loop;
  RecordingHook hook;
  win32::KeyboardSource source;
  ASSERT_TRUE(source.Open(path, false, loop));
  EXPECT_FALSE(source.Open(path, false, loop)) << "one device per source";
  // Opening a pipe for writing blocks until it has a reader. The source opened it first, so this
  // returns at once; the reverse order would hang.
  const int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  Emit(writer, EV_MSC, MSC_SCAN, 87);
  Emit(writer, EV_KEY, KEY_F11, 1);
  Emit(writer, EV_SYN, SYN_REPORT, 0);
  // The scan code 87 belonged to the first report only. It must not stick to this key, which has
  // to arrive under its own key code.
  Emit(writer, EV_KEY, KEY_A, 2);  // a repeat, no scan code with it
  Emit(writer, EV_SYN, SYN_REPORT, 0);
  Emit(writer, EV_KEY, KEY_A, 0);
  Emit(writer, EV_SYN, SYN_REPORT, 0);
  // Seven records were written, but only the three EV_KEY ones become hook events; the scan code
  // and the SYN_REPORT records produce none of their own.
  RunUntil(loop, hook, 3);
  ASSERT_EQ(hook.seen.size(), 3u);
  EXPECT_EQ(hook.seen[0].scan, 87u);
  EXPECT_FALSE(hook.seen[0].released);
  EXPECT_EQ(hook.seen[1].scan, static_cast<uint32_t>(KEY_A))
      << "key codes 1-88 are set-1 scan codes";
  EXPECT_FALSE(hook.seen[1].released);
  EXPECT_TRUE(hook.seen[2].released);
  close(writer);
  source.Close();
  EXPECT_FALSE(source.IsOpen());
  unlink(path.c_str());
}

// A failed Open must return false and leave nothing half open, so IsOpen stays false after both
// attempts.
TEST(KeyboardSource, AMissingDeviceLeavesTheSourceClosed) {
  win32::MainLoop loop;
  win32::KeyboardSource source;
  EXPECT_FALSE(source.Open("/nonexistent/event99", false, loop));
  EXPECT_FALSE(source.Open("", false, loop));
  EXPECT_FALSE(source.IsOpen());
}

// A virtual keyboard of uinput, taken by the source: its keys reach the hook.
TEST(KeyboardSource, AGrabbedUinputKeyboardFeedsTheHook) {
  const int ui = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
  if (ui < 0) GTEST_SKIP() << "/dev/uinput is not writable here: " << std::strerror(errno);
  // The event type, the key and the setup must all be declared before UI_DEV_CREATE; a key not
  // declared here would not be delivered.
  ASSERT_EQ(ioctl(ui, UI_SET_EVBIT, EV_KEY), 0);
  ASSERT_EQ(ioctl(ui, UI_SET_KEYBIT, KEY_A), 0);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::snprintf(setup.name, sizeof setup.name, "velomarch test panel");
  ASSERT_EQ(ioctl(ui, UI_DEV_SETUP, &setup), 0);
  ASSERT_EQ(ioctl(ui, UI_DEV_CREATE), 0);
  char sysname[64] = {};
  std::string device;
  // The kernel names the new device's folder under /sys/class/input, and the folder's child that
  // starts with "event", such as event12, gives the node under /dev/input. If the call fails or no
  // such child exists, device stays empty and the test is skipped.
  if (ioctl(ui, UI_GET_SYSNAME(sizeof sysname), sysname) >= 0) {
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/class/input/" + std::string(sysname))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("event", 0) == 0) device = "/dev/input/" + name;
    }
  }
  if (device.empty()) {
    (void)ioctl(ui, UI_DEV_DESTROY);
    close(ui);
    GTEST_SKIP() << "the uinput device has no event node here";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // udev makes the node
  win32::MainLoop loop;
  RecordingHook hook;
  win32::KeyboardSource source;
  if (!source.Open(device, true, loop)) {
    (void)ioctl(ui, UI_DEV_DESTROY);
    close(ui);
    GTEST_SKIP() << device << " cannot be opened here";
  }
  Emit(ui, EV_KEY, KEY_A, 1);
  Emit(ui, EV_SYN, SYN_REPORT, 0);
  Emit(ui, EV_KEY, KEY_A, 0);
  Emit(ui, EV_SYN, SYN_REPORT, 0);
  RunUntil(loop, hook, 2);
  // The source and the virtual device are taken down before the size check, because a failing
  // ASSERT returns from the test at once.
  source.Close();
  (void)ioctl(ui, UI_DEV_DESTROY);
  close(ui);
  ASSERT_EQ(hook.seen.size(), 2u);
  EXPECT_FALSE(hook.seen[0].released);
  EXPECT_TRUE(hook.seen[1].released);
}

}  // namespace

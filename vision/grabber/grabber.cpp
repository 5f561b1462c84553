/*
 * Turns open, close, grab and settings calls into calls on two SDK libraries, bound at run time
 * through tables of function pointers. One process-wide State holds the open count, both bindings,
 * the grabber and two frames that take turns. The first OpenFrameGrabber with cameras binds and
 * allocates, and the last CloseFrameGrabber releases. In between, a picture goes from the grabber
 * into a frame and, through Collect, row by row into the caller's buffer. Without an open grabber
 * or with a camera out of range, a grab returns and leaves the buffer alone.
 */
#include "vision/grabber/grabber.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/win32/module_loader.h"
#include "sim/pxc200/pxc200_sdk.h"
#include "vision/grabber/lumagra.h"

namespace lumagra {
namespace {

using namespace pxc200;

// The size handed back unless the video type is 1, and also when the module opens with no cameras.
constexpr int kDefaultWidth = 768;
constexpr int kDefaultHeight = 575;

// One SDK library bound: its module and its table.
template <int Slots>
struct Binding {
  // Null until Bind has succeeded; Unbind relies on that to skip a library that was not bound.
  std::unique_ptr<win32::LoadedModule> module;
  std::array<void*, Slots> table{};

  // The cast is unchecked, so Function must be the type that belongs to the slot. Bind checks just
  // the slots in its needs list; another slot may be null.
  template <class Function>
  Function At(int slot) const {
    return reinterpret_cast<Function>(table[slot]);
  }
};

// The grabber stays null while closed and after an open with 0 cameras, so a positive openCount
// alone does not mean that the SDK is there.
struct State {
  int openCount = 0;
  int cameras = 0;
  int settings[2] = {};
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  Grabber grabber = nullptr;
  Frame frames[2] = {};
  // 0 means no grab is remembered for that frame.
  GrabHandle pending[2] = {};
  int currentFrame = 0;
  // Counted from 1. The -1 equals no camera in range, so the first SetPhysicalCamera after an open
  // gets through to the grabber.
  int currentCamera = -1;
  Binding<kGrabberSlots> grabberLibrary;
  Binding<kFrameSlots> frameLibrary;
  std::optional<std::filesystem::path> folder;
  MessageBoxSeam messageBox;
};

State& The() {
  static State state;
  return state;
}

void ShowMessage(std::string_view text) {
  State& state = The();
  if (state.messageBox) {
    state.messageBox("PX200", text);
  } else {
    // A string_view need not end in a null character, so the length goes in as the precision.
    std::fprintf(stderr, "PX200: %.*s\n", static_cast<int>(text.size()), text.data());
  }
}

// The slots each library must fill: a table with any of them null is refused.
constexpr int kGrabberNeeds[] = {
    kAllocateGrabber, kFreeGrabber, kGrabStatus,  kGrab,          kWaitGrab,     kAllocateFrame,
    kVideoType,       kSetWidthA,   kSetHeightA,  kSetWidthB,     kSetHeightB,   kSetLeft,
    kSetTop,          kSetCamera,   kSetContrast, kSetBrightness, kSetVideoLevel};
constexpr int kFrameNeeds[] = {kFreeFrame, kCopyRow};

// Works on a local module and moves it into the binding at the very end. A failure on the way
// therefore leaves binding.module null, and a later Unbind does nothing for it.
template <int Slots, size_t Needed>
bool Bind(Binding<Slots>& binding, const char* name, int bytes, const int (&needs)[Needed]) {
  const State& state = The();
  const win32::ModuleLoader loader =
      state.folder ? win32::ModuleLoader(*state.folder) : win32::ModuleLoader();
  std::unique_ptr<win32::LoadedModule> module = loader.Load(name);
  if (!module) return false;
  auto open = module->Bind<OpenLibraryFn>("OpenLibrary");
  auto close = module->Bind<CloseLibraryFn>("CloseLibrary");
  if (!open || !close) return false;
  binding.table.fill(nullptr);
  if (open(binding.table.data(), bytes) == 0) return false;
  for (int slot : needs) {
    if (!binding.table[slot]) {
      // OpenLibrary has succeeded by now, so it is paired with CloseLibrary here; Unbind would
      // skip this binding.
      close(binding.table.data());
      return false;
    }
  }
  binding.table[0] = module.get();
  binding.module = std::move(module);
  return true;
}

template <int Slots>
void Unbind(Binding<Slots>& binding) {
  if (!binding.module) return;
  // CloseLibrary lives in the module, so it has to run before the module is let go.
  if (auto close = binding.module->template Bind<CloseLibraryFn>("CloseLibrary")) {
    close(binding.table.data());
  }
  binding.module.reset();
  binding.table.fill(nullptr);
}

// Waits for the queued grabs, frees the frames and the grabber and unbinds both libraries.
void Release(State& state) {
  // The order matters: queued grabs write into the frames, and both free functions come from the
  // libraries unbound last. Null frames, a null grabber and unbound libraries are skipped, so this
  // also cleans up after an open that failed halfway.
  for (int i = 0; i < 2; ++i) {
    if (state.pending[i] != 0) {
      state.grabberLibrary.At<WaitGrabFn>(kWaitGrab)(state.grabber, state.pending[i]);
      state.pending[i] = 0;
    }
  }
  for (Frame& frame : state.frames) {
    if (frame) state.frameLibrary.At<FreeFrameFn>(kFreeFrame)(frame);
    frame = nullptr;
  }
  if (state.grabber) state.grabberLibrary.At<GrabberFn>(kFreeGrabber)(state.grabber);
  state.grabber = nullptr;
  Unbind(state.grabberLibrary);
  Unbind(state.frameLibrary);
}

// Opens the SDK; the text of the failure, or nullptr.
const char* OpenGrabber(State& state) {
  // A failure returns at once and leaves what was already acquired to the caller, which must call
  // Release.
  if (!Bind(state.grabberLibrary, "pxc2_NT", kGrabberTableBytes, kGrabberNeeds))
    return "couldn't load PXC200 DLL";
  if (!Bind(state.frameLibrary, "frame_32", kFrameTableBytes, kFrameNeeds))
    return "couldn't load FRAME DLL";
  const auto& grabber = state.grabberLibrary;
  state.grabber = grabber.At<AllocateGrabberFn>(kAllocateGrabber)(-1);
  if (!state.grabber) return "AllocateFG Failed";
  const int type = grabber.At<GrabberIntFn>(kVideoType)(state.grabber);
  if (type == 1) {
    state.width = 640;
    state.height = 485;
  }
  if (type == 0 || type == 1 || type == 2) {
    // The whole frame at that size.
    const std::pair<int, int> geometry[] = {
        {kSetWidthB, state.width}, {kSetHeightB, state.height}, {kSetLeft, 0}, {kSetTop, 0},
        {kSetWidthA, state.width}, {kSetHeightA, state.height}};
    // Sent in the array's order, width and height B first and A last; the tests pin that order.
    // Other video types get no geometry calls and keep the default size.
    for (auto [slot, value] : geometry) grabber.At<SetValueFn>(slot)(state.grabber, value);
  }
  const char* frameFailures[] = {"Allocate Buffer Failed on frh[0]",
                                 "Allocate Buffer Failed on frh[1]"};
  for (int i = 0; i < 2; ++i) {
    state.frames[i] = grabber.At<AllocateFrameFn>(kAllocateFrame)(state.width, state.height, 8);
    if (!state.frames[i]) return frameFailures[i];
  }
  return nullptr;
}

bool Ready(const State& state) { return state.openCount > 0 && state.grabber; }
bool CameraInRange(const State& state, int camera) {
  return camera >= 1 && camera <= state.cameras;
}

// The frame's picture into the buffer bottom-up, unless the grab failed.
void Collect(State& state, int frame, uint8_t* buffer) {
  const int status = state.grabberLibrary.At<GrabberIntFn>(kGrabStatus)(state.grabber);
  if ((status & kGrabFailedBit) == 0) {
    const auto copyRow = state.frameLibrary.At<CopyRowFn>(kCopyRow);
    for (int row = 0; row < state.height; ++row) {
      // Row 0, the top one, goes to the buffer's last row: at 768 x 575 it starts at byte 574 *
      // 768 = 440832. The buffer must hold width * height bytes.
      copyRow(state.frames[frame],
              buffer + static_cast<size_t>(state.height - 1 - row) * state.width, row);
    }
  }
  state.pending[frame] = 0;
}

int FlipFrame(State& state) {
  // Starting from 0 after an open, the first grab uses frame 1, the next frame 0, and so on.
  state.currentFrame = state.currentFrame == 1 ? 0 : 1;
  return state.currentFrame;
}

}  // namespace

void SetMessageBox(MessageBoxSeam seam) { The().messageBox = std::move(seam); }
// Read when a library is bound, so a change takes effect at the next real open.
void UseModuleFolder(const std::filesystem::path& folder) { The().folder = folder; }
int OpenCount() { return The().openCount; }

}  // namespace lumagra

using namespace lumagra;
using namespace pxc200;

extern "C" {

int16_t OpenFrameGrabber(int16_t cameras, int16_t setting1, int16_t setting2, int* width,
                         int* height) {
  State& state = The();
  // Later opens ignore their camera count and settings, and get the size the first one found.
  if (state.openCount < 1) {
    state.cameras = cameras;
    state.settings[0] = setting1;
    state.settings[1] = setting2;
    state.currentFrame = 0;
    state.pending[0] = state.pending[1] = 0;
    state.width = kDefaultWidth;
    state.height = kDefaultHeight;
    if (cameras != 0) {
      if (const char* failure = OpenGrabber(state)) {
        Release(state);
        // OpenGrabber may already have set 640 x 485, and Release does not touch the size.
        state.width = kDefaultWidth;
        state.height = kDefaultHeight;
        ShowMessage(failure);
        return 0;
      }
    }
  }
  ++state.openCount;
  if (width) *width = state.width;
  if (height) *height = state.height;
  return 1;
}

int CloseFrameGrabber() {
  State& state = The();
  if (state.openCount < 1) return 0;
  if (--state.openCount > 0) return 1;
  Release(state);
  state.cameras = 0;
  // Forgotten here so that the same camera is selected again after a reopen.
  state.currentCamera = -1;
  return 1;
}

void GetImage(uint8_t* buffer, int16_t camera) {
  State& state = The();
  if (!Ready(state) || !CameraInRange(state, camera) || !buffer) return;
  const int frame = FlipFrame(state);
  // Grabs from whichever input is selected: the camera number is only checked for range, so
  // SetPhysicalCamera must come first.
  state.grabberLibrary.At<GrabFn>(kGrab)(state.grabber, state.frames[frame], kGrabAtOnce);
  Collect(state, frame, buffer);
}

void GetContinuosImage(uint8_t* buffer, int16_t camera) {
  State& state = The();
  if (!Ready(state) || !CameraInRange(state, camera) || !buffer) return;
  const int frame = FlipFrame(state);
  const auto grab = state.grabberLibrary.At<GrabFn>(kGrab);
  // Nothing is queued on this frame in the first two calls or after a camera change, so a grab is
  // queued now and waited for.
  if (state.pending[frame] == 0) {
    state.pending[frame] = grab(state.grabber, state.frames[frame], kGrabQueued);
  }
  state.grabberLibrary.At<WaitGrabFn>(kWaitGrab)(state.grabber, state.pending[frame]);
  Collect(state, frame, buffer);
  // Collect has just cleared the handle and copied the frame out, so the frame is free for the
  // grab that is delivered two calls later.
  state.pending[frame] = grab(state.grabber, state.frames[frame], kGrabQueued);
}

void GetGlobals(const pixora::WindowRef* window, int /*unused*/, int* clientWidth,
                int* clientHeight, int* left, int* bottom, int* left2, int* top) {
  const State& state = The();
  if (state.openCount < 1 || !window) return;
  // For 640 x 480 in 768 x 575: x = 128 / 2 = 64, y = 95 / 2 = 47 and bottom = 47 + 480 = 527. A
  // window larger than the picture gives negative offsets.
  const int x = (state.width - window->clientWidth) / 2;
  const int y = (state.height - window->clientHeight) / 2;
  if (clientWidth) *clientWidth = window->clientWidth;
  if (clientHeight) *clientHeight = window->clientHeight;
  if (left) *left = x;
  if (bottom) *bottom = y + window->clientHeight;
  if (left2) *left2 = x;
  if (top) *top = y;
}

void SetPhysicalCamera(int camera) {
  State& state = The();
  // Selecting the current camera again returns here, which keeps its queued grabs.
  if (!Ready(state) || !CameraInRange(state, camera) || camera == state.currentCamera) return;
  state.currentCamera = camera;
  // Cameras count from 1 and the SDK's inputs from 0, so camera 2 is input 1.
  state.grabberLibrary.At<SetValue2Fn>(kSetCamera)(state.grabber, camera - 1, 0);
  // The queued grabs belong to the old input; with the handles cleared, GetContinuosImage queues
  // fresh ones.
  state.pending[0] = state.pending[1] = 0;
}

void SetContrast(int value) {
  const State& state = The();
  // The value goes through unscaled and without a range check; with no grabber the call is
  // dropped.
  if (Ready(state)) state.grabberLibrary.At<SetValue2Fn>(kSetContrast)(state.grabber, value, 0);
}

void SetBrightness(int value) {
  const State& state = The();
  if (Ready(state)) {
    state.grabberLibrary.At<SetValue2Fn>(kSetBrightness)(state.grabber, value, 0);
  }
}

void SetVideoLevel(int value) {
  const State& state = The();
  if (Ready(state)) state.grabberLibrary.At<SetLevelFn>(kSetVideoLevel)(state.grabber, value);
}

}  // extern "C"

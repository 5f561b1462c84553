/*
 * Implements the functions that the two SDK libraries hand out and the state behind them.
 * OpenGrabberTable and OpenFrameTable write function pointers into the caller's table; the caller
 * then works through its slots, with grabbers and frames as opaque pointers to SimGrabber and
 * SimFrame. Sim() holds the one Control that these functions share: its faults and video type
 * steer them, while the log and the live counts record what the caller did.
 */
#include "sim/pxc200/pxc200_sim.h"

#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "sim/pxc200/pxc200_sdk.h"

namespace pxc200sim {
namespace {

using namespace pxc200;

struct SimFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// A queued grab, with number and input fixed when it was queued. It points at the frame without
// owning it, so the frame must outlive the wait.
struct Pending {
  SimFrame* frame = nullptr;
  uint32_t number = 0;
  int input = 0;
};

struct SimGrabber {
  int input = 0;
  int status = 0;
  GrabHandle nextHandle = 1;
  std::map<GrabHandle, Pending> pending;
};

template <class... Args>
void Log(const char* what, const Args&... args) {
  std::ostringstream line;
  line << what;
  ((line << ' ' << args), ...);
  Sim().log.push_back(line.str());
}

// A failed grab leaves the frame's pixels as they were and shows only in the status, which the
// next successful one resets.
void Capture(SimGrabber* grabber, const Pending& grab) {
  if (Sim().faults.grabsFail) {
    grabber->status = kGrabFailedBit;
    return;
  }
  grabber->status = 0;
  SimFrame& frame = *grab.frame;
  for (int row = 0; row < frame.height; ++row) {
    for (int column = 0; column < frame.width; ++column) {
      frame.pixels[static_cast<size_t>(row) * frame.width + column] =
          FramePixel(grab.input, grab.number, column, row);
    }
  }
}

Grabber AllocateGrabber(int which) {
  Log("allocate_grabber", which);
  if (Sim().faults.noGrabber) return nullptr;
  ++Sim().liveGrabbers;
  return new SimGrabber;
}
void FreeGrabber(Grabber grabber) {
  Log("free_grabber");
  if (!grabber) return;
  --Sim().liveGrabbers;
  delete static_cast<SimGrabber*>(grabber);
}
int GrabStatus(Grabber grabber) {
  return grabber ? static_cast<SimGrabber*>(grabber)->status : kGrabFailedBit;
}
GrabHandle Grab(Grabber handle, Frame frame, int flags) {
  auto* grabber = static_cast<SimGrabber*>(handle);
  // The number is used up even when the call fails below, so numbers count calls, not pictures.
  const uint32_t number = Sim().nextFrameNumber++;
  Log("grab", flags, number);
  if (!grabber || !frame) return 0;
  const Pending grab{static_cast<SimFrame*>(frame), number, grabber->input};
  if (flags == kGrabAtOnce) {
    Capture(grabber, grab);
    return 0;
  }
  // The picture is not drawn until WaitGrab; a camera change in between does not affect it, since
  // the input is already copied.
  const GrabHandle id = grabber->nextHandle++;
  grabber->pending[id] = grab;
  return id;
}
void WaitGrab(Grabber handle, GrabHandle id) {
  auto* grabber = static_cast<SimGrabber*>(handle);
  Log("wait", id);
  if (!grabber) return;
  const auto found = grabber->pending.find(id);
  // An unknown or already waited-for handle is ignored, and so is the 0 of an immediate grab.
  if (found == grabber->pending.end()) return;
  Capture(grabber, found->second);
  grabber->pending.erase(found);
}
Frame AllocateFrame(int width, int height, int bits) {
  Log("allocate_frame", width, height, bits);
  // The count goes up on every call, failed ones too, so nullFrameAt 2 fails the third call; its
  // default -1 matches none.
  if (Sim().framesAllocated++ == Sim().faults.nullFrameAt || width < 1 || height < 1 || bits != 8)
    return nullptr;
  ++Sim().liveFrames;
  auto* frame = new SimFrame{width, height, {}};
  frame->pixels.assign(static_cast<size_t>(width) * height, 0);
  return frame;
}
int VideoType(Grabber) {
  Log("video_type");
  return Sim().videoType;
}
template <int Slot>
void Geometry(Grabber, int value) {
  // Logs the SDK's byte offset, so setting width A to 768 reads "geometry 100 768".
  Log("geometry", Slot * 4, value);
}
void SetCamera(Grabber grabber, int input, int) {
  Log("camera", input);
  if (grabber) static_cast<SimGrabber*>(grabber)->input = input;
}
void SetContrast(Grabber, int value, int) { Log("contrast", value); }
void SetBrightness(Grabber, int value, int) { Log("brightness", value); }
double SetVideoLevel(Grabber, int value) {
  Log("video_level", value);
  return value / 10.0;
}
void FreeFrame(Frame frame) {
  Log("free_frame");
  if (!frame) return;
  --Sim().liveFrames;
  // Queued grabs into a freed frame would write into freed memory: the grabber's caller must
  // wait for them first. The log shows whether it did.
  delete static_cast<SimFrame*>(frame);
}
void CopyRow(Frame handle, uint8_t* to, int row) {
  const auto* frame = static_cast<const SimFrame*>(handle);
  if (!frame || !to || row < 0 || row >= frame->height) return;
  std::memcpy(to, frame->pixels.data() + static_cast<size_t>(row) * frame->width, frame->width);
}

template <class Function>
void Put(void** table, int slot, Function function) {
  table[slot] = reinterpret_cast<void*>(function);
}

}  // namespace

Control& Sim() {
  static Control control;
  return control;
}

// Objects still allocated are not freed, and releasing them later would take the fresh counts
// below zero.
void Reset() { Sim() = Control{}; }

// Outside the stamp the sum wraps at 256: input 1, number 2, column 10, row 1 gives 30 + 5 + 50 +
// 14 = 99.
uint8_t FramePixel(int input, uint32_t number, int column, int row) {
  if (row == 0 && column < 4) return static_cast<uint8_t>(number >> (8 * column));
  if (row == 0 && column == 4) return static_cast<uint8_t>(input);
  return static_cast<uint8_t>(column * 3 + row * 5 + input * 50 + number * 7);
}

// Inverse of the stamp: bytes 2, 1, 0, 0 give 0x0102 = 258. The row must have at least four
// pixels.
uint32_t StampOf(const uint8_t* topRow) {
  return topRow[0] | static_cast<uint32_t>(topRow[1]) << 8 |
         static_cast<uint32_t>(topRow[2]) << 16 | static_cast<uint32_t>(topRow[3]) << 24;
}

int InputOf(const uint8_t* topRow) { return topRow[4]; }

int OpenGrabberTable(void** table, int bytes) {
  Log("open_library pxc2_NT", bytes);
  if (Sim().faults.grabberOpenFails || bytes < kGrabberTableBytes) return 0;
  // Slot 0 belongs to the caller and is left alone; the others start null, so a slot that is not
  // filled below cannot hold a stale pointer.
  for (int slot = 1; slot < kGrabberSlots; ++slot) table[slot] = nullptr;
  Put(table, kAllocateGrabber, &AllocateGrabber);
  Put(table, kFreeGrabber, &FreeGrabber);
  Put(table, kGrabStatus, &GrabStatus);
  Put(table, kGrab, &Grab);
  Put(table, kWaitGrab, &WaitGrab);
  Put(table, kAllocateFrame, &AllocateFrame);
  Put(table, kVideoType, &VideoType);
  Put(table, kSetWidthA, &Geometry<kSetWidthA>);
  Put(table, kSetHeightA, &Geometry<kSetHeightA>);
  Put(table, kSetWidthB, &Geometry<kSetWidthB>);
  Put(table, kSetHeightB, &Geometry<kSetHeightB>);
  Put(table, kSetLeft, &Geometry<kSetLeft>);
  Put(table, kSetTop, &Geometry<kSetTop>);
  Put(table, kSetCamera, &SetCamera);
  Put(table, kSetContrast, &SetContrast);
  Put(table, kSetBrightness, &SetBrightness);
  Put(table, kSetVideoLevel, &SetVideoLevel);
  const int missing = Sim().faults.missingGrabberSlot;
  // Applied after the slots are filled, or the fault would be overwritten; the test for > 0
  // protects slot 0.
  if (missing > 0 && missing < kGrabberSlots) table[missing] = nullptr;
  ++Sim().openTables;
  return 1;
}

int OpenFrameTable(void** table, int bytes) {
  Log("open_library frame_32", bytes);
  if (Sim().faults.frameOpenFails || bytes < kFrameTableBytes) return 0;
  for (int slot = 1; slot < kFrameSlots; ++slot) table[slot] = nullptr;
  Put(table, kFreeFrame, &FreeFrame);
  Put(table, kCopyRow, &CopyRow);
  ++Sim().openTables;
  return 1;
}

void CloseTable(void**, const char* library) {
  Log("close_library", library);
  --Sim().openTables;
}

}  // namespace pxc200sim

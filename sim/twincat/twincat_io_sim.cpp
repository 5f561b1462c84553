// TCatIODrv.so: the TwinCAT I/O library's nine entries over two 2048-byte process images
// (port 301), with eight simulated drives running a drive program in them. Drive k's block
// lies at byte 256 + 32 k of both images (bytes 0-255 are free for I/O points):
//   output: op code (16-bit) at +0, controlword (16-bit) +2, position preset (32-bit) +4,
//           velocity preset +8, acceleration preset +12, deceleration preset +16;
//   input:  status (16-bit) +0, actual position (32-bit) +4, actual velocity +8,
//           acceleration +12, deceleration +16.
// The program, stepped at each output update: controlword 6 -> ready (status 0x211), 7 or 15
// -> enabled (0x233); 31 (bit 4 rising) while enabled starts the op code's motion: op code 1
// homes (runs to 0, bit 12 when there), op code 2 positions to the preset (bit 12 at once,
// bit 10 when there); 11 stops, bit 5 once stopped. A move advances by a thousandth of the
// velocity preset per update (at least one count). Bits 3 (fault) and 13 are injected: by
// TCatSimInject in the process, or by a test outside it through the panel file named in
// VELOMARCH_TWINCAT_PANEL (lines "<drive> <fault> <abort>", read again at most every 20 ms),
// which also finds the drives' status words and positions in <panel>.state (a line a drive,
// "<status in hexadecimal> <position>", written with each read).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#define TCAT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint16_t kPort = 301;
constexpr int kImageBytes = 2048;
constexpr int kDrives = 8;
constexpr int kFirstBlock = 256;
constexpr int kBlockBytes = 32;
constexpr uint16_t kReady = 0x211;
constexpr uint16_t kEnabled = 0x233;
constexpr uint16_t kAcknowledge = 1 << 12;
constexpr uint16_t kTargetReached = 1 << 10;
constexpr uint16_t kStopped = 1 << 5;
constexpr uint16_t kFault = 1 << 3;
constexpr uint16_t kAbort = 1 << 13;
constexpr uint16_t kHomeOp = 1;
constexpr uint16_t kPositionOp = 2;

template <class T>
T Get(const uint8_t* image, int at) {
  T v;
  std::memcpy(&v, image + at, sizeof v);
  return v;
}
template <class T>
void Put(uint8_t* image, int at, T v) {
  std::memcpy(image + at, &v, sizeof v);
}

struct Drive {
  uint16_t state = 0;  // 0, kReady or kEnabled
  uint16_t flags = 0;  // acknowledge, target reached, stopped
  uint16_t lastControlword = 0;
  bool moving = false, homing = false;
  int32_t position = 0, target = 0, velocity = 0;
  bool fault = false, abort = false;
};

struct Images {
  std::mutex lock;
  std::array<uint8_t, kImageBytes> input{}, output{};
  std::array<Drive, kDrives> drives{};
  bool open = false;
};

Images& State() {
  static Images images;
  return images;
}

void StepDrive(Drive& d, const uint8_t* out) {
  const uint16_t op = Get<uint16_t>(out, 0);
  const uint16_t cw = Get<uint16_t>(out, 2);
  const bool rising = (cw & 0x10) != 0 && (d.lastControlword & 0x10) == 0;
  d.lastControlword = cw;
  switch (cw) {
    case 6:
      d.state = kReady;
      d.moving = false;
      d.flags = 0;
      break;
    case 7:
    case 15:
      if (d.state == kReady || d.state == kEnabled) d.state = kEnabled;
      d.flags &= static_cast<uint16_t>(~kStopped);
      if (d.moving) break;
      if (!d.homing) d.flags &= static_cast<uint16_t>(~kAcknowledge);
      break;
    case 31:
      if (d.state != kEnabled || !rising) break;
      d.flags = 0;
      d.velocity = Get<int32_t>(out, 8);
      d.homing = op == kHomeOp;
      d.target = d.homing ? 0 : Get<int32_t>(out, 4);
      d.moving = op == kHomeOp || op == kPositionOp;
      if (op == kPositionOp) d.flags |= kAcknowledge;
      break;
    case 11:
      d.moving = false;
      d.homing = false;
      d.flags = kStopped;
      break;
    default:
      break;
  }
  if (!d.moving) return;
  const int64_t step = std::max<int64_t>(1, std::abs(int64_t{d.velocity}) / 1000);
  const int64_t left = int64_t{d.target} - d.position;
  d.position = static_cast<int32_t>(d.position + std::clamp<int64_t>(left, -step, step));
  if (d.position != d.target) return;
  d.moving = false;
  d.flags |= d.homing ? kAcknowledge : kTargetReached;
  d.homing = false;
}

void Publish(Images& s) {
  for (int k = 0; k < kDrives; ++k) {
    const Drive& d = s.drives[k];
    uint8_t* in = s.input.data() + kFirstBlock + kBlockBytes * k;
    uint16_t status = static_cast<uint16_t>(d.state | d.flags);
    if (d.fault) status |= kFault;
    if (d.abort) status |= kAbort;
    Put(in, 0, status);
    Put(in, 4, d.position);
    Put(in, 8, d.moving ? d.velocity : 0);
  }
}

// Caller holds the lock.
void ReadPanel(Images& s) {
  static const char* const panel = std::getenv("VELOMARCH_TWINCAT_PANEL");
  if (panel == nullptr) return;
  static std::chrono::steady_clock::time_point next{};
  const auto now = std::chrono::steady_clock::now();
  if (now < next) return;
  next = now + std::chrono::milliseconds(20);
  std::ifstream in(panel);
  int drive = 0, fault = 0, abort = 0;
  while (in >> drive >> fault >> abort) {
    if (drive < 0 || drive >= kDrives) continue;
    s.drives[drive].fault = fault != 0;
    s.drives[drive].abort = abort != 0;
  }
  const std::string state = std::string(panel) + ".state";
  {
    std::ofstream out(state + ".part", std::ios::trunc);
    for (int k = 0; k < kDrives; ++k) {
      const uint8_t* block = s.input.data() + kFirstBlock + kBlockBytes * k;
      out << std::hex << Get<uint16_t>(block, 0) << std::dec << ' ' << Get<int32_t>(block, 4)
          << '\n';
    }
  }
  std::rename((state + ".part").c_str(), state.c_str());
}

int32_t HandOut(uint16_t port, void** image, int32_t size, uint8_t* data) {
  if (port != kPort || image == nullptr || size < 0 || size > kImageBytes) return 1;
  *image = data;
  return 0;
}

}  // namespace

TCAT_EXPORT int32_t TCatIoOpen() {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.open = true;
  return 0;
}
TCAT_EXPORT int32_t TCatIoClose() {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.open = false;
  return 0;
}
TCAT_EXPORT int32_t TCatIoReset() { return 0; }
TCAT_EXPORT int32_t TCatIoGetInputPtr(uint16_t port, void** image, int32_t size) {
  return HandOut(port, image, size, State().input.data());
}
TCAT_EXPORT int32_t TCatIoGetOutputPtr(uint16_t port, void** image, int32_t size) {
  return HandOut(port, image, size, State().output.data());
}
TCAT_EXPORT int32_t TCatIoInputUpdate(uint16_t port) {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (port != kPort) return 1;
  Publish(s);
  return 0;
}
TCAT_EXPORT int32_t TCatIoOutputUpdate(uint16_t port) {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (port != kPort) return 1;
  ReadPanel(s);
  for (int k = 0; k < kDrives; ++k) {
    StepDrive(s.drives[k], s.output.data() + kFirstBlock + kBlockBytes * k);
  }
  return 0;
}
TCAT_EXPORT int32_t TCatIoGetCpuTime(int64_t* time) {
  if (time != nullptr) *time = 0;
  return 0;
}
TCAT_EXPORT int32_t TCatIoGetCpuCounter(int64_t* counter) {
  if (counter != nullptr) *counter = 0;
  return 0;
}

// The tests' side: faults and the abort bit injected, a drive's position and state read.
TCAT_EXPORT void TCatSimClear() {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.input = {};
  s.output = {};
  s.drives = {};
}
TCAT_EXPORT void TCatSimInject(int drive, int fault, int abort) {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (drive < 0 || drive >= kDrives) return;
  s.drives[drive].fault = fault != 0;
  s.drives[drive].abort = abort != 0;
}
TCAT_EXPORT int32_t TCatSimPosition(int drive) {
  Images& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return drive >= 0 && drive < kDrives ? s.drives[drive].position : 0;
}

#pragma once
// What every raw-Ethernet EtherCAT device does with the packet library: list the adapters,
// open the one of the device's address, send a frame synchronously, and run the capture of
// its receive thread, each frame copied into a buffer of its own behind its capture header.
// The execution module's device and Kolvane's both stand on these.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modules/ethercat/records/ec_records.h"
#include "platform/win32/packet_library.h"

namespace ethercat {

inline constexpr int kErrNoAdapterOpen = 1810;
inline constexpr int kErrNothingReceived = 1792;
inline constexpr int kErrSendRefused = 1825;

struct ListedAdapter {
  std::string name;
  std::string description;
};

// The adapters in the library's order, at most `most` of them (later ones are not listed),
// names and descriptions whole. False when the library gives no list.
bool ListPacketAdapters(win32::PacketLibrary& library, std::size_t most,
                        std::vector<ListedAdapter>& adapters);

// Opens, by its whole name, the first of `adapters` on 802.3 whose current address is `mac`
// (6 bytes); every other one it opens is closed again. Null when there is none; otherwise
// `found` (when given) tells which of the list it is.
win32::PacketAdapter* OpenAdapterOfAddress(win32::PacketLibrary& library,
                                           const std::vector<ListedAdapter>& adapters,
                                           const std::uint8_t* mac, std::size_t* found);

// One frame sent synchronously: 0, kErrNoAdapterOpen without an adapter, kErrNoMemory without
// a packet object, kErrSendRefused when the library refuses it.
int SendRawFrame(win32::PacketLibrary& library, win32::PacketAdapter* adapter,
                 const std::uint8_t* frame, std::uint32_t length);

// A received frame: one allocated block, the 20-byte capture header (its header length 20,
// its padding zero) and then the frame bytes; known by the pointer to the frame bytes.
std::uint8_t* CopyCapturedFrame(const win32::CaptureHeader& header, const std::uint8_t* data);
std::uint32_t CapturedLengthOf(const std::uint8_t* frame);
void FreeCapturedFrame(std::uint8_t* frame);

// What wakes a receive thread for stopping: an eventfd the capture's wait polls beside the
// adapter's read event.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  int Descriptor() const { return fd_; }
  void Set();
  void Reset();

 private:
  int fd_;
};

// A read event that wakes this often in a row without a frame is taken for a lost adapter;
// a working one gives a frame between its few idle wakes.
inline constexpr int kFruitlessWakesBeforeLost = 64;

// The receive thread's work on an open adapter: promiscuous, copies from 1 byte, a 512000-byte
// driver buffer, no read time-out, a 256000-byte receive buffer; then `ready`, and until
// `stop` is set or `stopEvent` polls readable every captured frame is copied and handed to
// `queue`, which takes it or answers false (the frame is then freed). Returns 0 once stopped,
// kErrNoAdapterOpen without an adapter, kErrNothingReceived when a setting is refused,
// kErrNoMemory without a packet object; `ready` is not called on those. Once running, a lost
// adapter (no read event, one that hangs up or is no longer valid, a wait that fails, or
// kFruitlessWakesBeforeLost wakes in a row whose receive fails or brings nothing) ends it
// with kErrNoAdapterOpen and one line on stderr.
int RunCapture(win32::PacketLibrary& library, win32::PacketAdapter* adapter,
               const StopEvent& stopEvent, const std::atomic<bool>& stop,
               const std::function<void()>& ready,
               const std::function<bool(std::uint8_t* frame)>& queue);

}  // namespace ethercat

#pragma once
// The line a COP board runs on: frames out, frames in (delivered on any thread, possibly
// inside Send). Two kinds: the in-process hub of the simulated nodes, and SocketCAN.
#include <cstdint>
#include <functional>
#include <memory>

namespace cop {

struct CanFrame {
  uint32_t id = 0;
  uint8_t length = 0;  // a received length above 8 is a broken frame
  uint8_t data[8] = {};
};

class CanPort {
 public:
  using Receiver = std::function<void(const CanFrame&)>;
  virtual ~CanPort() = default;
  virtual bool Send(const CanFrame& frame) = 0;
  // Set before the first Send; frames arrive until the port is destroyed.
  virtual void SetReceiver(Receiver receiver) = 0;
};

// The hub registered under the board number, or null when none is.
std::unique_ptr<CanPort> OpenHubPort(int board);
// SocketCAN interface can<board - 1>; null when the kernel has no AF_CAN or no such link.
std::unique_ptr<CanPort> OpenSocketCanPort(int board);

}  // namespace cop

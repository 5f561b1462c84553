#pragma once
// The device's clockwork: the master side of the open, the 1 ms tick, the cyclic send with
// the frames built from the process image, the status update, and the receive filter that
// routes each returned frame to the image or to the acyclic transport.
#include <cstdint>
#include <functional>
#include <vector>

#include "modules/ethercat/execute/ec_npf_device.h"
#include "modules/ethercat/execute/ec_state_machine.h"

namespace ethercat {

inline constexpr std::uint32_t kErrNotOpened = 0x98110712u;
inline constexpr std::uint32_t kErrNoImage = 0x98110720u;
inline constexpr std::uint32_t kErrCommandOutsideImage = 0x98110706u;

// Status word bits.
inline constexpr std::uint16_t kStatusLinkDown = 0x0001;
inline constexpr std::uint16_t kStatusNotDriven = 0x0020;
inline constexpr std::uint16_t kStatusOpenedClear = 0x0040;
// A cyclic datagram came back short, or not at all, 3 cycles in a row: its slaves' inputs
// are zero until it comes back whole.
inline constexpr std::uint16_t kStatusInputsLost = 0x0002;
inline constexpr int kCyclesToLoss = 3;

// A raw mailbox request: prepared datagrams sent as one frame (first index 0xFF), waited
// for a number of serves, completed by the answer whose first datagram repeats its key.
inline constexpr int kErrRawLength = 1833;
struct EcRawMailboxRequest {
  std::uint16_t wait = 0;    // serves left before it ends with 1817
  std::uint16_t length = 0;  // the datagrams' EtherCAT length
  std::uint32_t tag = 0;
  bool complete = false;
  int result = 0;
  std::uint8_t datagrams[kMaxFrameBytes - 16]{};
};
// malloc'd with its fields set, pushed on the device's raw mailbox queue.
EcRawMailboxRequest* NewRawMailboxRequest(std::uint32_t tag, std::uint16_t wait,
                                          const std::uint8_t* datagrams, std::uint16_t length);

// Microseconds a frame of n bytes takes on the wire at the device's rate.
std::uint32_t WireTime(std::uint32_t bytes, std::uint32_t rate);

class EcExchange {
 public:
  EcExchange(EcDeviceExecute& device, EcRawDevice& raw, EcClock& clock)
      : device_(device), raw_(raw), clock_(clock), machine_(clock) {}

  // The master side of the open: 1, or the error that stopped it.
  std::uint32_t OpenMasterSide();
  std::uint32_t OnTimer();
  int StartIo();
  int GetIoState();
  bool ReceiveFilter(std::uint8_t* data, std::uint32_t length, bool& keep);
  std::uint32_t DrainSendQueue(std::uint32_t budgetUs);
  std::uint32_t BuildAndSendCyclic();

  std::uint32_t ServeRawMailbox();
  // Where a completed raw request's result goes (the synchronous client's raw answer).
  using RawNotify = std::function<void(int result, std::uint32_t tag, const std::uint8_t* data,
                                       std::uint16_t length)>;
  void SetRawNotify(RawNotify notify) { rawNotify_ = std::move(notify); }

  EcStateMachine& Machine() { return machine_; }
  std::uint16_t StatusWord() const;
  std::uint64_t CyclicCountMismatches() const { return countMismatches_; }

 private:
  void SetStatus(std::uint16_t bits, bool on);
  void CopyInputs(const std::uint8_t* frame, std::size_t captured);
  // Each cycle's datagrams with inputs that have not come back whole.
  void CountMisses();

  struct Watch {
    EcCyclicCmdExecute* command = nullptr;
    bool awaited = false;  // sent this cycle, not yet back whole
    int misses = 0;
  };
  std::vector<Watch> watches_;
  RawNotify rawNotify_;
  bool lost_ = false;

  EcDeviceExecute& device_;
  EcRawDevice& raw_;
  EcClock& clock_;
  EcStateMachine machine_;
  std::uint32_t tickTotal_ = 0;
  std::uint64_t countMismatches_ = 0;
};

}  // namespace ethercat

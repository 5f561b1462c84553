#pragma once
// The Realtek RTL8139 Fast Ethernet controller at register level, in port space (base address
// register 0, 256 ports) with its memory-mapped register window (register 1, not modelled).
//
//   0x00 IDR0-5 the station address      0x08 MAR0-7 multicast mask
//   0x10 TSD0-3 transmit status: a write with bit 13 (OWN) clear sends size (bits 0-12) bytes
//        read by DMA at TSAD0-3 (0x20); the chip then sets OWN and TOK (bit 15)
//   0x30 RBSTART the receive ring (16384 bytes + 16; WRAP clear: an entry that reaches the
//        ring's end continues at its start); each entry: 16-bit status (bit 0 ROK), 16-bit
//        length (frame + 4-byte CRC), frame, CRC, 4-aligned
//   0x37 CR: bit 4 reset (clears itself), bit 3 RE, bit 2 TE, bit 0 BUFE (read: ring empty)
//   0x38 CAPR the driver's read pointer - 16     0x3C IMR, 0x3E ISR (write 1 to clear)
//   0x40 TCR, 0x44 RCR     0x50 9346CR: bit 6 reload from the EEPROM (clears itself)
//   0x48 TCTR: counts at 33 MHz of the kernel clock from its last write (any write zeroes it)
//   0x54 TimerInt: when TCTR reaches it (not 0), ISR bit 14 (TimeOut), once until TCTR or
//        TimerInt is written again (the chip's 32-bit counter wraps only after 130 s). The bit
//        is set at that count, whichever access or timer expiry first sees the time.
// The line rises whenever ISR AND IMR turns non-zero. The wire is a callback that takes each
// frame sent (or an AF_PACKET socket on a network interface); Deliver receives a frame into
// the ring (by DMA at RBSTART).
//
// DMA goes through the host's translation table (platform/wdm/dma.h): a buffer that is freed
// while the chip still uses it (the receiver or transmitter enabled on it) is counted as a
// DMA fault, as is a transfer that finds nothing at its address.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm/dpc.h"
#include "platform/wdm/timer.h"
#include "sim/board_base.h"

namespace sim {

class Rtl8139Chip final : public InterruptingBoard {
 public:
  static constexpr uint32_t kPorts = 0x100;
  static constexpr uint32_t kRingBytes = 16384;
  static constexpr uint32_t kCountsPerUs = 33;
  static constexpr uint8_t kDefaultMac[6] = {0x02, 0, 0, 0, 0, 0x01};

  struct Sent {
    int descriptor;
    std::vector<uint8_t> bytes;
  };
  using Wire = std::function<void(const std::vector<uint8_t>& frame)>;

  explicit Rtl8139Chip(const uint8_t mac[6] = kDefaultMac);
  ~Rtl8139Chip() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10EC, 0x8139); }
  std::vector<MemoryWindow> MemoryWindows() override { return {{1, window_.data(), kPorts}}; }
  uint32_t PortCount() const override { return kPorts; }
  int PortBar() const override { return 0; }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;
  void Detach() override;

  // The wire: called with each frame sent, outside the chip's lock (it may Deliver).
  void SetWire(Wire wire);
  // Or a network interface (the private segment's ecm0): an AF_PACKET socket on it takes
  // every frame sent, and a thread delivers every frame it receives. Empty when open, else why
  // not.
  std::string OpenPacketWire(const std::string& interface);
  uint64_t ReceivedCount() const { return received_.load(); }
  // A frame off the wire into the ring; false when not taken (receiver off, no ring, full).
  bool Deliver(const uint8_t* frame, uint32_t length);
  bool Deliver(const std::vector<uint8_t>& frame) { return Deliver(frame.data(), frame.size()); }
  // An entry with this status and length field as the chip would write a bad one.
  bool DeliverEntry(uint16_t status, uint16_t lengthField, const std::vector<uint8_t>& bytes);

  // Faults: the reset and EEPROM bits that never clear, a transmit that never completes.
  void StickReset(bool stick) { stickReset_.store(stick); }
  void StickEepromLoad(bool stick) { stickEeprom_.store(stick); }
  void HoldTransmits(bool hold) { holdTransmits_.store(hold); }

  // The line raised with these ISR bits set, whatever IMR says (another cause, or another
  // device on a shared line); true when a routine claimed it.
  bool RaiseWith(uint16_t isrBits);

  // A test's view of the driver at work: called after each port access (its offset, whether a
  // write), outside the chip's lock, so that a test can move the clock at an exact point.
  using AccessWatch = std::function<void(uint32_t offset, bool write)>;
  void WatchAccesses(AccessWatch watch);

  std::vector<Sent> TakeSent();
  uint64_t TimerInterrupts() const { return timeOuts_.load(); }
  uint64_t SentCount() const { return sentCount_.load(); }
  uint64_t DmaFaults() const { return dmaFaults_.load(); }
  uint8_t Command() const;  // CR
  uint16_t InterruptMask() const;
  uint16_t InterruptStatus() const;
  uint32_t TimerInterval() const;  // TimerInt
  uint32_t TransmitStatus(int descriptor) const;
  uint32_t TransmitAddress(int descriptor) const;
  uint32_t RingAddress() const;
  uint32_t ReceiveConfig() const;
  uint32_t TransmitConfig() const;
  uint32_t TimerCount() const;  // TCTR now
  uint32_t ResetCount() const { return resets_.load(); }
  uint32_t RingWritePointer() const;
  uint32_t RingReadPointer() const;

 private:
  uint32_t Reg32(uint32_t offset) const;
  void SetReg32(uint32_t offset, uint32_t value);
  uint32_t CountsNow() const;  // caller holds mutex_
  void Reset();                // caller holds mutex_
  void ArmTimer();             // caller holds mutex_
  bool CatchUpTimeOut();       // caller holds mutex_; true when it set TimeOut now
  uint8_t ReadLocked(uint32_t offset);
  bool RaiseIfPending();  // not holding mutex_
  void Transmit(int descriptor);
  void OnBufferFreed(uint64_t logical, uint32_t length);
  static void TimerEntry(wdm::KDpc* dpc, void* context, void*, void*);

  mutable std::mutex mutex_;
  std::array<uint8_t, kPorts> regs_{};
  std::array<uint8_t, kPorts> window_{};
  uint16_t isr_ = 0;
  int64_t counterZero_ = 0;  // interrupt time of TCTR's last write
  uint32_t latchedCount_ = 0;
  bool timerArmed_ = false;  // TimeOut not yet set for the TimerInt of the last arming
  uint32_t timerMatch_ = 0;  // that TimerInt
  std::shared_ptr<const AccessWatch> accessWatch_;
  uint32_t rxWrite_ = 0;
  Wire wire_;
  std::vector<Sent> sent_;
  std::atomic<uint64_t> sentCount_{0};
  std::atomic<uint64_t> dmaFaults_{0};
  std::atomic<uint64_t> timeOuts_{0};
  std::atomic<uint32_t> resets_{0};
  std::atomic<bool> stickReset_{false};
  std::atomic<bool> stickEeprom_{false};
  std::atomic<bool> holdTransmits_{false};
  void ClosePacketWire();
  void PacketLoop();

  uint64_t watch_ = 0;
  int packetSocket_ = -1;
  int packetStop_ = -1;
  std::thread packetThread_;
  std::atomic<uint64_t> received_{0};
  wdm::KTimer timer_;
  wdm::KDpc dpc_;
};

}  // namespace sim

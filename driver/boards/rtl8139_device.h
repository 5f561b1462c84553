#pragma once
// RTL8139Device: the Realtek RTL8139 Fast Ethernet card (PCI 10EC:8139), programmed directly
// and used for two things at once: its timer (TCTR/TimerInt, 33 counts a microsecond)
// interrupts once per cycle and paces the whole system, and its port is the wire of the
// driver's own EtherCAT master and of the raw-Ethernet axis modules (the direct network-card
// mode). No frame goes to an operating-system stack: the receive ring is drained once per
// timer interrupt, just before the cycle.
//
// One card per driver: the first unit that finds the bus records free owns the card, the
// EtherCAT slave and drive tables and both module families; other units start as plain
// devices.
//
// Safe forms beyond the card's description:
// - 0x224850 takes 100 to 65535 us (the boards' 16-bit period range); otherwise
//   STATUS_INVALID_PARAMETER and the period stays (0 would storm, large ones overflow x 33).
// - Receive entries longer than 1522 bytes (a full frame with its CRC) count as bad entries,
//   so a frame that wraps always fits the ring's 2000-byte tail.
// - Stop and remove quiet the card (CR, IMR 0, ISR acknowledged) before its DMA buffers go.
// - Close, stop and remove step the bus down while the cycle runs and the card still takes
//   frames (the walk down waits for a received frame); receive processing ends after it.
// - A transmit waits at most 100 us of kernel time for the previous descriptor, then drops
//   and counts its frame without touching the buffer; the reset waits at most 10 ms (then the
//   start fails with 0xC00000C2); a DMA adapter or common buffer that cannot be had fails the
//   start with 0xC000009A after what was had is released.
// - 0x224CA4: a length above 64, or -11 past its 16 or 32 bytes, answers 0xF1/0xF2 with
//   nothing copied; a node below 0 or above 64 too (driver/mailbox.h).
#include <atomic>
#include <cstdint>
#include <memory>

#include "driver/board_frame.h"
#include "driver/ethercat/ec_master_core.h"
#include "platform/wdm/dma.h"

class AxisModuleFamilies;

enum class Rtl8139Code : uint32_t {
  ReadModuleEvents = 0x224844,
  SetCycleTime = 0x224850,
  GetCycleTime = 0x224854,
  ModuleOperation = 0x224C84,
  SetModuleWord = 0x224C88,
  MapSharedArea = 0x224C9C,
  SlaveParameter = 0x224CA4,
  CycleStatusWord = 0x224CE0,
};

inline constexpr uint32_t kCardCountsPerUs = 33;
inline constexpr uint32_t kCardDefaultPeriod = 33000;
inline constexpr uint32_t kCardCycleUsMin = 100;
inline constexpr uint32_t kCardCycleUsMax = 65535;
inline constexpr uint32_t kCardTxBytes = 2048;
inline constexpr uint32_t kCardRingBytes = 16384;
inline constexpr uint32_t kCardRxBytes = kCardRingBytes + 2000;
inline constexpr uint32_t kCardMaxEntry = 1522;  // a full frame with its CRC
inline constexpr uint32_t kCardRxRecords = 128;
inline constexpr uint32_t kCardRxRecordBytes = 2048;
inline constexpr uint32_t kCardDrainLimit = 2048;
inline constexpr int32_t kModuleWatchdogCycles = 1000;
inline constexpr uint32_t kCardTransmitWaitUs = 100;
inline constexpr uint32_t kCardResetWaitUs = 10000;
inline constexpr NTSTATUS kCardResetTimedOut = static_cast<NTSTATUS>(0xC00000C2);
inline constexpr NTSTATUS kCardNoDma = static_cast<NTSTATUS>(0xC000009A);

// The compensation added to the period at each re-arm (the time from the match to it).
int32_t CardTimerCompensation(uint32_t period);

class RTL8139Device final : public BoardFrameDevice {
 public:
  RTL8139Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~RTL8139Device() override;

  bool OwnsCard() const { return master_ != nullptr; }
  uint32_t TimerPeriod() const { return timerPeriod_.load(); }
  bool ReceiveProcessing() const { return receiveProcessing_.load() != 0; }
  uint32_t ModuleExchangeState() const { return moduleState_; }
  uint64_t DroppedTransmits() const { return droppedTransmits_.load(); }
  uint64_t BadEntries() const { return badEntries_.load(); }
  uint64_t Ticks() const { return ticks_; }
  const uint8_t* Mac() const { return carrier_.mac; }
  EcatMasterCore* Master() { return master_.get(); }
  AxisModuleFamilies* Modules() { return modules_; }

  // The card's transmits (frame buffer and length; cut to 2048 bytes). The padded one sends
  // a frame shorter than 60 bytes as 60, filled with 0xFF.
  void CardTransmit(const uint8_t* frame, uint32_t length);
  void CardTransmitPadded(const uint8_t* frame, uint32_t length);

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void DeferredBoardWork() override;
  void SignalBoardEvents() override;
  void FieldBusStep() override;

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  static void TransmitEntry(void* context, const uint8_t* frame, uint32_t length);
  bool OnInterrupt();
  bool DrainReceiveRing();  // false after a bad entry: no cycle in this interrupt
  void TakeFrame(const uint8_t* frame, uint32_t length);
  void RunCycle();
  void ModuleWatchdog();
  void RearmTimer(uint32_t period, int32_t compensation);
  void Transmit(const uint8_t* frame, uint32_t length, bool padded);

  NTSTATUS ProgramCard();
  void QuietCard();
  void FreeDmaBuffers();
  void StopCard();
  void ReleaseBoardResources();
  bool MakeBusRecords();
  void ReleaseBusRecords();

  uint8_t Read8(uint32_t offset) const;
  uint16_t Read16(uint32_t offset) const;
  uint32_t Read32(uint32_t offset) const;
  void Write8(uint32_t offset, uint8_t value) const;
  void Write16(uint32_t offset, uint16_t value) const;
  void Write32(uint32_t offset, uint32_t value) const;

  NTSTATUS CompleteResult(wdm::Irp* irp, const Buffers& b, uint8_t result);
  NTSTATUS HandleCycleTime(wdm::Irp* irp, const Buffers& b, bool set);
  NTSTATUS HandleModuleEvents(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleModuleWord(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleSlaveParameter(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMasterRequest(EcatRequestCode code, wdm::Irp* irp, const Buffers& b);

  MappedRange memory_;
  MappedRange ports_;
  std::atomic<uint32_t> timerPeriod_{kCardDefaultPeriod};
  std::atomic<int32_t> cycleUs_{1000};
  std::atomic<uint32_t> receiveProcessing_{0};
  uint16_t rxOffset_ = 0;
  uint16_t txDescriptor_ = 0xFFFF;
  wdm::DmaAdapter* adapter_ = nullptr;
  const wdm::DmaOperations* dma_ = nullptr;
  uint8_t* txBuffer_ = nullptr;
  uint64_t txLogical_ = 0;
  uint8_t* rxBuffer_ = nullptr;
  uint64_t rxLogical_ = 0;

  // One frame wrapped as the master reads it, then the 128 records it reads them from.
  alignas(8) uint8_t staging_[kCardRxRecordBytes] = {};
  uint8_t* rxRecords_ = nullptr;
  uint16_t rxRecord_ = 0;

  uint32_t moduleState_ = 0;  // 0 idle, 1 an answer came (a request is due), 2 outstanding
  int32_t moduleWatchdog_ = 0;
  std::atomic<uint32_t> moduleInterrupts_{0};
  uint64_t ticks_ = 0;
  uint8_t pacing_[2] = {};
  std::atomic<uint64_t> droppedTransmits_{0};
  std::atomic<uint64_t> badEntries_{0};

  EcatCardCarrier carrier_;
  AxisModuleFamilies* modules_ = nullptr;  // pool, while this unit owns the card
  std::unique_ptr<EcatMasterCore> master_;
  bool ownsBusRecords_ = false;
};

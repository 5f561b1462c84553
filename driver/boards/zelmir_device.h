#pragma once
// ZelmirDevice: the six-channel board (PCI 10E8:4750, an S5933 controller). Each cycle the
// host sends one frame of eight 32-bit words through the controller's FIFO (a command value
// per channel and one data word) and reads the board's reply frame (a feedback value per
// channel and one data word); the board's timer writes incoming mailbox 4 every cycle, whose
// interrupt drives the core. Every board enters itself in DriverState's Zelmir tables at its
// unit; unit 0 connects the interrupt and its cycle works on every board of the table.
//
// Operation registers (ports of base-address register 0, the only window; mandatory):
//   0x00, 0x04 outgoing mailboxes 1, 2   0x10 incoming mailbox 1   0x1C incoming mailbox 4
//   0x20 FIFO   0x34 mailbox status (bits 16-19: incoming mailbox 1 full)
//   0x38 INTCSR (bit 17: incoming-mailbox interrupt, write 1 to clear)
//   0x3C MCSR (bit 2: host-to-board FIFO empty, bit 5: board-to-host FIFO empty)
//
// The exchange rotates over six channel slots; each slot's state picks the frame's kind and
// data word (digital I/O, analog pair, status pair, capture) and what the reply's data word
// means. A frame due while the host FIFO is not empty is dropped; a reply without its data
// word leaves the slot's state and index as they were.
//
// Requests beyond the frame: 0x224480 / 0x224484 read / write a FIFO frame, 0x224488 writes
// operation register index 0-15, 0x22448C reads incoming mailbox index + 1 (index 0-3),
// 0x224490 the interrupt counter. The core entries, the user events, the field-bus counts,
// 0x224C64 and 0x224C90 are the frame's; HEC, the driver signature and 0x224C9C are refused.
#include <atomic>
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "platform/wdm/interrupt.h"

enum class ZelmirCode : uint32_t {
  ReadFifo = 0x224480,
  WriteFifo = 0x224484,
  WriteRegister = 0x224488,
  ReadMailbox = 0x22448C,
  ReadInterruptCounter = 0x224490,
};

inline constexpr uint16_t kZelmirPlcDivider = 40;
inline constexpr uint32_t kZelmirFrameWords = 8;
inline constexpr uint32_t kZelmirCounterWrap = 10000;

class ZelmirDevice final : public BoardFrameDevice {
 public:
  static constexpr int kSlots = 6;

  ZelmirDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~ZelmirDevice() override;

  ZelmirBoardCells& Cells() { return cells_; }
  bool ExchangeRunning() const { return exchangeRunning_.load() != 0; }
  int SlotIndex() const { return slotIndex_; }
  uint32_t SlotState(int slot) const { return slotStates_[slot]; }
  uint32_t CapturedRaw(int channel) const { return capturedRaw_[channel]; }

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void OnOpen() override;
  void OnClose() override;
  void FieldBusStep() override;

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  void Acknowledge(uint32_t intCsr);
  template <class Step>
  void ForEachBoard(Step step);

  void StartBoard();
  void StopBoard();
  void SendBoardCommand();
  void ReadBoardReply();
  void StepSlot(uint32_t data);
  void NextSlot() { slotIndex_ = (slotIndex_ + 1) % kSlots; }
  uint32_t DataWord() const;
  void ClearExchangeCells();
  void ReleaseBoardResources();

  uint32_t ReadRegister(uint32_t offset) const;
  void WriteRegister(uint32_t offset, uint32_t value) const;
  bool HostFifoEmpty() const;
  bool BoardFifoEmpty() const;

  NTSTATUS HandleReadFifo(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleWriteFifo(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleWriteRegister(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleReadMailbox(wdm::Irp* irp, const Buffers& b);

  ZelmirBoardCells cells_;
  MappedRange registers_;
  std::atomic<uint32_t> exchangeRunning_{0};
  int slotIndex_ = 0;
  uint32_t slotStates_[kSlots] = {};
  uint32_t pairLow_[kSlots] = {};
  uint32_t pairHigh_[kSlots] = {};
  uint32_t capturedRaw_[kSlots] = {};
  uint32_t digitalInputsReceived_ = 0;
  uint32_t digitalOutputsToSend_ = 0;
  uint32_t analogToggle_ = 0;
};

#pragma once
// BroddaDevice: the Brodda FPGA board (PCI 1556:2022), master of a network of drive nodes and
// a tick source of the core. Its board window (memory 0, 64 KB) holds the node rings and the
// cyclic areas (brodda_nodes.h). Open maps the window into the caller, resets the nodes and
// maps each present node's parameters 7, 2, 60 (in) and 450 (out) into cyclic slots; close
// disables and unmaps them and stops the tick. Once the period is set (0x224850) the board
// interrupts at period / 100 us steps of its divider; each interrupt polls the channels of
// every Brodda board, ticks the core and polls them again, all inside the core mutex.
//
// Requests beyond the frame (offsets in the request buffer):
//   0x224804  BoardRequestWord := word at +4; selector n (1-32) at +0 clears channel n's first
//             pass, so the next poll takes a new start position
//   0x224810 / 0x224814  read / write the window's 32-bit register at the offset at +0
//   0x224844 / 0x224848  block read / write of the window: offset +0, count +4 (cut to 512),
//             data from +8, in 32-bit steps; inside the window and 4-aligned, else refused
//   0x22484C  answers 0    0x224854  answers the cycle period
//   0x224850  the tick: period (us, 16-bit at +4) of at least 100, else 0xC000000D and the
//             tick stays as it was
//   0x224C60  first word 0: the user address of the window mapping open made; else unchanged
//   0x224C68  maps the window into the caller anew; second word the user address
//   0x224C8C  the word of board (16-bit at +4) that every tick's polling clears
//   0x224C9C  the driver's shared area
// A buffer shorter than its request's record: 0xC000000D, nothing read or written.
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "driver/boards/board_registers.h"
#include "driver/boards/brodda_nodes.h"
#include "platform/wdm/mdl.h"

enum class BroddaCode : uint32_t {
  SetRequestWord = 0x224804,
  ReadRegister = 0x224810,
  WriteRegister = 0x224814,
  ReadBlock = 0x224844,
  WriteBlock = 0x224848,
  ReadCounter = 0x22484C,
  StartTick = 0x224850,
  ReadPeriod = 0x224854,
  MapBoard = 0x224C60,
  MapWindow = 0x224C68,
  ReadBoardWord = 0x224C8C,
  MapSharedArea = 0x224C9C,
};

inline constexpr uint16_t kBroddaPlcDivider = 20;
inline constexpr uint16_t kBroddaLeastPeriodUs = 100;

class BroddaDevice final : public BoardFrameDevice {
 public:
  BroddaDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~BroddaDevice() override;

  BroddaBoardCells& Cells() { return cells_; }
  brodda::BoardChannels& Channels() { return channels_; }
  uint8_t* Window() const { return window_.memory; }
  uint32_t WindowUserAddress() const { return windowMap_.user; }
  uint16_t CyclePeriod() const { return cyclePeriod_; }
  brodda::PollContext PollContextOf();

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void DeferredBoardWork() override;
  void FieldBusStep() override;

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  void ReleaseBoardResources();
  void ClearWindowRegisters();
  void ClearChannels();
  NTSTATUS MapWindow();
  void UnmapWindow();
  void OpenNodes();
  void CloseNodes();
  void StopTick();
  bool TakeTransport();
  void GiveTransport();

  NTSTATUS OtherRequest(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleStartTick(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapBoard(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapWindow(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleBoardWord(wdm::Irp* irp, const Buffers& b);

  uint32_t unit_ = 0;
  bool registered_ = false;
  BroddaBoardCells cells_;
  brodda::BoardChannels channels_;
  MappedRange window_;
  CallerMapping windowMap_;
  uint16_t cyclePeriod_ = 0;
};

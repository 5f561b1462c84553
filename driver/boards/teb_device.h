#pragma once
// DXTebDevice: the ETEL TEB interface board (a PLX PCI 9030 bridge, PCI 10B5:9030), which
// links the machine to ETEL drives. Four ranges from the start's resources, in this order:
// the bridge's local registers (memory 0; INTCSR at 0x4C), a port range (mapped, unused),
// TebWindow1 (memory 1) and TebWindow2 (memory 2, the 16-KB mailbox and status memory of the
// command channel, teb_channel.h). The latest started board's TebWindow2 is the driver's
// TebWindowAddress. The server maps TebWindow2 and the bridge registers through the user
// mappings made at open, loads the firmware itself and then enables the bridge interrupt;
// each interrupt runs every TEB board's pre-tick hook, the core's tick and the post-tick
// hooks, and queues the deferred routine even while the device is stopped (events and the
// field-bus exchange go on without ticks).
//
// Requests beyond the frame (offsets in the request buffer):
//   0x224804  BoardRequestWord := word at +4; selector n > 0 at +0 clears axis n - 1's start
//             flag, so the next running cycle takes its start position again
//   0x224810 / 0x224814  read / write the bridge register at the offset at +0 (value at +4)
//   0x224844 / 0x224848  block read / write of TebWindow2: offset at +0, byte count at +4
//             (cut to 512), data from +8; a write makes a 16-bit write of each 4-byte
//             value's low half. The offset must be 4-aligned and offset + count lie inside
//             the window; else 0xC000000D and nothing touched
//   0x22484C  answers 0;  0x224850 / 0x224854  store / answer SamplePeriod (used for nothing)
//   0x224C60  selector 0: the user address of the bridge mapping; any other: of TebWindow2's
//   0x224C68  maps TebUserBuffer (16 KB) into the caller, a previous mapping unmapped first
//   0x224C8C  the board status word of the TEB board whose table slot is the word at +4
//   0x224C9C  the driver's shared area
// A buffer shorter than its request's record: 0xC000000D, nothing read or written.
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "driver/boards/board_registers.h"
#include "platform/wdm/mdl.h"

enum class TebCode : uint32_t {
  SetRequestWord = 0x224804,
  ReadBridge = 0x224810,
  WriteBridge = 0x224814,
  ReadBlock = 0x224844,
  WriteBlock = 0x224848,
  ReadZero = 0x22484C,
  SetSamplePeriod = 0x224850,
  ReadSamplePeriod = 0x224854,
  MapBoard = 0x224C60,
  MapUserBuffer = 0x224C68,
  ReadBoardStatus = 0x224C8C,
  MapSharedArea = 0x224C9C,
};

inline constexpr uint16_t kTebPlcDivider = 20;
inline constexpr uint32_t kTebBlockMostBytes = 512;
inline constexpr uint32_t kTebUserBufferBytes = 16 * 1024;
inline constexpr uint32_t kTebWindowMapBytes = 16 * 1024;
inline constexpr uint32_t kTebBridgeMapBytes = 4 * 1024;
inline constexpr uint32_t kTebIntCsr = 0x4C;
inline constexpr uint32_t kTebLocalInterrupt = 1u << 2;  // INTCSR: local interrupt 1 active
inline constexpr uint32_t kTebIntCsrArm = 0x43;  // local 1 enabled, active high, PCI enabled

class DXTebDevice final : public BoardFrameDevice {
 public:
  DXTebDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~DXTebDevice() override;

  TebBoardCells& Cells() { return cells_; }
  uint32_t TableSlot() const { return tableSlot_; }
  uint16_t SamplePeriod() const { return samplePeriod_; }
  uint8_t* Window() const { return window2_.memory; }
  uint32_t WindowUserAddress() const { return window2Map_.user; }
  uint32_t BridgeUserAddress() const { return bridgeMap_.user; }
  bool HasUserBuffer() const { return userBuffer_ != nullptr; }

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
  void ClearAxisState();
  void ReleaseBoardResources();
  void UnmapUserBuffer();

  NTSTATUS HandleRequestWord(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleBridge(wdm::Irp* irp, const Buffers& b, bool write);
  NTSTATUS HandleReadBlock(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleWriteBlock(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleSamplePeriod(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapBoard(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapUserBuffer(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleBoardStatus(wdm::Irp* irp, const Buffers& b);

  uint32_t tableSlot_ = 0;
  bool registered_ = false;
  TebBoardCells cells_;
  MappedRange bridge_;
  MappedRange ports_;
  MappedRange window1_;
  MappedRange window2_;
  CallerMapping window2Map_;
  CallerMapping bridgeMap_;
  uint8_t* userBuffer_ = nullptr;
  CallerMapping userBufferMap_;
  uint16_t samplePeriod_ = 0;
  uint32_t startOrder_ = 0;  // while started: the order of its start among the boards
};

#pragma once
// SercosDevice: the SERCOS interface board (PCI 122C:4010). A PCI bridge (memory range 0:
// interrupt control and status at 0x4C, control lines at 0x50) and a 4 KB dual-port window
// (memory range 2) through which the drives' telegrams and service blocks pass. The cycle
// interrupt runs the core's tick; every board enters itself in DriverState's SERCOS tables at
// its unit, and the interrupt of any board runs the per-cycle steps of all of them, in table
// order. The per-drive service scheduler is the one the SERCOS III board shares.
//
// Window (16-bit words, little endian; a the drive address 0-7, a 214-byte stride):
//   166 + 214a  control word (0xE001 enabled), 168 command value (32-bit)
//   200 + 214a  status word (bits 14 and 15: ready), 202 value 1, 206 value 2, 210 telegram
//               word, 212 value 3
//   302 + 214a  command block (15 words)   332 + 214a read/write block (5 words)
//   0xFF6       0xAA55 once per cycle interrupt   0xFFC service status (its read acknowledges)
//   0xFFE       service command: drive mask | 0x200 (command blocks) or | 0x400 (read/write)
#include <atomic>
#include <cstdint>

#include "driver/boards/sercos_board_device.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/mdl.h"

enum class SercosCode : uint32_t {
  ReadBridgeRegister = 0x224810,
  WriteBridgeRegister = 0x224814,
  ReadWindowWords = 0x224844,
  WriteWindowWords = 0x224848,
  ReadValue = 0x22484C,
  SetCycleValue = 0x224850,
  GetCycleValue = 0x224854,
  SetInputBytes = 0x22485C,
  SetOutputBytes = 0x224860,
  WindowAddress = 0x224C60,
  MapBoardBuffer = 0x224C68,
  ReadServiceStatus = 0x224C6C,
  RestartServiceScan = 0x224C70,
  ReadDriveValue = 0x224C94,
  SlaveParameter = 0x224CA4,
};

inline constexpr uint32_t kSercosWindowBytes = 4096;
inline constexpr uint32_t kSercosBoardBufferBytes = 1840;

// The bridge's interrupt control and status bits.
struct SercosBridge {
  static constexpr uint32_t kInterruptControl = 0x4C;
  static constexpr uint32_t kControl = 0x50;
  static constexpr uint32_t kServiceInterrupt = 0x04;
  static constexpr uint32_t kCycleInterrupt = 0x20;
  static constexpr uint32_t kEnable = 0x49;
  static constexpr uint32_t kCyclePulse = 0x100;
};

struct SercosWindow {
  static constexpr uint32_t kStride = 214;
  static constexpr uint32_t kControlWord = 166;
  static constexpr uint32_t kStatusWord = 200;
  static constexpr uint32_t kCommandBlock = 302;
  static constexpr uint32_t kServiceBlock = 332;
  static constexpr uint32_t kCycleAcknowledge = 0xFF6;
  static constexpr uint32_t kServiceStatus = 0xFFC;
  static constexpr uint32_t kServiceCommand = 0xFFE;
  static constexpr uint16_t kCommandBlocks = 0x200;
  static constexpr uint16_t kServiceBlocks = 0x400;
  static constexpr uint16_t kAnswerDone = 0x04;  // in a read/write block's answer status
  static constexpr uint16_t kAnswerFailed = 0x80;
};

class SercosDevice final : public SercosBoardDevice {
 public:
  static constexpr int kDrives = 8;

  SercosDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~SercosDevice() override;

  uint32_t WindowView() const { return ViewUser(); }  // user address of the open's mapping
  const uint8_t* BoardBuffer() const { return boardBuffer_; }

  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void FieldBusStep() override;

 private:
  bool OnInterrupt();
  void Acknowledge(uint32_t interruptControl);
  template <class Step>
  void ForEachBoard(Step step);

  // Per-board steps.
  void RestartServiceScan();
  void ClearDriveArrays();
  void RunServiceChannel();
  void ReadDriveTelegrams();
  void WriteDriveTelegrams();
  void IssueServiceRequest(SercosDriveRecord& record);
  bool CheckServiceAnswer(SercosDriveRecord& record, uint16_t& serviceStatus);
  void MirrorWindow();

  uint32_t Bridge32(uint32_t offset) const;
  void SetBridge32(uint32_t offset, uint32_t value) const;
  uint16_t Bridge16(uint32_t offset) const;
  void SetBridge16(uint32_t offset, uint16_t value) const;
  uint32_t Block(const SercosDriveRecord& record, uint32_t offset) const;

  NTSTATUS HandleReadDriveValue(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapBoardBuffer(wdm::Irp* irp, const Buffers& b);
  void ResetBoard();
  void ReleaseBoardBuffer();
  void ReleaseBoardResources();

  MappedRange bridge_;
  MappedRange ports_;
  MappedRange local_;
  uint8_t* boardBuffer_ = nullptr;
  wdm::Mdl* bufferMdl_ = nullptr;
  uint32_t bufferUser_ = 0;
  uint16_t telegramWord_[kDrives] = {};
  uint32_t telegramValue3_[kDrives] = {};
  // Shared by the interrupt, the DPC and the requests: set and taken whole, so no bit is lost.
  std::atomic<uint16_t> statusForServer_{0};
  std::atomic<uint16_t> statusForDriver_{0};
  std::atomic<uint16_t> pendingCommands_{0};
  std::atomic<uint16_t> pendingServices_{0};
  uint16_t lastCommandWord_ = 0;
  uint16_t cycleValue_ = 0;
};

#pragma once
// SercosIIIDevice: the SERCOS III master board (PCI 104A:4000). The board runs the ring's
// cycle and interrupts once per cycle; every board enters itself in DriverState's SERCOS III
// tables at its unit, and the interrupt of any board runs the per-cycle steps of all of
// them, in table order, around the core's tick: the drives' telegrams in, the service
// channel, the marker and probe sequences, the drive status; after the tick the drive
// commands and the telegrams out. Nothing ticks before request 0x224C70 enables the cycle.
//
// Board memory (the first memory range; 16-bit words, little endian; i record 0-31,
// s drive address i + 1):
//   0x80 + 128i    connection word (3 and 1 alternately), control word, command value
//   0x1082 + 128i  status word (bits 14 and 15: ready), values 1 and 2, word, value 3
//   0x20010        host cycle counter   0x20014 interrupt register (0 acknowledges)
//   0x20038        interrupt status (0x100: a cycle)
//   0x20500 + 16s  command status table: four entries of status word and IDN low word
//   0x40000 + 32s  service request container   0x44000 + 32s  service answer container
//
// The server reads and writes board memory through 0x224844 / 0x224848 (offset, length, at
// most 512 data bytes): an access outside the board memory or the request's buffer is
// refused with STATUS_INVALID_PARAMETER and touches nothing.
#include <atomic>
#include <cstdint>

#include "driver/boards/sercos_board_device.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/mdl.h"

enum class SercosIIICode : uint32_t {
  ReadBoardWords = 0x224844,
  WriteBoardWords = 0x224848,
  ReadValue = 0x22484C,
  SetCycleValue = 0x224850,
  GetCycleValue = 0x224854,
  ReadServiceStatus = 0x224C6C,
  EnableCycle = 0x224C70,
  ReadDriveValue = 0x224C94,
  SlaveParameter = 0x224CA4,
};

inline constexpr uint32_t kSercosIIIPlcDivider = kSercosPlcDivider;
inline constexpr uint32_t kSercosIIIViewBytes = 4096;
inline constexpr uint32_t kSercosIIIMostDataBytes = 512;

// The service container's answer status bits.
struct SercosIIIAnswer {
  static constexpr uint16_t kReadPresent = 0x1;
  static constexpr uint16_t kWritePresent = 0x2;
  static constexpr uint16_t kBusy = 0x40;
  static constexpr uint16_t kAccepted = 0x80;
  static constexpr uint16_t kError = 0x8000;
  static constexpr int kOtherIdn = 4;
};

class SercosIIIDevice final : public SercosBoardDevice {
 public:
  static constexpr int kDrives = SercosBoardCells::kDrives;

  SercosIIIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~SercosIIIDevice() override;

  bool CycleEnabled() const { return cycleEnabled_.load() != 0; }
  uint16_t ConnectionWord() const { return connectionWord_; }
  uint32_t ProcessView() const { return ViewUser(); }  // user address of the view, 0 when none

  // The interrupt routine of every board: true when the interrupt was the board's.
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);

  // The service channel's halves on drive address s (1-32); public for the board's tests.
  int RequestReadSlaveParameter(uint16_t slave, uint32_t idn);
  int RequestWriteSlaveParameter(uint16_t slave, uint32_t idn, const uint8_t* value,
                                 uint16_t length);
  int RequestExecuteSlaveCommand(uint16_t slave, uint32_t idn);
  int ResponseReadSlaveParameter(uint16_t slave, uint32_t idn, uint32_t* out);
  int ResponseWriteSlaveParameter(uint16_t slave, uint32_t idn, uint32_t* out);
  int ReadSlaveCommandStatus(uint16_t slave, uint32_t idn);

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void FieldBusStep() override;

 private:
  struct Container {
    uint16_t words[16];
  };

  bool OnInterrupt();
  template <class Step>
  void ForEachBoard(Step step);

  // Per-board steps.
  void RestartServiceScan();
  void ClearDriveArrays();
  void ReadDriveTelegrams();
  void RunServiceChannel();
  void RunDriveSequences();
  void PrepareDriveCommands();
  void WriteDriveTelegrams();
  void IssueServiceRequest(SercosDriveRecord& record);
  bool CheckServiceAnswer(SercosDriveRecord& record);

  Container ReadAnswer(uint16_t slave) const;
  int WriteRequest(uint16_t slave, const Container& request);

  NTSTATUS HandleReadDriveValue(wdm::Irp* irp, const Buffers& b);
  void ReleaseBoardResources();

  std::atomic<uint8_t> cycleEnabled_{0};
  uint32_t telegramValue1_[kDrives] = {};
  uint32_t telegramValue2_[kDrives] = {};
  uint16_t telegramWord_[kDrives] = {};
  uint32_t telegramValue3_[kDrives] = {};
  uint16_t lastWord_[kDrives] = {};  // telegram word and value 3 as last moved on
  uint32_t lastValue3_[kDrives] = {};
  uint16_t controlWord_[kDrives] = {};  // to send
  uint32_t commandValue_[kDrives] = {};
  uint16_t connectionWord_ = 0;
  uint16_t cycleValue_ = 0;
};

#pragma once
// VemoCavrelDevice: the system's own PCI motion board (vendor 0x5045). The server opens two
// units; unit 0's interrupt services every unit of DriverState's Cavrel table, from the
// highest down, and its service runs the core's tick once per board cycle (phases 0-3).
//
// Window (32-bit words): 0x0008 interrupt word (bit 0 raised, 0 acknowledges); board to host
// 0x2000 status, 0x2008 phase counter, 0x2010 the 624-byte input image; host to board 0x3000
// the host-present marker, 0x3004 status echo, 0x3008 phase echo (unit 0's for every unit),
// 0x300C heartbeat bit, 0x3010 the output image or a transfer packet (cavrel_transfer.h).
//
// A unit ticks nothing and moves no image until the server's configuration and calibration
// block (INVIA_CONF_CALIB_CAVREL) has arrived and gone down in packets. Register requests:
// 0x224830/0x224834 a byte of the unit's own window, 0x22483C/0x224840 256 dwords and
// 0x224844/0x224848 4 dwords of the window of the unit that started last; an offset whose
// access leaves the window is refused with nothing touched. The I/O link's requests
// 0x224460-0x224478 (cavrel_io_link.h) act on the one link record on unit 0's board.
#include <atomic>
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "driver/boards/cavrel_transfer.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/locks.h"

enum class CavrelCode : uint32_t {
  ConfigureAndCalibrate = 0x222068,  // INVIA_CONF_CALIB_CAVREL
  IoLinkMode = 0x224460,
  IoLinkModuleCount = 0x224464,
  IoLinkDescriptors = 0x224468,  // from a 260-byte selection record
  IoLinkStart = 0x22446C,        // result at +4
  IoLinkCycle = 0x224470,        // result at +4
  IoLinkReadInputs = 0x224474,   // into a 260-byte selection record
  IoLinkWriteOutputs = 0x224478,
  ReadByte = 0x224830,
  WriteByte = 0x224834,
  ReadBlock = 0x22483C,
  WriteBlock = 0x224840,
  ReadQuad = 0x224844,
  WriteQuad = 0x224848,
};

// Unit states (StopDeviceFlag).
inline constexpr uint16_t kCavrelConfigured = 0;
inline constexpr uint16_t kCavrelNotConfigured = 1;
inline constexpr uint16_t kCavrelReleased = 99;

inline constexpr uint32_t kCavrelInterruptWord = 0x0008;
inline constexpr uint32_t kCavrelStatus = 0x2000;
inline constexpr uint32_t kCavrelPhase = 0x2008;
inline constexpr uint32_t kCavrelInputImage = 0x2010;
inline constexpr uint32_t kCavrelMarker = 0x3000;
inline constexpr uint32_t kCavrelStatusEcho = 0x3004;
inline constexpr uint32_t kCavrelPhaseEcho = 0x3008;
inline constexpr uint32_t kCavrelHeartbeat = 0x300C;
inline constexpr uint32_t kCavrelOutputImage = 0x3010;
inline constexpr uint32_t kCavrelWindowMinimum = kCavrelOutputImage + kCavrelImageBytes;
inline constexpr uint16_t kCavrelPlcDivider = 60;
inline constexpr uint16_t kCavrelHeartbeatCycles = 200;

class VemoCavrelDevice final : public BoardFrameDevice {
 public:
  static constexpr uint32_t kImageBytes = kCavrelImageBytes;

  VemoCavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~VemoCavrelDevice() override;

  uint8_t* Window() const { return window_.memory; }
  uint16_t UnitState() const { return unitState_.load(); }
  const CavrelUnitRecord& UnitRecord() const { return record_; }
  CavrelUnitImages& Images() { return images_; }
  uint16_t HeartbeatBit() const { return heartbeatBit_; }

  // The interrupt routine of every unit: true when the interrupt was the board's.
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
  bool OnBoardInterrupt();
  void ServiceUnit();  // one unit's part of unit 0's interrupt
  void LinkStep();
  void PacketStep(uint32_t code);
  void SendOutputImage();
  void ArmBoard();
  void ReleaseBoardResources();
  void Unlink();

  uint32_t ReadWord(uint32_t offset) const;
  void WriteWord(uint32_t offset, uint32_t value) const;
  bool Linked() const;

  NTSTATUS HandleConfiguration(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleWindowRequest(wdm::Irp* irp, CavrelCode code, const Buffers& b);
  NTSTATUS HandleIoLinkRequest(wdm::Irp* irp, CavrelCode code, const Buffers& b);

  MappedRange window_;
  std::atomic<uint16_t> unitState_{kCavrelNotConfigured};
  uint32_t phaseNow_ = 1111;
  uint32_t phaseBefore_ = 1111;
  uint16_t cycleStarted_ = 0;
  uint16_t transferToggle_ = 0;
  uint16_t divider_ = 0;
  uint16_t heartbeatCount_ = 0;
  uint16_t heartbeatBit_ = 0;
  wdm::KSpinLock boardLock_;  // the record while a block is taken
  CavrelUnitRecord record_;
  CavrelUnitImages images_;
};

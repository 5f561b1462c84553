#pragma once
// VISACavrelDevice: a Cavrel board installed as a root-enumerated device (VEMOETNFIELD),
// always unit 0. No interrupt, no tick and no driver-protocol requests: its start maps the
// first port range (control byte at offset 4) and the 64 KB window (the start's memory
// resource, else physical 0xD0000) and publishes the window for the core's field-unit
// accessors (VisaCavrelWindow); six requests read at the read block (0xD800) and write at the
// write block (0xD840) of the window.
//
// Offsets: at most 0x10000 (bytes), 0xFFFE (16-bit) or 0xFFFC (32-bit), of which the low 16
// bits count, and block + offset + width inside the window; else 0xC000000D, 0 bytes, nothing
// touched, as for a read whose reply is shorter than its width and for any request while the
// window is not mapped. A control byte whose bit 0 stays set after the start cleared it fails
// the start with 0xC00000C2.
#include <cstdint>

#include "driver/board_devices.h"
#include "driver/board_frame.h"

enum class VisaCavrelCode : uint32_t {
  ReadUchar = 0x224400,
  ReadUshort = 0x224404,
  ReadUlong = 0x224408,
  WriteUchar = 0x22440C,
  WriteUshort = 0x224410,
  WriteUlong = 0x224414,
};

inline constexpr uint32_t kVisaCavrelWindowBytes = 0x10000;
inline constexpr uint64_t kVisaCavrelWindowAddress = 0xD0000;
inline constexpr uint32_t kVisaCavrelReadBlock = 0xD800;
inline constexpr uint32_t kVisaCavrelWriteBlock = 0xD840;
inline constexpr uint32_t kVisaCavrelControlPort = 4;
inline constexpr NTSTATUS kStatusAdapterHardwareError = static_cast<NTSTATUS>(0xC00000C2);

class VISACavrelDevice final : public BoardDevice {
 public:
  VISACavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~VISACavrelDevice() override;

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;

 private:
  void Release();
  NTSTATUS MapWindow(const wdm::ResourceList* resources);

  MappedRange ports_;
  uint8_t* window_ = nullptr;
  bool windowFromResource_ = false;
  MappedRange resourceWindow_;
};

#pragma once
// The board device classes, as far as the driver frame needs them: each creates its named
// device object, registers its board record in its DriverState table at its unit number
// (the record the resolvers mark and point into), serves the common request codes (HEC as
// MOV, the core entries under CoreRequestLock), and takes back out of DriverState what it
// registered when it goes away. Their boards' own work (resources, interrupts, cycles, the
// field buses) is added with the board subsystem.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "driver/board_records.h"
#include "driver/protocol_device.h"
#include "platform/wdm/interrupt.h"

class BoardDevice : public ProtocolDevice {
 public:
  ~BoardDevice() override;
  BoardRecord* Record() const { return record_; }

 protected:
  // The table entry of a unit, or null when the unit is outside the table.
  using TableSlot = BoardRecord** (*)(DriverState& state, uint32_t unit);

  BoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
              const char* className, const char* deviceName, TableSlot slot);

  NTSTATUS OnStartDevice(wdm::Irp* irp) override;  // records the port base, if any
  // Passed down after their trace line.
  NTSTATUS DefaultPower(wdm::Irp* irp) override;
  NTSTATUS SystemControl(wdm::Irp* irp) override;
  // Completes an open or close and traces "<class>::<operation> Status <status>".
  NTSTATUS CompleteWithStatusTrace(wdm::Irp* irp, const char* operation, NTSTATUS status);

 private:
  TableSlot slot_;
  BoardRecord* record_ = nullptr;  // pool block, registered while this device lives
};

// The Hilscher CIF field-bus card, VemoFBDevice: boards/vemo_fb_device.h. The SERCOS III
// board, SercosIIIDevice: boards/sercos3_device.h; the SERCOS board,
// SercosDevice: boards/sercos_device.h.

// The Cavrel motion unit, VemoCavrelDevice: boards/cavrel_device.h.

// The Cavrel register-window device, VISACavrelDevice: boards/visa_cavrel_device.h.

// The MECHATROLINK boards, M_LINKDevice and YaskawaIIDevice: boards/mlink_device.h and
// boards/yaskawa2_device.h.

#define VELOMARCH_TABLE_BOARD(ClassName)                                             \
  class ClassName final : public BoardDevice {                                       \
   public:                                                                           \
    ClassName(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state); \
  };

#undef VELOMARCH_TABLE_BOARD

// A unit's entry in one of DriverState's board tables, or null beyond it.
template <size_t N>
BoardRecord** BoardTableSlot(BoardRecord* (&table)[N], uint32_t unit) {
  return unit < N ? &table[unit] : nullptr;
}

// The constructor of a class that registers its record in a DriverState table.
#define VELOMARCH_TABLE_BOARD_DEFINITION(Base, ClassName, DeviceName, Table)                 \
  ClassName::ClassName(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state) \
      : Base(physicalDevice, unit, state, #ClassName, DeviceName,                            \
             [](DriverState& s, uint32_t u) { return BoardTableSlot(s.Table, u); }) {}
// QuenbyDevice, DigitalIODevice, TarvikDevice and ZelmirDevice: board_frame.h; DXTebDevice:
// boards/teb_device.h; BroddaDevice: boards/brodda_device.h.

// The RTL8139 network card, RTL8139Device: boards/rtl8139_device.h.

/*
 * Chooses and constructs the driver's device object for a newly found physical device. The
 * hardware ID is read into a pool buffer, its first string is matched against an ordered prefix
 * table, and the chosen row supplies the factory, the names and the unit counter. The counter's
 * value is the unit number during construction and moves on after success, so a failed attempt
 * leaves the number free for the next board. An ID that cannot be read or matched leads to the
 * default class.
 */
#include "driver/boards/device_class_choice.h"

#include <cstring>

#include "driver/board_devices.h"
#include "driver/board_frame.h"
#include "driver/boards/brodda_device.h"
#include "driver/boards/cavrel_device.h"
#include "driver/boards/mlink_device.h"
#include "driver/boards/orv2000_devices.h"
#include "driver/boards/rtl8139_device.h"
#include "driver/boards/sercos3_device.h"
#include "driver/boards/sercos_device.h"
#include "driver/boards/tarvik_device.h"
#include "driver/boards/teb_device.h"
#include "driver/boards/vemo_fb_device.h"
#include "driver/boards/visa_cavrel_device.h"
#include "driver/boards/yaskawa2_device.h"
#include "driver/boards/zelmir_device.h"
#include "driver/cycle_devices.h"
#include "driver/driver_utilities.h"
#include "driver/port_board_devices.h"
#include "driver/velomarch_device.h"

namespace {

// Gives the classes one common function type, so that a table row can hold its factory as a plain
// pointer.
template <class Device>
KernelDevice* Make(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state) {
  return NewDevice<Device>(physicalDevice, unit, state);
}

using S = DriverState;

// The search stops at the first match, so a row whose prefix extends another row's prefix has to
// stand above it. Rows that share a device name must also share a counter: after one QuenbyDevice
// as unit 0, a DigitalIODevice becomes unit 1 of ORV2000Device.
const DeviceClassEntry kClassTable[] = {
    {"PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5", "VemoFBDevice", "VemoFBDevice", nullptr,
     &Make<VemoFBDevice>},
    {"VEMOTIME8255", "Timer8255Device", "Timer8255Device", nullptr, &Make<Timer8255Device>},
    {"PCI\\VEN_6666", "TimerPCIDevice", "TimerPCIDevice", nullptr, &Make<TimerPCIDevice>},
    {"PCI\\VEN_5045", "VemoCavrelDevice", "VemoCavrelDevice", &S::CavrelUnitCount,
     &Make<VemoCavrelDevice>},
    {"VEMOETNFIELD", "VISACavrelDevice", "VISACavrelDevice", nullptr, &Make<VISACavrelDevice>},
    {"TIME_MS10000", "VelomarchTimerDevice", "VelomarchTimerDevice", &S::VelomarchUnits,
     &Make<VelomarchTimerDevice>},
    {"TIME_HW", "TimerHWDevice", "TimerHWDevice", &S::VelomarchUnits, &Make<TimerHWDevice>},
    {"PCI\\VEN_10B5&DEV_30C1", "M_LINKDevice", "M_LINKDevice", &S::MLinkUnits, &Make<M_LINKDevice>},
    {"PCI\\VEN_10E8&DEV_4750", "ZelmirDevice", "ZelmirDevice", &S::ZelmirUnits,
     &Make<ZelmirDevice>},
    {"PCI\\VEN_10E8&DEV_5920", "TarvikDevice", "TarvikDevice", &S::TarvikUnits,
     &Make<TarvikDevice>},
    {"PCI\\VEN_10B5&DEV_9950", "QuenbyDevice", "ORV2000Device", &S::Orv2000Units,
     &Make<QuenbyDevice>},
    {"PCI\\VEN_10B5&DEV_9850", "DigitalIODevice", "ORV2000Device", &S::Orv2000Units,
     &Make<DigitalIODevice>},
    {"PCI\\VEN_122C&DEV_4010", "SercosDevice", "SercosDevice", &S::SercosUnits,
     &Make<SercosDevice>},
    {"PCI\\VEN_104A&DEV_4000", "SercosIIIDevice", "SercosIIIDevice", &S::SercosIIIUnits,
     &Make<SercosIIIDevice>},
    {"PCI\\VEN_10B5&DEV_9030", "DXTebDevice", "DXTebDevice", &S::DXTebUnits, &Make<DXTebDevice>},
    {"PCI\\VEN_10B5&DEV_9050", "YaskawaIIDevice", "YaskawaIIDevice", &S::YaskawaUnits,
     &Make<YaskawaIIDevice>},
    {"PCI\\VEN_10EC&DEV_8139", "RTL8139Device", "RTL8139Device", &S::Rtl8139Units,
     &Make<RTL8139Device>},
    {"PCI\\VEN_1556&DEV_2022", "BroddaDevice", "BroddaDevice", &S::BroddaUnits,
     &Make<BroddaDevice>},
};

// Kept out of the table because the search turns each prefix into a string_view, which must not be
// built from a null pointer.
const DeviceClassEntry kDefaultClass = {nullptr, "VelomarchDevice", "VelomarchDevice",
                                        &S::VelomarchUnits, &Make<VelomarchDevice>};

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool BeginsWithNoCase(std::string_view id, std::string_view prefix) {
  // An empty ID fails here for every table row, which is how a failed read ends at the default
  // class.
  if (id.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (UpperAscii(id[i]) != UpperAscii(prefix[i])) return false;
  }
  return true;
}

// Compares the text of the class name, so a row that is renamed must be renamed in the callers
// too.
bool Is(const DeviceClassEntry& entry, const char* className) {
  return std::strcmp(entry.className, className) == 0;
}

// The first ID of a hardware-ID multi-string, never reading past the buffer.
std::string_view FirstId(const char* buffer, uint32_t length) {
  // Without a terminator in the buffer, the whole length counts as the ID.
  const void* end = std::memchr(buffer, 0, length);
  const size_t size =
      end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer) : length;
  return {buffer, size};
}

void CountConstructed(DriverState& state, const DeviceClassEntry& entry) {
  if (entry.counter != nullptr) ++(state.*entry.counter);
  // The two ORV2000 classes share the unit counter, so their separate board totals are kept here.
  if (Is(entry, "QuenbyDevice")) ++state.QuenbyBoards;
  if (Is(entry, "DigitalIODevice")) ++state.DigitalIOBoards;
}

}  // namespace

const DeviceClassEntry& ChooseDeviceClass(std::string_view hardwareId) {
  for (const DeviceClassEntry& entry : kClassTable) {
    if (BeginsWithNoCase(hardwareId, entry.prefix)) return entry;
  }
  return kDefaultClass;
}

wdm::NTSTATUS SelectDeviceClass(wdm::DriverObject* /*driver*/, wdm::DeviceObject* physicalDevice) {
  DriverState* state = DriverStateCell;
  if (state == nullptr) return wdm::STATUS_NO_SUCH_DEVICE;

  uint32_t size = 0;
  // The first call passes no buffer and asks for the size. If the size stays 0, nothing is
  // allocated and the function returns STATUS_INSUFFICIENT_RESOURCES.
  wdm::IoGetDeviceProperty(physicalDevice, wdm::DeviceProperty::HardwareId, 0, nullptr, &size);
  char* ids = size > 0 ? static_cast<char*>(AllocPool(size)) : nullptr;
  if (ids == nullptr) return wdm::STATUS_INSUFFICIENT_RESOURCES;
  uint32_t got = 0;
  const wdm::NTSTATUS read =
      wdm::IoGetDeviceProperty(physicalDevice, wdm::DeviceProperty::HardwareId, size, ids, &got);
  // The view points into the ID buffer, so the buffer must outlive the search. The reported length
  // is capped at the allocated size to keep the scan inside it.
  const std::string_view id =
      wdm::NT_SUCCESS(read) ? FirstId(ids, got < size ? got : size) : std::string_view{};

  const DeviceClassEntry& entry = ChooseDeviceClass(id);
  // Set before construction, and it keeps the new value even if construction fails.
  if (Is(entry, "SercosDevice")) state->SercosKind = 0;
  if (Is(entry, "SercosIIIDevice")) state->SercosKind = 1;
  const uint32_t unit = entry.counter != nullptr ? state->*entry.counter : 0;

  KernelDevice* device = entry.make(physicalDevice, unit, state);
  if (device == nullptr) {
    FreePool(ids);
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  // A device that was allocated can still have failed to construct; it is deleted here, before any
  // counter has moved.
  const wdm::NTSTATUS status = device->ConstructionStatus();
  if (!wdm::NT_SUCCESS(status)) {
    DeleteDevice(device);
    FreePool(ids);
    return status;
  }
  CountConstructed(*state, entry);
  FreePool(ids);
  return status;
}

#pragma once
// The device-class choice (AddDevice): the first hardware ID of a new physical device is
// compared, without regard to case and over each prefix's own length, with eighteen ID
// prefixes in a fixed order; the first match chooses the class, no match the default class
// VelomarchDevice. The order matters where one prefix begins another (the Hilscher card's
// full ID comes before the plain PLX 9050 ID of the Yaskawa board).
//
// Units: classes whose unit is always 0 fail on a second board (its name is taken); the
// others take their class counter's value, which only a successful construction advances.
// QuenbyDevice and DigitalIODevice share one name and counter (ORV2000Device), and so do
// VelomarchDevice, VelomarchTimerDevice and TimerHWDevice.
#include <cstdint>
#include <string_view>

#include "driver/driver_state.h"
#include "platform/wdm/device_object.h"

class KernelDevice;

struct DeviceClassEntry {
  const char* prefix;  // hardware-ID prefix; null for the default class
  const char* className;
  const char* deviceName;          // the name before the unit number
  uint32_t DriverState::*counter;  // null: the unit is always 0
  KernelDevice* (*make)(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
};

// The class for a first hardware ID: a table row, or the default class.
const DeviceClassEntry& ChooseDeviceClass(std::string_view hardwareId);

// AddDevice. STATUS_INSUFFICIENT_RESOURCES when the ID buffer or the device cannot be
// allocated; a failed construction's status otherwise; nothing is left and no counter moves.
wdm::NTSTATUS SelectDeviceClass(wdm::DriverObject* driver, wdm::DeviceObject* physicalDevice);

#pragma once
// The configuration area the kernel master reads: the device object flattened into one
// packed little-endian byte stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/ethercat/records/ec_records.h"

namespace ethercat {

// The area's size for the device; 0 when the device has no master or no process image.
std::size_t ConfigAreaSize(const EcDeviceConf& device);
// Writes the area into out (ConfigAreaSize bytes); returns the bytes written.
std::size_t WriteConfigArea(const EcDeviceConf& device, std::uint8_t* out);

}  // namespace ethercat

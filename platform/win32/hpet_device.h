#pragma once
// The high-precision event timer's driver as this system has it: the service
// "VelomarchHPET" (service_manager.h) makes the device "\\.\VelomarchHPET". Its request
// 0x224850 {int32 interrupt line, int32 cycle value in 0.1 us} starts a timer that sets the
// named event "\BaseNamedObjects\EventoHPET" (the kernel EtherCAT master's pacing) once a
// cycle, at the periodic timer's millisecond resolution (the cycle rounded to whole
// milliseconds, at least 1); a request shorter than 8 bytes or with a cycle not above 0 is
// refused and changes nothing, a second one restarts the timer on its cycle. Stopping the
// service removes the device and ends the timer. The event is set only while it exists (its
// owner made it).
#include <cstdint>

namespace win32 {

inline constexpr std::uint32_t kHpetSetupRequest = 0x224850;
inline constexpr const char* kHpetServiceName = "VelomarchHPET";
inline constexpr const char* kHpetDisplayName = "VelomarchHPET Driver";
inline constexpr const char* kHpetDriverFile = "system32\\drivers\\VelomarchHPET.sys";
inline constexpr const char* kHpetDeviceName = "\\\\.\\VelomarchHPET";
inline constexpr const char* kHpetEventName = "\\BaseNamedObjects\\EventoHPET";

// Registers the service's program (once; later calls do nothing).
void RegisterHpetService();
// The timer's period now, ms (0: not running), for tests.
std::uint32_t HpetPeriodMs();

}  // namespace win32

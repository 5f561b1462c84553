#pragma once
// A small driver for the host's tests, written as a WDM driver is: DriverEntry registers the
// routines; AddDevice reads the hardware IDs, names the device "\Device\SampleDeviceN" with
// the link "\DosDevices\SampleDeviceN" and attaches it; START maps the board's window, ports
// and interrupt; REMOVE undoes all of it. What it sees is recorded in the probe.
//
// Requests (METHOD_BUFFERED):
//   kEcho        copies min(in, out) bytes of the input to the output
//   kLengths     answers the two lengths it was given (8 bytes; shorter output: invalid)
//   kRegister    input {int16 kind, uint32 handle} packed: references the user event
//   kSignal      sets the referenced event
//   kMapArea     input {uint32 op, uint32 size}: op 1 maps size zeroed bytes into the
//                server, op 0xFFFFFFFF releases; output the user address at offset 4
//   kOverclaim   reports more bytes than the output holds
//   kReadPastInput reads one byte past the larger buffer length (ASan must catch it)
//   kStartTimer  arms a periodic-by-DPC timer of 1 ms; kStopTimer stops it
//   kThread      starts a system thread that ends when the device is removed
//   kPeekArea    input {uint32 offset}: the byte of the mapped area there, as the driver sees it
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdm/wdm.h"

namespace wdm::testing {

inline constexpr uint32_t kEcho =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kLengths =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kRegister =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kSignal =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kMapArea =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kOverclaim =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kReadPastInput =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kStartTimer =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kStopTimer =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kThread =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr uint32_t kPeekArea =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline constexpr uint32_t kSampleTag = MakePoolTag("Wdm ");   // ID buffers, areas
inline constexpr uint32_t kGlobalsTag = MakePoolTag("Smpl");  // the driver state

// What the sample driver saw, for the tests (guarded by mutex).
struct SampleProbe {
  std::mutex mutex;
  std::vector<std::string> calls;         // "DriverEntry", "AddDevice PCI\\...", "Create 0", ...
  std::vector<uint32_t> hardwareIdSizes;  // the sizes IoGetDeviceProperty reported
  std::vector<ResourceList> startResources;
  std::vector<uint32_t> pciDeviceIds;  // read from configuration space at start
  std::atomic<int> interrupts{0};
  std::atomic<int> dpcs{0};
  std::atomic<int> timerTicks{0};
  bool leakADevice = false;  // unload leaves its devices
  bool leakPool = false;     // unload leaves the driver state
  bool failDriverEntry = false;

  void Record(std::string call);
  std::vector<std::string> Calls();
  void Reset();
};

SampleProbe& Probe();

NTSTATUS SampleDriverEntry(DriverObject* driver, const std::string& registryPath);
// Frees the driver state that an unload with leakPool left.
void FreeSampleLeftovers();

}  // namespace wdm::testing

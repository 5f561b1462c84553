#pragma once
// The driver host: the framework that loads a driver, brings its devices up from the
// machine's device list and takes everything down again.
//
//   Load:   DriverEntry(driver, registry path)
//           for each device of the list, in order:
//             make its physical device (hardware IDs, board wired up, resources)
//             AddDevice(driver, physical device); clear DO_DEVICE_INITIALIZING
//             START (IRP_MJ_PNP / IRP_MN_START_DEVICE with the resources) to the stack top
//   Unload: for each device, newest first: REMOVE (IRP_MN_REMOVE_DEVICE) to the stack top
//           DriverUnload(driver)
//           then the checks: devices the driver left are deleted, timers and DPCs still
//           queued are dropped, system threads are waited for, boards unwired; each
//           finding is traced and counted in the UnloadReport.
//
// A device whose AddDevice fails, or whose start fails, is traced and left out (a failed
// start is removed again); the others go on. A '-' line's board is made and kept until the
// unload, with no device. A second Load needs an Unload first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdm/device_list.h"
#include "platform/wdm/device_node.h"
#include "platform/wdm/device_object.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/sim_board.h"

namespace wdm {

struct LoadReport {
  NTSTATUS driverEntry = STATUS_SUCCESS;
  size_t devicesAdded = 0;            // AddDevice succeeded
  size_t devicesStarted = 0;          // START succeeded
  size_t equipmentKept = 0;           // '-' lines: boards kept with no device
  std::vector<std::string> failures;  // traced as well
};

struct UnloadReport {
  size_t devicesLeft = 0;     // device objects the driver did not delete
  size_t timersLeft = 0;      // set timers and queued DPCs dropped
  size_t threadsLeft = 0;     // system threads still running after the wait
  size_t interruptsLeft = 0;  // interrupts still connected
  size_t ioMappingsLeft = 0;  // device memory still mapped
  size_t mdlsLeft = 0;        // memory descriptors not freed
  bool Clean() const {
    return devicesLeft == 0 && timersLeft == 0 && threadsLeft == 0 && interruptsLeft == 0 &&
           ioMappingsLeft == 0 && mdlsLeft == 0;
  }
};

class DriverHost {
 public:
  explicit DriverHost(Kernel& kernel, BoardModels models = {});
  ~DriverHost();  // unloads a loaded driver
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Loads the driver with these devices. A driver entry that fails leaves nothing loaded.
  LoadReport Load(PDRIVER_INITIALIZE driverEntry, std::vector<DeviceEntry> devices,
                  const std::string& registryPath =
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velomarch");
  // The same with a device list's text (its errors are traced and join the failures).
  LoadReport LoadWithDeviceList(PDRIVER_INITIALIZE driverEntry, std::string_view deviceList);
  UnloadReport Unload();
  bool IsLoaded() const;

  DriverObject* Driver();  // null when not loaded
  // The devices that were added and started, in arrival order.
  const std::vector<std::unique_ptr<DeviceNode>>& Nodes() const;
  // The board of the n-th device item of the last Load (null without one or out of range).
  SimBoard* BoardOfEntry(size_t index) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wdm

#pragma once
// The driver host running the real Velomarch driver with the simulated board models, on a
// manual kernel clock that the kernel installs as win32::CurrentClock(): the server's Clock
// and the driver's timers run on one time, which only the test moves. As in the program,
// the device list's axis models step after each tick of the core, in the core mutex.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"

namespace sim {
class AxisModelBoard;
class TickFollowingCore;
}  // namespace sim

namespace server_host_testing {

class HostedDriver {
 public:
  HostedDriver();
  ~HostedDriver();  // unloads a loaded driver
  HostedDriver(const HostedDriver&) = delete;
  HostedDriver& operator=(const HostedDriver&) = delete;

  wdm::LoadReport LoadDeviceListFile(const std::string& path);
  wdm::UnloadReport Unload();
  wdm::ManualKernelClock& Clock() { return clock_; }
  wdm::DriverHost& Host() { return *host_; }
  // Raises the first SERCOS III board's drive count to count, as the core's binding of its
  // drives does; false without that board.
  bool BindSercosIIIDrives(int count);
  bool BindSercosDrives(int count);  // the same for the first SERCOS board
  // The status bits of the first SERCOS board's drive (0 ready, 1 home switch), read between
  // two cycles; false without that board.
  static bool SercosDriveStatus(int drive, uint32_t* status);
  // The device list's axis-model boards (empty without an "AxisModels" entry).
  const std::vector<sim::AxisModelBoard*>& AxisModelBoards() const { return axisModels_; }
  // Sets the pulse total a timer device answers for selector 1-6 (a timer-PCI card's
  // counter, which the sample machine has none of); false while no timer device lives.
  static bool SetTimerPulseTotal(int selector, uint32_t total);
  // The timer devices' mailbox write block (index -11 of a mailbox write); false while no
  // timer device lives.
  static bool ReadMailboxWriteBlock(std::vector<uint8_t>* block);
  // The first board of the device list of that model class, or null.
  template <class T>
  T* BoardOf() const {
    for (const auto& node : host_->Nodes()) {
      if (auto* board = dynamic_cast<T*>(node->board.get())) return board;
    }
    return nullptr;
  }
  // Binds a core point as the core's resolver does (in the core mutex); its cell's address.
  static uintptr_t ResolveDriverPoint(uint32_t code);

 private:
  void FollowTicksWithAxisModels();

  wdm::ManualKernelClock clock_;
  std::unique_ptr<wdm::Kernel> kernel_;
  std::unique_ptr<wdm::DriverHost> host_;
  std::vector<sim::AxisModelBoard*> axisModels_;
  std::unique_ptr<sim::TickFollowingCore> following_;
};

}  // namespace server_host_testing

/*
 * Runs the driver in a simulated kernel on a manual clock and keeps the axis models in step with
 * it. The constructor builds the kernel and a host that knows the simulated boards; a load enters
 * the driver, then lays a wrapping core over the one the driver installed, and an unload takes
 * that wrapper off first. The other methods reach straight into the driver's global state, and
 * those that return a bool answer false while the part they need is absent.
 */
#include "server/process/tests/host/hosted_driver.h"

#include <fstream>
#include <iterator>

#include "driver/boards/sercos3_device.h"
#include "driver/cycle_devices.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/entry/axis_model_core.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/io_resolvers.h"
#include "driver/port_boards.h"
#include "driver/real_time_core.h"
#include "sim/axis_model_host.h"
#include "sim/boards.h"

namespace server_host_testing {

namespace {

std::string ReadDeviceList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HostedDriver::HostedDriver() {
  wdm::KernelOptions options;
  options.clock = &clock_;
  kernel_ = std::make_unique<wdm::Kernel>(options);
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  sim::RegisterAxisModels(models);
  host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
}

HostedDriver::~HostedDriver() {
  // The driver has to leave while its kernel still exists, hence unload, then host, then kernel. A
  // host that is not loaded skips the unload.
  if (host_ && host_->IsLoaded()) Unload();
  host_.reset();
  kernel_.reset();
}

wdm::LoadReport HostedDriver::LoadDeviceListFile(const std::string& path) {
  const wdm::LoadReport report =
      host_->LoadWithDeviceList(&VelomarchFrameworkEntry, ReadDeviceList(path));
  FollowTicksWithAxisModels();
  return report;
}

wdm::UnloadReport HostedDriver::Unload() {
  if (following_) {  // the driver's core back first: its unload removes only its own
    InstallRealTimeCore(following_->Inner());
  }
  const wdm::UnloadReport report = host_->Unload();
  // The wrapper is freed only now that it is no longer the installed core. The board pointers are
  // dropped too, because the host's nodes own the boards.
  following_.reset();
  axisModels_.clear();
  return report;
}

// A core that wraps the one the driver installed steps the models after each tick.
void HostedDriver::FollowTicksWithAxisModels() {
  for (const auto& node : host_->Nodes()) {
    if (auto* board = dynamic_cast<sim::AxisModelBoard*>(node->board.get()))
      axisModels_.push_back(board);
  }
  // Without models or a loaded driver the core stays unwrapped and following_ stays null, so
  // Unload() has nothing to put back.
  if (axisModels_.empty() || !host_->IsLoaded()) return;
  following_ =
      std::make_unique<sim::TickFollowingCore>([this] { sim::StepAxisModels(axisModels_); });
  // InstallRealTimeCore hands back the core it replaces, which becomes the inner one. The wrapper
  // is installed for a moment without an inner core, so the clock must stand still during this
  // call.
  following_->SetInner(InstallRealTimeCore(following_.get()));
}

namespace {

bool RaiseDriveCount(SercosBoardCells* cells, int count) {
  if (cells == nullptr) return false;
  // The count is raised but not lowered: with 8 drives bound, a request for 2 leaves 8 and still
  // answers true.
  if (cells->driveCount < count) cells->driveCount = count;
  return true;
}

}  // namespace

bool HostedDriver::BindSercosIIIDrives(int count) {
  return RaiseDriveCount(DriverStateCell != nullptr ? DriverStateCell->SercosIIIBoards[0] : nullptr,
                         count);
}

bool HostedDriver::BindSercosDrives(int count) {
  return RaiseDriveCount(DriverStateCell != nullptr ? DriverStateCell->SercosBoards[0] : nullptr,
                         count);
}

bool HostedDriver::SercosDriveStatus(int drive, uint32_t* status) {
  const SercosBoardCells* cells =
      DriverStateCell != nullptr ? DriverStateCell->SercosBoards[0] : nullptr;
  // The limit is the size of the exchange table, not the number of drives bound. On false, *status
  // is left as it was.
  if (cells == nullptr || drive < 0 || drive >= SercosBoardCells::kDrives) return false;
  wdm::SpinLockGuard core(CoreRequestLock);
  *status = cells->exchange[drive].status;
  return true;
}

bool HostedDriver::SetTimerPulseTotal(int selector, uint32_t total) {
  std::atomic<uint32_t>* cell = TimerCycleDevice::Shared() != nullptr
                                    ? TimerPciTotal(static_cast<uint32_t>(selector))
                                    : nullptr;
  if (cell == nullptr) return false;
  cell->store(total);
  return true;
}

bool HostedDriver::ReadMailboxWriteBlock(std::vector<uint8_t>* block) {
  TimerCycleShared* shared = TimerCycleDevice::Shared();
  if (shared == nullptr) return false;
  MailboxLocalBlocks& mailbox = shared->modules->service;
  wdm::SpinLockGuard guard(mailbox.lock);
  block->assign(std::begin(mailbox.writeBlock), std::end(mailbox.writeBlock));
  return true;
}

uintptr_t HostedDriver::ResolveDriverPoint(uint32_t code) {
  wdm::SpinLockGuard core(CoreRequestLock);
  return ResolveIoPoint(code);
}

}  // namespace server_host_testing

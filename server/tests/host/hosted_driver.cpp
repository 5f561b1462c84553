/*
 * Runs the driver inside a simulated kernel for tests. The constructor builds the kernel on this
 * object's clock, then a host over that kernel and the board models; loading passes the driver's
 * entry point a device list read from disk.
 */
#include "server/tests/host/hosted_driver.h"

#include <fstream>
#include <iterator>

#include "driver/velomarch_driver.h"
#include "sim/boards.h"

namespace server_host_testing {

namespace {

// A file that cannot be opened yields an empty list, not an error.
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
  host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
}

HostedDriver::~HostedDriver() {
  // The host was built on a reference to the kernel, so it goes first.
  host_.reset();
  kernel_.reset();
}

wdm::LoadReport HostedDriver::LoadDeviceListFile(const std::string& path) {
  return host_->LoadWithDeviceList(&VelomarchFrameworkEntry, ReadDeviceList(path));
}

wdm::UnloadReport HostedDriver::Unload() { return host_->Unload(); }

}  // namespace server_host_testing

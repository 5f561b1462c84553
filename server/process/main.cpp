// VelomarchSRV: the automation server. "-RegServer" / "-UnregServer" install and remove its
// bus registration; "-ShowConfiguration" runs the set-up, prints the machine
// configuration of sistema.txt and the driver device it reaches, and ends; without a switch
// it serves clients until the last has gone for 5000 ms.
//
// The program carries the in-process driver host: the Velomarch driver on the simulated
// boards, with the devices of the machine's device list, "devices.txt" in the system folder
// (PathSistema, beside sistema.txt). It starts before the field-bus modules are loaded, so
// that discovery finds the machine's device, and stops once the server has closed the
// driver device. Without the list the driver loads with no device and the server runs in
// its no-device mode.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "driver/entry/axis_model_core.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/real_time_core.h"
#include "platform/wdm/device_list.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "server/process/server_process.h"
#include "server/records/event_log.h"
#include "sim/axis_model_host.h"
#include "sim/boards.h"

namespace {

constexpr const char* kDeviceListFileName = "devices.txt";

std::string ExecutablePath(const char* argv0) {
  char buffer[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  return argv0 != nullptr ? argv0 : "";
}

// The kernel on the system clock and the driver host with the simulated board models; what
// goes wrong is said on stderr, never in the machine's event log.
class ProgramDriverHost {
 public:
  void Start() {
    kernel_ = std::make_unique<wdm::Kernel>();
    wdm::BoardModels models;
    sim::RegisterBoardModels(models);
    sim::RegisterAxisModels(models);
    host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
    // Without a system folder there is no list: never one at the root of the host.
    const std::string folder = SystemFolder();
    const std::string path = folder.empty() ? std::string() : folder + "/" + kDeviceListFileName;
    if (path.empty()) std::fprintf(stderr, "VelomarchSRV: no system folder, no device list\n");
    const wdm::DeviceList list = path.empty() ? wdm::DeviceList{} : wdm::ReadDeviceListFile(path);
    for (const std::string& error : list.errors) {
      std::fprintf(stderr, "VelomarchSRV: %s: %s\n", path.c_str(), error.c_str());
    }
    const wdm::LoadReport report = host_->Load(&VelomarchFrameworkEntry, list.devices);
    for (const std::string& failure : report.failures) {
      std::fprintf(stderr, "VelomarchSRV: driver host: %s\n", failure.c_str());
    }
    FollowTicksWithAxisModels();
  }

  void Stop() {
    if (following_) {  // the driver's core back first: its unload removes only its own
      InstallRealTimeCore(following_->Inner());
    }
    if (host_ && host_->IsLoaded()) {
      const wdm::UnloadReport report = host_->Unload();
      if (!report.Clean()) {
        std::fprintf(
            stderr,
            "VelomarchSRV: driver host: the driver left %zu devices, %zu timers, %zu threads, "
            "%zu interrupts, %zu mappings, %zu descriptors\n",
            report.devicesLeft, report.timersLeft, report.threadsLeft, report.interruptsLeft,
            report.ioMappingsLeft, report.mdlsLeft);
      }
    }
    host_.reset();
    kernel_.reset();
    following_.reset();
    axisModels_.clear();
  }

 private:
  // The device list's axis models step after each tick, in the core mutex, through a core
  // that wraps the one the driver installed.
  void FollowTicksWithAxisModels() {
    for (const auto& node : host_->Nodes()) {
      if (auto* board = dynamic_cast<sim::AxisModelBoard*>(node->board.get()))
        axisModels_.push_back(board);
    }
    if (axisModels_.empty() || !host_->IsLoaded()) return;
    following_ =
        std::make_unique<sim::TickFollowingCore>([this] { sim::StepAxisModels(axisModels_); });
    following_->SetInner(InstallRealTimeCore(following_.get()));
  }

  std::vector<sim::AxisModelBoard*> axisModels_;
  std::unique_ptr<sim::TickFollowingCore> following_;
  std::unique_ptr<wdm::Kernel> kernel_;
  std::unique_ptr<wdm::DriverHost> host_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  ProgramDriverHost driverHost;
  SetDriverHostControl({.start = [&driverHost] { driverHost.Start(); },
                        .stop = [&driverHost] { driverHost.Stop(); }});
  const int code = WinMain(commandLine, ExecutablePath(argc > 0 ? argv[0] : nullptr));
  StopInProcessDriverHost();  // after an early end; nothing when the shutdown stopped it
  SetDriverHostControl({});
  return code;
}

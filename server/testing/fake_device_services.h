#pragma once
// A recording device link for tests: a driver device that answers every request with the
// status and pending words the test scripts, drive modules that the test loads, and an
// emergency stop. Every call lands in one ordered log, so a test sees the order across
// modules, driver and service channel. Installs itself for the test's lifetime.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/devicelink/device_services.h"

namespace server_testing {

struct DeviceCall {
  std::string target;                      // "ETEL", "TwinCAT", "CANopen", "Pellor", "controller",
                                           // "driver", "service", "emergency"
  std::vector<uint8_t> bytes;              // the request as sent (driver, service, modules)
  const CommandRecord* command = nullptr;  // modules: the command given
  int type = 0;                            // modules: the request type
  double value = 0.0;                      // emergency: the value
};

const char* DriveModuleName(DriveModule module);

class FakeDeviceServices final : public DriverLink, public DriveModules, public EmergencyStop {
 public:
  FakeDeviceServices();
  ~FakeDeviceServices() override;

  void LoadModule(DriveModule module);
  // What the driver writes back into every command record.
  void SetDriverAnswer(int16_t status, int16_t pending);

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  bool HasHandlerDrive(DriveModule module) const override;
  int HandlerDrive(DriveModule module, CommandRecord* command, VosDrvCommandRecord* request,
                   int type) override;
  void SendEmergencyCommand(double value) override;

  std::vector<DeviceCall> Calls() const;
  std::vector<std::string> Targets() const;

 private:
  void Record(DeviceCall call);

  mutable std::mutex mutex_;
  std::set<DriveModule> loaded_;
  int16_t status_ = 0;
  int16_t pending_ = 0;
  std::vector<DeviceCall> calls_;
};

}  // namespace server_testing

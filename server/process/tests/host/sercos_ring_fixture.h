#pragma once
// What the tests of the server's SERCOS rings on the driver host share: an axis table of
// SERCOS axes made by the test (the program's restored after), a machine folder, the
// notifier's messages, the real driver with one simulated board opened as the main handle,
// and a recorder of the requests the ring sends through that handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/device.h"
#include "platform/win32/notifier.h"
#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/testing/machine_folder.h"

namespace server_host_testing {

// Forwards every request to the device it wraps and logs its code and input bytes.
class RequestRecorder final : public win32::DeviceEndpoint {
 public:
  struct Request {
    uint32_t code;
    std::vector<uint8_t> in;
  };
  explicit RequestRecorder(win32::HANDLE device) : device_(device) {}
  bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                 uint32_t outLength, uint32_t& returned) override;
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsOf(uint32_t code) const;

 private:
  win32::HANDLE device_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

class SercosRingFixture : public ::testing::Test {
 protected:
  SercosRingFixture();
  ~SercosRingFixture() override;

  // An axis on drive address `drive` of kind `kind` (feedback and command on the same drive).
  void AddAxis(int slot, int16_t number, int32_t kind, int32_t drive, double revolution = 0);
  // Loads a device list of that one line and opens the device as the main handle (through
  // the recorder when asked).
  void LoadBoard(const std::string& line, const std::string& device, bool recorded = false);
  std::vector<std::string> Notices() const;
  static std::vector<uint8_t> Words(std::initializer_list<uint16_t> words);

  server_testing::ScopedMachineFolder machine_;
  HostedDriver host_;
  win32::RecordingNotifier notices_;
  std::shared_ptr<RequestRecorder> recorder_;
  AxisDefinition axes_[4] = {};

 private:
  AxisDefinition* savedAxes_[kAxisTableSlots] = {};
  win32::HANDLE device_ = 0;  // the board's own handle under the recorder
  bool loaded_ = false;
};

}  // namespace server_host_testing

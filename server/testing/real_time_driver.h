#pragma once
// A driver for the real-time tick's tests: answers the all-axes status (-9) with the word
// the test sets, the axis reads (13) by axis name and parameter, the digital input reads
// from a table, and records every request code, every axis read and every forced input.
// Installs itself as the current driver link and emergency stop for its lifetime.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/devicelink/device_services.h"

namespace server_testing {

class RealTimeDriver final : public DriverLink, public EmergencyStop {
 public:
  RealTimeDriver();
  ~RealTimeDriver() override;
  RealTimeDriver(const RealTimeDriver&) = delete;
  RealTimeDriver& operator=(const RealTimeDriver&) = delete;

  uint16_t allAxesStatus = 0;  // the -9 answer's status word
  bool allAxesFails = false;   // the -9 device call fails (status 1000)
  std::map<std::pair<std::string, int>, double> axisValues;  // (name, parameter) -> value
  std::map<int16_t, uint8_t> inputs;                         // point number -> level

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override;
  bool HasMainDevice() const override { return true; }
  void SendEmergencyCommand(double value) override;

  int Count(int16_t code) const;  // driver requests of code
  // The axis reads so far, as "name/parameter".
  std::vector<std::string> AxisReads() const { return axisReads_; }
  std::vector<std::pair<int16_t, int16_t>> Forced() const { return forced_; }
  int Emergencies() const { return emergencies_; }
  void ClearLog();

 private:
  std::vector<int16_t> codes_;
  std::vector<std::string> axisReads_;
  std::vector<std::pair<int16_t, int16_t>> forced_;
  int emergencies_ = 0;
};

}  // namespace server_testing

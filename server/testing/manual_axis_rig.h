#pragma once
// The rig of the manual axis command tests: a driver that records every request byte for
// byte and answers each code as scripted (a position read answers a position), five drive
// module fakes behind the modules' IfDrive entries, and a small machine: axes X (1), Y (2),
// the too-long "ABCDEFGH" (5), the virtual pair A/B (3, 4), spindle S (1, TURN_MAX 3000).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/executive/manual_axis_commands.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"

namespace server_testing {

struct ManualAnswer {
  int16_t status = 0;
  int16_t pending = 0;
};

class ManualDriver final : public DriverLink {
 public:
  ManualDriver();
  ~ManualDriver() override;
  ManualDriver(const ManualDriver&) = delete;
  ManualDriver& operator=(const ManualDriver&) = delete;

  void Answer(int16_t code, ManualAnswer answer);
  // Position reads (code 13) answer this value at offset 23; a read of an axis named here
  // answers that axis's own.
  void Position(double value) { position_ = value; }
  void PositionOf(const std::string& axis, double value);

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  bool HasMainDevice() const override { return true; }

  std::vector<std::vector<uint8_t>> Requests() const;  // every driver request
  std::vector<std::vector<uint8_t>> WithCode(int16_t code) const;
  std::vector<int16_t> Codes() const;
  std::vector<VosDrvServiceRecord> Services() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<int16_t, ManualAnswer> answers_;
  double position_ = 0.0;
  std::map<std::string, double> positions_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<VosDrvServiceRecord> services_;
};

// One offer a module fake saw.
struct ModuleOffer {
  DriveModule module;
  int type;
  int16_t code;
  int16_t count;        // word at 14
  std::string name;     // at 82 (motion requests), 15 (position reads)
  int token = 0;        // the token IfDrive was given (0: a read)
  uint16_t length = 0;  // the record's length word
};

// The five module fakes. A loaded module records its offers; one that takes the requests of a
// type answers its scripted word (and a position read, the position).
class ModuleFakes {
 public:
  ModuleFakes();   // every module unloaded
  ~ModuleFakes();  // the buses reset

  void Load(DriveModule module);
  void LoadAll();
  void Take(DriveModule module, int type, int16_t answer, double position = 0.0);

  std::vector<ModuleOffer> Offers() const;
  std::vector<DriveModule> OfferedModules(int type) const;
  void Clear();
};

template <class T>
T ValueAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size = 8);

class ManualAxisRig : public ::testing::Test {
 protected:
  ManualAxisRig();
  ~ManualAxisRig() override;

  // The commands on a list, in order.
  static std::vector<CommandRecord*> OnList(CommandList* list);
  // Completes everything left on the motion-wait and module lists.
  static void Drain();
  std::string Log() const;
  int LogCount(const std::string& part) const;

  ScopedSystemFolder folder_;
  ScopedSettings settings_;
  ExecutivePoolsEnvironment pools_;
  ManualDriver driver_;
  ModuleFakes modules_;

  AxisDefinition x_{};
  AxisDefinition y_{};
  AxisDefinition long_{};
  VirtualAxisDefinition pair_{};
  SpindleDefinition spindle_{};

 private:
  int16_t savedRunning_ = 0;
};

}  // namespace server_testing

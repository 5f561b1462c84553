#pragma once
// What the real-time tick's tests share: the automation-task environment (pools, language
// fake, manual clock, event log), the real-time driver fake, recording ISO services and
// neighbours, axes and digital inputs of the test's own, and ISO channel commands with
// their records. Everything the tick keeps between ticks starts from its initial state and
// is put back at the end.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/real_time_timer.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/real_time_driver.h"

struct CommandRecord;
struct IsoChannelRecord;

namespace server_testing {

class RecordingNeighbours final : public RealTimeNeighbours {
 public:
  bool HasDriverHandle() override { return driverHandle; }
  bool DriverHandleInvalid() override { return invalidHandle; }
  void SendWatchdog(int32_t value) override { watchdogValues.push_back(value); }
  bool ReadModuleStatus(uint8_t (&reply)[kModuleStatusBytes]) override;
  void PauseBeforeServoOffCheck() override { ++pauses; }
  int32_t ReadDriveRegister64(const AxisDefinition&) override { return driveRegister; }
  void PollTelephonyCommands() override { ++telephonyPolls; }

  bool driverHandle = true;
  bool invalidHandle = false;
  bool statusFails = false;
  std::vector<uint8_t> statusReply = std::vector<uint8_t>(kModuleStatusBytes, 0);
  int statusReads = 0;
  std::vector<int32_t> watchdogValues;
  int pauses = 0;
  int32_t driveRegister = 0;
  int telephonyPolls = 0;
};

class RealTimeEnvironment {
 public:
  RealTimeEnvironment();
  ~RealTimeEnvironment();
  RealTimeEnvironment(const RealTimeEnvironment&) = delete;
  RealTimeEnvironment& operator=(const RealTimeEnvironment&) = delete;

  // Axis at table index: its name, number, machine group (mask 1 << (group - 1)) and error
  // program (empty: none).
  AxisDefinition& AddAxis(int index, const std::string& name, int16_t number, int16_t group,
                          const std::string& errorProgram = "");
  // A virtual pair at table index with its two axis names.
  VirtualAxisDefinition& AddPair(int index, const std::string& abscissa,
                                 const std::string& ordinate);
  // Digital input at slot (point number slot + 1).
  IoPointDefinition& AddInput(int slot);
  // A channel command of owner kind (4, 7, 8) on list with a fresh channel record of that
  // machine-group mask and one head; the record's error program when given.
  CommandRecord* AddChannel(int16_t ownerKind, CommandList* list, uint32_t mask,
                            const std::string& errorProgram = "");
  // The tasks the error programs started: their locals 1-3.
  std::vector<std::array<double, 3>> StartedTasks() const;
  int LogCount(const std::string& part) const;

  AutomationTaskEnvironment tasks;
  RealTimeDriver driver;
  FakeExecutiveServices iso;
  RecordingNeighbours neighbours;

 private:
  FieldbusLoaderSettingsState savedLoader_;
  std::vector<AxisDefinition> axes_ = std::vector<AxisDefinition>(4);
  std::vector<VirtualAxisDefinition> pairs_ = std::vector<VirtualAxisDefinition>(2);
  std::vector<IoPointDefinition> inputs_ = std::vector<IoPointDefinition>(4);
  std::vector<IsoChannelRecord*> drillRecords_;
};

}  // namespace server_testing

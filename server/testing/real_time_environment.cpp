/*
 * Builds the surroundings a tick needs and takes them down again. The constructor resets the
 * tick's global state and installs the recording neighbours; the Add methods then place axes,
 * pairs, inputs and channel commands in the global tables and lists the tick reads. Those tables
 * point into vectors owned by this object, so the destructor empties lists and tables before the
 * members go. StartedTasks and LogCount read back what the tick did.
 */
#include "server/testing/real_time_environment.h"

#include <algorithm>
#include <cstring>

#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/real_time_items.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace server_testing {

namespace {

// Cuts text that is too long and always terminates it: a field of 9 chars keeps at most 8
// characters. Bytes after the terminator are left as they were.
template <size_t N>
void Copy(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Runs both before and after a test, so neither an earlier test's state nor this one's leaks into
// the next.
void ResetTickState() {
  ResetMachineStateWords();
  ResetRealTimeTimerState();
  ResetRealTimeDisplays();
  MachineRunning = 0;
  MachineRunningChanged = 0;
  ActiveCncHead = nullptr;
  for (RealTimeItem& item : RealTimeItems) item = RealTimeItem{};
}

}  // namespace

bool RecordingNeighbours::ReadModuleStatus(uint8_t (&reply)[kModuleStatusBytes]) {
  ++statusReads;
  // The whole scripted reply is copied, so it must not be longer than kModuleStatusBytes. The
  // bytes are written even when the read is reported as failed.
  std::copy(statusReply.begin(), statusReply.end(), reply);
  return !statusFails;
}

// The loader settings are saved in the initializer list, before the body overwrites them with
// defaults.
RealTimeEnvironment::RealTimeEnvironment() : savedLoader_(FieldbusLoaderSettings()) {
  ResetTickState();
  SetRealTimeNeighbours(&neighbours);
  FieldbusLoaderSettings() = FieldbusLoaderSettingsState{};
}

RealTimeEnvironment::~RealTimeEnvironment() {
  {
    win32::Guard guard(ExecutiveLock());
    for (CommandList* list : {CncChannelList, LatheChannelList, DrillChannelList, ProcessStepList,
                              ServiceRequestWaitList, TransmitList}) {
      // Position 1 is read again each time because recycling takes the head off the list; the loop
      // ends when the list is empty.
      while (CommandRecord* command = CommandPool.ListGetAt(list, 1)) {
        RecycleCommand(CommandPool, list, command);
      }
    }
  }
  // Released after the commands that point to them have been recycled.
  for (IsoChannelRecord* record : drillRecords_) ReleaseIsoChannelRecord(record);
  std::fill(std::begin(AxisTable), std::end(AxisTable), nullptr);
  std::fill(std::begin(VirtualAxesTable), std::end(VirtualAxesTable), nullptr);
  std::fill(std::begin(DigitalInputTable), std::end(DigitalInputTable), nullptr);
  FieldbusLoaderSettings() = savedLoader_;
  SetRealTimeNeighbours(nullptr);
  ResetTickState();
}

AxisDefinition& RealTimeEnvironment::AddAxis(int index, const std::string& name, int16_t number,
                                             int16_t group, const std::string& errorProgram) {
  // Throws for an index outside the four slots. The vector never grows, so the pointer put in the
  // table stays valid; adding at the same index again resets the same object.
  AxisDefinition& axis = axes_.at(index);
  axis = AxisDefinition{};
  Copy(axis.name, name);
  axis.number = number;
  axis.machineGroup = group;
  // Group 1 gives bit 0 and group 32 bit 31; group 33 wraps back to bit 0. Zero or a negative
  // group gives an empty mask.
  axis.machineGroupMask = group > 0 ? 1u << ((group - 1) % 32) : 0;
  Copy(axis.taskErrorPp, errorProgram);
  axis.errorTaskSet = errorProgram.empty() ? 0 : 1;
  AxisTable[index] = &axis;
  return axis;
}

VirtualAxisDefinition& RealTimeEnvironment::AddPair(int index, const std::string& abscissa,
                                                    const std::string& ordinate) {
  VirtualAxisDefinition& pair = pairs_.at(index);
  pair = VirtualAxisDefinition{};
  Copy(pair.abscissaName, abscissa);
  Copy(pair.ordinateName, ordinate);
  VirtualAxesTable[index] = &pair;
  return pair;
}

IoPointDefinition& RealTimeEnvironment::AddInput(int slot) {
  IoPointDefinition& point = inputs_.at(slot);
  point = IoPointDefinition{};
  point.number = static_cast<int16_t>(slot + 1);
  DigitalInputTable[slot] = &point;
  return point;
}

CommandRecord* RealTimeEnvironment::AddChannel(int16_t ownerKind, CommandList* list, uint32_t mask,
                                               const std::string& errorProgram) {
  // Held until the command has its record, so no other holder of the lock sees a channel half
  // built.
  win32::Guard guard(ExecutiveLock());
  CommandRecord* command = CommandPool.NewCommand(list);
  command->ownerKind = ownerKind;
  IsoChannelRecord* record = AllocIsoChannelRecord();
  record->machineGroupMask = mask;
  Copy(record->errorProgram.program, errorProgram);
  record->outputActions.firstPoint = -1;
  record->outputActions.secondPoint = -1;
  AddChannelHead(record, command, nullptr, 1);
  switch (ownerKind) {
    case kOwnerCncHead:
      command->cncChannel = record;
      break;
    case kOwnerLatheHead:
      command->latheChannel = record;
      break;
    // Any owner kind other than the CNC and lathe heads is treated as a drill channel.
    default:
      command->drillChannel = record;
      drillRecords_.push_back(record);  // not owned by the command
      break;
  }
  return command;
}

std::vector<std::array<double, 3>> RealTimeEnvironment::StartedTasks() const {
  std::vector<std::array<double, 3>> started;
  win32::Guard guard(ExecutiveLock());
  for (int32_t p = 1; CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, p); ++p) {
    const ExecutionContext* context = task->programContext;
    // Tasks with no context or fewer than three locals are left out, so the result can be shorter
    // than the process list.
    if (context == nullptr || context->localCount < 3) continue;
    started.push_back({context->locals[0], context->locals[1], context->locals[2]});
  }
  return started;
}

int RealTimeEnvironment::LogCount(const std::string& part) const {
  const std::string log = tasks.Log();
  int count = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
  return count;
}

}  // namespace server_testing

#include "server/devicelink/module_callbacks.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kAxisErrorSeverity = -99;
constexpr int16_t kBusErrorSeverity = 99;
constexpr double kEmergencyValue = 10.0;

ModuleCallbackHooks g_hooks;

// ---- done ----

constexpr int32_t kTouchProbeCode = 12;

// The controller's touch probe is read back before the task groups are looked at: it is no
// group move, and completed as one it would lose its positions and its jump.
void FinishReported(CommandRecord* command, bool controller) {
  if (command->cannedCycle != nullptr) {
    g_hooks.StepCannedCycle(command);
  } else if (controller && command->commandCode == kTouchProbeCode && g_hooks.FinishTouchProbe) {
    g_hooks.FinishTouchProbe(command);
  } else if (g_hooks.TaskGroupsInUse()) {
    g_hooks.ReleaseCommandGroups(command);
  } else {
    g_hooks.CompleteCommand(command);
  }
}

// The module is open: a report that arrives after its Close finds nothing to finish.
bool ModuleOpen(CommandList* list) {
  if (list == EtelWaitList) return EtelModule().loaded;
  if (list == TwinCatWaitList) return DriveBusOf(DriveBus::TwinCat).opened;
  if (list == CanOpenWaitList) return DriveBusOf(DriveBus::CanOpenDS).opened;
  if (list == PellorWaitList) return DriveBusOf(DriveBus::Pellor).opened;
  return DriveBusOf(DriveBus::Controller).opened;
}

// The command on the list that holds the token is finished; its token is spent first, so
// a second report of it finds nothing.
void FinishOnWaitList(CommandList* list, int token) {
  if (list == nullptr || token == 0) return;
  win32::Guard guard(ExecutiveLock());
  if (!ModuleOpen(list)) return;
  const bool controller = list == ControllerWaitList;
  for (int32_t position = 1; CommandRecord* record = CommandPool.ListGetAt(list, position);
       ++position) {
    if (record->moduleToken != token) continue;
    record->moduleToken = 0;
    FinishReported(record, controller);
    return;
  }
}

// ---- error ----

struct BusErrorTexts {
  MessageId axisHeadline;  // used when prefix is empty
  MessageId busHeadline;
  std::string_view prefix;  // the bus's own text, when it has no message
  std::string_view busPrefix;
  int16_t axisSeverity;
  int16_t busSeverity;
};

constexpr BusErrorTexts kTwinCatTexts{MessageId::TwinCatAxisError, MessageId::TwinCatError, "", "",
                                      kAxisErrorSeverity,          kBusErrorSeverity};
constexpr BusErrorTexts kCanOpenTexts{
    MessageId::AxisNameLabel, MessageId::AxisNameLabel, "CanOPEN:", "CanOPEN:",
    kAxisErrorSeverity,       kBusErrorSeverity};
constexpr BusErrorTexts kPellorTexts{
    MessageId::AxisNameLabel, MessageId::AxisNameLabel, "Pellor:", "Pellor:",
    kAxisErrorSeverity,       kBusErrorSeverity};
// "Steppe Motor:" is the bus text as the operators know it.
constexpr BusErrorTexts kControllerTexts{MessageId::AxisNameLabel, MessageId::AxisNameLabel,
                                         "Stepper Motor:",         "Steppe Motor:",
                                         kAxisErrorSeverity,       kBusErrorSeverity};
// The ETEL severities are the other way round.
constexpr BusErrorTexts kEtelTexts{MessageId::EtelAxisError, MessageId::EtelBoardError, "", "",
                                   kBusErrorSeverity,        kAxisErrorSeverity};

std::string Headline(MessageId message, std::string_view prefix) {
  return prefix.empty() ? MessageText(message) : std::string(prefix);
}

// The first configured axis of that name whose error task is set, null when none.
const AxisDefinition* AxisWithErrorTask(std::string_view name) {
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis == nullptr) continue;
    if (win32::FieldText(axis->name, sizeof axis->name) != name) continue;
    if (axis->errorTaskSet == 0) continue;
    return axis;
  }
  return nullptr;
}

void ReportError(const BusErrorTexts& texts, const char* axisName, int code) {
  const std::string codeText = std::to_string(code);
  if (axisName == nullptr) {
    LogEvent(Headline(texts.busHeadline, texts.busPrefix) + codeText, texts.busSeverity);
    return;
  }
  // A module's text is bounded before it is used (the axis table's names hold 31).
  const std::string_view name(axisName, strnlen(axisName, sizeof(AxisDefinition::name)));
  LogEvent(Headline(texts.axisHeadline, texts.prefix) + codeText + "\r" +
               MessageText(MessageId::AxisNameLabel) + std::string(name),
           texts.axisSeverity);
  if (const AxisDefinition* axis = AxisWithErrorTask(name)) {
    win32::Guard guard(ExecutiveLock());
    g_hooks.StartAxisErrorTask(*axis, code, axis->number);
  }
}

// Step 1: logged once while AlarmLatched is clear.
void ReportOnce(const BusErrorTexts& texts, const char* axisName, int code) {
  if (AlarmLatched.exchange(1) != 0) return;
  ReportError(texts, axisName, code);
}

// Step 2.
void StopMachine() {
  MachineRunning = 0;
  MachineRunningChanged = 1;
  SendEmergencyCommand(kEmergencyValue);
}

// The ETEL reports wait for the error-display delay after start-up (unsigned 32-bit ticks:
// a tick not later than the start counts as passed, so a wrapped count never hides errors).
bool EtelDelayPassed() {
  const uint32_t now = win32::CurrentClock().TickCount();
  const uint32_t start = StartTickCount();
  const uint32_t end = start + static_cast<uint32_t>(Settings().TimeBeforeSendErrorToGUIMs);
  return now >= end || now <= start;
}

}  // namespace

ModuleCallbackHooks& ModuleCallbackNeighbours() { return g_hooks; }

int IssueModuleToken(CommandRecord* command) {
  static std::atomic<uint32_t> next{0};
  if (command == nullptr) return 0;
  // One command's offers name one group at the module, until its done report spends it.
  if (command->moduleToken != 0) return command->moduleToken;
  int token = 0;
  while (token == 0) token = static_cast<int>(next.fetch_add(1) & 0x7FFFFFFFu);
  command->moduleToken = token;
  return token;
}

void DriveDoneCallbackTwinCat(int token) { FinishOnWaitList(TwinCatWaitList, token); }
void DriveDoneCallbackCanOpen(int token) { FinishOnWaitList(CanOpenWaitList, token); }
void DriveDoneCallbackPellor(int token) { FinishOnWaitList(PellorWaitList, token); }
void DriveDoneCallbackEtel(int token) { FinishOnWaitList(EtelWaitList, token); }
void DriveDoneCallbackController(int token) { FinishOnWaitList(ControllerWaitList, token); }

void DriveErrorCallbackTwinCat(const char* axisName, int code) {
  ReportOnce(kTwinCatTexts, axisName, code);
  StopMachine();
}

void DriveErrorCallbackCanOpen(const char* axisName, int code) {
  ReportOnce(kCanOpenTexts, axisName, code);
}

void DriveErrorCallbackPellor(const char* axisName, int code) {
  ReportOnce(kPellorTexts, axisName, code);
}

void DriveErrorCallbackController(const char* axisName, int code) {
  ReportOnce(kControllerTexts, axisName, code);
}

void DriveErrorCallbackEtel(const char* axisName, int code) {
  if (EtelDelayPassed()) ReportOnce(kEtelTexts, axisName, code);
  StopMachine();
}

DriveDoneCallback DoneCallbackOf(DriveBus bus) {
  switch (bus) {
    case DriveBus::TwinCat:
      return DriveDoneCallbackTwinCat;
    case DriveBus::CanOpenDS:
      return DriveDoneCallbackCanOpen;
    case DriveBus::Pellor:
      return DriveDoneCallbackPellor;
    case DriveBus::Controller:
      return DriveDoneCallbackController;
  }
  return nullptr;
}

DriveErrorCallback ErrorCallbackOf(DriveBus bus) {
  switch (bus) {
    case DriveBus::TwinCat:
      return DriveErrorCallbackTwinCat;
    case DriveBus::CanOpenDS:
      return DriveErrorCallbackCanOpen;
    case DriveBus::Pellor:
      return DriveErrorCallbackPellor;
    case DriveBus::Controller:
      return DriveErrorCallbackController;
  }
  return nullptr;
}

#include "server/executive/service_signal_thread.h"

#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/handle_release.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

static_assert(sizeof(VosDrvServiceRecord) <= sizeof(ArgumentRecord{}.data));

void EnterFailureState(ServiceSignalControl& control) {
  control.runFlag = 0;
  control.threadHandle = false;
}

// No driver handle at all: nothing will ever answer, so waiting commands complete.
bool NoDeviceToAsk() {
  return &CurrentDriverLink() == static_cast<DriverLink*>(&DeviceLink()) && NoDriverDevice();
}

// The error of an answer: logged with the code as severity; the command ends instead of
// returning to its task.
void ReportServiceError(CommandRecord* command, int16_t error) {
  std::string text = MessageText(MessageId::TmmWaitError) + std::to_string(error);
  (void)AppendCommandLocation(text, command);
  command->returnList = nullptr;
  ReleaseCommandHandle(command);
  LogEvent(text, error);
}

void SendRegistration(EventKind kind, win32::HANDLE event) {
  VosDrvEventRegistration registration{};
  registration.kind = static_cast<int16_t>(kind);
  registration.event = event;
  (void)CurrentDriverLink().SendEventRegistration(&registration);
}

}  // namespace

void ReadServiceRecord(const ArgumentRecord& argument, VosDrvServiceRecord* record) {
  std::memcpy(record, argument.data, sizeof *record);
}

void WriteServiceRecord(ArgumentRecord& argument, const VosDrvServiceRecord& record) {
  std::memcpy(argument.data, &record, sizeof record);
}

void HandleServiceSignal(CommandRecord* command) {
  if (command == nullptr) return;
  if (NoDeviceToAsk()) {
    CompleteCommand(command);
    return;
  }
  if (command->commandCode != kServiceWaitCode || command->requestArgument == nullptr) return;
  VosDrvServiceRecord record{};
  ReadServiceRecord(*command->requestArgument, &record);
  record.operation = static_cast<int16_t>(ServiceOperation::FetchAnswer);
  // A request the driver never saw must not read as answered.
  record.answerFlag = 0;
  record.result = 0;
  SendServiceCommand(&record);
  WriteServiceRecord(*command->requestArgument, record);
  if (record.answerFlag == 0) return;  // the next service signal asks again
  if (record.result != 0) ReportServiceError(command, record.result);
  CompleteCommand(command);
}

void WalkServiceWaitList() {
  win32::Guard guard(ExecutiveLock());
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(ServiceWaitList, position)) {
    HandleServiceSignal(command);
    if (command->owner == ServiceWaitList) ++position;
  }
}

int ServiceSignalThread(ServiceSignalControl& control) {
  const win32::HANDLE event = win32::CreateEvent(false, false, kServiceEventName);
  if (event == 0) {
    EnterFailureState(control);
    return 1;
  }
  SendRegistration(EventKind::Service, event);
  control.event = event;
  while (control.runFlag.load() != 0) {
    // A handle that cannot be waited on would spin: the thread ends as on a stop.
    if (win32::WaitForSingleObject(event, win32::kInfinite) != win32::WaitResult::Object0) break;
    if (control.runFlag.load() == 0 || control.state.load() == kSignalThreadStopState) continue;
    WalkServiceWaitList();
    ++control.passes;
  }
  if (!NoDeviceToAsk()) SendRegistration(EventKind::Release, 0);
  control.event = 0;
  win32::CloseHandle(event);
  return 1;
}

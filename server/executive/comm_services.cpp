#include "server/executive/comm_services.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"

namespace {

constexpr int kServiceCount = 3;

std::array<CommandList*, kServiceCount> g_lists{};
win32::Event& StandInEvent() {
  static win32::Event event{false, false};
  return event;
}
std::atomic<bool> g_running{false};
std::thread g_standIn;

bool SwitchOn(CommService service) {
  const CommServiceSwitchValues& s = CommServiceSwitches();
  switch (service) {
    case CommService::Gsm:
      return s.GSM_GPRS_EMail != 0;
    case CommService::Telephony:
      return s.TELEFONO != 0;
    case CommService::X10:
      return s.X10 != 0;
  }
  return false;
}

// The result variable of a request: 'L' n a local of the command's context, 'G' n a
// global; anything else, or out of range, is not written.
void StoreResult(CommandRecord& command, char kind, int32_t index, double value) {
  if (kind == 'L') {
    ExecutionContext* context = command.programContext;
    if (context != nullptr && context->locals != nullptr && index >= 1 &&
        index <= context->localCount) {
      context->locals[index - 1] = value;
    }
  } else if (kind == 'G' && index >= 1 && index <= kHighestGlobalVariable) {
    GlobalVariables[index] = value;
  }
}

// The request's result reference.
bool ResultOf(const CommandRecord& command, size_t service, ServiceVariable32* result) {
  if (command.requestArgument == nullptr) return false;
  const uint8_t* data = command.requestArgument->data;
  switch (static_cast<CommService>(service)) {
    case CommService::Gsm:
      std::memcpy(result, data + offsetof(GsmRequest, r2), sizeof *result);
      return true;
    case CommService::Telephony:
      std::memcpy(result, data + offsetof(TelephoneRequest, r2), sizeof *result);
      return true;
    case CommService::X10:
      std::memcpy(result, data + offsetof(X10Request, result), sizeof *result);
      return true;
  }
  return false;
}

void StandInLoop() {
  while (g_running.load()) {
    (void)StandInEvent().Wait(win32::kInfinite);
    if (!g_running.load()) break;
    RunCommServiceStandInPass();
  }
}

}  // namespace

CommandList* CommServiceList(CommService service) { return g_lists[static_cast<size_t>(service)]; }

void SignalCommService(CommService /*service*/) { StandInEvent().Set(); }

void RunCommServiceStandInPass() {
  win32::Guard guard(ExecutiveLock());
  for (size_t service = 0; service < g_lists.size(); ++service) {
    CommandList* list = g_lists[service];
    if (list == nullptr) continue;
    int32_t position = 1;
    while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
      ServiceVariable32 result{};
      if (ResultOf(*command, service, &result)) {
        StoreResult(*command, result.kind, result.index, kServiceNotSetUp);
      }
      CompleteCommand(command);
      if (command->owner == list) ++position;
    }
  }
}

void StartCommServices(bool standIn) {
  StopCommServices();
  bool any = false;
  {
    win32::Guard guard(ExecutiveLock());
    for (size_t service = 0; service < g_lists.size(); ++service) {
      if (!SwitchOn(static_cast<CommService>(service))) continue;
      g_lists[service] = CommandPool.CreatePoolList();
      any = any || g_lists[service] != nullptr;
    }
  }
  if (!any || !standIn) return;
  g_running.store(true);
  g_standIn = std::thread(&StandInLoop);
}

void StopCommServices() {
  if (g_standIn.joinable()) {
    g_running.store(false);
    StandInEvent().Set();
    g_standIn.join();
  }
  RunCommServiceStandInPass();
  win32::Guard guard(ExecutiveLock());
  for (CommandList*& list : g_lists) {
    if (list != nullptr) CommandPool.DeleteCommandList(list);
    list = nullptr;
  }
}

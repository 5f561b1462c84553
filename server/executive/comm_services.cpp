#include "server/executive/comm_services.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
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

constexpr int16_t kReferenceReportSeverity = 0;

// The request's code as its record names it ("SMS "), for the log.
std::string RequestCode(const CommandRecord& command) {
  if (command.requestArgument == nullptr) return "?";
  std::string code(reinterpret_cast<const char*>(command.requestArgument->data), 4);
  for (char& c : code) {
    if (c < ' ' || c > '~') c = '?';
  }
  while (!code.empty() && code.back() == ' ') code.pop_back();
  return code;
}

template <class Request>
Request RequestOf(const CommandRecord& command) {
  Request request{};
  std::memcpy(&request, command.requestArgument->data, sizeof request);
  return request;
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

bool ServiceResultWriter::Store(char kind, int32_t index, double value) {
  if (kind == 0) return true;  // no variable named
  if (kind == 'L') {
    ExecutionContext* context = command_.programContext;
    if (context != nullptr && context->locals != nullptr && index >= 1 &&
        index <= context->localCount) {
      context->locals[index - 1] = value;
      return true;
    }
  } else if (kind == 'G' && index >= 1 && index <= kHighestGlobalVariable) {
    GlobalVariables[index] = value;
    return true;
  }
  if (!logged_) {
    logged_ = true;
    const char shown = kind >= ' ' && kind <= '~' ? kind : '?';
    LogEvent("Richiesta " + RequestCode(command_) + ": variabile " + std::string(1, shown) +
                 std::to_string(index) + " fuori dai limiti, non scritta",
             kReferenceReportSeverity);
  }
  return false;
}

void CompleteWithoutDevice(CommandRecord& command, CommService service) {
  if (command.requestArgument != nullptr) {
    ServiceResultWriter writer(command);
    switch (service) {
      case CommService::Gsm: {
        const auto request = RequestOf<GsmRequest>(command);
        (void)writer.Store(request.r2, kServiceNotSetUp);
        (void)writer.Store(request.r1, 0.0);
        break;
      }
      case CommService::Telephony: {
        const auto request = RequestOf<TelephoneRequest>(command);
        (void)writer.Store(request.r2, kServiceNotSetUp);
        (void)writer.Store(request.r1, 0.0);
        break;
      }
      case CommService::X10: {
        const auto request = RequestOf<X10Request>(command);
        (void)writer.Store(request.result, kServiceNotSetUp);
        (void)writer.Store(request.v1, 0.0);
        break;
      }
    }
  }
  CompleteCommand(&command);
}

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
        ServiceResultWriter(*command).Store(result, kServiceNotSetUp);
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

// The telephony service's requests on the line of telephony_line.h, run by its thread under
// ExecutiveLock; the calls that block (placing a call, reopening the line, playing a message,
// hanging up, the pause before listening again) run with the lock released, and a request
// taken off the list meanwhile (a task stop, the shutdown) is not written afterwards.
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/comm_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/telephony_line.h"

namespace {

constexpr size_t kMaxDialledDigits = 15;  // E.164
constexpr uint32_t kListenAgainMs = 1000;

TelephoneRequest Load(const CommandRecord& command) {
  TelephoneRequest r{};
  std::memcpy(&r, command.requestArgument->data, sizeof r);
  return r;
}
void SetStep(CommandRecord& command, int16_t step) {
  std::memcpy(command.requestArgument->data + offsetof(TelephoneRequest, progress), &step,
              sizeof step);
}

bool Is(const TelephoneRequest& r, const char* code) { return std::memcmp(r.code, code, 4) == 0; }

// The result (and the second variable when given) written, the command completed.
void Finish(CommandRecord& command, const TelephoneRequest& r, double result) {
  ServiceResultWriter writer(command);
  (void)writer.Store(r.r2, result);
  CompleteCommand(&command);
}
void FinishWithValue(CommandRecord& command, const TelephoneRequest& r, double value) {
  ServiceResultWriter writer(command);
  (void)writer.Store(r.r1, value);
  (void)writer.Store(r.r2, 0.0);
  CompleteCommand(&command);
}

bool StillHere(const CommandRecord* command) {
  return StillQueued(CommService::Telephony, command) && TelephonyLine() != nullptr;
}

// The number's digits from the double, empty when it has more than 15 (a call to a number cut
// to 32 bits would reach someone else).
std::string Dialled(double number) {
  char digits[64];
  const int n = std::snprintf(digits, sizeof digits, "%.0f", number);
  if (n <= 0 || static_cast<size_t>(n) > kMaxDialledDigits) return "";
  return digits;
}

void Pause(uint32_t ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  win32::Clock& clock = win32::CurrentClock();
  (void)clock.WaitUntil(cv, lock, clock.MonotonicMs() + ms, [] { return false; });
}

// GTL: the value the digits give in the mode, and how many digits it takes; false while it
// must wait.
bool TakeDigits(const CTelephonyLine& line, int32_t mode, double* value, int* taken) {
  if (line.digitCount <= 0) return false;
  const char first = line.digits[0];
  switch (mode) {
    case 0:
      *value = static_cast<unsigned char>(first);
      *taken = 1;
      return true;
    case 1:
      *value = first >= '0' && first <= '9' ? first - '0'
               : first == '#'               ? 11
               : first == '*'               ? 12
                                            : 13;
      *taken = 1;
      return true;
    case 2: {
      const char* end = std::strpbrk(line.digits, "*#");
      if (end == nullptr) return false;
      const int before = static_cast<int>(end - line.digits);
      *value = before == 0 ? 0.0 : std::strtod(std::string(line.digits, before).c_str(), nullptr);
      *taken = before + 1;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int16_t RunTelephonyCommand(CommandRecord* command) {
  if (command->commandCode != kMailOrTelephoneServiceCode) return 0;
  CTelephonyLine* line = TelephonyLine();
  if (line == nullptr || command->requestArgument == nullptr) {
    CompleteWithoutDevice(*command, CommService::Telephony);
    return 0;
  }
  const TelephoneRequest r = Load(*command);
  if (Is(r, "CTL ")) {
    if (r.progress == 0) {
      if (line->lineState != 0) {
        Finish(*command, r, -2.0);
        return 0;
      }
      const std::string number = Dialled(r.phoneNumber);
      if (number.empty()) {
        Finish(*command, r, -1.0);
        return 0;
      }
      line->callKind = 2;
      line->ClearDigits();
      SetStep(*command, 1);
      {
        ExecutiveUnlocked released;
        (void)MakeTelephoneCall(number.c_str());
      }
      return 0;
    }
    if (line->lineState == 2) Finish(*command, r, 0.0);
    return 0;
  }
  if (Is(r, "WTL ")) {
    if (r.progress == 0) {
      if (line->lineState != 0) {
        Finish(*command, r, -2.0);
        return 0;
      }
      line->listen = 1;
      line->callKind = 1;
      line->ClearDigits();
      SetStep(*command, 1);
      {
        ExecutiveUnlocked released;
        (void)ReopenLineForIncoming();
      }
      return 0;
    }
    if (line->lineState == 1) {
      line->ClearDigits();
      Finish(*command, r, 0.0);
    }
    return 0;
  }
  if (Is(r, "GTL ")) {
    if (line->lineState == 0) {
      Finish(*command, r, -1.0);
      return 0;
    }
    double value = 0.0;
    int taken = 0;
    if (!TakeDigits(*line, r.mode, &value, &taken)) return 0;  // waits for digits
    line->RemoveDigits(taken);
    FinishWithValue(*command, r, value);
    return 0;
  }
  if (Is(r, "PTL ")) {
    if (line->lineState == 0) {
      Finish(*command, r, -1.0);
      return 0;
    }
    char path[kServicePathBytes + 1] = {};
    std::memcpy(path, r.path, kServicePathBytes);
    int result = 0;
    {
      ExecutiveUnlocked released;
      result = PlayWaveOnLine(path);
    }
    if (StillHere(command)) Finish(*command, r, result);
    return 0;
  }
  if (Is(r, "STL ")) {
    const bool listenAgain = line->lineState == 2 && line->listen == 1;
    {
      ExecutiveUnlocked released;
      HangUpCall();
    }
    if (!StillHere(command)) return 0;
    line = TelephonyLine();
    line->ClearDigits();
    if (listenAgain) {
      line->listen = 1;
      line->callKind = 1;
      ExecutiveUnlocked released;
      Pause(kListenAgainMs);
      (void)ReopenLineForIncoming();
    } else {
      line->listen = 0;
      line->callKind = 0;
    }
    if (!StillHere(command)) return 0;
    TelephonyLine()->lineState = 0;
    CompleteCommand(command);
    return 0;
  }
  return 0;  // another code stays queued
}

void CheckTelephonyTimeout(CommandRecord* command) {
  CTelephonyLine* line = TelephonyLine();
  if (command->commandCode != kMailOrTelephoneServiceCode || line == nullptr ||
      command->requestArgument == nullptr)
    return;
  const TelephoneRequest r = Load(*command);
  const bool watched = (Is(r, "CTL ") && r.progress == 1) ||
                       (Is(r, "WTL ") && r.progress == 1 && line->lineState == 0) ||
                       (Is(r, "GTL ") && line->lineState != 0);
  if (!watched || (r.startTick == 0 && r.endTick == 0)) return;
  // Unsigned differences from the start: a window across the tick's wrap ends on time.
  const uint32_t now = win32::CurrentClock().TickCount();
  if (now - r.startTick < r.endTick - r.startTick) return;
  SetStep(*command, 0);
  std::memcpy(command->requestArgument->data + offsetof(TelephoneRequest, second), "\0\0",
              sizeof(int16_t));
  Finish(*command, r, 2.0);
}

void PollTelephonyCommands() {
  win32::Guard guard(ExecutiveLock());
  CommandList* list = CommServiceList(CommService::Telephony);
  if (list == nullptr) return;
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
    CheckTelephonyTimeout(command);
    if (command->owner == list) ++position;
  }
}

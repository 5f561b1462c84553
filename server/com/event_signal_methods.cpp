/*
 * Sets, clears and reports the executive's event signals, and answers service requests that wait
 * for values from the client. Signal lists become bit masks that are merged into the shared signal
 * words under ExecutiveLock. An answer finds its command by key on the wait list, copies the
 * values to the destination the request names and then completes the command. When the answered
 * key was that of the shown display request, the next waiting one is given that key and announced.
 * ExecutiveLock is taken before ServiceRequestLock wherever both are needed.
 */
#include "server/com/event_signal_methods.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kRangeError = 1;
// Upper limit on the doubles taken from a client's block, whatever count the client passes.
constexpr int kElementsCount = 32;

int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

bool InRange(int subSystem) { return subSystem >= 1 && subSystem <= 5; }

// The masks of the listed signals; numbers outside 1-128 (after truncation) are ignored.
EventSignalWords MasksOf(std::span<const double> events) {
  EventSignalWords masks{};
  for (double value : events) {
    // NaN passes both range comparisons, so it needs its own test before the cast. The upper limit
    // is exclusive at 129: 128.9 still counts as signal 128, while 0.5 is dropped.
    if (std::isnan(value) || value < 1.0 || value >= kEventSignalCount + 1.0) continue;
    const int n = static_cast<int>(value);
    // Signals count from 1 and bits from 0: signal 33 is word 1, bit 0, and signal 128 is word 3,
    // bit 31. A number listed twice changes nothing.
    masks[static_cast<size_t>((n - 1) / 32)] |= 1u << ((n - 1) % 32);
  }
  return masks;
}

// Views the argument's bytes in place and copies nothing; null means that the command carries no
// request, which callers must test.
const ServiceArgumentRecord* RequestOf(const CommandRecord* command) {
  if (command->requestArgument == nullptr) return nullptr;
  static_assert(sizeof(ServiceArgumentRecord) <= sizeof(ArgumentRecord::data));
  return reinterpret_cast<const ServiceArgumentRecord*>(command->requestArgument->data);
}

// Copies values to the request's destination, never past the end of it.
void CopyToDestination(const CommandRecord* command, const ServiceArgumentRecord& request,
                       std::span<const double> values) {
  // A negative expectedCount becomes 0 before the cast, since as a size_t it would be huge and let
  // every value through. Five values for an expectedCount of 3 store three.
  const size_t count =
      std::min(values.size(), static_cast<size_t>(std::max(request.expectedCount, 0)));
  for (size_t i = 0; i < count; ++i) {
    // Added in 64 bits, so a large firstNumber plus the index cannot wrap around and pass the
    // range tests below.
    const int64_t n = static_cast<int64_t>(request.firstNumber) + static_cast<int64_t>(i);
    switch (request.destinationKind) {
      case kDestinationGlobals:
      case kDestinationGlobalsToo:
        // The first number out of range ends the whole copy; values stored before it stay.
        if (n < 1 || n > kHighestGlobalVariable) return;
        GlobalVariables[n] = values[i];
        break;
      case kDestinationHeadP:
      case kDestinationHeadPToo: {
        // E (n + 1) is element n; nothing past the head's ParameterCount.
        const std::span<double> p = HeadParameters(request.headIndex);
        if (n < 0 || n >= static_cast<int64_t>(p.size())) return;
        p[static_cast<size_t>(n)] = values[i];
        break;
      }
      case kDestinationLocals: {
        // Locals belong to the program behind the command, so they are reached through its
        // context. They count from 1: local 1 is locals[0].
        const ExecutionContext* context = command->programContext;
        if (context == nullptr || context->locals == nullptr || n < 1 || n > context->localCount)
          return;
        context->locals[n - 1] = values[i];
        break;
      }
      default:
        return;
    }
  }
}

std::string MessageOf(const ServiceArgumentRecord* request) {
  if (request == nullptr) return std::string();
  // strnlen stops at the end of the field, so a message that fills it without a NUL is still read
  // within bounds.
  return std::string(request->message, strnlen(request->message, sizeof request->message));
}

// After the shown display request was answered: the next one waiting, in the order of the
// keys below, is shown. Caller holds both locks.
void ShowNextDisplayRequest() {
  struct Next {
    int32_t key;
    int16_t kind;  // 0: Evento kind 6; else EventoDoppio of this kind
  };
  // Scanned from the front, so a request under -9697 is shown before one under -9615 even if it
  // arrived later.
  static constexpr Next kOrder[] = {{-9697, 0}, {-9617, 10}, {-9616, 11}, {-9615, 12}};
  for (const Next& next : kOrder) {
    CommandRecord* command = FindServiceRequest(next.key);
    if (command == nullptr) continue;
    // With the shown key in place, the client's answer under that key finds this command and leads
    // back here for the next one.
    command->commandCode = kDisplayRequestShown;
    const ServiceArgumentRecord* request = RequestOf(command);
    const double first = request != nullptr ? request->values[0] : 0.0;
    const double second = request != nullptr ? request->values[1] : 0.0;
    if (next.kind == 0) {
      (void)PostEvento(6, MessageOf(request), first);
    } else {
      (void)PostEventoDoppio(next.kind, MessageOf(request), first, second);
    }
    return;
  }
}

}  // namespace

// Only sub-system 1 with class EVENT, in either letter case, touches the signals; other valid
// sub-systems and classes answer 0 with nothing changed. The list alone decides which signals are
// meant, not iNumberEvent.
int SendOrClearSubSystemEventSignalMethod(int iNumberSubSystem, std::string_view sNameClassEvent,
                                          int iSetOrClear, int iNumberEvent,
                                          std::span<const double> events, int* piError) {
  (void)iNumberEvent;
  if (piError != nullptr) *piError = 0;
  if (!InRange(iNumberSubSystem)) return Refuse(piError, kRangeError);
  std::string name(sNameClassEvent);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (iNumberSubSystem != 1 || name != "EVENT") return 0;
  const EventSignalWords masks = MasksOf(events);
  win32::Guard guard(ExecutiveLock());
  EventSignalWords& signals = EventSignals();
  if (iSetOrClear != 0) {
    for (size_t w = 0; w < kEventSignalWords; ++w) signals[w] |= masks[w];
    // Called once all words are updated and with the lock still held; a clear wakes nobody.
    WakeEventWaiters();
  } else {
    for (size_t w = 0; w < kEventSignalWords; ++w) signals[w] &= ~masks[w];
  }
  return 0;
}

// Kind 1 fills elements 0 to 5, and kind -n puts the state of signal n in element 0. Other
// accepted kinds leave the block as it was and answer 0.
int GetSystemParametersMethod(int iKindParameter, double* elements, int* piError) {
  if (piError != nullptr) *piError = 0;
  // Keeps n at 128 or less, inside the signal words, and also rules out the one int that cannot be
  // negated.
  if (iKindParameter < -kEventSignalCount) return Refuse(piError, kRangeError);
  if (elements == nullptr) return 0;
  win32::Guard guard(ExecutiveLock());
  const EventSignalWords& signals = EventSignals();
  if (iKindParameter == 1) {
    for (size_t w = 0; w < kEventSignalWords; ++w) elements[w] = static_cast<double>(signals[w]);
    elements[4] = static_cast<double>(PendingDoneBits);  // the heads' PLC-done bits
    elements[5] = static_cast<double>(IsoWaitWords()[1]);
  } else if (iKindParameter < 0) {
    const int n = -iKindParameter;
    // Kind -33 gives n = 33, which is word 1, bit 0.
    const bool set = (signals[static_cast<size_t>((n - 1) / 32)] >> ((n - 1) % 32) & 1u) != 0;
    elements[0] = set ? 1.0 : 0.0;
  }
  return 0;
}

int WriteServiceParameterAndContinueMethod(int iNumberSubSystem, int lKey,
                                           std::span<const double> values, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!InRange(iNumberSubSystem)) return Refuse(piError, kRangeError);
  if (iNumberSubSystem != 1) return 0;
  // Both answer methods take the locks in this order; the reverse order in one of them could
  // deadlock against the other.
  win32::Guard executive(ExecutiveLock());
  win32::Guard service(ServiceRequestLock());
  CommandRecord* command = FindServiceRequest(lKey);
  if (command == nullptr) return 0;
  const ServiceArgumentRecord* request = RequestOf(command);
  if (request == nullptr) return 0;  // left waiting
  // Copied before completion, after which neither the command nor its request is used here.
  CopyToDestination(command, *request, values);
  CompleteCommand(command);
  if (lKey == kDisplayRequestShown) ShowNextDisplayRequest();
  return 0;
}

// Sub-system 1 copies values as the method above does. For 2, 4 and 5 nothing is copied: a first
// element of -1.0 kills the channel, and anything else, a null block included, completes the
// request.
int WriteServiceElementAndContinueMethod(int iNumberSubSystem, int lKey, int iNumberParameter,
                                         const double* elements, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!InRange(iNumberSubSystem)) return Refuse(piError, kRangeError);
  if (iNumberSubSystem == 3) return 0;
  win32::Guard executive(ExecutiveLock());
  bool kill = false;  // the channel is killed without the service lock held
  CommandRecord* channel = nullptr;
  {
    win32::Guard service(ServiceRequestLock());
    CommandRecord* command = FindServiceRequest(lKey);
    if (command == nullptr) return 0;
    const ServiceArgumentRecord* request = RequestOf(command);
    if (request == nullptr) return 0;  // left waiting
    if (iNumberSubSystem == 1) {
      // A null block counts as zero elements, so the span never has a length without data.
      const int count = elements == nullptr ? 0 : std::clamp(iNumberParameter, 0, kElementsCount);
      CopyToDestination(command, *request,
                        std::span<const double>(elements, static_cast<size_t>(count)));
      CompleteCommand(command);
    } else if (elements != nullptr && elements[0] == -1.0) {
      kill = true;
      // Taken while the service lock still protects the request; ExecutiveLock stays held until
      // the kill below has been made.
      channel = request->channelCommand;
    } else {
      CompleteCommand(command);
    }
  }
  // The kill reaches the driver, whose lock is never taken inside the service lock.
  if (kill) {
    if (iNumberSubSystem == 2)
      KillIsoCncProgram(channel);
    else if (iNumberSubSystem == 4)
      KillIsoLatheProgram(channel);
    else
      KillIsoDrillProgram(channel);
  }
  if (lKey == kDisplayRequestShown) {
    win32::Guard service(ServiceRequestLock());
    ShowNextDisplayRequest();
  }
  return 0;
}

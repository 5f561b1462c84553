#pragma once
// Event signals and service answers: SendOrClearSubSystemEventSignal, GetSystemParameters,
// WriteServiceParameterAndContinue and WriteServiceElementAndContinue.
//
// The 128 signals are the executive's (event_signals.h); they change only under
// ExecutiveLock, so a clear never loses a set or a consumption by a waiting command.
//
// A service request is a command on the service-request wait list whose command code is its
// key, with a ServiceArgumentRecord in its request argument. -9696 marks the display request
// being shown; -9697, -9617, -9616 and -9615 display requests waiting their turn.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/win32/lock.h"
#include "server/executive/event_signals.h"
#include "server/executive/service_requests.h"

struct CommandRecord;

// Kind 1 reports, after the signal words, the PLC-done bits (PendingDoneBits: the done bits of
// ended programs nobody consumed yet) and the head-done mask (IsoWaitWords()[1]).

// ---- the methods (0 done, 1 refused with *piError 1: sub-system outside 1-5) ----

// events: the signal numbers (the doubles of the VARIANT; another type carries none).
int SendOrClearSubSystemEventSignalMethod(int iNumberSubSystem, std::string_view sNameClassEvent,
                                          int iSetOrClear, int iNumberEvent,
                                          std::span<const double> events, int* piError);
// elements: the 32 doubles of the block.
int GetSystemParametersMethod(int iKindParameter, double* elements, int* piError);
// values: the doubles of the VARIANT (another type: none, the request still completes).
int WriteServiceParameterAndContinueMethod(int iNumberSubSystem, int lKey,
                                           std::span<const double> values, int* piError);
// elements: the 32 doubles of the block, null for none.
int WriteServiceElementAndContinueMethod(int iNumberSubSystem, int lKey, int iNumberParameter,
                                         const double* elements, int* piError);

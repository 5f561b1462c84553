#pragma once
// A service request: a command on the service-request wait list whose command code is its
// key, with a ServiceArgumentRecord in its request argument's data. The languages fill it
// when a task asks a client; the client's answer (WriteServiceParameterAndContinue,
// WriteServiceElementAndContinue) writes its destination, and the real-time timer ends a
// timed one at its label.
#include <cstdint>

#include "platform/win32/lock.h"

struct CommandRecord;

// The guard of the service requests; taken after ExecutiveLock.
win32::CriticalSection& ServiceRequestLock();

constexpr int kTimeoutLabelChars = 32;

struct ServiceArgumentRecord {
  int16_t destinationKind;        // 1 or 71 globals, 2 or 3 E parameters of the head, 76 locals
  int16_t headIndex;              // kinds 2 and 3
  int32_t firstNumber;            // globals and locals from 1; E parameters counted from 0
  int32_t expectedCount;          // values the request takes
  CommandRecord* channelCommand;  // requests of ISO channels
  char message[128];              // zero-terminated
  double values[2];
  char timeoutLabel[kTimeoutLabelChars];  // with a window: where the task goes at its end
};
constexpr int16_t kDestinationGlobals = 1;
constexpr int16_t kDestinationGlobalsToo = 71;
constexpr int16_t kDestinationHeadP = 2;
constexpr int16_t kDestinationHeadPToo = 3;
constexpr int16_t kDestinationLocals = 76;

// -9696 marks the display request being shown; -9697 (and -9617, -9616, -9615) display
// requests waiting their turn.
constexpr int32_t kDisplayRequestShown = -9696;
constexpr int32_t kDisplayRequestWaiting = -9697;

// The request of key on the service-request wait list, null when none (under ExecutiveLock).
CommandRecord* FindServiceRequest(int32_t key);

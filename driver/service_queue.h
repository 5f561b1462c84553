#pragma once
// The service-request queue: timed requests of the server that the driver counts down at the
// machine cycle. One queue per driver, created when the device that drives the cycle starts
// (InitRequestQueues) and freed when it stops or the driver unloads (FreeRequestQueues).
//
//   list:  entries in insertion order; a lookup takes the first with the identifier
//   pool:  removed entries, reused by the next new entry (the pooled list's frame list)
//
// Each tick PumpServiceQueue counts one cycle on every active entry that has not expired; an
// entry whose count reaches its limit expires and adds one to ServiceSignalFlag, which the
// signalling step after the tick turns into one kind-4 event. List plus pool hold at most
// kMaxServiceEntries entries: an arm past that answers "no new entry".
// Every operation takes ServiceQueueLock.
#include <cstdint>

#include "driver/request_protocol.h"

inline constexpr int32_t kMaxServiceEntries = 1024;

// One queued request, kept in the payload of a pooled list entry.
struct ServiceRequest {
  uint16_t unused;
  uint16_t identifier;
  uint16_t active;   // 1 while counting
  uint16_t expired;  // 1 once the count reached the limit
  int32_t limit;     // machine cycles; 0 or below never expires
  int32_t count;     // cycles counted since the arm
  uint32_t spare;
};
static_assert(sizeof(ServiceRequest) == 20);

// Creates the queue when none exists; a second call keeps the existing one.
bool InitRequestQueues();
// Removes every entry and frees the queue and its pool; afterwards pumps do nothing.
void FreeRequestQueues();
bool ServiceQueueExists();

// Runs one operation of a service record in place.
void HandleServiceRequest(ServiceRecordFields& record);
void PumpServiceQueue();
void FlushServiceQueue();

// For tests and diagnostics: entries in the list and in the pool.
int32_t ServiceQueueLength();
int32_t ServiceQueuePoolLength();

#pragma once
// Direct delivery of the head notifications of a channel started with direct events: the
// worker that builds one fires OnCompleteElement itself, but never under ExecutiveLock. A
// notice built while the thread holds the lock waits on that thread's own queue; the
// lock's release hook fires the queue, in build order, as soon as the thread's outermost
// hold ends. A sink may so call back into the server, or wait for another thread that takes
// the lock, and a slow sink holds up only its own thread.
//
// Firing goes to CurrentEventFiring() (the server's COM object in the program), target
// every client. A notice built without the lock held fires at once.
#include <cstdint>

#include "server/records/variant.h"

struct DirectElementEvent {
  char text[128];  // program name, or empty
  int32_t firstParameter;
  int32_t secondParameter;
  int32_t count;
  tagELEMENTS elements;
};

void DeliverElementEventDirectly(const DirectElementEvent& event);
// Notices this thread holds for its next release of ExecutiveLock (tests).
int DirectEventsWaiting();

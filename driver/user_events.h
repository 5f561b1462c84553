#pragma once
// User events: up to four events of the server that a device sets after a tick, one slot
// per kind (1 motion, 2 PLC signal, 3 PLC interrupt and every other kind value, 4 service).
// COMUNICA_EVENTO registers or releases them; a slot holds its event in a small pool holder
// ("Wdm ") and a registration of the same kind replaces it. The device's event lock guards
// the slots; the signal flags are atomic cells raised by the core and cleared by exchange.
//
// After each tick the cycle source's deferred routine runs the signalling step: a raised
// motion flag sets the kind-1 event, a raised service flag the kind-4 event (once, however
// many expiries it counts), and the 100th tick since the last kind-2 signal the kind-2 event.
#include <atomic>
#include <cstdint>

#include "driver/request_protocol.h"
#include "platform/wdm/event.h"
#include "platform/wdm/locks.h"

inline constexpr uint16_t kPlcSignalTicks = 100;

struct UserEventHolder {
  wdm::KEvent event;
};

struct UserEventSlots {
  wdm::KSpinLock eventLock;                 // guards holders
  UserEventHolder* holders[4] = {};         // kinds 1-4 at kind - 1
  std::atomic<uint16_t> plcSignalTicks{0};  // ticks since the last kind-2 signal

  UserEventSlots();
  ~UserEventSlots();  // releases what the slots hold
  UserEventSlots(const UserEventSlots&) = delete;
  UserEventSlots& operator=(const UserEventSlots&) = delete;
};

// The slot index of a kind value (kinds 1, 2, 4 their own; every other value kind 3).
int UserEventSlotIndex(int16_t kind);

// COMUNICA_EVENTO in the caller's process. Success, or the failure of the registration,
// which leaves that kind's slot empty and the others untouched.
wdm::NTSTATUS RegisterUserEvent(UserEventSlots& slots, const VosDrvEventRegistration& request);
// Releases all four events (under the event lock).
void ReleaseUserEvents(UserEventSlots& slots);
// Clears both signal flags and the PLC-signal count and releases the four events.
void ResetUserEvents(UserEventSlots& slots);
// The signalling step after a tick; withPlcSignal false skips the kind-2 event, which
// comes every plcDivider counted ticks (at least 1).
void SignalUserEventsAfterTick(UserEventSlots& slots, bool withPlcSignal = true,
                               uint16_t plcDivider = kPlcSignalTicks);
// Sets one kind's event, if registered (under the event lock).
void SignalUserEvent(UserEventSlots& slots, int16_t kind);
// Counts one tick towards the kind-2 signal.
void CountPlcSignalTick(UserEventSlots& slots);
// For tests: whether a kind's slot holds an event.
bool UserEventRegistered(UserEventSlots& slots, int16_t kind);

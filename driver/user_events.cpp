/*
 * Keeps user-mode event objects in four slots and sets them after the core's ticks. A registration
 * takes a reference on the caller's event and swaps it into its slot; the motion and service slots
 * are then driven by flags raised elsewhere, the PLC slot by a tick count against a divider. While
 * signallers may run, slots are read and changed under the event lock, and an old holder is freed
 * after it has left its slot and the lock is released, so a signaller can't meet a freed one.
 */
#include "driver/user_events.h"

#include "driver/driver_cells.h"
#include "driver/driver_utilities.h"
#include "platform/wdm/pool.h"

namespace {

void FreeHolder(UserEventHolder* holder) {
  if (holder == nullptr) return;
  wdm::ObDereferenceObject(&holder->event);
  wdm::PoolDelete(holder, kDriverPoolTag);
}

// Caller holds the event lock.
void SetSlot(UserEventSlots& slots, int index) {
  UserEventHolder* holder = slots.holders[index];
  // An empty slot swallows the signal; an event registered later isn't set for it.
  if (holder != nullptr) wdm::KeSetEvent(&holder->event, 0, false);
}

// Swaps the new holder (or none) into the slot and frees the old one.
void StoreHolder(UserEventSlots& slots, int index, UserEventHolder* holder) {
  UserEventHolder* old = nullptr;
  {
    wdm::SpinLockGuard lock(slots.eventLock);
    old = slots.holders[index];
    slots.holders[index] = holder;
  }
  FreeHolder(old);
}

}  // namespace

UserEventSlots::UserEventSlots() {
  wdm::KeInitializeSpinLock(&eventLock, wdm::SpinLockRank::Event, "event lock");
}

UserEventSlots::~UserEventSlots() {
  for (UserEventHolder*& holder : holders) {
    FreeHolder(holder);
    holder = nullptr;
  }
}

int UserEventSlotIndex(int16_t kind) {
  switch (static_cast<UserEventKind>(kind)) {
    case UserEventKind::Motion:
      return 0;
    case UserEventKind::PlcSignal:
      return 1;
    case UserEventKind::Service:
      return 3;
    default:
      // Every other kind shares slot 2, so registering one replaces the last. The signalling after
      // a tick never touches this slot; SignalUserEvent does.
      return 2;
  }
}

wdm::NTSTATUS RegisterUserEvent(UserEventSlots& slots, const VosDrvEventRegistration& request) {
  const auto kind = static_cast<UserEventKind>(request.kind);
  if (kind == UserEventKind::ReleaseAll) {
    ResetUserEvents(slots);
    return wdm::STATUS_SUCCESS;
  }
  const int index = UserEventSlotIndex(request.kind);
  // Signals left from before are dropped first, so that they don't set the new event at once.
  if (kind == UserEventKind::Motion) MotionSignalFlag.exchange(0);
  if (kind == UserEventKind::Service) ServiceSignalFlag.exchange(0);
  if (kind == UserEventKind::PlcSignal) slots.plcSignalTicks.store(0);

  UserEventHolder* holder = nullptr;
  wdm::NTSTATUS status = wdm::STATUS_SUCCESS;
  if ((kind == UserEventKind::Motion || kind == UserEventKind::Service) && request.handle == 0) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  } else {
    holder = wdm::PoolNew<UserEventHolder>(kDriverPoolTag);
    if (holder == nullptr) {
      status = wdm::STATUS_INSUFFICIENT_RESOURCES;
    } else {
      status = wdm::ObReferenceObjectByHandle(request.handle, wdm::EVENT_MODIFY_STATE,
                                              wdm::ObjectType::Event, wdm::KProcessorMode::UserMode,
                                              &holder->event);
      if (!wdm::NT_SUCCESS(status)) {
        FreeHolder(holder);
        holder = nullptr;
      }
    }
  }
  // Reached on failure too, with a null holder: a refused registration still empties the slot and
  // frees the earlier event.
  StoreHolder(slots, index, holder);
  return status;
}

void ReleaseUserEvents(UserEventSlots& slots) {
  UserEventHolder* old[4] = {};
  {
    wdm::SpinLockGuard lock(slots.eventLock);
    for (int i = 0; i < 4; ++i) {
      old[i] = slots.holders[i];
      slots.holders[i] = nullptr;
    }
  }
  for (UserEventHolder* holder : old) FreeHolder(holder);
}

void ResetUserEvents(UserEventSlots& slots) {
  MotionSignalFlag.exchange(0);
  ServiceSignalFlag.exchange(0);
  slots.plcSignalTicks.store(0);
  ReleaseUserEvents(slots);
}

void SignalUserEventsAfterTick(UserEventSlots& slots, bool withPlcSignal, uint16_t plcDivider) {
  if (plcDivider == 0) plcDivider = 1;
  wdm::SpinLockGuard lock(slots.eventLock);
  if (MotionSignalFlag.exchange(0) != 0) SetSlot(slots, 0);
  if (ServiceSignalFlag.exchange(0) != 0) SetSlot(slots, 3);
  // With a divider of 4 the event is set at a count of 4 or more and the count restarts at 0, so
  // ticks beyond the divider are discarded. Calls without the PLC signal leave the count standing.
  if (withPlcSignal && slots.plcSignalTicks.load() >= plcDivider) {
    slots.plcSignalTicks.store(0);
    SetSlot(slots, 1);
  }
}

void SignalUserEvent(UserEventSlots& slots, int16_t kind) {
  wdm::SpinLockGuard lock(slots.eventLock);
  SetSlot(slots, UserEventSlotIndex(kind));
}

void CountPlcSignalTick(UserEventSlots& slots) { slots.plcSignalTicks.fetch_add(1); }

bool UserEventRegistered(UserEventSlots& slots, int16_t kind) {
  wdm::SpinLockGuard lock(slots.eventLock);
  return slots.holders[UserEventSlotIndex(kind)] != nullptr;
}

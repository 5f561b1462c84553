#pragma once
// Kernel events. A KEvent refers to a win32::Event, the same object the server waits on: an
// event the driver references by a user handle (COMUNICA_EVENTO), or by name, is the user's
// event, and setting it wakes the server. A KEvent that the driver initialises itself is a
// new, unnamed event. Copies of a KEvent refer to the same event.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wdm/ntstatus.h"
#include "platform/wdm/timer.h"
#include "platform/win32/event.h"

namespace wdm {

enum class EventType {
  Notification,     // manual reset: stays set, releases every waiter
  Synchronization,  // auto reset: releases one waiter
};

class KEvent {
 public:
  KEvent() = default;  // refers to nothing until initialised or referenced
  explicit KEvent(std::shared_ptr<win32::Event> event) : event_(std::move(event)) {}
  bool IsValid() const { return event_ != nullptr; }
  const std::shared_ptr<win32::Event>& Object() const { return event_; }
  void Release() { event_.reset(); }  // ObDereferenceObject

 private:
  std::shared_ptr<win32::Event> event_;
};

void KeInitializeEvent(KEvent* event, EventType type, bool state);
// Return the previous state (0 or 1); an event that refers to nothing is left alone (0).
int32_t KeSetEvent(KEvent* event, int32_t priorityIncrement, bool wait);
int32_t KeResetEvent(KEvent* event);
void KeClearEvent(KEvent* event);
int32_t KeReadStateEvent(KEvent* event);
// STATUS_SUCCESS when signalled, STATUS_TIMEOUT when timeout (100 ns units, negative
// relative; null: for ever) passed first, STATUS_INVALID_PARAMETER for an event that refers
// to nothing. Timed on the current clock (the kernel's, when it is manual).
NTSTATUS KeWaitForSingleObject(KEvent* event, KProcessorMode waitMode, bool alertable,
                               const int64_t* timeout);

// The access and object type arguments of ObReferenceObjectByHandle for events.
inline constexpr uint32_t EVENT_MODIFY_STATE = 0x0002;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
enum class ObjectType { Event };

// The event that a user handle names, referenced into out (any earlier reference in out is
// released first). Failures leave out empty: STATUS_INVALID_HANDLE for a handle that names
// nothing (0 included), STATUS_OBJECT_TYPE_MISMATCH for a handle of another kind,
// STATUS_ACCESS_DENIED for a user handle without desiredAccess.
NTSTATUS ObReferenceObjectByHandle(uint32_t handle, uint32_t desiredAccess, ObjectType type,
                                   KProcessorMode accessMode, KEvent* out);
void ObDereferenceObject(KEvent* event);  // releases the reference

// A named event shared with user mode ("\BaseNamedObjects\Name" or "Name"): the existing
// event of that name, or a new one, which starts signalled (as on Windows: a driver that
// wants it clear clears it). The reference goes to out; STATUS_SUCCESS,
// or STATUS_OBJECT_NAME_INVALID for an empty name.
NTSTATUS IoCreateNotificationEvent(const std::string& name, KEvent* out);
NTSTATUS IoCreateSynchronizationEvent(const std::string& name, KEvent* out);

}  // namespace wdm

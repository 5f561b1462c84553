/*
 * Carries out the driver's event calls on the win32::Event that a KEvent shares. A KEvent gets its
 * event new, by handle or by name; the set, reset, read and wait calls then act on that event and
 * return early when the KEvent is empty. A wait first turns its 100 ns time-out into the
 * milliseconds that win32::Event takes.
 */
#include "platform/wdm/event.h"

#include <climits>

#include "platform/wdm/kernel.h"
#include "platform/win32/clock.h"
#include "platform/win32/event_handles.h"

namespace wdm {

namespace {

// A wait's time-out in whole milliseconds of the current clock, rounded up.
uint32_t TimeoutMs(const int64_t* timeout) {
  if (timeout == nullptr) return win32::kInfinite;
  int64_t units = *timeout;
  if (units > 0) {  // absolute system time
    Kernel* kernel = CurrentKernelOrNull();
    const int64_t now = kernel ? kernel->Clock().SystemTime() : 0;
    // With the clock at 1,000 and a due time of 5,000 this gives -4,000, the same form as a
    // relative time-out; a due time already past gives 0 or more and so no wait.
    units = now - units;  // negative while the time lies ahead
  }
  if (units >= 0) return 0;
  const int64_t relative = units == INT64_MIN ? INT64_MAX : -units;
  // Rounding up keeps the wait from ending early: 15,000 units are 1.5 ms, and (15,000 + 9,999) /
  // 10,000 gives 2.
  const int64_t ms = (relative + kUnitsPerMs - 1) / kUnitsPerMs;
  // kInfinite itself means no time-out, so a very long finite wait is held one below it.
  return ms >= win32::kInfinite ? win32::kInfinite - 1 : static_cast<uint32_t>(ms);
}

}  // namespace

void KeInitializeEvent(KEvent* event, EventType type, bool state) {
  *event = KEvent(std::make_shared<win32::Event>(type == EventType::Notification, state));
}

int32_t KeSetEvent(KEvent* event, int32_t, bool) {
  if (event == nullptr || !event->IsValid()) return 0;
  const int32_t previous = event->Object()->IsSet() ? 1 : 0;
  event->Object()->Set();
  return previous;
}

int32_t KeResetEvent(KEvent* event) {
  if (event == nullptr || !event->IsValid()) return 0;
  const int32_t previous = event->Object()->IsSet() ? 1 : 0;
  event->Object()->Reset();
  return previous;
}

void KeClearEvent(KEvent* event) { KeResetEvent(event); }

int32_t KeReadStateEvent(KEvent* event) {
  if (event == nullptr || !event->IsValid()) return 0;
  return event->Object()->IsSet() ? 1 : 0;
}

NTSTATUS KeWaitForSingleObject(KEvent* event, KProcessorMode, bool, const int64_t* timeout) {
  if (event == nullptr || !event->IsValid()) return STATUS_INVALID_PARAMETER;
  return event->Object()->Wait(TimeoutMs(timeout)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS ObReferenceObjectByHandle(uint32_t handle, uint32_t desiredAccess, ObjectType,
                                   KProcessorMode accessMode, KEvent* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  out->Release();
  // Kernel-mode callers are trusted with any access, as on Windows.
  const uint32_t access = accessMode == KProcessorMode::UserMode ? desiredAccess : 0;
  NTSTATUS status = STATUS_SUCCESS;
  auto event = win32::ReferenceEventByHandle(handle, access, &status);
  if (!event) return status;
  *out = KEvent(std::move(event));
  return STATUS_SUCCESS;
}

void ObDereferenceObject(KEvent* event) {
  // Drops this KEvent's share only; copies of it keep the event alive.
  if (event != nullptr) event->Release();
}

namespace {
NTSTATUS CreateNamedEvent(const std::string& name, bool manualReset, KEvent* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  out->Release();
  // The third argument makes a new event start signalled. A null result is reported as a bad name,
  // whatever its cause.
  auto event = win32::OpenOrCreateNamedEvent(name, manualReset, true, nullptr);
  if (!event) return STATUS_OBJECT_NAME_INVALID;
  *out = KEvent(std::move(event));
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS IoCreateNotificationEvent(const std::string& name, KEvent* out) {
  return CreateNamedEvent(name, true, out);
}

NTSTATUS IoCreateSynchronizationEvent(const std::string& name, KEvent* out) {
  return CreateNamedEvent(name, false, out);
}

}  // namespace wdm

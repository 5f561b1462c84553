/*
 * Turns one queued thread message into one event on the firing object and settles who gives the
 * record back. The message number selects the path: service requests and command completions go to
 * handlers the executive installed, while error records and plain event messages are fired here
 * and freed here. The firing object and the handler set are process-wide and replaceable at run
 * time, the first through an atomic pointer, the second under a mutex. A message that is dropped
 * instead of dispatched takes a parallel switch that releases the record by the same ownership
 * split but fires nothing.
 */
#include "server/records/event_dispatch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win32/text.h"
#include "server/records/server_globals.h"

namespace {

// A server without clients: every event reaches nobody.
class NoClientsFiring final : public EventFiring {
 public:
  void FireEvento(int16_t, std::string_view, double, int32_t) override {}
  void FireEventoDoppio(int16_t, std::string_view, double, double, int32_t) override {}
  void FireEventoArray(int16_t, std::span<const uint8_t>) override {}
  void FireOnSystemEvent(std::string_view, int32_t, int32_t, int32_t, const Variant*) override {}
  void FireOnCompleteCommand(std::string_view, int32_t, int32_t, int32_t, const Variant*,
                             int32_t) override {}
  void FireOnCompleteElement(std::string_view, int32_t, int32_t, int32_t, const tagELEMENTS&,
                             int32_t) override {}
  void FireOnRequestServiceEvent(std::string_view, std::string_view, int32_t, int32_t, int32_t,
                                 const Variant*) override {}
  void FireOnRequestServiceEventElement(std::string_view, std::string_view, int32_t, int32_t,
                                        int32_t, const tagELEMENTS&) override {}
  void FireEventError(int16_t, std::span<const double>, std::span<const std::string>) override {}
};

NoClientsFiring g_noClients;
// Null stands for "no clients"; CurrentEventFiring then substitutes g_noClients, so callers always
// get a usable reference. The pointer is not owned.
std::atomic<EventFiring*> g_firing{nullptr};

std::mutex g_handlersMutex;
ExecutiveMessageHandlers g_handlers;

// Returns a copy so the mutex is released before a handler runs; a handler may therefore install
// new handlers without deadlocking on g_handlersMutex.
ExecutiveMessageHandlers Handlers() {
  std::lock_guard<std::mutex> lk(g_handlersMutex);
  return g_handlers;
}

bool IsValidTarget(int32_t slot) { return slot == kAllSinks || (slot >= 0 && slot < kSinkSlots); }

std::string_view Text(const EventMessage& m) { return win32::FieldText(m.text, sizeof m.text); }
std::string_view MessageText(const EventMessage& m) {
  return win32::FieldText(m.messageText, sizeof m.messageText);
}

// EventoArray carries byteCount + 1 bytes of the block; nothing without a block.
std::span<const uint8_t> ArrayBytes(const EventMessage& m) {
  // byteCount is one less than the number of bytes sent: 9 gives a span of 10 bytes, 0 gives one
  // byte, and -1 gives an empty span.
  const int bytes = static_cast<int>(m.byteCount) + 1;
  if (m.byteBlock == nullptr || bytes <= 0) return {};
  return {m.byteBlock, static_cast<size_t>(bytes)};
}

// Only reads the record; the caller keeps ownership. The slot is checked just for the events that
// carry a target, since the others have no slot to pass on.
void FireMessage(EventMessageNumber number, const EventMessage& m, EventFiring& firing) {
  switch (number) {
    case EventMessageNumber::Evento:
      if (IsValidTarget(m.targetSlot)) firing.FireEvento(m.kind, Text(m), m.value, m.targetSlot);
      break;
    case EventMessageNumber::EventoArray:
      firing.FireEventoArray(m.kind, ArrayBytes(m));
      break;
    case EventMessageNumber::OnSystemEvent:
      firing.FireOnSystemEvent(MessageText(m), m.firstParameter, m.secondParameter, m.count,
                               m.variant);
      break;
    case EventMessageNumber::OnCompleteCommand:
      if (IsValidTarget(m.targetSlot)) {
        firing.FireOnCompleteCommand(MessageText(m), m.firstParameter, m.secondParameter, m.count,
                                     m.variant, m.targetSlot);
      }
      break;
    case EventMessageNumber::OnCompleteElement:
      if (IsValidTarget(m.targetSlot)) {
        firing.FireOnCompleteElement(MessageText(m), m.firstParameter, m.secondParameter, m.count,
                                     m.elements, m.targetSlot);
      }
      break;
    case EventMessageNumber::OnRequestServiceEventElement:
      firing.FireOnRequestServiceEventElement(MessageText(m), Text(m), m.firstParameter,
                                              m.secondParameter, m.count, m.elements);
      break;
    case EventMessageNumber::EventoDoppio:
      if (IsValidTarget(m.targetSlot)) {
        firing.FireEventoDoppio(m.kind, Text(m), m.value, m.secondValue, m.targetSlot);
      }
      break;
    // A number without a case fires nothing, yet its record is still freed by the caller.
    default:
      break;
  }
}

void FireEventError(const EventErrorRecord& r, EventFiring& firing) {
  // Clamped while still signed: a count of -2 becomes 0 rather than a huge size_t, and 7 becomes
  // 5.
  const size_t values = static_cast<size_t>(std::clamp<int>(r.valueCount, 0, 5));
  const size_t texts = static_cast<size_t>(std::clamp<int>(r.textCount, 0, 5));
  firing.FireEventError(r.code, std::span<const double>(r.values, values),
                        std::span<const std::string>(r.texts, texts));
}

void CompleteCommandMessage(CommandRecord* command) {
  if (command == nullptr) return;
  const ExecutiveMessageHandlers handlers = Handlers();
  if (!handlers.completeCommand) return;
  // The handlers were copied before this lock is taken, so g_handlersMutex is never held together
  // with ExecutiveLock here. The lock then covers the whole completion call.
  win32::Guard guard(ExecutiveLock());
  handlers.completeCommand(command);
}

void ServiceRequestMessage(void* record, EventFiring& firing) {
  if (record == nullptr) return;
  const ExecutiveMessageHandlers handlers = Handlers();
  // Runs without ExecutiveLock, unlike a completion. The handler both fires the event and returns
  // the record to its pool, so nothing is freed here.
  if (handlers.serviceRequest) handlers.serviceRequest(record, firing);
}

}  // namespace

EventFiring& CurrentEventFiring() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // replaces it in between.
  EventFiring* f = g_firing.load();
  return f ? *f : g_noClients;
}

void SetCurrentEventFiring(EventFiring* firing) { g_firing.store(firing); }

void SetExecutiveMessageHandlers(ExecutiveMessageHandlers handlers) {
  std::lock_guard<std::mutex> lk(g_handlersMutex);
  // Swaps all the handlers together; a dispatch that already took its copy finishes with the old
  // set.
  g_handlers = std::move(handlers);
}

bool DispatchEventMessage(const win32::ThreadMessage& message, EventFiring& firing) {
  // Checked before lParam is read as a pointer, because another message may carry anything there.
  if (message.message < kFirstEventMessage || message.message > kLastEventMessage) return false;
  const auto number = static_cast<EventMessageNumber>(message.message);
  void* record = reinterpret_cast<void*>(message.lParam);
  switch (number) {
    case EventMessageNumber::OnRequestServiceEvent:
      ServiceRequestMessage(record, firing);
      break;
    case EventMessageNumber::CompleteCommand:
      CompleteCommandMessage(static_cast<CommandRecord*>(record));
      break;
    case EventMessageNumber::EventError: {
      // Freed however the firing ends, a throwing sink included.
      std::unique_ptr<EventErrorRecord, decltype(&FreeEventErrorRecord)> r(
          static_cast<EventErrorRecord*>(record), &FreeEventErrorRecord);
      if (r) FireEventError(*r, firing);
      break;
    }
    default: {
      // Owning the record before the firing means it is freed on every way out, including an
      // exception; with a null record the deleter is not run.
      std::unique_ptr<EventMessage, decltype(&FreeEventMessage)> m(
          static_cast<EventMessage*>(record), &FreeEventMessage);
      if (m) FireMessage(number, *m, firing);
      break;
    }
  }
  // True means the number belonged to this range, even when the record was null or no handler was
  // installed, so the caller must not pass the message on.
  return true;
}

bool DispatchEventMessage(const win32::ThreadMessage& message) {
  return DispatchEventMessage(message, CurrentEventFiring());
}

void DropEventMessage(const win32::ThreadMessage& message) {
  if (message.message < kFirstEventMessage || message.message > kLastEventMessage) return;
  void* record = reinterpret_cast<void*>(message.lParam);
  switch (static_cast<EventMessageNumber>(message.message)) {
    case EventMessageNumber::OnRequestServiceEvent: {
      if (record == nullptr) break;
      const ExecutiveMessageHandlers handlers = Handlers();
      if (handlers.dropServiceRequest) handlers.dropServiceRequest(record);
      break;
    }
    case EventMessageNumber::CompleteCommand:
      break;  // the command stays with the executive
    case EventMessageNumber::EventError:
      FreeEventErrorRecord(static_cast<EventErrorRecord*>(record));
      break;
    // The split between this case and EventError must match DispatchEventMessage, because each
    // record type has its own free function.
    default:
      FreeEventMessage(static_cast<EventMessage*>(record));
      break;
  }
}

void InstallEventDropHandler(win32::MainLoop& loop) { loop.SetDropHandler(&DropEventMessage); }

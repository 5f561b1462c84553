/*
 * Keeps a log of the events the server fires so that tests can inspect them. Each Fire method
 * builds a FiredEvent labelled with the event's name, fills in only the fields that event carries,
 * and hands it to Record, which appends it under the mutex. Construction makes the object the
 * current event firing and destruction clears that again. Tests read the log through Events or, as
 * one client would see it, through ReceivedBySlot.
 */
#include "server/testing/recording_event_firing.h"

namespace server_testing {

namespace {
// Keeps a null pointer apart from a variant that is present but empty, and holds the value itself
// so the event does not depend on the caller's variant after the call.
std::optional<Variant> CopyOf(const Variant* variant) {
  if (variant == nullptr) return std::nullopt;
  return *variant;
}

// Fields a Fire method does not set keep FiredEvent's defaults, so a test can tell them from
// passed values only where the two differ.
FiredEvent Named(const char* name) {
  FiredEvent e;
  e.name = name;
  return e;
}
}  // namespace

// Only one event firing is current at a time, and the destructor sets none rather than restoring
// an earlier one, so these objects should not be nested.
RecordingEventFiring::RecordingEventFiring() { SetCurrentEventFiring(this); }
RecordingEventFiring::~RecordingEventFiring() { SetCurrentEventFiring(nullptr); }

// The one place that adds to the log. Events are built before the lock is taken, so it is held
// just for the append, and the log order is the order in which callers got the lock.
void RecordingEventFiring::Record(FiredEvent event) {
  std::lock_guard<std::mutex> lk(mutex_);
  events_.push_back(std::move(event));
}

void RecordingEventFiring::FireEvento(int16_t kind, std::string_view text, double value,
                                      int32_t targetSlot) {
  FiredEvent e = Named("Evento");
  e.kind = kind;
  e.text = text;
  e.value = value;
  // The slot the event is aimed at, or kAllSinks for every client; ReceivedBySlot filters on it.
  e.target = targetSlot;
  Record(std::move(e));
}

void RecordingEventFiring::FireEventoDoppio(int16_t kind, std::string_view text, double value,
                                            double secondValue, int32_t targetSlot) {
  FiredEvent e = Named("EventoDoppio");
  e.kind = kind;
  e.text = text;
  e.value = value;
  e.secondValue = secondValue;
  e.target = targetSlot;
  Record(std::move(e));
}

// Takes no target slot, so the event keeps the default target.
void RecordingEventFiring::FireEventoArray(int16_t kind, std::span<const uint8_t> bytes) {
  FiredEvent e = Named("EventoArray");
  e.kind = kind;
  // The span only borrows the caller's bytes, so they are copied into the event.
  e.bytes.assign(bytes.begin(), bytes.end());
  Record(std::move(e));
}

void RecordingEventFiring::FireOnSystemEvent(std::string_view messageText, int32_t firstParameter,
                                             int32_t secondParameter, int32_t count,
                                             const Variant* variant) {
  FiredEvent e = Named("OnSystemEvent");
  e.messageText = messageText;
  e.firstParameter = firstParameter;
  e.secondParameter = secondParameter;
  e.count = count;
  e.variant = CopyOf(variant);
  Record(std::move(e));
}

void RecordingEventFiring::FireOnCompleteCommand(std::string_view messageText,
                                                 int32_t firstParameter, int32_t secondParameter,
                                                 int32_t count, const Variant* variant,
                                                 int32_t targetSlot) {
  FiredEvent e = Named("OnCompleteCommand");
  e.messageText = messageText;
  e.firstParameter = firstParameter;
  e.secondParameter = secondParameter;
  e.count = count;
  e.variant = CopyOf(variant);
  e.target = targetSlot;
  Record(std::move(e));
}

void RecordingEventFiring::FireOnCompleteElement(std::string_view messageText,
                                                 int32_t firstParameter, int32_t secondParameter,
                                                 int32_t count, const tagELEMENTS& elements,
                                                 int32_t targetSlot) {
  FiredEvent e = Named("OnCompleteElement");
  e.messageText = messageText;
  e.firstParameter = firstParameter;
  e.secondParameter = secondParameter;
  e.count = count;
  // The elements go in their own field; the variant stays unset, unlike in OnCompleteCommand.
  e.elements = elements;
  e.target = targetSlot;
  Record(std::move(e));
}

void RecordingEventFiring::FireOnRequestServiceEvent(std::string_view messageText,
                                                     std::string_view functionText,
                                                     int32_t firstParameter,
                                                     int32_t secondParameter, int32_t count,
                                                     const Variant* variant) {
  FiredEvent e = Named("OnRequestServiceEvent");
  e.messageText = messageText;
  // The function text shares the text field with Evento and EventoDoppio, while the message has a
  // field of its own.
  e.text = functionText;
  e.firstParameter = firstParameter;
  e.secondParameter = secondParameter;
  e.count = count;
  e.variant = CopyOf(variant);
  Record(std::move(e));
}

void RecordingEventFiring::FireOnRequestServiceEventElement(std::string_view messageText,
                                                            std::string_view functionText,
                                                            int32_t firstParameter,
                                                            int32_t secondParameter, int32_t count,
                                                            const tagELEMENTS& elements) {
  FiredEvent e = Named("OnRequestServiceEventElement");
  e.messageText = messageText;
  e.text = functionText;
  e.firstParameter = firstParameter;
  e.secondParameter = secondParameter;
  e.count = count;
  e.elements = elements;
  Record(std::move(e));
}

void RecordingEventFiring::FireEventError(int16_t code, std::span<const double> values,
                                          std::span<const std::string> texts) {
  FiredEvent e = Named("EventError");
  e.errorCode = code;
  // Values and texts are copied in the order given, and either list may be empty.
  e.errorValues.assign(values.begin(), values.end());
  e.errorTexts.assign(texts.begin(), texts.end());
  Record(std::move(e));
}

// Returns a snapshot; events fired later do not show up in it.
std::vector<FiredEvent> RecordingEventFiring::Events() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return events_;
}

// Works on the copy from Events, so the mutex is not held while filtering, and firing order is
// kept. For slot 2, events aimed at 2 and those for all sinks are returned, but not one aimed at
// 1.
std::vector<FiredEvent> RecordingEventFiring::ReceivedBySlot(int32_t slot) const {
  std::vector<FiredEvent> received;
  for (const FiredEvent& e : Events()) {
    if (e.target == kAllSinks || e.target == slot) received.push_back(e);
  }
  return received;
}

// Drops the events so far while the object stays installed, letting a test check just what a later
// step fires.
void RecordingEventFiring::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  events_.clear();
}

}  // namespace server_testing

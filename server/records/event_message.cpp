#include "server/records/event_message.h"

#include <sanitizer/asan_interface.h>  // its poisoning is a no-op in a build without ASan

#include <array>
#include <atomic>

#include "platform/win32/text.h"
#include "server/records/server_globals.h"

namespace {
std::atomic<int64_t> g_liveRecords{0};

// Freed event messages kept for the next post: a block thread posts one per prepared block,
// and a heap allocation there is most of what a block costs beyond its own work. Guarded by
// AllocatorLock; a kept record is poisoned, so a use after its free still shows under ASan.
constexpr size_t kSpareEventMessages = 64;
std::array<EventMessage*, kSpareEventMessages> g_spareMessages{};
size_t g_spareCount = 0;

// Posts a record the main loop will own; false when the loop refused it (or is absent).
bool PostRecord(EventMessageNumber number, const void* record) {
  win32::MainLoop* loop = ServerMainLoop();
  if (loop == nullptr) return false;
  return loop->Post(static_cast<uint32_t>(number), 0, reinterpret_cast<intptr_t>(record));
}

bool CarriesEventMessage(EventMessageNumber number) {
  switch (number) {
    case EventMessageNumber::Evento:
    case EventMessageNumber::EventoArray:
    case EventMessageNumber::OnSystemEvent:
    case EventMessageNumber::OnCompleteCommand:
    case EventMessageNumber::OnCompleteElement:
    case EventMessageNumber::OnRequestServiceEventElement:
    case EventMessageNumber::EventoDoppio:
      return true;
    default:
      return false;
  }
}
}  // namespace

void CountEventRecord(int delta) { g_liveRecords.fetch_add(delta); }
int64_t LiveEventRecordCount() { return g_liveRecords.load(); }

EventMessage* AllocEventMessage() {
  win32::Guard guard(AllocatorLock());
  CountEventRecord(1);
  if (g_spareCount == 0) return new EventMessage{};
  EventMessage* message = g_spareMessages[--g_spareCount];
  ASAN_UNPOISON_MEMORY_REGION(message, sizeof *message);
  *message = EventMessage{};
  return message;
}

void FreeEventMessage(EventMessage* message) {
  if (message == nullptr) return;
  Variant* variant = message->variant;
  message->variant = nullptr;
  FreeVariant(variant);
  win32::Guard guard(AllocatorLock());
  CountEventRecord(-1);
  if (g_spareCount == kSpareEventMessages) {
    delete message;
    return;
  }
  ASAN_POISON_MEMORY_REGION(message, sizeof *message);
  g_spareMessages[g_spareCount++] = message;
}

EventErrorRecord* AllocEventErrorRecord() {
  win32::Guard guard(AllocatorLock());
  CountEventRecord(1);
  return new EventErrorRecord{};
}

void FreeEventErrorRecord(EventErrorRecord* record) {
  if (record == nullptr) return;
  win32::Guard guard(AllocatorLock());
  CountEventRecord(-1);
  delete record;
}

void SetEventText(EventMessage& message, std::string_view text) {
  win32::CopyText(message.text, sizeof message.text, text.substr(0, kMaxClientTextChars));
}

void SetEventMessageText(EventMessage& message, std::string_view text) {
  win32::CopyText(message.messageText, sizeof message.messageText, text);
}

bool PostEventMessage(EventMessageNumber number, EventMessage* message) {
  if (message == nullptr) return false;
  if (CarriesEventMessage(number) && PostRecord(number, message)) return true;
  FreeEventMessage(message);
  return false;
}

bool PostEventError(EventErrorRecord* record) {
  if (record == nullptr) return false;
  if (PostRecord(EventMessageNumber::EventError, record)) return true;
  FreeEventErrorRecord(record);
  return false;
}

bool PostEvento(int16_t kind, std::string_view text, double value) {
  EventMessage* m = AllocEventMessage();
  m->kind = kind;
  SetEventText(*m, text);
  m->value = value;
  return PostEventMessage(EventMessageNumber::Evento, m);
}

bool PostEventoDoppio(int16_t kind, std::string_view text, double value, double secondValue) {
  EventMessage* m = AllocEventMessage();
  m->kind = kind;
  SetEventText(*m, text);
  m->value = value;
  m->secondValue = secondValue;
  return PostEventMessage(EventMessageNumber::EventoDoppio, m);
}

bool PostOnCompleteCommand(std::string_view messageText, int32_t firstParameter,
                           int32_t secondParameter, int32_t count, Variant* variant,
                           int32_t targetSlot) {
  EventMessage* m = AllocEventMessage();
  SetEventMessageText(*m, messageText);
  m->firstParameter = firstParameter;
  m->secondParameter = secondParameter;
  m->count = count;
  m->variant = variant;
  m->targetSlot = targetSlot;
  return PostEventMessage(EventMessageNumber::OnCompleteCommand, m);
}

bool PostOnCompleteElement(std::string_view messageText, int32_t firstParameter,
                           int32_t secondParameter, int32_t count, const tagELEMENTS& elements,
                           int32_t targetSlot) {
  EventMessage* m = AllocEventMessage();
  SetEventMessageText(*m, messageText);
  m->firstParameter = firstParameter;
  m->secondParameter = secondParameter;
  m->count = count;
  m->elements = elements;
  m->targetSlot = targetSlot;
  return PostEventMessage(EventMessageNumber::OnCompleteElement, m);
}

bool PostOnRequestServiceEventElement(std::string_view messageText, std::string_view functionText,
                                      int32_t firstParameter, int32_t secondParameter,
                                      int32_t count, const tagELEMENTS& elements) {
  EventMessage* m = AllocEventMessage();
  SetEventMessageText(*m, messageText);
  SetEventText(*m, functionText);
  m->firstParameter = firstParameter;
  m->secondParameter = secondParameter;
  m->count = count;
  m->elements = elements;
  return PostEventMessage(EventMessageNumber::OnRequestServiceEventElement, m);
}

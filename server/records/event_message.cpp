#include "server/records/event_message.h"

#include <sanitizer/asan_interface.h>  // its poisoning is a no-op in a build without ASan

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/win32/text.h"
#include "server/records/server_globals.h"

namespace {
std::atomic<int64_t> g_liveRecords{0};

// Freed event messages kept for the next post: a block thread posts one per prepared block,
// and a heap allocation there is most of what a block costs beyond its own work. Each thread
// keeps its own few without a lock (a poster that frees its own record, a failed post, takes
// no lock at all); they move to and from the shared spares a batch at a time, so a record
// posted on one thread and freed on the main loop's costs a lock only once in a batch on either
// side. The shared spares have a plain mutex of their own, taken innermost and calling nothing
// that locks: a thread's spares go back from its thread-exit destructors, when the ranked
// locks' own per-thread state may already be gone. A kept record is poisoned, so a use after
// its free still shows under ASan. The shared spares hold a few look-aheads' worth: a channel
// that fills its prepared ring posts a notice for each of up to 2 048 blocks at once, and the
// main loop frees them as fast; with less room most of them would go back to the heap there
// and be allocated (and cleared) anew by the next burst.
constexpr size_t kSharedSpares = 4096;
constexpr size_t kThreadSpares = 32;
constexpr size_t kSpareBatch = kThreadSpares / 2;
std::array<EventMessage*, kSharedSpares> g_sharedSpares{};
size_t g_sharedCount = 0;
std::mutex g_sharedMutex;

// Under g_sharedMutex: up to n shared spares into to; how many.
size_t TakeSharedSpares(EventMessage** to, size_t n) {
  const size_t taken = std::min(n, g_sharedCount);
  g_sharedCount -= taken;
  std::copy_n(g_sharedSpares.begin() + static_cast<std::ptrdiff_t>(g_sharedCount), taken, to);
  return taken;
}

// Under g_sharedMutex: the n records of from into the shared spares, deleting what has no room.
void GiveSharedSpares(EventMessage* const* from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (g_sharedCount == kSharedSpares) {
      ASAN_UNPOISON_MEMORY_REGION(from[i], sizeof *from[i]);
      delete from[i];
    } else {
      g_sharedSpares[g_sharedCount++] = from[i];
    }
  }
}

// A thread's spares, and its count of records, written by this thread alone, so that a record's
// allocation and release write no line that another thread writes too (a poster and the main
// loop on two cores). The records this thread took less the ones it freed are the ones that
// arrived on it (from the shared spares, or new) less the ones it sent back and the ones it
// keeps: a take and a free change only how many it keeps. The counts are listed from the
// thread's first slow-path call, which comes before any other (no spare is there to take or
// room to keep one until then); LiveEventRecordCount adds the listed ones.
struct ThreadSpares {
  EventMessage* records[kThreadSpares] = {};
  std::atomic<size_t> count{0};     // kept; read by LiveEventRecordCount on other threads
  std::atomic<int64_t> arrived{0};  // less the ones sent back; changed on the slow paths
  // Listed and not yet closed: the fast paths count here. Once the thread's spares have gone
  // back (closed), a record freed later on this thread (the main thread's static destructors)
  // goes straight to the shared spares and counts on the shared count.
  bool open = false;
  bool closed = false;
  ThreadSpares* previous = nullptr;
  ThreadSpares* next = nullptr;
};
// Plain data, so that its every use is a direct thread-local access with no guard; the
// thread's end closes it through a SparesCloser made when it is listed. The server's libraries
// go into its executables, never into a loaded module: the spares lie at a fixed offset from the
// thread pointer, reached without the general model's call (around which a record is kept in a
// saved register).
[[gnu::tls_model("initial-exec")]] thread_local ThreadSpares t_spares;
ThreadSpares* g_listedSpares = nullptr;  // under g_sharedMutex

// At the thread's end: its spares go back and its count to the shared one.
struct SparesCloser {
  ~SparesCloser();
};

// Under g_sharedMutex: spares of a thread not yet listed (nor closed) counted from now on.
void List(ThreadSpares& spares) {
  if (spares.open || spares.closed) return;
  thread_local SparesCloser closer;
  (void)closer;
  spares.next = g_listedSpares;
  if (g_listedSpares != nullptr) g_listedSpares->previous = &spares;
  g_listedSpares = &spares;
  spares.open = true;
}

// The thread's own counts, which only it writes: plain loads and stores, not locked adds.
size_t Kept(const ThreadSpares& spares) { return spares.count.load(std::memory_order_relaxed); }
void SetKept(ThreadSpares& spares, size_t n) { spares.count.store(n, std::memory_order_relaxed); }
void Arrive(ThreadSpares& spares, int64_t n) {
  spares.arrived.store(spares.arrived.load(std::memory_order_relaxed) + n,
                       std::memory_order_relaxed);
}
// The records taken on the thread and not freed there.
int64_t LiveOn(const ThreadSpares& spares) {
  return spares.arrived.load(std::memory_order_relaxed) - static_cast<int64_t>(Kept(spares));
}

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

namespace {
SparesCloser::~SparesCloser() {
  ThreadSpares& spares = t_spares;
  const std::lock_guard<std::mutex> guard(g_sharedMutex);
  g_liveRecords.fetch_add(LiveOn(spares));
  GiveSharedSpares(spares.records, Kept(spares));
  SetKept(spares, 0);
  spares.arrived.store(0);
  (spares.previous != nullptr ? spares.previous->next : g_listedSpares) = spares.next;
  if (spares.next != nullptr) spares.next->previous = spares.previous;
  spares.open = false;
  spares.closed = true;
}
}  // namespace

void CountEventRecord(int delta) { g_liveRecords.fetch_add(delta); }
int64_t LiveEventRecordCount() {
  const std::lock_guard<std::mutex> guard(g_sharedMutex);
  int64_t live = g_liveRecords.load();
  for (const ThreadSpares* s = g_listedSpares; s != nullptr; s = s->next) live += LiveOn(*s);
  return live;
}

namespace {
[[gnu::noinline]] EventMessage* NewEventMessage() { return new EventMessage{}; }

// The thread's last kept record (kept of them), unpoisoned, as its last poster left it.
EventMessage* PopSpare(ThreadSpares& spares, size_t kept) {
  EventMessage* message = spares.records[kept - 1];
  SetKept(spares, kept - 1);
  ASAN_UNPOISON_MEMORY_REGION(message, sizeof *message);
  return message;
}

// For a thread with no spare of its own, apart from the allocation's common path: a record
// counted, one of the shared spares (as its last poster left it), or null when there is none.
[[gnu::noinline]] EventMessage* TakeSharedSpare(ThreadSpares& spares) {
  size_t taken = 0;
  {
    const std::lock_guard<std::mutex> guard(g_sharedMutex);
    List(spares);
    if (spares.closed) {
      g_liveRecords.fetch_add(1);
      return nullptr;
    }
    taken = TakeSharedSpares(spares.records, kSpareBatch);
    SetKept(spares, taken);
    Arrive(spares, taken != 0 ? static_cast<int64_t>(taken) : 1);  // the batch, or a new one
  }
  return taken != 0 ? PopSpare(spares, taken) : nullptr;
}

// A record counted (unpoisoned, as its last poster left it), or null when none is kept: the
// caller makes a new one. A thread holding spares is listed and open (see ThreadSpares).
EventMessage* TakeSpare() {
  ThreadSpares& spares = t_spares;
  const size_t kept = Kept(spares);
  if (kept == 0) return TakeSharedSpare(spares);
  return PopSpare(spares, kept);
}

// Every field but the texts' characters past their first and the 32 elements. The size check
// catches a field that grows the record; one that fills its padding must be added here by hand.
static_assert(sizeof(EventMessage) == 832,
              "a new field is cleared in ClearButTextsAndElements too");
void ClearButTextsAndElements(EventMessage& m) {
  m.kind = 0;
  m.text[0] = '\0';
  m.value = 0.0;
  m.byteBlock = nullptr;
  m.byteCount = 0;
  m.messageText[0] = '\0';
  m.firstParameter = 0;
  m.secondParameter = 0;
  m.count = 0;
  m.variant = nullptr;
  m.targetSlot = kAllSinks;
  m.shape = 0;
  m.secondValue = 0.0;
}

EventMessage* TakeForAllElements() {
  EventMessage* message = TakeSpare();
  if (message == nullptr) return NewEventMessage();
  ClearButTextsAndElements(*message);
  return message;
}

// A kept record for AllocEventMessageForAllElements: as it was when its last poster had shape.
[[gnu::always_inline]] inline EventMessage* OfShape(EventMessage* message, uint32_t shape) {
  if (shape == 0 || message->shape != shape) ClearButTextsAndElements(*message);
  return message;
}

// AllocEventMessageForAllElements for a thread with no spare of its own, off its common path.
[[gnu::noinline]] EventMessage* TakeSharedForAllElements(uint32_t shape) {
  EventMessage* message = TakeSharedSpare(t_spares);
  return message != nullptr ? OfShape(message, shape) : NewEventMessage();
}

// A freed record, counted, for a thread not listed yet, closed, or with its own spares full:
// kept among its own (listing it), or in the shared spares, with a batch of the thread's when
// its own are full; apart from the release's common path.
[[gnu::noinline]] void KeepSharedSpare(ThreadSpares& spares, EventMessage* message) {
  const std::lock_guard<std::mutex> guard(g_sharedMutex);
  List(spares);
  if (spares.closed) {
    g_liveRecords.fetch_add(-1);
    GiveSharedSpares(&message, 1);
    return;
  }
  size_t kept = Kept(spares);
  if (kept == kThreadSpares) {
    kept -= kSpareBatch;
    Arrive(spares, -static_cast<int64_t>(kSpareBatch));
    GiveSharedSpares(spares.records + kept, kSpareBatch);
  }
  spares.records[kept] = message;
  SetKept(spares, kept + 1);
}
}  // namespace

EventMessage* AllocEventMessage() {
  EventMessage* message = TakeSpare();
  if (message == nullptr) return NewEventMessage();
  *message = EventMessage{};
  return message;
}

EventMessage* AllocEventMessageForAllElements(uint32_t shape) {
  ThreadSpares& spares = t_spares;
  const size_t kept = Kept(spares);
  if (kept == 0) return TakeSharedForAllElements(shape);
  return OfShape(PopSpare(spares, kept), shape);
}

EventMessage* AllocEventMessageWithEmptyTexts() {
  EventMessage* message = TakeForAllElements();
  message->elements = tagELEMENTS{};
  return message;
}

namespace {
// A freed record without a Variant, kept for the next allocation.
[[gnu::always_inline]] inline void Keep(EventMessage* message) {
  ASAN_POISON_MEMORY_REGION(message, sizeof *message);
  ThreadSpares& spares = t_spares;
  const size_t kept = Kept(spares);
  if (!spares.open || kept == kThreadSpares) {
    KeepSharedSpare(spares, message);
    return;
  }
  spares.records[kept] = message;
  SetKept(spares, kept + 1);
}

// A record with a Variant, off the release's common path (the notices have none).
[[gnu::noinline]] void FreeWithVariant(EventMessage* message) {
  Variant* variant = message->variant;
  message->variant = nullptr;
  FreeVariant(variant);
  Keep(message);
}
}  // namespace

void FreeEventMessage(EventMessage* message) {
  if (message == nullptr) return;
  if (message->variant == nullptr) [[likely]] {
    Keep(message);
    return;
  }
  FreeWithVariant(message);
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

bool PostCompleteElementMessage(EventMessage* message) {
  if (PostRecord(EventMessageNumber::OnCompleteElement, message)) return true;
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
  EventMessage* m = AllocEventMessageWithEmptyTexts();
  SetEventMessageText(*m, messageText);
  m->firstParameter = firstParameter;
  m->secondParameter = secondParameter;
  m->count = count;
  m->elements = elements;
  m->targetSlot = targetSlot;
  return PostCompleteElementMessage(m);
}

bool PostOnRequestServiceEventElement(std::string_view messageText, std::string_view functionText,
                                      int32_t firstParameter, int32_t secondParameter,
                                      int32_t count, const tagELEMENTS& elements) {
  EventMessage* m = AllocEventMessage();
  m->kind = kRequestElementEventKind;
  SetEventMessageText(*m, messageText);
  SetEventText(*m, functionText);
  m->firstParameter = firstParameter;
  m->secondParameter = secondParameter;
  m->count = count;
  m->elements = elements;
  return PostEventMessage(EventMessageNumber::OnRequestServiceEventElement, m);
}

#pragma once
// Event messages to the main thread. No worker thread calls a client: it fills a record,
// posts it to the main loop (ServerMainLoop()) and forgets it; the main loop fires the
// event to the sinks and frees the record (event_dispatch.h).
//
// Ownership: a record and its Variant belong to the poster from AllocEventMessage until
// the post. Every Post* function takes them over, the failing case included: a post that
// fails (the loop has ended, or kMaxPostedMessages wait) frees the record and its Variant,
// the event is lost and nothing leaks.
//
// Thread messages carry 0 as wParam and the record as lParam.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/records/variant.h"

// The thread messages the main loop accepts (the window message numbers the clients'
// events travel on).
enum class EventMessageNumber : uint32_t {
  Evento = 1025,                        // EventMessage: kind, text, value
  EventoArray = 1026,                   // EventMessage: kind, byte block, byte count
  OnSystemEvent = 1027,                 // EventMessage: message text, params, count, variant
  OnCompleteCommand = 1028,             // EventMessage: as 1027, plus target slot
  OnRequestServiceEvent = 1029,         // a service-request argument record of the executive
  CompleteCommand = 1030,               // a CommandRecord (or null); nothing is fired
  EventError = 1031,                    // EventErrorRecord
  OnCompleteElement = 1032,             // EventMessage: message text, params, count, elements, slot
  OnRequestServiceEventElement = 1033,  // EventMessage: message text, text, params, count, elements
  EventoDoppio = 1034,                  // EventMessage: kind, text, value, second value
};

constexpr uint32_t kFirstEventMessage = 1025;
constexpr uint32_t kLastEventMessage = 1034;

// The event kind of an error report through Evento.
constexpr int16_t kEventoKindError = 5;
// The kind an automation ARI's request (1033) carries.
constexpr int16_t kRequestElementEventKind = 4;

// Target slot of a record: every connected sink, or one slot of the sink table.
constexpr int32_t kAllSinks = -1;
constexpr int32_t kSinkSlots = 256;

// Clients receive at most this many characters of an event text; longer texts are cut.
constexpr size_t kMaxClientTextChars = 254;

struct EventMessage {
  int16_t kind = 0;     // event kind of Evento, EventoDoppio and EventoArray
  char text[262] = {};  // Evento/EventoDoppio text; function text of 1033 (Windows-1252)
  double value = 0.0;   // Evento value, first value of EventoDoppio
  const uint8_t* byteBlock = nullptr;  // EventoArray data, not owned (not freed by the loop)
  int16_t byteCount = 0;               // EventoArray sends byteCount + 1 bytes of the block
  char messageText[256] = {};   // sMsg of OnSystemEvent, OnCompleteCommand, OnCompleteElement, 1033
  int32_t firstParameter = 0;   // iParam1
  int32_t secondParameter = 0;  // iParam2
  int32_t count = 0;            // iNumElem
  Variant* variant = nullptr;   // pParam3 of 1027 and 1028; owned by the record
  tagELEMENTS elements;         // pElements of 1032 and 1033
  int32_t targetSlot = kAllSinks;  // -1 every sink; 0-255 one slot (1028 and 1032)
  uint32_t shape = 0;        // the poster's own number of AllocEventMessageForAllElements, else 0
  double secondValue = 0.0;  // second value of EventoDoppio
};

// Message 1031 (no poster in the server; the main loop accepts it).
struct EventErrorRecord {
  int16_t code = 0;
  int16_t valueCount = 0;  // 0-5 values of values[]
  double values[5] = {};
  int16_t textCount = 0;  // 0-5 texts of texts[]
  std::string texts[5];   // owned by the record
};

// Allocation and release from any thread: freed records are kept for the next allocation
// (a thread's own few without a lock). A new record is zeroed, target every sink.
EventMessage* AllocEventMessage();
// The same for a poster that writes its texts with the setters below or leaves them empty:
// both texts come empty, but their characters past the first are not cleared (no text is read
// past its end), which spares the element posters most of the clearing.
EventMessage* AllocEventMessageWithEmptyTexts();
// The same for a poster that writes all 32 elements itself, such as a block's path notice: they
// come as the record's last poster left them. A poster that writes the same fields every time
// may name itself by a shape of its own (not 0), set in the record's shape: a record whose last
// poster set that shape comes as that poster left it, every field and the shape; any other comes
// cleared as above, shape 0. Nothing writes a record between its post and its free (the main
// loop fires it as it is).
EventMessage* AllocEventMessageForAllElements(uint32_t shape);
void FreeEventMessage(EventMessage* message);  // releases its Variant too; null is ignored
EventErrorRecord* AllocEventErrorRecord();
void FreeEventErrorRecord(EventErrorRecord* record);

// Bounded copies into the record's text fields: text keeps at most kMaxClientTextChars
// characters, message text at most 255.
void SetEventText(EventMessage& message, std::string_view text);
void SetEventMessageText(EventMessage& message, std::string_view text);

// Posts a filled record with one of the EventMessage numbers (1025-1028, 1032-1034) to the
// main loop. true when posted; otherwise the record and its Variant have been freed (also
// for a number that does not carry an EventMessage).
bool PostEventMessage(EventMessageNumber number, EventMessage* message);
// PostEventMessage(EventMessageNumber::OnCompleteElement, message) for a record that is not null,
// without asking the number: the heads post one with every prepared block.
bool PostCompleteElementMessage(EventMessage* message);
// Posts message 1031; frees the record when the post fails.
bool PostEventError(EventErrorRecord* record);

// The posters' common shapes: allocate, fill, post. Each returns PostEventMessage's result.
bool PostEvento(int16_t kind, std::string_view text, double value);
bool PostEventoDoppio(int16_t kind, std::string_view text, double value, double secondValue);
// Takes over variant (may be null) whatever the outcome.
bool PostOnCompleteCommand(std::string_view messageText, int32_t firstParameter,
                           int32_t secondParameter, int32_t count, Variant* variant,
                           int32_t targetSlot);
bool PostOnCompleteElement(std::string_view messageText, int32_t firstParameter,
                           int32_t secondParameter, int32_t count, const tagELEMENTS& elements,
                           int32_t targetSlot);
bool PostOnRequestServiceEventElement(std::string_view messageText, std::string_view functionText,
                                      int32_t firstParameter, int32_t secondParameter,
                                      int32_t count, const tagELEMENTS& elements);

// Records allocated and not yet freed (EventMessage, EventErrorRecord and Variant): lets a
// test see that every path frees what it was given.
int64_t LiveEventRecordCount();

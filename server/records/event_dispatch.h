#pragma once
// The main loop's side of the event messages: one thread message 1025-1034 in, one event
// fired to the sinks, the record freed. The firing itself belongs to the server's COM
// object (EventFiring); until it exists the default fires to nobody, as a server without
// clients does.
//
// The dispatcher validates a record once before it fires: a null record fires nothing,
// text fields are read within their size, counts are held to what the record can carry,
// and a target slot other than -1 or 0-255 reaches no sink. Whatever happens the record
// (and its Variant) is freed after the call, so a sink that fails loses only its event.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/win32/main_loop.h"
#include "server/records/event_message.h"

struct CommandRecord;

// The firing operations of the server's COM object. Main thread only. A Variant or
// elements pointer is valid for the call; the dispatcher releases the Variant afterwards.
// targetSlot is -1 (every sink) or 0-255.
class EventFiring {
 public:
  virtual ~EventFiring() = default;
  // targetSlot: kAllSinks, or the one sink slot the event goes to (an automation SEC's client).
  virtual void FireEvento(int16_t kind, std::string_view text, double value,
                          int32_t targetSlot) = 0;
  virtual void FireEventoDoppio(int16_t kind, std::string_view text, double value,
                                double secondValue, int32_t targetSlot) = 0;
  virtual void FireEventoArray(int16_t kind, std::span<const uint8_t> bytes) = 0;
  virtual void FireOnSystemEvent(std::string_view messageText, int32_t firstParameter,
                                 int32_t secondParameter, int32_t count,
                                 const Variant* variant) = 0;
  virtual void FireOnCompleteCommand(std::string_view messageText, int32_t firstParameter,
                                     int32_t secondParameter, int32_t count, const Variant* variant,
                                     int32_t targetSlot) = 0;
  virtual void FireOnCompleteElement(std::string_view messageText, int32_t firstParameter,
                                     int32_t secondParameter, int32_t count,
                                     const tagELEMENTS& elements, int32_t targetSlot) = 0;
  virtual void FireOnRequestServiceEvent(std::string_view messageText,
                                         std::string_view functionText, int32_t firstParameter,
                                         int32_t secondParameter, int32_t count,
                                         const Variant* variant) = 0;
  virtual void FireOnRequestServiceEventElement(std::string_view messageText,
                                                std::string_view functionText,
                                                int32_t firstParameter, int32_t secondParameter,
                                                int32_t count, const tagELEMENTS& elements) = 0;
  virtual void FireEventError(int16_t code, std::span<const double> values,
                              std::span<const std::string> texts) = 0;
};

EventFiring& CurrentEventFiring();
void SetCurrentEventFiring(EventFiring* firing);  // nullptr restores "no clients"

// Messages whose records belong to the executive (its pools and lists); it installs these
// at start-up. Without them 1029 and 1030 fire nothing and their records are left alone.
struct ExecutiveMessageHandlers {
  // 1029: fire OnRequestServiceEvent from the service-request argument record, then return
  // it and its linked record to ArgumentPool under ServiceRequestLock.
  std::function<void(void* serviceRequest, EventFiring& firing)> serviceRequest;
  // 1029 left in the queue at quit: return the records without firing.
  std::function<void(void* serviceRequest)> dropServiceRequest;
  // 1030 with a record: CompleteCommand of it (the dispatcher holds ExecutiveLock).
  std::function<void(CommandRecord* command)> completeCommand;
};
void SetExecutiveMessageHandlers(ExecutiveMessageHandlers handlers);

// Handles one thread message: true for 1025-1034 (fired, record freed), false for any
// other message, which the caller passes on.
bool DispatchEventMessage(const win32::ThreadMessage& message, EventFiring& firing);
bool DispatchEventMessage(const win32::ThreadMessage& message);  // CurrentEventFiring()

// Frees the record of an event message that was never dispatched (left in the queue when
// the loop ended); nothing is fired. Other messages are ignored.
void DropEventMessage(const win32::ThreadMessage& message);

// Makes DropEventMessage the loop's drop handler.
void InstallEventDropHandler(win32::MainLoop& loop);

#pragma once
// Records every event the dispatcher fires, with its fields and its target, and installs
// itself as the current firing for the test's lifetime.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/records/event_dispatch.h"

namespace server_testing {

struct FiredEvent {
  std::string name;  // "Evento", "OnCompleteCommand", ...
  int16_t kind = 0;
  std::string text;  // text of Evento/EventoDoppio, function text of 1029/1033
  double value = 0.0;
  double secondValue = 0.0;
  std::vector<uint8_t> bytes;  // EventoArray
  std::string messageText;
  int32_t firstParameter = 0;
  int32_t secondParameter = 0;
  int32_t count = 0;
  std::optional<Variant> variant;  // a copy; nullopt when the record had none
  tagELEMENTS elements;
  int32_t target = kAllSinks;  // -1 for every sink, else the slot
  int16_t errorCode = 0;
  std::vector<double> errorValues;
  std::vector<std::string> errorTexts;
};

class RecordingEventFiring final : public EventFiring {
 public:
  RecordingEventFiring();
  ~RecordingEventFiring() override;

  void FireEvento(int16_t kind, std::string_view text, double value, int32_t targetSlot) override;
  void FireEventoDoppio(int16_t kind, std::string_view text, double value, double secondValue,
                        int32_t targetSlot) override;
  void FireEventoArray(int16_t kind, std::span<const uint8_t> bytes) override;
  void FireOnSystemEvent(std::string_view messageText, int32_t firstParameter,
                         int32_t secondParameter, int32_t count, const Variant* variant) override;
  void FireOnCompleteCommand(std::string_view messageText, int32_t firstParameter,
                             int32_t secondParameter, int32_t count, const Variant* variant,
                             int32_t targetSlot) override;
  void FireOnCompleteElement(std::string_view messageText, int32_t firstParameter,
                             int32_t secondParameter, int32_t count, const tagELEMENTS& elements,
                             int32_t targetSlot) override;
  void FireOnRequestServiceEvent(std::string_view messageText, std::string_view functionText,
                                 int32_t firstParameter, int32_t secondParameter, int32_t count,
                                 const Variant* variant) override;
  void FireOnRequestServiceEventElement(std::string_view messageText, std::string_view functionText,
                                        int32_t firstParameter, int32_t secondParameter,
                                        int32_t count, const tagELEMENTS& elements) override;
  void FireEventError(int16_t code, std::span<const double> values,
                      std::span<const std::string> texts) override;

  std::vector<FiredEvent> Events() const;
  // The events a sink of the slot received: those targeted at it and the broadcasts.
  std::vector<FiredEvent> ReceivedBySlot(int32_t slot) const;
  void Clear();

 private:
  void Record(FiredEvent event);

  mutable std::mutex mutex_;
  std::vector<FiredEvent> events_;
};

}  // namespace server_testing

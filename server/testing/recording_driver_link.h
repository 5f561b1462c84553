#pragma once
// A driver device for the declaration tests: records every command record byte for byte
// with the server clock's time, and answers each code with the status and pending words the
// test scripts, in turn, the last one repeating (unscripted: status 0, pending 0). Installs
// itself as the current driver link for the test's lifetime.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/devicelink/device_services.h"

namespace server_testing {

struct DriverAnswer {
  int16_t status = 0;
  int16_t pending = 0;
};

struct RecordedCommand {
  std::vector<uint8_t> bytes;  // the record as sent, length word bytes
  uint64_t atMs = 0;           // the server clock's monotonic time of the request
  int16_t Code() const;
  int16_t Id() const;
};

class RecordingDriverLink final : public DriverLink {
 public:
  RecordingDriverLink();
  ~RecordingDriverLink() override;
  RecordingDriverLink(const RecordingDriverLink&) = delete;
  RecordingDriverLink& operator=(const RecordingDriverLink&) = delete;

  // The answers to the records of code, in turn; the last one repeats.
  void Answer(int16_t code, std::vector<DriverAnswer> answers);

  // What the driver writes into the records of code (answered values), after the status.
  void AnswerBytes(int16_t code, std::function<void(VosDrvCommandRecord*)> fill);
  // The service records sent, and the error code every one is answered with.
  std::vector<std::vector<uint8_t>> ServiceRecords() const;
  int16_t serviceAnswer = 0;

  // The shared area as the driver host hands it out: one at a time, mapped into the process.
  uint32_t RequestSharedArea(uint32_t operation, uint32_t size) override;
  struct AreaEvent {
    uint32_t operation;
    uint32_t size;
    size_t afterCommands;  // driver requests recorded before it
  };
  std::vector<AreaEvent> AreaEvents() const;
  bool AreaHeld() const;
  bool refuseArea = false;  // answer every creation with no address

  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendHecCommand(VosDrvCommandRecord* record) override { SendDriverCommand(record); }
  void SendServiceCommand(VosDrvServiceRecord* record) override;

  std::vector<RecordedCommand> Commands() const;
  std::vector<RecordedCommand> WithCode(int16_t code) const;

 private:
  struct Script {
    std::vector<DriverAnswer> answers;
    size_t next = 0;
  };

  mutable std::mutex mutex_;
  std::map<int16_t, Script> scripts_;
  std::map<int16_t, std::function<void(VosDrvCommandRecord*)>> fills_;
  std::vector<std::vector<uint8_t>> services_;
  std::vector<AreaEvent> areaEvents_;
  std::vector<uint8_t> area_;
  uint32_t areaAddress_ = 0;
  std::vector<RecordedCommand> commands_;
};

// A little-endian field of a recorded record.
template <class T>
T FieldAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The NUL-terminated text of an 8-byte name field.
std::string NameAt(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace server_testing

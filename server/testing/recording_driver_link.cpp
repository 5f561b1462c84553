/*
 * Records what is sent to the driver and answers from scripts. A driver command is copied first
 * and answered afterwards, so the recorded bytes show the request and not the reply. One mutex
 * guards the scripts, the logs and the shared area, and the readers return copies taken under it.
 */
#include "server/testing/recording_driver_link.h"

#include <algorithm>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/user_mappings.h"

namespace server_testing {

// FieldAt gives 0 when the record is too short to hold the field.
int16_t RecordedCommand::Code() const { return FieldAt<int16_t>(bytes, 0); }
int16_t RecordedCommand::Id() const { return FieldAt<int16_t>(bytes, 2); }

std::string NameAt(const std::vector<uint8_t>& bytes, size_t offset) {
  std::string name;
  for (size_t i = offset; i < offset + 8 && i < bytes.size() && bytes[i] != 0; ++i) {
    name.push_back(static_cast<char>(bytes[i]));
  }
  return name;
}

RecordingDriverLink::RecordingDriverLink() { SetCurrentDriverLink(this); }
RecordingDriverLink::~RecordingDriverLink() {
  // The link is withdrawn before its area is unmapped, so later requests no longer find this
  // object.
  SetCurrentDriverLink(nullptr);
  if (areaAddress_ != 0) win32::UnmapFromProcess(areaAddress_);
}

void RecordingDriverLink::Answer(int16_t code, std::vector<DriverAnswer> answers) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Scripting a code again replaces its answers and starts from the first one.
  scripts_[code] = Script{std::move(answers), 0};
}

void RecordingDriverLink::SendDriverCommand(VosDrvCommandRecord* record) {
  RecordedCommand command;
  // The record's own length word sets how much is read, so it must not exceed the caller's buffer.
  command.bytes.resize(record->length);
  std::memcpy(command.bytes.data(), record, record->length);
  command.atMs = win32::CurrentClock().MonotonicMs();
  std::lock_guard<std::mutex> lk(mutex_);
  commands_.push_back(std::move(command));
  DriverAnswer answer;
  auto it = scripts_.find(record->code);
  if (it != scripts_.end() && !it->second.answers.empty()) {
    Script& script = it->second;
    // With two answers, next runs 0, 1, 2 and then stays at 2, while the index is held at 1: the
    // requests get the first, the second, the second and so on.
    answer = script.answers[std::min(script.next, script.answers.size() - 1)];
    if (script.next < script.answers.size()) ++script.next;
  }
  record->status = answer.status;
  record->pending = answer.pending;
  auto fill = fills_.find(record->code);
  // Runs last, so it may overwrite the status and pending words. The mutex is still held, so the
  // function must not call back into this link.
  if (fill != fills_.end() && fill->second) fill->second(record);
}

void RecordingDriverLink::AnswerBytes(int16_t code,
                                      std::function<void(VosDrvCommandRecord*)> fill) {
  std::lock_guard<std::mutex> lk(mutex_);
  fills_[code] = std::move(fill);
}

void RecordingDriverLink::SendServiceCommand(VosDrvServiceRecord* record) {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  services_.emplace_back(bytes, bytes + sizeof *record);
  record->result = serviceAnswer;
}

uint32_t RecordingDriverLink::RequestSharedArea(uint32_t operation, uint32_t size) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Logged before the outcome is known, so refused requests appear too. The command count places
  // the event among the driver requests.
  areaEvents_.push_back({operation, size, commands_.size()});
  if (operation == kSharedAreaRelease) {
    if (areaAddress_ != 0) win32::UnmapFromProcess(areaAddress_);
    areaAddress_ = 0;
    area_.clear();
    return 0;
  }
  // A second area is refused while one is held, as is a size of zero or above the limit; 0 means
  // no address.
  if (refuseArea || areaAddress_ != 0 || size == 0 || size > kSharedAreaMostBytes) return 0;
  area_.assign(size, 0);
  // The mapping refers to area_'s own buffer, so the vector must not be resized until the area is
  // unmapped.
  areaAddress_ = win32::MapIntoProcess(area_.data(), size);
  return areaAddress_;
}

std::vector<RecordingDriverLink::AreaEvent> RecordingDriverLink::AreaEvents() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return areaEvents_;
}

bool RecordingDriverLink::AreaHeld() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return areaAddress_ != 0;
}

std::vector<std::vector<uint8_t>> RecordingDriverLink::ServiceRecords() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return services_;
}

std::vector<RecordedCommand> RecordingDriverLink::Commands() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return commands_;
}

std::vector<RecordedCommand> RecordingDriverLink::WithCode(int16_t code) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<RecordedCommand> matching;
  for (const RecordedCommand& command : commands_) {
    if (command.Code() == code) matching.push_back(command);
  }
  return matching;
}

}  // namespace server_testing

/*
 * Calls into the core are copied into lists or counted under mutex_, and the getters return copies
 * under the same mutex, so a test can read while another thread still calls in.
 */
#include "driver/tests/fakes/recording_core.h"

#include "platform/wdm/locks.h"

namespace driver_testing {

// The destructor reinstalls what this call returned, so nested instances must be destroyed in
// reverse order of construction.
RecordingCore::RecordingCore() { replaced_ = InstallRealTimeCore(this); }

RecordingCore::~RecordingCore() { InstallRealTimeCore(replaced_); }

CoreCommandAnswer RecordingCore::CommandEntry(uint8_t* record, uint32_t length) {
  std::function<void(uint8_t*, uint32_t)> answer;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({std::vector<uint8_t>(record, record + length), length, length,
                         wdm::CoreMutexHeldByCurrentThread()});
    // Copied under the lock but run after it: mutex_ is not recursive, so an answer that calls
    // Commands() would otherwise deadlock.
    answer = answer_;
  }
  if (answer) answer(record, length);
  return CoreCommandAnswer::Answered;
}

void RecordingCore::PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) {
  std::lock_guard lock(mutex_);
  // Copies just the input bytes: with inputLength 20 and bufferLength 64, the entry holds 20 bytes
  // and notes the 64.
  plc_.push_back({std::vector<uint8_t>(record, record + inputLength), inputLength, bufferLength,
                  wdm::CoreMutexHeldByCurrentThread()});
}

void RecordingCore::Tick() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    ++ticks_;
    // Equal to ticks_ only if every tick held the core mutex.
    if (wdm::CoreMutexHeldByCurrentThread()) ++ticksInMutex_;
    action = tickAction_;
  }
  if (action) action();
}

std::vector<RecordedEntry> RecordingCore::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<RecordedEntry> RecordingCore::PlcEntries() const {
  std::lock_guard lock(mutex_);
  return plc_;
}

int RecordingCore::Ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

int RecordingCore::TicksInCoreMutex() const {
  std::lock_guard lock(mutex_);
  return ticksInMutex_;
}

void RecordingCore::SetCommandAnswer(std::function<void(uint8_t*, uint32_t)> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void RecordingCore::SetTickAction(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  tickAction_ = std::move(action);
}

}  // namespace driver_testing

#pragma once
// A real-time core that records what the driver hands it: each command and PLC record as
// the core saw it (bytes and the lengths it was given) and each tick, and whether the core
// mutex was held at the time. An optional answer edits a command record in place.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/real_time_core.h"

namespace driver_testing {

struct RecordedEntry {
  std::vector<uint8_t> record;  // the bytes the core was given
  uint32_t length = 0;          // command length, or the PLC record's input length
  uint32_t bufferLength = 0;    // PLC: the buffer the core may use
  bool inCoreMutex = false;
};

class RecordingCore final : public RealTimeCore {
 public:
  RecordingCore();            // installs itself
  ~RecordingCore() override;  // restores the core it replaced

  CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) override;
  void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) override;
  void Tick() override;

  std::vector<RecordedEntry> Commands() const;
  std::vector<RecordedEntry> PlcEntries() const;
  int Ticks() const;
  int TicksInCoreMutex() const;

  // Runs on each command record in place (after it was recorded).
  void SetCommandAnswer(std::function<void(uint8_t* record, uint32_t length)> answer);
  // Runs on each tick (inside the core's tick).
  void SetTickAction(std::function<void()> action);

 private:
  mutable std::mutex mutex_;
  RealTimeCore* replaced_ = nullptr;
  std::vector<RecordedEntry> commands_;
  std::vector<RecordedEntry> plc_;
  int ticks_ = 0;
  int ticksInMutex_ = 0;
  std::function<void(uint8_t*, uint32_t)> answer_;
  std::function<void()> tickAction_;
};

}  // namespace driver_testing

#pragma once
// A sound player for tests: records each file it is given and "plays" it for a set time on
// the current clock (a ManualClock: until the test advances it), then answers as told.
// Installs itself for its lifetime.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/sound.h"

namespace win32::testing {

class FakeSoundPlayer final : public SoundPlayer {
 public:
  FakeSoundPlayer() { SetCurrentSoundPlayer(this); }
  ~FakeSoundPlayer() override { SetCurrentSoundPlayer(nullptr); }
  FakeSoundPlayer(const FakeSoundPlayer&) = delete;
  FakeSoundPlayer& operator=(const FakeSoundPlayer&) = delete;

  SoundOutcome Play(const std::string& hostPath, bool noWait) override {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      plays_.push_back(hostPath);
      noWaits_.push_back(noWait);
    }
    playing_ = true;
    if (durationMs.load() != 0) SleepOnClock(durationMs.load());
    playing_ = false;
    if (played.load()) return {true, {}};
    return {false, "the fake player refused " + hostPath};
  }

  std::vector<std::string> Plays() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return plays_;
  }
  std::vector<bool> NoWaits() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return noWaits_;
  }
  bool Playing() const { return playing_.load(); }

  std::atomic<uint32_t> durationMs{0};  // how long each play lasts on the current clock
  std::atomic<bool> played{true};       // the answer of each play

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> plays_;
  std::vector<bool> noWaits_;
  std::atomic<bool> playing_{false};
};

}  // namespace win32::testing

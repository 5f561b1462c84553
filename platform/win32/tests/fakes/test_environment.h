/*
 * Each scope object owns its fake and installs the fake's address process-wide on construction,
 * then installs nullptr on destruction, so the installed pointer never outlives the fake. An
 * earlier replacement is not put back, so two scopes of one kind must not overlap.
 */
#pragma once
// Scoped replacements of the process-wide clock and notifier for one test.
#include "platform/win32/clock.h"
#include "platform/win32/notifier.h"

namespace win32::testing {

class ScopedManualClock {
 public:
  explicit ScopedManualClock(uint32_t initialTick = 0, uint64_t initialMonotonic = 1000)
      : clock_(initialTick, initialMonotonic) {
    SetCurrentClock(&clock_);
  }
  ~ScopedManualClock() { SetCurrentClock(nullptr); }
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

class ScopedRecordingNotifier {
 public:
  ScopedRecordingNotifier() { SetCurrentNotifier(&notifier_); }
  ~ScopedRecordingNotifier() { SetCurrentNotifier(nullptr); }
  RecordingNotifier& operator*() { return notifier_; }
  RecordingNotifier* operator->() { return &notifier_; }

 private:
  RecordingNotifier notifier_;
};

}  // namespace win32::testing

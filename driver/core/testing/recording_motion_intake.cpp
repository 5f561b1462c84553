/*
 * Stands in for the motion command by recording each frame handed to it. The constructor installs
 * a static callback and keeps the intake it displaced, which the destructor reinstalls. The
 * callback gets no recorder argument, so it reaches the live object through one file-wide pointer.
 */
#include "driver/core/testing/recording_motion_intake.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace core_testing {

namespace {

RecordingMotionIntake* activeIntake = nullptr;

std::string NameOf(const RtMotionFrameEntry& entry) {
  // Bounded by the field size, since a name that fills the field need not end in a zero.
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

}  // namespace

RecordingMotionIntake::RecordingMotionIntake(int16_t answer) : answer_(answer) {
  assert(activeIntake == nullptr && "one recording intake at a time");
  activeIntake = this;
  replaced_ = RtInstallMotionIntake(&RecordingMotionIntake::Intake);
}

RecordingMotionIntake::~RecordingMotionIntake() {
  RtInstallMotionIntake(replaced_);
  activeIntake = nullptr;
}

int16_t RecordingMotionIntake::Intake(RtCoreDescriptor& /*core*/, RtMotionFrame& frame) {
  RecordingMotionIntake* self = activeIntake;
  if (self == nullptr) return kRtMotionNotServed;
  RecordedFrame recorded;
  recorded.kind = frame.kind;
  recorded.options = frame.options;
  recorded.handle = frame.handle;
  recorded.statusWord = frame.statusWord;
  recorded.speed = frame.speed;
  recorded.acceleration = frame.acceleration;
  recorded.deceleration = frame.deceleration;
  recorded.count = frame.count;
  // Only the copy is capped: recorded.count keeps the number as given, and a larger one cannot
  // read past the entries.
  const uint16_t used = std::min<uint16_t>(frame.count, kRtMotionFrameEntries);
  for (uint16_t i = 0; i < used; ++i) {
    recorded.entries.push_back({NameOf(frame.entries[i]), frame.entries[i].value});
  }
  self->frames_.push_back(std::move(recorded));
  return self->answer_;
}

}  // namespace core_testing

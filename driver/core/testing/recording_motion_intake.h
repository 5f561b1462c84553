#pragma once
// A motion-command intake for the tests of the operations that hand a move to the motion
// command (the cycle start's return move): installed for its lifetime, it records every frame
// it is given and answers the status the test chose, 0 by default. One at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/motion/rt_motion_intake.h"

namespace core_testing {

struct RecordedFrameEntry {
  std::string axis;  // the entry's name, at most 8 characters
  double value = 0;  // user units
};

struct RecordedFrame {
  uint32_t kind = 0;  // RtMotionKind bits
  uint32_t options = 0;
  uint16_t handle = 0;            // the frame's handle as given
  int16_t* statusWord = nullptr;  // the word the frame's block would signal
  double speed = 0, acceleration = 0, deceleration = 0;
  uint16_t count = 0;                       // the frame's entry count as given
  std::vector<RecordedFrameEntry> entries;  // the entries, at most kRtMotionFrameEntries
};

class RecordingMotionIntake {
 public:
  explicit RecordingMotionIntake(int16_t answer = 0);
  ~RecordingMotionIntake();  // gives the intake it replaced back
  RecordingMotionIntake(const RecordingMotionIntake&) = delete;
  RecordingMotionIntake& operator=(const RecordingMotionIntake&) = delete;

  void Answer(int16_t status) { answer_ = status; }
  const std::vector<RecordedFrame>& Frames() const { return frames_; }

 private:
  static int16_t Intake(RtCoreDescriptor& core, RtMotionFrame& frame);

  int16_t answer_;
  RtMotionIntake replaced_ = nullptr;
  std::vector<RecordedFrame> frames_;
};

}  // namespace core_testing

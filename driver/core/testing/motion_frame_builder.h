#pragma once
// Builds motion parameter frames for the tests: FrameBuilder().Axis("X", 10).Speed(600).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "driver/core/motion/rt_motion_frame.h"

namespace core_testing {

class FrameBuilder {
 public:
  FrameBuilder& Kind(uint32_t bits) {
    frame_.kind |= bits;
    return *this;
  }
  FrameBuilder& Options(uint32_t bits) {
    frame_.options |= bits;
    return *this;
  }
  FrameBuilder& Handle(uint16_t handle) {
    frame_.handle = handle;
    return *this;
  }
  FrameBuilder& Word(int16_t* word) {
    frame_.statusWord = word;
    return *this;
  }
  FrameBuilder& Speed(double unitsPerMinute) {
    frame_.speed = unitsPerMinute;
    return *this;
  }
  FrameBuilder& Acceleration(double a) {
    frame_.acceleration = a;
    return *this;
  }
  FrameBuilder& Deceleration(double d) {
    frame_.deceleration = d;
    return *this;
  }
  FrameBuilder& Value3(double v) {
    frame_.value3 = v;
    return *this;
  }
  FrameBuilder& Value4(double v) {
    frame_.value4 = v;
    return *this;
  }
  // An axis with its target (or distance); counted in the frame's n. Entries past the
  // frame's room are counted but not stored, so a test can hand in an over-long count.
  FrameBuilder& Axis(std::string_view name, double value) {
    Put(name, value);
    ++frame_.count;
    return *this;
  }
  // Entries that are no axes and are not counted in n: a circle's centre coordinate (after
  // each of its two plane axes), the radius form's "RADIUS" r in place of the first centre,
  // and the values after the axes (codes 26 and 27, the output move's axis form).
  FrameBuilder& Centre(double value) {
    Put("", value);
    return *this;
  }
  FrameBuilder& Radius(double r) {
    Put("RADIUS", r);
    return *this;
  }
  FrameBuilder& Value(double value) {
    Put("", value);
    return *this;
  }
  FrameBuilder& Count(uint16_t n) {
    frame_.count = n;
    return *this;
  }
  RtMotionFrame& Frame() { return frame_; }
  operator RtMotionFrame&() { return frame_; }

 private:
  void Put(std::string_view name, double value) {
    if (stored_ >= kRtMotionFrameEntries) {
      ++stored_;
      return;
    }
    RtMotionFrameEntry& e = frame_.entries[stored_++];
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name.data(), name.size() < sizeof e.name ? name.size() : sizeof e.name);
    e.value = value;
  }

  RtMotionFrame frame_;
  uint16_t stored_ = 0;
};

}  // namespace core_testing

#pragma once
// Builds a motion block on a handle the way the interpreter does: a frame (FrameBuilder)
// through the real motion command (RtMotionCommandEntry) under the core mutex, so the block
// is validated, given its geometry and limits, planned and, when it may run, started.
//
//   BlockBuilder b(Core());
//   RtMotionBlock* block = b.Handle(h).Axis("X", 0.6).Axis("Y", 0.8).Speed(6000).Build();
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/motion_frame_builder.h"

namespace core_testing {

// A handle of the test's own (option code and its values; negative code: none); 0 when the
// definition was refused.
uint16_t DefineTestHandle(RtCoreDescriptor& core, int16_t optionCode = -1,
                          std::vector<double> optionValues = {});

// A handle of the definition's defaults (no limits, overrides 0, no option), for tests of the
// services below the motion handles that need one to hang blocks on; null when refused.
RtMotionHandle* DefineDefaultHandle(RtCoreDescriptor& core);

// For tests that set a block's fields by hand: a block taken onto the handle's queue and
// cleared to a bare record (its header and queue links kept), and its next axis entry,
// cleared (a new chunk every three entries).
RtMotionBlock& TakeBareBlock(RtCoreDescriptor& core, RtMotionHandle& handle);
RtBlockAxisEntry& AddBareEntry(RtCoreDescriptor& core, RtMotionBlock& block);

class BlockBuilder {
 public:
  explicit BlockBuilder(RtCoreDescriptor& core) : core_(core) {}

  BlockBuilder& Handle(uint16_t handle) {
    frame_.Handle(handle);
    return *this;
  }
  BlockBuilder& Axis(std::string_view name, double value) {
    frame_.Axis(name, value);
    return *this;
  }
  BlockBuilder& Centre(double value) {
    frame_.Centre(value);
    return *this;
  }
  BlockBuilder& Radius(double r) {
    frame_.Radius(r);
    return *this;
  }
  BlockBuilder& Speed(double unitsPerMinute) {
    frame_.Speed(unitsPerMinute);
    return *this;
  }
  BlockBuilder& Acceleration(double a) {
    frame_.Acceleration(a);
    return *this;
  }
  BlockBuilder& Deceleration(double d) {
    frame_.Deceleration(d);
    return *this;
  }
  BlockBuilder& Kind(uint32_t bits) {
    frame_.Kind(bits);
    return *this;
  }
  BlockBuilder& Options(uint32_t bits) {
    frame_.Options(bits);
    return *this;
  }
  BlockBuilder& Word(int16_t* word) {
    frame_.Word(word);
    return *this;
  }
  FrameBuilder& Frame() { return frame_; }

  // Sends the frame; the new block, or null when the command refused it or the planner
  // merged or freed it at once (Status() and Merged() tell which).
  RtMotionBlock* Build();

  int16_t Status() const { return status_; }
  uint16_t HandleNumber() const { return handle_; }
  RtMotionHandle* HandleRecord() const;
  bool Merged() const { return merged_; }  // accepted without a block of its own

 private:
  RtCoreDescriptor& core_;
  FrameBuilder frame_;
  int16_t status_ = 0;
  uint16_t handle_ = 0;
  bool merged_ = false;
};

}  // namespace core_testing

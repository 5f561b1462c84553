#pragma once
// Read-back of the core's definition tables for tests: the names in the axis and spindle
// directories, the axis masks, a byte snapshot of everything a definition may change, and
// fakes of the neighbours the definitions call (unit image, analog points).
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_block_planner.h"

namespace core_testing {

std::vector<std::string> AxisNames(const RtCoreDescriptor& core);
std::vector<std::string> SpindleNames(RtCoreDescriptor& core);
RtAxis& AxisNamed(RtCoreDescriptor& core, const std::string& name);  // fails the test if none
RtSpindle& SpindleNamed(RtCoreDescriptor& core, const std::string& name);

// Every byte a definition, a handle or a gear command may change.
class CoreSnapshot {
 public:
  explicit CoreSnapshot(RtCoreDescriptor& core);
  bool operator==(const CoreSnapshot& other) const { return bytes_ == other.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A unit image of a given size in place of DummyCell, for the time of the object.
class FakeUnitImage {
 public:
  explicit FakeUnitImage(uint32_t bytes);
  ~FakeUnitImage();
  uint8_t* Bytes() { return bytes_.data(); }

 private:
  static RtImageView Image(uint16_t board);
  std::vector<uint8_t> bytes_;
  RtImageHooks replaced_;
};

// Analog points: outputs 1..outputs on modules of the given board kinds, inputs 1..inputs.
class FakeAnalogPoints {
 public:
  FakeAnalogPoints(std::vector<uint16_t> outputKinds, uint16_t inputs);
  ~FakeAnalogPoints();
  struct Write {
    uint16_t point;
    int32_t value;
  };
  const std::vector<Write>& Writes() const { return writes_; }

 private:
  static int16_t WriteHook(uint16_t point, int32_t value);
  static int16_t ReadHook(uint16_t point, int32_t* value);
  static uint16_t KindHook(uint16_t point);
  std::vector<uint16_t> kinds_;
  uint16_t inputs_;
  std::vector<Write> writes_;
  RtAnalogHooks replaced_;
};

// Re-planned blocks, in order.
class RecordingReplans {
 public:
  RecordingReplans();
  ~RecordingReplans();
  const std::vector<RtMotionBlock*>& Blocks() const { return blocks_; }

 private:
  static void Hook(RtMotionBlock* block);
  std::vector<RtMotionBlock*> blocks_;
  RtBlockHook replaced_;
};

}  // namespace core_testing

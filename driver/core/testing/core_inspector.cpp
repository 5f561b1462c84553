/*
 * Reads a core's definition tables back for tests and stands in for the unit image, the analog
 * points and the re-plan hook. The core calls those neighbours through plain function pointers
 * that carry no object, so each fake publishes itself in a file-level pointer that its static
 * hooks use. A fake installs its hooks when constructed and puts the replaced ones back when
 * destroyed, so keep one object of each fake alive at a time.
 */
#include "driver/core/testing/core_inspector.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/axes/rt_axis_define.h"

namespace core_testing {
namespace {

FakeUnitImage* gImage = nullptr;
FakeAnalogPoints* gAnalog = nullptr;
RecordingReplans* gReplans = nullptr;

// Entries lie 12 bytes apart with the name in the first 8, so entry 2 starts at byte 24. The
// length is capped at 8 because a full-length name has no terminating zero.
std::vector<std::string> NamesOf(const uint8_t* entries, uint32_t used) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < used; ++i) {
    const char* name = reinterpret_cast<const char*>(entries + 12 * i);
    names.emplace_back(name, strnlen(name, 8));
  }
  return names;
}

// A null table adds no bytes, so a snapshot also works on a core that lacks one of the tables.
void Append(std::vector<uint8_t>& out, const void* data, size_t bytes) {
  if (data == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + bytes);
}

}  // namespace

std::vector<std::string> AxisNames(const RtCoreDescriptor& core) {
  return NamesOf(core.axisNames.data, core.config->axisNamesUsed);
}

std::vector<std::string> SpindleNames(RtCoreDescriptor& core) {
  return NamesOf(core.spindleNames.data, RtSpindleTable(core).used);
}

RtAxis& AxisNamed(RtCoreDescriptor& core, const std::string& name) {
  char name8[8] = {};
  // At most 7 characters are copied, so the last byte stays zero and the lookup gets a terminated
  // name.
  std::memcpy(name8, name.data(), std::min<size_t>(name.size(), 7));
  RtAxis* axis = RtFindAxisByName(core, name8);
  EXPECT_NE(axis, nullptr) << name;
  // EXPECT_NE records the failure but does not return, so the caller still needs a valid
  // reference. This record is shared by later failed lookups and keeps whatever a test writes into
  // it.
  static RtAxis none{};
  return axis != nullptr ? *axis : none;
}

RtSpindle& SpindleNamed(RtCoreDescriptor& core, const std::string& name) {
  char name8[8] = {};
  std::memcpy(name8, name.data(), std::min<size_t>(name.size(), 7));
  RtSpindle* spindle = RtFindSpindleByName(core, name8);
  EXPECT_NE(spindle, nullptr) << name;
  static RtSpindle none{};
  return spindle != nullptr ? *spindle : none;
}

// The tables are joined without tags or lengths, and pointers inside them are compared as
// addresses, so compare snapshots of the same core only.
CoreSnapshot::CoreSnapshot(RtCoreDescriptor& core) {
  Append(bytes_, core.config, sizeof(RtConfigRecord));
  Append(bytes_, &core.motionHandleUseMask, sizeof core.motionHandleUseMask);
  Append(bytes_, core.motionHandles, sizeof(RtMotionHandle) * core.counts.motionHandles);
  Append(bytes_, core.axes, sizeof(RtAxis) * core.counts.axes);
  Append(bytes_, core.axisNames.data, 12 * core.axisNames.count);
  Append(bytes_, core.spindleNames.data, 12 * core.spindleNames.count);
  // The spindle records follow a header in the same block, so the size covers both.
  Append(bytes_, core.spindles.data, kRtSpindleHeaderBytes + kRtSpindleBytes * core.spindles.count);
  Append(bytes_, core.positions.data, kRtPositionRecordBytes * core.positions.count);
  Append(bytes_, core.gears.records, sizeof(RtGearRecord) * core.gears.total);
  Append(bytes_, &core.gears.firstActive, sizeof core.gears.firstActive);
  Append(bytes_, core.timers.records, kRtSoftTimerBytes * core.timers.capacity);
  const RtTaskQueue& q = core.state->insertionQueue;
  Append(bytes_, &q, sizeof q);
}

FakeUnitImage::FakeUnitImage(uint32_t bytes) : bytes_(bytes, 0) {
  // The pointer is set before the hooks go in, because a hook dereferences it without a check; the
  // destructor undoes the two in reverse order.
  gImage = this;
  replaced_ = RtInstallImageHooks(RtImageHooks{Image, Image});
}
FakeUnitImage::~FakeUnitImage() {
  RtInstallImageHooks(replaced_);
  gImage = nullptr;
}
// The board number is ignored: every board, through either hook, sees the same bytes.
RtImageView FakeUnitImage::Image(uint16_t) {
  return RtImageView{gImage->bytes_.data(), static_cast<uint32_t>(gImage->bytes_.size())};
}

FakeAnalogPoints::FakeAnalogPoints(std::vector<uint16_t> outputKinds, uint16_t inputs)
    : kinds_(std::move(outputKinds)), inputs_(inputs) {
  gAnalog = this;
  replaced_ = RtInstallAnalogHooks(RtAnalogHooks{WriteHook, ReadHook, KindHook});
}
FakeAnalogPoints::~FakeAnalogPoints() {
  RtInstallAnalogHooks(replaced_);
  gAnalog = nullptr;
}
int16_t FakeAnalogPoints::WriteHook(uint16_t point, int32_t value) {
  // Points count from 1. With two output kinds, points 1 and 2 are recorded, while 0 and 3 answer
  // 41 and leave no entry in Writes().
  if (point == 0 || point > gAnalog->kinds_.size()) return 41;
  gAnalog->writes_.push_back({point, value});
  return 0;
}
int16_t FakeAnalogPoints::ReadHook(uint16_t point, int32_t* value) {
  *value = 0;
  return point >= 1 && point <= gAnalog->inputs_ ? 0 : 42;
}
uint16_t FakeAnalogPoints::KindHook(uint16_t point) {
  return point >= 1 && point <= gAnalog->kinds_.size() ? gAnalog->kinds_[point - 1] : 0;
}

RecordingReplans::RecordingReplans() {
  gReplans = this;
  replaced_ = RtInstallReplanHook(Hook);
}
RecordingReplans::~RecordingReplans() {
  RtInstallReplanHook(replaced_);
  gReplans = nullptr;
}
// Only the pointer is kept and the replaced hook is not called, so a block's contents must be read
// while the block is still in use.
void RecordingReplans::Hook(RtMotionBlock* block) { gReplans->blocks_.push_back(block); }

}  // namespace core_testing

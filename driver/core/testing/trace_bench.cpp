/*
 * Configures the core's trace with the bench channels, runs its level once on request and reads
 * back the newest sample. The bare trace computes the same eight values directly from axis, motion
 * block and timing fields into its own ring, as the reference to compare with. Its value order
 * follows the channel list, so the fixed axis indices in the sampling must change together with
 * that list.
 */
#include "driver/core/testing/trace_bench.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/levels/rt_axis_registers.h"
#include "driver/core/levels/rt_trace.h"

namespace core_testing {
namespace {

// Keeps at most 7 characters and zeroes the rest, so the name always ends in a zero: "A10" is
// followed by five.
void CopyName(char (&to)[8], const char* from) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, from, std::min(std::strlen(from), sizeof to - 1));
}

}  // namespace

int16_t StartBenchTrace(RtCoreDescriptor& core) {
  RtRegisterFrame frame;
  frame.code = 14;
  frame.count = kTraceBenchChannels;
  for (int i = 0; i < kTraceBenchChannels; ++i) {
    CopyName(frame.entries[i].name, kTraceBenchChannelList[i].axis);
    frame.entries[i].value = kTraceBenchChannelList[i].kind;
  }
  return RtTraceChannels(core, frame);
}

void RunTraceLevelOnce(RtCoreDescriptor& core) {
  RtTaskRecord& task = core.state->taskRecords[LevelSlot(RtLevel::kTrace)];
  task.routine(RtTraceOf(core), &task);
}

bool NewestTraceSample(const RtCoreDescriptor& core, float* values) {
  const RtTrace* t = RtTraceOf(core);
  if (t == nullptr || t->samplesStored == 0 || t->channelCount != kTraceBenchChannels) return false;
  const uint32_t bytes = 4u * t->channelCount;
  // The write offset stands just past the newest sample. With 8 channels a sample takes 32 bytes,
  // so an offset of start + 64 puts it at start + 32; an offset back at the start means the newest
  // fills the buffer's last 32 bytes.
  const uint32_t newest =
      t->writeOffset == t->bufferStart ? t->bufferEnd - bytes : t->writeOffset - bytes;
  std::memcpy(values, core.spare.data + newest, bytes);
  return true;
}

BareTrace::BareTrace(RtCoreDescriptor& core, uint32_t capacity)
    : core_(core), ring_(static_cast<size_t>(capacity) * kTraceBenchChannels) {
  // An empty ring has no room for a sample, so a capacity of 0 leaves the trace unresolved.
  // Sampling uses the axes and position records unchecked and needs Resolved to be true first.
  resolved_ = capacity > 0;
  for (int i = 0; i < kTraceBenchChannels; ++i) {
    char name[8];
    CopyName(name, kTraceBenchChannelList[i].axis);
    axes_[i] = RtFindAxisByName(core, name);
    resolved_ = resolved_ && axes_[i] != nullptr && axes_[i]->position != nullptr;
  }
}

bool BareTrace::Sample() {
  const double R = core_.config->resolution.countsPerUnit;
  const double P = core_.timing->periodMs;
  const double seconds = P / 1000.0;
  const RtStateBlock& s = *core_.state;
  const RtMotionBlock* speedBlock = axes_[6]->interpolationBlock;
  const RtMotionBlock* accelerationBlock = axes_[7]->interpolationBlock;
  // Leaves before the ring is touched, so the previous sample stays the newest.
  if (speedBlock == nullptr || accelerationBlock == nullptr) return false;
  const RtAxis& out = *axes_[3];
  const double rate = static_cast<double>(s.tscTicksPerSecond);
  float* v = &ring_[write_];
  v[0] = static_cast<float>((static_cast<double>(axes_[0]->actualPosition) - axes_[0]->offset) / R);
  v[1] = static_cast<float>((static_cast<double>(axes_[1]->setPointCopy) - axes_[1]->offset) / R);
  v[2] = static_cast<float>(axes_[2]->position->followingErrors[0] / R);
  v[3] = static_cast<float>(
      out.outputPerVolt != 0 ? static_cast<double>(out.integerOutput) / out.outputPerVolt : 0.0);
  v[4] = static_cast<float>(axes_[4]->position->correction * axes_[4]->scale / R);
  // Clock ticks to microseconds: 2,000,000 ticks at 2e9 per second give 1000.
  v[5] = static_cast<float>(
      rate > 0 ? static_cast<double>(s.thisTickStart - s.previousTickStart) * 1e6 / rate : 0.0);
  // Counts per cycle to units per minute: 100 counts at 1 ms and 10^6 counts per unit give 6.
  v[6] = static_cast<float>(std::fabs(static_cast<double>(speedBlock->targetPathSpeed)) / P *
                            60000.0 / R);
  v[7] = static_cast<float>(accelerationBlock->pathAcceleration / (seconds * seconds) / R);
  last_ = write_;
  write_ += kTraceBenchChannels;
  // The ring's size is a multiple of the channel count, so a sample never straddles its end.
  if (write_ >= ring_.size()) write_ = 0;
  return true;
}

}  // namespace core_testing

/*
 * Copies a motion handle's block chain into plain values and turns those values into text for
 * failure messages. InspectQueue walks the chain from the first block and has InspectBlock copy
 * one block at a time; that follows the block's axis chunks and names their axes through
 * AxisLabel. Describe works on the copies alone, while DescribeQueue reads the handle and inspects
 * its queue itself. No lock is taken here, so the caller has to keep the queue unchanged while it
 * is read.
 */
#include "driver/core/testing/queue_inspector.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace core_testing {
namespace {

constexpr uint32_t kNameEntryBytes = 12;  // name[8], then the axis's 32-bit index

// Searches the core's name table for the axis's index, 12 bytes an entry: entry 2 starts at byte
// 24 and has its index at byte 32. Without a core, a configuration or a table, or when no entry
// matches, the label is the index itself, as in #5.
std::string AxisLabel(const RtCoreDescriptor* core, const RtAxis* axis) {
  if (axis == nullptr) return "-";
  if (core != nullptr && core->config != nullptr && core->axisNames.data != nullptr) {
    for (uint32_t i = 0; i < core->config->axisNamesUsed; ++i) {
      const uint8_t* entry = core->axisNames.data + kNameEntryBytes * i;
      uint32_t index = 0;
      std::memcpy(&index, entry + 8, sizeof index);
      if (index == axis->header.index) {
        const char* name = reinterpret_cast<const char*>(entry);
        // A name of 8 characters fills its field and leaves no room for a terminating zero, so the
        // length is bounded at 8.
        return std::string(name, strnlen(name, 8));
      }
    }
  }
  return "#" + std::to_string(axis->header.index);
}

template <typename... Args>
void Append(std::string& out, const char* format, Args... args) {
  // A line has to fit in 511 characters with its newline; snprintf cuts what goes beyond.
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  out += line;
}

}  // namespace

BlockView InspectBlock(const RtMotionBlock& b, const RtCoreDescriptor* core) {
  BlockView v;
  v.block = &b;
  std::memcpy(v.flags, b.flags, sizeof v.flags);
  v.endCode = b.endCode;
  v.pathKind = b.pathKind;
  v.blockKind = b.blockKind;
  v.taskLevel = b.taskLevel;
  v.entryCount = b.entryCount;
  v.length = b.plannedLength;
  v.speed = b.speed;
  v.exitSpeed = b.exitSpeed;
  v.junctionLimit = b.junctionLimit;
  v.blendExitSpeed = b.blendExitSpeed;
  v.blendKind = b.blendKind;
  std::memcpy(v.blendParameters, b.blendParameters, sizeof v.blendParameters);
  v.curveLengthFactor = b.curveLengthFactor;
  v.parameterFactor = b.parameterFactor;
  v.acceleration = b.accelerationLimit;
  v.effectiveAcceleration = b.effectiveAcceleration;
  v.deceleration = b.decelerationLimit;
  v.effectiveDeceleration = b.effectiveDeceleration;
  std::memcpy(v.jerk, b.jerk, sizeof v.jerk);
  v.repeatCount = b.repeatCount;
  v.roundedLength = b.roundedLength;
  v.axisMask = b.axisMask;
  // A damaged chain may loop, so the walk ends after 64 chunks, at most 192 entries.
  int chunks = 0;
  for (const RtBlockAxisChunk* c = b.firstChunk; c != nullptr && chunks < 64;
       c = c->next, ++chunks) {
    // A count above 3 reads as 3, which bounds the index below; entryCount still shows the block's
    // own count.
    const uint8_t used = c->used <= 3 ? c->used : 3;
    for (uint8_t i = 0; i < used; ++i) {
      const RtBlockAxisEntry& e = c->entries[i];
      EntryView ev;
      ev.axis = AxisLabel(core, e.axis);
      ev.axisIndex = e.axis != nullptr ? e.axis->header.index : 0;
      ev.flags = e.flags;
      ev.target = e.target;
      ev.start = e.start;
      ev.cosine = e.cosine;
      ev.secondCosine = e.secondCosine;
      std::memcpy(ev.tangents, e.tangents, sizeof ev.tangents);
      ev.floatTarget = e.floatTarget;
      std::memcpy(ev.curve, e.curve, sizeof ev.curve);
      v.entries.push_back(ev);
    }
  }
  return v;
}

std::vector<BlockView> InspectQueue(const RtMotionHandle& handle, const RtCoreDescriptor* core,
                                    int limit) {
  std::vector<BlockView> queue;
  int position = 0;
  // A null first block, or a limit of 0 or less, gives an empty result.
  for (const RtMotionBlock* b = handle.firstBlock; b != nullptr && position < limit;
       b = b->next, ++position) {
    queue.push_back(InspectBlock(*b, core));
    queue.back().position = position;
  }
  return queue;
}

std::string Describe(const BlockView& v) {
  std::string out;
  // Nine digits tell two different floats apart, so the speeds can be compared from the text.
  // entryCount, roundedLength and axisMask are not printed.
  Append(out,
         "#%d flags %04x %04x %04x %04x %04x %04x end %u path %u kind %02x level %u | "
         "L %.6g v %.9g ve %.9g vj %.9g | blend %u exit %.9g p %.6g %.6g %.6g factor %.6g "
         "pf %.6g | a %.6g/%.6g d %.6g/%.6g j %.6g %.6g | repeat %u\n",
         v.position, v.flags[0], v.flags[1], v.flags[2], v.flags[3], v.flags[4], v.flags[5],
         v.endCode, v.pathKind, v.blockKind, v.taskLevel, v.length, v.speed, v.exitSpeed,
         v.junctionLimit, v.blendKind, v.blendExitSpeed, v.blendParameters[0], v.blendParameters[1],
         v.blendParameters[2], v.curveLengthFactor, v.parameterFactor, v.acceleration,
         v.effectiveAcceleration, v.deceleration, v.effectiveDeceleration, v.jerk[0], v.jerk[1],
         v.repeatCount);
  for (const EntryView& e : v.entries) {
    Append(out,
           "    %-8s flags %08x start %" PRId64 " target %" PRId64
           " c %.9g c2 %.9g "
           "Ts %.7g Te %.7g curve %.7g %.7g %.7g\n",
           e.axis.c_str(), e.flags, e.start, e.target, e.cosine, e.secondCosine, e.tangents[0],
           e.tangents[1], e.curve[0], e.curve[1], e.curve[2]);
  }
  return out;
}

std::string Describe(const std::vector<BlockView>& queue) {
  if (queue.empty()) return "(queue empty)\n";
  std::string out;
  for (const BlockView& v : queue) out += Describe(v);
  return out;
}

std::string DescribeQueue(const RtMotionHandle& handle, const RtCoreDescriptor* core) {
  std::string out;
  Append(out, "handle options %04x blend kind %u started %u queued %u depth %u\n",
         handle.optionFlags, handle.blendKind, handle.startedBlocks, handle.queuedBlocks,
         handle.lookAheadDepth);
  // Lists at most the default 256 blocks, so the queued count above can be larger than the list.
  return out + Describe(InspectQueue(handle, core));
}

}  // namespace core_testing

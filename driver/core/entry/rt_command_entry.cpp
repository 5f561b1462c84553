#include "driver/core/entry/rt_command_entry.h"

#include <cstring>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_multi_call.h"
#include "driver/core/entry/rt_command_codes.h"
#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/frame/rt_create_params.h"
#include "driver/core/frame/rt_cycle_info.h"
#include "driver/core/frame/rt_fpu.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/frame/rt_shared_bytes.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core_services.h"
#include "platform/wdm/locks.h"

namespace {

constexpr uint8_t kAliveUnresolved = 0xFF;
constexpr uint8_t kAlivePolarityNone = 2;

// The code's fixed fields, and for name entries the 15 + 16 n bytes of n <= 8 entries
// (more than 8 is answered 22, not refused as malformed).
bool FitsRecord(const RtCommandRow& row, const RtCommand& command) {
  if (command.length < row.fixedBytes) return false;
  if (!row.nameEntries) return true;
  const uint16_t count = command.Read<uint16_t>(kRtNameCountOffset);
  return count > kRtMaxNameEntries ||
         command.length >= kRtNameEntriesOffset + uint32_t{kRtNamedValueBytes} * count;
}

void Serve(RtCommand& command, const RtCommandRow* row) {
  const bool withoutCore = row != nullptr && row->withoutCore;
  if (command.core == nullptr && !withoutCore) {
    command.SetStatus(RtCommandStatus::kCoreNotCreated);
    return;
  }
  if (row == nullptr) {  // outside the table: nothing happens
    command.header.pending = kRtFinished;
    return;
  }
  if (!row->Built()) {
    command.SetStatus(RtCommandStatus::kBadCode);
    return;
  }
  if (row->needsSlot) {
    command.slot = RtFindAxisHandle(command);
    if (command.slot == nullptr) return;
  }
  if (row->multiCall != nullptr) {
    RtRunMultiCall(command, row->multiCall);
  } else {
    row->handler(command);
  }
}

void WriteRunningByte(const RtConfigRecord& config, uint8_t value) {
  if (uint8_t* running = RtSharedRunningByte(config)) *running = value;
}

// The point-table registry is cleared and every pool block the core holds goes back.
void RtReleaseCoreBuffers(RtCoreDescriptor& core) {
  if (core.pointTables.data != nullptr) {
    std::memset(core.pointTables.data, 0, core.pointTables.count * kRtPointTableBytes);
  }
  const bool wasDisabled = wdm::ProcessorInterruptsDisabled();
  for (void*& block : core.config->poolBuffers) {
    if (block == nullptr) continue;
    FreeForCore(block);
    block = nullptr;
  }
  if (!wasDisabled && wdm::ProcessorInterruptsDisabled()) EnableInterrupts();
}

}  // namespace

CoreCommandAnswer RtCommandEntry(uint8_t* record, uint32_t length) {
  if (record == nullptr || length < kRtCommandHeaderBytes) return CoreCommandAnswer::Malformed;
  RtCommand command{record, length, {}, RtCoreRoot(), nullptr, false};
  std::memcpy(&command.header, record, sizeof command.header);
  const RtCommandRow* row = RtFindCommandRow(command.header.code);
  if (row != nullptr && !FitsRecord(*row, command)) return CoreCommandAnswer::Malformed;

  RtFpuGuard fpu;
  command.SetStatus(RtCommandStatus::kDone);
  Serve(command, row);
  if (command.malformed) return CoreCommandAnswer::Malformed;
  // A status ends the command, except the memory wait (69): the server sends it again.
  if (command.header.status != 0 && command.Status() != RtCommandStatus::kMemoryNotReady) {
    command.header.pending = kRtFinished;
  }
  std::memcpy(record, &command.header, sizeof command.header);
  return CoreCommandAnswer::Answered;
}

// -11. Under the core mutex no tick runs beside this entry; a tick still marked in progress
// is one this entry was called from, whose image must not go away under it.
void RtCommandCreate(RtCommand& command) {
  RtCreateParams params;
  ReadCreateParams(command.record, command.length, &params);
  if (command.core != nullptr && (command.core->state->flags & kRtInTick) != 0) {
    command.SetStatus(RtCommandStatus::kCreateFailed);
    return;
  }
  const RtCreateResult result = RtCreateCoreWithRoutines(params);
  command.Write<uint32_t>(16, result.imageBytes);
  command.header.status = static_cast<int16_t>(result.status);
  command.core = RtCoreRoot();
  // A size query leaves a running core and its slots as they are.
  if (result.status == RtCreateStatus::kOk && params.imageSize != 0) {
    RtResetAxisHandleTable(command.core->config);
  }
}

// -16. The alive output is resolved once: a valid output point is driven by number (mask
// 0); an invalid one becomes point 0 with polarity 2, which drives nothing.
void RtCommandStart(RtCommand& command) {
  RtConfigRecord& config = *command.core->config;
  if (config.aliveBitMask == kAliveUnresolved) {
    const RtPointCheck check = RtCheckDigitalPoint(kRtPointOutput, config.alivePoint);
    if (check.status == RtPointStatus::kOk) {
      config.aliveTarget = check.point;
    } else {
      config.alivePoint = 0;
      config.aliveTarget = 0;
      config.alivePolarity = kAlivePolarityNone;
    }
    config.aliveBitMask = 0;
  }
  RtResetOutputs();
  RtSetBit(config.alivePolarity, config.aliveBitMask, config.aliveTarget);
  command.core->state->flags |= kRtStarted;
  WriteRunningByte(config, config.runningValue);
}

// -15. Outputs off and buffers back; the tick counts the shutdown down and ends the core.
void RtCommandShutdown(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  RtConfigRecord& config = *core.config;
  core.state->flags &= static_cast<uint16_t>(~kRtStarted);
  if (config.aliveBitMask != kAliveUnresolved) {
    RtClearBit(config.alivePolarity, config.aliveBitMask, config.aliveTarget);
    config.aliveBitMask = kAliveUnresolved;
  }
  RtReleaseCoreBuffers(core);
  RtResetOutputs();
  WriteRunningByte(config, 0);
  config.shutdownCountdown = 0;
  config.flags1 |= kRtShutdownRunning;
}

// -14: interval and busy time (µs) at 12 and 20, overruns at 28.
void RtCommandCycleInfo(RtCommand& command) {
  const RtCycleInfo info = RtReadCycleInfo(*command.core);
  command.Write<double>(12, info.intervalUs);
  command.Write<double>(20, info.busyUs);
  command.Write<uint32_t>(28, info.overruns);
}

void RtCommandNothing(RtCommand& /*command*/) {}

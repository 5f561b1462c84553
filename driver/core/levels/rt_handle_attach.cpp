/*
 * Starts and changes holds, either for one axis handle or for whole machine groups. A request that
 * has to run on is taken from the core's pool, filled in, given a timed wait and inserted into the
 * hold request level; the command then returns kRunning and the outcome arrives through the words
 * it was given. Settings, system operations that fail to start and refusals set the command's
 * status at once and return kFinished. From the moment a request is taken, a refusal has to give
 * it back.
 */
#include "driver/core/levels/rt_handle_attach.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_axis_registers.h"
#include "driver/core/levels/rt_handle_close.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_handles.h"

namespace {

// This bit lies outside kKeptModeBits, so it selects the hold memory during the attach and does
// not reach the request's mode.
constexpr uint16_t kHoldMemoryAsked = 0x80;
constexpr uint16_t kKeptModeBits = 0x70;
constexpr uint16_t kBothParts = 0x30;
constexpr uint32_t kSpindleNameOffset = 48;
constexpr uint8_t kPercentageSubCode = 0x38;

RtMultiCallStart Finish(RtCommand& command, RtAttachStatus status) {
  command.SetStatus(static_cast<int16_t>(status));
  return RtMultiCallStart::kFinished;
}

RtAxisHandleSlot* SlotOf(int16_t identifier) {
  for (RtAxisHandleSlot& slot : RtAxisHandles().slots) {
    if (slot.identifier == identifier) return &slot;
  }
  return nullptr;
}

void GiveBack(RtCoreDescriptor& core, RtHoldRequest* request) {
  RtReleaseHoldRequest(core, *request);
}

// Modes 6 and 7: the target's limits or overrides, and its handle defined again.
RtMultiCallStart StoreDefinition(RtCommand& command, RtAxisHandleSlot& target, bool limits) {
  // Three doubles from offset 24 end at 48.
  if (command.length < 48) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  // All three values are read and checked before the first is stored, so a malformed record leaves
  // the target unchanged.
  double values[3];
  for (int i = 0; i < 3; ++i) values[i] = command.Read<double>(24 + 8 * i);
  if (!std::isfinite(values[0]) || !std::isfinite(values[1]) || !std::isfinite(values[2])) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  for (int i = 0; i < 3; ++i) (limits ? target.limits : target.overrides)[i] = values[i];
  if (target.coreHandle > 0) {
    // The definition carries limits and overrides together, so the set this command did not change
    // is passed again from the slot. If it fails, the slot keeps the new values and the command
    // reports the definition's status.
    RtHandleDefinition d;
    d.handle = static_cast<uint16_t>(target.coreHandle);
    for (int i = 0; i < 3; ++i) {
      d.limits[i] = target.limits[i];
      d.overrides[i] = target.overrides[i];
    }
    RtDefineMotionHandle(*command.core, d);
    command.SetStatus(static_cast<int16_t>(d.status));
    if (d.status == RtHandleStatus::kOk) target.coreHandle = static_cast<int16_t>(d.handle);
    return RtMultiCallStart::kFinished;
  }
  return Finish(command, RtAttachStatus::kOk);
}

// Mode 8: the target's percentage, also handed to its spindle.
RtMultiCallStart StorePercentage(RtCommand& command, RtAxisHandleSlot& target, RtSpindle* spindle) {
  // A record too short for the value yields NaN and takes the same refusal as a value that is not
  // finite.
  const double value = command.length >= 32 ? command.Read<double>(24) : NAN;
  if (!std::isfinite(value)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  // 120 is stored as 100 and -5 as 0. The finite check has to come first, because NaN would pass
  // through the clamp.
  target.percentage = std::clamp(value, 0.0, 100.0);
  if (spindle == nullptr) spindle = static_cast<RtSpindle*>(target.spindle);
  RtRegisterFrame frame;
  // The name lookup fills the frame's first entry, so the register write happens only for a
  // spindle whose name was found. Without one, the percentage is just stored.
  if (spindle != nullptr && RtSpindleNameOf(*command.core, *spindle, frame.entries[0].name)) {
    frame.code = kPercentageSubCode;
    frame.count = 1;
    frame.entries[0].value = target.percentage;
    RtWriteAxisRegisters(*command.core, frame);
  }
  return Finish(command, RtAttachStatus::kOk);
}

// Numbers start at 1: 1 gives the lowest bit and 64 the highest. Others give 0, which matches no
// mask and avoids a shift out of range.
uint64_t Bit(uint32_t n) { return n >= 1 && n <= 64 ? uint64_t{1} << (n - 1) : 0; }

// A group mask of 0 selects every group; with a mask of 6, only groups 2 and 3 match.
bool InGroups(uint16_t group, uint64_t groups) { return groups == 0 || (groups & Bit(group)) != 0; }

// Modes 1 and 2: the axes and spindles of the groups; false when none of them would change.
bool CollectMasks(RtCoreDescriptor& core, uint64_t groups, bool stop, RtHoldRequest& w) {
  bool changes = false;
  const uint32_t axes = core.axes == nullptr ? 0 : std::min<uint32_t>(core.counts.axes, 64);
  for (uint32_t i = 0; i < axes; ++i) {
    const RtAxis& axis = core.axes[i];
    const uint64_t bit = Bit(axis.header.index);
    if ((core.config->allAxesMask & bit) == 0 || !InGroups(axis.machineGroup, groups)) continue;
    // Axes already in the wanted state are collected too; they just do not count as a change. One
    // axis or spindle that differs is enough to accept the request.
    w.axisMask |= bit;
    if (((axis.groupFlags & kRtGroupMaskStopped) != 0) != stop) changes = true;
  }
  const RtSpindleTableHeader& table = RtSpindleTable(core);
  for (uint32_t n = 1; n <= core.spindles.count && n <= 64; ++n) {
    const RtSpindle* s = RtSpindleByIndex(core, n);
    if (s == nullptr || (table.definedMask & Bit(n)) == 0 || !InGroups(s->machineGroup, groups)) {
      continue;
    }
    w.spindleMask |= Bit(n);
    if (((s->stateFlags & kRtSpindleHeldByRequest) != 0) != stop) changes = true;
  }
  return changes;
}

// While other mask requests run, the newest one decides for its axes and spindles: the
// others leave them alone from now on.
void LeaveOutOthers(RtCoreDescriptor& core, const RtHoldRequest* self, const RtHoldRequest& w) {
  for (uint32_t i = 0; i < core.holdRequests.total; ++i) {
    RtHoldRequest& o = core.holdRequests.records[i];
    // The new request is itself in the pool, and without this test it would clear its own masks.
    if (&o == self) continue;
    if ((o.workFlags & kRtHoldWorkMask) == 0) continue;
    // An older request for axes 1 to 3 (mask 7) keeps axes 1 and 2 (mask 3) when the new one takes
    // axis 3 (mask 4).
    o.axisMask &= ~w.axisMask;
    o.spindleMask &= ~w.spindleMask;
  }
}

// The handle request still running for the target (its coordination), or null.
RtHoldRequest* Coordinated(RtCoreDescriptor& core, const RtAxisHandleSlot& target) {
  if (target.coordination == nullptr) return nullptr;
  for (uint32_t i = 0; i < core.holdRequests.total; ++i) {
    RtHoldRequest& r = core.holdRequests.records[i];
    // The slot's pointer is only compared with pool addresses. The record then has to be a handle
    // request without an end code that points back at this slot; otherwise it counts as not
    // running.
    if (&r != target.coordination) continue;
    const bool running = (r.workFlags & kRtHoldWorkHandle) != 0 && r.endCode == 0;
    return running && r.coordination == &target ? &r : nullptr;
  }
  return nullptr;
}

}  // namespace

// Settings (6 to 8) are stored and answered at once; modes 1 to 5 take a hold request and tie it
// to the target slot. The target may be a slot other than the one that sent the command.
RtMultiCallStart RtCommandAttach(RtCommand& command, RtMultiCallWords words) {
  RtCoreDescriptor& core = *command.core;
  const uint16_t option = command.Read<uint16_t>(12);
  const int16_t targetId = command.Read<int16_t>(14);
  const double wait = command.Read<double>(16);
  if (!std::isfinite(wait)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  RtAxisHandleSlot* found = targetId == 0 ? command.slot : SlotOf(targetId);
  if (found == nullptr) return Finish(command, RtAttachStatus::kNoTarget);
  RtAxisHandleSlot& target = *found;
  // The option's low four bits are one less than the mode: 0x31 gives low 2 and mode 0x32, and a
  // low part of 15 wraps to 0, which is refused further down.
  const uint16_t low = static_cast<uint16_t>(((option & 0x0F) + 1) & 0x0F);
  const uint16_t mode = static_cast<uint16_t>(low | (option & kKeptModeBits));
  const bool wantsMemory = (option & kHoldMemoryAsked) != 0 && (low == 2 || low == 4);
  if ((option & kBothParts) == kBothParts && low != 3)
    return Finish(command, RtAttachStatus::kBadOptions);
  // This comes before the mode is looked at, so storing a setting also ends a running dwell, as
  // does a command refused after this point.
  if ((target.handleFlags & kRtHandleDwellRunning) != 0) {
    RtCancelTimedWait(core, &target);
    target.handleFlags = static_cast<uint16_t>(target.handleFlags &
                                               ~(kRtHandleDwellRunning | kRtHandleDwellPersistent));
    target.dwellCycles = 0;
  }
  RtSpindle* spindle = nullptr;
  if (command.length >= kSpindleNameOffset + 8) {  // the name fits in the record
    char name[8];
    std::memcpy(name, command.record + kSpindleNameOffset, sizeof name);
    spindle = RtFindSpindleByName(core, name);
  }
  if (low == 6 || low == 7) return StoreDefinition(command, target, low == 6);
  if (low == 8) return StorePercentage(command, target, spindle);
  // A hold while the target's request runs another mode turns that request into the hold at
  // once: its progress starts again for the new mode, and this command is done.
  if (RtHoldRequest* running = low == 2 ? Coordinated(core, target) : nullptr;
      running != nullptr && (running->mode & 0x0F) != 2) {
    // The request keeps the timed wait and status word of the command that started it; this
    // command's own wait and words are not used. A target already in mode 2 does not come here and
    // meets the attached check below.
    running->mode = mode;
    running->workFlags = kRtHoldWorkHandle;
    target.kindFlags = static_cast<uint16_t>((target.kindFlags & ~kRtAttachmentKindMask) | low);
    return Finish(command, RtAttachStatus::kOk);
  }
  if ((target.handleFlags & kRtHandleAttached) != 0)
    return Finish(command, RtAttachStatus::kAlreadyAttached);
  RtHoldRequest* request = RtTakeHoldRequest(core);
  if (request == nullptr) return Finish(command, RtAttachStatus::kNoRequest);
  // The request is already taken here, so low 0 and 9 to 15 have to give it back.
  if (low < 1 || low > 5) {
    GiveBack(core, request);
    return Finish(command, RtAttachStatus::kBadMode);
  }
  // A spindle named in the record takes precedence over the one the slot already has.
  if (spindle == nullptr) spindle = static_cast<RtSpindle*>(target.spindle);
  RtHoldMemory* memory = static_cast<RtHoldMemory*>(target.holdMemory);
  if (wantsMemory && memory == nullptr) {
    memory = RtTakeHoldMemory(core);
    // An empty pool does not refuse the command: the attach goes on without a hold memory.
    if (memory != nullptr) {
      target.holdMemory = memory;
      target.kindFlags |= kRtHoldMemoryAttached;
    }
  }
  if (memory != nullptr) memory->settleCounter = 0;
  // No refusal follows from here on, so the flag and the links below need no undoing. The flag
  // keeps a second attach out.
  target.handleFlags |= kRtHandleAttached;
  command.slot->attachedSlot = &target;
  RtHoldRequest& w = *request;
  RtClearHoldWork(w);
  w.workFlags = kRtHoldWorkHandle;
  w.mode = mode;
  w.spindle = spindle;
  w.slot = &target;
  w.handle = target.coreHandle > 0
                 ? RtFindMotionHandle(core, static_cast<uint16_t>(target.coreHandle))
                 : nullptr;
  request->endCode = 0;
  request->flagWord = 0;
  request->statusWord = words.second;
  request->coordination = &target;  // level 18 ends the attachment with the request
  // Together with the request's own link this makes the pair that Coordinated checks in both
  // directions.
  target.coordination = request;
  RtStartTimedWait(core, wait, words.first, &request->timedWait);
  target.kindFlags = static_cast<uint16_t>((target.kindFlags & ~kRtAttachmentKindMask) | low);
  // Level 17 runs after the interpolation: its first pass here lets a hold act in the next
  // cycle, so no step grows after the request. A request done in it goes to level 18 alone.
  RtHoldRequestTask(request, nullptr);
  if (request->endCode == 0) RtPostTaskInsert(*core.state, RtLevel::kHoldRequest, request);
  return RtMultiCallStart::kRunning;
}

// Modes 0, 3 and 4 run as system operations; modes 1 and 2 stop or release the selected axes and
// spindles through a mask request, which is tied to no slot.
RtMultiCallStart RtCommandMachineGroups(RtCommand& command, RtMultiCallWords words) {
  RtCoreDescriptor& core = *command.core;
  RtConfigRecord& config = *core.config;
  const uint16_t mode = command.Read<uint16_t>(12);
  const double wait = command.Read<double>(14);
  // The second word holds groups 33 to 64: the value 1 in both words selects groups 1 and 33.
  const uint64_t groups =
      uint64_t{command.Read<uint32_t>(22)} | uint64_t{command.Read<uint32_t>(26)} << 32;
  if (!std::isfinite(wait)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  if (mode > 4) return Finish(command, RtAttachStatus::kBadMode);
  if (mode == 0 || mode == 3 || mode == 4) {
    // A system operation takes no hold request: an emergency is never refused for want of one.
    const uint64_t held = mode == 4 ? config.stopGroupMask : config.partialEmergencyMask;
    if ((groups & held) != 0) return Finish(command, RtAttachStatus::kMaskRefused);
    // The system operation reports through the slot's words itself.
    RtSystemOperation operation;
    operation.doneWord = words.second;
    operation.timeoutSeconds = wait;
    operation.failedWord = words.first;
    operation.groupMask = groups;
    if (mode == 3)
      RtServoOn(core, operation);
    else if (mode == 0)
      RtEmergencyStop(core, operation);
    else
      RtStop(core, operation);
    command.SetStatus(operation.status);
    // Status 0 means the operation has started and will report later; any other status is already
    // the final answer.
    return operation.status == 0 ? RtMultiCallStart::kRunning : RtMultiCallStart::kFinished;
  }
  RtHoldRequest* request = RtTakeHoldRequest(core);
  if (request == nullptr) return Finish(command, RtAttachStatus::kNoRequest);
  RtHoldRequest& w = *request;
  // CollectMasks only adds bits, so the work data is cleared before the masks are gathered.
  RtClearHoldWork(w);
  w.workFlags = kRtHoldWorkMask;
  w.mode = mode;
  auto refuse = [&](RtAttachStatus status) {
    GiveBack(core, request);
    return Finish(command, status);
  };
  const bool stop = mode == 1;
  if (!CollectMasks(core, groups, stop, w)) return refuse(RtAttachStatus::kMaskRefused);
  request->endCode = 0;
  request->flagWord = 0;
  request->statusWord = words.second;
  request->coordination = nullptr;
  RtPostTaskInsert(*core.state, RtLevel::kHoldRequest, request);
  // A count of 1 means this is the only mask request counted, so there are no others to search for
  // shared axes.
  if (++core.config->guardedStops > 1) LeaveOutOthers(core, request, w);
  RtStartTimedWait(core, wait, words.first, &request->timedWait);
  return RtMultiCallStart::kRunning;
}

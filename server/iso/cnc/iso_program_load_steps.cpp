/*
 * Supplies the steps that start an ISO program: picking a head area, filling the channel record,
 * applying the start flags and gathering what the heads need. The differences between channel
 * kinds come in as IsoHeadChoiceRules, settings and section names, so the steps hold no state of
 * their own and work on the shared head areas, axis and spindle tables and command lists. The
 * IsoHeadChoice made first is handed on to PrepareIsoHead, which claims the area, and to
 * ReleaseIsoHead, which gives it back. StartIsoChannelRecord has to run before ApplyIsoStartFlags,
 * because the flags change defaults it writes and a restart reads the file and program names it
 * stores.
 */
#include "server/iso/cnc/iso_program_load_steps.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_motion_words.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// A free head is cleared for the start (its number, the axis maps 1..9: ClearHeadArea), takes
// the kind's rapid, feed and speed and is marked the kind's.
void ClearForProgram(HeadArea& area, int16_t head, const IsoHeadChoiceRules& rules) {
  ClearHeadArea(area, head, false);
  area.headKind = rules.headKind;
  const ChannelSettings& settings = rules.settings();
  area.rapidFeed = settings.Rapido;
  area.feed = settings.Feed;
  area.speed = settings.Speed;
  area.speed2 = settings.Speed;
}

// Some ISO channel of any kind, wherever it waits, runs on the area.
bool AreaHeldByChannel(int16_t head) {
  // The wait lists count as well as the running ones: a channel parked in a wait still owns its
  // head, and leaving a list out would let a second program onto it.
  for (CommandList* list :
       {CncChannelList, DrillChannelList, LatheChannelList, CncChildWaitList, DrillChildWaitList,
        LatheChildWaitList, ProcessStepList, LookAheadList, ElementWaitList, HeldCommandList,
        TimedWaitList, MotionWaitList, EventWaitList, WinWaitList, ServiceRequestWaitList,
        DrillMacroWaitList, LatheMacroWaitList}) {
    if (list == nullptr) continue;
    // List positions start at 1, and the first null marks the end of the list.
    for (int32_t position = 1;; ++position) {
      CommandRecord* command = CommandPool.ListGetAt(list, position);
      if (command == nullptr) break;
      const IsoChannelRecord* channel = ChannelRecordOf(command);
      if (channel != nullptr && channel->headNumber == head) return true;
    }
  }
  return false;
}

// An area is free only when no program has claimed it, no process row keeps it and no channel is
// on it. The flags cover a claim made before its channel can be found.
bool AreaFree(int16_t head) {
  const HeadArea& area = *GetHeadArea(head);
  return area.isoChannelInUse == 0 && area.keptForProcess == 0 && !HeadHasChannel(head);
}

// Bit 16: the given block, else the stored one ("0" written when there is none; 0 or less
// restarts at block 1).
void ApplyRestart(IsoChannelRecord& channel, const CncProgramStart& start, const char* section) {
  channel.restartSwitch = 1;
  channel.storeRestartBlock = 0;
  // A given block is taken as it is, 0 included, and restartByCount is not set on this path. Only
  // a negative value leads to the stored block.
  if (start.restartBlock >= 0) {
    channel.restartBlock = start.restartBlock;
    return;
  }
  // The field may be filled to its last byte with no terminator, so the length is bounded by its
  // size.
  const std::string file(channel.servicesFile,
                         strnlen(channel.servicesFile, sizeof channel.servicesFile));
  const std::string stored = ReadRestartBlock(file, section, channel.programName, kMissingSetting);
  // Writing the entry does not change the local value, so a missing one still counts as 0 below.
  if (stored == kMissingSetting) (void)WriteSetting(file, section, channel.programName, "0");
  const int32_t block = stored == kMissingSetting ? 0 : SettingToInt32(stored);
  // Stored "37" restarts at 37, while "0", "-5" or a missing entry restarts at 1.
  channel.restartBlock = block > 0 ? block : 1;
  channel.restartByCount = 1;  // a stored block is a count of executed blocks
}

}  // namespace

// A process with a valid row gets that row's area; any other takes the first free one. On failure
// only the result tells the caller why, and no area has been cleared or marked.
IsoHeadChoice ChooseIsoHead(const IsoHeadChoiceRules& rules, int16_t processNumber, bool testBusy) {
  IsoHeadChoice choice;
  // With rows unused, or a row outside the head areas, the search for a free head below takes
  // over.
  const int row = rules.rowsUsed ? rules.rowOf(processNumber) : -1;
  if (row >= 0 && row < kHeadAreaCount) {
    if (testBusy && rules.processHasChannel(processNumber) != 0) {
      choice.result = kLoadProcessBusy;
      return choice;
    }
    // The row's head works on the area of its own number: the first rows of the kinds would
    // otherwise all share area 0, and a lathe row's program would block another kind's head.
    choice.head = RowHeadArea(row, processNumber);
    choice.row = row;
    HeadArea& area = *GetHeadArea(choice.head);
    // The kept flag is not tested here, since a row's own area carries it from one program to the
    // next. Only a channel still on the area refuses the start.
    if (rules.rowAreaMustBeFree && AreaHeldByChannel(choice.head)) {
      LogStringResource(MessageId::HeadsExhausted);
      choice.result = kLoadNoHead;
      return choice;
    }
    // An area already kept for this kind is reused with its contents, and cleared stays unset.
    // Otherwise it is set up anew and kept, which also takes it out of the search for free heads.
    if (area.headKind != rules.headKind || area.keptForProcess == 0) {
      ClearForProgram(area, choice.head, rules);
      area.keptForProcess = 1;
      choice.cleared = true;
    }
    return choice;
  }
  choice.head = -1;
  // The search starts at 1 and holds area 0 back as the last resort. The message is logged as soon
  // as 1 and up are taken, even if area 0 then serves.
  for (int16_t head = 1; head < kHeadAreaCount; ++head) {
    if (AreaFree(head)) {
      choice.head = head;
      break;
    }
  }
  if (choice.head < 0) {
    LogStringResource(MessageId::HeadsExhausted);
    if (!AreaFree(0)) {
      choice.result = kLoadNoHead;
      return choice;
    }
    choice.head = 0;
  }
  ClearForProgram(*GetHeadArea(choice.head), choice.head, rules);
  choice.cleared = true;
  return choice;
}

// Undoes the claim of PrepareIsoHead for a head found by search. A row's area is left as it is.
void ReleaseIsoHead(const IsoHeadChoice& choice) {
  HeadArea* area = GetHeadArea(choice.head);
  if (area != nullptr && choice.row < 0) area->isoChannelInUse = 0;
}

void PrepareIsoHead(HeadArea& area, IsoChannelRecord& channel, const IsoHeadChoice& choice,
                    const CncProgramStart& start) {
  // The count is the full size whatever the caller passes: with 3 initial values, the first 3
  // entries hold them and the rest read 0.0, with nothing left from the previous program.
  area.ParameterCount = kHeadParameterMax;
  std::fill(std::begin(area.Parameters), std::end(area.Parameters), 0.0);
  if (start.initialParameters != nullptr && start.parameterCount > 0) {
    const int32_t count = std::min(start.parameterCount, kMaxInitialParameters);
    std::copy_n(start.initialParameters, count, area.Parameters);
  }
  std::fill(std::begin(area.compensationWords), std::end(area.compensationWords), 0.0);
  area.compensationState = 0;
  // A program killed inside a cycle leaves it set: the next would take F and S as the cycle's
  // parameters.
  ClearHeadCycleWords(choice.head);
  ClearCncMotionModes(choice.head);
  // From here AreaFree refuses this head to other starts.
  area.isoChannelInUse = 1;
  channel.headNumber = choice.head;
  // The process it runs for, bound to it or not: a WAIT finds its head by it.
  channel.processNumber = start.processNumber;
  if (choice.row >= 0) channel.processBound = 1;
}

// The flags here only ever clear storeRestartBlock, so any one of them is enough to stop the
// storing, and their order does not matter for it.
void ApplyIsoStartFlags(CommandRecord* command, IsoChannelRecord& channel,
                        const CncProgramStart& start, const char* restartSection,
                        const ChannelSettings& settings) {
  const uint32_t flags = start.startFlags;
  if ((flags & kStartStepMode) != 0) {
    command->stepMode = 1;
    command->stepArmed = 0;
    command->stepDelayMs = 0.0;
  }
  if ((flags & kStartDirectEvents1) != 0) {
    channel.directEvent8 = 1;
    channel.storeRestartBlock = 0;
  }
  if ((flags & kStartDirectEvents2) != 0) {
    channel.directEvent9 = 1;
    channel.storeRestartBlock = 0;
  }
  if ((flags & kStartRestart) != 0) ApplyRestart(channel, start, restartSection);
  if (settings.MemorizzaBloccoInEsecuzione == 0) channel.storeRestartBlock = 0;
}

void TakeIsoCompletion(CommandRecord* command, const CncProgramStart& start) {
  // A zero key means nobody waits for the end of the program, so the command's completion fields
  // stay untouched.
  if (start.key == 0) return;
  command->completionKind = kCompletionProgramRun;
  command->completionValue = start.key;
  command->caller = start.cookie;
  command->callerEvent = start.callerEvent;
}

// Joins the group bits of every axis and spindle bound to the channel's heads: masks 1 and 4 give
// 5. Indexes outside the tables and empty table entries are passed over, and a channel without
// heads gives 0.
uint32_t MachineGroupsCnc(const IsoChannelRecord& channel) {
  uint32_t mask = 0;
  for (const ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    for (const HeadSlot& slot : node->slots) {
      // Only slots of kind 1 are looked up in AxisTable; other kinds add nothing to the mask.
      if (slot.present != 0 && slot.kind == 1 && slot.index >= 0 && slot.index < kAxisTableSlots &&
          AxisTable[slot.index] != nullptr) {
        mask |= AxisTable[slot.index]->machineGroupMask;
      }
    }
    if (node->spindleAxisBound != 0 && node->spindleAxisIndex >= 0 &&
        node->spindleAxisIndex < kAxisTableSlots && AxisTable[node->spindleAxisIndex] != nullptr) {
      mask |= AxisTable[node->spindleAxisIndex]->machineGroupMask;
    }
    if (node->spindleBound != 0 && node->spindleIndex >= 0 &&
        node->spindleIndex < kSpindleTableSlots && SpindleTable[node->spindleIndex] != nullptr) {
      mask |= SpindleTable[node->spindleIndex]->machineGroupMask;
    }
  }
  return mask;
}

void SendIsoStartRecords(IsoChannelRecord& channel, double registerValue) {
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    // All heads get the register value before the first speed query goes out in the second pass.
    SendProcessAxisRegister(*node, kDirectEventRegister, registerValue);
  }
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    if (node->headCommand != nullptr) (void)QueryHandleSpeed(node->headCommand);
  }
  channel.machineGroupMask = MachineGroupsCnc(channel);
}

// The member pointer lets each caller choose which field of the command holds the node. One new
// handle serves as both the command's handle and its motion handle.
int16_t InitIsoProcessCommand(CommandRecord* process, ChannelHeadRecord* node, int16_t ownerKind,
                              ChannelHeadRecord* CommandRecord::*link) {
  process->*link = node;
  process->handle = AllocHandle(HandleKind::IsoProgram);
  process->ownerKind = ownerKind;
  process->motionHandle = process->handle;
  return process->handle;
}

void TakeIsoRowSlots(const HeadSettings& row, ChannelHeadRecord& node) {
  // Both bounds are tested because the node's slots and the row's letters are sized separately.
  for (int slot = 0; slot < kHeadNodeSlots && slot < kHeadAxisLetters; ++slot) {
    node.slots[slot] = {row.axisAssigned[slot], row.axisKind[slot], row.axisIndex[slot]};
  }
  node.headNumber = row.headNumber;
  // Bindings are only ever set, not cleared, so the node should come in with none.
  if (row.spindle.assigned != 0) {
    node.spindleBound = 1;
    node.spindleIndex = row.spindle.slot;
  }
  if (row.spindleServoAxis.assigned != 0) {
    node.spindleAxisBound = 1;
    node.spindleAxisIndex = row.spindleServoAxis.slot;
  }
}

bool TakeIsoProgramNames(const CncProgramStart& start, std::string& path, std::string& name) {
  // Lengths equal to the limits pass. On refusal neither output has been changed.
  if (start.path.size() > static_cast<size_t>(kIsoPathMax) ||
      start.name.size() > static_cast<size_t>(kIsoNameMax)) {
    return false;
  }
  path = win32::ToUpperAscii(start.path);
  name = win32::ToUpperAscii(start.name);
  return true;
}

std::string IsoServicesFile(const char* rowFile, size_t rowFileSize) {
  if (rowFile != nullptr && rowFile[0] != '\0') {
    return std::string(win32::FieldText(rowFile, rowFileSize));
  }
  // No separator is added, so one of the two parts has to bring it.
  return Paths().PathSistema + kDefaultServicesFile;
}

std::string IsoRowServicesFile(const HeadSettings* row) {
  // The size is taken from the row's array here, because it is lost once the field is passed as a
  // pointer.
  return row != nullptr ? IsoServicesFile(row->restartBlockFile, sizeof row->restartBlockFile)
                        : IsoServicesFile(nullptr, 0);
}

void StartIsoChannelRecord(IsoChannelRecord& channel, const std::string& name,
                           const std::string& servicesFile) {
  channel.sourceFlag = 1;
  channel.lastCountedLine = -69;
  channel.restartBlock = 0;
  // Storing is on by default; ApplyIsoStartFlags may turn it off afterwards, and calling this
  // later would turn it on again.
  channel.storeRestartBlock = 1;
  win32::CopyText(channel.programName, sizeof channel.programName, name);
  win32::CopyText(channel.servicesFile, sizeof channel.servicesFile, servicesFile);
}

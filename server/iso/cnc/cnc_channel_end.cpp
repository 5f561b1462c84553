#include "server/iso/cnc/cnc_channel_end.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"
#include "server/iso/cnc/cnc_motion_words.h"
#include "server/iso/heads/head_control_word.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// The first loaded drive module takes the record; with none it goes to the driver. The
// answer is not read (on the real core code 14 answers 43 until it writes registers).
void SendToModulesOrDriver(CommandRecord* command, VosDrvCommandRecord* record) {
  DriveModules& modules = CurrentDriveModules();
  for (DriveModule module : {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen,
                             DriveModule::Pellor, DriveModule::Controller}) {
    if (modules.HasHandlerDrive(module)) {
      modules.HandlerDrive(module, command, record, record->code);
      return;
    }
  }
  SendDriverCommand(record);
}

// Slots 1-8 of the node in one record, slot 9 in a second; a record without an axis is not
// sent.
void SendAxisRegister(ChannelHeadRecord& node, uint8_t subCode, double value) {
  CommandRecord* process = node.headCommand;
  const int ranges[2][2] = {{0, 8}, {8, 9}};
  for (const auto& range : ranges) {
    AxisRegisterWriteRecord record{};
    record.header.code = kAxisRegisterWriteCode;
    record.header.id = process != nullptr ? process->handle : int16_t{0};
    record.header.length = sizeof record;
    record.count = 0;
    record.parameter = subCode;
    for (int slot = range[0]; slot < range[1]; ++slot) {
      if (node.slots[slot].present == 0) continue;
      const char* name = SlotAxisName(node.slots[slot]);
      if (name == nullptr) continue;
      AxisRegisterWrite::Entry& entry = record.entries[record.count];
      win32::CopyText(entry.name, sizeof entry.name, name);
      entry.value = value;
      ++record.count;
    }
    if (record.count > 0) SendToModulesOrDriver(process, &record.header);
  }
}

bool IsHeadChannelKind(int16_t ownerKind) {
  return ownerKind == kOwnerCncHead || ownerKind == kOwnerLatheHead || ownerKind == kOwnerDrillHead;
}

// The head's bit in the head-done mask, and the WAITs of every head kind it satisfies: the
// bits are head areas, which the kinds share.
void SignalHeadDone(int16_t head) {
  uint32_t& mask = IsoWaitWords()[1];
  mask |= 1u << (static_cast<uint32_t>(head) & 31u);
  if (EventWaitList == nullptr) return;
  int32_t position = 1;
  while (CommandRecord* waiting = CommandPool.ListGetAt(EventWaitList, position)) {
    if (!IsHeadChannelKind(waiting->ownerKind) || waiting->secondWaitWord == 0) {
      ++position;
      continue;
    }
    const uint32_t awaited = waiting->secondWaitWord;
    waiting->secondWaitWord &= ~mask;
    mask &= ~awaited;
    if (waiting->awaitedDoneBits == 0 && waiting->secondWaitWord == 0) {
      CompleteCommand(waiting);
      if (waiting->owner == EventWaitList) ++position;
    } else {
      ++position;
    }
  }
}

// Frees a context slot; a look-ahead context on the handle of the context it reads ahead
// of (or of none) is freed without closing that handle.
void FreeSlot(ExecutionContext*& slot, const ExecutionContext* readsAheadOf,
              void (*freeContext)(ExecutionContext*)) {
  ExecutionContext* context = slot;
  slot = nullptr;
  if (context == nullptr) return;
  if (IsoState(context) == nullptr) {  // not a channel's: its owner releases it
    Executive().FreeExecutionContext(context);
    return;
  }
  if (readsAheadOf != nullptr && context->program != nullptr) {
    const ProgramRecord* main = readsAheadOf->program;
    for (ExecutionContext* level = context; level != nullptr; level = level->caller) {
      if (level->program != nullptr &&
          (main == nullptr || level->program->fileDescriptor == main->fileDescriptor)) {
        level->program->fileDescriptor = 0;
      }
    }
  }
  freeContext(context);
}

void FreeContexts(CommandRecord& command, HeadArea* area, void (*freeContext)(ExecutionContext*)) {
  FreeSlot(command.lookAheadContext,
           command.programContext != nullptr ? command.programContext
                                             : static_cast<ExecutionContext*>(nullptr),
           freeContext);
  if (command.programContext != nullptr && area != nullptr) {
    area->programEndTick = win32::CurrentClock().TickCount();
  }
  FreeSlot(command.programContext, nullptr, freeContext);
  auto* companion = static_cast<ExecutionContext*>(command.companionContexts[0]);
  auto* companionAhead = static_cast<ExecutionContext*>(command.companionContexts[1]);
  command.companionContexts[0] = command.companionContexts[1] = nullptr;
  FreeSlot(companionAhead, companion, freeContext);
  FreeSlot(companion, nullptr, freeContext);
}

// The head's E parameters to the parent's variables: a target outside the parent's locals or
// the globals is skipped (logged once for the channel), never written.
void ReturnParameters(CommandRecord& command, const HeadArea* area) {
  CommandRecord* parent = command.parentCommand;
  const int32_t code = command.callerCode;
  command.callerCode = 0;
  command.parentCommand = nullptr;
  if (code == 0 || parent == nullptr || parent->commandCode != code ||
      parent->requestArgument == nullptr || area == nullptr) {
    return;
  }
  IsoParameterArguments arguments{};
  std::memcpy(&arguments, parent->requestArgument->data, sizeof arguments);
  const int32_t count = std::min<int32_t>(arguments.count, area->ParameterCount);
  bool logged = false;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t target = static_cast<int64_t>(arguments.firstIndex) + i;
    double* variable = nullptr;
    if (arguments.kind == 'L') {
      ExecutionContext* context = parent->programContext;
      if (context == nullptr) break;
      if (target >= 1 && target <= context->localCount && context->locals != nullptr) {
        variable = &context->locals[target - 1];
      }
    } else if (target >= 1 && target <= kHighestGlobalVariable) {
      variable = &GlobalVariables[target];
    }
    if (variable != nullptr) {
      *variable = area->Parameters[i];
    } else if (!logged) {
      logged = true;
      LogEvent("Parametro di ritorno fuori campo: " + std::to_string(target), -3);
    }
  }
  CompleteCommand(parent);
}

}  // namespace

void SendProcessAxisRegister(ChannelHeadRecord& node, uint8_t subCode, double value) {
  SendAxisRegister(node, subCode, value);
}

namespace {
// The automation program the command waits for (a macro's, a head's motion program) ends with
// it: left running, its late end resumed a record gone back to its pool.
void EndWaitedTask(CommandRecord& command) {
  CommandRecord* sub = command.linkedSubCommand;
  if (sub == nullptr) return;
  command.linkedSubCommand = nullptr;
  sub->returnList = nullptr;
  sub->servedCommand = nullptr;
  ArgumentPool.RecycleArgument(ArgumentList, sub->requestArgument);
  sub->requestArgument = nullptr;
  Executive().CancelCommandMotion(sub);
  CompleteCommand(sub);
}

// A parked one leaves its wait list before its node goes, so that its late completion finds
// nothing of the channel; the program it waits for ends with it. One that has completed (its
// done bit is in) belongs to the completion that is ending the channel: only its link goes.
void ReleaseProcessCommands(IsoChannelRecord& channel,
                            ChannelHeadRecord* CommandRecord::*headLink) {
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    node->headCommand = nullptr;
    if (process == nullptr) continue;
    if (process->*headLink == node) process->*headLink = nullptr;
    if ((channel.doneChildrenBits & node->doneBit) != 0) continue;
    if (process->linkedSubCommand != nullptr &&
        process->linkedSubCommand->servedCommand == process) {
      EndWaitedTask(*process);
    }
    Executive().CancelCommandMotion(process);
    process->servedCommand = nullptr;
    ForgetIsoFields(process);
    if (process->owner != nullptr) RecycleCommand(CommandPool, process->owner, process);
  }
}
}  // namespace

void ReleaseProcessCommandsCnc(IsoChannelRecord& channel) {
  ReleaseProcessCommands(channel, &CommandRecord::cncHeadLink);
}

CommandRecord* EndIsoChannel(const IsoChannelEndKind& kind, CommandRecord* command, int16_t keep) {
  if (command == nullptr) return command;
  if (kind.cncSteps) {
    // The real-time tick must not find the command once it is gone.
    CommandRecord* active = command;
    ActiveCncHead.compare_exchange_strong(active, nullptr);
  }
  if (command->*kind.channel == nullptr) return command;
  IsoChannelRecord* channel = command->*kind.channel;
  const int16_t head = channel->headNumber;
  HeadArea* area = GetHeadArea(head);

  EndWaitedTask(*command);

  if (kind.cncSteps) ResetCncBlockPoints(command);

  if (area != nullptr && kind.cncSteps) {
    ReleaseBlock(area->profileBuffer);
    area->profileBuffer = nullptr;
    area->profileCycleState = 0;
    if (keep == 0) {
      for (ToolRow& row : area->tools) {
        ReleaseBlock(row.correctorTable);
        row.correctorTable = nullptr;
      }
    }
  }
  if (area != nullptr) area->runState[0] = command->programContext != nullptr ? 2 : 4;
  if (kind.cncSteps) {
    if (CncLookAheadWords* words = CncLookAhead(head)) *words = {};
    (void)DiscardCncLookAhead(command);
    if (channel->streamFlag != 0) Executive().ResetStreamForcedInput(command);
  }

  SignalHeadDone(head);
  FlushRestartBlocks();  // the channel's last restart block
  ReturnParameters(*command, area);
  FreeContexts(*command, area, kind.freeContext);

  if (area != nullptr && area->toolInSpindle != 0) {
    if (ToolWithLife(*area, kind.toolLife) != nullptr) {
      ChargeToolLife(*area, win32::CurrentClock().TickCount(), kind.toolLife);
    }
    kind.writeToolLife(command, area->toolInSpindle);
  }
  if (kind.cncSteps && channel->streamFlag != 0) ElementStreamCnc().PostElementCompleted(command);

  if (channel->directEvent9 != 0) {
    for (ChannelHeadRecord* node = channel->headList; node != nullptr; node = node->next) {
      SendAxisRegister(*node, kDirectEventRegister, kDirectEventRegisterValue);
    }
  }
  // The next program's first block announces the axes again (register 99).
  CncMotionWords* motion = GetCncMotionWords(channel->headNumber);
  if (channel->streamFlag == 0 && motion != nullptr && motion->registersSent != 0) {
    motion->registersSent = 0;
    for (ChannelHeadRecord* node = channel->headList; node != nullptr; node = node->next) {
      SendAxisRegister(*node, kAxisPresentRegister, 0.0);
    }
  }
  if ((Settings().GeneralStatus & kKeepHeadsInUse) == 0 && area != nullptr) {
    area->isoChannelInUse = 0;
  }

  ReleaseProcessCommands(*channel, kind.headLink);

  // A client's completion report, once: after M30, an error or a kill alike (the value is
  // cleared, so the command's recycling posts nothing more).
  if (command->completionValue != 0) PostCommandCompletion(command);
  Executive().CancelCommandMotion(command);
  if (kind.cncSteps) {
    // The stream values of a client's mode -1 go nowhere once the channel is gone.
    CommandRecord* opened = command;
    (void)ActiveIsoCommand.compare_exchange_strong(opened, nullptr);
  }
  command->*kind.channel = nullptr;
  ReleaseIsoChannelRecord(channel);
  return command;
}

CommandRecord* EndIsoProcessCnc(CommandRecord* command, int16_t keep) {
  static const IsoChannelEndKind kCnc{&CommandRecord::cncChannel, &CommandRecord::cncHeadLink,
                                      FreeIsoContextCnc,          ToolLifeKind::Time,
                                      WriteToolLifeCnc,           true};
  return EndIsoChannel(kCnc, command, keep);
}

int16_t ChannelBelongsToProcess(const CommandRecord* command, int16_t processNumber) {
  const IsoChannelRecord* channel = command != nullptr ? command->cncChannel : nullptr;
  return channel != nullptr && channel->processBound != 0 && channel->processNumber == processNumber
             ? int16_t{1}
             : int16_t{0};
}

namespace {

// Some CNC channel command on the executive's lists satisfies the test (takes ExecutiveLock).
template <typename Test>
bool AnyCncChannel(Test test) {
  win32::Guard guard(ExecutiveLock());
  for (CommandList* list :
       {CncChannelList, EventWaitList, ProcessStepList, LookAheadList, ElementWaitList,
        CncChildWaitList, HeldCommandList, TimedWaitList, MotionWaitList}) {
    if (list == nullptr) continue;
    for (int32_t position = 1;; ++position) {
      const CommandRecord* command = CommandPool.ListGetAt(list, position);
      if (command == nullptr) break;
      if (test(command)) return true;
    }
  }
  return false;
}

}  // namespace

int16_t ProcessChannelHeadCnc(int16_t processNumber) {
  int16_t head = -1;
  (void)AnyCncChannel([&](const CommandRecord* command) {
    if (command->cncChannel == nullptr || command->cncChannel->processNumber != processNumber)
      return false;
    head = command->cncChannel->headNumber;
    return true;
  });
  return head;
}

int16_t ProcessHasChannel(int16_t processNumber) {
  return AnyCncChannel([&](const CommandRecord* command) {
    return ChannelBelongsToProcess(command, processNumber) != 0;
  })
             ? int16_t{1}
             : int16_t{0};
}

bool HeadHasChannel(int16_t head) {
  return AnyCncChannel([&](const CommandRecord* command) {
    return command->cncChannel != nullptr && command->cncChannel->headNumber == head;
  });
}

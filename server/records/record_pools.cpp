/*
 * Holds the record pools with their fixed lists, and starts and ends them as a group.
 * InitRecordPools gives each pool but CommandPool its free list, then any fixed lists;
 * DeleteRecordPools takes the pools down while those that commands return records to still exist.
 * In between, commands change lists by relinking under the pool's lock, without copying, and
 * sub-record lists are emptied into the free list for reuse.
 */
#include "server/records/record_pools.h"

#include "server/records/command_lists.h"
#include "server/records/server_globals.h"

CommandPoolType CommandPool;
ArgumentPoolType ArgumentPool;
BreakPointPoolType BreakPointPool;
SubRecordPoolType SubRecordPool;
ProgramPoolType GpProgramPool("GpProgramPool");
ProgramPoolType PlcProgramPool("PlcProgramPool");
ProgramPoolType CncProgramPool("CncProgramPool");
ProgramPoolType DrillProgramPool("DrillProgramPool");
ProgramPoolType LatheProgramPool("LatheProgramPool");
LinePoolType<GpLineRecord> GpLinePool("GpLinePool");
LinePoolType<PlcLineRecord> PlcLinePool("PlcLinePool");

ListHeader* ArgumentList = nullptr;
ListHeader* ServiceRequestArgumentList = nullptr;
ListHeader* BreakPointList = nullptr;
ListHeader* GpProgramStore = nullptr;
ListHeader* PlcProgramList = nullptr;
ListHeader* CncProgramFileList = nullptr;
ListHeader* DrillProgramFileList = nullptr;
ListHeader* LatheProgramFileList = nullptr;

int32_t CommandPoolType::MoveCommand(CommandList* source, CommandList* target,
                                     CommandRecord* record) {
  if (source == nullptr) return 0;
  win32::Guard guard(lock_);
  // Ownership is tested under the lock, since another thread may have moved the record after the
  // caller found it. With source and target the same, the record goes to the end of its list.
  if (record == nullptr || record->owner != source || target == nullptr ||
      target->owner != &lists_) {
    return source->list.count;
  }
  UnlinkNode<ListNode>(source->list, record);
  AppendNode<ListNode>(target->list, record);
  record->owner = target;
  return target->list.count;
}

void CommandPoolType::ReleaseOwned(CommandRecord& record) {
  // Loaded once, so the test and the call use the same function even if SetOwnedRelease stores
  // another in between.
  if (OwnedRelease release = ownedRelease_.load()) release(record);
}

void SubRecordPoolType::EmptyAndReturnList(ListHeader* list) {
  if (list == nullptr) return;
  win32::Guard guard(lock_);
  // The free list is refused because its records would be appended to the list being emptied, and
  // the loop would not end.
  if (list->owner != &lists_ || list == freeList_) return;
  while (ListNode* node = list->list.first) MoveToFreeListLocked(list, AsRecord(node));
  ReturnListHeader(lists_, list);
}

void InitRecordPools() {
  // InitCommandPool must precede CreatePoolList in each pool: it resets the list of lists and
  // takes the first header as the free list.
  ArgumentPool.InitCommandPool();
  ArgumentList = ArgumentPool.CreatePoolList();
  ServiceRequestArgumentList = ArgumentPool.CreatePoolList();
  ArgumentPool.CreatePoolList();  // two further lists that stay empty
  ArgumentPool.CreatePoolList();

  BreakPointPool.InitCommandPool();
  BreakPointList = BreakPointPool.CreatePoolList();
  SubRecordPool.InitCommandPool();
  GpLinePool.InitCommandPool();
  PlcLinePool.InitCommandPool();

  GpProgramPool.InitCommandPool();
  PlcProgramPool.InitCommandPool();
  CncProgramPool.InitCommandPool();
  DrillProgramPool.InitCommandPool();
  LatheProgramPool.InitCommandPool();
  GpProgramStore = GpProgramPool.CreatePoolList();
  PlcProgramList = PlcProgramPool.CreatePoolList();
  CncProgramFileList = CncProgramPool.CreatePoolList();
  DrillProgramFileList = DrillProgramPool.CreatePoolList();
  LatheProgramFileList = LatheProgramPool.CreatePoolList();
}

void DeleteRecordPools() {
  // Commands first: each one returns its arguments and sub-records to their pools.
  CommandPool.DeleteCommandPool();
  ForgetCommandLists();
  GpProgramPool.DeleteProgramPool();
  PlcProgramPool.DeleteProgramPool();
  CncProgramPool.DeleteProgramPool();
  DrillProgramPool.DeleteProgramPool();
  LatheProgramPool.DeleteProgramPool();
  GpLinePool.DeleteLinePool();
  PlcLinePool.DeleteLinePool();
  SubRecordPool.DeleteSubRecordPool();
  BreakPointPool.DeleteBreakPointPool();
  ArgumentPool.DeleteArgumentPool();
  // The headers went back with their pools; with null here, a late NewRecord or ListGetAt answers
  // null.
  ArgumentList = ServiceRequestArgumentList = BreakPointList = nullptr;
  GpProgramStore = PlcProgramList = CncProgramFileList = nullptr;
  DrillProgramFileList = LatheProgramFileList = nullptr;
}

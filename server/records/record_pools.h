#pragma once
// Guarded record pools. A pool owns a lock, its lists (headers from ListHeaderPool, held in
// the pool's list of lists) and a free list, the pool's first list, through which released
// records are recycled: taken from the front, returned at the back. Records are allocated
// zeroed and go back to the system only when the pool is deleted at shutdown.
//
// A record is cleared once per use, when it is returned: every record on a free list is zero
// after its links (allocated zeroed or zeroed on its way back), so a take hands it out as it
// lies. Only the recycle paths below put records on a free list.
//
// Every operation holds the pool's lock from start to end (ListHeaderPool's lock inside it,
// AllocatorLock innermost around allocation and release), so no thread sees a record half
// linked.
//
// Walking a list while its records move: scan with ListGetAt at 1, 2, 3 ...; after handling
// the record at p, go on to p + 1 only when the record is still on the list (its owner);
// when the handler moved or recycled it, look up p again, which now holds the next record
// (ForEachRecord does exactly this).
//
// A recycle or a move of a record that the given list does not hold changes nothing and
// answers that list's count; positions outside 1..count answer null.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/win32/lock.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/list_header_pool.h"
#include "server/records/pool_memory.h"

// ---- records of the other pools ----

// Instruction argument, wait record or timed-wait window of a command (ArgumentPool). The
// Parts that queue arguments lay their request out in data.
struct ArgumentRecord : ListNode {
  uint32_t startTick;      // wait window: ms of the system tick; 0 when none
  uint32_t endTick;        // the wait lasts while startTick <= now < endTick (unsigned)
  ArgumentRecord* linked;  // a second record that belongs with this one
  int32_t code;            // wait code or request kind
  int32_t length;          // bytes of data in use
  uint8_t data[1024];      // request or answer bytes
};

// Whether now lies in a record's window, measured from its start, so that a window whose end
// lies past the tick counter's wrap still lasts its length.
inline bool InsideWindow(const ArgumentRecord& window, uint32_t now) {
  return now - window.startTick < window.endTick - window.startTick;
}

// A break point (BreakPointPool).
struct BreakPointRecord : ListNode {
  char fileName[260];  // upper-case program path, zero-terminated
  int32_t line;        // 1-based source line
};

// A sub-record hung under a command (SubRecordPool).
struct SubRecord : ListNode {
  int32_t code;
  int32_t value;
  void* reference;  // what the sub-record stands for (not owned)
  uint8_t data[64];
};

// ---- the pool scheme ----

template <class Record>
class GuardedPool {
  static_assert(std::is_base_of_v<ListNode, Record>);
  static_assert(std::is_trivially_copyable_v<Record>);

 public:
  GuardedPool(const char* name, win32::LockRank rank) : lock_(name, rank) {}
  GuardedPool(const GuardedPool&) = delete;
  GuardedPool& operator=(const GuardedPool&) = delete;

  // Clears the list of lists and creates the first list, the free list.
  void InitCommandPool();
  // A new empty list at the end of the pool's list of lists.
  ListHeader* CreatePoolList();
  // The list at a 1-based position (the free list is 1), or null.
  ListHeader* GetPoolList(int32_t position);
  // The record at a 1-based position by the cursor rule; null outside 1..count or for a
  // null list.
  Record* ListGetAt(ListHeader* list, int32_t position);
  // The records at position, position + 1, ... (at most max of them) in one hold of the
  // lock, into records; answers how many were found, 0 outside 1..count or for a null list.
  // The cursor ends where ListGetAt of the same positions in turn leaves it.
  int32_t ListGetRun(ListHeader* list, int32_t position, Record** records, int32_t max);

  // The first record of the free list, or a new zeroed one, appended to list with
  // everything after the links zeroed. Null for a null list.
  Record* NewRecord(ListHeader* list);
  // count records as NewRecord makes them, in one hold of the lock, into records; answers
  // how many (0 for a null list or one of another pool).
  int32_t NewRecords(ListHeader* list, Record** records, int32_t count);
  // The first records of list (at most max) recycled as RecycleRecord does, in one hold of
  // the lock; answers the records left on list.
  int32_t RecycleFirstRecords(ListHeader* list, int32_t max);
  // Unlinks record from list and appends it to the free list, its fields after the links
  // zeroed; answers list's count. Nothing happens when list does not hold the record.
  int32_t RecycleRecord(ListHeader* list, Record* record);
  // Removes the first record of list and frees it with what it owns; answers the records
  // left.
  int32_t DeleteFirstRecord(ListHeader* list);
  // Frees every record of list and returns its header to ListHeaderPool.
  void DeleteList(ListHeader* list);
  // Deletes every list, the free list included. The pool can be initialised again.
  void DeletePool();

  ListHeader* FreeList() const { return freeList_; }
  bool IsInitialised() const { return freeList_ != nullptr; }
  win32::CriticalSection& Lock() { return lock_; }
  // Number of lists, the free list included (for tests and checks).
  int32_t ListCount();
  // True when list is one of this pool's lists.
  bool HoldsList(const ListHeader* list);

 protected:
  // What a record owns, released before the record is zeroed or freed. Pools whose records
  // own blocks override it per instance.
  virtual void ReleaseOwned(Record& /*record*/) {}
  virtual ~GuardedPool() = default;

  static Record* AsRecord(ListNode* node) { return static_cast<Record*>(node); }
  static void ZeroAfterLinks(Record& record) {
    static_assert(sizeof(Record) >= sizeof(ListNode));
    std::memset(reinterpret_cast<unsigned char*>(&record) + sizeof(ListNode), 0,
                sizeof(Record) - sizeof(ListNode));
  }
  // Under lock_: unlinks a record the list holds and puts it zeroed on the free list.
  void MoveToFreeListLocked(ListHeader* list, Record* record);

 public:
  // Under the lock: when list holds record (and is not the free list), unlinks it, runs
  // release(*record), zeroes it after the links and appends it to the free list. Answers
  // list's count. For pools whose recycle releases more than ReleaseOwned does.
  template <class Release>
  int32_t RecycleRecordWith(ListHeader* list, Record* record, Release&& release) {
    if (list == nullptr) return 0;
    win32::Guard guard(lock_);
    if (record == nullptr || record->owner != list || list->list.count == 0 || list == freeList_) {
      return list->list.count;
    }
    UnlinkNode<ListNode>(list->list, record);
    release(*record);
    ZeroAfterLinks(*record);
    AppendNode<ListNode>(freeList_->list, record);
    record->owner = freeList_;
    return list->list.count;
  }

 protected:
  win32::CriticalSection lock_;
  HeaderListState lists_{};         // the pool's list headers
  ListHeader* freeList_ = nullptr;  // the pool's first list
};

// ---- the instances ----

class CommandPoolType : public GuardedPool<CommandRecord> {
 public:
  CommandPoolType() : GuardedPool("CommandPool", win32::LockRank::CommandPool) {}
  CommandRecord* NewCommand(CommandList* list) { return NewRecord(list); }
  // Unlinks record from source (clearing its cursor) and appends it to target, owner
  // updated, fields kept; answers target's count. When source does not hold the record,
  // or target is null or not a list of this pool, nothing changes and source's count is
  // answered.
  int32_t MoveCommand(CommandList* source, CommandList* target, CommandRecord* record);
  // Removes the first record, frees what it owns (its arguments go back to ArgumentList)
  // and the record; answers the records left.
  int32_t DeleteFirstCommand(CommandList* list) { return DeleteFirstRecord(list); }
  void DeleteCommandList(CommandList* list) { DeleteList(list); }
  void DeleteCommandPool() { DeletePool(); }
  // RecycleCommand is the command lifecycle's (command_lifecycle.h): a command is never
  // recycled as a bare record.

  // What a deleted command owns is released by the command lifecycle (ReleaseCommandOwned),
  // which the start-up installs; until then only the record itself is freed.
  using OwnedRelease = void (*)(CommandRecord& record);
  void SetOwnedRelease(OwnedRelease release) { ownedRelease_.store(release); }

 protected:
  void ReleaseOwned(CommandRecord& record) override;

 private:
  using GuardedPool::RecycleRecord;
  std::atomic<OwnedRelease> ownedRelease_{nullptr};
};

class ArgumentPoolType : public GuardedPool<ArgumentRecord> {
 public:
  ArgumentPoolType() : GuardedPool("ArgumentPool", win32::LockRank::RecordPool) {}
  ArgumentRecord* NewArgument(ListHeader* list) { return NewRecord(list); }
  int32_t RecycleArgument(ListHeader* list, ArgumentRecord* record) {
    return RecycleRecord(list, record);
  }
  int32_t DeleteFirstArgument(ListHeader* list) { return DeleteFirstRecord(list); }
  void DeleteSubRecordList(ListHeader* list) { DeleteList(list); }
  void DeleteArgumentPool() { DeletePool(); }
};

class BreakPointPoolType : public GuardedPool<BreakPointRecord> {
 public:
  BreakPointPoolType() : GuardedPool("BreakPointPool", win32::LockRank::RecordPool) {}
  BreakPointRecord* NewBreakPoint(ListHeader* list) { return NewRecord(list); }
  int32_t RecycleBreakPoint(ListHeader* list, BreakPointRecord* record) {
    return RecycleRecord(list, record);
  }
  int32_t DeleteFirstArgument(ListHeader* list) { return DeleteFirstRecord(list); }
  void DeleteSubRecordList(ListHeader* list) { DeleteList(list); }
  void DeleteBreakPointPool() { DeletePool(); }
};

class SubRecordPoolType : public GuardedPool<SubRecord> {
 public:
  SubRecordPoolType() : GuardedPool("SubRecordPool", win32::LockRank::RecordPool) {}
  int32_t RecycleSubRecord(ListHeader* list, SubRecord* record) {
    return RecycleRecord(list, record);
  }
  int32_t DeleteFirstArgument(ListHeader* list) { return DeleteFirstRecord(list); }
  void DeleteSubRecordList(ListHeader* list) { DeleteList(list); }
  void DeleteSubRecordPool() { DeletePool(); }
  // Moves every record of list to the free list and returns the list's header.
  void EmptyAndReturnList(ListHeader* list);
};

class ProgramPoolType : public GuardedPool<ProgramRecord> {
 public:
  explicit ProgramPoolType(const char* name) : GuardedPool(name, win32::LockRank::RecordPool) {}
  ProgramRecord* NewProgram(ListHeader* list) { return NewRecord(list); }
  // Clears the program's name and counters with the rest of the record.
  int32_t RecycleProgram(ListHeader* list, ProgramRecord* record) {
    return RecycleRecord(list, record);
  }
  int32_t DeleteFirstProgram(ListHeader* list) { return DeleteFirstRecord(list); }
  void DeleteProgramList(ListHeader* list) { DeleteList(list); }
  void DeleteProgramPool() { DeletePool(); }
  // As ListGetAt; a walk that runs off the list clears the cursor and answers null.
  ProgramRecord* GetProgramAt(ListHeader* list, int32_t position) {
    return ListGetAt(list, position);
  }

 protected:
  // A PLC program's line table goes with its record.
  void ReleaseOwned(ProgramRecord& record) override {
    ReleaseBlock(record.lineTable);
    record.lineTable = nullptr;
  }
};

template <class Line>
class LinePoolType : public GuardedPool<Line> {
 public:
  explicit LinePoolType(const char* name) : GuardedPool<Line>(name, win32::LockRank::RecordPool) {}
  ListHeader* GetLinePoolList(int32_t position) { return this->GetPoolList(position); }
  Line* NewLine(ListHeader* list) { return this->NewRecord(list); }
  // A compiled file's lines: count new lines in one hold of the lock (NewRecords).
  int32_t NewLines(ListHeader* list, Line** lines, int32_t count) {
    return this->NewRecords(list, lines, count);
  }
  // An unloaded file's lines: the first max lines recycled in one hold of the lock, each
  // releasing its instruction (RecycleFirstRecords); answers the lines left.
  int32_t RecycleFirstLines(ListHeader* list, int32_t max) {
    return this->RecycleFirstRecords(list, max);
  }
  // Releases the compiled instruction with the record (a shared one stays).
  int32_t RecycleLine(ListHeader* list, Line* record) { return this->RecycleRecord(list, record); }
  int32_t DeleteFirstLine(ListHeader* list) { return this->DeleteFirstRecord(list); }
  void DeleteLineList(ListHeader* list) { this->DeleteList(list); }
  void DeleteLinePool() { this->DeletePool(); }
  // Null for a null list or a position outside 1..count.
  Line* GetLineAt(ListHeader* list, int32_t position) { return this->ListGetAt(list, position); }

 protected:
  void ReleaseOwned(Line& record) override {
    if (record.sharesBlock == 0) ReleaseBlock(record.instruction);
    record.instruction = nullptr;
  }
};

extern CommandPoolType CommandPool;
extern ArgumentPoolType ArgumentPool;
extern BreakPointPoolType BreakPointPool;
extern SubRecordPoolType SubRecordPool;
// The five program pools: the automation program store, the PLC program list, and the ISO
// program-file lists of the CNC, drilling and lathe heads.
extern ProgramPoolType GpProgramPool;
extern ProgramPoolType PlcProgramPool;
extern ProgramPoolType CncProgramPool;
extern ProgramPoolType DrillProgramPool;
extern ProgramPoolType LatheProgramPool;
// The two line pools: line indexes of automation programs, resp. PLC programs.
extern LinePoolType<GpLineRecord> GpLinePool;
extern LinePoolType<PlcLineRecord> PlcLinePool;

// The fixed lists of the pools other than CommandPool (created by InitRecordPools).
extern ListHeader* ArgumentList;                // every argument a command references
extern ListHeader* ServiceRequestArgumentList;  // records of thread message 1029
extern ListHeader* BreakPointList;
extern ListHeader* GpProgramStore;      // compiled automation programs
extern ListHeader* PlcProgramList;      // compiled PLC programs
extern ListHeader* CncProgramFileList;  // ISO program files of the CNC heads
extern ListHeader* DrillProgramFileList;
extern ListHeader* LatheProgramFileList;

// Start-up, after InitListHeaderPool: ArgumentPool and its four lists, then the other pools
// and the program pools' lists. CommandPool's lists are CreateCommandLists'
// (command_lists.h).
void InitRecordPools();
// Shutdown: deletes every pool, CommandPool first (its records return arguments), releasing
// every record of every list; FreeListHeaderPool comes after.
void DeleteRecordPools();

// Scans list by position with the walking rule above: handle(record) for every record;
// the scan advances past a record only while it is still on list. Bounded by the number of
// lookups that found a record the list still holds; ends when a lookup answers null.
template <class Record, class Handle>
void ForEachRecord(GuardedPool<Record>& pool, ListHeader* list, Handle&& handle) {
  int32_t position = 1;
  while (Record* record = pool.ListGetAt(list, position)) {
    handle(record);
    if (record->owner == list) ++position;
  }
}

// ---- template members ----

template <class Record>
void GuardedPool<Record>::InitCommandPool() {
  win32::Guard guard(lock_);
  ResetList(lists_);
  freeList_ = nullptr;
  TakeListHeader(lists_, freeList_);
}

template <class Record>
ListHeader* GuardedPool<Record>::CreatePoolList() {
  win32::Guard guard(lock_);
  ListHeader* header = nullptr;
  TakeListHeader(lists_, header);
  return header;
}

template <class Record>
ListHeader* GuardedPool<Record>::GetPoolList(int32_t position) {
  win32::Guard guard(lock_);
  ListHeader* header = nullptr;
  GetHeaderNodeAt(lists_, header, position);
  return header;
}

template <class Record>
int32_t GuardedPool<Record>::ListCount() {
  win32::Guard guard(lock_);
  return lists_.count;
}

template <class Record>
bool GuardedPool<Record>::HoldsList(const ListHeader* list) {
  win32::Guard guard(lock_);
  return list != nullptr && list->owner == &lists_;
}

template <class Record>
Record* GuardedPool<Record>::ListGetAt(ListHeader* list, int32_t position) {
  if (list == nullptr) return nullptr;
  win32::Guard guard(lock_);
  return static_cast<Record*>(NodeAt(list->list, position));
}

template <class Record>
int32_t GuardedPool<Record>::ListGetRun(ListHeader* list, int32_t position, Record** records,
                                        int32_t max) {
  if (list == nullptr || records == nullptr) return 0;
  win32::Guard guard(lock_);
  int32_t found = 0;
  while (found < max) {
    ListNode* node = NodeAt(list->list, position + found);
    if (node == nullptr) break;
    records[found++] = static_cast<Record*>(node);
  }
  return found;
}

template <class Record>
Record* GuardedPool<Record>::NewRecord(ListHeader* list) {
  if (list == nullptr) return nullptr;
  win32::Guard guard(lock_);
  if (freeList_ == nullptr || list->owner != &lists_) return nullptr;
  Record* record = static_cast<Record*>(RemoveFirstNode(freeList_->list));
  if (record == nullptr) {
    record = static_cast<Record*>(AllocateBlock(sizeof(Record)));
  }
  AppendNode<ListNode>(list->list, record);
  record->owner = list;
  return record;
}

template <class Record>
int32_t GuardedPool<Record>::NewRecords(ListHeader* list, Record** records, int32_t count) {
  if (list == nullptr || records == nullptr) return 0;
  win32::Guard guard(lock_);
  if (freeList_ == nullptr || list->owner != &lists_) return 0;
  for (int32_t i = 0; i < count; ++i) {
    Record* record = static_cast<Record*>(RemoveFirstNode(freeList_->list));
    if (record == nullptr) record = static_cast<Record*>(AllocateBlock(sizeof(Record)));
    AppendNode<ListNode>(list->list, record);
    record->owner = list;
    records[i] = record;
  }
  return count > 0 ? count : 0;
}

template <class Record>
int32_t GuardedPool<Record>::RecycleFirstRecords(ListHeader* list, int32_t max) {
  if (list == nullptr) return 0;
  win32::Guard guard(lock_);
  if (freeList_ == nullptr || list == freeList_) return list->list.count;
  for (int32_t i = 0; i < max; ++i) {
    auto* record = static_cast<Record*>(list->list.first);
    if (record == nullptr) break;
    MoveToFreeListLocked(list, record);
  }
  return list->list.count;
}

template <class Record>
void GuardedPool<Record>::MoveToFreeListLocked(ListHeader* list, Record* record) {
  UnlinkNode<ListNode>(list->list, record);
  ReleaseOwned(*record);
  ZeroAfterLinks(*record);
  AppendNode<ListNode>(freeList_->list, record);
  record->owner = freeList_;
}

template <class Record>
int32_t GuardedPool<Record>::RecycleRecord(ListHeader* list, Record* record) {
  if (list == nullptr) return 0;
  win32::Guard guard(lock_);
  if (record == nullptr || record->owner != list || list->list.count == 0 || list == freeList_) {
    return list->list.count;
  }
  MoveToFreeListLocked(list, record);
  return list->list.count;
}

// The record is unlinked under the lock and released after it: what a record owns may be
// released through services that take locks of their own.
template <class Record>
int32_t GuardedPool<Record>::DeleteFirstRecord(ListHeader* list) {
  if (list == nullptr) return 0;
  Record* record = nullptr;
  int32_t left = 0;
  {
    win32::Guard guard(lock_);
    if (list->owner != &lists_) return list->list.count;
    record = static_cast<Record*>(RemoveFirstNode(list->list));
    if (record != nullptr) record->owner = nullptr;
    left = list->list.count;
  }
  if (record != nullptr) {
    ReleaseOwned(*record);
    ReleaseBlock(record);
  }
  return left;
}

template <class Record>
void GuardedPool<Record>::DeleteList(ListHeader* list) {
  if (list == nullptr) return;
  {
    win32::Guard guard(lock_);
    if (list->owner != &lists_) return;
  }
  while (DeleteFirstRecord(list) > 0) {
  }
  win32::Guard guard(lock_);
  if (list == freeList_) freeList_ = nullptr;
  ReturnListHeader(lists_, list);
}

template <class Record>
void GuardedPool<Record>::DeletePool() {
  while (ListHeader* list = GetPoolList(1)) DeleteList(list);
  win32::Guard guard(lock_);
  freeList_ = nullptr;
}

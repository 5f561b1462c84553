/*
 * Starts a lathe channel, either from a program file with its look-ahead and an optional companion
 * program, or from a single line of text. Both loads follow one path under ExecutiveLock: the axes
 * are tested for another channel, a head is chosen and its area prepared, the channel command and
 * its process nodes are made, the row's values and tables are read, and the head is started. The
 * lathe thread's event is set only after the lock is released. The rest of the code answers which
 * channel runs for which head by walking the lists a lathe channel can be on.
 */
#include "server/iso/lathe/lathe_program_load.h"

#include <algorithm>
#include <string>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/settings_convention.h"
#include "server/executive/channel_records.h"
#include "server/executive/restart_block_store.h"
#include "server/executive/worker_threads.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/iso_program_load_steps.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kDirectEventStartValue = 65536.0;  // start bit 9; the end writes -65536.0

// Multiprocesso alone is not enough here: without a lathe row there is nothing to bind a head to,
// so the choice falls back to the rule for free heads.
bool MultiHead() { return LatheChannelSettings().Multiprocesso != 0 && LatheHeadCount > 0; }

// Gives a row index, not a head number: with rows numbered 5 and 8, head 8 gives 1 and head 6
// gives -1. Empty rows are skipped, and of two rows with the same number the first wins.
int RowOf(int16_t headNumber) {
  for (int k = 0; k < LatheHeadCount && k < kMaxHeads; ++k) {
    if (LatheHeadTable[k] != nullptr && LatheHeadTable[k]->headNumber == headNumber) return k;
  }
  return -1;
}

// Some lathe channel command, wherever a lathe channel waits, passes the test.
template <typename Test>
bool AnyLatheChannel(Test test) {
  // The lock is held over the whole walk, so a command cannot move from a list not yet read to one
  // already read and be missed. The loads call this with ExecutiveLock already held, so the lock
  // must let its own thread in again.
  win32::Guard guard(ExecutiveLock());
  for (CommandList* list :
       {LatheChannelList, LatheChildWaitList, LatheMacroWaitList, HeldCommandList, TimedWaitList,
        EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    if (list == nullptr) continue;
    // List positions start at 1, and a null entry marks the end of the list.
    for (int32_t position = 1;; ++position) {
      const CommandRecord* command = CommandPool.ListGetAt(list, position);
      if (command == nullptr) break;
      if (test(command)) return true;
    }
  }
  return false;
}

// Whether a running lathe channel already drives the axes the start's nodes would: the
// requested head's row with Multiprocesso (row 0 for head 0, whatever its number, as the
// nodes are made), every row without. Two channels never command the same axes.
bool NodesBusy(int16_t headNumber, int headRow) {
  const bool multi = LatheChannelSettings().Multiprocesso != 0;
  // A requested head without a row gives -1 here. With Multiprocesso no row then matches, so the
  // answer is false, just as AddProcessNodes would make no node for it. The two methods must pick
  // rows by the same rule.
  const int wanted = headNumber == 0 ? 0 : headRow;
  return AnyLatheChannel([&](const CommandRecord* command) {
    const IsoChannelRecord* channel = command->latheChannel;
    if (channel == nullptr) return false;
    // The nodes are compared, not the channel's own head number: one channel can drive several
    // rows, and each of them counts as taken.
    for (const ChannelHeadRecord* node = channel->headList; node != nullptr; node = node->next) {
      for (int k = 0; k < LatheHeadCount && k < kMaxHeads; ++k) {
        if ((multi && k != wanted) || LatheHeadTable[k] == nullptr) continue;
        if (node->headNumber == LatheHeadTable[k]->headNumber) return true;
      }
    }
    return false;
  });
}

int16_t HeadBusy(int16_t headNumber) { return IsLatheHeadBusy(headNumber) ? 1 : 0; }

const IsoHeadChoiceRules& LatheHeadRules() {
  // Built once and shared by every call; only rowsUsed is refreshed, because the setting and the
  // row count are read anew for each start. Both loads use the returned reference under
  // ExecutiveLock.
  static IsoHeadChoiceRules rules{kHeadKindLathe, true, RowOf,
                                  HeadBusy,       true, LatheChannelSettings};
  rules.rowsUsed = MultiHead();
  return rules;
}

// The row whose tables the head reads: the row its node drives (row 0 for head 0 with
// Multiprocesso, whatever that row's number), else the system folder's defaults.
const HeadSettings* TablesRow(int16_t headNumber, const IsoHeadChoice& choice) {
  if (choice.row >= 0) return LatheHeadTable[choice.row];
  const bool multi = LatheChannelSettings().Multiprocesso != 0;
  // Differs from ValuesRow in the fallback: without a bound row, row 0 lends its tables only to
  // head 0 with Multiprocesso, while its values are lent to any head.
  return multi && headNumber == 0 && LatheHeadCount > 0 ? LatheHeadTable[0] : nullptr;
}

// The row whose values the head takes: the requested head's, else row 0.
const HeadSettings* ValuesRow(const IsoHeadChoice& choice) {
  // Can be null when no row is configured or row 0 is empty; TakeRowValues then leaves the area as
  // it was prepared.
  if (choice.row >= 0) return LatheHeadTable[choice.row];
  return LatheHeadCount > 0 ? LatheHeadTable[0] : nullptr;
}

void PrepareHead(HeadArea& area, IsoChannelRecord& channel, const IsoHeadChoice& choice,
                 const CncProgramStart& start) {
  PrepareIsoHead(area, channel, choice, start);
  // Both tables outlive a run, so a failed flag or an injected block left by the last program
  // would otherwise act on this one. The lookups give null for a head outside the table, hence the
  // tests.
  if (LatheLookAheadWords* words = LatheLookAhead(choice.head)) *words = {};
  if (LatheReaderState* reader = LatheReader(choice.head)) *reader = {};
  // A recording or playback of an earlier run does not reach into this one.
  area.keyedReplayRun = area.keyedRecording = area.keyedReplay = area.keyedTextKey = 0;
}

void TakeRowValues(HeadArea& area, IsoChannelRecord& channel, const HeadSettings* row) {
  if (row == nullptr) return;
  channel.configuredHead = row->headNumber;
  area.MachineType = row->type;
  // Any nonzero inch setting is stored as exactly 1.
  area.configuredUnit = row->inch != 0 ? 1 : 0;
  area.InterpreterMode = row->interpreter;
  channel.motionProgramMode = static_cast<int16_t>(row->motionProgramMode);
  win32::CopyText(channel.motionProgramName, sizeof channel.motionProgramName,
                  win32::FieldText(row->motionProgram, sizeof row->motionProgram));
}

// The six tables of the head (the row's own files, else the system folder's).
void ReadTables(CommandRecord* command, const HeadSettings* row) {
  (void)ReadToolCountTornio(command, CncHeadTablePath(row, HeadTable::Tools));
  (void)ReadDataToolCountTornio(command, CncHeadTablePath(row, HeadTable::DataTools));
  (void)ReadOriginCountTornio(command, CncHeadTablePath(row, HeadTable::Origins));
  (void)ReadSlotGmTornio(command, CncHeadTablePath(row, HeadTable::SlotGm));
  (void)ReadSlotParamsTornio(command, CncHeadTablePath(row, HeadTable::SlotParams));
  (void)ReadCorrectorCountTornio(command, CncHeadTablePath(row, HeadTable::Correctors));
}

IsoBlockBuffer* NewBlockBuffer() {
  // AllocatorLock is taken inside ExecutiveLock in both loads; taking them the other way round
  // elsewhere could deadlock.
  win32::Guard guard(AllocatorLock());
  return static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
}

// The channel command on the lathe thread's list, owner kind 7, with a handle of pool 3.
CommandRecord* NewChannelCommand(IsoChannelRecord* channel, CommandRecord* parent,
                                 int32_t callerCode) {
  // The command is on the lathe thread's list from this line on, before its fields are filled. The
  // caller must hold ExecutiveLock until the channel is complete, and from here the busy tests can
  // see the channel.
  CommandRecord* command = CommandPool.NewCommand(LatheChannelList);
  command->handle = AllocHandle(HandleKind::IsoProgram);
  command->callerCode = callerCode;
  command->parentCommand = parent;
  command->latheChannel = channel;
  command->ownerKind = kOwnerLatheHead;
  return command;
}

// One node per lathe row without Multiprocesso (bit k for row k); with it the row of the
// requested head (row 0 for head 0), bit 1.
void AddProcessNodes(CommandRecord* command, IsoChannelRecord& channel, int16_t headNumber,
                     int headRow) {
  const bool multi = LatheChannelSettings().Multiprocesso != 0;
  const int wanted = headNumber == 0 ? 0 : headRow;
  for (int k = 0; k < LatheHeadCount && k < kMaxHeads; ++k) {
    const HeadSettings* row = LatheHeadTable[k];
    if (row == nullptr || (multi && k != wanted)) continue;
    CommandRecord* process = CommandPool.NewCommand(LatheChildWaitList);
    if (process == nullptr) return;
    // Without Multiprocesso rows 0, 1 and 2 get bits 1, 2 and 4; an empty row leaves its bit
    // unused. With it there is one node at most, so its bit is 1 whatever the row.
    ChannelHeadRecord* node = AddHeadProcessNode(command, process, channel, multi ? 1u : 1u << k);
    (void)InitIsoHeadProcessTornio(*row, node, process);
  }
}

// Undoes a load refused before a head was prepared, so no head is given back here. The look-ahead
// goes before the context whose file handle it shares. The look-ahead or the channel may be null
// when its creation was what failed.
void FreeStart(ExecutionContext* main, ExecutionContext* ahead, IsoChannelRecord* channel) {
  FreeIsoContextTornio(ahead);
  FreeIsoContextTornio(main);
  ReleaseIsoChannelRecord(channel);
}

// A look-ahead context on the handle of the context it reads ahead of: never closes it.
ExecutionContext* OpenLookAhead(const ExecutionContext* of, const char* path, const char* name) {
  // Passing the first context's descriptor gives the look-ahead the same open file, so it must not
  // be used after that context is freed.
  ExecutionContext* ahead = OpenIsoProgramTornio(of->program->fileDescriptor, path, name, 0);
  if (ahead != nullptr) ahead->program->sharesHandle = 1;
  return ahead;
}

// Bit 16: a block of 0 or more is the target; a negative one counts back from the stored
// line ("0" written when none is stored), never below line 1.
void ApplyRestart(IsoChannelRecord& channel, const CncProgramStart& start) {
  channel.restartSwitch = 1;
  channel.storeRestartBlock = 0;
  channel.restartByCount = 0;
  if (start.restartBlock >= 0) {
    channel.restartBlock = start.restartBlock;
    return;
  }
  channel.restartByCount = 1;  // a stored block is a line: the restart ends at that line
  const std::string file(win32::FieldText(channel.servicesFile, sizeof channel.servicesFile));
  const std::string stored =
      ReadRestartBlock(file, kRestartSectionTornio, channel.programName, kMissingSetting);
  // The missing marker tells an absent entry from a stored "0"; only the absent one is written, so
  // an existing value is kept.
  if (stored == kMissingSetting) {
    (void)WriteSetting(file, kRestartSectionTornio, channel.programName, "0");
  }
  // Added in 64 bits, since two large negative 32-bit values would overflow before the limit below
  // is applied.
  const int64_t line = static_cast<int64_t>(start.restartBlock) +
                       (stored == kMissingSetting ? 0 : SettingToInt32(stored));
  channel.restartBlock = line < 1 ? 1 : static_cast<int32_t>(std::min<int64_t>(line, INT32_MAX));
}

// The restart bit is taken out before the shared flag handling, because a negative block has its
// own meaning on the lathe and ApplyRestart does that part. It reads the channel's services file
// and program name, so the channel record has to be started first.
void ApplyStartFlags(CommandRecord* command, IsoChannelRecord& channel,
                     const CncProgramStart& start) {
  CncProgramStart withoutRestart = start;
  withoutRestart.startFlags &= ~kStartRestart;
  ApplyIsoStartFlags(command, channel, withoutRestart, kRestartSectionTornio,
                     LatheChannelSettings());
  if ((start.startFlags & kStartRestart) != 0) {
    ApplyRestart(channel, start);
    if (LatheChannelSettings().MemorizzaBloccoInEsecuzione == 0) channel.storeRestartBlock = 0;
  }
  channel.blockEventsOff = (start.startFlags & kStartNoBlockEvents) != 0 ? 1 : 0;
  channel.pathSwitch = (start.startFlags & kStartBlockControlledPaths) != 0 ? 1 : 0;
  channel.blockControlledPath = 0;
}

// ReloadIsoProgramTornio does the same two steps in the same order, with the start for a single
// line in place of the program start.
void StartHead(int16_t head, IsoChannelRecord* channel, uint32_t startFlags) {
  StartHeadProgramTornio(head, channel, startFlags);
  ResetPreparationTornio(head);
}

}  // namespace

ChannelHeadRecord* AddHeadProcessNode(CommandRecord* channel, CommandRecord* process,
                                      IsoChannelRecord& record, uint32_t bit) {
  ChannelHeadRecord* node = AddChannelHead(&record, channel, process, bit);
  // The mask is the union of the bits of all nodes added so far: bits 1, 2 and 4 give 7. It is
  // kept here, so a caller need not set it again.
  record.allChildrenBits |= bit;
  return node;
}

// The row's axis slots go into the node first, then the process command is tied to it through the
// lathe's own link member, which the shared initialisation receives as a parameter.
int16_t InitIsoHeadProcessTornio(const HeadSettings& row, ChannelHeadRecord* node,
                                 CommandRecord* process) {
  TakeIsoRowSlots(row, *node);
  return InitIsoProcessCommand(process, node, kOwnerLatheHead, &CommandRecord::latheHeadLink);
}

// The first context decides whether a companion runs. Both fields are cleared before anything is
// freed, so the command never points at a freed context and a second call returns false.
bool EndCompanionProgramTornio(CommandRecord* command) {
  if (command == nullptr || command->companionContexts[0] == nullptr) return false;
  auto* companion = static_cast<ExecutionContext*>(command->companionContexts[0]);
  auto* ahead = static_cast<ExecutionContext*>(command->companionContexts[1]);
  command->companionContexts[0] = command->companionContexts[1] = nullptr;
  FreeIsoContextTornio(ahead);  // shares the companion's handle: does not close it
  FreeIsoContextTornio(companion);
  return true;
}

// Maps the process number a start asked for to the head the channel really runs on. The two can
// differ when a free head was chosen. The walk stops at the first matching channel.
int16_t ProcessChannelHeadTornio(int16_t processNumber) {
  int16_t head = -1;
  (void)AnyLatheChannel([&](const CommandRecord* command) {
    const IsoChannelRecord* channel = command->latheChannel;
    if (channel == nullptr || channel->processNumber != processNumber) return false;
    head = channel->headNumber;
    return true;
  });
  return head;
}

bool IsChannelOnHead(const CommandRecord* command, int16_t head) {
  const IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  // The head is compared with the process number, not with the channel's own head number. A
  // channel that is not bound to a configured row never counts, even if its area has the same
  // number.
  return channel != nullptr && channel->processBound == 1 && channel->processNumber == head;
}

bool IsLatheHeadBusy(int16_t head) {
  return AnyLatheChannel(
      [head](const CommandRecord* command) { return IsChannelOnHead(command, head); });
}

std::string LatheServicesFile(const IsoChannelRecord& channel) {
  // An unbound channel passes no row, which selects the file in the system folder.
  return IsoRowServicesFile(channel.processBound != 0 ? FindLatheHead(channel.processNumber)
                                                      : nullptr);
}

int16_t LoadIsoProgramTornio(const CncProgramStart& start, CommandRecord** started) {
  // Cleared before any test, so every refusal leaves the caller with null and not an old pointer.
  if (started != nullptr) *started = nullptr;
  std::string path;
  std::string name;
  if (!TakeIsoProgramNames(start, path, name)) return kLoadNotOpened;
  const std::string companionPath = CompanionProgramPath(path);
  const std::string companionName = CompanionProgramPath(name);
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    // The -1 means there is no open file to share, so this context opens the path itself and owns
    // the handle.
    ExecutionContext* main = OpenIsoProgramTornio(-1, path.c_str(), name.c_str(), 0);
    if (main == nullptr) return kLoadNotOpened;
    ExecutionContext* ahead = OpenLookAhead(main, path.c_str(), name.c_str());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    if (ahead == nullptr || channel == nullptr) {
      FreeStart(main, ahead, channel);
      return kLoadNotOpened;
    }
    // Tested before a head is chosen, so a refusal has only the contexts and the channel record to
    // free.
    if (NodesBusy(start.processNumber, RowOf(start.processNumber))) {
      FreeStart(main, ahead, channel);
      return kLoadProcessBusy;
    }
    const IsoHeadChoice choice = ChooseIsoHead(LatheHeadRules(), start.processNumber, true);
    if (choice.result != kLoadStarted) {
      FreeStart(main, ahead, channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    PrepareHead(area, *channel, choice, start);
    channel->currentBlock = NewBlockBuffer();
    {
      win32::Guard allocator(AllocatorLock());
      channel->lathePreparedRing = NewLathePreparedBlockRing();
    }
    StartIsoChannelRecord(*channel, name, LatheServicesFile(*channel));

    command = NewChannelCommand(channel, start.parent, start.callerCode);
    // From here the command holds both contexts and the load has no failing exit left; FreeStart
    // must not be used on them any more.
    command->programContext = main;
    command->lookAheadContext = ahead;
    TakeIsoCompletion(command, start);

    int16_t depth = start.startDepth;
    // The companion is optional: when its path is too long or its file does not open, the program
    // starts alone without an error.
    if (companionPath.size() <= static_cast<size_t>(kIsoPathMax)) {
      if (ExecutionContext* companion =
              OpenIsoProgramTornio(-1, companionPath.c_str(), companionName.c_str(), 0)) {
        command->companionContexts[0] = companion;
        command->companionContexts[1] =
            OpenLookAhead(companion, companionPath.c_str(), companionName.c_str());
        // A companion counts as one more level. A start at depth 0 with a companion reaches 1 and
        // still reads the tables; one at depth 1 reaches 2 and keeps the tables already in place.
        ++depth;
      }
    }
    ApplyStartFlags(command, *channel, start);
    AddProcessNodes(command, *channel, start.processNumber, choice.row);

    const HeadSettings* row = ValuesRow(choice);
    TakeRowValues(area, *channel, row);
    if (depth < 2) ReadTables(command, TablesRow(start.processNumber, choice));
    StartHead(choice.head, channel, start.startFlags);
    SendIsoStartRecords(*channel, (start.startFlags & kStartDirectEvents2) != 0
                                      ? kDirectEventStartValue
                                      : kDirectEventRegisterValue);
  }
  // Set outside the lock, so the woken lathe thread does not run straight into a lock this thread
  // still holds.
  WorkerEvent(WorkerId::LatheMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

// Has no program contexts: the line is parsed straight into the channel's current block. The
// command is made only after a good parse, so a refused line never appears on the lathe thread's
// list.
int16_t ReloadIsoProgramTornio(std::string_view line, int16_t headNumber, CommandRecord* parent,
                               int32_t callerCode, CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    if (NodesBusy(headNumber, RowOf(headNumber))) return kLoadProcessBusy;
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    if (channel == nullptr) return kLoadNotOpened;
    const IsoHeadChoice choice = ChooseIsoHead(LatheHeadRules(), headNumber, false);
    if (choice.result != kLoadStarted) {
      ReleaseIsoChannelRecord(channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    // Only the process number is filled; the rest keeps its defaults, so the head is prepared with
    // no caller's start options.
    CncProgramStart start;
    start.processNumber = headNumber;
    PrepareHead(area, *channel, choice, start);
    channel->currentBlock = NewBlockBuffer();
    const HeadSettings* row = ValuesRow(choice);
    // Comes before the parse, because the line is read in the dialect of the head, and the
    // interpreter mode is among the row's values.
    TakeRowValues(area, *channel, row);
    char text[kIsoLineChars] = {};
    win32::CopyText(text, sizeof text, line);
    IsoBlockTornio& block = channel->currentBlock->lathe;
    ClearIsoBlock(block);
    // The length is tested first, so a line cut by the copy is never parsed: 127 characters fit
    // with the closing zero, 128 are refused.
    if (line.size() >= sizeof text || SelectIsoParserTornio(text, block, 0, choice.head) == 0) {
      LogEvent(std::string(line.substr(0, sizeof text - 1)), -4);
      ReleaseIsoChannelRecord(channel);
      ReleaseIsoHead(choice);
      area.isoChannelInUse = 0;  // nothing else holds it: the row's area was free to take
      return kLoadNotOpened;
    }
    command = NewChannelCommand(channel, parent, callerCode);
    AddProcessNodes(command, *channel, headNumber, choice.row);
    ReadTables(command, TablesRow(headNumber, choice));
    StartHeadLineTornio(choice.head, channel);
    ResetPreparationTornio(choice.head);
    // Only a block with geometry needs preparing; another one stays in the current block as
    // parsed. The command is passed along, so this has to follow its creation and the reset of the
    // preparation.
    if (block.hasGeometry == 1) {
      (void)BlockPreparationTornio().PrepareBlockTornio(block, choice.head, nullptr, command);
    }
    SendIsoStartRecords(*channel, kDirectEventRegisterValue);
  }
  WorkerEvent(WorkerId::LatheMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

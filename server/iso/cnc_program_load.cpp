/*
 * Starts CNC channels, either from a program file or from a single line of text. Both starts work
 * under ExecutiveLock: they choose a head, prepare its area, build the channel command, add a node
 * for each head row served, start the head and send the start registers. Later steps rely on
 * fields set by earlier ones, so the order matters, and a refused start has to give back what it
 * took. The CNC thread is woken only after the lock is left. Further functions derive companion
 * paths, check table paths and find the file that holds the restart blocks.
 */
#include "server/iso/cnc_program_load.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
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
#include "server/executive/restart_block_store.h"
#include "server/executive/worker_threads.h"
#include "server/iso/cnc_block_reader.h"
#include "server/iso/cnc_channel_end.h"
#include "server/iso/cnc_look_ahead.h"
#include "server/iso/head_program_start.h"
#include "server/iso/head_tables.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_channel_control.h"
#include "server/iso/iso_program_context.h"
#include "server/iso/prepared_block_ring.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kDirectEventStartValue = 65536.0;  // start bit 9; the end writes -65536.0

// The configured row of a process number (its slot in the head table); -1 when none.
int RowOf(int16_t processNumber) {
  // The scan ends at the configured count or the table size, whichever is smaller. Empty rows are
  // passed over, and the first match wins if a number occurs twice.
  for (int k = 0; k < CncHeadCount && k < kMaxHeads; ++k) {
    if (CncHeadTable[k] != nullptr && CncHeadTable[k]->headNumber == processNumber) return k;
  }
  return -1;
}

// A free head is cleared for the start (its number, the axis maps 1..9, the channel's rapid,
// feed and speed: ClearHeadArea) and marked a CNC head's.
void ClearForProgram(HeadArea& area, int16_t head) {
  ClearHeadArea(area, head, false);
  // Written after the clear so that the clear cannot undo it; ChooseHead tests the kind on later
  // starts to see whether the area is still a CNC head's.
  area.headKind = kHeadKindCnc;
}

// What ChooseHead decided, carried through the rest of the start. The head number holds good only
// when result is kLoadStarted; row tells the later steps whether a process is bound.
struct HeadChoice {
  int16_t result = kLoadStarted;
  int16_t head = 0;
  int row = -1;          // the process's configured row; -1 none
  bool cleared = false;  // the area was cleared for this start (the defaults follow)
};

// Finds the head area for a start. With Multiprocesso and a configured row, the head is the row's
// own index: process 3 configured in row 1 gets head 1 each time. Otherwise the first free head
// from 1 upwards is taken, and head 0 only when none of those is free.
HeadChoice ChooseHead(int16_t processNumber, bool testBusy) {
  HeadChoice choice;
  const int row = CncChannelSettings().Multiprocesso != 0 ? RowOf(processNumber) : -1;
  if (row >= 0) {
    // The file start asks for this test; the one-line start passes false and so may join a process
    // that already has a channel.
    if (testBusy && ProcessHasChannel(processNumber) != 0) {
      choice.result = kLoadProcessBusy;
      return choice;
    }
    choice.head = static_cast<int16_t>(row);
    choice.row = row;
    HeadArea& area = *GetHeadArea(row);
    // A head kept for its process retains its area from one start to the next. It is cleared only
    // when not yet kept, or when the area is no longer marked as a CNC head's.
    if (area.headKind != kHeadKindCnc || area.keptForProcess == 0) {
      ClearForProgram(area, choice.head);
      area.keptForProcess = 1;
      choice.cleared = true;
    }
    return choice;
  }
  choice.head = -1;
  for (int16_t head = 1; head < kHeadAreaCount; ++head) {
    const HeadArea& area = *GetHeadArea(head);
    // All three tests are needed: a head may have no channel at the moment and still be reserved
    // for a process.
    if (area.isoChannelInUse == 0 && area.keptForProcess == 0 && !HeadHasChannel(head)) {
      choice.head = head;
      break;
    }
  }
  if (choice.head < 0) {
    // Logged as soon as heads 1 and up are used up, even if head 0 then takes the start.
    LogStringResource(MessageId::HeadsExhausted);
    const HeadArea& zero = *GetHeadArea(0);
    if (zero.isoChannelInUse != 0 || zero.keptForProcess != 0 || HeadHasChannel(0)) {
      choice.result = kLoadNoHead;
      return choice;
    }
    choice.head = 0;
  }
  ClearForProgram(*GetHeadArea(choice.head), choice.head);
  choice.cleared = true;
  return choice;
}

// What every start gives the head, a kept one too.
void PrepareHead(HeadArea& area, IsoChannelRecord& channel, const HeadChoice& choice,
                 const CncProgramStart& start) {
  area.ParameterCount = kHeadParameterMax;
  std::fill(std::begin(area.Parameters), std::end(area.Parameters), 0.0);
  // The parameters were zeroed just before, so those the caller does not supply read 0. A count
  // above kMaxInitialParameters is cut to that limit.
  if (start.initialParameters != nullptr && start.parameterCount > 0) {
    const int32_t count = std::min(start.parameterCount, kMaxInitialParameters);
    std::copy_n(start.initialParameters, count, area.Parameters);
  }
  // Zeroed before the settings are loaded, so the reset cannot wipe anything the load stores.
  if (CncLookAheadWords* words = CncLookAhead(choice.head)) *words = {};
  LoadLookAheadSettingsCnc(choice.head);
  std::fill(std::begin(area.compensationWords), std::end(area.compensationWords), 0.0);
  area.compensationState = 0;
  // From here on the search in ChooseHead regards the head as taken, so a start given up later
  // must clear the flag again; see ReleaseHead.
  area.isoChannelInUse = 1;
  channel.headNumber = choice.head;
  // The process it runs for, bound to it or not: a WAIT finds its head by it.
  channel.processNumber = start.processNumber;
  // CncServicesFile uses this mark to decide whether the row's own file applies, so it must be set
  // before servicesFile is filled.
  if (choice.row >= 0) channel.processBound = 1;
}

// The head's values of its configured row (row 0 when the channel serves no process).
void TakeRowValues(HeadArea& area, IsoChannelRecord& channel, const HeadSettings* row) {
  // Without a configured row nothing is written, and the head keeps what its area already holds.
  if (row == nullptr) return;
  channel.configuredHead = row->headNumber;
  area.MachineType = row->type;
  area.configuredUnit = row->inch != 0 ? 1 : 0;
  area.InterpreterMode = row->interpreter;
}

}  // namespace

// Reads the six tables of a head, each from the path CncHeadTablePath gives for the row. The
// starts below pass a null row when no process is bound, even though the head then takes its other
// values from row 0.
void ReadHeadTablesCnc(CommandRecord* command, const HeadSettings* row) {
  ReadToolCountCnc(command, CncHeadTablePath(row, HeadTable::Tools));
  ReadDataToolCountCnc(command, CncHeadTablePath(row, HeadTable::DataTools));
  ReadOriginCountCnc(command, CncHeadTablePath(row, HeadTable::Origins));
  ReadSlotGmCnc(command, CncHeadTablePath(row, HeadTable::SlotGm));
  ReadSlotParamsCnc(command, CncHeadTablePath(row, HeadTable::SlotParams));
  ReadCorrectorCountCnc(command, CncHeadTablePath(row, HeadTable::Correctors));
}

// Creates the command of one head and hangs it on the channel as a node, adding its bit to
// allChildrenBits. Null means the pool gave no command, and the channel is then unchanged.
ChannelHeadRecord* AddProcessNodeCnc(CommandRecord* command, IsoChannelRecord& channel,
                                     const HeadSettings& row, uint32_t bit) {
  // The head commands wait on their own list: the process-step thread ends whatever it finds
  // without an instruction.
  CommandRecord* process = CommandPool.NewCommand(CncHeadProcessList);
  if (process == nullptr) return nullptr;
  ChannelHeadRecord* node = AddChannelHead(&channel, command, process, bit);
  channel.allChildrenBits |= bit;
  (void)InitIsoHeadProcessCnc(row, node, process);
  return node;
}

// Points the process command at its node and copies the row's axis and spindle bindings into the
// node. The command's own handle also serves as its motion handle and is returned. Spindle fields
// are written only when assigned; otherwise they stay as the node came.
int16_t InitIsoHeadProcessCnc(const HeadSettings& row, ChannelHeadRecord* node,
                              CommandRecord* process) {
  process->cncHeadLink = node;
  process->handle = AllocHandle(HandleKind::IsoProgram);
  process->ownerKind = kOwnerCncHead;
  process->motionHandle = process->handle;
  // The node and the row each have their own slot limit, and the smaller one ends the copy.
  for (int slot = 0; slot < kHeadNodeSlots && slot < kHeadAxisLetters; ++slot) {
    node->slots[slot] = {row.axisAssigned[slot], row.axisKind[slot], row.axisIndex[slot]};
  }
  node->headNumber = row.headNumber;
  if (row.spindle.assigned != 0) {
    node->spindleBound = 1;
    node->spindleIndex = row.spindle.slot;
  }
  if (row.spindleServoAxis.assigned != 0) {
    node->spindleAxisBound = 1;
    node->spindleAxisIndex = row.spindleServoAxis.slot;
  }
  return process->handle;
}

namespace {

// One node per configured row without Multiprocesso (bit k for row k); with it the row of
// the process (row 0 for process 0), bit 1.
void AddProcessNodes(CommandRecord* command, IsoChannelRecord& channel, int processRow) {
  const bool multi = CncChannelSettings().Multiprocesso != 0;
  for (int k = 0; k < CncHeadCount && k < kMaxHeads; ++k) {
    const HeadSettings* row = CncHeadTable[k];
    if (row == nullptr) continue;
    // max turns the -1 of a choice without a row into 0, so such a start is served by row 0 alone.
    if (multi && k != std::max(processRow, 0)) continue;
    // Without Multiprocesso, rows 0 and 2 get the bits 1 and 4. If no command can be had the loop
    // ends, and the nodes added so far stay.
    if (AddProcessNodeCnc(command, channel, *row, multi ? 1u : 1u << k) == nullptr) return;
  }
}

// The machine groups of the nodes' physical axes, spindles and the spindles' servo axes.
uint32_t MachineGroupsOf(const IsoChannelRecord& channel) {
  // Masks are combined by OR, so axes with the masks 1 and 4 give 5, and a shared group appears
  // once. Each index is checked against its table's size and for an empty entry, so a binding to
  // something not configured adds nothing.
  uint32_t mask = 0;
  for (const ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    for (const HeadSlot& slot : node->slots) {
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

// Bit 16: the given block, else the stored one ("0" written when there is none; 0 or less
// restarts at block 1).
void ApplyRestart(IsoChannelRecord& channel, const CncProgramStart& start) {
  channel.restartSwitch = 1;
  // Switches off the storing that LoadIsoProgramCnc turned on before the flags were applied.
  channel.storeRestartBlock = 0;
  // Block 0 counts as given here; only a negative number asks for the stored one.
  if (start.restartBlock >= 0) {
    channel.restartBlock = start.restartBlock;
    return;
  }
  const std::string file = CncServicesFile(channel);
  const std::string stored =
      ReadRestartBlock(file, kRestartSectionCnc, channel.programName, kMissingSetting);
  if (stored == kMissingSetting) {
    (void)WriteSetting(file, kRestartSectionCnc, channel.programName, "0");
  }
  // A missing entry is treated like 0. A stored 0 or -5 therefore gives block 1, and a stored 120
  // gives block 120.
  const int32_t block = stored == kMissingSetting ? 0 : SettingToInt32(stored);
  channel.restartBlock = block > 0 ? block : 1;
  channel.restartByCount = 1;
}

// Turns the start flags into settings of the command and the channel. It must run after
// storeRestartBlock was set to 1, because the branches here can only switch storing off.
void ApplyStartFlags(CommandRecord* command, IsoChannelRecord& channel,
                     const CncProgramStart& start) {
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
  if ((flags & kStartRestart) != 0) ApplyRestart(channel, start);
  if (CncChannelSettings().MemorizzaBloccoInEsecuzione == 0) channel.storeRestartBlock = 0;
}

// Frees what a refused start allocated (contexts first: they close the files).
void FreeStart(ExecutionContext* main, ExecutionContext* ahead, IsoChannelRecord* channel) {
  // The look-ahead context goes first, since it borrows the file handle that belongs to the main
  // context.
  FreeIsoContextCnc(ahead);
  FreeIsoContextCnc(main);
  ReleaseIsoChannelRecord(channel);
}

// A look-ahead context on the handle of the context it reads ahead of: never closes it.
ExecutionContext* OpenLookAhead(const ExecutionContext* of, const char* path, const char* name) {
  ExecutionContext* ahead = OpenIsoProgramContext(of->program->fileDescriptor, path, name);
  // Without this mark, freeing the look-ahead would close the file that the other context still
  // reads.
  if (ahead != nullptr) ahead->program->sharesHandle = 1;
  return ahead;
}

// The channel command on the CNC thread's list, owner kind 4, with a handle of pool 3.
CommandRecord* NewChannelCommand(IsoChannelRecord* channel, CommandRecord* parent,
                                 int32_t callerCode) {
  // The command is on the thread's list from this point, while its contexts and nodes follow
  // later, so the caller must hold ExecutiveLock until it is complete.
  CommandRecord* command = CommandPool.NewCommand(CncChannelList);
  command->handle = AllocHandle(HandleKind::IsoProgram);
  command->callerCode = callerCode;
  command->parentCommand = parent;
  command->cncChannel = channel;
  command->ownerKind = kOwnerCncHead;
  return command;
}

// The row whose values the head takes: the process's, else row 0.
const HeadSettings* ValuesRow(const HeadChoice& choice) {
  if (choice.row >= 0) return CncHeadTable[choice.row];
  // Null when no head is configured, which TakeRowValues accepts.
  return CncHeadCount > 0 ? CncHeadTable[0] : nullptr;
}

// Register 100 of every node's axes, then the queue query of its command; the channel's
// machine groups.
void SendStartRecords(IsoChannelRecord& channel, double registerValue) {
  // Two passes, so that the registers of all nodes are sent before the first queue query.
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    SendProcessAxisRegister(*node, kDirectEventRegister, registerValue);
  }
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    if (node->headCommand != nullptr) (void)QueryHandleState(node->headCommand);
  }
  // Needs the complete node list, so the nodes must have been added before this call.
  channel.machineGroupMask = MachineGroupsOf(channel);
}

// A head chosen for a start that did not happen: free again, unless a process keeps it.
void ReleaseHead(const HeadChoice& choice) {
  HeadArea* area = GetHeadArea(choice.head);
  // For a bound process the flag stays as it is; ChooseHead does not look at it on that path.
  if (area != nullptr && choice.row < 0) area->isoChannelInUse = 0;
}

}  // namespace

// Walks the nodes afresh at each call and stores nothing in the channel.
uint32_t MachineGroupsCnc(const IsoChannelRecord& channel) { return MachineGroupsOf(channel); }

// Replaces the extension by .def, or appends it when there is none. The search starts after the
// last backslash and stops at the first dot, so C:\A.B\PART.1.PP becomes C:\A.B\PART.def.
std::string CompanionProgramPath(std::string_view path) {
  const size_t slash = path.rfind('\\');
  const size_t fileStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.find('.', fileStart);
  std::string companion(path.substr(0, dot));
  companion += ".def";
  return companion;
}

namespace {

// The folder part of a Windows path, separator included, upper case.
std::string FolderOf(std::string_view path) {
  // A path without a backslash gives an empty folder, which CncTablePathPermitted refuses. Upper
  // casing both sides lets folders compare without regard to ASCII case.
  const size_t slash = path.rfind('\\');
  return win32::ToUpperAscii(slash == std::string_view::npos ? std::string_view()
                                                             : path.substr(0, slash + 1));
}

}  // namespace

bool CncTablePathPermitted(std::string_view windowsPath, const HeadSettings* row) {
  if (windowsPath.empty() || windowsPath.find("..") != std::string_view::npos) return false;
  const std::string folder = FolderOf(windowsPath);
  if (folder.empty()) return false;
  // FolderOf keeps the separator, so this matches only if PathSistema ends with a backslash too.
  if (folder == win32::ToUpperAscii(Paths().PathSistema)) return true;
  if (row == nullptr) return false;
  for (const char* field : {row->originFile, row->toolFile, row->toolDataFile, row->correctorFile,
                            row->parameterFile, row->functionFile}) {
    const std::string_view configured = win32::FieldText(field, kHeadPathSize);
    if (!configured.empty() && FolderOf(configured) == folder) return true;
  }
  return false;
}

// Ends the companion program and tells whether there was one. Both pointers are cleared before the
// contexts are freed, so the command never points at a freed context and a second call gives
// false.
bool EndCompanionProgramCnc(CommandRecord* command) {
  if (command == nullptr || command->companionContexts[0] == nullptr) return false;
  auto* companion = static_cast<ExecutionContext*>(command->companionContexts[0]);
  auto* ahead = static_cast<ExecutionContext*>(command->companionContexts[1]);
  command->companionContexts[0] = command->companionContexts[1] = nullptr;
  FreeIsoContextCnc(ahead);  // shares the companion's handle: does not close it
  FreeIsoContextCnc(companion);
  return true;
}

// Gives the file of the stored restart blocks: the row's own if a process is bound and its row
// names one, else the default in the system folder. PrepareHead must have set the process fields
// first.
std::string CncServicesFile(const IsoChannelRecord& channel) {
  if (channel.processBound != 0) {
    const HeadSettings* row = FindCncHead(channel.processNumber);
    if (row != nullptr && row->restartBlockFile[0] != '\0') {
      return std::string(win32::FieldText(row->restartBlockFile, sizeof row->restartBlockFile));
    }
  }
  return Paths().PathSistema + kDefaultServicesFile;
}

// Starts a program from its file. Names that are too long, a file that does not open or a missing
// record give kLoadNotOpened; otherwise a refusal carries the result of ChooseHead. In each of
// these cases started is left null and the contexts and channel record are given back.
int16_t LoadIsoProgramCnc(const CncProgramStart& start, CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  if (start.path.size() > static_cast<size_t>(kIsoPathMax) ||
      start.name.size() > static_cast<size_t>(kIsoNameMax)) {
    return kLoadNotOpened;
  }
  const std::string path = win32::ToUpperAscii(start.path);
  const std::string name = win32::ToUpperAscii(start.name);
  const std::string companionPath = CompanionProgramPath(path);
  const std::string companionName = CompanionProgramPath(name);
  CommandRecord* command = nullptr;
  {
    // One hold of the lock covers the choice of the head and its marking as used, so two starts
    // cannot take the same head.
    win32::Guard executive(ExecutiveLock());
    ExecutionContext* main = OpenIsoProgramContext(-1, path.c_str(), name.c_str());
    if (main == nullptr) return kLoadNotOpened;
    ExecutionContext* ahead = OpenLookAhead(main, path.c_str(), name.c_str());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    if (ahead == nullptr || channel == nullptr) {
      FreeStart(main, ahead, channel);
      return kLoadNotOpened;
    }
    // Chosen only once the file is open and the records exist, so the refusals above leave every
    // head untouched.
    const HeadChoice choice = ChooseHead(start.processNumber, true);
    if (choice.result != kLoadStarted) {
      FreeStart(main, ahead, channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    PrepareHead(area, *channel, choice, start);
    channel->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    channel->preparedRing = NewPreparedBlockRing();
    channel->sourceFlag = 1;
    channel->lastCountedLine = -69;
    channel->restartBlock = 0;
    channel->storeRestartBlock = 1;
    // Must be in place before ApplyStartFlags, because a restart looks up its stored block under
    // this name.
    win32::CopyText(channel->programName, sizeof channel->programName, name);
    win32::CopyText(channel->servicesFile, sizeof channel->servicesFile, CncServicesFile(*channel));

    command = NewChannelCommand(channel, start.parent, start.callerCode);
    command->programContext = main;
    command->lookAheadContext = ahead;
    if (start.key != 0) {
      command->completionKind = kCompletionProgramRun;
      command->completionValue = start.key;
      command->caller = start.cookie;
      command->callerEvent = start.callerEvent;
    }

    int16_t depth = start.startDepth;
    // The companion is optional, and the start goes on if its file does not open. An open one
    // raises the depth by one, and from depth 2 the tables are not read: a start at depth 1 reads
    // them without a companion and skips them with one.
    if (ExecutionContext* companion =
            OpenIsoProgramContext(-1, companionPath.c_str(), companionName.c_str())) {
      command->companionContexts[0] = companion;
      command->companionContexts[1] =
          OpenLookAhead(companion, companionPath.c_str(), companionName.c_str());
      ++depth;
    }
    ApplyStartFlags(command, *channel, start);
    AddProcessNodes(command, *channel, choice.row);

    const HeadSettings* row = ValuesRow(choice);
    TakeRowValues(area, *channel, row);
    if (depth < 2) ReadHeadTablesCnc(command, choice.row >= 0 ? row : nullptr);
    StartHeadProgramCnc(choice.head, channel, start.startFlags, choice.cleared);
    SendStartRecords(*channel, (start.startFlags & kStartDirectEvents2) != 0
                                   ? kDirectEventStartValue
                                   : kDirectEventRegisterValue);
  }
  // Set outside the lock, so the woken thread does not run straight into a lock still held here.
  WorkerEvent(WorkerId::CncMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

// Starts a channel for one line of text, without program contexts, companion or prepared ring. The
// line is parsed and prepared here, within the lock. If it is too long or the parser rejects it,
// the line is logged, the result is kLoadNotOpened and an unbound head becomes free again.
int16_t ReloadIsoProgramCnc(std::string_view line, int16_t processNumber, CommandRecord* parent,
                            int32_t callerCode, CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    const HeadChoice choice = ChooseHead(processNumber, false);
    if (choice.result != kLoadStarted) {
      ReleaseIsoChannelRecord(channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    CncProgramStart start;
    start.processNumber = processNumber;
    PrepareHead(area, *channel, choice, start);
    channel->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    // The line is read in the dialect of the head it runs on.
    const HeadSettings* row = ValuesRow(choice);
    TakeRowValues(area, *channel, row);
    char text[kIsoLineChars] = {};
    win32::CopyText(text, sizeof text, line);
    IsoBlock& block = channel->currentBlock->cnc;
    ClearIsoBlock(block);
    // The length is tested before parsing, so a line that does not fit with its terminator is
    // refused instead of being run cut short.
    if (line.size() >= sizeof text || SelectIsoParserCnc(text, block, 0, choice.head) == 0) {
      LogEvent(std::string(line.substr(0, sizeof text - 1)), -1);
      // The refusal comes before NewChannelCommand, so no half-built command is left on the
      // thread's list.
      ReleaseIsoChannelRecord(channel);
      ReleaseHead(choice);
      return kLoadNotOpened;
    }
    area.runState[0] = kRunStateOneLine;
    command = NewChannelCommand(channel, parent, callerCode);
    AddProcessNodes(command, *channel, choice.row);
    ReadHeadTablesCnc(command, choice.row >= 0 ? row : nullptr);
    StartHeadLineCnc(choice.head, channel, choice.cleared);
    // Zeroed again, since parsing and the head start lie between PrepareHead and this point; the
    // block is prepared from empty words.
    if (CncLookAheadWords* words = CncLookAhead(choice.head)) *words = {};
    (void)BlockPreparationCnc().PrepareBlockCnc(block, choice.head, nullptr, command);
    SendStartRecords(*channel, kDirectEventRegisterValue);
  }
  WorkerEvent(WorkerId::CncMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

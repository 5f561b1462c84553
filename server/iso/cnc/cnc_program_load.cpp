/*
 * Turns a start request into a channel command that the CNC machine thread then runs, from a
 * program file or from one line of text. Both routes choose a head, prepare its area and a new
 * channel record, queue the command on CncChannelList, give it process nodes and send the start
 * records. All of that happens under ExecutiveLock, and the thread is woken only once the lock is
 * released. A refused start hands back what it had taken and leaves the caller's command pointer
 * null.
 */
#include "server/iso/cnc/cnc_program_load.h"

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
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/iso_program_load_steps.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_tables.h"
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
  // The result is a table index, not a head number: when the third slot holds head number 7,
  // process 7 gives 2. Empty slots are passed over, so they don't shift the index of later rows.
  for (int k = 0; k < CncHeadCount && k < kMaxHeads; ++k) {
    if (CncHeadTable[k] != nullptr && CncHeadTable[k]->headNumber == processNumber) return k;
  }
  return -1;
}

int16_t CncProcessHasChannel(int16_t processNumber) { return ProcessHasChannel(processNumber); }

const IsoHeadChoiceRules& CncHeadRules() {
  static IsoHeadChoiceRules rules{kHeadKindCnc,         true,  RowOf,
                                  CncProcessHasChannel, false, CncChannelSettings};
  // The static is built once, so this flag is taken from the settings again on each call; a
  // changed Multiprocesso then counts from the next head choice.
  rules.rowsUsed = CncChannelSettings().Multiprocesso != 0;
  return rules;
}

using HeadChoice = IsoHeadChoice;

HeadChoice ChooseHead(int16_t processNumber, bool testBusy) {
  return ChooseIsoHead(CncHeadRules(), processNumber, testBusy);
}

// What every start gives the head, a kept one too.
void PrepareHead(HeadArea& area, IsoChannelRecord& channel, const HeadChoice& choice,
                 const CncProgramStart& start) {
  PrepareIsoHead(area, channel, choice, start);
  if (CncLookAheadWords* words = CncLookAhead(choice.head)) *words = {};
  LoadLookAheadSettingsCnc(choice.head);
}

// The head's values of its configured row (row 0 when the channel serves no process).
void TakeRowValues(HeadArea& area, IsoChannelRecord& channel, const HeadSettings* row) {
  // Without a configured row the area and the channel keep what PrepareHead gave them.
  if (row == nullptr) return;
  channel.configuredHead = row->headNumber;
  area.MachineType = row->type;
  area.configuredUnit = row->inch != 0 ? 1 : 0;
  area.InterpreterMode = row->interpreter;
  channel.motionProgramMode = static_cast<int16_t>(row->motionProgramMode);
  win32::CopyText(channel.motionProgramName, sizeof channel.motionProgramName,
                  win32::FieldText(row->motionProgram, sizeof row->motionProgram));
}

}  // namespace

void ReadHeadTablesCnc(CommandRecord* command, const HeadSettings* row) {
  ReadToolCountCnc(command, CncHeadTablePath(row, HeadTable::Tools));
  ReadDataToolCountCnc(command, CncHeadTablePath(row, HeadTable::DataTools));
  ReadOriginCountCnc(command, CncHeadTablePath(row, HeadTable::Origins));
  ReadSlotGmCnc(command, CncHeadTablePath(row, HeadTable::SlotGm));
  ReadSlotParamsCnc(command, CncHeadTablePath(row, HeadTable::SlotParams));
  ReadCorrectorCountCnc(command, CncHeadTablePath(row, HeadTable::Correctors));
}

ChannelHeadRecord* AddProcessNodeCnc(CommandRecord* command, IsoChannelRecord& channel,
                                     const HeadSettings& row, uint32_t bit) {
  // The head commands wait on their own list: the process-step thread ends whatever it finds
  // without an instruction.
  CommandRecord* process = CommandPool.NewCommand(CncHeadProcessList);
  // Nothing is linked before this test, so a null command leaves the channel's nodes and
  // allChildrenBits as they were.
  if (process == nullptr) return nullptr;
  ChannelHeadRecord* node = AddChannelHead(&channel, command, process, bit);
  channel.allChildrenBits |= bit;
  (void)InitIsoHeadProcessCnc(row, node, process);
  return node;
}

// Ties the process command to its node through cncHeadLink, then gives the node the slots of its
// row. The returned handle is the process command's; AddProcessNodeCnc has no use for it.
int16_t InitIsoHeadProcessCnc(const HeadSettings& row, ChannelHeadRecord* node,
                              CommandRecord* process) {
  (void)InitIsoProcessCommand(process, node, kOwnerCncHead, &CommandRecord::cncHeadLink);
  TakeIsoRowSlots(row, *node);
  return process->handle;
}

namespace {

// One node per configured row without Multiprocesso (bit k for row k); with it the row of
// the process (row 0 for process 0), bit 1.
void AddProcessNodes(CommandRecord* command, IsoChannelRecord& channel, int processRow) {
  // Without Multiprocesso the bit follows the table slot, not the count of nodes: rows in slots 0
  // and 2 with slot 1 empty get bits 1 and 4, so allChildrenBits gains 5. With it, a processRow of
  // -1 is raised to 0 and the single node gets bit 1.
  const bool multi = CncChannelSettings().Multiprocesso != 0;
  for (int k = 0; k < CncHeadCount && k < kMaxHeads; ++k) {
    const HeadSettings* row = CncHeadTable[k];
    if (row == nullptr) continue;
    if (multi && k != std::max(processRow, 0)) continue;
    if (AddProcessNodeCnc(command, channel, *row, multi ? 1u : 1u << k) == nullptr) return;
  }
}

// Frees what a refused start allocated (contexts first: they close the files).
void FreeStart(ExecutionContext* main, ExecutionContext* ahead, IsoChannelRecord* channel) {
  // The look-ahead context goes first because it borrows the file handle that main owns.
  FreeIsoContextCnc(ahead);
  FreeIsoContextCnc(main);
  ReleaseIsoChannelRecord(channel);
}

// A look-ahead context on the handle of the context it reads ahead of: never closes it.
ExecutionContext* OpenLookAhead(const ExecutionContext* of, const char* path, const char* name) {
  // The context read ahead of must be open already, since its descriptor is taken here, and must
  // outlive the result. Passing that descriptor in place of -1 makes both contexts work on one
  // handle; sharesHandle then leaves the closing to the owner.
  ExecutionContext* ahead = OpenIsoProgramContext(of->program->fileDescriptor, path, name);
  if (ahead != nullptr) ahead->program->sharesHandle = 1;
  return ahead;
}

// The channel command on the CNC thread's list, owner kind 4, with a handle of pool 3.
CommandRecord* NewChannelCommand(IsoChannelRecord* channel, CommandRecord* parent,
                                 int32_t callerCode) {
  // The command is on CncChannelList from here on, before its owner kind, channel or contexts are
  // set. The caller's ExecutiveLock therefore has to cover the rest of the setup too.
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
  // A choice without a row (-1) falls back to slot 0. The result can still be null, with no heads
  // configured or an empty slot 0, and TakeRowValues accepts that.
  if (choice.row >= 0) return CncHeadTable[choice.row];
  return CncHeadCount > 0 ? CncHeadTable[0] : nullptr;
}

}  // namespace

// Cuts at the first dot of the file name, not the last, and ignores dots in folder names:
// C:\JOBS.1\PART.A.NC becomes C:\JOBS.1\PART.def. A name without a dot keeps its full length, so
// PART becomes PART.def. Only a backslash counts as a separator.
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
  // A bare file name gives an empty folder. Upper case on both sides makes the comparisons in
  // CncTablePathPermitted ignore ASCII case.
  const size_t slash = path.rfind('\\');
  return win32::ToUpperAscii(slash == std::string_view::npos ? std::string_view()
                                                             : path.substr(0, slash + 1));
}

}  // namespace

// Permits a table file only directly in the system folder or in a folder that already holds one of
// the row's configured files. Folders must match whole, so with D:\TAB\TOOLS.TXT configured,
// D:\TAB\NEW.TXT passes and D:\TAB\SUB\NEW.TXT does not. The comparison is plain text and resolves
// nothing, which is why two dots in a row anywhere, even inside a file name, refuse the path.
bool CncTablePathPermitted(std::string_view windowsPath, const HeadSettings* row) {
  if (windowsPath.empty() || windowsPath.find("..") != std::string_view::npos) return false;
  const std::string folder = FolderOf(windowsPath);
  if (folder.empty()) return false;
  if (folder == win32::ToUpperAscii(Paths().PathSistema)) return true;
  if (row == nullptr) return false;
  for (const char* field : {row->originFile, row->toolFile, row->toolDataFile, row->correctorFile,
                            row->parameterFile, row->functionFile}) {
    // The fields are read with a length bound. One holding a bare file name has an empty folder
    // and can't match, because an empty requested folder was refused above.
    const std::string_view configured = win32::FieldText(field, kHeadPathSize);
    if (!configured.empty() && FolderOf(configured) == folder) return true;
  }
  return false;
}

bool EndCompanionProgramCnc(CommandRecord* command) {
  if (command == nullptr || command->companionContexts[0] == nullptr) return false;
  auto* companion = static_cast<ExecutionContext*>(command->companionContexts[0]);
  auto* ahead = static_cast<ExecutionContext*>(command->companionContexts[1]);
  // Both slots are emptied before the contexts are freed, so the command never points at a freed
  // context and a second call finds null and returns false.
  command->companionContexts[0] = command->companionContexts[1] = nullptr;
  FreeIsoContextCnc(ahead);  // shares the companion's handle: does not close it
  FreeIsoContextCnc(companion);
  return true;
}

std::string CncServicesFile(const IsoChannelRecord& channel) {
  // A channel not bound to a process passes a null row; its processNumber is not looked up.
  return IsoRowServicesFile(channel.processBound != 0 ? FindCncHead(channel.processNumber)
                                                      : nullptr);
}

int16_t LoadIsoProgramCnc(const CncProgramStart& start, CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  std::string path;
  std::string name;
  if (!TakeIsoProgramNames(start, path, name)) return kLoadNotOpened;
  const std::string companionPath = CompanionProgramPath(path);
  const std::string companionName = CompanionProgramPath(name);
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    ExecutionContext* main = OpenIsoProgramContext(-1, path.c_str(), name.c_str());
    if (main == nullptr) return kLoadNotOpened;
    ExecutionContext* ahead = OpenLookAhead(main, path.c_str(), name.c_str());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    if (ahead == nullptr || channel == nullptr) {
      FreeStart(main, ahead, channel);
      return kLoadNotOpened;
    }
    // The head choice is the last step that can refuse. No early return follows it, so this
    // function never has to give a chosen head back, only the contexts and the channel record.
    const HeadChoice choice = ChooseHead(start.processNumber, true);
    if (choice.result != kLoadStarted) {
      FreeStart(main, ahead, channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    PrepareHead(area, *channel, choice, start);
    channel->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    channel->preparedRing = NewPreparedBlockRing();
    StartIsoChannelRecord(*channel, name, CncServicesFile(*channel));

    command = NewChannelCommand(channel, start.parent, start.callerCode);
    command->programContext = main;
    command->lookAheadContext = ahead;
    TakeIsoCompletion(command, start);

    int16_t depth = start.startDepth;
    // The companion is optional: when its .def file doesn't open, both slots stay unset and the
    // program starts without it.
    if (ExecutionContext* companion =
            OpenIsoProgramContext(-1, companionPath.c_str(), companionName.c_str())) {
      command->companionContexts[0] = companion;
      command->companionContexts[1] =
          OpenLookAhead(companion, companionPath.c_str(), companionName.c_str());
      ++depth;
    }
    ApplyIsoStartFlags(command, *channel, start, kRestartSectionCnc, CncChannelSettings());
    AddProcessNodes(command, *channel, choice.row);

    const HeadSettings* row = ValuesRow(choice);
    TakeRowValues(area, *channel, row);
    // The tables are read only below depth 2, and an opened companion counts as one level. A start
    // at depth 1 reads them without a companion (1) but not with one (1 + 1 = 2); a start at depth
    // 0 reads them either way. The row is passed on only when the process chose it, so the
    // fallback to row 0 supplies head values but not table paths.
    if (depth < 2) ReadHeadTablesCnc(command, choice.row >= 0 ? row : nullptr);
    StartHeadProgramCnc(choice.head, channel, start.startFlags, choice.cleared);
    SendIsoStartRecords(*channel, (start.startFlags & kStartDirectEvents2) != 0
                                      ? kDirectEventStartValue
                                      : kDirectEventRegisterValue);
    // The latest program start is the head whose output actions the real-time tick ends; its
    // end hands the tick nothing. No point is forced until one is given.
    channel->outputActions.firstPoint = -1;
    channel->outputActions.secondPoint = -1;
    ActiveCncHead = command;
  }
  // Set after the guard's scope has ended, so the woken thread doesn't run straight into a lock
  // still held here.
  WorkerEvent(WorkerId::CncMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

// Despite its name this opens no file: it runs one line of text as a channel of its own, without
// program contexts, prepared ring or companion. The line is parsed before the command exists, so a
// refusal leaves nothing on CncChannelList. ActiveCncHead is not changed, so the head of the
// latest program start keeps its role.
int16_t ReloadIsoProgramCnc(std::string_view line, int16_t processNumber, CommandRecord* parent,
                            int32_t callerCode, CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    // False asks for the head without the busy test that a program start requests.
    const HeadChoice choice = ChooseHead(processNumber, false);
    if (choice.result != kLoadStarted) {
      ReleaseIsoChannelRecord(channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    CncProgramStart start;
    // Only the process number is filled in; the rest of the start keeps its defaults when
    // PrepareHead reads it.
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
    // The length is tested first, because CopyText has cut a line that fills the buffer or exceeds
    // it, and a cut line could still parse: X120.5 short of its last three characters would read
    // as X12. Such a line is refused unparsed, and the log gets no more than the buffer could
    // hold.
    if (line.size() >= sizeof text || SelectIsoParserCnc(text, block, 0, choice.head) == 0) {
      LogEvent(std::string(line.substr(0, sizeof text - 1)), -1);
      ReleaseIsoChannelRecord(channel);
      // By now the head has been chosen and prepared, so unlike the refusal above this exit must
      // also give it back.
      ReleaseIsoHead(choice);
      return kLoadNotOpened;
    }
    // Set only after the line has parsed, so a refused line never marks the head as running one.
    area.runState[0] = kRunStateOneLine;
    command = NewChannelCommand(channel, parent, callerCode);
    AddProcessNodes(command, *channel, choice.row);
    // Read on every one-line start, as there is no depth to test here, and before the block is
    // prepared below.
    ReadHeadTablesCnc(command, choice.row >= 0 ? row : nullptr);
    StartHeadLineCnc(choice.head, channel, choice.cleared);
    if (CncLookAheadWords* words = CncLookAhead(choice.head)) *words = {};
    (void)BlockPreparationCnc().PrepareBlockCnc(block, choice.head, nullptr, command);
    SendIsoStartRecords(*channel, kDirectEventRegisterValue);
  }
  WorkerEvent(WorkerId::CncMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

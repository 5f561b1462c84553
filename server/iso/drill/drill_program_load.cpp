/*
 * Starts drilling work on a head, either a whole program or one typed line. Both entry points take
 * ExecutiveLock, allocate a channel record, choose a head and prepare its area, then build a
 * channel command, hang a process node below it when a row allows, and copy the row's values into
 * area and channel. Only after that is the head started, with the start records sent last under
 * the lock. The drilling thread is woken once the lock is free. A start that fails hands back what
 * it had taken; the program load has no failing return once the head is chosen.
 */
#include "server/iso/drill/drill_program_load.h"

#include <cstdint>
#include <cstring>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/worker_threads.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/iso_program_load_steps.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_heads.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_instruction.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_tables.h"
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
constexpr int kStartEventProgram = 0;

// The first row carrying the number wins, and null rows are skipped rather than ending the search.
// The result indexes DrillHeadTable, so -1 must be tested before use.
int RowOf(int16_t processNumber) {
  for (int k = 0; k < DrillHeadCount && k < kMaxHeads; ++k) {
    if (DrillHeadTable[k] != nullptr && DrillHeadTable[k]->headNumber == processNumber) return k;
  }
  return -1;
}

// The rules live in one static object, but rowsUsed is computed again at each call, so a changed
// DrillHeadCount takes effect at the next start. Both callers hold ExecutiveLock while they use
// the shared reference.
const IsoHeadChoiceRules& DrillHeadRules() {
  static IsoHeadChoiceRules rules{
      kHeadKindDrill, true, RowOf, ProcessHasChannelForatrice, true, DrillChannelSettings};
  rules.rowsUsed = DrillHeadCount > 0;
  return rules;
}

// The row whose values the head takes: the process's, else row 0.
const DrillHeadSettings* ValuesRow(const IsoHeadChoice& choice) {
  if (choice.row >= 0) return DrillHeadTable[choice.row];
  return DrillHeadCount > 0 ? DrillHeadTable[0] : nullptr;
}

// Callers already hold ExecutiveLock, so AllocatorLock is the inner of the two; code that needs
// both has to keep this order.
IsoBlockBuffer* NewBlockBuffer() {
  win32::Guard guard(AllocatorLock());
  return static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
}

// The channel command on the drilling thread's list, owner kind 8, with a handle of pool 3.
CommandRecord* NewChannelCommand(IsoChannelRecord* channel, CommandRecord* parent,
                                 int32_t callerCode) {
  // The program contexts are not set here: the program load adds them afterwards, while a single
  // line runs without any.
  CommandRecord* command = CommandPool.NewCommand(DrillChannelList);
  command->handle = AllocHandle(HandleKind::IsoProgram);
  command->callerCode = callerCode;
  command->parentCommand = parent;
  command->drillChannel = channel;
  command->ownerKind = kOwnerDrillHead;
  return command;
}

// One node for the process's row (row 0 for process 0), bit 1; none when no row has the
// process.
void AddProcessNodes(CommandRecord* command, IsoChannelRecord& channel, int16_t processNumber,
                     int processRow) {
  const int row = processNumber == 0 ? 0 : processRow;
  if (row < 0 || row >= DrillHeadCount || DrillHeadTable[row] == nullptr) return;
  // The process command is made before the node because the node is created with a pointer to it.
  // Without one the channel simply keeps no node.
  CommandRecord* process = CommandPool.NewCommand(DrillChildWaitList);
  if (process == nullptr) return;
  ChannelHeadRecord* node = AddDrillProcessNode(command, process, channel, 1u);
  (void)InitDrillHeadProcess(0, *DrillHeadTable[row], node, process);
}

// The head's values of the row; the record's event programs and settings file.
void TakeRowValues(CommandRecord* command, HeadArea& area, IsoChannelRecord& channel,
                   const DrillHeadSettings* row) {
  // With no drilling row configured, area and channel keep what the caller prepared.
  if (row == nullptr) return;
  channel.configuredHead = row->headNumber;
  area.MachineType = row->type;
  area.configuredUnit = row->inch != 0 ? 1 : 0;
  area.InterpreterMode = row->interpreter;
  channel.motionProgramMode = static_cast<int16_t>(row->motionProgramMode);
  win32::CopyText(channel.motionProgramName, sizeof channel.motionProgramName,
                  win32::FieldText(row->motionProgram, sizeof row->motionProgram));
  DrillChannelPart* part = DrillPartOf(command);
  if (part == nullptr) return;
  win32::CopyText(part->settingsFile, sizeof part->settingsFile,
                  win32::FieldText(row->databaseFile, sizeof row->databaseFile));
  // The channel gets its own copy of the event switches and names. ArmStartEvent reads entry 0
  // from this copy, so the row must be taken before it runs.
  for (int k = 0; k < kDrillProgramCount; ++k) {
    part->eventEnabled[k] = row->programMode[k];
    win32::CopyText(part->eventProgram[k], sizeof part->eventProgram[k],
                    win32::FieldText(row->program[k], sizeof row->program[k]));
  }
}

// The row is null when the process has none of its own, even though ValuesRow then lends row 0 for
// the other values. Read results are dropped on purpose: a table that cannot be read does not stop
// the start.
void ReadTables(CommandRecord* command, const DrillHeadSettings* row, int16_t head) {
  (void)ReadToolCountForatrice(command, DrillHeadTablePath(row, HeadTable::Tools));
  (void)ReadDataToolCountForatrice(command, DrillHeadTablePath(row, HeadTable::DataTools));
  (void)ReadOriginCountForatrice(command, DrillHeadTablePath(row, HeadTable::Origins));
  (void)ReadSlotGmForatrice(command, DrillHeadTablePath(row, HeadTable::SlotGm));
  (void)ReadSlotParamsForatrice(command, DrillHeadTablePath(row, HeadTable::SlotParams));
  (void)ReadCorrectorCountForatrice(command, DrillHeadTablePath(row, HeadTable::Correctors));
  ReadOriginRow(0, head, DrillHeadTablePath(row, HeadTable::Origins));
}

// A library-mode start: the head's library words from nothing, the drilling heads' settings,
// the first integer of the instruction file's information.
void PrepareLibraryHead(CommandRecord* command, HeadArea& area, int16_t head) {
  // The area belongs to the head and outlasts a program, so without these resets the counts and
  // the current tool of the previous program would carry over.
  area.drillCurrentTool = 0;
  area.drillToolValue = 0.0;
  area.drillLastIdentifier = 0;
  area.drillFileInformation = 0;
  area.drillHolesSinceChange = 0;
  area.drillSecondHoleCounter = 0;
  ReadDrillHeadsForatrice(command, head);
  // The nodes come from AddProcessNodes, which must have run before; a channel without nodes has
  // no axis move to prepare.
  for (ChannelHeadRecord* node = command->drillChannel->headList; node != nullptr;
       node = node->next) {
    PrepareDrillAxisMove(node, head);
  }
  int32_t first = 0;
  // The load stores the library identifier in the area before calling this. When the information
  // cannot be read, drillFileInformation keeps the 0 set above.
  if (area.drillInstructionFile != 0 &&
      ReadDrillFileInformation(area.drillInstructionFile, &first)) {
    area.drillFileInformation = first;
  }
}

// The first event program runs as the channel's first block.
void ArmStartEvent(IsoChannelRecord& channel) {
  // The block is filled in by hand instead of parsed, as if the program opened with an M word of
  // code -1000. When the event is off, the current block is left untouched.
  const DrillChannelPart* part = channel.drillPart;
  if (part == nullptr || part->eventEnabled[kStartEventProgram] == 0) return;
  IsoBlockForatrice& block = channel.currentBlock->drill;
  ClearIsoBlock(block);
  block.hasWords = 1;
  block.words.mA1Flag = 1;
  block.words.mA1 = kDrillStartEventCode;
  block.execution.phase = 1;
}

// The look-ahead context goes first because it works on the handle that belongs to the main one.
void FreeStart(ExecutionContext* main, ExecutionContext* ahead, IsoChannelRecord* channel) {
  FreeIsoContextForatrice(ahead);
  FreeIsoContextForatrice(main);
  ReleaseIsoChannelRecord(channel);
}

// A look-ahead context on the main one's handle (or library identifier): never closes it.
ExecutionContext* OpenLookAhead(const ExecutionContext* of, const char* path, const char* name,
                                int32_t offset) {
  ExecutionContext* ahead =
      OpenIsoProgramForatrice(of->program->fileDescriptor, path, name, offset);
  if (ahead != nullptr) ahead->program->sharesHandle = 1;
  return ahead;
}

}  // namespace

ChannelHeadRecord* AddDrillProcessNode(CommandRecord* channel, CommandRecord* process,
                                       IsoChannelRecord& record, uint32_t bit) {
  ChannelHeadRecord* node = AddChannelHead(&record, channel, process, bit);
  // The mask is updated together with the list, so a caller need not add the bit again.
  record.allChildrenBits |= bit;
  return node;
}

int16_t InitDrillHeadProcess(int processIndex, const DrillHeadSettings& row,
                             ChannelHeadRecord* node, CommandRecord* process) {
  // Only process index 0 receives axes and spindle; another index still gets its head number and
  // an initialised command below.
  if (processIndex == 0) {
    for (int slot = 0; slot < kHeadNodeSlots && slot < kHeadAxisLetters; ++slot) {
      node->slots[slot] = {row.axisAssigned[slot], row.axisKind[slot], row.axisIndex[slot]};
    }
    // The first Z axis of the head is its Z slot, its spindle and servo axis the node's.
    if (row.zAxisCount > 0 && row.zAssigned[0] != 0 && node->slots[2].present == 0) {
      // An axis assigned by letter wins: slot 2 is filled from the Z list only if the loop above
      // left it empty.
      node->slots[2] = {row.zAssigned[0], row.zKind[0], row.zIndex[0]};
    }
    // The bound flags are set here but never cleared, so the node must arrive zeroed, as
    // AddDrillProcessNode delivers it.
    if (row.zAxisCount > 0 && row.zSpindleAssigned[0] != 0) {
      node->spindleBound = 1;
      node->spindleIndex = row.zSpindleIndex[0];
    }
    if (row.zAxisCount > 0 && row.zServoAssigned[0] != 0) {
      node->spindleAxisBound = 1;
      node->spindleAxisIndex = row.zServoIndex[0];
    }
  }
  node->headNumber = row.headNumber;
  return InitIsoProcessCommand(process, node, kOwnerDrillHead, &CommandRecord::drillHeadLink);
}

std::string DrillServicesFile(const IsoChannelRecord& channel) {
  // A channel without a bound process and a process without a row both end in the null call, which
  // yields the default services file.
  const DrillHeadSettings* row =
      channel.processBound != 0 ? FindDrillHead(channel.processNumber) : nullptr;
  return row != nullptr ? IsoServicesFile(row->restartBlockFile, sizeof row->restartBlockFile)
                        : IsoServicesFile(nullptr, 0);
}

int16_t LoadIsoProgramForatrice(const DrillProgramStart& start, CommandRecord** started) {
  // Cleared before anything can fail, so a caller that gets a non-zero result never sees a stale
  // command.
  if (started != nullptr) *started = nullptr;
  std::string path;
  std::string name;
  // The names are checked before the lock is taken, so a bad path costs the executive nothing.
  if (!TakeIsoProgramNames(start, path, name)) return kLoadNotOpened;
  // Both contexts are opened with the same offset, -1 for a library program and 0 for a text one,
  // so they start alike.
  const int32_t offset = start.library != 0 ? -1 : 0;
  CommandRecord* command = nullptr;
  {
    // Held until the channel is complete, so a thread that takes this lock cannot meet a command
    // whose head, contexts or nodes are still absent.
    win32::Guard executive(ExecutiveLock());
    ExecutionContext* main =
        OpenIsoProgramForatrice(win32::kNoProgramFile, path.c_str(), name.c_str(), offset);
    if (main == nullptr) return kLoadNotOpened;
    ExecutionContext* ahead = OpenLookAhead(main, path.c_str(), name.c_str(), offset);
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    // The head keeps the identifier in 16 bits: a larger one would name another file.
    const bool identifierFits = start.library == 0 || main->program->fileDescriptor <= INT16_MAX;
    // No head has been taken yet, so giving back the contexts and the channel record undoes
    // everything.
    if (ahead == nullptr || channel == nullptr || !identifierFits) {
      FreeStart(main, ahead, channel);
      return kLoadNotOpened;
    }
    const IsoHeadChoice choice = ChooseIsoHead(DrillHeadRules(), start.processNumber, true);
    if (choice.result != kLoadStarted) {
      FreeStart(main, ahead, channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    PrepareIsoHead(area, *channel, choice, start);
    if (DrillLookAheadWords* words = DrillLookAhead(choice.head)) *words = {};
    channel->currentBlock = NewBlockBuffer();
    channel->drillPreparedRing = NewDrillPreparedBlockRing();
    StartIsoChannelRecord(*channel, name, DrillServicesFile(*channel));

    command = NewChannelCommand(channel, start.parent, start.callerCode);
    // From here the command carries both contexts and the channel, and FreeStart no longer
    // applies.
    command->programContext = main;
    command->lookAheadContext = ahead;
    TakeIsoCompletion(command, start);
    ApplyIsoStartFlags(command, *channel, start, kRestartSectionForatrice, DrillChannelSettings());
    AddProcessNodes(command, *channel, start.processNumber, choice.row);

    const DrillHeadSettings* row = ValuesRow(choice);
    TakeRowValues(command, area, *channel, row);
    // Starts of depth 0 and 1 read the tables; from depth 2 on the head goes on with the tables
    // already in its area.
    if (start.startDepth < 2) ReadTables(command, choice.row >= 0 ? row : nullptr, choice.head);
    if (start.library != 0) {
      area.drillInstructionFile = static_cast<int16_t>(main->program->fileDescriptor);
      // This must follow TakeRowValues, which writes the row's interpreter into the same field and
      // would otherwise undo library mode.
      area.InterpreterMode = kDrillLibraryInterpreter;
    } else {
      // Zero stands for no library file; an identifier left by an earlier library program would
      // otherwise stay in the area.
      area.drillInstructionFile = 0;
    }
    StartHeadProgramForatrice(choice.head, channel, start.startFlags, choice.cleared);
    // Needs the nodes, the configured values and drillInstructionFile, all set above.
    if (start.library != 0) PrepareLibraryHead(command, area, choice.head);
    // Writes into currentBlock, so the buffer must be allocated and the head started before the
    // event block is placed there.
    ArmStartEvent(*channel);
    SendIsoStartRecords(*channel, (start.startFlags & kStartDirectEvents2) != 0
                                      ? kDirectEventStartValue
                                      : kDirectEventRegisterValue);
  }
  // Set outside the lock, so the woken thread does not at once block on ExecutiveLock.
  WorkerEvent(WorkerId::DrillMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

// The line is parsed straight into the channel's current block, so there are no contexts, no
// prepared ring and no start event. The head is taken before the parsing because the parser needs
// its number, which is why a line that fails must release the head as well as the record.
int16_t ReloadIsoProgramForatrice(std::string_view line, int16_t processNumber,
                                  CommandRecord* parent, int32_t callerCode,
                                  CommandRecord** started) {
  if (started != nullptr) *started = nullptr;
  CommandRecord* command = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    if (channel == nullptr) return kLoadNotOpened;
    const IsoHeadChoice choice = ChooseIsoHead(DrillHeadRules(), processNumber, false);
    if (choice.result != kLoadStarted) {
      ReleaseIsoChannelRecord(channel);
      return choice.result;
    }
    HeadArea& area = *GetHeadArea(choice.head);
    // A default start that carries just the process number lets PrepareIsoHead serve both kinds of
    // start.
    CncProgramStart start;
    start.processNumber = processNumber;
    PrepareIsoHead(area, *channel, choice, start);
    channel->currentBlock = NewBlockBuffer();
    char text[kIsoLineChars] = {};
    win32::CopyText(text, sizeof text, line);
    IsoBlockForatrice& block = channel->currentBlock->drill;
    ClearIsoBlock(block);
    // The length is tested first, so a line cut short by the copy never reaches the parser: 127
    // characters still fit beside the terminator, 128 are refused.
    if (line.size() >= sizeof text ||
        ParseIsoInstructionForatrice(text, block, 0, choice.head) == 0) {
      LogEvent(std::string(line.substr(0, sizeof text - 1)), -5);
      ReleaseIsoChannelRecord(channel);
      ReleaseIsoHead(choice);
      return kLoadNotOpened;
    }
    command = NewChannelCommand(channel, parent, callerCode);
    AddProcessNodes(command, *channel, processNumber, choice.row);
    const DrillHeadSettings* row = ValuesRow(choice);
    TakeRowValues(command, area, *channel, row);
    area.drillInstructionFile = 0;
    ReadTables(command, choice.row >= 0 ? row : nullptr, choice.head);
    StartHeadLineForatrice(choice.head, channel, choice.cleared);
    // With no look-ahead context to do it, the motion is prepared on the spot. The call needs the
    // command and the row's values, so it stays after both.
    if (block.hasGeometry == 1) {
      (void)BlockPreparationForatrice().PrepareBlockForatrice(block, choice.head, nullptr, command);
    }
    // Cleared after the preparation, not before the start as in the program load, so whatever the
    // preparation stored there does not reach the head's next blocks.
    if (DrillLookAheadWords* words = DrillLookAhead(choice.head)) *words = {};
    // A single line has no start flags, so it sends the register value and not the start one.
    SendIsoStartRecords(*channel, kDirectEventRegisterValue);
  }
  WorkerEvent(WorkerId::DrillMachine).Set();
  if (started != nullptr) *started = command;
  return kLoadStarted;
}

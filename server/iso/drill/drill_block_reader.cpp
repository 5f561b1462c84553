/*
 * Opens drilling programs, as text files or as library instructions, and reads them block by
 * block. The shared loop ReadNextBlock does the reading and calls the static functions of
 * DrillReaderKind for whatever is particular to drilling: parsing, calls, repeats and the refusal
 * of blocks that cannot run. Jumps, calls and ends of bodies go through FollowDrillFlow, which
 * works on the reading position and the context's state. Preparation and compensation are reached
 * through BlockPreparationForatrice(), so that an installed replacement sees the same calls as the
 * default. The label searches move the reading position too, so whoever calls them has to set it
 * afterwards.
 */
#include "server/iso/drill/drill_block_reader.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/block/iso_line_parser_foratrice.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/iso_block_reader_loop.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/drill/drill_compensation.h"
#include "server/iso/drill/drill_library_mode.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

ExecutionContext* OpenIsoProgramForatrice(int32_t handle, const char* path, const char* name,
                                          int32_t offset) {
  // A negative offset selects the library. A handle given with it is already a library identifier
  // and is used as it is; if the context cannot be made, that handle is not closed here and stays
  // with the caller.
  if (offset < 0) {
    if (handle != win32::kNoProgramFile) {
      return OpenIsoProgramContextIn(IsoFileList::Drill, kIsoDrillLibraryState, handle, path, name);
    }
    if (path == nullptr || name == nullptr || std::strlen(path) > kIsoPathMax) return nullptr;
    // The program file must exist, though the library reads it.
    const int32_t file = win32::OpenProgramFile(path);
    if (file == win32::kNoProgramFile) return nullptr;
    // The file was opened only to learn that it exists, so it is closed before the library opens
    // the instructions by folder and name.
    win32::CloseProgramFile(file);
    const std::string_view full(path);
    const size_t slash = full.rfind('\\');
    // The folder keeps its final backslash: PROG\12.PRG gives PROG\. A path without a backslash
    // gives an empty folder.
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                             : full.substr(0, slash + 1));
    const int32_t identifier = OpenDrillInstructionFile(folder.c_str(), name);
    if (identifier <= 0) return nullptr;
    ExecutionContext* context =
        OpenIsoProgramContextIn(IsoFileList::Drill, kIsoDrillLibraryState, identifier, path, name);
    // Without a context nothing else holds the identifier opened above, so it is handed back here.
    // After a success it is CloseIsoProgramFileForatrice that returns it, from the program record.
    if (context == nullptr) CloseDrillInstructionFile(identifier);
    return context;
  }
  ExecutionContext* context =
      OpenIsoProgramContextIn(IsoFileList::Drill, kIsoDrillTextState, handle, path, name);
  if (context != nullptr) {
    // Both offsets are set: reading begins at the current one, and the first subprogram scan goes
    // back to the start offset.
    context->program->startOffset = offset;
    context->program->currentFileOffset = offset;
  }
  return context;
}

void CloseIsoProgramFileForatrice(ProgramRecord* file) {
  if (file == nullptr) return;
  // A record that shares its handle must not close it, as another record still reads through it.
  // The descriptor is zeroed below in either case, so a second call on the same record closes
  // nothing.
  if (file->state == kIsoDrillTextState && file->fileDescriptor > 0 && file->sharesHandle == 0) {
    win32::CloseProgramFile(file->fileDescriptor);
  } else if (file->state == kIsoDrillLibraryState && file->fileDescriptor > 0 &&
             file->sharesHandle == 0) {
    CloseDrillInstructionFile(file->fileDescriptor);
  }
  file->fileDescriptor = 0;
}

int16_t SelectIsoParserForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                                 int16_t head, CommandRecord* command) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || line == nullptr) return 0;
  // The mode is looked up for each line, so a change of InterpreterMode acts from the next parse.
  // A result of 0 can also mean an unknown head or a null line.
  switch (area->InterpreterMode) {
    case 1:
      return ParseIsoLineForatrice(line, block, parseMode, head);
    case 9:
      return SynthesizeDrillBlock(line, block, parseMode, head, command);
    default:
      return 0;
  }
}

int16_t ParseIsoInstructionForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                                     int16_t head) {
  return ParseIsoLineForatrice(line, block, parseMode, head);
}

int16_t StripPlaneAxesForatrice(IsoBlockForatrice& block, int16_t head) {
  return StripPlaneAxisFlags(block.axisFlag, head);
}

int16_t ChannelBelongsToProcessForatrice(const CommandRecord* command, int16_t processNumber) {
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  return channel != nullptr && channel->processBound == 1 && channel->processNumber == processNumber
             ? int16_t{1}
             : int16_t{0};
}

int16_t ProcessHasChannelForatrice(int16_t processNumber) {
  win32::Guard guard(ExecutiveLock());
  for (CommandList* list :
       {DrillChannelList, DrillChildWaitList, HeldCommandList, TimedWaitList, EventWaitList,
        WinWaitList, ServiceRequestWaitList, DrillMacroWaitList}) {
    if (list == nullptr) continue;
    // List positions count from 1, and the first null record marks the end of the list.
    for (int32_t position = 1;; ++position) {
      const CommandRecord* command = CommandPool.ListGetAt(list, position);
      if (command == nullptr) break;
      if (ChannelBelongsToProcessForatrice(command, processNumber) != 0) return 1;
    }
  }
  return 0;
}

namespace {

using namespace iso_reader;

DrillBlockPreparation g_defaultDrillPreparation;
// Null means that the default object above is in use.
DrillBlockPreparation* g_drillPreparation = nullptr;

bool IsDrillM30(const IsoBlockForatrice& block) { return IsM30Block(block); }

// Parses one line at a time for SearchIsoLabel and reports the label found on it. The returned
// text lies in block_, so it holds only until the next Scan or the end of the scan object.
class DrillLabelScan : public IsoLabelScan {
 public:
  DrillLabelScan(int16_t head, CommandRecord* command) : head_(head), command_(command) {
    labelsItsOwnLine = true;
    severity = -5;
  }
  // A line that does not parse simply carries no label.
  const char* Scan(char* text, bool* programEnd) override {
    // The block is reused for each line; without clearing, a label from an earlier line could be
    // taken for this one's.
    ClearIsoBlock(block_);
    if (SelectIsoParserForatrice(text, block_, -1, head_, command_) == 0) return nullptr;
    *programEnd = IsDrillM30(block_);
    return block_.labelDefined != 0 ? block_.labelText : nullptr;
  }

 private:
  int16_t head_;
  CommandRecord* command_;
  IsoBlockForatrice block_;
};

// Declared ahead because the two depend on each other: DrillReaderKind::FollowFlow calls this
// function, which in turn uses DrillReaderKind for its calls.
bool FollowDrillFlow(CommandRecord* command, Slot slot, ExecutionContext* context,
                     IsoBlockForatrice& block, int16_t head, const char* lineText);

// The drilling reader's own steps of the shared loop.
struct DrillReaderKind {
  using Block = IsoBlockForatrice;
  using Ring = DrillPreparedBlockRing;
  static DrillLookAheadWords* Words(int16_t head) { return DrillLookAhead(head); }
  static int16_t Head(const CommandRecord* command) {
    return command != nullptr && command->drillChannel != nullptr
               ? command->drillChannel->headNumber
               : int16_t{-1};
  }
  static int16_t ReadLine(char* text, const ProgramRecord& file, int32_t offset, int32_t* next) {
    return ReadIsoLineForatrice(text, file.fileDescriptor, offset, next, file.state);
  }
  static int16_t Parse(char* text, Block& block, int16_t mode, int16_t head,
                       CommandRecord* command) {
    return SelectIsoParserForatrice(text, block, mode, head, command);
  }
  static void Report(CommandRecord* command, MessageId id, const char* detail) {
    ReportIsoErrorForatrice(command, id, detail);
  }
  static IsoLabelNode* FindSubprogram(ExecutionContext* context, const char* label, int16_t head,
                                      CommandRecord* command) {
    return FindIsoSubprogramForatrice(context, label, command, head);
  }
  static ExecutionContext* OpenFile(const char* path, const char* name) {
    return OpenIsoProgramForatrice(win32::kNoProgramFile, path, name, 0);
  }
  static std::string ProgramFolder(const CommandRecord* command) {
    // The command must have a drilling channel here; unlike Head, this function does not test for
    // it. A configured head that is not found gives an empty folder.
    const DrillHeadSettings* head = FindDrillHead(command->drillChannel->configuredHead);
    if (head == nullptr) return "";
    return std::string(win32::FieldText(head->programFolder, sizeof head->programFolder));
  }
  static ChannelSettings& Settings() { return DrillChannelSettings(); }
  // The run ends at the next read.
  static void Stop(CommandRecord* command) {
    // Stopped reads this flag back. It stays set until the preparation state is cleared, as
    // ResetPreparationForatrice does at a program load.
    if (HeadArea* area = GetHeadArea(Head(command))) area->preparation.compensationFailed = 1;
  }
  static std::string ProgramExtension() {
    return std::string(win32::FieldText(DrillChannelSettings().EstensioneNomeFileProgrammi,
                                        sizeof DrillChannelSettings().EstensioneNomeFileProgrammi));
  }
  static std::string CallTarget(const Block& block) {
    return std::string(win32::FieldText(block.targetText, sizeof block.targetText));
  }
  // "PROGRAM,LABEL": the program up to the first comma; without a label the file's first
  // line (G77 H12 calls 12.PRG).
  static bool SplitCallTarget(const std::string& target, std::string& label, std::string& file) {
    // "12.PRG,100" gives the file 12.PRG and the label 100. Without a comma, find returns npos and
    // substr takes the whole text as the file. ",100" has no file and is refused.
    const size_t comma = target.find(',');
    file = target.substr(0, comma);
    label = comma == std::string::npos ? "" : target.substr(comma + 1);
    return !file.empty();
  }
  // A G77 range call ends at the range's second number.
  static void StartCall(IsoContextState& state, const Block& block) {
    // 0 stands for no range, and RepeatSection then leaves the blocks alone. A call with a second
    // number of 50 stores 50, to be compared with the truncated block numbers.
    state.repeatEnd =
        block.g77 == 77 && block.nRangeSecondFlag != 0 ? TruncatedCount(block.nRangeSecond) : 0;
  }
  static bool FollowFlow(CommandRecord* command, Slot slot, ExecutionContext* context, Block& block,
                         int16_t head, const char* lineText) {
    return FollowDrillFlow(command, slot, context, block, head, lineText);
  }
  // The end of a repeated block range: the range again, or back to the caller.
  static bool RepeatSection(CommandRecord* command, Slot slot, ExecutionContext* context,
                            Block& block) {
    IsoContextState* state = IsoState(context);
    if (block.nFlag == 0 || state->repeatEnd == 0 ||
        state->repeatEnd != TruncatedCount(block.nValue)) {
      return false;
    }
    // The count falls each time the end block is reached: from 3 it goes to 2 and 1, each jumping
    // back to loopStart, and at 0 the range is left, so the body is read three times.
    state->repeatCount -= 1;
    if (state->repeatCount > 0) {
      MoveTo(*context->program, state->loopStart);
      return true;
    }
    state->repeatCount = 0;
    // At the top level there is no caller to go back to, so the block is treated as an ordinary
    // one.
    if (context->nestingLevel == 0 || context->caller == nullptr) return false;
    ReturnToCaller(command, slot);
    return true;
  }
  static LineRead ReadElement(CommandRecord*, ProgramRecord&, Block&, char*, int16_t) {
    return LineRead::End;  // no element streams on drilling heads
  }
  // A compensated element the tool cannot follow, or a block whose geometry cannot run (a bad
  // arc), delivered or an arc next in the ring (the corner before it leads into it), does not
  // run: the block moves nothing, the element's line is reported and the run ends (a dropped
  // element moves nothing anyway).
  static bool AfterBlock(CommandRecord* command, Block& block, int16_t head, Ring* ring) {
    if (block.prepared.cutOutMark == 1 && block.prepared.compensationSide != 99) return false;
    // A refusal noted during preparation comes before a compensation fault, so the reported text
    // names the earlier cause.
    const char* fault = block.prepared.refusal != 0
                            ? iso_preparation::IsoBlockRefusalText(block.prepared.refusal)
                            : CompensationFault(block, head);
    const Block* faulty = &block;
    if (fault == nullptr) {
      // The ring is searched only when the block itself is in order. faulty may become null here,
      // but fault then stays null too, and the return below comes before faulty is dereferenced.
      faulty = UpcomingArcFault(block, ring, GetPreparedBlockForatrice);
      if (faulty != nullptr) fault = kToolLargerThanArc;
    }
    HeadArea* area = GetHeadArea(head);
    if (fault == nullptr || area == nullptr) return false;
    return RefuseCompensatedBlock<DrillReaderKind>(command, block, *faulty, fault, *area, ring);
  }
  static bool RefuseAhead(CommandRecord* command, Block& block, int16_t head, Ring* ring) {
    // Blocks read ahead pass the same test as delivered ones, so a rule changed in AfterBlock
    // changes both.
    return AfterBlock(command, block, head, ring);
  }
  static bool Stopped(CommandRecord* command) {
    const HeadArea* area = GetHeadArea(Head(command));
    return area != nullptr && area->preparation.compensationFailed != 0;
  }
  static int16_t Prepare(Block& block, int16_t head, Ring* ring, CommandRecord* command) {
    return BlockPreparationForatrice().PrepareBlockForatrice(block, head, ring, command);
  }
  static int16_t CheckLoop(Ring* ring, int32_t from, int16_t head, int32_t* first, int32_t* last) {
    return BlockPreparationForatrice().CheckCompensationLoopForatrice(ring, from, head, first,
                                                                      last);
  }
  static void CloseCompensation(Block& block, int16_t type, int16_t head) {
    BlockPreparationForatrice().CloseCompensationForatrice(block, type, head);
  }
  static int16_t Put(const Block& block, Ring* ring) {
    return PutPreparedBlockForatrice(block, ring);
  }
  static int16_t Get(int32_t i, Block** entry, Ring* ring) {
    return GetPreparedBlockForatrice(i, entry, ring);
  }
  static void Drop(Ring* ring) { DropPreparedBlock(ring); }
};

// Labels, jumps, calls and ends of bodies. true: the line is done (read the next); false:
// it runs as an ordinary block, a labelled line included.
bool FollowDrillFlow(CommandRecord* command, Slot slot, ExecutionContext* context,
                     IsoBlockForatrice& block, int16_t head, const char* lineText) {
  ProgramRecord& file = *context->program;
  IsoContextState* state = IsoState(context);
  if (block.labelDefined != 0) {
    // The cached position is that of the labelled line itself, not the one after it, so a later
    // jump reads the line again. Clearing the mark lets the block go on as an ordinary one.
    CacheIsoLabel(context, block.labelText,
                  IsoPosition{file.lastLineIndex, file.lastLineOffset, file.lastLineBytePosition});
    block.labelDefined = 0;
  }
  const auto kind = static_cast<IsoJumpKind>(block.jumpKind);
  if (kind == IsoJumpKind::BodyEnd) {
    BodyEnd(command, slot, context);
    return true;
  }
  if (kind != IsoJumpKind::Call && kind != IsoJumpKind::Jump) return false;
  // Taken before any search, because the label scan moves the reading position. It points behind
  // this line, where a call resumes and where a failed jump goes on.
  const IsoPosition after = PositionOf(file);
  state->returnPosition = after;
  if (kind == IsoJumpKind::Call) {
    return Call<DrillReaderKind>(command, slot, context, block, head, lineText);
  }
  // Inside a called body a jump is not followed; returning false lets its line run as a block.
  if (context->nestingLevel != 0) return false;
  const std::string target = DrillReaderKind::CallTarget(block);
  if (IsoLabelNode* node = FindIsoLabelForatrice(context, target.c_str(), head)) {
    MoveTo(file, node->after);
    // The target also becomes loopStart, the place RepeatSection goes back to.
    state->loopStart = node->after;
    return true;
  }
  // The failed search has left the reading position elsewhere in the file. Without this step, the
  // lines between here and there would be skipped or read twice.
  MoveTo(file, after);
  return false;
}

}  // namespace

int16_t DrillBlockPreparation::PrepareBlockForatrice(IsoBlockForatrice& block, int16_t head,
                                                     DrillPreparedBlockRing* ring,
                                                     CommandRecord* command) {
  // The leading :: picks the free function; without it the method would call itself without end.
  return ::PrepareBlockForatrice(block, head, ring, command);
}

int16_t DrillBlockPreparation::CheckCompensationLoopForatrice(DrillPreparedBlockRing* ring,
                                                              int32_t from, int16_t head,
                                                              int32_t* first, int32_t* last) {
  return CheckReaderLoopOf<DrillCompensationFamily>(ring, from, head, first, last);
}

void DrillBlockPreparation::CloseCompensationForatrice(IsoBlockForatrice& block, int16_t type,
                                                       int16_t head) {
  // The order of head and type differs between the two functions. Both are int16_t, so the
  // compiler would not notice a swap.
  CloseCompensation(block, head, type);
}

DrillBlockPreparation& BlockPreparationForatrice() {
  return g_drillPreparation != nullptr ? *g_drillPreparation : g_defaultDrillPreparation;
}

void SetBlockPreparationForatrice(DrillBlockPreparation* preparation) {
  // Only the pointer is kept, so the object must outlive its use here and is not deleted by this
  // code.
  g_drillPreparation = preparation;
}

IsoLabelNode* FindIsoLabelForatrice(ExecutionContext* context, const char* label, int16_t head) {
  // No command goes with this scan, so in library mode SynthesizeDrillBlock is called with a null
  // command. The subprogram search below passes the real one.
  DrillLabelScan scan(head, nullptr);
  return SearchIsoLabel(context, label, false, scan);
}

IsoLabelNode* FindIsoSubprogramForatrice(ExecutionContext* context, const char* label,
                                         CommandRecord* command, int16_t head) {
  // The second cache holds the whole file: its scan goes on from where it stopped (the file's
  // start at first), not from the reading position, so that a G77 range before its call is
  // found. Callers set the position afterwards (the node's, or the one they saved).
  IsoContextState* state = IsoState(context);
  // Moving the position needs both the state and the program; when either is null, the search
  // starts without it.
  if (state != nullptr && context->program != nullptr) {
    const IsoLabelNode* last = state->subprograms.last;
    MoveTo(*context->program,
           last != nullptr ? last->after : IsoPosition{0, context->program->startOffset, 0});
  }
  DrillLabelScan scan(head, command);
  return SearchIsoLabel(context, label, true, scan);
}

void ReturnFromIsoSubprogramForatrice(CommandRecord* command) {
  ReturnFromIsoSubprogramCnc(command);
}

void ReturnFromIsoSubprogramLookAheadForatrice(CommandRecord* command) {
  ReturnFromIsoSubprogramLookAheadCnc(command);
}

int16_t ReadNextBlockForatrice(CommandRecord* command, IsoBlockForatrice& block,
                               DrillPreparedBlockRing* ring) {
  // What is particular to drilling belongs in DrillReaderKind; a change in ReadNextBlock itself
  // also reaches the loop's other users.
  return ReadNextBlock<DrillReaderKind>(command, block, ring);
}

/*
 * Delivers the lathe channel's next block by running the shared reader loop with the lathe's own
 * steps plugged in: where a line comes from, how it parses, how labels, jumps and calls move the
 * reading position, and how a block is prepared and put in the ring. The steps are static, so they
 * find their head through one file-wide variable, which must be set before the loop or the flow
 * code runs and put back afterwards. A step that cannot go on sets the head's failed flag, and the
 * reader then returns 0 whatever the loop gave. The label searches, repeat ends and profile
 * reading at the end of the file use the same machinery on a single context.
 */
#include "server/iso/lathe/lathe_block_reader.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_line_parser_tornio.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/iso_block_reader_loop.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_compensation.h"
#include "server/iso/lathe/lathe_geometric_aids.h"
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using namespace iso_reader;

// Serves while no replacement is installed; g_lathePreparation stays null in that case.
LatheBlockPreparation g_defaultLathePreparation;
LatheBlockPreparation* g_lathePreparation = nullptr;
// The head whose channel the reader serves now (one reader at a time: ExecutiveLock).
int16_t g_readingHead = -1;

// The label a parsed line defines: mode 1 names it, mode 2 numbers it.
const char* LabelOf(const IsoBlockTornio& block, int16_t head) {
  // An unknown head falls back to text2, as mode 1 does; labelText is used for mode 2 alone.
  const HeadArea* area = GetHeadArea(head);
  return area != nullptr && area->InterpreterMode == 2 ? block.labelText : block.text2;
}

// Tells the shared label search what a lathe line defines. One scan object parses line after line
// into the same block, so a search needs its own instance for its head.
class LatheLabelScan : public IsoLabelScan {
 public:
  explicit LatheLabelScan(int16_t head) : head_(head) {
    // The node must hold the labelled line itself, not the one after it, because that line also
    // runs when a jump lands on it.
    labelsItsOwnLine = true;
    severity = -4;
    cachesBoth = true;
  }
  // A line that does not parse simply carries no label.
  const char* Scan(char* text, bool* programEnd) override {
    // The block is reused for each scanned line; without clearing it, a label or an M30 from an
    // earlier line could show through.
    ClearIsoBlock(block_);
    if (SelectIsoParserTornio(text, block_, -1, head_) == 0) return nullptr;
    *programEnd = IsM30Block(block_);
    // The program end is set before this return, so a line that carries both a label and M30
    // reports both.
    return block_.labelDefined != 0 ? LabelOf(block_, head_) : nullptr;
  }

 private:
  int16_t head_;
  IsoBlockTornio block_;
};

// A call that brings its own block range. It decides two things: K on such a call does not make it
// a counted jump, and StartCall takes the range's end from it.
bool IsRangeCall(const IsoBlockTornio& block) { return block.g77 == 77 || block.g48 == 48; }

// Declared ahead because the reader kind calls it, while its body needs the complete kind for
// Call<LatheReaderKind>.
bool FollowLatheFlow(CommandRecord* command, Slot slot, ExecutionContext* context,
                     IsoBlockTornio& block, int16_t head, const char* lineText);

// The lathe reader's own steps of the shared loop.
struct LatheReaderKind {
  using Block = IsoBlockTornio;
  using Ring = LathePreparedBlockRing;
  static LatheLookAheadWords* Words(int16_t head) { return LatheLookAhead(head); }
  // -1 stands for no lathe channel; ReadNextBlockTornio relies on LatheReader giving null for a
  // head it does not know and then returns 0.
  static int16_t Head(const CommandRecord* command) {
    return command != nullptr && command->latheChannel != nullptr
               ? command->latheChannel->headNumber
               : int16_t{-1};
  }
  // While the head plays a keyed list back its lines come from there, not from the file; the
  // exhausted list gives "M823" and switches the playback off.
  static int16_t ReadLine(char* text, const ProgramRecord& file, int32_t offset, int32_t* next) {
    // The step receives no command, so the head comes from g_readingHead.
    const HeadArea* area = GetHeadArea(g_readingHead);
    // The file position is handed back unchanged, so reading resumes at the same line once the
    // playback is off. The result is 1 even for an exhausted list, since that still yields a line
    // of text.
    if (area != nullptr && area->keyedReplay != 0) {
      *next = offset;
      (void)NextKeyedText(text, kIsoReadLineMax + 1, g_readingHead);
      return 1;
    }
    return ReadIsoLineTornio(text, file.fileDescriptor, offset, next);
  }
  // The second slot while it holds a block (the flag stays), else the first (the flag goes).
  static bool TakeInjected(CommandRecord* command, Block& block) {
    LatheReaderState* state = LatheReader(g_readingHead);
    IsoChannelRecord* channel = command->latheChannel;
    if (state == nullptr || state->injected == 0 || channel == nullptr) return false;
    // With A injected and then B, A sits in slot 0 and B in slot 1. The first take gives B and
    // leaves the flag set; the second finds slot 1 empty, gives A and clears the flag.
    const int slot = channel->injectedBlocks[1] != nullptr ? 1 : 0;
    // A reference to the record's own pointer, so that setting it to null below really frees the
    // slot for the next injection.
    IsoBlockTornio*& pending = channel->injectedBlocks[slot];
    // Cleared before the null test, so a flag left set over two empty slots is reset here and the
    // reader goes on with the file.
    if (slot == 0) state->injected = 0;
    if (pending == nullptr) return false;
    // Copied out before the release, since the pool block must not be read once it has been given
    // back.
    block = *pending;
    win32::Guard allocator(AllocatorLock());
    ReleaseBlock(pending);
    pending = nullptr;
    return true;
  }
  // A block the preparation could not build ended the run.
  static bool Stopped(CommandRecord*) {
    const LatheReaderState* state = LatheReader(g_readingHead);
    return state != nullptr && state->failed != 0;
  }
  static bool Recording(CommandRecord*) {
    const HeadArea* area = GetHeadArea(g_readingHead);
    return area != nullptr && area->keyedRecording != 0;
  }
  // An executable block of a called level goes to the keyed list instead of running.
  static bool Record(CommandRecord* command, Block& block) {
    HeadArea* area = GetHeadArea(g_readingHead);
    // Blocks without geometry are not recorded: false lets them run at once, even in the middle of
    // a recording.
    if (area == nullptr || area->keyedRecording == 0 || block.hasGeometry != 1) return false;
    const ExecutionContext* reading = IsoReadingContext(command);
    // Recording holds only inside a called level. Back at level 0, or when the text cannot be
    // appended, it is switched off and this block runs normally instead of being lost.
    if (reading == nullptr || reading->nestingLevel <= 0 ||
        AppendKeyedText(block.text, g_readingHead) == 0) {
      StopRecording(g_readingHead);
      return false;
    }
    return true;
  }
  static void StopRecording(int16_t head) {
    // The key goes together with the flag, so a later recording does not start out with the old
    // one.
    if (HeadArea* area = GetHeadArea(head)) {
      area->keyedRecording = 0;
      area->keyedTextKey = 0;
    }
  }
  static int16_t Parse(char* text, Block& block, int16_t mode, int16_t head, CommandRecord*) {
    return SelectIsoParserTornio(text, block, mode, head);
  }
  static void Report(CommandRecord* command, MessageId id, const char* detail) {
    ReportIsoErrorTornio(command, id, detail);
  }
  // A call the look-ahead cannot follow: its line at severity -4 (181 comes from the reader).
  static void ReportLookAheadMiss(CommandRecord*, const char* lineText) {
    LogEvent(lineText != nullptr ? lineText : "", -4);
  }
  static IsoLabelNode* FindSubprogram(ExecutionContext* context, const char* label, int16_t head,
                                      CommandRecord*) {
    return FindIsoSubprogramTornio(context, label, head);
  }
  static ExecutionContext* OpenFile(const char* path, const char* name) {
    return OpenIsoProgramTornio(win32::kNoProgramFile, path, name, 0);
  }
  // The folder of the program the channel was started with.
  static std::string ProgramFolder(const CommandRecord* command) {
    const ExecutionContext* main = command->programContext;
    if (main == nullptr || main->program == nullptr) return "";
    const std::string_view path = win32::FieldText(main->program->name, sizeof main->program->name);
    // The trailing backslash is kept, so a file name can be appended directly: "A\B\P.ISO" gives
    // "A\B\". A name without a backslash gives an empty folder.
    const size_t slash = path.rfind('\\');
    return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
  }
  static ChannelSettings& Settings() { return LatheChannelSettings(); }
  // The run ends at the next read.
  static void Stop(CommandRecord*) {
    if (LatheReaderState* state = LatheReader(g_readingHead)) state->failed = 1;
  }
  static std::string ProgramExtension() {
    return std::string(win32::FieldText(LatheChannelSettings().EstensioneNomeFileProgrammi,
                                        sizeof LatheChannelSettings().EstensioneNomeFileProgrammi));
  }
  static std::string CallTarget(const Block& block) {
    // targetText wins when it is filled; otherwise the target is in text2. FieldText bounds both
    // by the field size.
    if (block.targetText[0] != '\0') {
      return std::string(win32::FieldText(block.targetText, sizeof block.targetText));
    }
    return std::string(win32::FieldText(block.text2, sizeof block.text2));
  }
  // "FILE,LABEL": the file up to the first comma; without a label the file's first line.
  static bool SplitCallTarget(const std::string& target, std::string& label, std::string& file) {
    // "P1,L2" gives file P1 and label L2. "P1" alone gives P1 and an empty label, because substr
    // up to npos takes the whole text. ",L2" leaves the file empty and is refused. Only the first
    // comma splits, so "P1,A,B" has the label "A,B".
    const size_t comma = target.find(',');
    file = target.substr(0, comma);
    label = comma == std::string::npos ? "" : target.substr(comma + 1);
    return !file.empty();
  }
  static void StartCall(IsoContextState& state, const Block& block) {
    // Written on every call, with 0 for no range, so that the end number of an earlier call does
    // not stay in the state.
    state.repeatEnd =
        IsRangeCall(block) && block.nRangeSecondFlag != 0 ? TruncatedCount(block.nRangeSecond) : 0;
  }
  static bool FollowFlow(CommandRecord* command, Slot slot, ExecutionContext* context, Block& block,
                         int16_t head, const char* lineText) {
    return FollowLatheFlow(command, slot, context, block, head, lineText);
  }
  // A repeat of the reader's range also ends a recording.
  static bool RepeatSection(CommandRecord* command, Slot slot, ExecutionContext*, Block& block) {
    // The look-ahead only reads in advance, so its repeat leaves the recording alone; the reader's
    // own repeat is the one that stops it.
    if (slot == Slot::LookAhead) return CheckLookAheadRepeatEndTornio(block, command);
    if (!CheckRepeatEndTornio(block, command)) return false;
    StopRecording(g_readingHead);
    return true;
  }
  static LineRead ReadElement(CommandRecord*, ProgramRecord&, Block&, char*, int16_t) {
    return LineRead::End;  // no element streams on lathe heads
  }
  // A block delivered past a held one ends the run (lathe_geometric_aids.h); so does the end of
  // the program while a roughing cycle still collects its stock (a G64 without its G80),
  // which would never rough.
  static bool AfterBlock(CommandRecord* command, Block& block, int16_t head, Ring*) {
    // Runs for every block handed to this step, before the test for the program end, so the held
    // block is checked on the last block too.
    CheckHeldBlockTornio(command, &block);
    const HeadArea* area = GetHeadArea(head);
    // A 2 in either of the two M words ends the program just as M30 does; each value counts only
    // with its flag set.
    const bool ends = IsM30Block(block) || (block.words.mB1Flag != 0 && block.words.mB1 == 2) ||
                      (block.words.mB2Flag != 0 && block.words.mB2 == 2);
    if (!ends || area == nullptr ||
        (area->profileCycleState != static_cast<int16_t>(ProfileCycleState::ProfileRead) &&
         area->profileCycleState != static_cast<int16_t>(ProfileCycleState::CollectingStock))) {
      return false;
    }
    const std::string detail =
        std::string(win32::FieldText(block.text, sizeof block.text)) + " (G64 without G80)";
    // The added text names the missing G80, since the line shown is the program's end and not the
    // G64 that caused the error.
    ReportIsoErrorTornio(command, MessageId::IsoLineParseError, detail.c_str());
    // The collected cycle is released here because no G80 will come to finish it. The failed flag
    // then ends the run at the reader's return.
    FreeProfileCycleTornio(head);
    if (LatheReaderState* state = LatheReader(head)) state->failed = 1;
    return true;
  }
  static int16_t Prepare(Block& block, int16_t head, Ring* ring, CommandRecord* command) {
    // Goes through the installed preparation instead of the free function, so a replacement sees
    // each block the loop prepares.
    return BlockPreparationTornio().PrepareBlockTornio(block, head, ring, command);
  }
  static int16_t CheckLoop(Ring* ring, int32_t from, int16_t head, int32_t* first, int32_t* last) {
    return BlockPreparationTornio().CheckCompensationLoopTornio(ring, from, head, first, last);
  }
  static void CloseCompensation(Block& block, int16_t type, int16_t head) {
    BlockPreparationTornio().CloseCompensationTornio(block, type, head);
  }
  // A full ring loses no block silently: the run ends.
  static int16_t Put(const Block& block, Ring* ring) {
    // Two separate results: reached is what the loop gets back, while full only marks the run as
    // failed.
    bool full = false;
    const bool reached = PutPreparedBlockTornio(block, ring, &full);
    if (full) {
      if (LatheReaderState* state = LatheReader(g_readingHead)) state->failed = 1;
    }
    return reached ? int16_t{1} : int16_t{0};
  }
  static int16_t Get(int32_t i, Block** entry, Ring* ring) {
    return GetPreparedBlockTornio(i, entry, ring) ? int16_t{1} : int16_t{0};
  }
  static void Drop(Ring* ring) { DropPreparedBlock(ring); }
};

// The reading context of the reader, when it reads the same file as the look-ahead context.
ExecutionContext* ReaderOnSameFile(CommandRecord* command, const ExecutionContext* context) {
  // Compares file descriptors, since the two contexts are separate objects even when they read one
  // file. Null also when the look-ahead context is the reading context itself, which already has
  // the label in its caches.
  ExecutionContext* reader = IsoReadingContext(command);
  if (reader == nullptr || reader == context || reader->program == nullptr ||
      context->program == nullptr ||
      reader->program->fileDescriptor != context->program->fileDescriptor) {
    return nullptr;
  }
  return reader;
}

// Labels, jumps, calls and ends of bodies. true: the line is done (read the next); false:
// it runs as an ordinary block, a labelled line included.
bool FollowLatheFlow(CommandRecord* command, Slot slot, ExecutionContext* context,
                     IsoBlockTornio& block, int16_t head, const char* lineText) {
  // The context must have a program and a state; FollowProfileFlowTornio tests both before it
  // calls.
  ProgramRecord& file = *context->program;
  IsoContextState* state = IsoState(context);
  if (block.labelDefined != 0) {
    const char* label = LabelOf(block, head);
    // The position of the line just read, not the one after it, so a jump to the label reads and
    // runs the labelled line again.
    const IsoPosition own{file.lastLineIndex, file.lastLineOffset, file.lastLineBytePosition};
    CacheIsoSubprogram(context, label, own);
    CacheIsoLabel(context, label, own);
    // The look-ahead passes a label before the reader does. Caching it for the reader too, when
    // both read the same file, spares the reader a scan for it later.
    if (slot == Slot::LookAhead) {
      if (ExecutionContext* reader = ReaderOnSameFile(command, context)) {
        CacheIsoSubprogram(reader, label, own);
        CacheIsoLabel(reader, label, own);
      }
    }
    // The label is dealt with; the block goes on as an ordinary one without the mark.
    block.labelDefined = 0;
  }
  const auto kind = static_cast<IsoJumpKind>(block.jumpKind);
  if (kind == IsoJumpKind::BodyEnd) {
    BodyEnd(command, slot, context);
    return true;
  }
  if (kind != IsoJumpKind::Call && kind != IsoJumpKind::Jump) return false;
  // Taken before the label search, because the search scans on through the file and moves its
  // position. Each path below that does not jump goes back to this point.
  const IsoPosition after = PositionOf(file);
  state->returnPosition = after;
  const std::string target = LatheReaderKind::CallTarget(block);
  // K on a range call does not count jumps, so G77 and G48 skip the label search here and go
  // straight to Call.
  const bool counted = kind == IsoJumpKind::Call && block.words.kFlag != 0 && !IsRangeCall(block);
  if (kind == IsoJumpKind::Jump || counted) {
    if (IsoLabelNode* node = FindIsoLabelTornio(context, target.c_str(), head)) {
      // A plain jump short-circuits the test and leaves the label's counter untouched. A counted
      // one passes K and the node to CountedJumpTaken; when its runs are used up, reading goes on
      // after the call line.
      if (kind == IsoJumpKind::Jump || CountedJumpTaken(*node, block.words)) {
        MoveTo(file, node->after);
        // The loop start follows the jump, so it holds the label's line and not the place the jump
        // came from.
        state->loopStart = node->after;
      } else {
        MoveTo(file, after);
      }
      return true;
    }
    // No such label before M30: the position the search moved is restored first. A jump then runs
    // as an ordinary block, while a counted call goes on to Call, which searches the whole file
    // and then the program files.
    MoveTo(file, after);
    if (kind == IsoJumpKind::Jump) return false;
  }
  return Call<LatheReaderKind>(command, slot, context, block, head, lineText);
}

}  // namespace

bool InjectBlockTornio(CommandRecord* command, const IsoBlockTornio& block) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  LatheReaderState* state = channel != nullptr ? LatheReader(channel->headNumber) : nullptr;
  if (state == nullptr) return false;
  // The first free slot is filled, 0 before 1, while TakeInjected empties 1 before 0. Two blocks
  // injected in a row therefore come out in reverse: inject the one that must run last first.
  for (IsoBlockTornio*& slot : channel->injectedBlocks) {
    if (slot != nullptr) continue;
    win32::Guard allocator(AllocatorLock());
    // The slot owns this pool copy until TakeInjected releases it, so the caller may reuse its own
    // block at once. Pool calls are made under the allocator lock.
    slot = static_cast<IsoBlockTornio*>(AllocateBlock(sizeof(IsoBlockTornio)));
    *slot = block;
    // TakeInjected looks at the slots only while this flag is set; a filled slot without it would
    // wait unread.
    state->injected = 1;
    return true;
  }
  return false;
}

int16_t LatheBlockPreparation::PrepareBlockTornio(IsoBlockTornio& block, int16_t head,
                                                  LathePreparedBlockRing* ring,
                                                  CommandRecord* command) {
  // The leading :: is needed: inside the class the plain name finds this method, which would call
  // itself without end.
  return ::PrepareBlockTornio(block, head, ring, command);
}

int16_t LatheBlockPreparation::CheckCompensationLoopTornio(LathePreparedBlockRing* ring,
                                                           int32_t from, int16_t head,
                                                           int32_t* first, int32_t* last) {
  return CheckReaderLoopOf<LatheCompensationFamily>(ring, from, head, first, last);
}

// The free function takes head before type, the method type before head. Both are int16_t, so
// swapped arguments would compile without a word; keep the order when changing either side.
void LatheBlockPreparation::CloseCompensationTornio(IsoBlockTornio& block, int16_t type,
                                                    int16_t head) {
  ::CloseCompensationTornio(block, head, type);
}

LatheBlockPreparation& BlockPreparationTornio() {
  return g_lathePreparation != nullptr ? *g_lathePreparation : g_defaultLathePreparation;
}

// Only the pointer is kept: the caller still owns the object and must set null before destroying
// it.
void SetBlockPreparationTornio(LatheBlockPreparation* preparation) {
  g_lathePreparation = preparation;
}

ExecutionContext* OpenIsoProgramTornio(int32_t handle, const char* path, const char* name,
                                       int32_t startOffset) {
  // Refused before anything is opened, so there is no context to close on this path.
  if (startOffset < 0) return nullptr;
  ExecutionContext* context =
      OpenIsoProgramContextIn(IsoFileList::Lathe, kIsoLatheState, handle, path, name);
  if (context != nullptr) {
    // Both offsets are set, so the first read begins at the requested place and the program's
    // recorded start agrees with it.
    context->program->startOffset = startOffset;
    context->program->currentFileOffset = startOffset;
  }
  return context;
}

int16_t SelectIsoParserTornio(char* line, IsoBlockTornio& block, int16_t parseMode, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  // Returns before the block is touched, so a caller that reuses a block must clear it itself.
  if (area == nullptr || line == nullptr) return 0;
  return ParseIsoLineTornio(area->InterpreterMode, line, block, parseMode, head);
}

IsoLabelNode* FindIsoLabelTornio(ExecutionContext* context, const char* label, int16_t head) {
  LatheLabelScan scan(head);
  // false stops the scan at M30: a jump does not reach bodies placed after the program's end.
  return SearchIsoLabel(context, label, false, scan);
}

IsoLabelNode* FindIsoSubprogramTornio(ExecutionContext* context, const char* label, int16_t head) {
  LatheLabelScan scan(head);
  // true lets the scan go past M30, where called bodies may stand.
  return SearchIsoLabel(context, label, true, scan);
}

bool CheckRepeatEndTornio(IsoBlockTornio& last, CommandRecord* command) {
  // Works on the reading context alone; the twin below does the same for the look-ahead, so each
  // slot moves only its own position.
  return EndRepeatSection(command, Slot::Reader, IsoReadingContext(command), last);
}

bool CheckLookAheadRepeatEndTornio(IsoBlockTornio& last, CommandRecord* command) {
  return EndRepeatSection(command, Slot::LookAhead, IsoLookAheadContext(command), last);
}

void ReturnFromIsoSubprogramTornio(CommandRecord* command) { ReturnFromIsoSubprogramCnc(command); }

void ReturnLookAheadFromIsoSubprogramTornio(CommandRecord* command) {
  ReturnFromIsoSubprogramLookAheadCnc(command);
}

bool FollowProfileFlowTornio(CommandRecord* command, IsoBlockTornio& block, const char* lineText) {
  ExecutionContext* context = IsoReadingContext(command);
  if (IsoState(context) == nullptr || context->program == nullptr) return false;
  // The call may come while ReadNextBlockTornio is still running. Its steps need their head
  // afterwards, so the old value is saved here and put back instead of being reset to -1.
  const int16_t reading = g_readingHead;
  const int16_t head = LatheReaderKind::Head(command);
  g_readingHead = head;
  const bool followed = FollowLatheFlow(command, Slot::Reader, context, block, head, lineText);
  g_readingHead = reading;
  return followed;
}

bool EndCalledFileTornio(CommandRecord* command) {
  ExecutionContext* context = IsoReadingContext(command);
  const IsoContextState* state = IsoState(context);
  // A label called within the same file owns no file, and level 0 is the main program; neither has
  // a called file to leave here.
  if (state == nullptr || state->ownsFile == 0 || context->nestingLevel <= 0) return false;
  BodyEnd(command, Slot::Reader, context);
  return true;
}

int16_t StripPlaneAxesTornio(IsoBlockTornio& block, int16_t head) {
  return StripPlaneAxisFlags(block.axisFlag, head);
}

int16_t ReadNextBlockTornio(CommandRecord* command, IsoBlockTornio& block,
                            LathePreparedBlockRing* ring) {
  const int16_t head = LatheReaderKind::Head(command);
  LatheReaderState* state = LatheReader(head);
  if (state == nullptr) return 0;
  // Cleared at each call, so the flag seen at the return was set by a step of this read and not by
  // an earlier one.
  state->failed = 0;
  g_readingHead = head;
  const int16_t result = ReadNextBlock<LatheReaderKind>(command, block, ring);
  // At the end no further block can follow a held one, so the check runs once more with null in
  // place of a block.
  if (result == 0) CheckHeldBlockTornio(command, nullptr);
  g_readingHead = -1;
  // A step can fail while the loop still returns 1, for instance on a full ring. The flag wins, so
  // the caller does not run that block.
  return state->failed != 0 ? int16_t{0} : result;
}

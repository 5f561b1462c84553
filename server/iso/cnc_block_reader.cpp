/*
 * Delivers the next block that a channel has to run, following labels, jumps, calls and body ends
 * along the way. ReadNextBlockCnc takes a block from the ring of blocks read ahead when the oldest
 * entry matches the expected line, otherwise from the element stream or the program file, and has
 * blocks with geometry prepared. While tool-radius compensation is requested, LookAhead fills the
 * ring, reading through a copy of the reader's call levels so that the reader's own position stays
 * put. Both readers share FollowFlow, with Slot naming the context to move.
 */
#include "server/iso/cnc_block_reader.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_element_stream.h"
#include "server/iso/head_notifications.h"
#include "server/iso/iso_program_context.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"

namespace {

std::array<CncLookAheadWords, kMaxHeads> g_lookAhead{};
CncBlockPreparation g_defaultPreparation;
CncBlockPreparation* g_preparation = nullptr;

// Line, offset and byte position describe one place; MoveTo puts back all three together, or line
// numbers would no longer fit the text being read.
IsoPosition PositionOf(const ProgramRecord& file) {
  return {file.currentSourceLine, file.currentFileOffset, file.characterPosition};
}

void MoveTo(ProgramRecord& file, const IsoPosition& position) {
  file.currentSourceLine = position.lineNumber;
  file.currentFileOffset = position.offset;
  file.characterPosition = position.bytePosition;
}

// The timed-wait list's pass: completed by the next tick, back on its own list.
void PassWait(CommandRecord* command) {
  if (command->requestArgument == nullptr) {
    command->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  }
  const uint32_t now = win32::CurrentClock().TickCount();
  if (command->requestArgument != nullptr) {
    command->requestArgument->startTick = now;
    command->requestArgument->endTick = now;
  }
  command->commandCode = kIsoPassWaitCode;
  command->returnList = command->owner;
  CommandPool.MoveCommand(command->owner, TimedWaitList, command);
}

// Gives 0 for no K or one that is not finite, and 2 for K2.9. The limit of 1e9 either way keeps
// the cast within int32_t.
int32_t RepeatWord(const IsoBlock& block) {
  if (block.words.kFlag == 0 || !std::isfinite(block.words.kValue)) return 0;
  const double value = std::trunc(block.words.kValue);
  if (value > 1e9) return 1000000000;
  if (value < -1e9) return -1000000000;
  return static_cast<int32_t>(value);
}

// Whether a kind-1 jump to the node is taken (the node counts the repetitions).
bool CountedJumpTaken(IsoLabelNode& node, const IsoBlock& block) {
  // The counter is 0 when no loop is running. K3 sets it to 3 and jumps; the next two visits count
  // down to 2 and 1 and jump, the fourth reaches 0 and goes on, ready for a new start. With no
  // count running, a block without K jumps and K0 does not. The count belongs to the label, so
  // jumps to the same label share it.
  if (node.repeatCounter == 0) {
    if (block.words.kFlag == 0) return true;
    const int32_t repeat = RepeatWord(block);
    if (repeat >= 1) {
      node.repeatCounter = repeat;
      return true;
    }
    node.repeatCounter = 0;
    return false;
  }
  node.repeatCounter -= 1;
  if (node.repeatCounter > 0) return true;
  node.repeatCounter = 0;
  return false;
}

// A call always runs its body once at least: with 0 runs left a nested body would read on
// past its G32 into the caller's lines.
int32_t CallRepeat(const IsoBlock& block) {
  if (block.words.kFlag == 0) return 1;
  const int32_t repeat = RepeatWord(block);
  return repeat >= 1 ? repeat : 1;
}

std::string ProgramFolderOf(const CommandRecord* command) {
  const HeadSettings* head = FindCncHead(command->cncChannel->configuredHead);
  if (head == nullptr) return "";
  return std::string(win32::FieldText(head->programFolder, sizeof head->programFolder));
}

// The two reading slots of a channel: the reader's and the look-ahead's.
enum class Slot { Reader, LookAhead };

ExecutionContext* SlotContext(const CommandRecord* command, Slot slot) {
  return slot == Slot::Reader ? IsoReadingContext(command) : IsoLookAheadContext(command);
}

void SetSlot(CommandRecord* command, Slot slot, ExecutionContext* context) {
  if (slot == Slot::Reader) {
    SetIsoReadingContext(command, context);
  } else {
    SetIsoLookAheadContext(command, context);
  }
}

void ReturnInSlot(CommandRecord* command, Slot slot) {
  if (slot == Slot::Reader) {
    ReturnFromIsoSubprogramCnc(command);
  } else {
    ReturnFromIsoSubprogramLookAheadCnc(command);
  }
}

void StartNested(CommandRecord* command, Slot slot, ExecutionContext* caller,
                 ExecutionContext* callee, const IsoBlock& block) {
  // Links callee below caller and makes it the slot's current context, so the next line read comes
  // from it. repeatCount is at least 1 here; BodyEnd takes 0 for a top-level program.
  IsoContextState* state = IsoState(callee);
  callee->caller = caller;
  callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
  state->repeatCount = CallRepeat(block);
  state->lookAheadCopy = slot == Slot::LookAhead ? int16_t{1} : int16_t{0};
  SetSlot(command, slot, callee);
}

// A call of the block's target: true when reading goes on in the called body, false when
// the target was found nowhere (reported; the line then runs as an ordinary block).
bool Call(CommandRecord* command, Slot slot, ExecutionContext* context, IsoBlock& block,
          int16_t head, const char* lineText) {
  ProgramRecord* file = context->program;
  IsoContextState* state = IsoState(context);
  const IsoPosition resume = PositionOf(*file);
  if (IsoLabelNode* node = FindIsoSubprogramCnc(context, block.text2, head)) {
    ExecutionContext* callee = NewIsoContext(file);
    IsoContextState* calleeState = IsoState(callee);
    calleeState->labels = state->labels;
    calleeState->subprograms = state->subprograms;
    // Both levels read the same file through one record, so the label caches are handed to the
    // callee and the caller is left with empty ones; only one of the two holds them at a time.
    state->labels = state->subprograms = IsoLabelCache{nullptr, nullptr, -1};
    state->callee = callee;
    StartNested(command, slot, context, callee, block);
    MoveTo(*file, node->after);
    calleeState->loopStart = node->after;
    return true;
  }
  MoveTo(*file, resume);

  // "LABEL,FILE": the label in another program of the head's folder.
  const std::string target(win32::FieldText(block.text2, sizeof block.text2));
  const size_t comma = target.find(',');
  if (comma != std::string::npos && comma + 1 < target.size()) {
    const std::string label = target.substr(0, comma);
    const std::string filePart = target.substr(comma + 1);
    const size_t split = filePart.find_last_of("\\/");
    std::string folder = split == std::string::npos ? "" : filePart.substr(0, split + 1);
    std::string name = split == std::string::npos ? filePart : filePart.substr(split + 1);
    if (folder.empty()) folder = ProgramFolderOf(command);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder = win32::ToUpperAscii(folder);
    name = win32::ToUpperAscii(name);
    ExecutionContext* callee =
        OpenIsoProgramContext(win32::kNoProgramFile, (folder + name).c_str(), name.c_str());
    if (callee == nullptr) {
      const std::string extension = win32::ToUpperAscii(
          win32::FieldText(CncChannelSettings().EstensioneNomeFileProgrammi,
                           sizeof CncChannelSettings().EstensioneNomeFileProgrammi));
      callee = OpenIsoProgramContext(win32::kNoProgramFile, (folder + name + extension).c_str(),
                                     (name + extension).c_str());
    }
    if (callee != nullptr) {
      // Marks the level as having its own file, so reaching the end of that file acts as the end
      // of the body.
      IsoState(callee)->ownsFile = 1;
      StartNested(command, slot, context, callee, block);
      if (label.empty()) return true;
      if (IsoLabelNode* node = FindIsoSubprogramCnc(callee, label.c_str(), head)) {
        MoveTo(*callee->program, node->after);
        IsoState(callee)->loopStart = node->after;
        return true;
      }
      // The caller goes back into the slot and the link is cut before the callee is freed, so the
      // slot does not point at a freed context.
      SetSlot(command, slot, context);
      callee->caller = nullptr;
      FreeIsoContextCnc(callee);
    }
  }
  ReportIsoErrorCnc(command, MessageId::IsoCallNotFound, lineText);
  return false;
}

// G32, or the end of a called file: the body again, or back to the caller.
void BodyEnd(CommandRecord* command, Slot slot, ExecutionContext* context) {
  IsoContextState* state = IsoState(context);
  if (state->repeatCount == 0) return;  // a top-level program
  // Called with K2, the count goes from 2 to 1 and the body starts again at loopStart; the second
  // end brings it to 0 and returns to the caller.
  state->repeatCount -= 1;
  if (state->repeatCount > 0) {
    MoveTo(*context->program, state->loopStart);
    return;
  }
  if (context->nestingLevel == 0 || context->caller == nullptr) return;
  ReturnInSlot(command, slot);
  // Asked for again, since the return has changed the slot. A caller on the same file shares its
  // record, which may still stand at the end of the body, so its position is set to the line after
  // the call.
  ExecutionContext* caller = SlotContext(command, slot);
  if (caller != nullptr && caller->program != nullptr) {
    MoveTo(*caller->program, IsoState(caller)->returnPosition);
  }
}

// Labels, jumps, calls and returns of a parsed line. true: the line is done (read the
// next); false: it runs as an ordinary block.
bool FollowFlow(CommandRecord* command, Slot slot, ExecutionContext* context, IsoBlock& block,
                int16_t head, const char* lineText) {
  ProgramRecord& file = *context->program;
  IsoContextState* state = IsoState(context);
  const IsoPosition after = PositionOf(file);
  // The position after the label line is stored, so a jump lands on the line that follows it.
  if (block.labelDefined != 0) {
    CacheIsoLabel(context, block.text2, after);
    return true;
  }
  const auto kind = static_cast<IsoJumpKind>(block.jumpKind);
  if (kind == IsoJumpKind::BodyEnd) {
    BodyEnd(command, slot, context);
    return true;
  }
  if (kind != IsoJumpKind::Call && kind != IsoJumpKind::Jump) return false;
  // Saved before any search or jump moves the file; BodyEnd uses it to resume the caller.
  state->returnPosition = after;
  const HeadArea* area = GetHeadArea(head);
  // Kind Call is a real call in interpreter mode 1, or without K inside a called body. Otherwise
  // it is first tried as a counted jump to a label in this file, and like a Jump it becomes a call
  // only when no such label is found.
  const bool call =
      kind == IsoJumpKind::Call &&
      (area->InterpreterMode == 1 || (context->nestingLevel > 0 && block.words.kFlag == 0));
  if (!call) {
    if (IsoLabelNode* node = FindIsoLabelCnc(context, block.text2, head)) {
      if (kind == IsoJumpKind::Jump || CountedJumpTaken(*node, block)) {
        MoveTo(file, node->after);
        state->loopStart = node->after;
      } else {
        MoveTo(file, after);
      }
      return true;
    }
    MoveTo(file, after);
  }
  return Call(command, slot, context, block, head, lineText);
}

bool IsM30Block(const IsoBlock& block) {
  return (block.words.mB1Flag != 0 && block.words.mB1 == 30) ||
         (block.words.mB2Flag != 0 && block.words.mB2 == 30);
}

bool IsSameProgram(const IsoBlock& entry, const ProgramRecord& file) {
  return std::strncmp(entry.programName, file.programName, sizeof entry.programName) == 0;
}

void SubtractGeneratedMarks(ProgramRecord& file, const IsoBlock& block) {
  if (block.prepared.cornerMark1 != 0) file.currentSourceLine -= 1;
  if (block.prepared.cornerMark2 != 0) file.currentSourceLine -= 1;
}

}  // namespace

CncLookAheadWords* CncLookAhead(int16_t head) {
  if (head < 0 || head >= kMaxHeads) return nullptr;
  return &g_lookAhead[static_cast<size_t>(head)];
}

int16_t CncBlockPreparation::PrepareBlockCnc(IsoBlock& block, int16_t /*head*/,
                                             PreparedBlockRing* /*ring*/,
                                             CommandRecord* /*command*/) {
  block.prepared.compensationSide = 99;
  return 1;
}

int16_t CncBlockPreparation::CheckCompensationLoopCnc(PreparedBlockRing* /*ring*/, int32_t /*from*/,
                                                      int16_t /*head*/, int32_t* /*first*/,
                                                      int32_t* /*last*/) {
  return 0;
}

void CncBlockPreparation::CloseCompensationCnc(IsoBlock& /*block*/, int16_t /*type*/,
                                               int16_t /*head*/) {}

CncBlockPreparation& BlockPreparationCnc() {
  return g_preparation != nullptr ? *g_preparation : g_defaultPreparation;
}

// The object is neither copied nor owned here, so it must live until it is replaced; nullptr
// brings back the default preparation.
void SetBlockPreparationCnc(CncBlockPreparation* preparation) { g_preparation = preparation; }

// Clears the flags of the plane's two axes in the array passed and tells whether another axis
// still moves: under G17, X Y Z leaves Z and gives 1, X Y gives 0.
int16_t StripPlaneAxisFlags(int16_t (&axisFlag)[kIsoBlockAxes], int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area != nullptr) {
    for (int place = 0; place < 2; ++place) {
      const int slot = area->axisIndexMap[place] - 1;
      if (slot >= 0 && slot < kIsoBlockAxes) axisFlag[slot] = 0;
    }
  }
  for (int16_t flag : axisFlag) {
    if (flag != 0) return 1;
  }
  return 0;
}

int16_t StripPlaneAxesCnc(IsoBlock& block, int16_t head) {
  return StripPlaneAxisFlags(block.axisFlag, head);
}

namespace {

// Copies the line's source into the block, as the executor and the ring expect it.
void StampSource(IsoBlock& block, const ProgramRecord& file) {
  win32::CopyText(block.programName, sizeof block.programName,
                  win32::FieldText(file.programName, sizeof file.programName));
  block.sourceFile = file.fileDescriptor;
  block.lineNumber = file.currentSourceLine;
}

enum class LineRead { Line, End, Error };

// The next line of the context's file into block (cleared, offsets set) and text.
LineRead ReadLine(CommandRecord* command, ProgramRecord& file, IsoBlock& block, char* text,
                  int16_t parseMode, int16_t head) {
  const int32_t lineStart = file.currentFileOffset;
  int32_t next = 0;
  if (ReadIsoLineCnc(text, file.fileDescriptor, lineStart, &next) == 0) return LineRead::End;
  file.currentFileOffset = next;
  file.characterPosition += static_cast<int32_t>(std::strlen(text)) + 1;
  ClearIsoBlock(block);
  block.lineOffset = lineStart;
  block.nextLineOffset = next;
  block.bytePosition = file.characterPosition;
  // The parser gets a copy, so text stays as read for the error messages and for FollowFlow. The
  // whole array is copied, so text must hold kIsoReadLineMax + 1 bytes.
  char parsed[kIsoReadLineMax + 1];
  std::memcpy(parsed, text, sizeof parsed);
  if (SelectIsoParserCnc(parsed, block, parseMode, head) == 0) {
    ReportIsoErrorCnc(command, MessageId::IsoLineParseError, text);
    return LineRead::Error;
  }
  return LineRead::Line;
}

// A look-ahead copy of a reading level, on a copy of its file record (one copy per record,
// so that levels on one file share it as the reader's do; the handle stays the reader's).
ExecutionContext* MirrorLevel(
    const ExecutionContext* level,
    std::vector<std::pair<const ProgramRecord*, ProgramRecord*>>& copies) {
  const ProgramRecord& source = *level->program;
  ProgramRecord* copy = nullptr;
  for (const auto& [from, to] : copies) {
    if (from == &source) copy = to;
  }
  if (copy == nullptr) {
    const IsoFileList list = IsoFileListOf(&source);
    copy = IsoProgramPool(list).NewProgram(IsoProgramList(list));
    if (copy == nullptr) return nullptr;
    win32::CopyText(copy->name, sizeof copy->name, source.name);
    win32::CopyText(copy->programName, sizeof copy->programName, source.programName);
    copy->kind = source.kind;
    copy->state = source.state;
    copy->fileDescriptor = source.fileDescriptor;
    // The copy reads through the reader's handle and is marked as sharing it; its own line and
    // offset let it advance without moving the reader.
    copy->sharesHandle = 1;
    copy->currentSourceLine = source.currentSourceLine;
    copy->currentFileOffset = source.currentFileOffset;
    copy->characterPosition = source.characterPosition;
    copies.emplace_back(&source, copy);
  }
  ExecutionContext* mirror = NewIsoContext(copy);
  const IsoContextState& from = *IsoState(level);
  IsoContextState& to = *IsoState(mirror);
  to.returnPosition = from.returnPosition;
  to.repeatCount = from.repeatCount;
  to.loopStart = from.loopStart;
  to.ownsFile = from.ownsFile;
  // LookAhead tests this mark to tell whether a copy is already being read or has to be made.
  to.lookAheadCopy = 1;
  mirror->nestingLevel = level->nestingLevel;
  CopyIsoLabelCaches(level, mirror);
  return mirror;
}

// The look-ahead starts where the reader stands, with a copy of its call levels.
bool MirrorReader(CommandRecord* command) {
  std::vector<std::pair<const ProgramRecord*, ProgramRecord*>> copies;
  ExecutionContext* innermost = nullptr;
  ExecutionContext* below = nullptr;
  // Goes from the innermost level outwards; each new mirror becomes the caller of the one before.
  // If a level cannot be copied, the chain ends there.
  for (const ExecutionContext* level = IsoReadingContext(command); level != nullptr;
       level = level->caller) {
    if (IsoState(level) == nullptr || level->program == nullptr) break;
    ExecutionContext* mirror = MirrorLevel(level, copies);
    if (mirror == nullptr) break;
    if (below != nullptr) {
      below->caller = mirror;
      if (below->program == mirror->program) IsoState(mirror)->callee = below;
    } else {
      innermost = mirror;
    }
    below = mirror;
  }
  // A look-ahead context not yet reading (handle 0, or the one the load made on the main
  // file's handle) gives way; a handle the reader reads is never closed through it.
  if (ExecutionContext* old = IsoLookAheadContext(command); old != nullptr) {
    if (old->program != nullptr) {
      for (const ExecutionContext* level = IsoReadingContext(command); level != nullptr;
           level = level->caller) {
        if (level->program != nullptr &&
            level->program->fileDescriptor == old->program->fileDescriptor) {
          old->program->fileDescriptor = 0;
        }
      }
    }
    FreeIsoContextCnc(old);
  }
  SetIsoLookAheadContext(command, innermost);
  return innermost != nullptr;
}

void EndLookAhead(CommandRecord* command) {
  FreeIsoContextCnc(IsoLookAheadContext(command));
  SetIsoLookAheadContext(command, nullptr);
}

bool CompensationOnlyEnds(const IsoBlock& block) {
  static constexpr int kLinearAxes[] = {0, 1, 2, 6, 7, 8};  // X Y Z U V W
  for (int axis : kLinearAxes) {
    if (block.axisFlag[axis] != 0) return false;
  }
  const IsoAddressWords& w = block.words;
  return w.mA1Flag == 0 && w.mA2Flag == 0 && w.sFlag == 0 && w.fFlag == 0 && w.tFlag == 0 &&
         w.dFlag == 0 && w.motionFlag == 0 && w.oFlag == 0;
}

// The compensation ends (G40) in the block read ahead.
void CloseCompensation(CommandRecord* command, IsoBlock& ahead, PreparedBlockRing* ring,
                       int16_t head) {
  CncLookAheadWords& words = *CncLookAhead(head);
  HeadArea& area = *GetHeadArea(head);
  CncBlockPreparation& preparation = BlockPreparationCnc();
  ExecutionContext* lookAhead = IsoLookAheadContext(command);
  if (lookAhead != nullptr && lookAhead->caller != nullptr) {
    ReturnFromIsoSubprogramLookAheadCnc(command);
  }
  // The newest ring entry not cut out (mark 0) is where the loop check begins; -1 means there is
  // none, and the check then runs only if a block was delivered.
  int32_t from = -1;
  for (int32_t i = ring->count - 1; i >= 0; --i) {
    IsoBlock* entry = nullptr;
    if (GetPreparedBlockCnc(i, &entry, ring) == 1 && entry->prepared.cutOutMark == 0) {
      from = i;
      break;
    }
  }
  if (from >= 0 || words.deliveredBlock != nullptr) {
    int32_t first = 0;
    int32_t last = 0;
    if (preparation.CheckCompensationLoopCnc(ring, from, head, &first, &last) == 1) {
      // first and last themselves stay: with 2 and 5, entries 3 and 4 are cut out.
      for (int32_t i = first + 1; i < last; ++i) {
        IsoBlock* entry = nullptr;
        if (GetPreparedBlockCnc(i, &entry, ring) == 1) entry->prepared.cutOutMark = 1;
      }
    }
  }
  // A G40 block with nothing to move is marked 99 and skips preparation, but still enters the ring
  // so that the reader meets it in its turn.
  if (CompensationOnlyEnds(ahead)) {
    area.compensationState = 4;
    ahead.prepared.cutOutMark = 99;
    ahead.prepared.compensationSide = 99;
  } else {
    area.compensationState =
        preparation.PrepareBlockCnc(ahead, head, ring, command) != 0 ? int16_t{1} : int16_t{4};
  }
  PutPreparedBlockCnc(ahead, ring);
  if (ring->count > 0) {
    words.active = 1;
    // Searched again after the put, as the G40 block may now be the newest uncut entry and is then
    // the one closed.
    for (int32_t i = ring->count - 1; i >= 0; --i) {
      IsoBlock* entry = nullptr;
      if (GetPreparedBlockCnc(i, &entry, ring) == 1 && entry->prepared.cutOutMark == 0) {
        const bool compensating = area.compensationState == 1 || area.compensationState == 2;
        preparation.CloseCompensationCnc(*entry, compensating ? int16_t{2} : int16_t{4}, head);
        break;
      }
    }
  }
  // Reset only once closing is done. With request at 0, ReadNextBlockCnc stops looking ahead; the
  // entries already in the ring are still delivered.
  words.compensationWord = 0;
  words.request = 0;
  words.active = 0;
  words.deliveredBlock = nullptr;
  EndLookAhead(command);
}

// Reads ahead into the ring while it has room (two entries stay for the corner blocks). 1,
// or 0 after a reported error.
int16_t LookAhead(CommandRecord* command, const IsoBlock& current, PreparedBlockRing* ring,
                  int16_t head) {
  const IsoContextState* existing = IsoState(IsoLookAheadContext(command));
  // An unfinished look-ahead goes on where it stopped in the last call; a context without the mark
  // is replaced by a mirror of the reader.
  const bool reading = existing != nullptr && existing->lookAheadCopy != 0;
  if (!reading && !MirrorReader(command)) return 1;
  char text[kIsoReadLineMax + 1];
  IsoBlock ahead;
  // A capacity of 128 is filled up to 126. The line bound ends a pass over jumps and labels that
  // never store a block.
  for (int32_t lines = 0; ring->count < ring->capacity - 2 && lines < kIsoIdleLineBound; ++lines) {
    ExecutionContext* context = IsoLookAheadContext(command);
    if (IsoState(context) == nullptr || context->program == nullptr) return 1;
    ProgramRecord& file = *context->program;
    if (file.fileDescriptor <= 0) return 1;
    file.currentSourceLine += 1;
    const LineRead read = ReadLine(command, file, ahead, text, 1, head);
    if (read == LineRead::Error) return 0;
    if (read == LineRead::End) {
      file.currentSourceLine -= 1;
      if (IsoState(context)->ownsFile != 0 && context->nestingLevel > 0) {
        BodyEnd(command, Slot::LookAhead, context);
        continue;
      }
      return 1;
    }
    if (IsM30Block(ahead)) {
      // M30 is left for the reader; programEnd stops further look-ahead until a new compensation
      // start clears it.
      file.currentSourceLine -= 1;
      ring->programEnd = 1;
      return 1;
    }
    if (FollowFlow(command, Slot::LookAhead, context, ahead, head, text)) continue;
    StampSource(ahead, file);
    if (ahead.lineNumber == current.lineNumber && ahead.sourceFile == current.sourceFile) {
      continue;  // the reader's own block
    }
    if (ahead.g40Present != 0) {
      CloseCompensation(command, ahead, ring, head);
      return 1;
    }
    // Blocks with other hasGeometry values are not stored; for such a line the reader finds that
    // the oldest entry does not match and reads the file itself.
    if (ahead.hasGeometry == 1) {
      BlockPreparationCnc().PrepareBlockCnc(ahead, head, ring, command);
      PutPreparedBlockCnc(ahead, ring);
    } else if (ahead.hasGeometry == 2) {
      ahead.prepared.cutOutMark = 99;
      ahead.prepared.compensationSide = 99;
      PutPreparedBlockCnc(ahead, ring);
    }
  }
  return 1;
}

}  // namespace

// Returns 1 with a block, 0 at the end of the program, on an error or without a context, and
// kIsoReaderLeftList when the command was moved to a wait list and block holds no result. The
// look-ahead words keep the address of block, so it must stay valid while compensation runs.
int16_t ReadNextBlockCnc(CommandRecord* command, IsoBlock& block, PreparedBlockRing* ring) {
  if (command == nullptr || command->cncChannel == nullptr) return 0;
  const int16_t head = command->cncChannel->headNumber;
  CncLookAheadWords* words = CncLookAhead(head);
  const HeadArea* area = GetHeadArea(head);
  if (words == nullptr || area == nullptr) return 0;
  char text[kIsoReadLineMax + 1];
  bool delivered = false;
  for (int32_t lines = 0; !delivered; ++lines) {
    ExecutionContext* context = IsoReadingContext(command);
    IsoContextState* state = IsoState(context);
    if (state == nullptr || context->program == nullptr) return 0;
    ProgramRecord& file = *context->program;
    // A program that only jumps would keep this loop running for ever; after the bound the command
    // waits and tries again, with the line count not yet raised.
    if (lines >= kIsoIdleLineBound) {
      PassWait(command);
      return kIsoReaderLeftList;
    }
    // Raised in advance for the line about to be read, and lowered again where a wait or the end
    // of a file means that none was read.
    file.currentSourceLine += 1;

    // A block read ahead comes from the ring.
    IsoBlock* oldest = nullptr;
    if (ring != nullptr && ring->count > 0) {
      if (words->insertedBlock != 0) {
        file.currentSourceLine -= 1;
        words->insertedBlock = 0;
      }
      // In a file the oldest entry must be exactly the expected line; in a stream a later one will
      // do as well. On a mismatch the line is read directly and the entry stays in the ring.
      const bool stream = file.fileDescriptor == win32::kNoProgramFile;
      if (GetPreparedBlockCnc(0, &oldest, ring) == 1 && IsSameProgram(*oldest, file) &&
          (stream ? oldest->lineNumber >= file.currentSourceLine
                  : oldest->lineNumber == file.currentSourceLine)) {
        file.currentSourceLine = oldest->lineNumber;
        // Copied before the drop, as oldest points into the ring. The file is set to just past
        // this block, so that a later direct read goes on from there. The break skips preparation,
        // which belongs to the time the block was read ahead.
        block = *oldest;
        file.currentFileOffset = block.nextLineOffset;
        file.characterPosition = block.bytePosition;
        DropPreparedBlock(ring);
        SubtractGeneratedMarks(file, block);
        break;
      }
    }

    if (file.fileDescriptor == win32::kNoProgramFile) {
      // An element stream: never a sleep here (one quiet client would hold every channel);
      // the command waits on the element-wait list until the next element moves it back.
      IsoElement element{};
      const int16_t next = ElementStreamCnc().NextIsoElement(command, element);
      if (next == kNoElementYet) {
        // The same number is counted again when the command comes back with the element.
        file.currentSourceLine -= 1;
        CommandPool.MoveCommand(command->owner, ElementWaitList, command);
        return kIsoReaderLeftList;
      }
      if (next != 1) return 0;
      file.currentFileOffset += 1;
      file.characterPosition += 1;
      ClearIsoBlock(block);
      block.lineOffset = file.currentFileOffset - 1;
      block.nextLineOffset = file.currentFileOffset;
      block.bytePosition = file.characterPosition;
      if (ElementStreamCnc().ConvertIsoElement(element, block, head, command) == 0) {
        ReportIsoErrorCnc(command, MessageId::IsoLineParseError,
                          std::to_string(file.currentSourceLine).c_str());
        return 0;
      }
      win32::CopyText(text, kIsoReadLineMax + 1, block.text);
    } else {
      if (file.fileDescriptor <= 0) return 0;
      const LineRead read = ReadLine(command, file, block, text, 0, head);
      if (read == LineRead::Error) return 0;
      if (read == LineRead::End) {
        file.currentSourceLine -= 1;
        if (state->ownsFile != 0 && context->nestingLevel > 0) {
          BodyEnd(command, Slot::Reader, context);
          continue;
        }
        return 0;
      }
    }
    if (FollowFlow(command, Slot::Reader, context, block, head, text)) continue;

    // An ordinary block.
    StampSource(block, file);
    if (block.hasGeometry != 1) break;
    // Cleared first so that preparation can name a block of its own; if it does not, the block
    // read becomes deliveredBlock below.
    words->insertedBlock = 0;
    words->lastPrepared = nullptr;
    words->deliveredBlock = nullptr;
    if (BlockPreparationCnc().PrepareBlockCnc(block, head, ring, command) <= 0 &&
        block.prepared.cutOutMark == 1) {
      // A cut-out block is skipped if it has no compensation kind or moved only in the plane; with
      // another axis left it is delivered for that movement.
      if (block.prepared.compensationSide == 99) continue;
      if (StripPlaneAxesCnc(block, head) == 0) continue;
    }
    if (words->deliveredBlock == nullptr) words->deliveredBlock = &block;
    delivered = true;
  }

  if (block.words.oFlag != 0 && block.words.oNumber != area->activeOrigin) {
    PostPathEventCnc(command, &block);
  }
  if (block.prepared.cutOutMark == 1) {
    // A cut-out block that gets this far is still delivered, so its other words reach the caller;
    // with no axis left beyond the plane, a motion code of 0 to 3 becomes 0 and the axis flags are
    // cleared.
    if (block.prepared.compensationSide != 99 && StripPlaneAxesCnc(block, head) == 0 &&
        block.words.motionCode >= 0 && block.words.motionCode <= 3) {
      block.words.motionCode = 0;
      for (int16_t& flag : block.axisFlag) flag = 0;
    }
    return 1;
  }
  // Runs after each compensated block to refill the ring, until G40 sets request to 0 or M30 sets
  // programEnd.
  if (block.hasGeometry != 0 && block.prepared.compensationSide != 99 && words->request != 0 &&
      words->active == 0 && ring != nullptr && ring->programEnd == 0) {
    words->startBlock = &block;
    return LookAhead(command, block, ring, head);
  }
  return 1;
}

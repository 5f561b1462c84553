#pragma once
// The block reader's loop, shared by the head kinds: a kind (the CNC or the drilling reader)
// brings its block record, ring, line reader, parser, label searches, preparation and report,
// and its own handling of labels, jumps and calls (FollowFlow); the loop reads lines through
// the contexts, reuses blocks read ahead, calls into other files, ends bodies, prepares
// ordinary blocks and reads ahead while the compensation asks. Only the readers (and their
// tests) include it.
//
// A kind K provides:
//   Block, Ring;  Words(head) -> IsoLookAheadWords<Block>*;  Head(command) (-1 none);
//   ReadLine(text, file, offset, &next[, &length]); Parse(text, block, mode, head, command[,
//   length]);
//   Report(command, id, detail); FindSubprogram(context, label, head, command);
//   OpenFile(path, name); ProgramFolder(command); ProgramExtension(); CallTarget(block);
//   SplitCallTarget(target, label, file); optionally ReportLookAheadMiss(command, lineText),
//   TakeInjected(command, block), Record(command, block), Recording(command) and Stopped(command);
//   StartCall(state, block); FollowFlow(...); RepeatSection(...) (kNoRepeatSections: it never
//   looks at the block); ReadElement(...);
//   AfterBlock(command, block, head, ring) (true: the block is refused, the run ends);
//   optionally RefuseAhead and RefuseDelivered (the same, RefuseDelivered once the block's path
//   is final, as it leaves the reader); Prepare, CheckLoop, CloseCompensation, Put, Get, Drop.
// Callers hold ExecutiveLock.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"

namespace iso_reader {

inline IsoPosition PositionOf(const ProgramRecord& file) {
  return {file.currentSourceLine, file.currentFileOffset, file.characterPosition};
}

inline void MoveTo(ProgramRecord& file, const IsoPosition& position) {
  file.currentSourceLine = position.lineNumber;
  file.currentFileOffset = position.offset;
  file.characterPosition = position.bytePosition;
}

// The timed-wait list's pass: completed by the next tick, back on its own list.
inline void PassWait(CommandRecord* command) {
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

// A value word truncated and saturated to what a count can hold (0 when not finite).
inline int32_t TruncatedCount(double value) {
  if (!std::isfinite(value)) return 0;
  value = std::trunc(value);
  if (value > 1e9) return 1000000000;
  if (value < -1e9) return -1000000000;
  return static_cast<int32_t>(value);
}

inline int32_t RepeatWord(const IsoAddressWords& words) {
  return words.kFlag == 0 ? 0 : TruncatedCount(words.kValue);
}

// A call always runs its body once at least: with 0 runs left a nested body would read on
// past its end into the caller's lines.
inline int32_t CallRepeat(const IsoAddressWords& words) {
  if (words.kFlag == 0) return 1;
  const int32_t repeat = RepeatWord(words);
  return repeat >= 1 ? repeat : 1;
}

// Whether a counted jump to the node is taken (the node counts the repetitions): a first
// visit takes K (none: every visit jumps), each later one counts down; K below 1, or the
// count run out, skips the jump and leaves the counter at 0 for the next round.
inline bool CountedJumpTaken(IsoLabelNode& node, const IsoAddressWords& words) {
  if (node.repeatCounter == 0) {
    if (words.kFlag == 0) return true;
    const int32_t repeat = RepeatWord(words);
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

// The two reading slots of a channel: the reader's and the look-ahead's.
enum class Slot { Reader, LookAhead };

inline ExecutionContext* SlotContext(const CommandRecord* command, Slot slot) {
  return slot == Slot::Reader ? IsoReadingContext(command) : IsoLookAheadContext(command);
}

inline void SetSlot(CommandRecord* command, Slot slot, ExecutionContext* context) {
  if (slot == Slot::Reader) {
    SetIsoReadingContext(command, context);
  } else {
    SetIsoLookAheadContext(command, context);
  }
}

inline void ReturnInSlot(CommandRecord* command, Slot slot) {
  if (slot == Slot::Reader) {
    ReturnFromIsoSubprogramCnc(command);
  } else {
    ReturnFromIsoSubprogramLookAheadCnc(command);
  }
}

// Back in the caller of the slot's context, at its return position.
inline void ReturnToCaller(CommandRecord* command, Slot slot) {
  ReturnInSlot(command, slot);
  ExecutionContext* caller = SlotContext(command, slot);
  if (caller != nullptr && caller->program != nullptr) {
    MoveTo(*caller->program, IsoState(caller)->returnPosition);
  }
}

template <class K>
void StartNested(CommandRecord* command, Slot slot, ExecutionContext* caller,
                 ExecutionContext* callee, const typename K::Block& block) {
  IsoContextState* state = IsoState(callee);
  callee->caller = caller;
  callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
  state->repeatCount = CallRepeat(block.words);
  state->repeatEnd = 0;
  K::StartCall(*state, block);
  state->lookAheadCopy = slot == Slot::LookAhead ? int16_t{1} : int16_t{0};
  SetSlot(command, slot, callee);
}

// A call of the block's target: true when reading goes on in the called body, false when
// the target was found nowhere (reported; the line then runs as an ordinary block).
template <class K>
bool Call(CommandRecord* command, Slot slot, ExecutionContext* context, typename K::Block& block,
          int16_t head, const char* lineText) {
  // A call past the nesting limit (a program that calls itself for ever) allocates nothing: it
  // is reported, moves nothing and ends the run at the next read.
  const int32_t limit = K::Settings().MaxLivelliSottoprogrammi;
  if (context->nestingLevel >= limit) {
    const std::string detail =
        std::string(lineText) + " (subprograms nested deeper than " + std::to_string(limit) + ")";
    K::Report(command, MessageId::IsoLineParseError, detail.c_str());
    K::Stop(command);
    block.words.motionFlag = 0;
    for (int16_t& flag : block.axisFlag) flag = 0;
    return false;
  }
  ProgramRecord* file = context->program;
  IsoContextState* state = IsoState(context);
  const IsoPosition resume = PositionOf(*file);
  const std::string target = K::CallTarget(block);
  if (IsoLabelNode* node = K::FindSubprogram(context, target.c_str(), head, command)) {
    ExecutionContext* callee = NewIsoContext(file);
    IsoContextState* calleeState = IsoState(callee);
    calleeState->labels = state->labels;
    calleeState->subprograms = state->subprograms;
    state->labels = state->subprograms = IsoLabelCache{nullptr, nullptr, -1};
    state->callee = callee;
    StartNested<K>(command, slot, context, callee, block);
    MoveTo(*file, node->after);
    calleeState->loopStart = node->after;
    return true;
  }
  MoveTo(*file, resume);

  // A label in another program of the head's folder (the kind splits the target).
  std::string label;
  std::string filePart;
  if (K::SplitCallTarget(target, label, filePart)) {
    const size_t split = filePart.find_last_of("\\/");
    std::string folder = split == std::string::npos ? "" : filePart.substr(0, split + 1);
    std::string name = split == std::string::npos ? filePart : filePart.substr(split + 1);
    if (folder.empty()) folder = K::ProgramFolder(command);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder = win32::ToUpperAscii(folder);
    name = win32::ToUpperAscii(name);
    ExecutionContext* callee = K::OpenFile((folder + name).c_str(), name.c_str());
    if (callee == nullptr) {
      const std::string extension = win32::ToUpperAscii(K::ProgramExtension());
      callee = K::OpenFile((folder + name + extension).c_str(), (name + extension).c_str());
    }
    if (callee != nullptr) {
      IsoState(callee)->ownsFile = 1;
      StartNested<K>(command, slot, context, callee, block);
      if (label.empty()) return true;
      if (IsoLabelNode* node = K::FindSubprogram(callee, label.c_str(), head, command)) {
        MoveTo(*callee->program, node->after);
        IsoState(callee)->loopStart = node->after;
        return true;
      }
      SetSlot(command, slot, context);
      callee->caller = nullptr;
      FreeIsoContextCnc(callee);
    }
  }
  // A kind may say a look-ahead's miss its own way: the reader reports the call when it
  // reaches it.
  if constexpr (requires { K::ReportLookAheadMiss(command, lineText); }) {
    if (slot == Slot::LookAhead) {
      K::ReportLookAheadMiss(command, lineText);
      return false;
    }
  }
  K::Report(command, MessageId::IsoCallNotFound, lineText);
  return false;
}

// The end of a body (G32), or of a called file: the body again, or back to the caller.
inline void BodyEnd(CommandRecord* command, Slot slot, ExecutionContext* context) {
  IsoContextState* state = IsoState(context);
  if (state->repeatCount == 0) return;  // a top-level program
  state->repeatCount -= 1;
  if (state->repeatCount > 0) {
    MoveTo(*context->program, state->loopStart);
    return;
  }
  if (context->nestingLevel == 0 || context->caller == nullptr) return;
  ReturnToCaller(command, slot);
}

// The end of a repeated block range (the block numbered as the context's range end): the
// range again while runs are left, else back to the caller. false when the block ends none.
template <class Block>
bool EndRepeatSection(CommandRecord* command, Slot slot, ExecutionContext* context, Block& block) {
  IsoContextState* state = IsoState(context);
  if (state == nullptr || context->program == nullptr || block.nFlag == 0 ||
      state->repeatEnd == 0 || state->repeatEnd != TruncatedCount(block.nValue)) {
    return false;
  }
  state->repeatCount -= 1;
  if (state->repeatCount > 0) {
    MoveTo(*context->program, state->loopStart);
    return true;
  }
  state->repeatCount = 0;
  if (context->nestingLevel == 0 || context->caller == nullptr) return false;
  ReturnToCaller(command, slot);
  return true;
}

template <class Block>
bool IsM30Block(const Block& block) {
  return (block.words.mB1Flag != 0 && block.words.mB1 == 30) ||
         (block.words.mB2Flag != 0 && block.words.mB2 == 30);
}

// The high bit of each zero byte of x (texts read eight bytes at a time, little-endian): the
// lowest set bit marks x's first zero byte exactly, higher ones may be false.
inline uint64_t ZeroByteMarks(uint64_t x) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  return (x - kOnes) & ~x & kHighs;
}

// strncmp(a, b, n) == 0 for n a multiple of 8 with n bytes of each readable, eight bytes at
// a time: a word that differs decides at its first difference, unless both texts ended before
// it (a zero byte below the first differing one); an equal word with a zero byte ends them.
inline bool SameBoundedText(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t zeros = ZeroByteMarks(x);
    if (x != y) {
      return zeros != 0 && std::countr_zero(zeros) < std::countr_zero(x ^ y);
    }
    if (zeros != 0) return true;
  }
  return true;
}

template <class Block>
bool IsSameProgram(const Block& entry, const ProgramRecord& file) {
  static_assert(sizeof entry.programName % 8 == 0 &&
                sizeof file.programName >= sizeof entry.programName);
  return SameBoundedText(entry.programName, file.programName, sizeof entry.programName);
}

template <class Block>
void SubtractGeneratedMarks(ProgramRecord& file, const Block& block) {
  if (block.prepared.cornerMark1 != 0) file.currentSourceLine -= 1;
  if (block.prepared.cornerMark2 != 0) file.currentSourceLine -= 1;
}

// CopyText(to, n, FieldText(from, m)) for n a multiple of 8 and m >= n, eight bytes at a
// time: from's bytes up to its first zero byte, at most n - 1 of them and then a zero, replace
// to's; to's bytes after that zero stay as they were.
inline void CopyBoundedText(char* to, const char* from, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = 0;
    std::memcpy(&x, from + i, 8);
    if (i + 8 == n) x &= ~(uint64_t{0xFF} << 56);  // to's last byte takes a zero at the most
    const uint64_t zeros = ZeroByteMarks(x);
    if (zeros == 0) {
      std::memcpy(to + i, &x, 8);
      continue;
    }
    const uint64_t kept = ((zeros & (~zeros + 1)) << 1) - 1;  // the bytes up to that zero
    uint64_t y = 0;
    std::memcpy(&y, to + i, 8);
    y = (x & kept) | (y & ~kept);
    std::memcpy(to + i, &y, 8);
    return;
  }
}

// Copies the line's source into the block, as the executor and the ring expect it.
template <class Block>
void StampSource(Block& block, const ProgramRecord& file) {
  static_assert(sizeof block.programName % 8 == 0 &&
                sizeof file.programName >= sizeof block.programName);
  CopyBoundedText(block.programName, file.programName, sizeof block.programName);
  block.sourceFile = file.fileDescriptor;
  block.lineNumber = file.currentSourceLine;
}

enum class LineRead { Line, End, Error, Wait };

// A block the kind's preparation put aside for the next turn, into block (a kind without
// such blocks has none).
// A kind whose preparation ended the run (reported) reads no further line.
template <class K>
bool Stopped(CommandRecord* command) {
  if constexpr (requires { K::Stopped(command); }) {
    return K::Stopped(command);
  } else {
    return false;
  }
}

// Whether the kind's turns read the look-ahead's block only after the line read has cleared
// it: no injected blocks, and a RepeatSection that never looks at it (kNoRepeatSections).
template <class K>
constexpr bool LooksAtBlockOnlyAfterRead() {
  if constexpr (requires(CommandRecord * command, typename K::Block & block) {
                  K::TakeInjected(command, block);
                }) {
    return false;
  } else if constexpr (requires { K::kNoRepeatSections; }) {
    return K::kNoRepeatSections;
  } else {
    return false;
  }
}

template <class K>
bool TakeInjected(CommandRecord* command, typename K::Block& block) {
  if constexpr (requires { K::TakeInjected(command, block); }) {
    return K::TakeInjected(command, block);
  } else {
    return false;
  }
}

// Whether the line (length characters) parsed into block. A kind's parse that takes its line as
// const, with its length, runs on the text read; any other may edit its line and runs on a copy,
// the text kept for the reports. The copy goes through the library's memcpy, as the compiler's
// inline form of it is a rep movsl, whose start costs more than the copy.
template <class K>
[[gnu::always_inline]] inline bool ParseLine(char (&text)[kIsoReadLineMax + 1], int32_t length,
                                             typename K::Block& block, int16_t parseMode,
                                             int16_t head, CommandRecord* command) {
  if constexpr (requires(const char* line) {
                  K::Parse(line, block, parseMode, head, command, length);
                }) {
    return K::Parse(static_cast<const char*>(text), block, parseMode, head, command, length) != 0;
  } else {
    char parsed[kIsoReadLineMax + 1];
    std::memcpy(parsed, text, iso_block_detail::OpaqueSize(sizeof parsed));
    return K::Parse(parsed, block, parseMode, head, command) != 0;
  }
}

// The next line of the context's file into block (cleared, offsets set) and text. Inline in
// both of its callers: the look-ahead reads a line a block.
template <class K>
[[gnu::always_inline]] inline LineRead ReadLine(CommandRecord* command, ProgramRecord& file,
                                                typename K::Block& block,
                                                char (&text)[kIsoReadLineMax + 1],
                                                int16_t parseMode, int16_t head) {
  const int32_t lineStart = file.currentFileOffset;
  int32_t next = 0;
  int32_t length = 0;
  int16_t read = 0;
  if constexpr (requires { K::ReadLine(text, file, lineStart, &next, &length); }) {
    read = K::ReadLine(text, file, lineStart, &next, &length);
    if (read == 0) return LineRead::End;
  } else {
    read = K::ReadLine(text, file, lineStart, &next);
    if (read == 0) return LineRead::End;
    length = static_cast<int32_t>(std::strlen(text));
  }
  file.lastLineOffset = lineStart;
  file.lastLineBytePosition = file.characterPosition;
  file.lastLineIndex = file.currentSourceLine - 1;
  file.currentFileOffset = next;
  file.characterPosition += length + 1;
  ClearIsoBlock(block);
  block.lineOffset = lineStart;
  block.nextLineOffset = next;
  block.bytePosition = file.characterPosition;
  // A line too long for the buffer is refused whole: none of it runs.
  if (read == kIsoLineTooLong || !ParseLine<K>(text, length, block, parseMode, head, command)) {
    K::Report(command, MessageId::IsoLineParseError, text);
    return LineRead::Error;
  }
  return LineRead::Line;
}

// A look-ahead copy of a reading level, on a copy of its file record (one copy per record,
// so that levels on one file share it as the reader's do; the handle stays the reader's).
inline ExecutionContext* MirrorLevel(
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
  to.repeatEnd = from.repeatEnd;
  to.loopStart = from.loopStart;
  to.ownsFile = from.ownsFile;
  to.lookAheadCopy = 1;
  mirror->nestingLevel = level->nestingLevel;
  CopyIsoLabelCaches(level, mirror);
  return mirror;
}

// The look-ahead starts where the reader stands, with a copy of its call levels.
inline bool MirrorReader(CommandRecord* command) {
  std::vector<std::pair<const ProgramRecord*, ProgramRecord*>> copies;
  ExecutionContext* innermost = nullptr;
  ExecutionContext* below = nullptr;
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

inline void EndLookAhead(CommandRecord* command) {
  FreeIsoContextCnc(IsoLookAheadContext(command));
  SetIsoLookAheadContext(command, nullptr);
}

template <class Block>
bool CompensationOnlyEnds(const Block& block) {
  static constexpr int kLinearAxes[] = {0, 1, 2, 6, 7, 8};  // X Y Z U V W
  for (int axis : kLinearAxes) {
    if (block.axisFlag[axis] != 0) return false;
  }
  const IsoAddressWords& w = block.words;
  return w.mA1Flag == 0 && w.mA2Flag == 0 && w.sFlag == 0 && w.fFlag == 0 && w.tFlag == 0 &&
         w.dFlag == 0 && w.motionFlag == 0 && w.oFlag == 0;
}

// Puts the block read ahead into the ring. A ring the compensation's corner blocks have filled
// has no place for it: the block would run nowhere, so the run ends here, reported (false);
// the kind's put says it its own way too (the CNC's takes nothing silently). The look-ahead's
// bound keeps places enough for this.
template <class K>
bool PutAhead(CommandRecord* command, const typename K::Block& ahead, typename K::Ring* ring) {
  const bool full = ring->count >= ring->capacity;
  K::Put(ahead, ring);
  if (!full) return true;
  const std::string detail =
      std::string(win32::FieldText(ahead.text, sizeof ahead.text)) + " (look-ahead ring full)";
  K::Report(command, MessageId::IsoLineParseError, detail.c_str());
  K::Stop(command);
  return false;
}

// The compensation ends (G40) in the block read ahead. false when it found no place (reported).
template <class K>
bool CloseCompensation(CommandRecord* command, typename K::Block& ahead, typename K::Ring* ring,
                       int16_t head) {
  using Block = typename K::Block;
  auto& words = *K::Words(head);
  HeadArea& area = *GetHeadArea(head);
  ExecutionContext* lookAhead = IsoLookAheadContext(command);
  if (lookAhead != nullptr && lookAhead->caller != nullptr) {
    ReturnFromIsoSubprogramLookAheadCnc(command);
  }
  int32_t from = -1;
  for (int32_t i = ring->count - 1; i >= 0; --i) {
    Block* entry = nullptr;
    if (K::Get(i, &entry, ring) == 1 && entry->prepared.cutOutMark == 0) {
      from = i;
      break;
    }
  }
  if (from >= 0 || words.deliveredBlock != nullptr) {
    int32_t first = 0;
    int32_t last = 0;
    if (K::CheckLoop(ring, from, head, &first, &last) == 1) {
      for (int32_t i = first + 1; i < last; ++i) {
        Block* entry = nullptr;
        if (K::Get(i, &entry, ring) == 1) entry->prepared.cutOutMark = 1;
      }
    }
  }
  bool queued = true;
  if (CompensationOnlyEnds(ahead)) {
    area.compensationState = 4;
    ahead.prepared.cutOutMark = 99;
    ahead.prepared.compensationSide = 99;
  } else {
    // 2: the kind's preparation took the block (it is not queued).
    const int16_t prepared = K::Prepare(ahead, head, ring, command);
    area.compensationState = prepared == 0 || prepared == 2 ? int16_t{4} : int16_t{1};
    queued = prepared != 2;
  }
  if (queued && !PutAhead<K>(command, ahead, ring)) return false;
  if (ring->count > 0) {
    words.active = 1;
    for (int32_t i = ring->count - 1; i >= 0; --i) {
      Block* entry = nullptr;
      if (K::Get(i, &entry, ring) == 1 && entry->prepared.cutOutMark == 0) {
        const bool compensating = area.compensationState == 1 || area.compensationState == 2;
        K::CloseCompensation(*entry, compensating ? int16_t{2} : int16_t{4}, head);
        KeepOffsetBox(ring, entry);
        break;
      }
    }
  }
  words.compensationWord = 0;
  words.request = 0;
  words.active = 0;
  words.deliveredBlock = nullptr;
  words.startElementState = 0;
  EndLookAhead(command);
  return true;
}

// A block read ahead into the ring: prepared (unless the kind's preparation takes it, 2) and
// queued; G40 closes the compensation instead. 1 when the fill ends, -1 when the block found
// no place (reported: the run ends), else 0.
template <class K>
int16_t QueueAhead(CommandRecord* command, typename K::Block& ahead, typename K::Ring* ring,
                   int16_t head) {
  if (ahead.g40Present != 0) {
    return CloseCompensation<K>(command, ahead, ring, head) ? int16_t{1} : int16_t{-1};
  }
  bool put = true;
  if (ahead.hasGeometry == 1) {
    if (K::Prepare(ahead, head, ring, command) != 2) put = PutAhead<K>(command, ahead, ring);
  } else if (ahead.hasGeometry == 2) {
    ahead.prepared.cutOutMark = 99;
    ahead.prepared.compensationSide = 99;
    put = PutAhead<K>(command, ahead, ring);
  }
  return put ? int16_t{0} : int16_t{-1};
}

// Whether the kind reads its look-ahead lines into the ring's spare block, which the put then
// takes in without a copy. A put leaves the ring another spare, its contents stale until the
// line read clears them: a kind's turns must not look at the block before.
template <class K>
constexpr bool ReadsAheadInPlace() {
  if constexpr (requires { K::kReadsAheadInPlace; }) {
    static_assert(!K::kReadsAheadInPlace || LooksAtBlockOnlyAfterRead<K>());
    return K::kReadsAheadInPlace;
  } else {
    return false;
  }
}

// The block the look-ahead reads its next line into: the ring's spare, taken again at each
// line (a put changes it), or the look-ahead's own.
template <class K>
typename K::Block& AheadBlock(typename K::Ring* ring, typename K::Block& own) {
  if constexpr (ReadsAheadInPlace<K>()) {
    return *ring->spare;
  } else {
    return own;
  }
}

// Whether the ring holds an entry the compensation offsets (newest first: nearly always the
// newest).
template <class K>
bool HoldsCompensatedEntry(typename K::Ring* ring) {
  for (int32_t i = ring->count - 1; i >= 0; --i) {
    typename K::Block* entry = nullptr;
    if (K::Get(i, &entry, ring) == 1 && entry->prepared.compensationSide != 99) return true;
  }
  return false;
}

// Whether the compensation's start, pending, puts an element of the waiting block into the
// ring before the next compensated block: its approach line's element (Q3), or the arc a
// rapid approach leads to.
template <class K>
bool StartPutsElement(int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || area->preparation.compensationStartPending == 0) return false;
  if (area->compensationState == 3) return true;
  const auto* words = K::Words(head);
  const auto* waiting = words != nullptr ? words->deliveredBlock : nullptr;
  return waiting != nullptr &&
         (waiting->prepared.compensationSide == 2 || waiting->prepared.compensationSide == 3);
}

// Whether the look-ahead reads another line: while the ring has room (two entries stay for the
// corner blocks), and one line more while it holds only blocks without a move (a G90 line
// alone): the element after them must be known before the block waiting for it is delivered,
// whose corner it makes (else the waiting block ran to its plain offset end, into the wall
// the next element turns along). That line has one place for its corner arc, and none for an
// element the compensation's start puts before it: it waits then.
template <class K>
bool RoomAhead(typename K::Ring* ring, int16_t head) {
  if (ring->count < ring->capacity - 2) return true;
  return ring->count > 0 && ring->count < ring->capacity - 1 && !HoldsCompensatedEntry<K>(ring) &&
         !StartPutsElement<K>(head);
}

// Reads ahead into the ring while it has room. 1, or 0 after a reported error. Inline in the
// reader, which calls it once a block.
template <class K>
[[gnu::always_inline]] inline int16_t LookAhead(CommandRecord* command, typename K::Ring* ring,
                                                int16_t head) {
  // Nothing is read ahead while the reader records what it reads.
  if constexpr (requires { K::Recording(command); }) {
    if (K::Recording(command)) return 1;
  }
  auto& words = *K::Words(head);
  ExecutionContext* context = IsoLookAheadContext(command);
  const IsoContextState* state = IsoState(context);
  if (state == nullptr || state->lookAheadCopy == 0) {
    if (!MirrorReader(command)) return 1;
    context = IsoLookAheadContext(command);
    state = IsoState(context);
    words.aheadSerial = words.readerSerial;
  }
  char text[kIsoReadLineMax + 1];
  // A kind whose turns look at the block only after a line read (which clears it) leaves it
  // uncleared here: the record is over a kilobyte, and the look-ahead starts once a block.
  typename K::Block own;
  if constexpr (!LooksAtBlockOnlyAfterRead<K>()) ClearIsoBlock(own);
  for (int32_t lines = 0; RoomAhead<K>(ring, head) && lines < kIsoIdleLineBound; ++lines) {
    typename K::Block& ahead = AheadBlock<K>(ring, own);
    if (Stopped<K>(command)) return 0;
    // The first line reads the context just taken; a line may call, return or jump.
    if (lines > 0) {
      context = IsoLookAheadContext(command);
      state = IsoState(context);
    }
    if (state == nullptr || context->program == nullptr) return 1;
    ProgramRecord& file = *context->program;
    if (file.fileDescriptor <= 0) return 1;
    if (TakeInjected<K>(command, ahead)) {
      ahead.readSerial = words.aheadSerial;  // the line read last made it
      if (const int16_t queued = QueueAhead<K>(command, ahead, ring, head))
        return queued > 0 ? 1 : 0;
      continue;
    }
    if (K::RepeatSection(command, Slot::LookAhead, context, ahead)) {
      ahead.nFlag = 0;
      continue;
    }
    file.currentSourceLine += 1;
    const LineRead read = ReadLine<K>(command, file, ahead, text, 1, head);
    if (read == LineRead::Error) return 0;
    if (read == LineRead::End) {
      file.currentSourceLine -= 1;
      if (IsoState(context)->ownsFile != 0 && context->nestingLevel > 0) {
        BodyEnd(command, Slot::LookAhead, context);
        continue;
      }
      return 1;
    }
    ahead.readSerial = ++words.aheadSerial;
    if (IsM30Block(ahead)) {
      file.currentSourceLine -= 1;
      words.aheadSerial -= 1;
      ring->programEnd = 1;
      return 1;
    }
    if (K::FollowFlow(command, Slot::LookAhead, context, ahead, head, text)) continue;
    StampSource(ahead, file);
    // A line the reader has read already (its own block, when the reader has caught up with
    // the look-ahead); the same line read again later is a later pass over it (a subprogram
    // called again, a jump back), which the reader takes from the ring in turn.
    if (static_cast<int32_t>(ahead.readSerial - words.readerSerial) <= 0) continue;
    if (const int16_t queued = QueueAhead<K>(command, ahead, ring, head)) return queued > 0 ? 1 : 0;
  }
  return 1;
}

// A compensated element the tool cannot follow (faulty: the block or one ahead of it in the
// ring): the block moves nothing, the element's line is reported with the cause, and the run
// ends (the kind's Stopped answers from the head's compensationFailed). Always true.
// The path read ahead goes with it: nothing of it is left for a later run to take.
template <class K>
bool RefuseCompensatedBlock(CommandRecord* command, typename K::Block& block,
                            const typename K::Block& faulty, const char* cause, HeadArea& area,
                            typename K::Ring* ring) {
  const std::string detail =
      std::string(win32::FieldText(faulty.text, sizeof faulty.text)) + " (" + cause + ")";
  K::Report(command, MessageId::IsoLineParseError, detail.c_str());
  area.preparation.compensationFailed = 1;
  block.prepared.cutOutMark = 1;
  block.words.motionFlag = 0;
  for (int16_t& flag : block.axisFlag) flag = 0;
  while (ring != nullptr && ring->count > 0) K::Drop(ring);
  return true;
}

// The plane targets of a dropped block where the head stands (the end of the element before).
template <class Block>
void HoldPlaneTargets(Block& block, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return;
  for (int place = 0; place < 2; ++place) {
    const int slot = area->axisIndexMap[place] - 1;
    if (slot >= 0 && slot < kIsoBlockAxes)
      block.prepared.target[slot] = area->programmedPosition[slot];
  }
}

// At each take from the ring, the block delivered last final: at the first take of a run,
// whether that block, the run's start, ramps from its programmed start; then, while it did,
// the first block delivered after it that takes part (the element the start led into) is kept.
template <class Words, class Block>
void KeepStartElement(Words& words, const Block& delivered) {
  const IsoPreparedFields& p = delivered.prepared;
  const bool takesPart = &delivered == words.deliveredBlock && p.cutOutMark == 0 &&
                         p.compensationSide >= 1 && p.compensationSide <= 3 &&
                         p.approachElement == 0;
  if (words.startElementState == 0) {
    const bool ramp =
        takesPart &&
        std::bit_cast<uint64_t>(p.compensatedStart[0]) == std::bit_cast<uint64_t>(p.start[0]) &&
        std::bit_cast<uint64_t>(p.compensatedStart[1]) == std::bit_cast<uint64_t>(p.start[1]);
    words.startElementState = ramp ? 1 : 3;
  } else if (words.startElementState == 1 && takesPart) {
    words.startElement = delivered;
    words.startElementState = 2;
  }
}

template <class K>
int16_t ReadNextBlock(CommandRecord* command, typename K::Block& block, typename K::Ring* ring) {
  using Block = typename K::Block;
  const int16_t head = K::Head(command);
  auto* words = K::Words(head);
  if (words == nullptr || GetHeadArea(head) == nullptr) return 0;
  char text[kIsoReadLineMax + 1];
  bool delivered = false;
  for (int32_t lines = 0; !delivered; ++lines) {
    if (Stopped<K>(command)) return 0;
    ExecutionContext* context = IsoReadingContext(command);
    IsoContextState* state = IsoState(context);
    if (state == nullptr || context->program == nullptr) return 0;
    ProgramRecord& file = *context->program;
    if (lines >= kIsoIdleLineBound) {
      PassWait(command);
      return kIsoReaderLeftList;
    }
    file.currentSourceLine += 1;

    // A block read ahead comes from the ring.
    Block* oldest = nullptr;
    if (ring != nullptr && ring->count > 0) {
      if (words->insertedBlock != 0) {
        file.currentSourceLine -= 1;
        words->readerSerial -= 1;
        words->insertedBlock = 0;
      }
      // A stream's entries go by their element numbers; a file's by the line read, which a
      // line run twice (a loop, a subprogram called again) reads twice.
      const bool stream = file.fileDescriptor == win32::kNoProgramFile;
      if (K::Get(0, &oldest, ring) == 1 && IsSameProgram(*oldest, file) &&
          (stream ? oldest->lineNumber >= file.currentSourceLine
                  : oldest->readSerial == words->readerSerial + 1)) {
        file.currentSourceLine = oldest->lineNumber;
        words->readerSerial = oldest->readSerial;
        KeepStartElement(*words, block);
        CopyIsoRecord(block, *oldest);
        file.currentFileOffset = block.nextLineOffset;
        file.characterPosition = block.bytePosition;
        K::Drop(ring);
        // A corner or approach element the compensation put before its block shares the
        // block's line: the block comes next from the same line.
        Block* following = nullptr;
        if (K::Get(0, &following, ring) == 1 &&
            (stream ? following->lineNumber == block.lineNumber &&
                          following->sourceFile == block.sourceFile
                    : following->readSerial == block.readSerial)) {
          file.currentSourceLine -= 1;
          words->readerSerial -= 1;
        }
        SubtractGeneratedMarks(file, block);
        break;
      }
    }

    if (TakeInjected<K>(command, block)) {
      file.currentSourceLine -= 1;  // not a line of the file
    } else {
      if (K::RepeatSection(command, Slot::Reader, context, block)) {
        block.nFlag = 0;
        continue;
      }
      if (file.fileDescriptor == win32::kNoProgramFile) {
        const LineRead read = K::ReadElement(command, file, block, text, head);
        if (read == LineRead::Wait) return kIsoReaderLeftList;
        if (read != LineRead::Line) return 0;
      } else {
        if (file.fileDescriptor <= 0) return 0;
        const LineRead read = ReadLine<K>(command, file, block, text, 0, head);
        if (read == LineRead::Error) return 0;
        if (read == LineRead::End) {
          file.currentSourceLine -= 1;
          if (state->ownsFile != 0 && context->nestingLevel > 0) {
            BodyEnd(command, Slot::Reader, context);
            continue;
          }
          return 0;
        }
        block.readSerial = ++words->readerSerial;
      }
      if (K::FollowFlow(command, Slot::Reader, context, block, head, text)) continue;

      // An ordinary block.
      StampSource(block, file);
      // A kind that records blocks instead of running them takes it here.
      if constexpr (requires { K::Record(command, block); }) {
        if (K::Record(command, block)) continue;
      }
    }
    if (block.hasGeometry != 1) break;
    words->insertedBlock = 0;
    words->lastPrepared = nullptr;
    words->deliveredBlock = nullptr;
    const int16_t prepared = K::Prepare(block, head, ring, command);
    if (prepared == 2) continue;  // the kind's preparation took the block
    if (prepared <= 0 && block.prepared.cutOutMark == 1) {
      if (block.prepared.compensationSide == 99) continue;
      if (StripPlaneAxisFlags(block.axisFlag, head) == 0) continue;
    }
    if (words->deliveredBlock == nullptr) {
      words->deliveredBlock = &block;
      words->startElementState = 0;
    }
    delivered = true;
  }

  // A kind whose AfterBlock answers refused the block (reported): the run ends at once.
  if constexpr (std::is_same_v<decltype(K::AfterBlock(command, block, head, ring)), bool>) {
    if (K::AfterBlock(command, block, head, ring)) return 0;
  } else {
    K::AfterBlock(command, block, head, ring);
  }
  if (block.prepared.cutOutMark == 1) {
    // A dropped element with no other axis to move moves nothing: without its motion word,
    // for a motion code 0 alone would make it a rapid to the offset end the path never
    // reaches, into the part. One with another axis moves that axis alone: its plane targets
    // stay where the tool stands.
    if (block.prepared.compensationSide != 99) {
      if (StripPlaneAxisFlags(block.axisFlag, head) != 0) {
        HoldPlaneTargets(block, head);
      } else if (block.words.motionCode >= 0 && block.words.motionCode <= 3) {
        // The strip has cleared the plane's axis flags and found no other set.
        block.words.motionCode = 0;
        block.words.motionFlag = 0;
      }
    }
    return 1;
  }
  if (block.hasGeometry != 0 && block.prepared.compensationSide != 99 && words->request != 0 &&
      words->active == 0 && ring != nullptr && ring->programEnd == 0) {
    words->startBlock = &block;
    const int16_t read = LookAhead<K>(command, ring, head);
    // What the look-ahead joined the block to is known only now (the start of a run).
    if constexpr (requires { K::RefuseAhead(command, block, head, ring); }) {
      if (read == 1 && K::RefuseAhead(command, block, head, ring)) return 0;
    }
    if constexpr (requires { K::RefuseDelivered(command, block, head, ring); }) {
      if (read == 1 && K::RefuseDelivered(command, block, head, ring)) return 0;
    }
    // The delivered block became an approach line: its element follows from the ring.
    HeadPreparationState& preparation = GetHeadArea(head)->preparation;
    if (preparation.compensationReRead != 0) {
      preparation.compensationReRead = 0;
      if (ExecutionContext* reading = IsoReadingContext(command)) {
        if (reading->program != nullptr) reading->program->currentSourceLine -= 1;
      }
      words->readerSerial -= 1;
    }
    return read;
  }
  if constexpr (requires { K::RefuseDelivered(command, block, head, ring); }) {
    if (K::RefuseDelivered(command, block, head, ring)) return 0;
  }
  return 1;
}

}  // namespace iso_reader

#include "server/iso/cnc/cnc_block_reader.h"

#include <array>
#include <cmath>
#include <cstdint>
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
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_block_preparation.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/iso_block_reader_loop.h"
#include "server/iso/heads/head_notifications.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"

namespace {

using namespace iso_reader;

CncBlockPreparation g_defaultPreparation;

std::string ProgramFolderOf(const CommandRecord* command) {
  const HeadSettings* head = FindCncHead(command->cncChannel->configuredHead);
  if (head == nullptr) return "";
  return std::string(win32::FieldText(head->programFolder, sizeof head->programFolder));
}

bool FollowLabelOrJump(CommandRecord* command, Slot slot, ExecutionContext* context,
                       IsoBlock& block, int16_t head, const char* lineText);

// Labels, jumps, calls and returns of a parsed line. true: the line is done (read the
// next); false: it runs as an ordinary block. Inline in the reader loop: most lines define
// no label and neither end a body nor jump nor call, and take no call at all.
inline bool FollowFlow(CommandRecord* command, Slot slot, ExecutionContext* context,
                       IsoBlock& block, int16_t head, const char* lineText) {
  const auto kind = static_cast<IsoJumpKind>(block.jumpKind);
  if (block.labelDefined == 0 && kind != IsoJumpKind::BodyEnd && kind != IsoJumpKind::Call &&
      kind != IsoJumpKind::Jump) {
    return false;
  }
  return FollowLabelOrJump(command, slot, context, block, head, lineText);
}

// The CNC reader's own steps of the shared loop.
struct CncReaderKind {
  using Block = IsoBlock;
  using Ring = PreparedBlockRing;
  static CncLookAheadWords* Words(int16_t head) { return CncLookAhead(head); }
  static int16_t Head(const CommandRecord* command) {
    return command != nullptr && command->cncChannel != nullptr ? command->cncChannel->headNumber
                                                                : int16_t{-1};
  }
  static int16_t ReadLine(char* text, const ProgramRecord& file, int32_t offset, int32_t* next,
                          int32_t* length) {
    return ReadIsoLineCnc(text, file.fileDescriptor, offset, next, length);
  }
  // text: the loop's line buffer of kIsoReadLineMax + 1 bytes (ReadLine takes no other).
  static int16_t Parse(const char* text, Block& block, int16_t mode, int16_t head, CommandRecord*,
                       int length) {
    return SelectIsoParserCnc(text, block, mode, head, length, kIsoReadLineMax + 1);
  }
  static void Report(CommandRecord* command, MessageId id, const char* detail) {
    ReportIsoErrorCnc(command, id, detail);
  }
  static IsoLabelNode* FindSubprogram(ExecutionContext* context, const char* label, int16_t head,
                                      CommandRecord*) {
    return FindIsoSubprogramCnc(context, label, head);
  }
  static ExecutionContext* OpenFile(const char* path, const char* name) {
    return OpenIsoProgramContext(win32::kNoProgramFile, path, name);
  }
  static std::string ProgramFolder(const CommandRecord* command) {
    return ProgramFolderOf(command);
  }
  static ChannelSettings& Settings() { return CncChannelSettings(); }
  // The run ends at the next read.
  static void Stop(CommandRecord* command) {
    if (HeadArea* area = GetHeadArea(Head(command))) area->preparation.compensationFailed = 1;
  }
  static std::string ProgramExtension() {
    return std::string(win32::FieldText(CncChannelSettings().EstensioneNomeFileProgrammi,
                                        sizeof CncChannelSettings().EstensioneNomeFileProgrammi));
  }
  static std::string CallTarget(const Block& block) {
    return std::string(win32::FieldText(block.text2, sizeof block.text2));
  }
  // "LABEL,FILE".
  static bool SplitCallTarget(const std::string& target, std::string& label, std::string& file) {
    const size_t comma = target.find(',');
    if (comma == std::string::npos || comma + 1 >= target.size()) return false;
    label = target.substr(0, comma);
    file = target.substr(comma + 1);
    return true;
  }
  static void StartCall(IsoContextState&, const Block&) {}
  static bool FollowFlow(CommandRecord* command, Slot slot, ExecutionContext* context, Block& block,
                         int16_t head, const char* lineText) {
    return ::FollowFlow(command, slot, context, block, head, lineText);
  }
  // RepeatSection below never reads the block: the look-ahead leaves its block uncleared
  // until the line read clears it. A RepeatSection that reads it drops this.
  static constexpr bool kNoRepeatSections = true;
  static bool RepeatSection(CommandRecord*, Slot, ExecutionContext*, Block&) { return false; }
  // The look-ahead reads its lines into the ring's spare block, taken in without a copy.
  static constexpr bool kReadsAheadInPlace = true;
  // An element stream: never a sleep here (one quiet client would hold every channel); the
  // command waits on the element-wait list until the next element moves it back.
  static LineRead ReadElement(CommandRecord* command, ProgramRecord& file, Block& block, char* text,
                              int16_t head) {
    IsoElement element{};
    const int16_t next = ElementStreamCnc().NextIsoElement(command, element);
    if (next == kNoElementYet) {
      file.currentSourceLine -= 1;
      CommandPool.MoveCommand(command->owner, ElementWaitList, command);
      return LineRead::Wait;
    }
    if (next != 1) return LineRead::End;
    file.currentFileOffset += 1;
    file.characterPosition += 1;
    ClearIsoBlock(block);
    block.lineOffset = file.currentFileOffset - 1;
    block.nextLineOffset = file.currentFileOffset;
    block.bytePosition = file.characterPosition;
    if (ElementStreamCnc().ConvertIsoElement(element, block, head, command) == 0) {
      ReportIsoErrorCnc(command, MessageId::IsoLineParseError,
                        std::to_string(file.currentSourceLine).c_str());
      return LineRead::Error;
    }
    win32::CopyText(text, kIsoReadLineMax + 1, block.text);
    return LineRead::Line;
  }
  // A block whose geometry cannot run (a bad arc) moves nothing: its line is reported with the
  // cause and the run ends.
  static bool AfterBlock(CommandRecord* command, Block& block, int16_t head, Ring* ring) {
    HeadArea* area = GetHeadArea(head);
    if (block.prepared.refusal != 0 && area != nullptr) {
      return RefuseCompensatedBlock<CncReaderKind>(
          command, block, block, iso_preparation::IsoBlockRefusalText(block.prepared.refusal),
          *area, ring);
    }
    if (block.words.oFlag != 0 && block.words.oNumber != GetHeadArea(head)->activeOrigin) {
      PostPathEventCnc(command, &block);
    }
    if (ring != nullptr && ring->count == 0 && block.prepared.compensationSide < 2) return false;
    return RefuseArcTheToolCannotFollow(command, block, head, ring);
  }
  // A compensated arc the tool cannot follow, delivered or next in the ring: the block moves
  // nothing, the arc's line is reported and the run ends (Stopped at any later read).
  static bool RefuseAhead(CommandRecord* command, Block& block, int16_t head, Ring* ring) {
    return RefuseArcTheToolCannotFollow(command, block, head, ring);
  }
  static bool RefuseArcTheToolCannotFollow(CommandRecord* command, Block& block, int16_t head,
                                           Ring* ring) {
    const Block* faulty = UpcomingArcFault(block, ring, GetPreparedBlockCnc);
    HeadArea* area = GetHeadArea(head);
    if (faulty == nullptr || area == nullptr) return false;
    return RefuseCompensatedBlock<CncReaderKind>(command, block, *faulty, kToolLargerThanArc, *area,
                                                 ring);
  }
  // The block as it leaves the reader, its path final: a move that would cut into the run's
  // contour moves nothing, its line is reported and the run ends.
  static bool RefuseDelivered(CommandRecord* command, Block& block, int16_t head, Ring* ring) {
    HeadArea* area = GetHeadArea(head);
    if (area == nullptr || !PathCutsIntoContourCnc(block, head, ring)) return false;
    return RefuseCompensatedBlock<CncReaderKind>(command, block, block, kCutsIntoContour, *area,
                                                 ring);
  }
  static bool Stopped(CommandRecord* command) {
    const HeadArea* area = GetHeadArea(Head(command));
    return area != nullptr && area->preparation.compensationFailed != 0;
  }
  static int16_t Prepare(Block& block, int16_t head, Ring* ring, CommandRecord* command) {
    return BlockPreparationCnc().PrepareBlockCnc(block, head, ring, command);
  }
  static int16_t CheckLoop(Ring* ring, int32_t from, int16_t head, int32_t* first, int32_t* last) {
    return BlockPreparationCnc().CheckCompensationLoopCnc(ring, from, head, first, last);
  }
  static void CloseCompensation(Block& block, int16_t type, int16_t head) {
    BlockPreparationCnc().CloseCompensationCnc(block, type, head);
  }
  static int16_t Put(const Block& block, Ring* ring) { return PutPreparedBlockCnc(block, ring); }
  static int16_t Get(int32_t i, Block** entry, Ring* ring) {
    return GetPreparedBlockCnc(i, entry, ring);
  }
  static void Drop(Ring* ring) { DropPreparedBlock(ring); }
};

// FollowFlow of a line that defines a label, ends a body, jumps or calls (any other kind
// runs as an ordinary block).
bool FollowLabelOrJump(CommandRecord* command, Slot slot, ExecutionContext* context,
                       IsoBlock& block, int16_t head, const char* lineText) {
  const auto kind = static_cast<IsoJumpKind>(block.jumpKind);
  ProgramRecord& file = *context->program;
  IsoContextState* state = IsoState(context);
  const IsoPosition after = PositionOf(file);
  if (block.labelDefined != 0) {
    CacheIsoLabel(context, block.text2, after);
    return true;
  }
  if (kind == IsoJumpKind::BodyEnd) {
    BodyEnd(command, slot, context);
    return true;
  }
  state->returnPosition = after;
  const HeadArea* area = GetHeadArea(head);
  const bool call =
      kind == IsoJumpKind::Call &&
      (area->InterpreterMode == 1 || (context->nestingLevel > 0 && block.words.kFlag == 0));
  if (!call) {
    if (IsoLabelNode* node = FindIsoLabelCnc(context, block.text2, head)) {
      if (kind == IsoJumpKind::Jump || CountedJumpTaken(*node, block.words)) {
        MoveTo(file, node->after);
        state->loopStart = node->after;
      } else {
        MoveTo(file, after);
      }
      return true;
    }
    MoveTo(file, after);
  }
  return Call<CncReaderKind>(command, slot, context, block, head, lineText);
}

}  // namespace

int16_t CncBlockPreparation::PrepareBlockCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                                             CommandRecord* command) {
  return ::PrepareBlockCnc(block, head, ring, command);
}

int16_t CncBlockPreparation::CheckCompensationLoopCnc(PreparedBlockRing* ring, int32_t from,
                                                      int16_t head, int32_t* first, int32_t* last) {
  return CheckReaderLoopOf<CncCompensationFamily>(ring, from, head, first, last);
}

void CncBlockPreparation::CloseCompensationCnc(IsoBlock& block, int16_t type, int16_t head) {
  ::CloseCompensationCnc(block, head, type);
}

CncBlockPreparation* cnc_preparation_detail::g_preparation = &g_defaultPreparation;

void SetBlockPreparationCnc(CncBlockPreparation* preparation) {
  cnc_preparation_detail::g_preparation =
      preparation != nullptr ? preparation : &g_defaultPreparation;
}

int16_t StripPlaneAxisFlags(int16_t (&axisFlag)[kIsoBlockAxes], int16_t head) {
  static_assert(kIsoBlockAxes == 9);
  // The flags are read as words before the plane's are cleared, and cleared in those words too:
  // a word read over flags just cleared one by one would wait for those stores to land.
  uint64_t low = 0;   // slots 0-3
  uint64_t high = 0;  // slots 4-7
  std::memcpy(&low, &axisFlag[0], sizeof low);
  std::memcpy(&high, &axisFlag[4], sizeof high);
  int16_t last = axisFlag[8];
  if (const HeadArea* area = GetHeadArea(head)) {
    for (int place = 0; place < 2; ++place) {
      const int slot = area->axisIndexMap[place] - 1;
      if (slot < 0 || slot >= kIsoBlockAxes) continue;
      axisFlag[slot] = 0;
      const uint64_t lane = ~(uint64_t{0xFFFF} << (16 * (slot % 4)));
      if (slot < 4) {
        low &= lane;
      } else if (slot < 8) {
        high &= lane;
      } else {
        last = 0;
      }
    }
  }
  return (low | high | static_cast<uint16_t>(last)) != 0 ? int16_t{1} : int16_t{0};
}

int16_t StripPlaneAxesCnc(IsoBlock& block, int16_t head) {
  return StripPlaneAxisFlags(block.axisFlag, head);
}

int16_t ReadNextBlockCnc(CommandRecord* command, IsoBlock& block, PreparedBlockRing* ring) {
  return ReadNextBlock<CncReaderKind>(command, block, ring);
}

// Reading a lathe profile cycle: the G64 block's profile, the stock points up to G80.
//
// G64 Nfirst Nlast P.. (or R..) I.. K..: the label Nfirst is searched in the reading context
// (the rest of the file), the cycle's buffer and snapshot are made, and the lines from Nfirst
// up to the block numbered Nlast are parsed and prepared into the profile ring, each offset
// against the ones before it (labels, jumps and calls followed as the reader follows them);
// then the reading position goes back to the line after G64, the
// last element gets the lead-out and the ring becomes the profile elements (at most 50).
//
// Any fault leaves nothing of the cycle and ends the run: a missing start label (181), a line
// that does not parse (180), the end of the file before Nlast (181), a full profile ring
// (183), a call nested too deep, a 51st element or a 33rd stock point (182). The reading position
// is always the caller's again, at the G64 level.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_profile_collect.h"
#include "server/iso/lathe/lathe_profile_prepare.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/server_globals.h"

namespace {

// Lines of one profile: a file longer than this is no profile.
constexpr int32_t kMaxProfileLines = 1 << 20;

struct SavedPosition {
  int32_t line, offset, bytePosition, lastOffset, lastBytePosition, lastIndex;
};
SavedPosition Save(const ProgramRecord& f) {
  return {f.currentSourceLine, f.currentFileOffset,    f.characterPosition,
          f.lastLineOffset,    f.lastLineBytePosition, f.lastLineIndex};
}
void Restore(ProgramRecord& f, const SavedPosition& s) {
  f.currentSourceLine = s.line;
  f.currentFileOffset = s.offset;
  f.characterPosition = s.bytePosition;
  f.lastLineOffset = s.lastOffset;
  f.lastLineBytePosition = s.lastBytePosition;
  f.lastLineIndex = s.lastIndex;
}

int32_t Truncated(double v) { return iso_preparation::TruncateInt(v); }

// Nothing of the cycle stays; the run ends at the reader's next return.
int16_t Refuse(CommandRecord* command, int16_t head, MessageId id, const char* detail) {
  if (id == MessageId::ElementsLoadError) {
    LogStringResource(id);
  } else if (id != MessageId::CncBlocksLoadError) {  // logged: a full ring's 183, a deep call
    ReportIsoErrorTornio(command, id, detail);
  }
  FreeProfileCycleTornio(head);
  if (LatheReaderState* reader = LatheReader(head)) reader->failed = 1;
  return 0;
}

enum class ProfileRead { Complete, ParseError, FileEnd, RingFull, Reported };

bool ReaderFailed(int16_t head) {
  const LatheReaderState* reader = LatheReader(head);
  return reader != nullptr && reader->failed != 0;
}

// 8. The profile's lines into the ring, up to the block numbered end at the profile's own
// level (top): labels, jumps, counted jumps and calls are followed as the reader follows them,
// a called range ends at its last block and a called file at its end.
ProfileRead ReadProfileLines(CommandRecord* command, ExecutionContext* top, ProfileCycleBuffer& buf,
                             int32_t end, int16_t head, char* failedLine) {
  char text[kIsoReadLineMax + 1];
  IsoBlockTornio block{};
  ClearIsoBlock(block);
  for (int32_t lines = 0; lines < kMaxProfileLines; ++lines) {
    ExecutionContext* context = IsoReadingContext(command);
    if (context == nullptr || context->program == nullptr) return ProfileRead::FileEnd;
    // The range a line of the profile called ends with the block read last.
    if (context != top && CheckRepeatEndTornio(block, command)) {
      block.nFlag = 0;
      continue;
    }
    ProgramRecord& file = *context->program;
    file.currentSourceLine += 1;
    const int32_t start = file.currentFileOffset;
    int32_t next = 0;
    const int16_t read = ReadIsoLineTornio(text, file.fileDescriptor, start, &next);
    if (read == 0) {
      file.currentSourceLine -= 1;
      if (context != top && EndCalledFileTornio(command)) continue;
      return ProfileRead::FileEnd;
    }
    file.lastLineOffset = start;
    file.lastLineBytePosition = file.characterPosition;
    file.lastLineIndex = file.currentSourceLine - 1;
    file.currentFileOffset = next;
    file.characterPosition += static_cast<int32_t>(std::strlen(text)) + 1;
    ClearIsoBlock(block);
    block.lineOffset = start;
    block.nextLineOffset = next;
    block.bytePosition = file.characterPosition;
    char parsed[kIsoReadLineMax + 1];
    std::memcpy(parsed, text, sizeof parsed);
    if (read == kIsoLineTooLong || SelectIsoParserTornio(parsed, block, 0, head) == 0) {
      std::memcpy(failedLine, text, sizeof text);
      return ProfileRead::ParseError;
    }
    const bool followed = FollowProfileFlowTornio(command, block, text);
    if (ReaderFailed(head)) return ProfileRead::Reported;  // a call nested too deep
    if (followed) continue;
    win32::CopyText(block.programName, sizeof block.programName,
                    win32::FieldText(file.programName, sizeof file.programName));
    block.sourceFile = file.fileDescriptor;
    block.lineNumber = file.currentSourceLine;
    if (block.hasGeometry == 1) {
      (void)PrepareProfileBlockTornio(block, buf, command);
      bool full = false;
      (void)PutPreparedBlockTornio(block, buf.ring, &full);
      if (full || buf.ringFull != 0) return ProfileRead::RingFull;
    }
    if (context == top && block.prepared.cutOutMark == 0 && block.nFlag != 0 &&
        Truncated(block.nValue) == end) {
      return ProfileRead::Complete;
    }
  }
  return ProfileRead::FileEnd;
}

// Back at the profile's own level, whatever the reading called.
void ReturnTo(CommandRecord* command, const ExecutionContext* top) {
  for (ExecutionContext* at = IsoReadingContext(command);
       at != nullptr && at != top && at->caller != nullptr; at = IsoReadingContext(command)) {
    ReturnFromIsoSubprogramTornio(command);
  }
}

// 9. The lead-out on the newest element, then the ring's elements into the buffer.
bool TakeProfileElements(ProfileCycleBuffer& buf, CommandRecord* command) {
  LathePreparedBlockRing* ring = buf.ring;
  const int32_t held = ring->writeIndex - ring->readIndex;
  for (int32_t i = held - 1; i >= 0; --i) {
    IsoBlockTornio* entry = nullptr;
    if (!GetPreparedBlockTornio(i, &entry, ring) || entry->prepared.cutOutMark != 0) continue;
    const int16_t kind = entry->prepared.compensationSide;
    if (kind >= 1 && kind <= 3) (void)ApplyProfileLeadOutTornio(*entry, buf);
    break;
  }
  for (int32_t i = 0; i < held; ++i) {
    IsoBlockTornio* entry = nullptr;
    if (!GetPreparedBlockTornio(i, &entry, ring) || entry->prepared.cutOutMark != 0) continue;
    if (!AddProfileElementTornio(*entry, buf)) return false;
    PostProfileElementEventTornio(command, *entry, buf);
  }
  return true;
}

}  // namespace

int16_t ReadProfileBlocksTornio(IsoBlockTornio& g64, CommandRecord* command) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr) return 0;
  const int16_t head = channel->headNumber;
  ExecutionContext* context = IsoReadingContext(command);
  if (context == nullptr || context->program == nullptr || context->program->fileDescriptor <= 0) {
    return 1;
  }
  ProgramRecord& file = *context->program;
  const SavedPosition caller = Save(file);
  if (g64.nRangeFirstFlag == 0 || g64.nRangeSecondFlag == 0) {
    return Refuse(command, head, MessageId::IsoLineParseError, g64.text);
  }
  // 1. The start label, anywhere after the G64 block.
  char label[16];
  std::snprintf(label, sizeof label, "%d", static_cast<int>(Truncated(g64.nRangeFirst)));
  IsoLabelNode* node = FindIsoSubprogramTornio(context, label, head);
  Restore(file, caller);
  if (node == nullptr) return Refuse(command, head, MessageId::IsoCallNotFound, g64.text);

  // 3-7. The buffer, its depths and allowances, the snapshot, the profile ring.
  ProfileCycleBuffer* buf = StartProfileCycleTornio(g64, head);
  if (buf == nullptr) return 0;
  {
    win32::Guard guard(AllocatorLock());
    buf->ring = NewLathePreparedBlockRing();
  }

  file.currentSourceLine = node->after.lineNumber;
  file.currentFileOffset = node->after.offset;
  file.characterPosition = node->after.bytePosition;
  char failedLine[kIsoReadLineMax + 1] = {};
  const ProfileRead read =
      ReadProfileLines(command, context, *buf, Truncated(g64.nRangeSecond), head, failedLine);
  ReturnTo(command, context);
  Restore(file, caller);
  switch (read) {
    case ProfileRead::ParseError:
      return Refuse(command, head, MessageId::IsoLineParseError, failedLine);
    case ProfileRead::FileEnd:
      return Refuse(command, head, MessageId::IsoCallNotFound, g64.text);
    case ProfileRead::RingFull:
    case ProfileRead::Reported:
      return Refuse(command, head, MessageId::CncBlocksLoadError, nullptr);
    case ProfileRead::Complete:
      break;
  }
  if (!TakeProfileElements(*buf, command)) {
    return Refuse(command, head, MessageId::ElementsLoadError, nullptr);
  }
  {
    win32::Guard guard(AllocatorLock());
    FreePreparedBlockRing(buf->ring);
  }
  buf->ring = nullptr;
  return 0;
}

/*
 * Opens and closes drilling program files, picks how a drilling line becomes a block, and searches
 * the command lists for a process's channel. The state chosen on opening, text or library, is what
 * closing later uses to pick the matching release call. Parser selection depends on the head's
 * InterpreterMode, while the single-instruction entry goes straight to the line parser. The
 * process search applies one binding test to the commands it walks through.
 */
#include "server/iso/drill_block_reader.h"

#include <cstring>

#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_block_reader.h"
#include "server/iso/iso_line_parser_foratrice.h"
#include "server/iso/iso_program_context.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

ExecutionContext* OpenIsoProgramForatrice(int32_t handle, const char* path, const char* name,
                                          int32_t offset) {
  // The sign of the offset picks the state: -1 opens in library state with no position to set,
  // while 0 opens a text program at its beginning.
  if (offset < 0) {
    return OpenIsoProgramContextIn(IsoFileList::Drill, kIsoDrillLibraryState, handle, path, name);
  }
  ExecutionContext* context =
      OpenIsoProgramContextIn(IsoFileList::Drill, kIsoDrillTextState, handle, path, name);
  if (context != nullptr) {
    // Both positions begin equal, so an offset of 500 is stored as the start and as the current
    // place.
    context->program->startOffset = offset;
    context->program->currentFileOffset = offset;
  }
  return context;
}

void CloseIsoProgramFileForatrice(ProgramRecord* file) {
  if (file == nullptr) return;
  // An entry with sharesHandle set does not close the descriptor; it just forgets it below.
  if (file->state == kIsoDrillTextState && file->fileDescriptor > 0 && file->sharesHandle == 0) {
    win32::CloseProgramFile(file->fileDescriptor);
  } else if (file->state == kIsoDrillLibraryState && file->fileDescriptor > 0 &&
             file->sharesHandle == 0) {
    CloseDrillInstructionFile(file->fileDescriptor);
  }
  // Zeroing the descriptor makes a second call release nothing, since both branches need one above
  // 0.
  file->fileDescriptor = 0;
}

int16_t SynthesizeDrillBlock(char* /*line*/, IsoBlockForatrice& /*block*/, int16_t /*parseMode*/,
                             int16_t /*head*/, CommandRecord* /*command*/) {
  return 0;
}

int16_t SelectIsoParserForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                                 int16_t head, CommandRecord* command) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || line == nullptr) return 0;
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
  for (CommandList* list : {DrillChannelList, DrillChildWaitList, HeldCommandList, TimedWaitList,
                            EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    if (list == nullptr) continue;
    // Positions count from 1 and the first null marks the end of the list, so the walk needs no
    // length.
    for (int32_t position = 1;; ++position) {
      const CommandRecord* command = CommandPool.ListGetAt(list, position);
      if (command == nullptr) break;
      if (ChannelBelongsToProcessForatrice(command, processNumber) != 0) return 1;
    }
  }
  return 0;
}

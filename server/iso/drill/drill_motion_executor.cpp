/*
 * Binds the drilling channel to the block motion routine in ExecuteHeadMotionBlock. A constant
 * table of member pointers, flags and small adapters carries all that is specific to drilling;
 * ExecuteMotionBlockForatrice passes it in with the element and the channel command. The adapters
 * pick the drilling part out of the block buffer and forward to the drilling functions. A refusal
 * handed to the table's adapter ends in ReportHeadErrorForatrice, which logs it and marks the
 * command.
 */
#include "server/iso/drill/drill_motion_executor.h"

#include <string>

#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"

namespace {

constexpr size_t kHeadErrorMax = 320;

int16_t QueueDrill(CommandRecord* channel, CommandRecord* waiting, IsoBlockBuffer* block,
                   const MotionElement* element, int16_t tag) {
  return QueueMotionBlockForatrice(channel, waiting, &block->drill, element, tag);
}
int16_t* DrillRingMark(IsoBlockBuffer* block) { return &block->drill.motionRingMark; }
int32_t DrillLine(const IsoBlockBuffer* block) { return block->drill.lineNumber; }
void RefuseDrill(CommandRecord* channel, int16_t status) {
  ReportHeadErrorForatrice(channel, MessageId::MotionRequestError, status);
}
// Any mode other than 1 selects the mode 2 program; no value is rejected here.
int16_t RunDrillMotionProgram(CommandRecord* channel, int16_t mode, MotionElement* element,
                              int16_t firstGroup) {
  return mode == 1 ? RunMotionProgramMode1Foratrice(channel, element, firstGroup)
                   : RunMotionProgramMode2Foratrice(channel, element, firstGroup);
}

// Filled by position, so the entries must follow the field order of HeadMotionKind; swapping the
// two closing flags would still compile.
const HeadMotionKind kDrillKind{&CommandRecord::drillChannel,
                                &DrillChildWaitList,
                                QueueDrill,
                                DrillRingMark,
                                DrillLine,
                                RefuseDrill,
                                DrillChannelSettings,
                                EndMotionRingForatrice,
                                &CommandRecord::drillQueuedMotion,
                                RunDrillMotionProgram,
                                true,
                                true};

}  // namespace

void ReportHeadErrorForatrice(CommandRecord* command, MessageId text, int code) {
  std::string report = code == kStatusOvertravel ? MessageText(MessageId::AxisOvertravel)
                                                 : MessageText(text) + std::to_string(code);
  // Null for a null command too, so the later test of channel alone also protects the write to
  // command.
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  if (channel != nullptr) {
    const ExecutionContext* context = IsoReadingContext(command);
    const ProgramRecord* program = context != nullptr ? context->program : nullptr;
    // A program record whose file is not open adds no name to the report.
    if (program != nullptr && program->fileDescriptor != win32::kNoProgramFile) {
      report += '\r';
      report += MessageText(MessageId::PartProgramLabel);
      report += win32::FieldText(program->programName, sizeof program->programName);
    }
    if (channel->currentBlock != nullptr) {
      const IsoBlockForatrice& block = channel->currentBlock->drill;
      report += '\r';
      report += MessageText(MessageId::CodeLabel);
      report += win32::FieldText(block.text, sizeof block.text);
    }
  }
  // The block text is appended last and so is lost first: a report of 350 characters drops its
  // final 30.
  if (report.size() > kHeadErrorMax) report.resize(kHeadErrorMax);
  // The same value whatever code was passed; the code itself survives only in the logged text.
  if (channel != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(report, -5);
}

const HeadMotionKind& DrillMotionKind() { return kDrillKind; }

int16_t ExecuteMotionBlockForatrice(MotionElement* element, CommandRecord* channel) {
  return ExecuteHeadMotionBlock(kDrillKind, element, channel);
}

/*
 * Composes one event-log text about a failed request of a drilling head and logs it. The text
 * grows from the message to the program name and then the current block, the later parts being
 * added when the command has a drilling channel that can supply them.
 */
#include "server/iso/drill_motion_executor.h"

#include <string>

#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/executive/channel_records.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_program_context.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"

namespace {

constexpr size_t kHeadErrorMax = 320;
constexpr int kOvertravelStatus = 19;

}  // namespace

void ReportHeadErrorForatrice(CommandRecord* command, MessageId text, int code) {
  // Overtravel replaces the caller's message and carries no number; code 7 would give that message
  // followed directly by 7.
  std::string report = code == kOvertravelStatus ? MessageText(MessageId::AxisOvertravel)
                                                 : MessageText(text) + std::to_string(code);
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  if (channel != nullptr) {
    const ExecutionContext* context = IsoReadingContext(command);
    const ProgramRecord* program = context != nullptr ? context->program : nullptr;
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
  // The cut comes last, so an overlong report loses its tail and keeps the message at the front.
  if (report.size() > kHeadErrorMax) report.resize(kHeadErrorMax);
  LogEvent(report, -5);
}

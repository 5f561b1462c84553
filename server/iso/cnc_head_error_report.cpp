/*
 * Composes the log texts for head and block errors of CNC and drill channels and writes them to
 * the event log at one common severity. Each report function picks a headline, lets ComposeReport
 * append where the channel stood, and logs the result. The two head reports also set errorWord on
 * the command; the block step and bad instruction reports leave it alone.
 */
#include "server/iso/cnc_head_error_report.h"

#include <cstddef>
#include <string>

#include "platform/win32/text.h"
#include "server/executive/channel_records.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_program_context.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"

namespace {

constexpr size_t kReportMax = 319;
constexpr size_t kHeadlineMax = 256;
constexpr size_t kLabelMax = 64;

constexpr int16_t kCncHeadSeverity = -3;

// The headline, then where the channel stood: the program it reads and the block in
// execution. The block gives way first when the text would not fit.
std::string ComposeReport(const CommandRecord* command, std::string headline,
                          IsoChannelRecord* CommandRecord::*record = &CommandRecord::cncChannel) {
  std::string text = std::move(headline);
  // Without a command or a channel record there is no position to tell, so the headline goes out
  // alone.
  if (command == nullptr || command->*record == nullptr) return text;
  const ExecutionContext* context = IsoReadingContext(command);
  if (context != nullptr && context->program != nullptr && context->program->fileDescriptor != -1) {
    text.push_back('\r');
    text += MessageText(MessageId::PartProgramLabel, kLabelMax);
    text += win32::FieldText(context->program->programName, sizeof context->program->programName);
  }
  // Every kind's block begins with its text.
  static_assert(offsetof(IsoBlock, text) == 0 && offsetof(IsoBlockForatrice, text) == 0 &&
                sizeof(IsoBlock::text) == sizeof(IsoBlockForatrice::text));
  // Reading through the cnc member serves drill channels too, because the assertion above holds
  // both text fields to the same place and size.
  const IsoBlockBuffer* block = (command->*record)->currentBlock;
  if (block != nullptr) {
    text.push_back('\r');
    text += MessageText(MessageId::CodeLabel, kLabelMax);
    text += win32::FieldText(block->cnc.text, sizeof block->cnc.text);
  }
  // A headline of the full 256 characters leaves 63 for the program and block lines together.
  if (text.size() > kReportMax) text.resize(kReportMax);
  return text;
}

}  // namespace

// An overtravel status replaces the message of id altogether; any other code is appended to that
// message in decimal. errorWord is set only on a command that has a CNC channel, while the log
// entry is written in every case.
void ReportHeadErrorCnc(CommandRecord* command, MessageId id, int32_t code) {
  std::string headline = code == kStatusOvertravel
                             ? MessageText(MessageId::AxisOvertravel, kHeadlineMax)
                             : MessageText(id, kHeadlineMax) + std::to_string(code);
  const std::string text = ComposeReport(command, std::move(headline));
  if (command != nullptr && command->cncChannel != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kCncHeadSeverity);
}

void ReportBlockStepErrorCnc(CommandRecord* command) {
  LogEvent(ComposeReport(command, MessageText(MessageId::CncExecutionError, kHeadlineMax)),
           kCncHeadSeverity);
}

void ReportBlockStepErrorForatrice(CommandRecord* command) {
  // The drill channel's record sits in another member of the command; with the default member
  // pointer the report would look at cncChannel instead.
  LogEvent(ComposeReport(command, MessageText(MessageId::CncExecutionError, kHeadlineMax),
                         &CommandRecord::drillChannel),
           kCncHeadSeverity);
}

// Marks the command as ReportHeadErrorCnc does, for messages that have no status code to append.
void ReportHeadMessageCnc(CommandRecord* command, MessageId id) {
  const std::string text = ComposeReport(command, MessageText(id, kHeadlineMax));
  if (command != nullptr && command->cncChannel != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kCncHeadSeverity);
}

void ReportBadInstructionCnc(CommandRecord* command) {
  LogEvent(ComposeReport(command, MessageText(MessageId::BadInstruction, kHeadlineMax)),
           kCncHeadSeverity);
}

/*
 * Builds the text of a channel error from a headline, the open program's name and the block in
 * execution, and logs it under the severity of the head's family. The CNC, drilling and lathe
 * reporters differ in the channel record they take from the command and in the block text they
 * read. Most also set the command's errorWord, but only when that channel record exists. A null
 * command is accepted throughout and yields the headline alone.
 */
#include "server/iso/heads/cnc_head_error_report.h"

#include <string>

#include "platform/win32/text.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"

namespace {

constexpr size_t kReportMax = 319;
constexpr size_t kHeadlineMax = 256;
constexpr size_t kLabelMax = 64;

constexpr int16_t kCncHeadSeverity = -3;
constexpr int16_t kLatheHeadSeverity = -4;

// The headline, then where the channel stood: the program it reads and the block in
// execution (text of the record's block buffer). The block gives way first when the text
// would not fit.
std::string ComposeReport(const CommandRecord* command, const IsoChannelRecord* record,
                          const char* (*blockText)(const IsoBlockBuffer&), std::string headline) {
  std::string text = std::move(headline);
  // Without a channel record there is no position to tell, so the headline goes out alone. This
  // also covers callers that turned a null command into a null record.
  if (command == nullptr || record == nullptr) return text;
  const ExecutionContext* context = IsoReadingContext(command);
  // A descriptor of -1 means no program file is open, and the program part is then left out.
  if (context != nullptr && context->program != nullptr && context->program->fileDescriptor != -1) {
    text.push_back('\r');
    text += MessageText(MessageId::PartProgramLabel, kLabelMax);
    text += win32::FieldText(context->program->programName, sizeof context->program->programName);
  }
  if (record->currentBlock != nullptr) {
    text.push_back('\r');
    text += MessageText(MessageId::CodeLabel, kLabelMax);
    text += win32::FieldText(blockText(*record->currentBlock), kIsoLineChars);
  }
  // The cut takes the tail, which is why the block is appended last. With a 250-character headline
  // and 40 characters of program part, 29 are left for the block's separator, label and text.
  if (text.size() > kReportMax) text.resize(kReportMax);
  return text;
}

// These selectors let one composer read the block through the view of the family that filled it.
const char* CncText(const IsoBlockBuffer& block) { return block.cnc.text; }
const char* DrillText(const IsoBlockBuffer& block) { return block.drill.text; }
const char* LatheText(const IsoBlockBuffer& block) { return block.lathe.text; }

// Shorthand for the CNC family; a null command becomes a null record here, before anything
// dereferences it.
std::string ComposeReport(const CommandRecord* command, std::string headline) {
  return ComposeReport(command, command != nullptr ? command->cncChannel : nullptr, CncText,
                       std::move(headline));
}

// Overtravel replaces both the caller's message and the number. Any other code is appended in
// decimal directly after the message, so a separator has to come from the message text itself.
std::string Headline(MessageId id, int32_t code) {
  return code == kStatusOvertravel ? MessageText(MessageId::AxisOvertravel, kHeadlineMax)
                                   : MessageText(id, kHeadlineMax) + std::to_string(code);
}

}  // namespace

void ReportHeadErrorCnc(CommandRecord* command, MessageId id, int32_t code) {
  const std::string text = ComposeReport(command, Headline(id, code));
  if (command != nullptr && command->cncChannel != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kCncHeadSeverity);
}

namespace {

// The channel's completion tells its client that the program ended on an error.
void MarkChannelFailed(CommandRecord* command, const IsoChannelRecord* record) {
  // A non-null record implies a non-null command, because callers derive the record from the
  // command. That makes this one test enough.
  if (record != nullptr) command->errorWord = kHeadErrorReported;
}

}  // namespace

void ReportBlockStepErrorCnc(CommandRecord* command) {
  LogEvent(ComposeReport(command, MessageText(MessageId::CncExecutionError, kHeadlineMax)),
           kCncHeadSeverity);
  // The channel is read from the command in this call, so the command needs its own null test,
  // unlike in the drilling and lathe versions.
  if (command != nullptr) MarkChannelFailed(command, command->cncChannel);
}

void ReportBlockStepErrorForatrice(CommandRecord* command) {
  IsoChannelRecord* record = command != nullptr ? command->drillChannel : nullptr;
  LogEvent(ComposeReport(command, record, DrillText,
                         MessageText(MessageId::CncExecutionError, kHeadlineMax)),
           kCncHeadSeverity);
  MarkChannelFailed(command, record);
}

void ReportBlockStepErrorTornio(CommandRecord* command) {
  IsoChannelRecord* record = command != nullptr ? command->latheChannel : nullptr;
  LogEvent(ComposeReport(command, record, LatheText,
                         MessageText(MessageId::CncExecutionError, kHeadlineMax)),
           kLatheHeadSeverity);
  MarkChannelFailed(command, record);
}

void ReportHeadMessageCnc(CommandRecord* command, MessageId id) {
  const std::string text = ComposeReport(command, MessageText(id, kHeadlineMax));
  if (command != nullptr && command->cncChannel != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kCncHeadSeverity);
}

// Only logs: errorWord keeps its value, so this call alone does not mark the program as ended on
// an error.
void ReportBadInstructionCnc(CommandRecord* command) {
  LogEvent(ComposeReport(command, MessageText(MessageId::BadInstruction, kHeadlineMax)),
           kCncHeadSeverity);
}

void ReportHeadErrorTornio(CommandRecord* command, MessageId id, int32_t code) {
  IsoChannelRecord* record = command != nullptr ? command->latheChannel : nullptr;
  const std::string text = ComposeReport(command, record, LatheText, Headline(id, code));
  // Set only for a command that has a lathe channel; otherwise the message is logged and the
  // command left as it was.
  if (record != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kLatheHeadSeverity);
}

void ReportHeadMessageTornio(CommandRecord* command, MessageId id) {
  IsoChannelRecord* record = command != nullptr ? command->latheChannel : nullptr;
  const std::string text = ComposeReport(command, record, LatheText, MessageText(id, kHeadlineMax));
  if (record != nullptr) command->errorWord = kHeadErrorReported;
  LogEvent(text, kLatheHeadSeverity);
}

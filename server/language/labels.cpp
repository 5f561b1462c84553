/*
 * Finds labels and section headers in a part program and keeps them in lists on the execution
 * context, so that later searches can use the list instead of the lines. A label jump scans
 * forward and ends at the next section header, while a section search goes on to the end of the
 * program. Scan marks in the context tell how far each list reaches. The returns from a subprogram
 * or an ended task also live here and copy by-reference locals back to the caller or starter.
 */
#include "server/language/labels.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "server/executive/language_runtime.h"
#include "server/language/program_store.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kSeverity = -2;

// References to one set of list fields in a context, so the same code serves labels and sections
// and changes the context itself, even though Cache is passed by value.
struct Cache {
  LabelCacheNode*& first;
  LabelCacheNode*& last;
  int32_t& scan;
};

Cache LabelsOf(ExecutionContext& c) { return {c.firstLabel, c.lastLabel, c.labelScan}; }
Cache SectionsOf(ExecutionContext& c) { return {c.firstSection, c.lastSection, c.sectionScan}; }

const LabelCacheNode* FindIn(const LabelCacheNode* node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (std::strncmp(node->name, name, sizeof node->name) == 0) return node;
  }
  return nullptr;
}

int RegisterIn(Cache cache, const char* name, int32_t index) {
  // A line at or before the scan mark was handled earlier, so it counts as success. This lets a
  // scan pass over known lines again without taking them for duplicates.
  if (name == nullptr || index <= cache.scan) return 1;
  // A duplicate leaves the mark where it was, so the name is not taken as scanned.
  if (FindIn(cache.first, name) != nullptr) return 0;
  LabelCacheNode* node = nullptr;
  {
    // The allocator lock covers only the allocation; the node is linked after it is released.
    win32::Guard guard(AllocatorLock());
    node = static_cast<LabelCacheNode*>(AllocateBlock(sizeof(LabelCacheNode)));
  }
  std::strncpy(node->name, name, sizeof node->name - 1);
  node->index = index;
  if (cache.last != nullptr) {
    cache.last->next = node;
  } else {
    cache.first = node;
  }
  cache.last = node;
  cache.scan = index;
  return 1;
}

void Report(MessageId id, const char* name, const ExecutionContext* at) {
  std::string text = MessageText(id);
  text += name;
  AppendTaskLocation(text, at);
  LogEvent(text, kSeverity);
}

const GpInstruction* InstructionAt(const ExecutionContext& context, int32_t index) {
  const GpLineRecord* line = GpLinePool.GetLineAt(context.program->lineIndex, index);
  // Null comes back past the last line and also for a line without an instruction; the scans take
  // either as the end.
  return line != nullptr ? line->instruction : nullptr;
}

bool IsHeader(const GpInstruction& instruction) {
  return instruction.familyCode == kSectionFamilyCode && instruction.code == kSectionHeaderCode;
}

// Must hold before InstructionAt is called, which follows the program pointer unchecked.
bool HasProgram(const ExecutionContext* context) {
  return context != nullptr && context->program != nullptr &&
         context->program->lineIndex != nullptr;
}

// The section scan of FindSubprogram(AfterLabels); false when a duplicate stopped it.
bool ScanSections(ExecutionContext* reporter, ExecutionContext& context, bool withLabels) {
  if (context.sectionScan == kScanComplete) return true;
  // Labels are collected along the way only if their scan is not behind the section scan. With
  // labels at 10 and sections at 40, the lines between would be passed over and their labels lost.
  bool labels =
      withLabels && context.labelScan != kScanComplete && context.labelScan >= context.sectionScan;
  for (int32_t p = std::max(context.sectionScan, context.programCounter) + 1;; ++p) {
    const GpInstruction* instruction = InstructionAt(context, p);
    if (instruction == nullptr) break;
    if (instruction->label[0] == '\0') continue;
    if (IsHeader(*instruction)) {
      // The first header ends this section's labels; the loop goes on for the remaining headers
      // only.
      if (labels) context.labelScan = kScanComplete;
      labels = false;
      if (RegisterSubprogram(&context, instruction->label, p) == 0) {
        Report(MessageId::DuplicatePartProgram, instruction->label, reporter);
        return false;
      }
    } else if (labels && RegisterLabel(&context, instruction->label, p) == 0) {
      Report(MessageId::DuplicateLabel, instruction->label, reporter);
      return false;
    }
  }
  // Reached only without a duplicate, so a stopped scan stays open and a finished one is not
  // repeated.
  context.sectionScan = kScanComplete;
  return true;
}

const LabelCacheNode* FindSection(ExecutionContext* reporter, ExecutionContext* context,
                                  const char* name, bool withLabels) {
  if (!HasProgram(context) || name == nullptr) return nullptr;
  // The duplicate has already been reported, so no second message says that the section was not
  // found.
  if (!ScanSections(reporter, *context, withLabels)) return nullptr;
  if (const LabelCacheNode* node = FindIn(context->firstSection, name)) return node;
  Report(MessageId::PartProgramNotFound, name, reporter);
  return nullptr;
}

}  // namespace

void CopyByReference(const ExecutionContext& from, ExecutionContext& to) {
  if (from.localKind == nullptr || from.callerLocalIndex == nullptr || to.locals == nullptr) return;
  for (int16_t i = 0; i < from.localCount; ++i) {
    if (from.localKind[i] != 'L') continue;
    // The caller's indexes count from 1: a by-reference local with index 3 goes to to.locals[2].
    // An index outside the target's locals is skipped.
    const int16_t target = from.callerLocalIndex[i];
    if (target >= 1 && target <= to.localCount) to.locals[target - 1] = from.locals[i];
  }
}

int RegisterLabel(ExecutionContext* context, const char* name, int32_t index) {
  return context == nullptr ? 1 : RegisterIn(LabelsOf(*context), name, index);
}

int RegisterSubprogram(ExecutionContext* context, const char* name, int32_t index) {
  return context == nullptr ? 1 : RegisterIn(SectionsOf(*context), name, index);
}

// Returns 0 when the label is not found, 1 when jumped and 2 on a duplicate. The program counter
// changes only on a jump.
int16_t JumpToLabel(ExecutionContext* context, const char* name) {
  if (!HasProgram(context) || name == nullptr) return 0;
  if (context->labelScan != kScanComplete) {
    for (int32_t p = std::max(context->labelScan, context->programCounter) + 1;; ++p) {
      const GpInstruction* instruction = InstructionAt(*context, p);
      if (instruction == nullptr) break;
      if (instruction->label[0] == '\0') {
        // Lines without a label move the mark too, so the scan does not start over from the last
        // label.
        context->labelScan = std::max(context->labelScan, p);
        continue;
      }
      // Labels beyond the next header belong to another section, so the scan ends there; the
      // header is kept for later section searches.
      if (IsHeader(*instruction)) {
        (void)RegisterSubprogram(context, instruction->label, p);
        break;
      }
      if (RegisterLabel(context, instruction->label, p) == 0) {
        Report(MessageId::DuplicateLabel, instruction->label, context);
        return 2;
      }
    }
    context->labelScan = kScanComplete;
  }
  const LabelCacheNode* node = FindIn(context->firstLabel, name);
  if (node == nullptr) return 0;
  context->programCounter = node->index;
  // The step goes back to 0 so that the target line is not entered partway through.
  context->step = 0;
  return 1;
}

int16_t JumpTaskToLabel(CommandRecord& command, const char* name) {
  if (command.programContext == nullptr) return ResultCode(InstructionResult::NoContext);
  const int16_t jumped = JumpToLabel(command.programContext, name);
  if (jumped == kLabelJumped) return ResultCode(InstructionResult::Done);
  // JumpToLabel has already logged the duplicate, hence a result of its own.
  if (jumped == kLabelDuplicated) return ResultCode(InstructionResult::NotLogged);
  return ResultCode(InstructionResult::LabelNotFound);
}

const LabelCacheNode* FindSubprogram(ExecutionContext* reporter, ExecutionContext* context,
                                     const char* name) {
  // The reporter can be another context than the one searched; its location goes into the message.
  // Labels are not collected here.
  return FindSection(reporter, context, name, false);
}

const LabelCacheNode* FindSubprogramAfterLabels(ExecutionContext* context, const char* name) {
  return FindSection(context, context, name, true);
}

void CopySectionCache(const ExecutionContext& from, ExecutionContext& to) {
  for (const LabelCacheNode* node = from.firstSection; node != nullptr; node = node->next) {
    (void)RegisterSubprogram(&to, node->name, node->index);
  }
  // The mark must be raised after the copying: entries at or below it are ignored, so raising it
  // first would drop them all.
  to.sectionScan = std::max(to.sectionScan, from.sectionScan);
}

void ReturnFromGpSubprogram(CommandRecord* command) {
  if (command == nullptr || command->programContext == nullptr) return;
  ExecutionContext* callee = command->programContext;
  ExecutionContext* caller = callee->caller;
  command->programContext = caller;
  // Without a caller the task has no program left, so its instruction is cleared along with the
  // context.
  if (caller == nullptr) {
    FreeExecutionContext(callee);
    command->instruction = nullptr;
    return;
  }
  // The values have to be copied while the callee still exists, before it is freed below.
  CopyByReference(*callee, *caller);
  // Same program or not, the callee goes alone; freeing it clears the starter links that
  // name it, so a task it started never hands its locals back into freed memory.
  callee->caller = nullptr;
  callee->next = nullptr;
  FreeExecutionContext(callee);
}

void ReturnParametersToStarter(CommandRecord* command) {
  if (command == nullptr || command->programContext == nullptr) return;
  ExecutionContext& context = *command->programContext;
  ExecutionContext* starter = context.starter;
  // The values go back only if the setting asks for it and the starter's program is still in the
  // store.
  if (Settings().ReturnLocalFromEndTask != 0 && starter != nullptr && starter->program != nullptr &&
      StoredProgramCount(starter->program->name) > 0) {
    CopyByReference(context, *starter);
  }
  // The link is cleared whether or not anything was copied, so a second call hands nothing back.
  context.starter = nullptr;
}

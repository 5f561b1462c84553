#pragma once
// Labels, sections and returns of the automation language.
//
// Names resolve lazily: each context caches the labels and section headers it has met and
// scans its program forward only for a name it has not cached, at most once per kind of
// name. Labels are local to the section the context runs in (a label scan stops at the next
// header); sections are global to the file. Duplicates are reported when met (152, 153) and
// a missing section when looked up (158), each with the location of the context at pc.
//
// Callers hold ExecutiveLock.
#include <cstdint>

#include "server/records/execution_context.h"

struct CommandRecord;

// The 'L' locals of from copied into the locals of to that their caller indexes name (those
// within to's count).
void CopyByReference(const ExecutionContext& from, ExecutionContext& to);

// 1 registered (or the index is not beyond the cache's scan position), 0 a duplicate.
int RegisterLabel(ExecutionContext* context, const char* name, int32_t index);
int RegisterSubprogram(ExecutionContext* context, const char* name, int32_t index);
// 1 jumped (pc at the label, step 0), 0 not found, 2 a duplicate met by the scan (logged).
int16_t JumpToLabel(ExecutionContext* context, const char* name);
// The task's jump as an instruction result: 0 jumped, -101 not found, -116 a duplicate,
// -8888 without context.
int16_t JumpTaskToLabel(CommandRecord& command, const char* name);
// The section's node, or null (a duplicate header or the missing name logged with
// reporter's location).
const LabelCacheNode* FindSubprogram(ExecutionContext* reporter, ExecutionContext* context,
                                     const char* name);
// As FindSubprogram, registering the current section's labels on the way while the label
// scan is not complete and not behind the section scan.
const LabelCacheNode* FindSubprogramAfterLabels(ExecutionContext* context, const char* name);
// The sections that from has met, registered in to (a context sharing from's program).
void CopySectionCache(const ExecutionContext& from, ExecutionContext& to);
// The task's subprogram returns: by-reference locals copied back, the callee freed, the
// caller becomes the command's context (none: the command is left without context).
void ReturnFromGpSubprogram(CommandRecord* command);
// At the end of a task: by-reference locals to the starter (when ReturnLocalFromEndTask is
// on and the starter's program is still stored), then the starter link cleared.
void ReturnParametersToStarter(CommandRecord* command);

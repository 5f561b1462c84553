#pragma once
// What the executive reads of the languages' program store and run state: the program
// record of the program pools, the line index of a compiled program, one instruction and
// one program activation. The languages own the meaning of these records and add their
// own fields; the executive uses only the fields below.
#include <cstdint>

#include "server/records/list_header_pool.h"

// One compiled instruction of the automation language; owned by its line-index node and
// released with it (ReleaseBlock). Zeroed when made; every text is zero-terminated.
struct GpInstruction {
  char mnemonic[24];       // upper case, blank-filled to three characters; at most 23
  char argumentText[196];  // what follows the mnemonic; at most 194 characters
  char label[32];          // the line's label or a section's name; empty when none
  uint32_t familyCode;     // packed letters; 0 unknown; kSectionFamilyCode header or empty
  uint32_t code;           // instruction code; kSectionHeaderCode marks a section header
  char sourceText[256];    // the program line as read
};
static_assert(sizeof(GpInstruction) == 516);

// Family and code of a section header; the family (and code) of an empty instruction ('-').
constexpr uint32_t kSectionFamilyCode = 0xFF000000u;
constexpr uint32_t kEmptyInstructionCode = 0xFF000000u;
constexpr uint32_t kSectionHeaderCode = 0xFF00000Fu;

// One compiled PLC instruction; the PLC language defines it.
struct PlcInstruction;

// Program record of the program pools: an entry of the automation program store or the PLC
// program list (a CompiledProgram), or an ISO program-file record of a head kind's list.
struct ProgramRecord : ListNode {
  char name[260];             // upper-case file path, zero-terminated
  char displayName[64];       // name shown to the operator
  ListHeader* lineIndex;      // the program's list in its LinePool (null until compiled)
  int32_t lineCount;          // lines of the line index
  int32_t instructionCount;   // compiled instructions
  int32_t currentFileOffset;  // file offset of the line last fetched
  int32_t currentSourceLine;  // source line number of the line last fetched
  int32_t fileDescriptor;     // ISO program files: -1 when no file is open
  int32_t characterPosition;  // characters of the file, then the running total of the last fetch
  int16_t kind;               // 1 automation program, 5 PLC program, 4 CNC program file
  int32_t state;              // ISO program files: the record's state (4 in use by a context)
  int32_t holderCount;        // automation and PLC programs: contexts that hold the program
  int16_t unloadPending;      // unload asked while held: freed when the last holder lets go
  // PLC programs: the line nodes by position (lineCount entries, owned), so that a scan's
  // fetches need no walk of the list; fixed while the program is stored.
  void* lineTable;
  // ISO program files: the program's name (upper case, quoted in messages) and the reading
  // positions a rewind keeps.
  char programName[130];
  int32_t startOffset;
  int32_t spareWord;
  int16_t sharesHandle;  // 1: a look-ahead copy; the handle is another record's, never closed here
  // Drilling and lathe files: the line last read (its start offset, byte position and
  // line number - 1), where its label points.
  int32_t lastLineOffset;
  int32_t lastLineBytePosition;
  int32_t lastLineIndex;
};

using CompiledProgram = ProgramRecord;

// Line-index node of a compiled automation program (GpLinePool).
// A compiled file's instructions lie in one block, held by the list's first line: the
// others mark theirs as shared and never release it.
struct GpLineRecord : ListNode {
  GpInstruction* instruction;  // owned unless sharesBlock; null for a line without code
  int32_t fileOffset;          // byte offset of the line in its file
  int32_t characterTotal;      // running count of characters up to this line
  int32_t sourceLine;          // 1-based line number in the source file
  int32_t sharesBlock;         // 1: instruction lies in the first line's block
};

// Line-index node of a compiled PLC program (PlcLinePool).
struct PlcLineRecord : ListNode {
  PlcInstruction* instruction;  // owned (a block released with ReleaseBlock) unless shared
  int32_t fileOffset;
  int32_t characterTotal;
  int32_t sourceLine;
  int32_t sharesBlock;  // as GpLineRecord's
};

// One name of a context's label or section cache.
struct LabelCacheNode {
  LabelCacheNode* next;
  char name[36];  // zero-terminated
  int32_t index;  // instruction index of the label's line or of the section's header
};

// A cache's scan position once the scan has nothing more to see.
constexpr int32_t kScanComplete = 2147483647;

// What an ISO channel keeps in its contexts (server/iso/iso_program_context.h).
struct IsoContextState;

// The run state of one program activation (a task's context, a subprogram call, an ISO
// program's context).
struct ExecutionContext {
  CompiledProgram* program;  // null once the program has been released
  ExecutionContext* next;    // next context of the chain (the caller of an automation callee)
  int32_t programCounter;    // instruction position: line of the line index now running
  int32_t step;              // added to the counter by the next fetch
  int16_t nestingLevel;      // 0 in the main program
  int16_t localCount;        // number of locals (NumeroLocali of the program)
  double* locals;            // localCount doubles; local 1 is locals[0]
  int32_t lastFetchedLine;   // source line number of the last fetch
  // Fields the automation tasks use (zero for ISO contexts).
  char taskName[64] = {};               // section the task was started at; empty: the start
  int32_t startPosition = 0;            // instruction position a restart goes back to
  ExecutionContext* caller = nullptr;   // the activation that called this one (null: main); owned
  void* callerReturnData = nullptr;     // the caller's by-reference locals; the language's
  int32_t highestLine = 0;              // highest source line fetched so far
  ExecutionContext* starter = nullptr;  // the task that started this one (not owned)
  LabelCacheNode* firstLabel = nullptr;
  LabelCacheNode* lastLabel = nullptr;
  int32_t labelScan = -1;  // highest index examined for labels; kScanComplete: all seen
  LabelCacheNode* firstSection = nullptr;
  LabelCacheNode* lastSection = nullptr;
  int32_t sectionScan = -1;
  int16_t* callerLocalIndex = nullptr;  // localCount entries: the caller's local (1-based)
  char* localKind = nullptr;            // localCount entries: 'L' by reference, else 0
  int32_t lineAtCreation = -1;
  // PLC contexts: the cache nodes of earlier scans, reused before any new one is allocated.
  LabelCacheNode* spareNodes = nullptr;
  // ISO contexts: the channel's own fields, owned; null for the languages' contexts.
  IsoContextState* iso = nullptr;
};

#pragma once
// The program contexts of the CNC channels: the open program files (ProgramRecord of the CNC
// program pool, handles of platform/win32/program_file.h), the ISO share of an
// ExecutionContext with its two label caches, the line reader, the label searches, the
// return from a subprogram and the release of contexts.
//
//   channel command ── programContext (main) ── caller ── caller ... (the calls made)
//                    ├─ lookAheadContext      (reads ahead, may share the main file)
//                    └─ companionContexts[0/1] (a companion program and its look-ahead)
//
// A context's caller chain belongs to it: freeing the context frees the chain. Several
// contexts may read one file record; the one that opened it owns it (ownsFile).
// Callers hold ExecutiveLock; allocations are AllocateBlock's (under AllocatorLock).
#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/win32/program_file.h"
#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_line_parser_cnc.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/message_ids.h"

struct CommandRecord;
struct ExecutionContext;
struct ListHeader;
struct ProgramRecord;
class ProgramPoolType;

inline constexpr int kIsoPathMax = 127;  // characters of a program path
inline constexpr int kIsoNameMax = 129;  // characters of a program name
inline constexpr int kIsoReadLineMax = 127;
// What the line readers give for a line longer than kIsoReadLineMax: its first 127 characters,
// the offset behind its end (the whole line read), and this in place of 1.
inline constexpr int16_t kIsoLineTooLong = 2;

struct IsoPosition {
  int32_t lineNumber;  // number of the line last read
  int32_t offset;      // file offset of the next line
  int32_t bytePosition;
};

// A label the reader or a search has seen: the position of the line after it.
struct IsoLabelNode {
  IsoLabelNode* next;
  char name[kIsoText2Chars];  // the whole name (at most 65 characters)
  int32_t repeatCounter;      // remaining repetitions of a counted jump to it
  IsoPosition after;
};

struct IsoLabelCache {
  IsoLabelNode* first;
  IsoLabelNode* last;
  int32_t scannedTo;  // offset of the newest node; -1 empty
};

struct IsoContextState {
  IsoPosition returnPosition;  // where this activation resumes after a call it made
  int32_t repeatCount;         // runs of the body still to come; 1 a plain call
  IsoPosition loopStart;       // first line after the called label
  IsoLabelCache labels;        // searched up to M30 (jumps)
  IsoLabelCache subprograms;   // searched to the end of the file (calls)
  int16_t ownsFile;
  ExecutionContext* callee;  // the context of the last same-file call made from here
  int16_t parameterTargetLogged;
  int16_t lookAheadCopy;  // made by the look-ahead (a copy of a reading level, or its call)
  int32_t repeatEnd;      // drilling G77 calls: the block number ending the range; 0 none
};

// The ISO state of a context; null for a context of the languages. Inline: the reader asks
// for it each block.
inline IsoContextState* IsoState(const ExecutionContext* context) {
  return context != nullptr ? context->iso : nullptr;
}

// The program-file list of a head kind: CNC (state 4), drilling (state 8 a program text
// file, 9 a library instruction file whose handle is the library's identifier) or lathe
// (state 7).
enum class IsoFileList { Cnc, Drill, Lathe };
inline constexpr int16_t kIsoLatheState = 7;
inline constexpr int16_t kIsoDrillTextState = 8;
inline constexpr int16_t kIsoDrillLibraryState = 9;
ProgramPoolType& IsoProgramPool(IsoFileList list);
ListHeader* IsoProgramList(IsoFileList list);
// The list the record was taken from.
IsoFileList IsoFileListOf(const ProgramRecord* file);

// handle -1: opens the Windows path read-only; else shares the open handle. Null when the
// path (over 127 characters) or name (over 129) is too long or the file cannot be opened.
ExecutionContext* OpenIsoProgramContext(int32_t handle, const char* path, const char* name);
// As OpenIsoProgramContext, the record from the given list in the given state (with state
// 9 the handle is the library's identifier and nothing is opened).
ExecutionContext* OpenIsoProgramContextIn(IsoFileList list, int16_t state, int32_t handle,
                                          const char* path, const char* name);
// A context on handle with empty path and name; opens nothing (element streams: -1).
ExecutionContext* CreateIsoContextOnHandle(int32_t handle);
// A new context (zeroed locals) reading the same file record as nothing else yet: used by
// the calls and the look-ahead.
ExecutionContext* NewIsoContext(ProgramRecord* file);
// Back to the start of the file, caches and call state cleared. 1, or 0 without a file.
int16_t RewindIsoContext(ExecutionContext* context);

namespace iso_line_detail {

// ReadIsoLineAt's line through the file layer's reads: any line ReadIsoLineInCopy leaves.
int16_t ReadIsoLineByChunks(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                            int16_t severity, int32_t* lineLength);

// A line whose end lies in the bytes the file layer's thread copy holds at offset, read from
// there: copied into text a run at a time in the pass that finds its end, as the general
// reader would read it; *length its length. false, with nothing decided, for any other
// line: one that runs on past the copy, a CR as the copy's last byte, or a TAB, 0x1A or NUL
// inside the line, which the general reader reads as a blank.
inline bool ReadIsoLineInCopy(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                              int32_t& length) {
  const win32::ProgramFileBytes bytes = win32::PeekProgramFile(handle, offset);
  if (bytes.length == 0 || offset > INT32_MAX - (kIsoReadLineMax + 2)) return false;
  const char* const in = bytes.data;
  const int32_t room = std::min<int32_t>(bytes.length, kIsoReadLineMax);
  int32_t i = 0;
  // A run that holds the line's end leaves the search at that end, whose byte it knows;
  // only the last bytes short of a word are looked at one by one. Sixteen bytes at a time,
  // then eight, each run stored ahead of the look: text holds kIsoReadLineMax + 1 bytes.
  bool ended = false;
  char end = '\0';
#if defined(__SSE2__)
  const __m128i highestBelowBlank = _mm_set1_epi8(0x1F);
  for (; i + 16 <= room; i += 16) {
    const __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + i), run);
    // A byte below 0x20 is its own unsigned minimum with 0x1F.
    const int below = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(run, highestBelowBlank), run));
    if (below != 0) {
      i += std::countr_zero(static_cast<uint32_t>(below));
      end = in[i];
      ended = true;
      break;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    for (; !ended && i + 8 <= room; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, in + i, sizeof word);
      std::memcpy(text + i, &word, sizeof word);
      // The lowest mark is the first byte below 0x20 exactly (higher ones may be false).
      const uint64_t flags = (word - 0x20 * kOnes) & ~word & (0x80 * kOnes);
      if (flags != 0) {
        const int shift = std::countr_zero(flags) & ~7;
        i += shift / 8;
        end = static_cast<char>(word >> shift);
        ended = true;
        break;
      }
    }
  }
  if (!ended) {
    for (; i < room && static_cast<unsigned char>(in[i]) >= 0x20; ++i) text[i] = in[i];
    if (i < room) {
      end = in[i];
      ended = true;
    }
  }
  int32_t next = offset + i;
  if (ended) {
    if (end == '\r') {
      if (i + 1 >= bytes.length) return false;  // its LF, if any, in the next block
      next += in[i + 1] == '\n' ? 2 : 1;
    } else if (end == '\n') {
      next += 1;
    } else {
      return false;
    }
  } else {
    return false;  // the line runs on past the copy or past 127 characters
  }
  text[i] = '\0';
  if (nextOffset != nullptr) *nextOffset = next;
  length = i;
  return true;
}

}  // namespace iso_line_detail

// Reads one line at offset into text (kIsoReadLineMax + 1 bytes): 1 with the line and
// *nextOffset, 0 at the end of the file or on a read error (logged: message 184 and the
// partial line at severity -3). CR, LF and CR LF end a line; TAB, 0x1A and NUL read as
// blanks; a line longer than 127 characters is read whole, its first 127 in text, and gives
// kIsoLineTooLong: its tail is never a line of its own. *length (when given)
// takes the line's length with the line. Inline, as SelectIsoParserCnc: the reader calls both
// once a line, and a line in the thread's block copy is read without a call. ReadIsoLineAt
// logs the partial line of a read error at the given severity.
inline int16_t ReadIsoLineAt(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                             int16_t severity, int32_t* lineLength = nullptr) {
  if (text == nullptr) return 0;
  text[0] = '\0';
  if (handle <= 0 || offset < 0) return 0;
  int32_t length = 0;
  // The length is strlen's: a line read from the copy holds no byte below 0x20, and the
  // general reader reads TAB, 0x1A and NUL as blanks.
  if (iso_line_detail::ReadIsoLineInCopy(text, handle, offset, nextOffset, length)) {
    if (lineLength != nullptr) *lineLength = length;
    return 1;
  }
  // The general reader writes its own locals, so that the caller's stay in registers on the
  // read from the copy; it gives them only with a line.
  int32_t next = 0;
  int32_t read = 0;
  const int16_t result =
      iso_line_detail::ReadIsoLineByChunks(text, handle, offset, &next, severity, &read);
  if (result == 0) return 0;
  if (nextOffset != nullptr) *nextOffset = next;
  if (lineLength != nullptr) *lineLength = read;
  return result;
}
inline int16_t ReadIsoLineCnc(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                              int32_t* length = nullptr) {
  return ReadIsoLineAt(text, handle, offset, nextOffset, -3, length);
}
// The lathe reader: a read error logs the partial line at severity -4.
int16_t ReadIsoLineTornio(char* text, int32_t handle, int32_t offset, int32_t* nextOffset);
// The drilling reader: a library instruction file (state 9) reads one empty line per call
// and touches no file; a read error logs the partial line at severity -5.
int16_t ReadIsoLineForatrice(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                             int32_t state);

// The head's dialect parser (InterpreterMode 0 or 1; another mode parses nothing, 0); length
// the line's strlen when the caller knows it, else -1; capacity the bytes of the line's buffer
// that may be read, else 0 (see ParseIsoLineCncMode1).
inline int16_t SelectIsoParserCnc(const char* line, IsoBlock& block, int16_t parseMode,
                                  int16_t head, int length = -1, int capacity = 0) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || line == nullptr) return 0;
  switch (area->InterpreterMode) {
    case 0:
      return ParseIsoLineCncMode0(line, block, parseMode, head, length, capacity);
    case 1:
      return ParseIsoLineCncMode1(line, block, parseMode, head, length, capacity);
    default:
      return 0;
  }
}

void CacheIsoLabel(ExecutionContext* context, const char* label, const IsoPosition& after);
void CacheIsoSubprogram(ExecutionContext* context, const char* label, const IsoPosition& after);
// The cached label, else a scan from the file's reading position (moved by the scan): up
// to M30 for labels, to the end of the file for subprograms. Null when not found.
IsoLabelNode* FindIsoLabelCnc(ExecutionContext* context, const char* label, int16_t head);
// A head kind's reading of a label line (parse mode -1): the label the line defines, or null;
// *programEnd when the line ends the main program (M30).
class IsoLabelScan {
 public:
  virtual ~IsoLabelScan() = default;
  virtual const char* Scan(char* text, bool* programEnd) = 0;
  bool labelsItsOwnLine = false;  // the node holds the labelled line's position, not the next
  int16_t severity = -3;          // of a read error's partial line
  // A label search (up to M30) also enters what it passes into the subprogram cache.
  bool cachesBoth = false;
};
IsoLabelNode* SearchIsoLabel(ExecutionContext* context, const char* label, bool subprograms,
                             IsoLabelScan& scan);
IsoLabelNode* FindIsoSubprogramCnc(ExecutionContext* context, const char* label, int16_t head);
// Replaces to's caches by copies of from's (nodes with their repeat counters).
void CopyIsoLabelCaches(const ExecutionContext* from, ExecutionContext* to);
// Frees both caches of the context (nodes and marks).
void ClearIsoLabelCaches(IsoContextState& state);

// The reading slot (companion context while one runs, else the main one) and the
// look-ahead slot (companion look-ahead while a companion runs, else the look-ahead). The
// reads are inline: the reader takes both slots each block.
inline ExecutionContext* IsoReadingContext(const CommandRecord* command) {
  if (command == nullptr) return nullptr;
  if (command->companionContexts[0] != nullptr) {
    return static_cast<ExecutionContext*>(command->companionContexts[0]);
  }
  return command->programContext;
}
void SetIsoReadingContext(CommandRecord* command, ExecutionContext* context);
inline ExecutionContext* IsoLookAheadContext(const CommandRecord* command) {
  if (command == nullptr) return nullptr;
  if (command->companionContexts[0] != nullptr) {
    return static_cast<ExecutionContext*>(command->companionContexts[1]);
  }
  return command->lookAheadContext;
}
void SetIsoLookAheadContext(CommandRecord* command, ExecutionContext* context);

// Leaves the nested context of the slot for its caller.
void ReturnFromIsoSubprogramCnc(CommandRecord* command);
void ReturnFromIsoSubprogramLookAheadCnc(CommandRecord* command);

// Frees the context, its caches, locals, its caller chain and, once each, the file records
// they read, closing a positive handle unless the record shares it (a look-ahead copy) or
// it was set to 0 beforehand.
void FreeIsoContextCnc(ExecutionContext* context);
void FreeIsoCallerChain(ExecutionContext* context);
// The drilling channels' (owner kind 8): the same release, each record back to its list.
void FreeIsoContextForatrice(ExecutionContext* context);
void FreeIsoCallerChainForatrice(ExecutionContext* context);
// The lathe channels' (owner kind 7): the same release, each record back to the lathe list.
void FreeIsoContextTornio(ExecutionContext* context);
void FreeIsoCallerChainTornio(ExecutionContext* context);

// Closing a library instruction file hands its identifier to the drilling-instruction
// library (CancellaFileIstruzioniForatura); set by whoever binds the library.
using DrillInstructionFileCloser = int (*)(int identifier);
void SetDrillInstructionFileCloser(DrillInstructionFileCloser closer);
void CloseDrillInstructionFile(int32_t identifier);
// Opening one asks the library for the program's instruction file (CreaFileIstruzioniForatura
// on the folder and the file name): its identifier, 0 or less when the library is not loaded,
// lacks the entry or refuses the program.
using DrillInstructionFileOpener = int (*)(const char* folder, const char* name);
void SetDrillInstructionFileOpener(DrillInstructionFileOpener opener);
int32_t OpenDrillInstructionFile(const char* folder, const char* name);

// Logs the message with "Part Pogram:" and the program name (file channels) and "Codice: "
// with the detail at severity -3; at most 319 characters, the detail cut first. Each of the
// three sets the channel command's error word (kHeadErrorReported), which its completion
// carries.
void ReportIsoErrorCnc(CommandRecord* command, MessageId id, const char* detail);
// The drilling channel's report: severity -5; without the reading file's name when its
// handle is -1, nothing posted.
void ReportIsoErrorForatrice(CommandRecord* command, MessageId id, const char* detail);
// The lathe channel's report: severity -4; the name of the reading file (the companion's
// while it runs) when its handle is valid.
void ReportIsoErrorTornio(CommandRecord* command, MessageId id, const char* detail);

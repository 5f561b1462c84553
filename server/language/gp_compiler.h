#pragma once
// The automation-language compiler: one source line into a GpInstruction, source lines from
// a file, a whole file into the line list of a CompiledProgram.
//
// Only the mnemonic is resolved (GpInstructionTable); the argument text stays text for the
// executors. Lines that yield nothing: blanks, ';' and '[' comments, "//" comments, and block
// comments from a line starting "/*" up to a later line containing "*/". A line starting
// "PartProgram[ name ]" is a section header; a word before '-' is the label of the
// instruction on its line; anything else unrecognised compiles to a record of family 0,
// which fails where it stands when it runs. A mnemonic over 23 characters, or a label or
// section name over 31, also gives family 0 (cut, it could match another name).
#include <cstdint>

#include "server/records/execution_context.h"

// Comment states carried from line to line.
constexpr int kCommentNone = 0;
constexpr int kCommentOpened = 1;  // in: a block comment is open; out: this line opened one
constexpr int kCommentClosed = 2;  // out: this line closed it

constexpr size_t kGpLineChars = 255;       // a source line, longer lines continue
constexpr size_t kGpArgumentChars = 194;   // argument text
constexpr size_t kGpMnemonicChars = 23;    // mnemonic
constexpr size_t kGpLabelChars = 31;       // label or section name
constexpr int kGpReadBufferBytes = 65536;  // the reads of a program file

// A new record (zeroed, allocated under AllocatorLock, owned by the caller), or null for a
// line that yields none. stateOut and stateIn may be null.
GpInstruction* CompileGpLine(const char* line, int* stateOut = nullptr,
                             const int* stateIn = nullptr);

// Buffered reads of an open program file: the same lines, offsets and totals as reading it a
// byte at a time.
// Line nodes made or recycled in one hold of a line pool's lock.
constexpr int32_t kLineRun = 256;

class GpSourceReader {
 public:
  explicit GpSourceReader(int fd) : fd_(fd) {}
  // The next byte, -1 at the end, -2 on a read error.
  int Next() {
    if (at_ == have_ && !Refill()) return failed_ ? -2 : -1;
    ++offset_;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  // The buffered bytes from the next one on, refilled when none are left: their count (0 at
  // the end or after a read error, which Next then reports). Skip(n) takes n of them.
  int32_t Buffered(const char** bytes) {
    if (at_ == have_ && !Refill()) return 0;
    *bytes = buffer_ + at_;
    return have_ - at_;
  }
  void Skip(int32_t n) {
    at_ += n;
    offset_ += n;
  }
  int32_t Offset() const { return offset_; }
  int32_t ReadCalls() const { return readCalls_; }
  bool afterCarriageReturn = false;  // the last line ended with CR: an LF next belongs to it

 private:
  bool Refill();  // false at the end or after a read error

  int fd_;
  int32_t offset_ = 0;  // file position of the next byte
  int32_t readCalls_ = 0;
  int32_t have_ = 0;
  int32_t at_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  char buffer_[kGpReadBufferBytes];
};

// One line into line (256 bytes): CR ends it, LF is dropped, TAB and Ctrl-Z become blanks,
// NUL bytes are dropped; after 255 characters the line ends and the rest is the next line.
// 1 when a line was read (its file offset in *offset), 0 at the end or after a read error
// (message 159 with the text read). The line's length into *length when given.
int ReadGpLine(char* line, GpSourceReader& reader, int32_t* offset, size_t* length = nullptr);
// The same with maxChars per line and nothing logged: *failed after a read error.
int ReadSourceLine(char* line, GpSourceReader& reader, int32_t* offset, size_t maxChars,
                   bool* failed, size_t* length = nullptr);

// A program record made ready for a compilation of that kind: counts, positions and the line
// index cleared.
void ResetProgramForCompile(CompiledProgram* program, int16_t kind);

// The file into program's line list (GpLinePool): 1 with at least one instruction, else 0
// and no list.
int CompileGpFile(CompiledProgram* program, GpSourceReader& reader);

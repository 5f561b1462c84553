#pragma once
// One line of sistema.txt: the low-level reader that cuts the file into lines and the
// classifier that tells what a line is (element header, block mark, comment mark, key line).
//
// sistema.txt is both an INI file and a list of element blocks. The element methods write an
// element as a section whose keys hold the block's lines ("i=" header, "b={", settings,
// "e=}"); the classifier drops those prefixes, so both spellings read as the same block:
//
//   [X]                              nothing (a line that holds nothing)
//   i=PHYSICAL_AXIS_NAME("X")        axis header, number 0, name X
//   b={                              block open
//   Kind_Axis="ARM"                  key KIND_AXIS, text ARM, no numeric value
//   Vel_max=20000                    key VEL_MAX, real 20000, integer 20000
//   e=}                              block close
#include <cstddef>
#include <cstdint>
#include <string>

// A line buffer holds 127 characters and the terminator.
constexpr size_t kConfigLineBytes = 128;
constexpr size_t kConfigLineMaxChars = kConfigLineBytes - 1;

enum class ConfigLineKind : int16_t {
  None = 0,               // only while nothing has been classified
  AxisHeader = 1,         // PHYSICAL_AXIS_NAME( [number] [,] "name" )
  VirtualAxesHeader = 2,  // VIRTUAL_AXES_NAME( [n] [,] "a" , [n] [,] "o" )
  IoPointHeader = 3,      // IO_NAME( number expression , "name" )
  BlockOpen = 4,          // {
  BlockClose = 5,         // }
  CommentOpen = 6,        // /*
  CommentClose = 7,       // */
  SpindleHeader = 8,      // SPINDLE_NAME( [number] [,] "name" )
  KeyLine = 11,           // KEY = value
  Ignored = 99,           // ";" or "//" comment, or a line that breaks the grammar
};

// The classification of one line, filled afresh for every line. The text fields hold a
// whole line, so nothing is ever cut here; the readers decide what fits their records.
struct ConfigLine {
  ConfigLineKind kind;
  char key[kConfigLineBytes];         // the line's first word, upper-cased
  char text[kConfigLineBytes];        // key line: the value; header: the (first) name
  char secondText[kConfigLineBytes];  // virtual-axes header: the second name
  int16_t number;                     // header: the number, 0 when none is written
  int16_t secondNumber;               // virtual-axes header: the second number
  double realValue;                   // key line: the value as a number (0 when none)
  int32_t integerValue;               // key line: the integer form of the value
};

// A file read byte by byte, as the readers of sistema.txt and of the event log need it:
// read-only, shared with other readers and writers, no text translation. One classified
// line can be handed back, so that a block reader that meets the next element's header
// leaves it to the file loop.
class ConfigFile {
 public:
  ConfigFile() = default;
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  bool Open(const std::string& hostPath);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // The next byte, or -1 at end of file (a read error counts as the end).
  int GetByte();
  // The next byte without taking it, or -1.
  int PeekByte();

  // The next ReadConfigLine returns this line (at most 127 characters) again.
  void UnreadLine(const char* line);
  bool TakeUnreadLine(char* line);

  // The host path given to Open.
  const std::string& Path() const { return path_; }
  // The line of the file (1 for the first) on which the line ReadConfigLine returned last
  // begins; 0 before the first. A line cut after 127 characters goes on on the same line.
  int LineNumber() const { return lineNumber_; }
  // ReadConfigLine's side: a line begins, a line end was read.
  void BeginLine() { lineNumber_ = lineEnds_ + 1; }
  void CountLineEnd() { ++lineEnds_; }

 private:
  bool Fill();

  std::string path_;
  int lineEnds_ = 0;
  int lineNumber_ = 0;
  int unreadLineNumber_ = 0;
  int fd_ = -1;
  unsigned char buffer_[4096] = {};
  size_t position_ = 0;  // next byte of buffer_
  size_t end_ = 0;       // bytes held in buffer_
  bool atEnd_ = false;
  bool hasUnreadLine_ = false;
  char unreadLine_[kConfigLineBytes] = {};
};

// Reads one line into line (kConfigLineBytes at least). CR, LF and CR LF each end a line;
// tab and Ctrl-Z read as blanks; after 127 characters the line is closed and the rest of
// the physical line is the next line (a line end right after them belongs to this line).
// 1 when a line was read (possibly empty), 0 at end of file with nothing read.
int16_t ReadConfigLine(char* line, ConfigFile& file);

// Classifies line into configLine. 0 when the line holds nothing (empty, blanks only, or
// not beginning with a word or a mark), else 1 and a kind that is never None. Key values
// and I/O header numbers are evaluated with EvaluateExpression (global variables only).
int16_t ClassifyConfigLine(const char* line, ConfigLine& configLine);

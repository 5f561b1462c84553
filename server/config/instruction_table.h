#pragma once
// The instruction-name tables of the automation language (TabIstr.txt) and of the PLC
// language (TabIsplc.txt), loaded once by the global set-up and read-only afterwards.
//
// File: lines end with CR (LF is ignored anywhere, so CR LF files read the same; a last line
// without CR is not read). Line 1 is "count,width"; then count rows NAME^FAMILY CODE (one
// separator character between FAMILY and CODE). Rows are sorted by their names compared as
// unsigned bytes over the width; the loader keeps the file's order.
//
// What the loader makes of a file it cannot take as written: a width above 24 reads as 24; a
// negative count or an unreadable first line gives an empty table; a name over 23 characters
// and a line over 127 are cut (the rest of the line up to its CR skipped); rows out of order
// are logged once with the first offending row; a missing or empty file is logged once.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Up to four letters or digits, the first in the lowest byte, blank-filled ("PC" is
// 0x20204350).
uint32_t PackInstructionCode(std::string_view letters);

struct InstructionTableRow {
  char name[24];  // zero-filled, at most 23 characters
  uint32_t familyCode;
  uint32_t instructionCode;
};
static_assert(sizeof(InstructionTableRow) == 32);

class CInstructionTable {
 public:
  static constexpr int16_t kMaxWidth = 24;
  static constexpr size_t kLineChars = 127;

  CInstructionTable() = default;
  virtual ~CInstructionTable();
  CInstructionTable(const CInstructionTable&) = delete;
  CInstructionTable& operator=(const CInstructionTable&) = delete;

  // Reads the file (a Windows path) into the rows; see above for what it tolerates.
  void Load(std::string_view path);
  // 1 with both codes written when a row's name equals key over the width, else 0. key
  // holds at least width bytes (zero-filled behind its text).
  int Find(const char* key, uint32_t* familyCode, uint32_t* instructionCode) const;
  // One line into buffer (kLineChars + 1 bytes): 0 when it ended with CR, 99 at the end of
  // the file or on a read error.
  static int ReadLine(std::FILE* file, char* buffer);
  // Frees the rows; the table is empty again, as before Load.
  void Clear();

  int16_t RowCount() const { return rowCount_; }
  int16_t CompareWidth() const { return compareWidth_; }
  const InstructionTableRow* Rows() const { return rows_; }
  const std::string& LoadedPath() const { return loadedPath_; }  // empty before Load
  int LoadCount() const { return loadCount_; }

 private:
  InstructionTableRow* rows_ = nullptr;
  std::string loadedPath_;
  int16_t rowCount_ = 0;
  int16_t compareWidth_ = 0;
  int loadCount_ = 0;
};

extern CInstructionTable GpInstructionTable;   // automation language: TabIstr.txt
extern CInstructionTable PlcInstructionTable;  // PLC language: TabIsplc.txt

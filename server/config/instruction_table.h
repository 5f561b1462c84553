#pragma once
// The instruction-name tables of the automation language (TabIstr.txt) and of the PLC
// language (TabIsplc.txt), loaded once by the global set-up.
//
// For now a table only remembers the file it was loaded from and holds no rows: the
// compilers that read the rows come with the languages, and so does the file format.
#include <cstdint>
#include <string>
#include <string_view>

class CInstructionTable {
 public:
  CInstructionTable() = default;
  virtual ~CInstructionTable();
  CInstructionTable(const CInstructionTable&) = delete;
  CInstructionTable& operator=(const CInstructionTable&) = delete;

  // Remembers the file (a Windows path); the table stays without rows.
  void Load(std::string_view path);
  // Releases the rows; the table is empty again, as before Load.
  void Clear();

  int16_t RowCount() const { return rowCount_; }
  int16_t CompareWidth() const { return compareWidth_; }
  const std::string& LoadedPath() const { return loadedPath_; }  // empty before Load
  int LoadCount() const { return loadCount_; }

 private:
  std::string loadedPath_;
  int16_t rowCount_ = 0;
  int16_t compareWidth_ = 0;
  int loadCount_ = 0;
};

extern CInstructionTable GpInstructionTable;   // automation language: TabIstr.txt
extern CInstructionTable PlcInstructionTable;  // PLC language: TabIsplc.txt

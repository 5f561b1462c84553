#include "server/config/instruction_table.h"

CInstructionTable GpInstructionTable;
CInstructionTable PlcInstructionTable;

CInstructionTable::~CInstructionTable() { Clear(); }

void CInstructionTable::Load(std::string_view path) {
  Clear();
  loadedPath_.assign(path);
  ++loadCount_;
}

void CInstructionTable::Clear() {
  rowCount_ = 0;
  compareWidth_ = 0;
}

#pragma once
// The line list of a graph: slots in drawing order, each with the history of its line's
// drawing. Lines the list created are its own; inserted ones are borrowed and must outlive
// their slot. Slot indexes are checked: outside the slots nothing changes.
#include <memory>
#include <vector>

#include "chart/line.h"

namespace diagrex {

// One slot's drawing history: how far the line was drawn on the window and into the memory
// bitmap, its draw state then, and a colour override (-1: the line's pen).
struct CLineHistory {
  int windowPoint = 0;
  int memoryPoint = 0;
  int drawStateSeen = 0;
  long colourHere = -1;
};

class CLinePointer {
 public:
  explicit CLinePointer(CGraph* owner) : owner_(owner) {}
  ~CLinePointer() { DeleteLines(); }
  CLinePointer(const CLinePointer&) = delete;
  CLinePointer& operator=(const CLinePointer&) = delete;

  void SetNumLines(int n);
  int GetNumLines() const { return static_cast<int>(slots_.size()); }
  // A private line of a kind this library builds, in an empty slot; null (nothing built)
  // for any other kind (0 and the closed figure 7 never build) or slot.
  CLine* CreateLine(int index, ELineType type, int intervals, double x0, double x1,
                    unsigned long penColour, unsigned long style,
                    double (*function)(double) = nullptr, const char* nameINI = nullptr);
  // 0 for a slot that is not empty or does not exist, or a null line.
  int InsertLine(int index, CLine* line);
  // The first empty slot's index, or -1 when every slot is busy.
  int InsertLine(CLine* line);
  int DeleteLine(int index);
  int RemoveLine(CLine* line);
  void DeleteLines();
  int HasLine(int index) const;
  int HasLine(const CLine* line, int* index = nullptr) const;
  CLine* GetLine(int index) const { return HasLine(index) ? slots_[Slot(index)].line : nullptr; }
  CLine* operator[](int index) const { return GetLine(index); }
  int GetBusyLines() const { return busy_; }
  int GetFreeLines() const { return GetNumLines() - busy_; }
  // Null outside the slots.
  CLineHistory* GetLineHistory(int index);
  int SetLineHistory(int index, const CLineHistory& history);

 private:
  struct Entry {
    CLine* line = nullptr;
    CLineHistory history;
  };
  static size_t Slot(int index) { return static_cast<size_t>(index); }
  int IsSlot(int index) const { return index >= 0 && index < GetNumLines(); }
  void Place(int index, CLine* line);

  CGraph* owner_;
  std::vector<Entry> slots_;
  int busy_ = 0;
};

}  // namespace diagrex

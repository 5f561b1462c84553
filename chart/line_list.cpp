/*
 * Fills and empties the slots of a graph's line list and keeps busy_ in step with them. Both ways
 * in, CreateLine and InsertLine, end in Place, and each removal goes through DeleteLine, which
 * deletes a private line and calls RemGraph on another to answer the AddGraph of its insertion.
 * The vector shrinks only after the slots it loses have been emptied.
 */
#include "chart/line_list.h"

#include "chart/function_line.h"
#include "chart/geometric_line.h"
#include "chart/points_line.h"

namespace diagrex {

// Resizing alone would drop the pointers without releasing their lines, so the slots from n on are
// emptied first.
void CLinePointer::SetNumLines(int n) {
  if (n < 0 || n == GetNumLines()) return;
  for (int i = n; i < GetNumLines(); ++i) DeleteLine(i);
  slots_.resize(Slot(n));
}

CLine* CLinePointer::CreateLine(int index, ELineType type, int intervals, double x0, double x1,
                                unsigned long penColour, unsigned long style,
                                double (*function)(double), const char* nameINI) {
  if (!IsSlot(index) || slots_[Slot(index)].line != nullptr) return nullptr;
  std::unique_ptr<CLine> line;
  switch (type) {
    case LineStraight:
      line = std::make_unique<CStraightLine>();
      break;
    case LineHorizontal:
      line = std::make_unique<CHorizontalLine>();
      break;
    case LineVertical:
      line = std::make_unique<CVerticalLine>();
      break;
    case LineRectangular:
      line = std::make_unique<CRectangularLine>();
      break;
    case LineElliptical:
      line = std::make_unique<CEllipticalLine>();
      break;
    case LineFunction:
      line = std::make_unique<CFunctionLine>();
      break;
    case LineFunctionEx:
      line = std::make_unique<CFunctionLineEx>();
      break;
    case LinePoints:
      line = std::make_unique<CPointsLine>();
      break;
    case LineTime:
      line = std::make_unique<CTimeLine>();
      break;
    default:
      return nullptr;
  }
  line->SetParentGraph(owner_);
  // With 0 intervals the line stays as constructed: ends, pen, style and function are not applied.
  if (intervals != 0) line->SetLine(intervals, x0, x1, penColour, style, function, nameINI);
  // This mark makes DeleteLine delete the line later.
  line->SetPrivate();
  CLine* made = line.release();
  Place(index, made);
  return made;
}

// The fresh Entry also resets the history, so a new line does not inherit how far its predecessor
// was drawn. Callers check that the slot is empty, or busy_ would count it twice.
void CLinePointer::Place(int index, CLine* line) {
  slots_[Slot(index)] = Entry{line, {}};
  ++busy_;
}

int CLinePointer::InsertLine(int index, CLine* line) {
  if (line == nullptr || !IsSlot(index) || slots_[Slot(index)].line != nullptr) return 0;
  line->AddGraph();
  Place(index, line);
  return 1;
}

int CLinePointer::InsertLine(CLine* line) {
  if (line == nullptr) return -1;
  for (int i = 0; i < GetNumLines(); ++i)
    if (slots_[Slot(i)].line == nullptr) return InsertLine(i, line) ? i : -1;
  return -1;
}

int CLinePointer::DeleteLine(int index) {
  if (!HasLine(index)) return 0;
  CLine*& line = slots_[Slot(index)].line;
  if (line->IsPrivate())
    delete line;
  else
    line->RemGraph();
  line = nullptr;
  --busy_;
  return 1;
}

// A private line is destroyed here, so the caller's pointer ends with it. Only the first slot
// holding the line is emptied.
int CLinePointer::RemoveLine(CLine* line) {
  int index = -1;
  return HasLine(line, &index) ? DeleteLine(index) : 0;
}

void CLinePointer::DeleteLines() {
  for (int i = 0; i < GetNumLines(); ++i) DeleteLine(i);
  slots_.clear();
}

int CLinePointer::HasLine(int index) const {
  return IsSlot(index) && slots_[Slot(index)].line != nullptr;
}

int CLinePointer::HasLine(const CLine* line, int* index) const {
  if (line == nullptr) return 0;
  for (int i = 0; i < GetNumLines(); ++i)
    if (slots_[Slot(i)].line == line) {
      if (index != nullptr) *index = i;
      return 1;
    }
  return 0;
}

// The pointer leads into slots_ and is void after a resize.
CLineHistory* CLinePointer::GetLineHistory(int index) {
  return IsSlot(index) ? &slots_[Slot(index)].history : nullptr;
}

int CLinePointer::SetLineHistory(int index, const CLineHistory& history) {
  if (!IsSlot(index)) return 0;
  slots_[Slot(index)].history = history;
  return 1;
}

}  // namespace diagrex

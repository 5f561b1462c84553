#pragma once
// Run-time class records: each class of the chart library names itself and its base, so a
// host can ask what kind of surface, line or graph it holds.

namespace diagrex {

struct RuntimeClass {
  const char* name;
  const RuntimeClass* base;  // null for the roots
  bool IsDerivedFrom(const RuntimeClass* other) const {
    for (const RuntimeClass* c = this; c != nullptr; c = c->base)
      if (c == other) return true;
    return false;
  }
};

// The records of the library's class tree.
namespace classes {
extern const RuntimeClass CObject, CWnd;
extern const RuntimeClass CDraw, CCartesianDraw, CLogYDraw, CLogXYDraw, CLogXDraw, CPolarDraw;
extern const RuntimeClass CLine, CStraightLine, CHorizontalLine, CVerticalLine, CClosedLine,
    CRectangularLine, CEllipticalLine, CIntervalLine, CPointsLine, CTimeLine, CFunctionLine,
    CFunctionLineEx;
extern const RuntimeClass CGraph, CCartesianGraph, CPolarGraph, CLogGraph, CBiLogGraph;
extern const RuntimeClass CGraphWnd, CGraphChildWnd, CGraphPopupWnd;
// Every record, for lookups by name.
const RuntimeClass* const* All(int* count);
const RuntimeClass* FromName(const char* name);
}  // namespace classes

// The root of the classes with a record.
class CObject {
 public:
  virtual ~CObject() = default;
  virtual const RuntimeClass* GetRuntimeClass() const { return &classes::CObject; }
  bool IsKindOf(const RuntimeClass* record) const {
    return GetRuntimeClass()->IsDerivedFrom(record);
  }
};

}  // namespace diagrex

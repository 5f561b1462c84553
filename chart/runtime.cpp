/*
 * Defines one constant record per class and links each to its base by address, which gives a tree
 * rooted at CObject. IsDerivedFrom climbs these links comparing pointers, so each record must
 * exist exactly once and never be copied for comparison. All and FromName read the same table,
 * kAll, for listing and for lookup by name.
 */
#include "chart/runtime.h"

#include <cstring>

namespace diagrex::classes {

const RuntimeClass CObject{"CObject", nullptr};
const RuntimeClass CWnd{"CWnd", &CObject};
const RuntimeClass CDraw{"CDraw", &CObject};
const RuntimeClass CCartesianDraw{"CCartesianDraw", &CDraw};
const RuntimeClass CLogYDraw{"CLogYDraw", &CCartesianDraw};
const RuntimeClass CLogXYDraw{"CLogXYDraw", &CLogYDraw};
// This chain runs through both other logarithmic surfaces, so IsDerivedFrom(&CLogYDraw) is true
// for a CLogXDraw record as well.
const RuntimeClass CLogXDraw{"CLogXDraw", &CLogXYDraw};
const RuntimeClass CPolarDraw{"CPolarDraw", &CDraw};
const RuntimeClass CLine{"CLine", &CObject};
const RuntimeClass CStraightLine{"CStraightLine", &CLine};
const RuntimeClass CHorizontalLine{"CHorizontalLine", &CStraightLine};
const RuntimeClass CVerticalLine{"CVerticalLine", &CStraightLine};
const RuntimeClass CClosedLine{"CClosedLine", &CStraightLine};
const RuntimeClass CRectangularLine{"CRectangularLine", &CClosedLine};
const RuntimeClass CEllipticalLine{"CEllipticalLine", &CClosedLine};
const RuntimeClass CIntervalLine{"CIntervalLine", &CLine};
const RuntimeClass CPointsLine{"CPointsLine", &CIntervalLine};
const RuntimeClass CTimeLine{"CTimeLine", &CPointsLine};
const RuntimeClass CFunctionLine{"CFunctionLine", &CIntervalLine};
const RuntimeClass CFunctionLineEx{"CFunctionLineEx", &CIntervalLine};
// The graph is no CObject, but its record names CObject as its base.
const RuntimeClass CGraph{"CGraph", &CObject};
const RuntimeClass CCartesianGraph{"CCartesianGraph", &CGraph};
const RuntimeClass CPolarGraph{"CPolarGraph", &CGraph};
const RuntimeClass CLogGraph{"CLogGraph", &CGraph};
const RuntimeClass CBiLogGraph{"CBiLogGraph", &CGraph};
const RuntimeClass CGraphWnd{"CGraphWnd", &CWnd};
const RuntimeClass CGraphChildWnd{"CGraphChildWnd", &CGraphWnd};
const RuntimeClass CGraphPopupWnd{"CGraphPopupWnd", &CGraphWnd};

namespace {
// A new record must be added here too: without an entry it still works in IsDerivedFrom, but
// FromName cannot find it.
const RuntimeClass* const kAll[] = {
    &CObject,         &CWnd,
    &CDraw,           &CCartesianDraw,
    &CLogYDraw,       &CLogXYDraw,
    &CLogXDraw,       &CPolarDraw,
    &CLine,           &CStraightLine,
    &CHorizontalLine, &CVerticalLine,
    &CClosedLine,     &CRectangularLine,
    &CEllipticalLine, &CIntervalLine,
    &CPointsLine,     &CTimeLine,
    &CFunctionLine,   &CFunctionLineEx,
    &CGraph,          &CCartesianGraph,
    &CPolarGraph,     &CLogGraph,
    &CBiLogGraph,     &CGraphWnd,
    &CGraphChildWnd,  &CGraphPopupWnd,
};
}  // namespace

// The table has no null terminator, so callers need the count to know where to stop; count must
// not be null.
const RuntimeClass* const* All(int* count) {
  *count = static_cast<int>(sizeof kAll / sizeof kAll[0]);
  return kAll;
}

// Compares exactly, including case, and answers null for an unknown name.
const RuntimeClass* FromName(const char* name) {
  if (name == nullptr) return nullptr;
  for (const RuntimeClass* record : kAll)
    if (std::strcmp(record->name, name) == 0) return record;
  return nullptr;
}

}  // namespace diagrex::classes

/*
 * Checks the ancestry answers of the class records on chosen pairs, then walks the whole list from
 * All. Each listed record must be found again by its own name and descend from CObject.
 */
#include "chart/runtime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chart/hook.h"  // compiles on its own

namespace diagrex {
namespace {

TEST(RuntimeClass, TheClassTreeAsRecords) {
  namespace c = classes;
  const struct {
    const RuntimeClass* derived;
    const RuntimeClass* base;
    bool is;
  } cases[] = {
      {&c::CLogXDraw, &c::CCartesianDraw, true},      {&c::CLogXDraw, &c::CLogYDraw, true},
      {&c::CPolarDraw, &c::CCartesianDraw, false},    {&c::CPolarDraw, &c::CDraw, true},
      {&c::CTimeLine, &c::CIntervalLine, true},       {&c::CFunctionLineEx, &c::CPointsLine, false},
      {&c::CEllipticalLine, &c::CStraightLine, true}, {&c::CCartesianGraph, &c::CObject, true},
      {&c::CGraphPopupWnd, &c::CWnd, true},           {&c::CDraw, &c::CCartesianDraw, false},
  };
  // The false rows show that a shared ancestor is not enough, as with CPolarDraw and
  // CCartesianDraw, and that the order of the pair counts.
  for (const auto& k : cases)
    EXPECT_EQ(k.derived->IsDerivedFrom(k.base), k.is) << k.derived->name << " of " << k.base->name;

  int count = 0;
  const RuntimeClass* const* all = c::All(&count);
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.insert(all[i]->name);
    // Compares addresses, so a lookup that gave an equal copy would fail.
    EXPECT_EQ(c::FromName(all[i]->name), all[i]);
    EXPECT_TRUE(all[i]->IsDerivedFrom(&c::CObject)) << all[i]->name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(count));  // no name twice
  EXPECT_EQ(c::FromName("CNoSuchClass"), nullptr);
}

}  // namespace
}  // namespace diagrex

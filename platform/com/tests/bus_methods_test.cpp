#include "platform/com/bus_methods.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace com::bus {
namespace {

TEST(MethodShape, ReadsNamesAndDirections) {
  const MethodShape shape = ParseMethodShape("iKind,  sName, [out] piError , [in, out] pElements");
  EXPECT_EQ(shape.names, (std::vector<std::string>{"iKind", "sName", "piError", "pElements"}));
  EXPECT_EQ(shape.directions, (std::vector<Direction>{Direction::kIn, Direction::kIn,
                                                      Direction::kOut, Direction::kInOut}));
  EXPECT_EQ(SentNames(shape), (std::vector<std::string>{"iKind", "sName", "pElements"}));
  EXPECT_EQ(ReturnedNames(shape), (std::vector<std::string>{"hr", "piError", "pElements"}));
  EXPECT_TRUE(ParseMethodShape("").names.empty());
}

TEST(MethodShape, MalformedShapesAndShapesThatDoNotFitTheMemberAreRefused) {
  for (const char* text : {"a,, b", "[out piError", "[inout] p", "a b", "[out]", "a, "}) {
    EXPECT_THROW(ParseMethodShape(text), std::logic_error) << text;
  }
  using Check = void (*)(const MethodShape&, const std::string&);
  const struct {
    const char* shape;
    Check check;
  } misfits[] = {
      {"iKind", &CheckShape<int, int*>},                       // a name missing
      {"iKind, piError", &CheckShape<int, int*>},              // a pointer without a direction
      {"[out] iKind, [out] piError", &CheckShape<int, int*>},  // a value sent back
  };
  for (const auto& misfit : misfits) {
    EXPECT_THROW(misfit.check(ParseMethodShape(misfit.shape), "M"), std::logic_error)
        << misfit.shape;
  }
  EXPECT_NO_THROW((CheckShape<int, int*>(ParseMethodShape("iKind, [out] piError"), "M")));
}

// The table is checked against the interface when it is first read.
TEST(MethodShape, EveryMethodOfTheTableFitsItsMember) {
  EXPECT_NO_THROW(MethodShapeOf("GetVirtualAxesPositions"));
  EXPECT_EQ(SentNames(MethodShapeOf("GetSystemStatus")).size(), 0u);
  EXPECT_THROW(MethodShapeOf("NoSuchMethod"), std::logic_error);
}

}  // namespace
}  // namespace com::bus

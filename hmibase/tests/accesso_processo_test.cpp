// The process pages' digital points on the FakeServer.
#include "hmibase/accesso_processo.h"

#include <gtest/gtest.h>

#include <limits>

#include "hmibase/tests/fakes/fake_server.h"

namespace {

TEST(AccessoProcesso, PointsByNameAndKind) {
  tavix::testing::FakeServer server;
  // The kind is SetIO's first argument, 1 for an input and 2 for an output. The fraction is cut,
  // not rounded: 1.9 reads as 1.
  server.SetIO(1, "IN1", 1.9);
  server.SetIO(2, "OUT1", 3.0);
  EXPECT_EQ(GetInput(&server, "IN1"), 1);
  EXPECT_EQ(GetOutput(&server, "OUT1"), 3);
  EXPECT_EQ(GetOutput(&server, "IN1"), 0);  // an input is not an output
  EXPECT_EQ(GetInput(&server, "MISSING"), 0);
  // Infinity fits no int, so it must be caught before the conversion and read as 0.
  server.SetIO(1, "HUGE", std::numeric_limits<double>::infinity());
  EXPECT_EQ(GetInput(&server, "HUGE"), 0);
  EXPECT_EQ(GetInput(nullptr, "IN1"), 0);
  server.ClearCalls();
  SetOutput(&server, "AVVISO", 1);
  SetInput(&server, "IN2", 0);
  // The fourth argument carries the kind, 2 for SetOutput and 1 for SetInput.
  EXPECT_EQ(server.Calls(), (std::vector<std::string>{"WriteIO(1, \"AVVISO\", 0, 2, 1, 1.0)",
                                                      "WriteIO(1, \"IN2\", 0, 1, 1, 0.0)"}));
  EXPECT_EQ(GetOutput(&server, "AVVISO"), 1);
}

}  // namespace

// Each kind of context finished by a level and posted to level 18, as the running core does
// it: one tick later the completion has written the context's word, raised its event and
// given its record back, once. One table over the kinds, on the fixtures of a real core.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/testing/context_fixtures.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;
using core_testing::ContextFixtures;
using core_testing::SystemCoreTest;

class CompletionChain : public SystemCoreTest {
 protected:
  CompletionChain() : SystemCoreTest(3) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    core_testing::SpindleValues values;  // driven by X, no analog output of its own
    values.axis = "X";
    values.analogOutput = 0;
    CommandRecord spindle = core_testing::SpindleRecord(values);
    spindle.Send();
    ASSERT_EQ(spindle.Status(), 0);
  }
};

TEST_F(CompletionChain, EveryKindOfContextCompletesInTheTickAfterItIsPosted) {
  ContextFixtures f(Core());
  RtMotionHandle* handle = f.Handle();
  ASSERT_NE(handle, nullptr);
  int16_t stopWord = 0;
  struct Case {
    std::string what;
    // Takes a context, finishes it; returns it and the word it signals.
    std::function<std::pair<void*, int16_t*>()> finish;
    uint32_t event;                   // the motion-event bits of its completion
    int16_t word;                     // what its word holds afterwards
    std::function<bool()> givenBack;  // its record is back on its free list (or as it was)
  };
  const uint16_t waits = f.FreeTimedWaits(), gears = f.FreeGears(),
                 coordination = f.FreeCoordination(), holds = f.FreeHoldRequests(),
                 blocks = f.FreeBlocks();
  Case cases[] = {
      {"timed wait (9)",
       [&] {
         RtTimedWait* w = f.TimedWait();
         f.Finish(*w, 9);
         return std::make_pair(static_cast<void*>(w), &f.WordOf(w));
       },
       0x20, -1, [&] { return f.FreeTimedWaits() == waits; }},
      {"gear (10)",
       [&] {
         RtGearRecord* g = f.Gear(X(), Y());
         f.Finish(*g, 10);
         return std::make_pair(static_cast<void*>(g), &f.WordOf(g));
       },
       0x80, -1, [&] { return f.FreeGears() == gears; }},
      {"30-byte context (11)",
       [&] {
         RtCoordinationRecord* c = f.Coordination();
         f.Finish(*c, 11);
         return std::make_pair(static_cast<void*>(c), &f.WordOf(c));
       },
       0x800, -1, [&] { return f.FreeCoordination() == coordination; }},
      {"spindle ramp (12)",
       [&] {
         RtSpindle* s = f.Spindle(1);
         f.Finish(*s, 12);
         return std::make_pair(static_cast<void*>(s), &f.WordOf(s));
       },
       0x4000, -1, [] { return true; }},
      {"48-byte context (14)",
       [&] {
         RtHoldRequest* h = f.HoldRequest();
         f.Finish(*h, 14);
         return std::make_pair(static_cast<void*>(h), &f.WordOf(h));
       },
       // the completion gives it back: nothing else would, and the pool holds only 16
       0x80000, -1, [&] { return f.FreeHoldRequests() == holds; }},
      {"block done (3)",
       [&] {
         RtMotionBlock* b = f.Block(*handle);
         f.Finish(*b, 3);
         return std::make_pair(static_cast<void*>(b), &f.WordOf(b));
       },
       0x4, -1, [&] { return f.FreeBlocks() == blocks; }},
      {"block marked (13)",
       [&] {
         RtMotionBlock* b = f.Block(*handle);
         f.Finish(*b, 13);
         return std::make_pair(static_cast<void*>(b), &f.WordOf(b));
       },
       0x40000, 0, [&] { return f.FreeBlocks() == blocks - 1; }},
      {"block with end code 15, as 0",
       [&] {
         RtMotionBlock* b = f.Block(*handle);
         f.Finish(*b, 15);
         return std::make_pair(static_cast<void*>(b), &f.WordOf(b));
       },
       0, 0, [&] { return f.FreeBlocks() == blocks - 2; }},
      {"machine stop (6)",
       [&] {
         Config().stopStatusWord = &stopWord;
         f.Finish(f.Timing(), 6);
         return std::make_pair(static_cast<void*>(&f.Timing()), &stopWord);
       },
       0x2000, -1, [] { return true; }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TakeEvents();
    const auto [context, word] = c.finish();
    EXPECT_EQ(*word, 0) << "nothing before the tick";
    ticks_.TickN(1);
    EXPECT_EQ(TakeEvents(), c.event);
    EXPECT_EQ(*word, c.word);
    EXPECT_TRUE(c.givenBack());
    // Dispatched once: level 1 takes it off level 18 at the start of the next tick.
    ticks_.TickN(1);
    EXPECT_FALSE(f.OnLevel(RtLevel::kCompletion, context));
    EXPECT_EQ(TakeEvents(), 0u);
  }
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning) << "the machine stop's end";
}

}  // namespace

// DRT on a machine with axes: the watched items of the real-time display and their rewrite
// flags.
#include <gtest/gtest.h>

#include <string>

#include "server/executive/real_time_items.h"
#include "server/executive/worker_threads.h"
#include "server/language/display_instructions.h"
#include "server/language/tests/motion_fixture.h"

namespace {

// Both display tables are server globals, so the fixture empties them before and after a test;
// otherwise items watched by one test would show up in the next.
class DisplayWatchTest : public motion_testing::MotionTest {
 protected:
  DisplayWatchTest() { Reset(); }
  ~DisplayWatchTest() override { Reset(); }
  static void Reset() {
    RealTimeItems = {};
    RealTimeDisplays = {};
  }
  int16_t Run(const char* line) { return Exec(NewTask(line), ExecDisplayInstruction); }
};

TEST_F(DisplayWatchTest, DrtWatchesGlobalsAndAxesAndMarksTheRewrite) {
  ASSERT_EQ(Run("-DRT/1,G,12"), 0);
  EXPECT_EQ(RealTimeItems[0].kind, 2);
  EXPECT_EQ(RealTimeItems[0].index, 12);
  EXPECT_EQ(std::string(RealTimeItems[0].name), "12");
  EXPECT_EQ(std::string(RealTimeItems[0].label), "G12:");
  EXPECT_EQ(RealTimeDisplays[0].changed, 1);
  // One line carries several triples of item number, kind and name. Item numbers start at 1 and
  // the tables at 0, so items 2, 3 and 4 land in entries 1, 2 and 3.
  ASSERT_EQ(Run("-DRT/2,PR,X,3,PT,B,4,PE,ABCDEFGH"), 0);
  EXPECT_EQ(RealTimeItems[1].kind, 3);
  EXPECT_EQ(std::string(RealTimeItems[1].name), "X");
  EXPECT_EQ(std::string(RealTimeItems[1].label), "X:");
  EXPECT_EQ(RealTimeItems[2].kind, 4) << "the second name of a pair";
  EXPECT_EQ(RealTimeItems[3].kind, 5);
  EXPECT_EQ(RealTimeDisplays[3].changed, 1);
  ASSERT_EQ(Run("-DRT/5,S,ANY,6,T,ANY,6"), 0) << "S and T accepted, an incomplete triple dropped";
  EXPECT_EQ(RealTimeItems[4].kind, 0);
  EXPECT_EQ(RealTimeDisplays[4].changed, 0);

  Reset();
  struct Case {
    const char* line;
    int16_t result;
  };
  // Items 0 and 7 and global indexes 0 and 32768 are out of range, and Q is neither a kind nor an
  // axis here; the broken expression 1+* has its own code, -103.
  const Case bad[] = {
      {"-DRT/7,G,1", -105},  {"-DRT/0,G,1", -105}, {"-DRT/1,G,0", -105},   {"-DRT/1,G,32768", -105},
      {"-DRT/1,PR,Q", -105}, {"-DRT/1,Q,X", -105}, {"-DRT/1+*,G,1", -103},
  };
  for (const Case& c : bad) EXPECT_EQ(Run(c.line), c.result) << c.line;
  for (int n = 0; n < 6; ++n) EXPECT_EQ(RealTimeDisplays[n].changed, 0) << n;
  // Triples are applied from left to right: 1,G,5 is stored first, then item 9 is refused and the
  // line returns -105 without undoing it.
  EXPECT_EQ(Run("-DRT/1,G,5,9,G,6"), -105);
  EXPECT_EQ(RealTimeItems[0].index, 5) << "the triples before the bad one stay applied";
}

}  // namespace

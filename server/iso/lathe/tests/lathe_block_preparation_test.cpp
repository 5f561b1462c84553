// The lathe block's preparation into head coordinates: X and I as diameters, the tool
// offsets, the G23 arc through three points and the restart block, on lines parsed as the
// lathe reader parses them (mode 2, X in diameters).
#include "server/iso/lathe/lathe_block_preparation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/global_variables.h"
#include "server/executive/channel_records.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/server_globals.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-9;
// Indices into the per-axis arrays. The centre pair of a prepared block is ordered by plane
// instead, Z first and then X.
constexpr int kX = 0;
constexpr int kY = 1;
constexpr int kZ = 2;

// Parses one line at a time and prepares it against the head's state, which carries over from line
// to line within a test. The command exists just to hand the channel record to the preparation.
class LatheBlockPreparationTest : public IsoParserFixture {
 protected:
  LatheBlockPreparationTest() {
    SetModalDefaultsTornio(kHead);
    ResetPreparationTornio(kHead);
    GlobalVariables[kLatheFactorGlobal] = 1.0;  // X words are diameters as written
    *LatheLookAhead(kHead) = {};
    *LatheReader(kHead) = {};
    // The channel record comes from a shared pool, so taking it here and giving it back in the
    // destructor both need the allocator lock.
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_.latheChannel = channel_;
  }
  ~LatheBlockPreparationTest() override {
    *LatheReader(kHead) = {};
    win32::Guard guard(AllocatorLock());
    ReleaseIsoChannelRecord(channel_);
  }

  HeadPreparationState& State() { return Area().preparation; }

  // Parses in mode 2 and prepares under the lock. In these tests 1 is a block prepared or taken by
  // the profile, -1 one without geometry, 0 a failed one, and 2 comes from the lathe's own step.
  int16_t Prepare(const std::string& line) {
    EXPECT_GE(ParseLathe(line, 2), 1) << line;
    int16_t result = 0;
    env_.Locked([&] { result = PrepareBlockTornio(lathe_, kHead, nullptr, &command_); });
    return result;
  }
  double Target(int axis) const { return lathe_.prepared.target[axis]; }

  CommandRecord command_{};
  IsoChannelRecord* channel_ = nullptr;
};

// X50 as a diameter gives 25. The incremental X4 is not halved, so the target is 25 + 4 = 29 and
// not 27, and Z keeps its -2.
TEST_F(LatheBlockPreparationTest, XIsADiameterAbsoluteAndAnIncrementIncremental) {
  EXPECT_EQ(Prepare("G1 X50 Z-2"), 1);
  EXPECT_NEAR(Target(kX), 25.0, kTol);
  EXPECT_NEAR(Target(kZ), -2.0, kTol);
  State().axisIncremental[kX] = 1;  // as G91 leaves it
  EXPECT_EQ(Prepare("G1 X4"), 1);
  EXPECT_NEAR(Target(kX), 29.0, kTol) << "an increment adds as written";
  EXPECT_NEAR(Target(kZ), -2.0, kTol);
}

// G76 in the Z-X plane (the first dialect's polar mode): the Z word is the radius and the X
// word the angle (no diameter), each kept for the next line; G75 goes back to X as a diameter.
TEST_F(LatheBlockPreparationTest, PolarModeTakesARadiusAndAnAngleUntilG75) {
  // Prepare cannot be used here because it parses in mode 2, while these lines need mode 1.
  const auto prepare = [&](const char* line) {
    ASSERT_GE(ParseLathe(line, 1), 1) << line;
    env_.Locked([&] { (void)PrepareBlockTornio(lathe_, kHead, nullptr, &command_); });
  };
  prepare("G76");
  struct Case {
    const char* line;
    double z, x;
  };
  // Z is radius times cosine and X radius times sine. Radius 10 at 90 degrees gives 0 and 10; X0
  // keeps the radius and gives 10 and 0; radius 4 at 180 degrees gives -4 and 0.
  for (const Case& c :
       {Case{"G1 Z10 X90", 0.0, 10.0}, Case{"G1 X0", 10.0, 0.0}, Case{"G1 Z4 X180", -4.0, 0.0}}) {
    SCOPED_TRACE(c.line);
    prepare(c.line);
    EXPECT_NEAR(Target(kZ), c.z, kTol);
    EXPECT_NEAR(Target(kX), c.x, kTol);
  }
  prepare("G75");
  prepare("G1 X50 Z-2");
  EXPECT_NEAR(Target(kX), 25.0, kTol);
  EXPECT_NEAR(Target(kZ), -2.0, kTol);
}

// Both offsets of an axis are taken off after the diameter is halved: X is 25 - 1 - 0.5 = 23.5 and
// Z is 10 - 0.25 = 9.75. Y loses the tool length, 7 - 3 = 4.
TEST_F(LatheBlockPreparationTest, TheToolOffsetFieldTakesTheOffsetsOff) {
  State().toolOffset[kX][0] = 1.0;
  State().toolOffset[kX][1] = 0.5;
  State().toolOffset[kZ][0] = 0.25;
  State().toolLength = 3.0;  // on the tool axis (Y in the lathe's map), not on X or Z
  ASSERT_GE(ParseLathe("G1 X50 Z10 Y7", 2), 1);
  lathe_.toolOffsetFlag = 1;
  env_.Locked([&] { PrepareBlockTornio(lathe_, kHead, nullptr, &command_); });
  EXPECT_NEAR(Target(kX), 23.5, kTol);
  EXPECT_NEAR(Target(kZ), 9.75, kTol);
  EXPECT_NEAR(Target(kY), 4.0, kTol);
  EXPECT_EQ(Prepare("G1 X50"), 1);
  EXPECT_NEAR(Target(kX), 25.0, kTol) << "without the field the offsets stay";
}

TEST_F(LatheBlockPreparationTest, AG23ArcTurnsThroughItsMiddlePoint) {
  // Plane Z, X: from (0, 0) through (1, 1) to (2, 0) is clockwise, back is counter-clockwise.
  struct Case {
    double startZ;
    const char* line;
    int16_t code;
  };
  const Case cases[] = {{0.0, "G23 Z2 X0 I2 K1", 2}, {2.0, "G23 Z0 X0 I2 K1", 3}};
  for (const Case& c : cases) {
    // The arc's first point is not on the line; it is the newest prepared position.
    Area().newestPreparedPosition[kZ] = c.startZ;
    Area().newestPreparedPosition[kX] = 0.0;
    EXPECT_EQ(Prepare(c.line), 1) << c.line;
    EXPECT_EQ(lathe_.words.motionCode, c.code) << c.line;
    EXPECT_EQ(lathe_.prepared.compensationSide, c.code);
    EXPECT_NEAR(lathe_.prepared.centre[0], 1.0, kTol) << "Z of the centre";
    EXPECT_NEAR(lathe_.prepared.centre[1], 0.0, kTol) << "X of the centre";
    EXPECT_NEAR(lathe_.prepared.axisCentre[kZ], 1.0, kTol);
    EXPECT_NEAR(lathe_.prepared.axisCentre[kX], 0.0, kTol);
  }
  EXPECT_EQ(LatheReader(kHead)->failed, 0);
}

// I0 K1 lies on the straight line from Z 0 to Z 2, and no circle passes through three such points.
// The run is marked as failed and the block's motion and axis flags are cleared, so nothing moves.
TEST_F(LatheBlockPreparationTest, AG23ThroughPointsOnOneLineFailsTheRun) {
  Area().newestPreparedPosition[kZ] = 0.0;
  Area().newestPreparedPosition[kX] = 0.0;
  EXPECT_EQ(Prepare("G23 Z2 X0 I0 K1"), 0);
  EXPECT_EQ(LatheReader(kHead)->failed, 1);
  EXPECT_EQ(lathe_.axisFlag[kZ], 0) << "a one-line run would not move either";
  EXPECT_EQ(lathe_.words.motionFlag, 0);
  EXPECT_NE(env_.Log().find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos);
}

// M8 is answered with -1 and both marks at 99, the value for a block without a side. G40 and G80
// carry no axis word either but still count as prepared.
TEST_F(LatheBlockPreparationTest, BlocksWithoutGeometry) {
  EXPECT_EQ(Prepare("M8"), -1);
  EXPECT_EQ(lathe_.prepared.compensationSide, 99);
  EXPECT_EQ(lathe_.prepared.cutOutMark, 99);
  EXPECT_EQ(Prepare("G40"), 1) << "a compensation word keeps its kind";
  EXPECT_EQ(lathe_.prepared.compensationSide, 0);
  EXPECT_EQ(Prepare("G80"), 1);
}

// The seams of the modal update and the profile cycle: what they answer decides.
class ScriptedHooks : public LatheModalHooks {
 public:
  // Answers with own: 1 lets the preparation go on, 2 ends it there.
  int16_t ResolveLatheGeometryTornio(IsoBlockTornio&, int16_t, CommandRecord*) override {
    return own;
  }
  int16_t AddProfilePointTornio(IsoBlockTornio&, int16_t, CommandRecord*) override {
    ++points;
    return 1;
  }
  int16_t own = 1;
  int points = 0;
};

// With 2 the block ends before its target is worked out, so X stays 0. With 1 and an open profile
// cycle, the block goes to the profile hook once and gets no plane end.
TEST_F(LatheBlockPreparationTest, TheLathesOwnStepsEndOrTakeTheBlock) {
  ScriptedHooks hooks;
  SetLatheModalHooks(&hooks);
  hooks.own = 2;
  EXPECT_EQ(Prepare("G1 X50"), 2);
  EXPECT_NEAR(Target(kX), 0.0, kTol) << "not prepared";
  hooks.own = 1;
  Area().profileCycleState = 1;
  EXPECT_EQ(Prepare("G1 X50"), 1);
  EXPECT_EQ(hooks.points, 1);
  EXPECT_NEAR(lathe_.prepared.end[1], 0.0, kTol) << "the profile takes it: no plane ends";
  // The hooks are a local object, so their pointer must be taken back before the test returns.
  SetLatheModalHooks(nullptr);
}

// Adds a program name and a services file to the channel and turns on the storing of restart
// blocks. Flushing at both ends keeps entries of one test out of the next.
class LatheRestartBlockTest : public LatheBlockPreparationTest {
 protected:
  LatheRestartBlockTest() {
    std::snprintf(channel_->programName, sizeof channel_->programName, "%s", "SHAFT.PRG");
    std::snprintf(channel_->servicesFile, sizeof channel_->servicesFile, "%s", "C:\\servizi.txt");
    channel_->storeRestartBlock = 1;
    FlushRestartBlocks();
  }
  ~LatheRestartBlockTest() override { FlushRestartBlocks(); }
  // Stored line numbers reach the file with the flush, so it comes before the read. An absent
  // entry reads as none.
  std::string Entry() {
    FlushRestartBlocks();
    char value[32] = {};
    win32::GetPrivateProfileString("UltimoBloccoTORNIO", "SHAFT.PRG", "none", value, sizeof value,
                                   "C:\\servizi.txt");
    return value;
  }
  // The registry is built on this folder, so the folder has to be declared before it.
  win32::testing::TempFolder drive_;
  win32::testing::ScopedRegistry registry_{drive_};
};

TEST_F(LatheRestartBlockTest, TheLineNumberOfEachBlockWithGeometry) {
  ASSERT_GE(ParseLathe("G1 X40 Z-20", 2), 1);
  lathe_.lineNumber = 2;
  env_.Locked([&] { PrepareBlockTornio(lathe_, kHead, nullptr, &command_); });
  EXPECT_EQ(Entry(), "2");
  ASSERT_GE(ParseLathe("M8", 2), 1);
  lathe_.lineNumber = 3;
  env_.Locked([&] { PrepareBlockTornio(lathe_, kHead, nullptr, &command_); });
  EXPECT_EQ(Entry(), "2") << "a block without geometry writes none";
}

}  // namespace
}  // namespace server_testing

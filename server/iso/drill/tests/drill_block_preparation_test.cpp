// The drilling block's modal update and its preparation into head coordinates: per-axis
// distance modes, tool offsets, placement and scale, the signed tool radius and the restart
// block, on lines parsed as the drilling reader parses them.
#include "server/iso/drill/drill_block_preparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/executive/channel_records.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/server_globals.h"

namespace server_testing {
namespace {

// Text lines go through ParseDrill and then PrepareBlockForatrice, and the results are read back
// from the prepared block and from the head's modal state. That state carries over from one
// prepared line to the next, so the order of lines inside a test is part of what it checks. The
// placement tests also write hole data into the command's drilling part and run FitHolePlacement
// before the blocks that use it. The restart tests add a store that writes on flush and is read
// back through a profile file.
constexpr double kTol = 1e-9;
constexpr double kDegree = 0.017453292519943295;

class DrillBlockPreparationTest : public IsoParserFixture {
 protected:
  // The look-ahead record is reached by head number and outlives the fixture, so both constructor
  // and destructor blank it. A request or block pointer left by one test would otherwise be seen
  // by the next.
  DrillBlockPreparationTest() {
    SetModalDefaultsForatrice(kHead);
    *DrillLookAhead(kHead) = {};
    // The guard stays in scope to the end of the constructor, so the channel record is allocated,
    // numbered and linked to the command under the allocator lock.
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_.drillChannel = channel_;
  }
  ~DrillBlockPreparationTest() override {
    *DrillLookAhead(kHead) = {};
    win32::Guard guard(AllocatorLock());
    ReleaseIsoChannelRecord(channel_);
  }

  HeadPreparationState& State() { return Area().preparation; }

  // Parses outside the lock and prepares inside it. A refused line is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, so preparation still runs after a
  // parse failure. Without a ring the block is prepared on its own.
  int16_t Prepare(const std::string& line, DrillPreparedBlockRing* ring = nullptr) {
    EXPECT_GE(ParseDrill(line), 0) << line;
    int16_t result = 0;
    env_.Locked([&] { result = PrepareBlockForatrice(drill_, kHead, ring, &command_); });
    return result;
  }
  double Target(int axis) const { return drill_.prepared.target[axis]; }

  CommandRecord command_{};
  IsoChannelRecord* channel_ = nullptr;
};

// In the first case X10 is absolute and gives 10, while Y5 after G91 adds to the 5 already there
// and gives 10; Z is not written and stays 5. The second case gives Z 5 + 1 = 6.
TEST_F(DrillBlockPreparationTest, EachAxisKeepsTheDistanceModeItWasWrittenUnder) {
  struct Case {
    const char* line;
    double x, y, z;
  };
  // From (5, 5, 5) each time.
  const Case cases[] = {
      {"G90 X10 G91 Y5", 10, 10, 5},
      {"X10 G90 Y5 G91 Z1", 10, 5, 6},  // X and Y were written under G90
      {"G91 X1 Y2", 6, 7, 5},
      {"G90 X1 Y2", 1, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Writing the three axes under G90 resets their modes as well as their positions. Without it
    // the G91 of one case would still hold for Y or Z in the next, and the expected values would
    // depend on the case order.
    Prepare("G90 X5 Y5 Z5");
    EXPECT_EQ(Prepare(c.line), 1);
    EXPECT_NEAR(Target(0), c.x, kTol);
    EXPECT_NEAR(Target(1), c.y, kTol);
    EXPECT_NEAR(Target(2), c.z, kTol);
  }
  // The modes stay for the next block: after "X10 G90 Y5 G91 Z1", Z is incremental.
  Prepare("G90 X5 Y5 Z5");
  Prepare("X10 G90 Y5 G91 Z1");
  EXPECT_EQ(State().axisIncremental[0], 0);
  EXPECT_EQ(State().axisIncremental[1], 0);
  EXPECT_EQ(State().axisIncremental[2], 1);
  // The block-wide mode holds the last word written, G91, while X and Y keep their own absolute
  // flags. The next two blocks show that the axis flag decides: Z1 gives 6 + 1 = 7 and X3 gives 3.
  EXPECT_EQ(State().incremental, 1);
  Prepare("Z1");
  EXPECT_NEAR(Target(2), 7.0, kTol);
  Prepare("X3");
  EXPECT_NEAR(Target(0), 3.0, kTol) << "X stays absolute";
}

// The two offsets of an axis are summed and subtracted: X is 10 - (1.0 + 0.5) = 8.5 and Y is 10 -
// 2 = 8. Z loses its offset and the tool length, 0 - 3 - 10 = -13.
TEST_F(DrillBlockPreparationTest, ToolOffsetsAndLengthComeOffWithTheFlag) {
  State().toolOffset[0][0] = 1.0;
  State().toolOffset[0][1] = 0.5;
  State().toolOffset[1][0] = 2.0;
  State().toolOffset[2][0] = 3.0;
  State().toolLength = 10.0;
  ASSERT_GE(ParseDrill("G1 X10 Y10 Z0"), 0);
  // The flag has to be set between parsing and preparation, so this block is parsed by hand:
  // Prepare would go straight from one to the other.
  drill_.toolOffsetFlag = 1;
  env_.Locked([&] { PrepareBlockForatrice(drill_, kHead, nullptr, &command_); });
  EXPECT_NEAR(Target(0), 8.5, kTol);
  EXPECT_NEAR(Target(1), 8.0, kTol);
  EXPECT_NEAR(Target(2), -13.0, kTol) << "the tool axis loses the length too";
  Prepare("G1 X10 Y10 Z0");
  EXPECT_NEAR(Target(0), 10.0, kTol) << "without the flag the words stand";
  EXPECT_NEAR(Target(2), 0.0, kTol);
  // A, B, C keep their offsets.
  State().toolOffset[3][0] = 4.0;
  // Axis numbers count from 1 here, while toolOffset counts from 0: number 4 is the entry with
  // index 3 set just above, and its 4.0 is not taken off. Number 10 uses the X offsets, 7 - 1.5 =
  // 5.5.
  EXPECT_NEAR(ToMachineValue(7.0, kHead, 4, 0, 1), 7.0, kTol);
  EXPECT_NEAR(ToMachineValue(7.0, kHead, 10, 0, 1), 5.5, kTol) << "I by X's offsets";
}

TEST_F(DrillBlockPreparationTest, MeasuredPlacementAndScaleMapTargetsAndCentres) {
  State().placementRotation = 1;
  State().placementAngle = 2.0;
  State().placementTranslation[0] = 1.0;
  State().placementTranslation[1] = 2.0;
  const double c = std::cos(2.0 * kDegree);
  const double s = std::sin(2.0 * kDegree);
  // The rotation comes before the translation: X is 50 cos 2 - 20 sin 2 + 1, about 50.272, and Y
  // is 50 sin 2 + 20 cos 2 + 2, about 23.733.
  Prepare("G0 X50 Y20");
  EXPECT_NEAR(Target(0), 50 * c - 20 * s + 1, kTol);
  EXPECT_NEAR(Target(1), 50 * s + 20 * c + 2, kTol);
  EXPECT_NEAR(drill_.prepared.end[0], Target(0), kTol);
  Prepare("G2 X70 Y20 I60 J20");
  EXPECT_NEAR(drill_.prepared.centre[0], 60 * c - 20 * s + 1, kTol);
  EXPECT_NEAR(drill_.prepared.centre[1], 60 * s + 20 * c + 2, kTol);
  EXPECT_NEAR(drill_.prepared.axisCentre[1], drill_.prepared.centre[1], kTol);

  // With rotation off, the angle and translation set above must have no effect although they are
  // still stored. X becomes 1.001 * (50 - 0.04) = 50.00996, and Y at 100 percent stays 20.
  State().placementRotation = 0;
  State().placementScaling = 1;
  State().placementReference[0] = 0.04;
  State().placementPercent[0] = 100.1;
  State().placementPercent[1] = 100.0;
  Prepare("G0 X50 Y20");
  EXPECT_NEAR(Target(0), 1.001 * (50 - 0.04), kTol);
  EXPECT_NEAR(Target(1), 20.0, kTol);
}

// A workpiece lying on the table as the generator puts it: its nominal points grown by scale
// about the plate's origin, turned by deg and shifted by (tx, ty).
struct Workpiece {
  double deg, tx, ty, scale;
  // The scale acts before the shift, so the shift itself is not grown: at 0 degrees, scale 1.001
  // and shift (30, 20), the point (20, 30) lies at (50.02, 50.03).
  std::pair<double, double> Real(double x, double y) const {
    const double c = std::cos(deg * kDegree), s = std::sin(deg * kDegree);
    return {scale * (x * c - y * s) + tx, scale * (x * s + y * c) + ty};
  }
};

using Points = std::vector<std::pair<double, double>>;

// The reference holes, measured where the workpiece has them, fitted as the drilling head fits
// them; then each nominal hole drilled by a G0 block lands where the switches correct: on the
// real hole (both switches; the rotation alone at scale 1; the scale alone unturned), and on
// the nominal hole with both off.
TEST_F(DrillBlockPreparationTest, MeasuredHolesPlaceEveryNominalHoleOnItsRealOne) {
  // The corners of a 360 by 240 rectangle; the eight-hole set adds the middles of its sides.
  // Together with the pair and the triple below, the sets cover the two-point fit and the
  // least-squares fit.
  const Points four = {{20, 30}, {380, 30}, {380, 270}, {20, 270}};
  Points eight = four;
  for (const auto& p : Points{{200, 30}, {380, 150}, {200, 270}, {20, 150}}) eight.push_back(p);
  const Points references[] = {
      {{20, 30}, {380, 260}}, {{20, 30}, {380, 60}, {150, 270}}, four, eight};
  // These are not reference holes, and two lie outside the reference rectangle, so a fit that
  // matched just its own holes would still be found out here.
  const Points drilled = {{50, 20}, {80, 20}, {200, 150}, {0, 0}, {395, 290}};
  const double angles[] = {0.0, 2.0, 100.0, 180.0};
  const std::pair<double, double> shifts[] = {{0, 0}, {30, 20}, {300, 100}, {-300, 100}};
  const double scales[] = {1.0, 1.001};
  const std::pair<int, int> switches[] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};  // rotation, scale

  DrillChannelPart* part = nullptr;
  env_.Locked([&] { part = DrillPartOf(&command_); });
  ASSERT_NE(part, nullptr);
  for (const Points& holes : references) {
    for (int16_t mode : {int16_t{1}, int16_t{2}}) {
      // Mode 2 would repeat the same fit for three or more holes. That leaves five pairs of hole
      // set and mode, and 5 * 4 angles * 4 shifts * 2 scales * 4 switch pairs = 640 fits.
      if (mode == 2 && holes.size() != 2) continue;  // the mode is the two-hole fit's
      for (double deg : angles) {
        for (const auto& [tx, ty] : shifts) {
          for (double scale : scales) {
            for (const auto& [rotation, scaling] : switches) {
              const Workpiece w{deg, tx, ty, scale};
              SCOPED_TRACE(testing::Message()
                           << holes.size() << " holes, mode " << mode << ", " << deg << " deg, ("
                           << tx << ", " << ty << "), scale " << scale << ", FlagTraslorota "
                           << rotation << ", FlagScalatura " << scaling);
              part->mode = mode;
              part->flagTraslorota = rotation;
              part->flagScalatura = scaling;
              part->measuredHoles = static_cast<int32_t>(holes.size());
              for (size_t i = 0; i < holes.size(); ++i) {
                const auto [mx, my] = w.Real(holes[i].first, holes[i].second);
                // The nominal position goes in first and the measured one last, the latter
                // computed from the workpiece, so the fit has exact data and the tolerance of 1e-6
                // covers rounding alone.
                part->holes[i] = {holes[i].first, holes[i].second, 0.0, 0, mx, my};
              }
              env_.Locked([&] { FitHolePlacement(kHead, &command_); });
              EXPECT_EQ(State().placementRotation, rotation);
              EXPECT_EQ(State().placementScaling, scaling);
              // What the switches cannot correct leaves a case without one real hole to land
              // on: the scale without the scale switch, the turn without the rotation switch.
              const bool exact = (rotation != 0 || deg == 0.0) && (scaling != 0 || scale == 1.0);
              Points prepared;
              for (const auto& [x, y] : drilled) {
                Prepare("G0 X" + std::to_string(x) + " Y" + std::to_string(y));
                prepared.emplace_back(Target(0), Target(1));
                // This branch has to come before the exact one. At 0 degrees and scale 1, exact is
                // true even with both switches off, yet a shift of (30, 20) is then not corrected:
                // the hole (50, 20) stays there and does not move to (80, 40).
                if (rotation == 0 && scaling == 0) {
                  EXPECT_NEAR(Target(0), x, 1e-6);
                  EXPECT_NEAR(Target(1), y, 1e-6);
                } else if (exact) {
                  // With the scale switch alone, the shift is corrected through the fixed
                  // coordinate: 1.001 x + 30 equals 1.001 (x - K) for K of about -29.97.
                  const auto [rx, ry] = w.Real(x, y);
                  EXPECT_NEAR(Target(0), rx, 1e-6) << "hole (" << x << ", " << y << ")";
                  EXPECT_NEAR(Target(1), ry, 1e-6) << "hole (" << x << ", " << y << ")";
                }
              }
              // This also checks the cases at scale 1.001, which the exact branch passes over. The
              // first two drilled holes must stay 30 apart, not 30.03.
              if (rotation != 0 && scaling == 0) {
                // Turned and shifted, never grown: the holes keep their nominal distances.
                for (size_t i = 1; i < drilled.size(); ++i) {
                  EXPECT_NEAR(std::hypot(prepared[i].first - prepared[0].first,
                                         prepared[i].second - prepared[0].second),
                              std::hypot(drilled[i].first - drilled[0].first,
                                         drilled[i].second - drilled[0].second),
                              1e-6);
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(DrillBlockPreparationTest, CompensationWordsSignTheRadiusAndG40ClearsTheStart) {
  State().toolRadius = 2.5;
  Prepare("G41 X1");
  EXPECT_EQ(State().toolRadius, -2.5) << "G41 on a drilling head: negative";
  EXPECT_EQ(DrillLookAhead(kHead)->request, -1);
  EXPECT_EQ(DrillLookAhead(kHead)->compensationWord, 1);
  EXPECT_EQ(State().compensationStartPending, 1) << "the start waits for its second element";
  // Cleared by hand so that the G42 block would be seen to set it again if a change of side
  // counted as a new start.
  State().compensationStartPending = 0;
  Prepare("G42 X1");
  EXPECT_EQ(State().compensationStartPending, 0) << "a change of side starts nothing";
  EXPECT_EQ(State().toolRadius, 2.5) << "G42: positive";
  EXPECT_EQ(DrillLookAhead(kHead)->request, 1);
  // The wear shrinks the radius on either side: 2.5 - 0.5 = 2.0 under G42, and -2.0 under G41, not
  // -3.0.
  State().wear = 0.5;
  EXPECT_EQ(GetToolRadius(kHead), 2.0) << "the wear comes off the signed radius";
  Prepare("G41 X1");
  EXPECT_EQ(GetToolRadius(kHead), -2.0);
  State().wear = 0.0;
  // G49 leaves 4 as the pending radius. The next G41 takes it with its own sign, giving -4.0, and
  // clears the pending flag so that it is used once.
  Prepare("G49 4");
  Prepare("G41 X2");
  EXPECT_EQ(State().toolRadius, -4.0) << "a pending radius is taken";
  EXPECT_EQ(State().pendingRadiusFlag, 0);

  // The look-ahead fields are given values other than their cleared ones, so that G40 is seen to
  // reset them. The block is a local variable, and a pointer to it must not outlive the test.
  IsoBlockForatrice waiting{};
  DrillLookAhead(kHead)->active = 1;
  DrillLookAhead(kHead)->startBlock = &waiting;
  DrillLookAhead(kHead)->deliveredBlock = &waiting;
  State().compensationStartPending = 1;
  Prepare("G40 X0");
  EXPECT_EQ(DrillLookAhead(kHead)->request, 0);
  EXPECT_EQ(DrillLookAhead(kHead)->compensationWord, 0);
  EXPECT_EQ(DrillLookAhead(kHead)->active, 0) << "the scan flag";
  EXPECT_EQ(DrillLookAhead(kHead)->startBlock, nullptr);
  EXPECT_EQ(DrillLookAhead(kHead)->deliveredBlock, nullptr) << "the waiting block";
  EXPECT_EQ(State().compensationStartPending, 0);
}

TEST_F(DrillBlockPreparationTest, ModalWordsOfTheDrillingDialect) {
  Prepare("G61 K2");
  Prepare("G1 X3 Y4");
  EXPECT_NEAR(Target(0), 6.0, kTol) << "a programmed scale acts on drilling coordinates";
  EXPECT_NEAR(Target(1), 8.0, kTol);
  Prepare("G60");
  Prepare("G1 X3");
  EXPECT_NEAR(Target(0), 3.0, kTol);

  Prepare("G80");
  EXPECT_EQ(Area().gGroups[kGGroupCannedCycle], 80);
  EXPECT_NE(drill_.prepared.compensationSide, 99) << "a G80 block keeps its kind";
  Prepare("M8");
  EXPECT_EQ(drill_.prepared.compensationSide, 99);
  EXPECT_EQ(drill_.prepared.cutOutMark, 99);

  // G51 X10 Y5 J30 translates and rotates; its axis words make no move.
  Prepare("G51 X10 Y5 J30");
  EXPECT_EQ(State().transformFlag, 1);
  EXPECT_EQ(State().translation[0], 10.0);
  EXPECT_EQ(State().rotationAngle, 30.0);
  // The programmed point is turned first and shifted afterwards: (1, 0) at 30 degrees gives
  // (0.866, 0.5), then (10.866, 5.5).
  Prepare("G1 X1 Y0");
  EXPECT_NEAR(Target(0), std::cos(30 * kDegree) + 10, kTol);
  EXPECT_NEAR(Target(1), std::sin(30 * kDegree) + 5, kTol);
  Prepare("G50");
  Prepare("G1 X1 Y0");
  EXPECT_NEAR(Target(0), 1.0, kTol);

  // G51 in incremental mode adds by each axis's own mode.
  Prepare("G90 X0 G91 Y0");
  // X is absolute, so the second G51 sets 2 again; Y is incremental and goes 2, then 4. The 4 also
  // depends on G50 having cleared the earlier Y translation of 5.
  Prepare("G51 X2 Y2");
  Prepare("G51 X2 Y2");
  EXPECT_EQ(State().translation[0], 2.0);
  EXPECT_EQ(State().translation[1], 4.0);
}

TEST_F(DrillBlockPreparationTest, InTheRingBlocksWithoutASideAreLeftOutOfTheCompensation) {
  DrillPreparedBlockRing ring{};
  Prepare("G1 X1 Y1", &ring);
  EXPECT_EQ(drill_.prepared.compensationSide, 99) << "no direct-join exception";
  EXPECT_EQ(drill_.prepared.cutOutMark, 99);
  State().toolRadius = 1e-6;  // a radius of 0 is refused
  // The target may move by the radius of 1e-6, so the tolerance here is 1e-5 and not kTol.
  Prepare("G42 G1 X2 Y1", &ring);
  EXPECT_EQ(drill_.prepared.compensationSide, 1);
  EXPECT_NEAR(Target(0), 2.0, 1e-5) << "a radius of 1e-6 keeps the programmed targets";
  // G42 is modal and still holds for this arc. The line before it gets side value 1 and the arc
  // gets 2, so the value does not depend on the compensation word alone.
  Prepare("G2 X3 Y2 I2 J2", &ring);
  EXPECT_EQ(drill_.prepared.compensationSide, 2);
  EXPECT_EQ(drill_.prepared.cutOutMark, 0);
}

class DrillRestartBlockTest : public DrillBlockPreparationTest {
 protected:
  // The base constructor has already allocated the channel. The program name set here becomes the
  // key of the entry, and the services file is where Entry looks for it.
  DrillRestartBlockTest() {
    std::snprintf(channel_->programName, sizeof channel_->programName, "%s", "FORI.ISO");
    std::snprintf(channel_->servicesFile, sizeof channel_->servicesFile, "%s", "C:\\servizi.txt");
    channel_->storeRestartBlock = 1;
    FlushRestartBlocks();  // what another test left, and the store's write clock
  }
  // The body runs before the members are destroyed, so pending writes still go to the temporary
  // drive while it is registered.
  ~DrillRestartBlockTest() override { FlushRestartBlocks(); }
  // The file's entry once the store has written what is pending.
  std::string Entry() {
    FlushRestartBlocks();
    char value[32] = {};
    // The default "none" tells a missing entry from a stored number.
    win32::GetPrivateProfileString("UltimoBloccoFORATRICE", "FORI.ISO", "none", value, sizeof value,
                                   "C:\\servizi.txt");
    return value;
  }
  // Must be declared before registry_, which is built from it; destruction then runs in the
  // reverse order.
  win32::testing::TempFolder drive_;
  win32::testing::ScopedRegistry registry_{drive_};
};

TEST_F(DrillRestartBlockTest, TheHoleRecordNumberOfEachBlockWithGeometry) {
  Prepare("N12 G1 X1");
  EXPECT_EQ(Entry(), "12");
  ASSERT_GE(ParseDrill("G1 X2"), 0);
  // Set after parsing to give the number a fraction: 13.9 is stored as 13, where rounding would
  // give 14.
  drill_.nValue = 13.9;
  env_.Locked([&] { PrepareBlockForatrice(drill_, kHead, nullptr, &command_); });
  EXPECT_EQ(Entry(), "13") << "truncated";
  Prepare("N14 M8");
  EXPECT_EQ(Entry(), "13") << "a block without geometry writes none";
  channel_->storeRestartBlock = 0;
  Prepare("N15 G1 X3");
  EXPECT_EQ(Entry(), "13");
}

TEST_F(DrillRestartBlockTest, ALibraryBlockStoresItsInstructionNumber) {
  Area().InterpreterMode = kDrillLibraryInterpreter;
  ASSERT_GE(ParseDrill("G1 X2"), 0);
  // The parsed line has no N, so the stored 30 can come from this element and not from a block
  // number.
  drill_.libraryElements[0] = 30.0;
  env_.Locked([&] { PrepareBlockForatrice(drill_, kHead, nullptr, &command_); });
  EXPECT_EQ(Entry(), "30") << "not its N, which a library block does not have";
}

}  // namespace
}  // namespace server_testing

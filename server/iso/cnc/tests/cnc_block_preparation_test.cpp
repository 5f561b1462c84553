// The CNC block's modal update, its preparation into head coordinates, the restart block and
// the effective tool radius, on lines parsed as the reader parses them.
#include "server/iso/cnc/cnc_block_preparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_modal.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-9;

class CncBlockPreparationTest : public IsoParserFixture {
 protected:
  CncBlockPreparationTest() {
    Area().InterpreterMode = 1;
    SetModalDefaultsCnc(kHead);
    *CncLookAhead(kHead) = {};
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    ring_ = NewPreparedBlockRing();
    channel_->preparedRing = ring_;
    command_.cncChannel = channel_;
  }
  ~CncBlockPreparationTest() override {
    *CncLookAhead(kHead) = {};
    win32::Guard guard(AllocatorLock());
    ReleaseIsoChannelRecord(channel_);  // frees the ring too
    CncChannelSettings() = ChannelSettings{};
  }

  HeadPreparationState& State() { return Area().preparation; }
  int Logged(const std::string& part) const {
    const std::string log = env_.Log();
    int count = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }

  // Parses the line and prepares it (outside the look-ahead unless ring is given).
  int16_t Prepare(const std::string& line, PreparedBlockRing* ring = nullptr) {
    EXPECT_GE(Parse(line), 0) << line;
    int16_t result = 0;
    env_.Locked([&] { result = PrepareBlockCnc(block_, kHead, ring, &command_); });
    return result;
  }
  int16_t Modal(const std::string& line) {
    EXPECT_GE(Parse(line), 0) << line;
    int16_t result = 0;
    env_.Locked([&] { result = UpdateBlockModalStateCnc(block_, kHead, &command_); });
    return result;
  }
  void ExpectTarget(double x, double y) {
    EXPECT_NEAR(block_.prepared.target[0], x, kTol) << block_.text;
    EXPECT_NEAR(block_.prepared.target[1], y, kTol) << block_.text;
  }
  void ExpectCentre(double p, double q) {
    EXPECT_NEAR(block_.prepared.centre[0], p, kTol) << block_.text;
    EXPECT_NEAR(block_.prepared.centre[1], q, kTol) << block_.text;
  }

  CommandRecord command_{};
  IsoChannelRecord* channel_ = nullptr;
  PreparedBlockRing* ring_ = nullptr;
};

TEST_F(CncBlockPreparationTest, CompensationStartSetsUpTheRingFromTheDepthWord) {
  struct Case {
    const char* line;
    double bare;  // replaces the parsed bare number when not 0 (beyond what a line holds)
    int16_t capacity;
    int16_t loopCheckOff;
  };
  const Case cases[] = {
      {"G41 5 X1", 0, 5, 0},       {"G41 -1 X1", 0, 128, 1},   {"G41 5000 X1", 0, 2048, 0},
      {"G41 2 X1", 0, 3, 0},       {"G41 1 X1", 0, 3, 0},      {"G41 K7 X1", 0, 7, 0},
      {"G41 I6.9 X1", 0, 6, 0},    {"G41 X1", 0, 128, 0},      {"G41 1 X1", 1e12, 2048, 0},
      {"G41 1 X1", -1e12, 128, 1}, {"G41 1 X1", -0.5, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " " << c.bare);
    CncLookAhead(kHead)->request = 0;
    ring_->capacity = 99;
    ring_->loopCheckOff = 7;
    ASSERT_GE(Parse(c.line), 0);
    if (c.bare != 0) block_.freeValue = c.bare;
    int16_t result = 0;
    env_.Locked([&] { result = UpdateBlockModalStateCnc(block_, kHead, &command_); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ring_->capacity, c.capacity);
    EXPECT_EQ(ring_->threshold, c.capacity);
    EXPECT_EQ(ring_->loopCheckOff, c.loopCheckOff);
    EXPECT_EQ(block_.freeValueFlag, 0) << "the depth word is consumed";
    EXPECT_EQ(block_.words.kFlag, 0);
    EXPECT_EQ(CncLookAhead(kHead)->request, 1);
    EXPECT_EQ(CncLookAhead(kHead)->compensationWord, 1);
  }
  // The head setting: 3 or negative was read as 128 without the loop check.
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
  CncChannelSettings().FlagNumMaxBlocchiG42G41 = 1;
  CncLookAhead(kHead)->request = 0;
  Modal("G42 X1");
  EXPECT_EQ(ring_->capacity, 128);
  EXPECT_EQ(ring_->loopCheckOff, 1);
  EXPECT_EQ(CncLookAhead(kHead)->request, -1);
  // A direct-join channel takes the setting whatever the block says, without the check.
  CncChannelSettings().NumMaxBlocchiG42G41 = 40;
  CncChannelSettings().FlagNumMaxBlocchiG42G41 = 0;
  channel_->directJoin = 1;
  CncLookAhead(kHead)->request = 0;
  Modal("G41 5 X1");
  EXPECT_EQ(ring_->capacity, 40);
  EXPECT_EQ(ring_->loopCheckOff, 1);
}

TEST_F(CncBlockPreparationTest, ModalWordsActOnTheHead) {
  // G41 in an arc block: I and J stay centre words, the depth is the setting's.
  ring_->capacity = 9;
  Modal("G2 G41 X10 Y0 I5 J0");
  EXPECT_EQ(block_.words.iFlag, 1);
  EXPECT_EQ(block_.words.jFlag, 1);
  EXPECT_EQ(ring_->capacity, 128);

  // G49 3, then G41: both radii 3; G42 later: -3.
  CncLookAhead(kHead)->request = 0;
  State().toolRadius = 1.0;
  Modal("G49 3");
  EXPECT_EQ(State().compensationRadius, 0.0);
  Modal("G41 X1");
  EXPECT_EQ(State().compensationRadius, 3.0);
  EXPECT_EQ(State().toolRadius, 3.0);
  EXPECT_EQ(State().pendingRadiusFlag, 0);
  Modal("G42 X1");
  EXPECT_EQ(State().compensationRadius, -3.0);
  SetModalDefaultsCnc(kHead);
  EXPECT_EQ(State().toolRadius, 3.0)
      << "a program load keeps the radius of the tool in the spindle";
  EXPECT_EQ(State().compensationRadius, 0.0);

  // G51 X10 Y5 J30: translations and rotation, no X/Y move left in the block.
  Modal("G51 X10 Y5 J30");
  EXPECT_EQ(State().transformFlag, 1);
  EXPECT_EQ(State().translation[0], 10.0);
  EXPECT_EQ(State().translation[1], 5.0);
  EXPECT_EQ(State().rotationAngle, 30.0);
  EXPECT_NEAR(State().rotationCos, std::cos(M_PI / 6), kTol);
  EXPECT_EQ(block_.axisFlag[0], 0);
  EXPECT_EQ(block_.axisFlag[1], 0);
  Modal("G50");
  EXPECT_EQ(State().transformFlag, 0);
  EXPECT_EQ(State().rotationCos, 1.0);
  EXPECT_EQ(State().translation[0], 0.0);

  // G62 with another mode than 1 or 2: 0, the mode unchanged.
  EXPECT_EQ(Modal("G62 2"), 1);
  EXPECT_EQ(State().arcCentreIncremental, 1);
  EXPECT_EQ(Modal("G62 3"), 0);
  EXPECT_EQ(State().arcCentreIncremental, 1);
  EXPECT_EQ(Modal("G62"), 1);
  EXPECT_EQ(State().arcCentreIncremental, 0);

  // Scale, distance, polar, units and mirrors.
  Modal("G61 2");
  EXPECT_EQ(State().scaleEnable[8], 1);
  EXPECT_EQ(State().scaleFactor[0], 2.0);
  Modal("G60");
  EXPECT_EQ(State().scaleEnable[0], 0);
  Modal("G91 G76 G70");
  EXPECT_EQ(State().incremental, 1);
  EXPECT_EQ(State().polar, 1);
  EXPECT_EQ(Area().inchMode, 1);
  Modal("G57");
  EXPECT_EQ(Area().mirror[0], 1);
  EXPECT_EQ(Area().mirror[1], 1);
  EXPECT_EQ(Area().mirror[2], 0);
  Modal("G53");
  EXPECT_EQ(Area().mirror[0], 0);
}

// Every modal slot, each alone in its block, reaches the head (as its last G code).
TEST_F(CncBlockPreparationTest, EachModalCodeAloneActs) {
  const struct {
    const char* line;
    int16_t lastGCode;
  } cases[] = {
      {"G17", 17}, {"G18", 18}, {"G19", 19}, {"G41 X1", 41}, {"G42 X1", 42}, {"G49 3", 49},
      {"G40", 40}, {"G50", 50}, {"G51", 51}, {"G52", 92},    {"G92", 92},    {"G70", 70},
      {"G71", 71}, {"G78", 78}, {"G79", 79}, {"G60", 60},    {"G61", 61},    {"G62", 62},
      {"G90", 90}, {"G91", 91}, {"G75", 75}, {"G76", 76},    {"G53", 53},    {"G54", 54},
      {"G55", 55}, {"G56", 56}, {"G57", 57}, {"G58", 58},    {"G59", 59},
  };
  for (const auto& c : cases) {
    Area().lastGCode = 0;
    Modal(c.line);
    EXPECT_EQ(Area().lastGCode, c.lastGCode) << c.line;
  }
}

TEST_F(CncBlockPreparationTest, G201TakesItsAxesValueAndCount) {
  ASSERT_GE(Parse("G201 I2 K3 Y X", 0), 0);
  ASSERT_EQ(block_.g201Mark, 1);
  env_.Locked([&] { UpdateBlockModalStateCnc(block_, kHead, &command_); });
  EXPECT_EQ(block_.prepAxis1, 1);
  EXPECT_EQ(block_.prepAxis2, 0);
  EXPECT_EQ(block_.prepValue, 2.0);
  EXPECT_EQ(block_.prepCount, 3);
  EXPECT_EQ(block_.words.motionCode, 201);
  EXPECT_EQ(block_.axisFlag[0], 0);
  EXPECT_EQ(block_.axisFlag[1], 0);
  EXPECT_EQ(block_.words.iFlag, 0);
}

TEST_F(CncBlockPreparationTest, MirrorCodesSetTheirAxes) {
  struct Case {
    const char* line;
    int16_t x, y, z;
  };
  const Case cases[] = {{"G54", 1, 0, 0}, {"G56", 1, 0, 1}, {"G53", 0, 0, 0}, {"G55", 0, 1, 0},
                        {"G58", 1, 1, 1}, {"G53", 0, 0, 0}, {"G59", 0, 1, 1}, {"G57", 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Modal(c.line);
    EXPECT_EQ(Area().mirror[0], c.x);
    EXPECT_EQ(Area().mirror[1], c.y);
    EXPECT_EQ(Area().mirror[2], c.z);
  }
}

TEST_F(CncBlockPreparationTest, PlaneCodesSetTheAxisMap) {
  struct Case {
    const char* line;
    int16_t map[3];
  };
  const Case cases[] = {
      {"G18", {3, 1, 2}},     {"G19", {2, 3, 1}},     {"G17", {1, 2, 3}},
      {"G18 X Z", {1, 3, 2}}, {"G17 U V", {7, 8, 3}}, {"G18 G1 X1", {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Modal(c.line);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Area().axisIndexMap[i], c.map[i]) << i;
    EXPECT_EQ(Area().gGroups[kGGroupPlane], std::stoi(std::string(c.line).substr(1, 2)));
  }
  EXPECT_EQ(block_.axisFlag[0], 1) << "with a motion word the axis stays a move";
}

TEST_F(CncBlockPreparationTest, SideChangeWhileCompensatingKeepsTheRing) {
  Modal("G41 X1");
  IsoBlock ahead{};
  ahead.lineNumber = 4;
  PutPreparedBlockCnc(ahead, ring_);
  PutPreparedBlockCnc(ahead, ring_);
  Modal("G42 7 X2");
  EXPECT_EQ(ring_->count, 2);
  EXPECT_EQ(CncLookAhead(kHead)->request, -1);
  Modal("G40");
  EXPECT_EQ(CncLookAhead(kHead)->request, 0);
  Modal("G41 X3");
  EXPECT_EQ(ring_->count, 0) << "a new start empties the ring";
}

TEST_F(CncBlockPreparationTest, AxisWordsBecomeHeadCoordinates) {
  // A Y-only block regains the remembered X.
  Prepare("G90 G1 X10 Y0");
  Prepare("Y5");
  EXPECT_EQ(block_.axisFlag[0], 1);
  ExpectTarget(10, 5);
  EXPECT_EQ(block_.prepared.compensationSide, 1);
  // Incremental: the regained X moves 0.
  Prepare("G91 Y5");
  ExpectTarget(10, 10);
  Prepare("G90 Z4");
  EXPECT_EQ(block_.axisFlag[0], 0) << "a block without X and Y forgets the words";
  Prepare("Y1");
  EXPECT_EQ(block_.axisFlag[0], 0);
  ExpectTarget(10, 1);
  EXPECT_EQ(block_.prepared.target[2], 4.0);
  EXPECT_NEAR(block_.prepared.start[1], 10.0, kTol) << "start is the last plane point";

  // Scale: axes 1-3 by their own factor.
  Prepare("G61 2");
  Prepare("G1 X1 Y2 Z3 A4");
  ExpectTarget(2, 4);
  EXPECT_EQ(block_.prepared.target[2], 6.0);
  EXPECT_EQ(block_.prepared.target[3], 4.0);
  Prepare("G60");

  // Polar: X is the radius, Y the angle.
  Prepare("G76 G1 X10 Y90");
  ExpectTarget(0, 10);
  Prepare("Y180");
  ExpectTarget(-10, 0);
  Prepare("G75");
}

// Each axis from Z to W written alone moves to its word, and the others stay: the flags of
// the seven are looked at as two words first, the first three in one, the last in the other.
TEST_F(CncBlockPreparationTest, EachAxisFromZToWAloneTakesItsWord) {
  static constexpr struct {
    const char* line;
    int axis;
  } kCases[] = {{"G1 Z7", 2}, {"G1 A7", 3}, {"G1 B7", 4}, {"G1 C7", 5},
                {"G1 U7", 6}, {"G1 V7", 7}, {"G1 W7", 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Prepare("G90 G1 X1 Y2 Z3 A3 B3 C3 U3 V3 W3");
    Prepare(c.line);
    for (int axis = 2; axis < kIsoBlockAxes; ++axis) {
      EXPECT_EQ(block_.prepared.target[axis], axis == c.axis ? 7.0 : 3.0) << "axis " << axis;
    }
  }
}

TEST_F(CncBlockPreparationTest, ArcCentres) {
  // R over a quarter circle from (0, 0) to (10, 10), clockwise.
  Prepare("G90 G1 X0 Y0");
  Prepare("G2 X10 Y10 R10");
  ExpectCentre(10, 0);
  EXPECT_EQ(block_.prepared.compensationSide, 2);
  Prepare("G1 X0 Y0");
  Prepare("G2 X10 Y10 R-10");
  ExpectCentre(0, 10);
  EXPECT_NEAR(block_.prepared.axisCentre[0], 0.0, kTol);
  EXPECT_NEAR(block_.prepared.axisCentre[1], 10.0, kTol);
  // R shorter than half the chord: the midpoint, finite, and the block refused.
  Prepare("G1 X0 Y0");
  Prepare("G3 X10 Y0 R1");
  ExpectCentre(5, 0);
  EXPECT_EQ(block_.prepared.compensationSide, 3);
  EXPECT_EQ(block_.prepared.refusal, iso_preparation::kArcRadiusShort);
  // Short by no more than the tolerance: the chord's middle, and it runs.
  Prepare("G1 X0 Y0");
  Prepare("G3 X10 Y0 R4.995");
  ExpectCentre(5, 0);
  EXPECT_EQ(block_.prepared.refusal, 0);

  // An R arc ending at its start keeps the I/J centre, and is refused: R names no one circle.
  Prepare("G1 X10 Y0");
  Prepare("G2 X10 Y0 I5 J0 R5");
  ExpectCentre(5, 0);
  EXPECT_EQ(block_.prepared.refusal, iso_preparation::kArcFullCircleByRadius);

  // G91, flag 0: the arc's start plus I, J (not the earlier arc's centre).
  Prepare("G90 G2 X10 Y0 I5 J1");
  Prepare("G91 G2 X10 Y0 I5 J1");
  ExpectCentre(15, 1);
  ExpectTarget(20, 0);
  // G91, flag 1: the scaled value itself; G90, flag 1: previous position plus I, J.
  Prepare("G62 2");
  Prepare("G2 X10 Y0 I3 J1");
  ExpectCentre(3, 1);
  Prepare("G90 G2 X40 Y0 I3 J1");
  ExpectCentre(33, 1);
  Prepare("G62 1");

  // G18: centres from (reference Z, reference X).
  Prepare("G90 G1 X0 Y0 Z0");
  Prepare("G18");
  Prepare("G2 X10 Z0 I5 K3");
  ExpectCentre(3, 5);
  EXPECT_EQ(block_.prepared.axisCentre[2], 3.0);
  EXPECT_EQ(block_.prepared.axisCentre[0], 5.0);
  Prepare("G17");
}

TEST_F(CncBlockPreparationTest, DegenerateArcsKeepFiniteCentres) {
  const char* lines[] = {"G90 G1 X0 Y0",   "G2 X0 Y0 R0",       "G3 X4 Y0 R0",
                         "G2 X4 Y0 R-0.1", "G3 X4 Y0 R5",       "G2 X4 Y0",
                         "G61 0",          "G2 X9 Y9 R3",       "G60",
                         "G76 G1 X0 Y0",   "G75 G51 X1 J1E-12", "G2 X1 Y1 R1"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Prepare(line);
    for (double v : block_.prepared.target) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(block_.prepared.centre[0]));
    EXPECT_TRUE(std::isfinite(block_.prepared.centre[1]));
  }
}

TEST_F(CncBlockPreparationTest, RotationTurnsTargetsAndCentres) {
  Prepare("G90 G51 X1 J90");
  Prepare("G1 X10 Y0");
  ExpectTarget(1, 10);
  EXPECT_NEAR(block_.prepared.end[1], 10.0, kTol);
  EXPECT_NEAR(Area().preparedPlanePoint[0], 1.0, kTol);
  Prepare("G2 X0 Y10 I5 J5");
  ExpectCentre(-4, 5);
  ExpectTarget(-9, 0);
  Prepare("G50");
  Prepare("G1 X10 Y0");
  ExpectTarget(10, 0);
  // A translation alone on an area cleared without the modal defaults (cosine 0 there).
  PrepareHeadAreas();
  Prepare("G51 X1");
  Prepare("G1 X10 Y0");
  ExpectTarget(11, 0);
}

TEST_F(CncBlockPreparationTest, PresetsAndTheStartOfEveryAxis) {
  Prepare("G90 G1 X3 Y4 Z5");
  Prepare("G92 X7");
  EXPECT_EQ(State().presetOffset[0], 7.0);
  EXPECT_EQ(Area().newestPreparedPosition[0], 0.0);
  EXPECT_EQ(State().presetOffset[1], 0.0);
  EXPECT_EQ(block_.axisFlag[0], 0) << "the preset word is no move";
  Prepare("G91 G92 X1 Y2");
  EXPECT_EQ(State().presetOffset[0], 8.0);
  EXPECT_EQ(State().presetOffset[1], 2.0);
  Prepare("G90");
  // Z starts where the last block left it, as X and Y do.
  Prepare("G1 Z8");
  EXPECT_EQ(Area().preparedPosition[2], 5.0);
  EXPECT_EQ(block_.prepared.target[2], 8.0);
}

// Seeded heads and blocks around the plain line (X and Y of the usual plane written, absolute,
// unscaled, no polar mode, transform, arc or R), each of its conditions broken now and then: the
// axis step with its shortcut leaves the block and the whole head area as the general steps
// do, byte for byte.
TEST_F(CncBlockPreparationTest, PlainLineShortcutIsTheGeneralSteps) {
  std::mt19937 rng(20261218u);
  const auto chance = [&rng](unsigned percent) { return rng() % 100 < percent; };
  const auto value = [&rng, &chance] {
    if (chance(3)) return chance(50) ? 0.0 : -0.0;
    return std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
  };
  const auto flag = [&chance](unsigned percent) -> int16_t {
    return chance(percent) ? 1 : (chance(10) ? 2 : 0);
  };
  HeadArea& area = Area();
  auto start = std::make_unique<HeadArea>();
  auto shortcut = std::make_unique<HeadArea>();
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    HeadPreparationState& s = area.preparation;
    for (int i = 0; i < 3; ++i) {
      area.axisIndexMap[i] =
          chance(90) ? static_cast<int16_t>(i + 1) : static_cast<int16_t>(rng() % 11);
    }
    area.gGroups[kGGroupPlane] = static_cast<int16_t>(17 + (chance(80) ? 0 : rng() % 3));
    s.incremental = chance(85) ? 0 : 1;
    s.polar = chance(90) ? 0 : 1;
    s.arcCentreIncremental = chance(80) ? 0 : 1;
    s.transformFlag = chance(85) ? 0 : 1;
    s.rotationAngle = value();
    s.rotationCos = std::cos(s.rotationAngle);
    s.rotationSin = std::sin(s.rotationAngle);
    s.polarRadius = value();
    s.polarAngle = value();
    for (int i = 0; i < 3; ++i) {
      s.translation[i] = value();
      s.arcCentreReference[i] = value();
    }
    s.preShift[0] = value();
    s.preShift[1] = value();
    area.preparedPlanePoint[0] = value();
    area.preparedPlanePoint[1] = value();
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      s.scaleEnable[axis] = chance(88) ? 0 : 1;
      s.scaleFactor[axis] = value();
      s.rememberedValue[axis] = value();
      s.rememberedFlag[axis] = chance(50) ? 1 : 0;
      s.rememberedMark[axis] = chance(80) ? 0 : 1;
      area.newestPreparedPosition[axis] = value();
      area.preparedPosition[axis] = value();
    }

    IsoBlock block{};
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      block.axisFlag[axis] = flag(axis <= 1 ? 92 : 15);
      block.axisValue[axis] = value();
      block.axisIncremental[axis] = chance(96) ? 0 : 1;
    }
    static constexpr int16_t kMotions[] = {0, 1, 1, 1, 1, 2, 3, 100, 201};
    block.words.motionFlag = chance(85) ? 1 : 0;
    block.words.motionCode = kMotions[rng() % std::size(kMotions)];
    block.gCompSide = static_cast<int16_t>(chance(80) ? 0 : (chance(50) ? 41 : 42));
    block.words.rFlag = chance(90) ? 0 : 1;
    block.rWithoutValue = chance(90) ? 0 : 1;
    block.words.rValue = value();
    block.words.iFlag = flag(30);
    block.words.jFlag = flag(30);
    block.words.kFlag = flag(10);
    block.words.iValue = value();
    block.words.jValue = value();
    block.words.kValue = value();

    *start = area;
    IsoBlock fast = block;
    env_.Locked([&] { PrepareBlockAxesCnc(fast, kHead, true); });
    *shortcut = area;
    area = *start;
    IsoBlock general = block;
    env_.Locked([&] { PrepareBlockAxesCnc(general, kHead, false); });
    ASSERT_EQ(std::memcmp(&fast, &general, sizeof fast), 0);
    ASSERT_EQ(std::memcmp(shortcut.get(), &area, sizeof area), 0);
  }
}

TEST_F(CncBlockPreparationTest, BlocksWithoutAxisWordsAreNotCompensated) {
  EXPECT_EQ(Prepare("M8", ring_), 1);
  EXPECT_EQ(block_.prepared.compensationSide, 99);
  EXPECT_EQ(block_.prepared.cutOutMark, 99);
  // G41 Q2: compensation mode 2, Q consumed; no geometry keeps the kind.
  Prepare("G41 Q2", ring_);
  EXPECT_EQ(Area().compensationState, 2);
  EXPECT_EQ(block_.words.qFlag, 0);
  EXPECT_EQ(block_.prepared.compensationSide, 0);
  Prepare("G41 Q7 X1", ring_);
  EXPECT_EQ(Area().compensationState, 4);
  // Compensating with a tool radius of 0: the path stays on the contour.
  Prepare("G1 X5 Y5", ring_);
  ExpectTarget(5, 5);
  EXPECT_EQ(block_.prepared.cutOutMark, 0);
  EXPECT_EQ(block_.axisFlag[0], 1);
  // Off: mark and kind 99.
  Prepare("G40 X0", ring_);
  EXPECT_EQ(block_.prepared.compensationSide, 1) << "G40 block takes part";
  Prepare("G1 X1 Y1", ring_);
  EXPECT_EQ(block_.prepared.compensationSide, 99);
  EXPECT_EQ(block_.prepared.cutOutMark, 99);
}

class CncRestartBlockTest : public CncBlockPreparationTest {
 protected:
  CncRestartBlockTest() {
    std::snprintf(channel_->programName, sizeof channel_->programName, "%s", "PEZZO.PRG");
    std::snprintf(channel_->servicesFile, sizeof channel_->servicesFile, "%s", "C:\\servizi.txt");
    channel_->storeRestartBlock = 1;
    FlushRestartBlocks();  // what another test left, and the store's write clock
  }
  ~CncRestartBlockTest() override { FlushRestartBlocks(); }
  // The file's entry once the store has written what is pending.
  std::string Entry() {
    FlushRestartBlocks();
    return FileEntry();
  }
  std::string FileEntry() {
    char value[32] = {};
    win32::GetPrivateProfileString("UltimoBloccoCNC", "PEZZO.PRG", "none", value, sizeof value,
                                   "C:\\servizi.txt");
    return value;
  }
  win32::testing::TempFolder drive_;
  win32::testing::ScopedRegistry registry_{drive_};
};

TEST_F(CncRestartBlockTest, EachBlockWithGeometryLeavesItsCounter) {
  channel_->executedBlocks = 7;
  Prepare("G1 X1");
  EXPECT_EQ(Entry(), "7");
  channel_->executedBlocks = 8;
  Prepare("M8");
  EXPECT_EQ(Entry(), "7") << "a block without geometry writes nothing";
  channel_->executedBlocks = 9;
  Prepare("G1 Y2");
  EXPECT_EQ(Entry(), "9");
  channel_->storeRestartBlock = 0;
  channel_->executedBlocks = 10;
  Prepare("G1 Y3");
  EXPECT_EQ(Entry(), "9");
}

TEST_F(CncRestartBlockTest, BlocksGoThroughTheStoreAtMostEvery100Ms) {
  channel_->executedBlocks = 3;
  Prepare("G1 X1");
  EXPECT_EQ(FileEntry(), "3") << "the first at once";
  channel_->executedBlocks = 4;
  Prepare("G1 X2");
  EXPECT_EQ(FileEntry(), "3") << "within 100 ms the newest waits";
  EXPECT_EQ(PendingRestartBlocks(), 1u);
  env_.clock.Advance(kRestartBlockWriteIntervalMs);
  channel_->executedBlocks = 5;
  Prepare("G1 X3");
  EXPECT_EQ(FileEntry(), "5");
  EXPECT_EQ(PendingRestartBlocks(), 0u);
}

TEST_F(CncRestartBlockTest, AFailedWriteIsLoggedOncePerRun) {
  std::snprintf(channel_->servicesFile, sizeof channel_->servicesFile, "%s",
                "C:\\nofolder\\servizi.txt");
  Prepare("G1 X1");
  Prepare("G1 X2");
  EXPECT_EQ(Logged("Restart block not saved\rFile: C:\\nofolder\\servizi.txt"), 1);
  SetModalDefaultsCnc(kHead);  // the next run logs again
  Prepare("G1 X3");
  EXPECT_EQ(Logged("Restart block not saved"), 2);
}

TEST(CncToolRadius, WearAndPercentage) {
  struct Case {
    double r0, wear, k, c, d;
    int16_t wearSwitch;
    double expected;
  };
  const Case cases[] = {
      {5, 0.1, 0, 0, 0, 1, 4.9},      {-5, 0.1, 0, 0, 0, 1, -4.9},   {5, 0, 10, 100, 50, 1, 4.75},
      {5, 0, 10, 100, 200, 1, 4.5},   {5, 0.1, 10, 0, 50, 1, 4.9},   {5, 0.1, 10, 100, 50, 0, 4.9},
      {-5, 0, 10, 100, 50, 1, -4.75}, {0, 0.1, 10, 100, 50, 1, 0.1},
  };
  PrepareHeadAreas();
  HeadPreparationState& s = GetHeadArea(4)->preparation;
  for (const Case& c : cases) {
    s.compensationRadius = c.r0;
    s.wear = c.wear;
    s.wearPercent = c.k;
    s.wearReference = c.c;
    s.wearCurrent = c.d;
    s.wearSwitch = c.wearSwitch;
    EXPECT_NEAR(GetToolRadiusCnc(4), c.expected, kTol) << c.r0 << " " << c.k << " " << c.d;
  }
  EXPECT_EQ(GetToolRadiusCnc(32), 0.0);
  PrepareHeadAreas();
}

}  // namespace
}  // namespace server_testing

// The tool-radius compensation of a drilling head: where its rules differ from the CNC's as
// a table; contours as program text through the real drilling reader and preparation, where
// G42 (the tool left of travel on this head) gives the paths the CNC gives under G41, checked
// against the test's own offsetter and clear of the contour; random contours that stay
// finite; a closed contour run to the FakeDriver; and the radii a program should not run with.
#include "server/iso/drill/drill_compensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/iso/testing/compensation_contours.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"

namespace server_testing {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(DrillCompensationRules, WhereTheDrillingMembersDifferFromTheCnc) {
  const CompensationRules& drill = DrillCompensationRules();
  const CompensationRules& cnc = CncCompensationRules();
  const PlanePoint m = Pt(0, 0);
  const PlanePoint a = Pt(10, 0);
  const PlanePoint b = Pt(0, 10);
  // An arc's end point is off the arc for the drilling test, either sense; inner points on.
  for (int16_t kind : {int16_t{2}, int16_t{3}}) {
    SCOPED_TRACE(kind);
    const PlanePoint end = kind == 3 ? b : a;  // the end the sweep is measured to
    EXPECT_TRUE(IsPointOnArc(end, a, b, m, kind, cnc));
    EXPECT_FALSE(IsPointOnArc(end, a, b, m, kind, drill));
    const PlanePoint inner = kind == 3 ? Pt(7.0710678, 7.0710678) : Pt(-7.0710678, -7.0710678);
    EXPECT_TRUE(IsPointOnArc(inner, a, b, m, kind, drill));
  }

  // Two crossings equally far from the plain offset start: the drilling corner takes the
  // second, the CNC the first; a strictly nearer one wins for both.
  IsoPreparedFields current{};
  current.compensationSide = 1;
  current.plainStart[0] = 0.0;
  current.plainStart[1] = 0.0;
  EXPECT_EQ(NearerToOffsetStart(current, Pt(1, 0), Pt(0, 1), drill), 2);
  EXPECT_EQ(NearerToOffsetStart(current, Pt(1, 0), Pt(0, 1), cnc), 1);
  EXPECT_EQ(NearerToOffsetStart(current, Pt(0.5, 0), Pt(0, 1), drill), 1);
  EXPECT_EQ(NearerToOffsetStart(current, Pt(2, 0), Pt(0, 1), cnc), 2);
  // The loop check's chooser: nearer the other element's P2, a tie keeping the first.
  IsoPreparedFields other = current;
  other.plainEnd[0] = 0.0;
  other.plainEnd[1] = 0.0;
  EXPECT_EQ(ChooseIntersection(current, other, Pt(1, 0), Pt(0, 1), drill), 1);
  EXPECT_EQ(ChooseIntersection(current, other, Pt(1, 0), Pt(0, 0.5), drill), 2);

  // A counter-clockwise arc of radius 2 under R 3 (the tool inside, larger than the arc): its
  // offset radius is below 0, so it is inverted.
  IsoPreparedFields arc{};
  arc.compensationSide = 3;
  arc.start[0] = 2.0;
  arc.end[1] = 2.0;
  arc.offsetCircle[2] = 2.0 - 3.0;
  ComputePlainOffsets(arc, 3.0, -1, -1);
  for (int k = 0; k < 2; ++k) {
    arc.compensatedStart[k] = arc.plainStart[k];
    arc.compensatedEnd[k] = arc.plainEnd[k];
  }
  EXPECT_TRUE(IsElementInverted(arc, drill));
}

// The real drilling reader and preparation on a program of head 3 (plane X Y).
class DrillCompensationPathTest : public IsoParserFixture {
 protected:
  DrillCompensationPathTest() {
    Area().InterpreterMode = 1;
    SetModalDefaultsForatrice(kHead);
    Area().axisIndexMap[0] = 1;
    Area().axisIndexMap[1] = 2;
    SetBlockPreparationForatrice(nullptr);
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_ = CommandPool.NewCommand(DrillChannelList);
    command_->ownerKind = kOwnerDrillHead;
    command_->drillChannel = channel_;
    ring_ = NewDrillPreparedBlockRing();
    channel_->drillPreparedRing = ring_;  // released with the record
    *DrillLookAhead(kHead) = {};
  }
  ~DrillCompensationPathTest() override {
    env_.Locked([&] {
      CloseProgram();
      command_->drillChannel = nullptr;
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    ReleaseIsoChannelRecord(channel_);
    SetExecutiveServices(nullptr);
    *DrillLookAhead(kHead) = {};
  }

  void CloseProgram() {
    FreeIsoContextForatrice(command_->lookAheadContext);
    command_->lookAheadContext = nullptr;
    FreeIsoContextForatrice(command_->programContext);
    command_->programContext = nullptr;
  }

  // The program as the channel's main context, the head's modal state fresh and its stored
  // tool radius set; false when it does not open.
  bool Load(const std::string& program, double toolRadius) {
    env_.Locked([&] { CloseProgram(); });
    SetModalDefaultsForatrice(kHead);
    *DrillLookAhead(kHead) = {};
    ring_->count = ring_->readIndex = ring_->writeIndex = 0;
    ring_->programEnd = 0;
    Area().preparation.toolRadius = toolRadius;
    static int serial = 0;
    const std::string name = "D" + std::to_string(++serial) + ".F";
    folder_.Write("c/PROGS/" + name, program);
    env_.Locked([&] {
      command_->programContext =
          OpenIsoProgramForatrice(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str(), 0);
    });
    return command_->programContext != nullptr;
  }

  // The moves of every block delivered with plane words, up to M30.
  std::vector<Move> Run(const std::string& program, double toolRadius) {
    std::vector<Move> moves;
    if (!Load(program, toolRadius)) return moves;
    for (int i = 0; i < 500; ++i) {
      int16_t result = 0;
      env_.Locked([&] { result = ReadNextBlockForatrice(command_, block_, ring_); });
      if (result != 1 || (block_.words.mB1Flag != 0 && block_.words.mB1 == 30)) break;
      CheckFiniteAndRing();
      if (block_.axisFlag[0] == 0 && block_.axisFlag[1] == 0) continue;
      moves.push_back(DeliveredMove(block_));
    }
    return moves;
  }

  void CheckFiniteAndRing() {
    finite_ = finite_ && FiniteBlock(block_);
    ringConsistent_ = ringConsistent_ && RingConsistent(*ring_);
  }

  IsoBlockForatrice block_{};
  bool finite_ = true;
  bool ringConsistent_ = true;
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
  DrillPreparedBlockRing* ring_ = nullptr;
};

// A line's offset y = 3 crossing the offset circle of radius 5 about (0, 0) of the arc before
// it at (-4, 3) and (4, 3), both 4 from the line's plain offset start (0, 3): the drilling
// corner takes the second crossing, the CNC's the first.
TEST_F(DrillCompensationPathTest, ACornerBetweenTwoEquallyNearCrossingsTakesTheSecond) {
  const auto corner = [](auto current, auto previous, auto join) {
    for (auto* b : {&current.prepared, &previous.prepared}) *b = IsoPreparedFields{};
    current.prepared.compensationSide = 1;
    current.prepared.offsetLine[1] = 1.0;  // along X: cos 1, sin 0, constant 3
    current.prepared.offsetLine[2] = 3.0;
    current.prepared.plainStart[1] = 3.0;
    previous.prepared.compensationSide = 3;
    previous.prepared.offsetCircle[2] = 5.0;
    join(current, previous);
    return Pt(current.prepared.compensatedStart[0], current.prepared.compensatedStart[1]);
  };
  PlanePoint x1{};
  PlanePoint x2{};
  ASSERT_EQ(IntersectLineCircle({0.0, 1.0, 3.0}, {0.0, 0.0, 0.0, 5.0}, x1, x2),
            GeometryResult::Done);
  ASSERT_NEAR(std::fabs(x1.p - x2.p), 8.0, kPathTol);
  const PlanePoint drill = corner(IsoBlockForatrice{}, IsoBlockForatrice{}, [](auto& c, auto& p) {
    JoinCornerOf<DrillCompensationFamily>(c, p, kHead);
  });
  const PlanePoint cnc =
      corner(IsoBlock{}, IsoBlock{}, [](auto& c, auto& p) { JoinCornerCnc(c, p, kHead); });
  EXPECT_NEAR(drill.p, x2.p, kPathTol);
  EXPECT_NEAR(drill.q, 3.0, kPathTol);
  EXPECT_NEAR(cnc.p, x1.p, kPathTol);
}

// A contour of the cross-check: its program for a side and a mirror in X, the radius, the
// path the offsetter gives for it unmirrored under G42 (the CNC's G41 path), and the contour
// the path keeps clear of, entry (the first two moves) and exit moves aside.
struct PathCase {
  const char* name;
  std::function<std::string(int side, double mirror)> program;
  double radius;
  std::vector<Move> expected;
  std::function<std::vector<ContourElement>(double mirror)> contour;
  size_t exitMoves = 0;
};

std::vector<PathCase> PathCases() {
  std::vector<PathCase> cases;
  const auto polyline = [](std::vector<std::pair<double, double>> points, const char* exit,
                           const char* mirroredExit, int mode = 0) {
    return [=](int side, double mirror) {
      return LineProgram(points, side, mirror > 0 ? exit : mirroredExit, mirror, mode);
    };
  };
  const auto along = [](std::vector<std::pair<double, double>> points) {
    return [=](double mirror) { return Polyline(points, mirror); };
  };

  // (0,0)-(10,0)-(10,-10) under R 2: the right angle meets at (12, 2); G40 X Y ends on the
  // programmed end.
  const std::vector<std::pair<double, double>> corner = {{0, 0}, {10, 0}, {10, -10}};
  cases.push_back({"RightAngle",
                   polyline(corner, "G40 X10 Y-20", "G40 X-10 Y-20"),
                   2.0,
                   {{0, 0, 0, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}, {10, -20, 1, 0, 0}},
                   along(corner),
                   1});

  // A turn of 150 degrees at (10, 0): an arc of radius 2 about the corner; G40 alone leaves
  // the last element at its plain offset end.
  const double a = 150.0 * kPi / 180.0;
  const double ex = std::round((10 + 10 * std::cos(-a)) * 1e6) / 1e6;
  const double ey = std::round(10 * std::sin(-a) * 1e6) / 1e6;
  const double len = std::hypot(ex - 10, ey);
  const double nx = -ey / len * 2.0;
  const double ny = (ex - 10) / len * 2.0;
  const std::vector<std::pair<double, double>> sharp = {{-10, 0}, {0, 0}, {10, 0}, {ex, ey}};
  cases.push_back({"SharpTurn",
                   polyline(sharp, "G40", "G40"),
                   2.0,
                   {{-10, 0, 0, 0, 0},
                    {0, 2, 1, 0, 0},
                    {10, 2, 1, 0, 0},
                    {10 + nx, ny, 2, 10, 0},
                    {ex + nx, ey + ny, 1, 0, 0}},
                   along(sharp)});

  // Left turns: inside corners trimmed without arcs; a collinear pair meets at the plain end.
  const std::vector<std::pair<double, double>> inside = {
      {0, 0}, {10, 0}, {20, 0}, {20, 10}, {0, 10}};
  cases.push_back(
      {"InsideAndCollinear",
       polyline(inside, "G40", "G40"),
       2.0,
       {{0, 0, 0, 0, 0}, {10, 2, 1, 0, 0}, {18, 2, 1, 0, 0}, {18, 8, 1, 0, 0}, {0, 8, 1, 0, 0}},
       along(inside)});

  // G42 Q3: an approach line to the offset start (0, 2), then the element to the corner.
  cases.push_back({"ModeThreeApproach",
                   polyline(corner, "G40", "G40", 3),
                   2.0,
                   {{0, 0, 0, 0, 0}, {0, 2, 1, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}},
                   along(corner)});

  // Radius 0 would run the tool's centre on the contour: the G41/G42 line is refused and
  // nothing after the first rapid moves.
  const std::vector<std::pair<double, double>> square = {{0, 0}, {10, 0}, {10, -10}, {0, -10}};
  cases.push_back(
      {"RadiusZero", polyline(square, "G40", "G40"), 0.0, {{0, 0, 0, 0, 0}}, along(square)});

  // Mode 4 on a clockwise half circle about (5, 0) under R 1: a rapid line to its offset
  // start (-1, 0), the arc of radius 6 to its tangent with the next offset, x = 11.
  cases.push_back(
      {"ArcEntry",
       [](int side, double mirror) {
         char text[256];
         std::snprintf(text, sizeof text,
                       "G90 G0 X0 Y0\r\nG%d G%d X%g Y0 I%g J0\r\nG1 X%g Y-10\r\n"
                       "G40\r\nM30\r\n",
                       side, mirror > 0 ? 2 : 3, mirror * 10, mirror * 5, mirror * 10);
         return std::string(text);
       },
       1.0,
       // The approach line is a rapid.
       {{0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {11, 0, 2, 5, 0}, {11, -10, 1, 0, 0}},
       [](double mirror) {
         return std::vector<ContourElement>{
             {Pt(0, 0), Pt(mirror * 10, 0), int16_t(mirror > 0 ? 2 : 3), Pt(mirror * 5, 0)},
             {Pt(mirror * 10, 0), Pt(mirror * 10, -10), 1, {}}};
       },
       3});

  // Up, right (90 outside), a clockwise half circle (inside line/arc), down (tangent
  // arc/line), left (90 outside), under R 2.
  const double cross = 15 - std::sqrt(49.0 - 4.0);
  cases.push_back({"ArcsInsideTangentOutside",
                   [](int side, double mirror) {
                     char text[512];
                     std::snprintf(text, sizeof text,
                                   "G90 G0 X0 Y0\r\nG%d G1 X0 Y10\r\nG1 X%g Y10\r\nG%d X%g Y10 "
                                   "I%g J10\r\nG1 X%g Y0\r\nG1 X0 Y0\r\nG40\r\nM30\r\n",
                                   side, mirror * 10, mirror > 0 ? 2 : 3, mirror * 20, mirror * 15,
                                   mirror * 20);
                     return std::string(text);
                   },
                   2.0,
                   {{0, 0, 0, 0, 0},
                    {-2, 12, 1, 0, 0},
                    {cross, 12, 1, 0, 0},
                    {22, 10, 2, 15, 10},
                    {22, -2, 1, 0, 0},
                    {0, -2, 1, 0, 0}},
                   [](double mirror) {
                     const int16_t arcKind = mirror > 0 ? 2 : 3;
                     return std::vector<ContourElement>{
                         {Pt(0, 0), Pt(0, 10), 1, {}},
                         {Pt(0, 10), Pt(mirror * 10, 10), 1, {}},
                         {Pt(mirror * 10, 10), Pt(mirror * 20, 10), arcKind, Pt(mirror * 15, 10)},
                         {Pt(mirror * 20, 10), Pt(mirror * 20, 0), 1, {}},
                         {Pt(mirror * 20, 0), Pt(0, 0), 1, {}}};
                   }});
  // Two counter-clockwise arcs (the tool inside, radii shrunk by 2): about (5, 5) from (0, 0)
  // to (10, 0), then about (5, 0) from (10, 0) to (5, 5), trimmed at the crossing of their
  // offset circles nearer the second's offset start (8, 0); the entry line y = 2 meets the
  // first offset circle.
  const double r1 = std::sqrt(50.0) - 2.0;
  const double along1 = (r1 * r1 + 25.0 - 9.0) / 10.0;
  const double h = std::sqrt(r1 * r1 - along1 * along1);
  cases.push_back({"InsideCornerOfTwoArcs",
                   [](int side, double mirror) {
                     char text[512];
                     std::snprintf(text, sizeof text,
                                   "G90 G0 X%g Y0\r\nG%d G1 X0 Y0\r\nG%d X%g Y0 I%g J5\r\n"
                                   "G%d X%g Y5 I%g J0\r\nG40\r\nM30\r\n",
                                   mirror * -10, side, mirror > 0 ? 3 : 2, mirror * 10, mirror * 5,
                                   mirror > 0 ? 3 : 2, mirror * 5, mirror * 5);
                     return std::string(text);
                   },
                   2.0,
                   {{-10, 0, 0, 0, 0},
                    {5.0 - std::sqrt(r1 * r1 - 9.0), 2, 1, 0, 0},
                    {5.0 + h, 5.0 - along1, 3, 5, 5},
                    {5, 3, 3, 5, 0}},
                   [](double mirror) {
                     const int16_t kind = mirror > 0 ? 3 : 2;
                     return std::vector<ContourElement>{
                         {Pt(mirror * -10, 0), Pt(0, 0), 1, {}},
                         {Pt(0, 0), Pt(mirror * 10, 0), kind, Pt(mirror * 5, 5)},
                         {Pt(mirror * 10, 0), Pt(mirror * 5, 5), kind, Pt(mirror * 5, 0)}};
                   }});
  return cases;
}

// Each contour under G42 as given and under G41 mirrored in X.
TEST_F(DrillCompensationPathTest, G42FollowsTheOffsetterLeftOfTravelAndG41ItsMirror) {
  for (const PathCase& c : PathCases()) {
    for (double mirror : {1.0, -1.0}) {
      SCOPED_TRACE(std::string(c.name) + (mirror > 0 ? " G42" : " G41 mirrored"));
      const auto moves = Run(c.program(mirror > 0 ? 42 : 41, mirror), c.radius);
      ExpectPath(moves, c.expected, mirror);
      if (moves.size() == c.expected.size()) {
        ExpectClearOfContour(moves, 2, moves.size() - c.exitMoves, c.contour(mirror), c.radius);
      }
    }
  }
}

TEST_F(DrillCompensationPathTest, ASlotNarrowerThanTheToolIsCutOut) {
  ExpectSlotCutOut([this](const std::string& text, double r) { return Run(text, r); }, 42);
}

// A negative stored radius (a tool row, G49) is a magnitude: the side comes from G41/G42.
TEST_F(DrillCompensationPathTest, ANegativeStoredRadiusIsTakenByItsSize) {
  const std::vector<std::pair<double, double>> corner = {{0, 0}, {10, 0}, {10, -10}};
  const std::vector<Move> expected = {
      {0, 0, 0, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}, {10, -20, 1, 0, 0}};
  ExpectPath(Run(LineProgram(corner, 42, "G40 X10 Y-20"), -2.0), expected);
  ExpectPath(Run("G49 I-2\r\n" + LineProgram(corner, 42, "G40 X10 Y-20"), 5.0), expected);
}

// Random contours of lines and R arcs with random radii and ring depths: every target finite
// and the ring header consistent after every block.
TEST_F(DrillCompensationPathTest, RandomContoursStayFinite) {
  std::mt19937 random(75);
  std::uniform_real_distribution<double> radius(0.0, 4.0);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = RandomContourProgram(random, round, round % 2 == 0 ? "G42 " : "G41 ");
    const int16_t depth = static_cast<int16_t>(3 + round % 38);
    ring_->capacity = ring_->threshold = depth;
    Run(text, radius(random));
    ASSERT_TRUE(finite_) << text;
    ASSERT_TRUE(ringConsistent_) << text;
  }
}

// The same reader and preparation, the test playing the drilling block thread: each delivered
// block is the channel's current block and its motion goes through the drilling G executor and
// motion executor to the FakeDriver, for two process nodes (X Y Z, X2 Y2 Z2).
class DrillCompensationRunTest : public DrillCompensationPathTest {
 protected:
  DrillCompensationRunTest() {
    DeclareSixAxes(axes_, Area());
    ClearCncMotionWords(kHead);
    env_.Locked([&] { AddTwoNodes(command_, channel_, nodes_, true); });
    SetToolpathRecorder(&recorder_);
  }
  ~DrillCompensationRunTest() override {
    SetToolpathRecorder(nullptr);
    env_.Locked([&] { ReleaseTwoNodes(nodes_); });
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
  }

  // Every block up to M30; the first step that did not end at once, kReadEnded when the
  // reader ended the run first, else kStepDone.
  static constexpr int16_t kReadEnded = -2;
  int16_t Execute(const std::string& program, double toolRadius) {
    if (!Load(program, toolRadius)) return -1;
    IsoBlockForatrice& block = channel_->currentBlock->drill;
    for (int i = 0; i < 100; ++i) {
      int16_t read = 0;
      int16_t step = kStepDone;
      env_.Locked([&] {
        read = ReadNextBlockForatrice(command_, block, ring_);
        if (read != 1 || (block.words.mB1Flag != 0 && block.words.mB1 == 30)) return;
        bool axes = false;
        for (int16_t flag : block.axisFlag) axes = axes || flag != 0;
        if (block.words.motionFlag != 0 || axes) step = ExecuteGCodesForatrice(command_);
      });
      if (read != 1) return kReadEnded;
      if (block.words.mB1Flag != 0 && block.words.mB1 == 30) return kStepDone;
      if (step != kStepDone) return step;
    }
    return -1;
  }

  AxisDefinition axes_[6];
  CommandRecord* nodes_[2] = {};
  PathRecorder recorder_;
};

TEST_F(DrillCompensationRunTest, AClosedContourRunsOnTheOffsetPathToTheFakeDriver) {
  // Clockwise round A B C D E under G42 R 2 (the tool left of travel, outside): a right angle
  // at B, an inside corner at C, a turn of 150 degrees at D (an arc about it), 65 degrees at
  // E, back to A; then G40 to (0, 10).
  ASSERT_EQ(Execute(ClosedContourProgram(42), 2.0), kStepDone);
  ExpectClosedContourRun(recorder_, *device_, Area());
}

// An inside fillet smaller than the tool between two lines: the loop check joins the lines at
// the crossing of their offsets (9, 3) and drops the fillet, which then moves nothing.
TEST_F(DrillCompensationRunTest, ADroppedElementMovesNothing) {
  ASSERT_EQ(Execute("G90 G0 X-10 Y0\r\nG42 G1 X0 Y0 F1000\r\nG1 X10 Y0\r\nG3 X12 Y2 I10 J2\r\n"
                    "G1 X12 Y10\r\nG1 X0 Y10\r\nG40\r\nM30\r\n",
                    3.0),
            kStepDone);
  const std::vector<Move> expected = {
      {-10, 0, 0, 0, 0}, {0, 3, 1, 0, 0}, {9, 3, 1, 0, 0}, {9, 7, 1, 0, 0}, {0, 7, 1, 0, 0}};
  ExpectPath(recorder_.Moves(), expected);
  ExpectNodeRequests(*device_, expected);
}

// A radius that is no number, and an inside arc smaller than the tool that no loop cut
// removes: the element does not run (nor, for the arc, the line joined to it, which leads into
// it), its line is reported with the cause, the run ends, and nothing that is not a number
// reaches the driver.
TEST_F(DrillCompensationRunTest, AnElementTheToolCannotFollowEndsTheRunWithItsLine) {
  struct Case {
    const char* name;
    double radius;
    const char* program;
    const char* line;
    const char* cause;
    size_t moves;  // the moves sent before it
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"not a number", nan, "G90 G0 X0 Y0\r\nG42 G1 X20 Y0 F1000\r\nG1 X20 Y-10\r\nG40\r\nM30\r\n",
       "G42 G1 X20 Y0 F1000", "tool radius not a number", 1},
      {"groove", 3.0,
       "G90 G0 X0 Y0\r\nG42 G1 X10 Y0 F1000\r\nG3 X14 Y0 I12 J0\r\nG1 X20 Y0\r\nG40\r\n"
       "M30\r\n",
       "G3 X14 Y0 I12 J0", "tool larger than the arc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->ClearRequests();
    EXPECT_EQ(Execute(c.program, c.radius), kReadEnded);
    const std::string log = env_.Log();
    EXPECT_NE(log.find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(c.line) + " (" + c.cause + ")"), std::string::npos) << log;
    const auto moves = NodeMoves(*device_, 40);
    EXPECT_EQ(moves.size(), c.moves);
    for (const auto& m : moves) {
      for (int n = 0; n < 3; ++n) EXPECT_TRUE(std::isfinite(FieldAt<double>(m, 90 + 16 * n)));
    }
    EXPECT_EQ(Area().preparation.compensationFailed, 1);
  }
}

}  // namespace
}  // namespace server_testing

// The lathe's geometric aids on programs read through the real reader and preparation, each
// delivered block checked in the plane (Z first, X as a radius: G18); the points are worked
// out by hand beside each case.
#include "server/iso/lathe/lathe_geometric_aids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "server/iso/testing/lathe_preparation_fixture.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-6;
constexpr double kDeg = M_PI / 180.0;

struct Point {
  double z;
  double x;  // a radius
};

std::string Format(const char* pattern, double a, double b, double c = 0.0, double d = 0.0) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b, c, d);
  return text;
}

class LatheGeometricAidsTest : public LathePreparationFixture {
 protected:
  static Point End(const IsoBlockTornio& b) {
    return {b.prepared.target[kLatheZ], b.prepared.target[kLatheX]};
  }
  static Point Centre(const IsoBlockTornio& b) {
    return {b.prepared.centre[0], b.prepared.centre[1]};
  }
  static void ExpectAt(const Point& got, const Point& want, const std::string& what) {
    EXPECT_NEAR(got.z, want.z, kTol) << what << " Z";
    EXPECT_NEAR(got.x, want.x, kTol) << what << " X";
  }
  static double Distance(const Point& a, const Point& b) {
    return std::hypot(a.z - b.z, a.x - b.x);
  }
  // The run ended with 180 and the line.
  void ExpectFailedAt(const std::string& line, size_t logFrom = 0) {
    EXPECT_EQ(last_, 0);
    EXPECT_EQ(LatheReader(kHead)->failed, 1);
    const std::string log = env_.Log().substr(logFrom);
    const std::string message = "Errore nell'interpretazione dell'istruzione ISO";
    const size_t first = log.find(message);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(message, first + 1), std::string::npos) << "read no further: " << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
};

TEST_F(LatheGeometricAidsTest, AnAngleEndsOnItsCoordinateOrTouchesTheNextArc) {
  // From (0, 10) at 30 degrees to radius 20: Z = 10 / tan 30.
  Load({"G0 X20 Z0", "G1 X40 EA30", "M30"});
  std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 3u);
  ExpectAt(End(blocks[1]), {10.0 / std::tan(30.0 * kDeg), 20.0}, "EA30 X40");
  EXPECT_NEAR(blocks[1].axisValue[kLatheX], 40.0, kTol) << "written back as a diameter";
  EXPECT_EQ(blocks[1].eaFlag, 0);

  // EA30 alone waits; the G2 arc of radius 5 about C touches the line at T, 10 along it.
  const Point t{10.0 * std::cos(30.0 * kDeg), 10.0 + 10.0 * std::sin(30.0 * kDeg)};
  const Point c{t.z + 5.0 * std::sin(30.0 * kDeg), t.x - 5.0 * std::cos(30.0 * kDeg)};
  const Point e{c.z + (t.x - c.x), c.x - (t.z - c.z)};  // a quarter turn clockwise on
  ResetPreparationTornio(kHead);
  env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
  Load({"G0 X20 Z0", "G1 EA30",
        Format("G2 Z%.9f X%.9f I%.9f K%.9f", e.z, 2.0 * e.x, 2.0 * c.x, c.z), "M30"});
  blocks = Run();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_STREQ(blocks[1].text, "G1 EA30");
  ExpectAt(End(blocks[1]), t, "the touching point");
  EXPECT_EQ(blocks[2].words.motionCode, 2);
  ExpectAt(End(blocks[2]), e, "the arc's end");
  ExpectAt(Centre(blocks[2]), c, "the arc's centre");
}

TEST_F(LatheGeometricAidsTest, ARoundingComesBetweenTheShortenedBlockAndTheNext) {
  Load({"G0 X0 Z0", "G1 Z-20 EB2 F100", "G1 X40", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_STREQ(blocks[1].text, "G1 Z-20 EB2 F100");
  ExpectAt(End(blocks[1]), {-18.0, 0.0}, "shortened by the radius");
  const IsoBlockTornio& arc = blocks[2];
  EXPECT_STREQ(arc.text, "G1 X40") << "the rounding keeps the next block's line";
  EXPECT_EQ(arc.lineNumber, blocks[3].lineNumber);
  EXPECT_EQ(arc.lineOffset, blocks[3].lineOffset);
  EXPECT_NE(arc.preparationWord & kLatheGeneratedMark, 0);
  EXPECT_EQ(arc.words.motionCode, 2) << "-Z then +X turns clockwise in Z-X";
  ExpectAt(End(arc), {-20.0, 2.0}, "the rounding's end");
  ExpectAt(Centre(arc), {-18.0, 2.0}, "the rounding's centre");
  EXPECT_NEAR(Distance(End(blocks[1]), Centre(arc)), 2.0, kTol);
  EXPECT_NEAR(Distance(End(arc), Centre(arc)), 2.0, kTol);
  EXPECT_STREQ(blocks[3].text, "G1 X40");
  ExpectAt(End(blocks[3]), {-20.0, 20.0}, "the next block ends as programmed");
  EXPECT_EQ(channel_->injectedBlocks[0], nullptr);
  EXPECT_EQ(channel_->injectedBlocks[1], nullptr);
}

// The sample machine's lathe program: a chamfer by angle from (-1, 10) to radius 20, then a
// rounding of 3 at the corner (-30, 20), ending at (-30, 30).
TEST_F(LatheGeometricAidsTest, AChamferByAngleAndARounding) {
  Load({"G0 X20 Z-1", "G1 X40 EA135 F500", "G1 Z-30 EB3", "G1 X60", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 6u);
  ExpectAt(End(blocks[1]), {-11.0, 20.0}, "the chamfer's end");
  ExpectAt(End(blocks[2]), {-27.0, 20.0}, "shortened by 3");
  ExpectAt(End(blocks[3]), {-30.0, 23.0}, "the rounding's end");
  ExpectAt(Centre(blocks[3]), {-27.0, 23.0}, "the rounding's centre");
  ExpectAt(End(blocks[4]), {-30.0, 30.0}, "X60");
}

// G51 I90 turns the path a quarter: the rounding found before the transform is the turned
// corner's (centre 2 from both turned lines).
TEST_F(LatheGeometricAidsTest, UnderTheTransformTheRoundingIsTheTransformedCorners) {
  Load({"G51 I90", "G0 X0 Z0", "G1 Z-20 EB2", "G1 X40", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 6u);
  const auto turned = [](Point p) { return Point{-p.x, p.z}; };
  ExpectAt(End(blocks[2]), turned({-18.0, 0.0}), "shortened block");
  ExpectAt(End(blocks[3]), turned({-20.0, 2.0}), "rounding end");
  ExpectAt(Centre(blocks[3]), turned({-18.0, 2.0}), "rounding centre");
  ExpectAt(End(blocks[4]), turned({-20.0, 20.0}), "next block");
}

// In G91 the words the aids write stay where they were found, and the next block still
// ends where it was programmed.
TEST_F(LatheGeometricAidsTest, IncrementalWordsEndWhereTheyWereProgrammed) {
  Load({"G0 X0 Z0", "G91 G1 Z-20 EB2", "G1 X20", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 5u);
  ExpectAt(End(blocks[1]), {-18.0, 0.0}, "shortened block");
  ExpectAt(End(blocks[2]), {-20.0, 2.0}, "rounding end");
  ExpectAt(End(blocks[3]), {-20.0, 20.0}, "X20 from the corner (an increment is no diameter)");
}

TEST_F(LatheGeometricAidsTest, AnIntersectionTakesTheCrossingItsSignNames) {
  // The line X = 5 (radius) crosses the circle about (-15, 5) of radius 5 at Z -10 and -20.
  struct Case {
    const char* held;
    double z;
  };
  const Case cases[] = {{"G1 Z-30 ES", -10.0}, {"G1 Z-30 ES+", -10.0}, {"G1 Z-30 ES-", -20.0}};
  for (const Case& c : cases) {
    ResetPreparationTornio(kHead);
    if (command_->programContext != nullptr) {
      env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
    }
    Load({"G0 X10 Z0", c.held, "G2 Z-15 X20 I10 K-15", "M30"});
    const std::vector<IsoBlockTornio> blocks = Run();
    ASSERT_EQ(blocks.size(), 4u) << c.held;
    ExpectAt(End(blocks[1]), {c.z, 5.0}, c.held);
    ExpectAt(End(blocks[2]), {-15.0, 10.0}, c.held);
    EXPECT_NEAR(Distance(End(blocks[1]), Centre(blocks[2])), 5.0, kTol) << "the arc starts on it";
  }
  // Two lines: the angle line along -Z and the line that reaches (-30, 15) at 135 degrees.
  ResetPreparationTornio(kHead);
  env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
  Load({"G0 X10 Z0", "G1 EA180 ES", "G1 Z-30 X30 EA135", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 4u);
  ExpectAt(End(blocks[1]), {-20.0, 5.0}, "the crossing of the lines");
  ExpectAt(End(blocks[2]), {-30.0, 15.0}, "the next line as programmed");
}

TEST_F(LatheGeometricAidsTest, ATangentJoinEndsTheLineWhereItTouchesTheArc) {
  // From (0, 5) the line along -Z touches the circle about (-20, 10) of radius 5 at (-20, 5);
  // there a clockwise arc goes on in the line's direction.
  Load({"G0 X10 Z0", "G1 ET", "G2 Z-25 X20 I20 K-20", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 4u);
  ExpectAt(End(blocks[1]), {-20.0, 5.0}, "the tangent point");
  ExpectAt(End(blocks[2]), {-25.0, 10.0}, "the arc's end");
}

// Two arcs: the circle about (-10, 10) of radius 5 touches the circle about (-20, 10) of
// radius 5 at (-15, 10), whether the next arc gives its centre or its radius.
TEST_F(LatheGeometricAidsTest, TwoArcsJoinWhereTheirCirclesTouch) {
  for (const char* next : {"G2 Z-20 X10 I20 K-20", "G2 Z-20 X10 R5"}) {
    ResetPreparationTornio(kHead);
    if (command_->programContext != nullptr) {
      env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
    }
    Load({"G0 X20 Z-5", "G3 Z-15 X20 I20 K-10 ET", next, "M30"});
    const std::vector<IsoBlockTornio> blocks = Run();
    ASSERT_EQ(blocks.size(), 4u) << next;
    ExpectAt(End(blocks[1]), {-15.0, 10.0}, next);
    ExpectAt(Centre(blocks[1]), {-10.0, 10.0}, next);
    ExpectAt(End(blocks[2]), {-20.0, 5.0}, next);
    ExpectAt(Centre(blocks[2]), {-20.0, 10.0}, next);
  }
}

TEST_F(LatheGeometricAidsTest, ESignWordsChangeNothingHere) {
  Load({"G0 X0 Z0", "G1 Z-10 E+", "G1 X10 E-", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 4u);
  ExpectAt(End(blocks[1]), {-10.0, 0.0}, "E+");
  ExpectAt(End(blocks[2]), {-10.0, 5.0}, "E-");
}

// Each bad case ends the run at its line with 180, nothing after it delivered and nothing
// moved to a point that was never found.
TEST_F(LatheGeometricAidsTest, AidsThatFindNoPointEndTheRun) {
  struct Case {
    std::vector<std::string> program;
    std::string failing;  // the line reported
    size_t delivered;
  };
  const Case cases[] = {
      {{"G0 X10 Z0", "G1 EA30", "G1 Z-30", "M30"}, "G1 Z-30", 1},     // no end before a line
      {{"G0 X10 Z0", "G1 EA30 ET", "G1 Z-30", "M30"}, "G1 Z-30", 1},  // nor with ET
      {{"G0 X10 Z0", "G1 Z-30 ES", "G2 Z-15 X80 I70 K-15", "M30"}, "I70", 1},  // no crossing
      {{"G0 X10 Z0", "G1 X40 EA0", "G1 X40 EA0", "M30"}, "EA0", 1},            // parallel to X 20
      {{"G0 X10 Z0", "G1 Z-10 EB2", "G1 Z-20", "M30"}, "G1 Z-20", 1},          // nothing to round
      {{"G0 X10 Z0", "G1 Z-10 EB2", "M5", "G1 X40", "M30"}, "M5", 1},          // no M5 before it
      {{"G0 X10 Z0", "G1 Z-10 ET"}, "G1 Z-10 ET", 1},                          // the program ends
  };
  for (const Case& c : cases) {
    ResetPreparationTornio(kHead);
    *LatheReader(kHead) = {};
    if (command_->programContext != nullptr) {
      env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
    }
    const size_t logFrom = env_.Log().size();
    Load(c.program);
    const std::vector<IsoBlockTornio> blocks = Run();
    EXPECT_EQ(blocks.size(), c.delivered) << c.failing;
    ExpectFailedAt(c.failing, logFrom);
    EXPECT_EQ(channel_->injectedBlocks[1], nullptr) << "a failed rounding frees its block";
  }
}

}  // namespace
}  // namespace server_testing

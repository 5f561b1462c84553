// A drilling channel's hole measurement: the "MisuraFori" settings with their defaults and
// limits, the measured holes up to the table's end, and the placement fitted from them.
#include "server/iso/drill/drill_hole_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "server/config/head_areas.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// A test lists theoretical holes, feeds measured positions through Store, and reads the resulting
// placement from the head's preparation state. part_ points at the channel's own table and
// switches, so tests can also change settings directly between fits. Store puts a hole at the
// index given by measuredHoles, so setting that count to 0 starts a new series over the old
// entries.
class DrillHoleMeasurementTest : public DrillExecutorTest {
 protected:
  DrillHoleMeasurementTest() {
    env_.Locked([&] { part_ = DrillPartOf(channel_); });
    std::strcpy(part_->settingsFile, "C:\\SISTEMA\\fori.ini");
  }
  void Settings(const std::string& text) { machine_.WriteSystemFile("fori.ini", text); }
  std::string OnDisk() const {
    std::ifstream in(machine_.SystemFile("fori.ini"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Read() {
    env_.Locked([&] { ReadHoleMeasurementForatrice(channel_); });
  }
  // Gives back whether the hole was taken; once the table is full the answer is false.
  bool Store(double x, double y) {
    bool stored = false;
    env_.Locked([&] { stored = StoreMeasuredHoleForatrice(channel_, x, y); });
    return stored;
  }
  void Fit() {
    env_.Locked([&] { FitHolePlacement(kHead, channel_); });
  }
  // Holes listed at nominal (x, y), measured turned by deg about the origin.
  void Holes(const std::vector<std::pair<double, double>>& nominal, double deg) {
    // Turns each nominal point counterclockwise by deg: at 10 degrees (80, 30) is measured near
    // (73.58, 43.44). The theoretical entry is written at index i, so measuredHoles must be 0
    // beforehand for both halves to land in the same entry.
    const double r = deg * std::numbers::pi / 180.0;
    for (size_t i = 0; i < nominal.size(); ++i) {
      part_->holes[i].theoreticalX = nominal[i].first;
      part_->holes[i].theoreticalY = nominal[i].second;
      ASSERT_TRUE(Store(nominal[i].first * std::cos(r) - nominal[i].second * std::sin(r),
                        nominal[i].first * std::sin(r) + nominal[i].second * std::cos(r)));
    }
  }
  static HeadPreparationState& Placement() { return Area().preparation; }

  ScopedMachineFolder machine_;
  DrillChannelPart* part_ = nullptr;
};

// Without a file the channel still gets usable settings, and the keys are written out so that an
// operator finds them ready to edit.
TEST_F(DrillHoleMeasurementTest, AMissingFileIsWrittenWithItsDefaults) {
  Read();
  EXPECT_EQ(part_->flagTraslorota, 1);
  EXPECT_EQ(part_->flagScalatura, 1);
  EXPECT_EQ(part_->mode, 1);
  EXPECT_EQ(part_->holeSource, 0);
  EXPECT_EQ(part_->listedHoles, 0);
  const std::string file = OnDisk();
  for (const char* key : {"FlagTraslorota=1", "FlagScalatura=1", "Mode=1", "MisuraDaPartProgram=0",
                          "NumeroMAXMisuraDaFile=0"}) {
    EXPECT_NE(file.find(key), std::string::npos) << key << "\n" << file;
  }
}

TEST_F(DrillHoleMeasurementTest, SettingsAsTable) {
  // A mode other than 1 becomes 2, whether it is 0, 5 or 2 itself. The number of listed holes is
  // held between 0 and 64, so 100 gives 64 and -3 gives 0, and text that is no number counts as 0.
  const struct {
    const char* text;
    int16_t mode;
    int32_t listed;
  } cases[] = {
      {"Mode=0\nNumeroMAXMisuraDaFile=100\n", 2, 64},
      {"Mode=5\nNumeroMAXMisuraDaFile=-3\n", 2, 0},
      {"Mode=1\nNumeroMAXMisuraDaFile=abc\n", 1, 0},
      {"Mode=2\nNumeroMAXMisuraDaFile=3\n", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings(std::string("[MisuraFori]\nMisuraDaPartProgram=1\n") + c.text +
             "XTeorico_1=12.5\nYTeorico_1=x\nTipo_1=7\n");
    // A leftover from an earlier series. The file has no diameter for the second hole, so the 0
    // expected later can only come from the read.
    part_->holes[1].diameter = 9.0;
    Read();
    EXPECT_EQ(part_->mode, c.mode);
    EXPECT_EQ(part_->listedHoles, c.listed);
    EXPECT_EQ(part_->holeSource, 1);
    // Entries missing from the file are written back with defaults, right up to the last one
    // within the limit.
    if (c.listed == 64) EXPECT_NE(OnDisk().find("XTeorico_64=0"), std::string::npos);
    // With no hole listed the table is not filled from the file, so the entry checks below do not
    // apply.
    if (c.listed == 0) continue;
    EXPECT_EQ(part_->holes[0].theoreticalX, 12.5);
    EXPECT_EQ(part_->holes[0].theoreticalY, 0.0) << "not a number reads 0";
    EXPECT_EQ(part_->holes[0].type, 7);
    EXPECT_EQ(part_->holes[1].diameter, 0.0) << "a listed entry is cleared first";
  }
}

// The placement stays in the head's area between the steps, so the later expectations of 0 also
// show that a fit clears what the previous one set. The holes are only turned, so distances stay
// the same and the scale comes out as 100 percent.
TEST_F(DrillHoleMeasurementTest, OneHoleFitsNothingTwoTheTwoHoleFitMoreTheLeastSquares) {
  Read();
  Holes({{0, 0}}, 10.0);
  Fit();
  // A single point fixes no direction, so no angle can be derived from it.
  EXPECT_EQ(Placement().placementRotation, 0);

  part_->measuredHoles = 0;
  Holes({{0, 0}, {80, 30}}, 10.0);
  Fit();
  EXPECT_EQ(Placement().placementRotation, 1);
  EXPECT_NEAR(Placement().placementAngle, 10.0, 1e-9);
  EXPECT_EQ(Placement().placementScaling, 1);
  EXPECT_NEAR(Placement().placementPercent[0], 100.0, 1e-9);

  part_->measuredHoles = 0;
  Holes({{0, 0}, {80, 30}, {10, 60}}, 10.0);
  Fit();
  EXPECT_EQ(Placement().placementRotation, 1) << "three holes: the least squares";
  EXPECT_NEAR(Placement().placementAngle, 10.0, 1e-9);
  EXPECT_EQ(Placement().placementScaling, 1);

  part_->measuredHoles = 0;
  // An angle beyond 90 degrees checks that the quadrant is kept. An arctangent of the plain ratio
  // would give 30 instead of -150.
  Holes({{0, 0}, {80, 0}, {80, 60}, {0, 60}}, -150.0);
  Fit();
  EXPECT_EQ(Placement().placementRotation, 1);
  EXPECT_NEAR(Placement().placementAngle, -150.0, 1e-9);

  part_->measuredHoles = 0;
  part_->flagScalatura = 0;
  Holes({{0, 0}, {80, 30}}, 10.0);
  Fit();
  EXPECT_EQ(Placement().placementRotation, 1) << "FlagScalatura 0: the placement alone";
  EXPECT_NEAR(Placement().placementAngle, 10.0, 1e-9);
  EXPECT_EQ(Placement().placementScaling, 0);

  part_->measuredHoles = 0;
  // flagScalatura is still 0 from the step before, so now both switches are off.
  part_->flagTraslorota = 0;
  Holes({{0, 0}, {80, 30}}, 10.0);
  Fit();
  EXPECT_EQ(Placement().placementRotation, 0) << "both switches off: no fit";
  EXPECT_EQ(Placement().placementScaling, 0);
}

// Filling the table completes the measurement by itself: the 128th Store returns true, sets the
// finished flag and runs the fit, without Fit being called. Stores after that return false and
// leave the count at 128, so nothing is written past the table's end.
TEST_F(DrillHoleMeasurementTest, The128thHoleFinishesTheMeasurementAndLaterOnesAreDropped) {
  Read();
  for (int i = 0; i < 127; ++i) {
    part_->holes[i].theoreticalX = i;
    // Y alternates between 0 and 10 so that the points do not all lie on one line.
    part_->holes[i].theoreticalY = (i % 2) * 10.0;
    // Each hole is measured 1 further in X and 2 further in Y, which is the translation the fit
    // must find.
    ASSERT_TRUE(Store(i + 1.0, (i % 2) * 10.0 + 2.0));
  }
  EXPECT_EQ(part_->measurementFinished, 0);
  part_->holes[127].theoreticalX = 127.0;
  part_->holes[127].theoreticalY = 10.0;
  EXPECT_TRUE(Store(128.0, 12.0));
  EXPECT_EQ(part_->measurementFinished, 1);
  EXPECT_EQ(Placement().placementRotation, 1) << "fitted at once";
  EXPECT_NEAR(Placement().placementTranslation[0], 1.0, 1e-6);
  EXPECT_NEAR(Placement().placementTranslation[1], 2.0, 1e-6);
  EXPECT_FALSE(Store(1.0, 1.0));
  EXPECT_FALSE(Store(1.0, 1.0));
  EXPECT_EQ(part_->measuredHoles, 128);
}

}  // namespace
}  // namespace server_testing

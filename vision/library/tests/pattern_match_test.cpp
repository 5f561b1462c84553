// Pattern matching: the parameters and their refusals, the level plans, level-1 scores
// against OpenCV's normalised correlation, a turned scene, the reductions, learning, the
// template file, the matches and their drawing.
#include "vision/library/pattern_match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

class PatternMatchTest : public testing::PictureTest {
 protected:
  void SetUp() override {
    testing::PictureTest::SetUp();
    // The working block back at the defaults for every test.
    PatternMatch().Working() = PatternMatch().Defaults();
    PatternMatch().rotations = nullptr;
  }
  void TearDown() override {
    PatternMatch().Working() = PatternMatch().Defaults();
    PatternMatch().rotations = nullptr;
    testing::PictureTest::TearDown();
  }
  // Learns the rectangle from its top-left pixel.
  int Learn(int column, int row, int width, int height) {
    return PMCreateTemplate(X(column), Y(row), width, height, 0);
  }
  int FindAll(double from = 0, double to = 0, double minimum = 0.8) {
    const VisionState& state = State();
    return PMFind(X(0), Y(0), state.width, state.height, from, to, minimum, nullptr, 0);
  }
  static std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("pixora_pm_") + std::to_string(::getpid()) + "_" + name))
        .string();
  }
  void OpenNoise(int width, int height, unsigned seed) {
    OpenRandom(width, height, seed);
    // A smooth noise: correlations that fall off round the true place.
    cv::Mat picture = AsMat();
    cv::GaussianBlur(picture.clone(), picture, cv::Size(0, 0), 1.5);
    FromMat(picture);
  }
};

TEST_F(PatternMatchTest, ParametersDefaultsAndRefusals) {
  Open(64, 48);
  double value = -7;
  char name[kParameterNameBytes];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(PMGetParameter(39, &value, name), 1);
  EXPECT_EQ(value, 0.0);
  EXPECT_STREQ(name, "Use Rectangle Reduction By Overlapped");
  EXPECT_EQ(std::strlen(name) + 1, kParameterNameBytes);
  // Number 48: 1 and nothing written.
  value = -7;
  name[0] = 'q';
  EXPECT_EQ(PMGetParameter(48, &value, name), 1);
  EXPECT_EQ(PMSetParameter(48, 3), 1);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(name[0], 'q');

  struct Case {
    int number;
    double value;
    int result;
    double stored;
  };
  const Case cases[] = {
      {2, 0.4, 1, 1.0},           // a flag: any value but 0
      {2, 0.0, 1, 0.0},           //
      {26, 7.9, 1, 7.0},          // an integer truncates
      {26, -7.9, 1, -7.0},        //
      {26, 1e20, 1, 2147483647},  // and saturates
      {33, -5, 1, 0},             // a colour saturates at 0
      {6, 0.45, 1, 0.45},         // a real as it is
      {14, 0.0, 0, 2.0},          // angle steps below 0.01 are refused
      {17, -1.0, 0, 1.0},         //
      {18, 0.0, 0, 1.0},          // position steps below 1 too
      {25, 0.5, 0, 1.0},          //
      {6, std::nan(""), 0, 0.3},  // a value that is not finite, for any number
      {44, INFINITY, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    PatternMatch().Working() = PatternMatch().Defaults();
    EXPECT_EQ(PMSetParameter(c.number, c.value), c.result);
    ASSERT_EQ(PMGetParameter(c.number, &value, nullptr), 1);
    EXPECT_EQ(value, c.stored);
  }
  // Every parameter set to its default gives the construction block back.
  for (int n = 1; n <= kParameterCount; ++n) PMSetParameter(n, n * 3.7);
  for (int n = 1; n <= kParameterCount; ++n) {
    ASSERT_EQ(PMGetDefaultParameter(n, &value, name), 1);
    EXPECT_EQ(PMSetParameter(n, value), 1) << n;
  }
  EXPECT_TRUE(PatternMatch().Working() == PatternMatch().Defaults());
  testing::CloseAll();
  EXPECT_EQ(PMGetParameter(1, &value, name), 0);
  EXPECT_EQ(PMSetParameter(1, 0), 0);
}

TEST_F(PatternMatchTest, LevelPlansAndAngles) {
  std::vector<std::pair<double, int>> log;
  struct Case {
    int width, height;
    std::vector<int> levels;
  };
  const Case cases[] = {{60, 60, {8, 4, 1}}, {59, 200, {4, 2, 1}}, {200, 59, {4, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    OpenNoise(320, 260, 5);
    ASSERT_EQ(Learn(40, 30, c.width, c.height), 1);
    log.clear();
    PatternMatch().rotations = &log;
    ASSERT_GE(FindAll(), 1);
    // The defaults: angle 0 only, at every level of the plan in turn.
    std::vector<int> levels;
    for (auto [angle, level] : log) {
      EXPECT_EQ(angle, 0.0);
      if (levels.empty() || levels.back() != level) levels.push_back(level);
    }
    EXPECT_EQ(levels, c.levels);
    PatternMatch().rotations = nullptr;
    testing::CloseAll();
  }
  // Only "Execute Level 1" of an explicit plan: the whole region at full resolution over the
  // whole angle range, one rotation per angle step.
  OpenNoise(120, 90, 6);
  ASSERT_EQ(Learn(30, 20, 24, 16), 1);
  for (int n : {1, 2, 3, 4}) ASSERT_EQ(PMSetParameter(n, 0), 1);
  log.clear();
  PatternMatch().rotations = &log;
  ASSERT_GE(FindAll(-3, 3, 0.9), 1);
  ASSERT_EQ(log.size(), 7u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].first, -3.0 + double(i));
    EXPECT_EQ(log[i].second, 1);
  }
  const MatchRecord* best = PatternMatch().MatchAt(0);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->angle, 0.0);
  // The values PMFind leaves in the block.
  double v = 0;
  PMGetParameter(9, &v, nullptr);
  EXPECT_EQ(v, 0.9);
  PMGetParameter(44, &v, nullptr);
  EXPECT_EQ(v, -3.0);
  PMGetParameter(45, &v, nullptr);
  EXPECT_EQ(v, 3.0);
}

TEST_F(PatternMatchTest, LevelOneScoresEqualOpenCvsNormalisedCorrelation) {
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    for (int n : {1, 2, 3, 4, 38}) ASSERT_EQ(PMSetParameter(n, 0), 1);
    ASSERT_EQ(PMSetParameter(5, 1), 1);
    const VisionState& state = State();
    const int count = PMFind(X(0), Y(0), state.width, state.height, 0, 0, -1.0, nullptr, 0);
    ASSERT_GT(count, 0);
    // At angle 0 the mask keeps the template's first w − 1 columns and h − 1 rows.
    int w = 0, h = 0;
    const uint8_t* bytes = PMGetTemplateImage(&w, &h);
    ASSERT_NE(bytes, nullptr);
    cv::Mat templ(h, w, CV_8U);
    for (int r = 0; r < h; ++r) std::copy_n(bytes + (h - 1 - r) * w, w, templ.ptr(r));
    cv::Mat scores;
    cv::matchTemplate(AsMat(), templ(cv::Rect(0, 0, w - 1, h - 1)), scores, cv::TM_CCOEFF_NORMED);
    int compared = 0;
    for (int i = 0; i < count; ++i) {
      const MatchRecord& m = *PatternMatch().MatchAt(i);
      ASSERT_EQ(m.angle, 0.0);
      // OpenCV correlates in float: on camera.png it strays up to 2.1e-4 from the exact
      // score (numpy's doubles give ours to the last digit).
      EXPECT_NEAR(m.score, scores.at<float>(m.top, m.left), what[0] == 'n' ? 1e-4 : 5e-4)
          << m.left << ", " << m.top;
      ++compared;
    }
    // The scan stops one short of the last fitting place in each direction.
    EXPECT_EQ(compared, (state.width - 1 - w) * (state.height - 1 - h));
  };
  OpenNoise(160, 120, 11);
  ASSERT_EQ(Learn(50, 40, 24, 16), 1);
  check("noise");
  PIXORA_NEED_PICTURE(path, "camera.png");
  const cv::Mat camera = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(camera.empty());
  testing::CloseAll();
  Open(160, 120);
  FromMat(camera(cv::Rect(150, 300, 160, 120)).clone());
  ASSERT_EQ(Learn(60, 30, 24, 16), 1);
  check("camera");
}

TEST_F(PatternMatchTest, SelfMatchAndATurnedScene) {
  PIXORA_NEED_PICTURE(path, "camera.png");
  const cv::Mat camera = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(camera.empty());
  ASSERT_TRUE(OpenPicture(path));
  // A 64 x 64 patch round the camera man's head.
  const cv::Point2f centre(232, 120);
  ASSERT_EQ(Learn(200, 88, 64, 64), 1);
  ASSERT_GE(FindAll(), 1);
  const MatchRecord& self = *PatternMatch().MatchAt(0);
  EXPECT_GE(self.score, 0.999);
  EXPECT_EQ(self.centreX, 232);
  EXPECT_EQ(self.centreY, 120);
  // The picture turned by 20° about the template's centre; searched over −30° ... 30°.
  cv::Mat turned;
  cv::warpAffine(camera, turned, cv::getRotationMatrix2D(centre, 20.0, 1.0), camera.size(),
                 cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  FromMat(turned);
  // The 192 x 192 round it.
  ASSERT_EQ(PMFind(X(136), Y(24), 192, 192, -30, 30, 0.8, nullptr, 0), 1);
  const MatchRecord& m = *PatternMatch().MatchAt(0);
  EXPECT_NEAR(m.angle, 20.0, 1.0);
  EXPECT_NEAR(m.level * m.centreX, 232, 1.0);
  EXPECT_NEAR(m.level * m.centreY, 120, 1.0);
  EXPECT_GT(m.score, 0.9);
}

TEST_F(PatternMatchTest, ReductionsAndAUniformRegion) {
  OpenNoise(120, 90, 21);
  ASSERT_EQ(Learn(40, 30, 24, 16), 1);
  // Level 1 only, a low threshold: both reductions clear give a match per position near the
  // true one; by distance one.
  for (int n : {1, 2, 3, 4}) ASSERT_EQ(PMSetParameter(n, 0), 1);
  ASSERT_EQ(PMSetParameter(38, 0), 1);
  const int all = FindAll(0, 0, 0.6);
  EXPECT_GT(all, 4);
  ASSERT_EQ(PMSetParameter(38, 1), 1);
  ASSERT_EQ(FindAll(0, 0, 0.6), 1);
  const MatchRecord& best = *PatternMatch().MatchAt(0);
  EXPECT_EQ(best.left, 40);
  EXPECT_EQ(best.top, 30);
  // By overlap alone: every match's corners lie outside the others' boxes.
  ASSERT_EQ(PMSetParameter(38, 0), 1);
  ASSERT_EQ(PMSetParameter(39, 1), 1);
  const int overlapped = FindAll(0, 0, 0.6);
  EXPECT_GE(overlapped, 1);
  EXPECT_LT(overlapped, all);
  // A uniform picture: every score −1, no match even at threshold −0.5.
  cv::Mat grey(90, 120, CV_8U, cv::Scalar(77));
  FromMat(grey);
  ASSERT_EQ(PMSetParameter(39, 0), 1);
  EXPECT_EQ(FindAll(0, 0, -0.5), 0);
  EXPECT_GT(FindAll(0, 0, -1.0), 0);
  EXPECT_EQ(PatternMatch().MatchAt(0)->score, -1.0);
}

TEST_F(PatternMatchTest, TheNextLevelVisitsTheCandidatesInReverse) {
  // The template learnt at the left and copied to the right of the same rows.
  OpenNoise(200, 100, 41);
  cv::Mat picture = AsMat();
  picture(cv::Rect(20, 40, 32, 24)).copyTo(picture(cv::Rect(140, 40, 32, 24)));
  FromMat(picture);
  ASSERT_EQ(Learn(20, 40, 32, 24), 1);
  // Level 1 alone finds them in scan order; levels 4 and 1 carry the level-4 candidates to
  // level 1 last first.
  for (int n : {1, 2, 3, 4}) ASSERT_EQ(PMSetParameter(n, 0), 1);
  ASSERT_EQ(PMSetParameter(5, 1), 1);
  ASSERT_EQ(FindAll(0, 0, 0.95), 2);
  EXPECT_EQ(PatternMatch().MatchAt(0)->left, 20);
  EXPECT_EQ(PatternMatch().MatchAt(1)->left, 140);
  ASSERT_EQ(PMSetParameter(3, 1), 1);
  ASSERT_EQ(PMSetParameter(7, 0.9), 1);
  ASSERT_EQ(FindAll(0, 0, 0.95), 2);
  EXPECT_EQ(PatternMatch().MatchAt(0)->left, 140);
  EXPECT_EQ(PatternMatch().MatchAt(1)->left, 20);
}

TEST_F(PatternMatchTest, LearningSearchRefusalsAndTheCircleRegion) {
  // No library, no template, bad slots.
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, 0), -1);
  Open(80, 60, 10);
  PatternMatch().FreeTemplate();
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, 0), -2);
  // A one-row stripe at row 20 learnt by a rectangle of rows 18-22: it holds the stripe
  // (template row 0 is the bottom one).
  for (int c = 0; c < 80; ++c) At(c, 20) = 200;
  ASSERT_EQ(Learn(10, 18, 8, 5), 1);
  int w = 0, h = 0;
  const uint8_t* bytes = PMGetTemplateImage(&w, &h);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(w, 8);
  ASSERT_EQ(h, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bytes[i * 8], i == 2 ? 200 : 10) << i;
  // A rectangle reaching outside, or empty: 0, the old template kept.
  EXPECT_EQ(Learn(75, 10, 8, 5), 0);
  EXPECT_EQ(Learn(10, 58, 8, 5), 0);
  EXPECT_EQ(Learn(10, 10, 0, 5), 0);
  EXPECT_EQ(PMGetTemplateImage(&w, &h), bytes);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, 16), -3);
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, 4), -4);
  // Height 0: the square round the circle of radius 20 at the centre; the stripe's row is
  // inside it. Level 1 alone: the template is too small for the coarse levels.
  for (int n : {1, 2, 3, 4}) ASSERT_EQ(PMSetParameter(n, 0), 1);
  EXPECT_GE(PMFind(0, 0, 20, 0, 0, 0, 0.9, nullptr, 0), 1);
  EXPECT_EQ(PMFind(0, -20, 20, 0, 0, 0, 0.9, nullptr, 0), 0);  // shrunk to rows 41-59
  EXPECT_EQ(PMFind(0, 0, 20, 0, 0, 0, 0.9, nullptr, -1),
            PMFind(0, 0, 20, 0, 0, 0, 0.9, nullptr, 0));
  // Gone with the last close.
  testing::CloseAll();
  Open(80, 60, 10);
  EXPECT_EQ(PMGetTemplateImage(&w, &h), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, 0), -2);
  testing::CloseAll();
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora(80, 60, &buffer, 3, nullptr), 1);
  ASSERT_EQ(PMCreateTemplate(0, 0, 4, 4, 3), 1);
  CloseCPixora(3);
  ASSERT_EQ(OpenCPixora(80, 60, &buffer, 5, nullptr), 1);
  EXPECT_EQ(PMFind(0, 0, 10, 10, 0, 0, 0.8, nullptr, -1), -2);  // closed in between: no template
}

TEST_F(PatternMatchTest, TemplateFilesRoundTripAndRefusals) {
  for (const int width : {37, 64}) {
    SCOPED_TRACE(width);
    OpenRandom(100, 80, unsigned(width));
    ASSERT_EQ(Learn(3, 5, width, 21), 1);
    int w = 0, h = 0;
    const uint8_t* learnt = PMGetTemplateImage(&w, &h);
    const std::vector<uint8_t> before(learnt, learnt + w * h);
    const std::string file = TempPath("round.bmp");
    ASSERT_EQ(PMSaveTemplate(file.c_str()), 1);
    // OpenCV reads the same picture (rows top-down).
    const cv::Mat read = cv::imread(file, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(read.cols, width);
    ASSERT_EQ(read.rows, 21);
    EXPECT_EQ(read.at<uint8_t>(0, 0), before[size_t(20 * width)]);
    PatternMatch().FreeTemplate();
    ASSERT_EQ(PMLoadTemplate(file.c_str()), 1);
    const uint8_t* loaded = PMGetTemplateImage(&w, &h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, 21);
    EXPECT_EQ(std::vector<uint8_t>(loaded, loaded + w * h), before);
    std::filesystem::remove(file);
    testing::CloseAll();
  }
  // Refusals keep the old template: a 24-bit file, one whose rows the file cannot hold, a
  // width of 0, an RLE8 file, a missing file.
  OpenRandom(100, 80, 3);
  ASSERT_EQ(Learn(0, 0, 10, 10), 1);
  const std::string colour = TempPath("colour.bmp");
  ASSERT_TRUE(cv::imwrite(colour, cv::Mat(12, 12, CV_8UC3, cv::Scalar(1, 2, 3))));
  const std::string good = TempPath("good.bmp");
  ASSERT_EQ(PMSaveTemplate(good.c_str()), 1);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto variant = [&](const char* name, auto edit) {
    std::string b = bytes;
    edit(b);
    const std::string path = TempPath(name);
    std::ofstream(path, std::ios::binary) << b;
    return path;
  };
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
  };
  const std::vector<std::string> refused = {
      colour,
      variant("tall.bmp", [&](std::string& b) { put32(b, 22, 5000); }),
      variant("narrow.bmp", [&](std::string& b) { put32(b, 18, 0); }),
      variant("rle.bmp", [&](std::string& b) { put32(b, 30, 1); }),
      variant("short.bmp", [&](std::string& b) { b.resize(60); }),
      TempPath("missing.bmp")};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PMLoadTemplate(path.c_str()), 0);
    int w = 0, h = 0;
    PMGetTemplateImage(&w, &h);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 10);
    std::filesystem::remove(path);
  }
  std::filesystem::remove(good);
  PatternMatch().FreeTemplate();
  EXPECT_EQ(PMSaveTemplate(good.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(good));
}

TEST_F(PatternMatchTest, MatchesTheirDataAndDrawing) {
  OpenNoise(120, 90, 31);
  ASSERT_EQ(Learn(40, 30, 24, 16), 1);
  ASSERT_EQ(SetOffsetCenterImage(1.5, -2.5, 0), 1);
  ASSERT_EQ(FindAll(), 1);
  int v[14];
  double angle = 9, score = 9;
  ASSERT_EQ(PMGetMatchingData(1, v, v + 1, &angle, &score, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7,
                              v + 8, v + 9, v + 10, v + 11, v + 12, v + 13),
            1);
  // Centre column 52, row 38; truncated centred values with the unrounded offsets.
  EXPECT_EQ(v[0], int(std::trunc(52 - 60 - 1.5)));
  EXPECT_EQ(v[1], int(std::trunc(-(38 - 45 - 2.5))));
  EXPECT_EQ(v[2], int(std::trunc(40 - 60 - 1.5)));
  EXPECT_EQ(v[3], int(std::trunc(-(30 - 45 - 2.5))));
  EXPECT_EQ(v[4], v[2] + 24);
  EXPECT_EQ(v[5], v[3] - 16);
  EXPECT_EQ(angle, 0.0);
  EXPECT_GE(score, 0.999);
  const int corners[8] = {v[0] - 12, v[1] - 8, v[0] + 12, v[1] - 8,
                          v[0] + 12, v[1] + 8, v[0] - 12, v[1] + 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v[6 + i], corners[i]) << i;
  // No match n: all 16 zero.
  for (const int n : {0, 2}) {
    std::fill_n(v, 14, 5);
    angle = score = 5;
    EXPECT_EQ(PMGetMatchingData(n, v, v + 1, &angle, &score, v + 2, v + 3, v + 4, v + 5, v + 6,
                                v + 7, v + 8, v + 9, v + 10, v + 11, v + 12, v + 13),
              0);
    for (int x : v) EXPECT_EQ(x, 0);
    EXPECT_EQ(angle, 0.0);
    EXPECT_EQ(score, 0.0);
  }
  // Drawn relative to window 0 for window 20: a cross and the box, in the colour.
  State().windows[0].sourceLeft = 10;
  State().windows[0].sourceTop = 4;
  testing::RecordingCanvas canvas;
  ASSERT_EQ(PMDraw(1, 0x4455, &canvas, 20), 1);
  EXPECT_EQ(State().currentWindow, 0);
  const std::vector<std::string> calls = {"pen 17493",  "move 42 34", "line 47 34", "move 42 34",
                                          "line 37 34", "move 42 34", "line 42 39", "move 42 34",
                                          "line 42 29", "move 30 26", "line 54 26", "line 54 42",
                                          "line 30 42", "line 30 26", "pen 0"};
  EXPECT_EQ(canvas.calls, calls);
  EXPECT_EQ(PMDraw(1, 0, nullptr, 0), 0);
  EXPECT_EQ(PMDraw(2, 0, &canvas, 0), 0);
  // PMFind with a canvas draws the level-1 boxes in "Color Rect 1".
  canvas.calls.clear();
  ASSERT_EQ(PMFind(X(0), Y(0), 120, 90, 0, 0, 0.8, &canvas, 0), 1);
  ASSERT_FALSE(canvas.calls.empty());
  EXPECT_EQ(canvas.calls.front(), "pen " + std::to_string(Rgb(255, 0, 0)));
  EXPECT_EQ(canvas.calls[1], "move 42 34");  // moved by minus the window's shown corner
}

}  // namespace
}  // namespace pixora

#pragma once
// The pattern-matching engine: a learnt grey template found by normalised correlation over
// image pyramids, coarse to fine, at the angles of a range; its 47 parameters and results.
#include <array>
#include <cstdint>
#include <list>
#include <string_view>
#include <vector>

#include "vision/library/canvas.h"

namespace pixora {

enum class ParameterKind { kFlag, kInteger, kReal, kColour };

struct ParameterRow {
  int number;
  std::string_view name;
  ParameterKind kind;
  double initial;
};

constexpr int kParameterCount = 47;
// The longest name and its terminating zero: what a caller's name buffer must hold.
constexpr size_t kParameterNameBytes = 38;

// clang-format off
inline constexpr ParameterRow kPatternParameters[kParameterCount] = {
    {1, "Use Default Parameters", ParameterKind::kFlag, 1},
    {2, "Execute Level 8", ParameterKind::kFlag, 1},
    {3, "Execute Level 4", ParameterKind::kFlag, 1},
    {4, "Execute Level 2", ParameterKind::kFlag, 1},
    {5, "Execute Level 1", ParameterKind::kFlag, 1},
    {6, "Min Match Value 8", ParameterKind::kReal, 0.3},
    {7, "Min Match Value 4", ParameterKind::kReal, 0.5},
    {8, "Min Match Value 2", ParameterKind::kReal, 0.6},
    {9, "Min Match Value 1", ParameterKind::kReal, 0.8},
    {10, "Offset Angle 8", ParameterKind::kReal, 0},
    {11, "Offset Angle 4", ParameterKind::kReal, 15},
    {12, "Offset Angle 2", ParameterKind::kReal, 10},
    {13, "Offset Angle 1", ParameterKind::kReal, 5},
    {14, "Step Angle 8", ParameterKind::kReal, 2},
    {15, "Step Angle 4", ParameterKind::kReal, 5},
    {16, "Step Angle 2", ParameterKind::kReal, 5},
    {17, "Step Angle 1", ParameterKind::kReal, 1},
    {18, "Step X 8", ParameterKind::kInteger, 1},
    {19, "Step Y 8", ParameterKind::kInteger, 1},
    {20, "Step X 4", ParameterKind::kInteger, 1},
    {21, "Step Y 4", ParameterKind::kInteger, 1},
    {22, "Step X 2", ParameterKind::kInteger, 1},
    {23, "Step Y 2", ParameterKind::kInteger, 1},
    {24, "Step X 1", ParameterKind::kInteger, 1},
    {25, "Step Y 1", ParameterKind::kInteger, 1},
    {26, "Enlarge Rect 8", ParameterKind::kInteger, 10},
    {27, "Enlarge Rect 4", ParameterKind::kInteger, 8},
    {28, "Enlarge Rect 2", ParameterKind::kInteger, 8},
    {29, "Enlarge Rect 1", ParameterKind::kInteger, 8},
    {30, "Color Rect 8", ParameterKind::kColour, Rgb(0, 255, 0)},
    {31, "Color Rect 4", ParameterKind::kColour, Rgb(0, 0, 255)},
    {32, "Color Rect 2", ParameterKind::kColour, Rgb(255, 255, 0)},
    {33, "Color Rect 1", ParameterKind::kColour, Rgb(255, 0, 0)},
    {34, "Draw Rectangle 8", ParameterKind::kFlag, 0},
    {35, "Draw Rectangle 4", ParameterKind::kFlag, 0},
    {36, "Draw Rectangle 2", ParameterKind::kFlag, 0},
    {37, "Draw Rectangle 1", ParameterKind::kFlag, 1},
    {38, "Use Rectangle Reduction By Distance", ParameterKind::kFlag, 1},
    {39, "Use Rectangle Reduction By Overlapped", ParameterKind::kFlag, 0},
    {40, "Offset Draw X", ParameterKind::kInteger, 0},
    {41, "Offset Draw Y", ParameterKind::kInteger, 0},
    {42, "Min Width For Level 8", ParameterKind::kInteger, 60},
    {43, "Min Height For Level 8", ParameterKind::kInteger, 60},
    {44, "Start Angle", ParameterKind::kReal, 0},
    {45, "End Angle", ParameterKind::kReal, 0},
    {46, "Draw ROI", ParameterKind::kFlag, 0},
    {47, "Color ROI", ParameterKind::kColour, Rgb(255, 255, 255)},
};
// clang-format on

// The 47 values by number, each held as its kind allows (flags 0 or 1, integers and colours
// whole and in range).
class PatternParameters {
 public:
  PatternParameters();
  double Get(int number) const { return values_[static_cast<size_t>(number - 1)]; }
  // False, nothing changed, for a number outside 1-47, a value that is not finite, an angle
  // step below 0.01° or a position step below 1 (either would make the scans endless).
  bool Set(int number, double value);
  bool Flag(int number) const { return Get(number) != 0.0; }
  int Integer(int number) const { return static_cast<int>(Get(number)); }
  ColourRef Colour(int number) const { return static_cast<ColourRef>(Get(number)); }
  bool operator==(const PatternParameters&) const = default;

 private:
  std::array<double, kParameterCount> values_{};
};

// One row-pointer picture of one pyramid level, rows top-down.
struct LevelImage {
  int rows = 0, columns = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* Row(int r) const { return bytes.data() + static_cast<size_t>(r) * columns; }
  uint8_t* Row(int r) { return bytes.data() + static_cast<size_t>(r) * columns; }
};

// Levels 1, 2, 4 and 8 of a picture, each halving the one before by 2 x 2 means.
struct ImagePyramid {
  int rows = 0, columns = 0;
  std::array<LevelImage, 4> levels;  // 1, 2, 4, 8
  const LevelImage& Level(int k) const;
};
// From rows x columns bytes stored bottom-up.
ImagePyramid BuildPyramid(const uint8_t* bottomUp, int rows, int columns);

struct MatchBox {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct MatchRecord {
  int left = 0, top = 0;  // of the rotated template box, at the level found
  double angle = 0.0;
  int centreX = 0, centreY = 0;
  int templateWidth = 0, templateHeight = 0;  // unrotated, full resolution
  double score = 0.0;
  MatchBox box;
  int level = 1;  // where it was found
};

class PatternMatchState {
 public:
  PatternParameters& Working() { return working_; }
  const PatternParameters& Defaults() const { return defaults_; }

  // The learnt template: width x height bytes, rows bottom-up.
  bool HasTemplate() const { return hasTemplate_; }
  int TemplateWidth() const { return templateWidth_; }
  int TemplateHeight() const { return templateHeight_; }
  const uint8_t* TemplateBytes() const { return templateBytes_.data(); }
  void SetTemplate(int width, int height, std::vector<uint8_t> bytes);
  void FreeTemplate();

  // New pyramids of the picture and the template; the results emptied.
  void PrepareSearch(const uint8_t* image, int height, int width, Canvas* canvas);
  // The rectangle (full resolution, rows from the top) searched by the level plan; the
  // number of matches.
  int RunSearchPlan(int left, int top, int right, int bottom);
  const MatchRecord* MatchAt(int index) const;
  int MatchCount() const { return static_cast<int>(results_.size()); }
  int lastSlot = -1;

  // The box of a match: its corners turned about its centre by minus the angle, a cross of
  // ±5 at the centre on request, in one colour.
  void DrawMatchBox(int cx, int cy, int width, int height, double angle, ColourRef colour,
                    bool cross) const;

  // The template of pyramid level k turned by an angle, and its mask of the pixels that come
  // from inside it.
  void RotateTemplate(double angle, int level);
  const LevelImage& Rotated() const { return rotated_; }
  const LevelImage& Mask() const { return mask_; }

  // Every RotateTemplate call's angle and level, for tests of the plan.
  std::vector<std::pair<double, int>>* rotations = nullptr;

 private:
  using Matches = std::list<MatchRecord>;
  void SearchLevel(Matches& candidates, Matches& found, int level, int next, bool fullRange,
                   bool last);
  void ScanCorrelation(const LevelImage& image, const MatchBox& box, double angle, int level,
                       int stepX, int stepY, double minimum, Matches& found) const;
  Matches::iterator FindConflict(const MatchRecord& record, int level, Matches& found) const;

  PatternParameters working_, defaults_;
  bool hasTemplate_ = false;
  int templateWidth_ = 0, templateHeight_ = 0;
  std::vector<uint8_t> templateBytes_;
  ImagePyramid image_, templatePyramid_;
  LevelImage rotated_, mask_;
  Matches results_;
  Canvas* canvas_ = nullptr;
};

PatternMatchState& PatternMatch();

// A cross of ±5 at (cx, cy) on request, then the corners of the width x height box round it
// turned by minus the angle and joined, in the canvas's pen.
void DrawTurnedBox(Canvas& canvas, int cx, int cy, int width, int height, double angle, bool cross);

// (x, y) turned about (cx, cy) by degrees, each coordinate moved by a truncated amount.
void RotatePointAbout(int* x, int* y, int cx, int cy, double degrees);

}  // namespace pixora

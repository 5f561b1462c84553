// The pattern-matching engine: pyramids, the turned template and its mask, the correlation
// scan with the rectangle reductions, the level plan and the match boxes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vision/library/pattern_match.h"

namespace pixora {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

int LevelIndex(int k) { return k == 8 ? 3 : k == 4 ? 2 : k == 2 ? 1 : 0; }

// An odd last row or column is dropped, as 2 * r + 1 and 2 * c + 1 must stay inside the source:
// 101 columns give 50. The sum of four bytes is formed as int, at most 1020, so the mean fits a
// byte again; its fraction is cut off.
LevelImage Halved(const LevelImage& source) {
  LevelImage out;
  out.rows = source.rows / 2;
  out.columns = source.columns / 2;
  out.bytes.assign(static_cast<size_t>(out.rows) * out.columns, 0);
  for (int r = 0; r < out.rows; ++r) {
    const uint8_t* a = source.Row(2 * r);
    const uint8_t* b = source.Row(2 * r + 1);
    uint8_t* d = out.Row(r);
    for (int c = 0; c < out.columns; ++c)
      d[c] = static_cast<uint8_t>((a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1]) / 4);
  }
  return out;
}

// A parameter of one level: the number of level 8's, then 4's, 2's and 1's follow it.
int ForLevel(int first, int level) { return first + LevelIndex(8) - LevelIndex(level); }

}  // namespace

PatternParameters::PatternParameters() {
  for (const ParameterRow& row : kPatternParameters)
    values_[static_cast<size_t>(row.number - 1)] = row.initial;
}

// Both refusals come before the block is touched, so a false return leaves the old value in force.
// What passes is then brought to the form its kind demands, which lets Flag, Integer and Colour
// convert without checks of their own.
bool PatternParameters::Set(int number, double value) {
  if (number < 1 || number > kParameterCount || !std::isfinite(value)) return false;
  if (number >= 14 && number <= 17 && value < 0.01) return false;
  if (number >= 18 && number <= 25 && value < 1) return false;
  double& v = values_[static_cast<size_t>(number - 1)];
  // The row is found by position, not by its number field, so the table must stay sorted by number
  // without gaps.
  switch (kPatternParameters[number - 1].kind) {
    case ParameterKind::kFlag:
      v = value != 0.0 ? 1.0 : 0.0;
      break;
    case ParameterKind::kInteger:
      // Clamping to the int range first keeps the cast in Integer defined; the fraction then goes
      // towards zero, so 2.9 becomes 2 and -2.9 becomes -2.
      v = std::trunc(std::clamp(value, double(std::numeric_limits<int>::min()),
                                double(std::numeric_limits<int>::max())));
      break;
    case ParameterKind::kColour:
      v = std::trunc(std::clamp(value, 0.0, double(std::numeric_limits<uint32_t>::max())));
      break;
    case ParameterKind::kReal:
      v = value;
      break;
  }
  return true;
}

const LevelImage& ImagePyramid::Level(int k) const { return levels[size_t(LevelIndex(k))]; }

// The copy turns the rows over: row 0 of level 1 is the last stored row, so every level runs
// top-down. The pyramid's own rows and columns stay at full size; divided by a level they give
// that level's size, which SearchLevel uses as its limit.
ImagePyramid BuildPyramid(const uint8_t* bottomUp, int rows, int columns) {
  ImagePyramid p;
  p.rows = rows;
  p.columns = columns;
  LevelImage& full = p.levels[0];
  full.rows = rows;
  full.columns = columns;
  full.bytes.resize(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r)
    std::copy_n(bottomUp + static_cast<size_t>(rows - 1 - r) * columns, columns, full.Row(r));
  for (size_t i = 1; i < 4; ++i) p.levels[i] = Halved(p.levels[i - 1]);
  return p;
}

void RotatePointAbout(int* x, int* y, int cx, int cy, double degrees) {
  // The Cartesian form of the turn: the polar one's rounding puts a corner turned by 0° a
  // hair short of its whole pixel, which the truncation then loses.
  const double dx = *x - cx, dy = *y - cy, a = degrees * kRadiansPerDegree;
  const double c = std::cos(a), s = std::sin(a);
  *x = cx + static_cast<int>(std::trunc(dx * c - dy * s));
  *y = cy + static_cast<int>(std::trunc(dx * s + dy * c));
}

// Built on the first call and shared by the exports, so the template, parameters and results last
// from one call to the next.
PatternMatchState& PatternMatch() {
  static PatternMatchState state;
  return state;
}

// This changes the stored bytes but not the template pyramid, which PrepareSearch rebuilds.
// Earlier results stay too, and each record carries the template size of its own search.
void PatternMatchState::SetTemplate(int width, int height, std::vector<uint8_t> bytes) {
  templateWidth_ = width;
  templateHeight_ = height;
  templateBytes_ = std::move(bytes);
  hasTemplate_ = true;
}

void PatternMatchState::FreeTemplate() {
  templateBytes_ = {};
  templateWidth_ = templateHeight_ = 0;
  hasTemplate_ = false;
}

// Must run before RunSearchPlan, which reads both pyramids and the canvas from here. The picture
// is copied into its pyramid, while the canvas is merely pointed to and has to outlive the
// drawing; null turns drawing off. Note that height comes before width.
void PatternMatchState::PrepareSearch(const uint8_t* image, int height, int width, Canvas* canvas) {
  results_.clear();
  rotated_ = mask_ = LevelImage{};
  canvas_ = canvas;
  image_ = BuildPyramid(image, height, width);
  templatePyramid_ = BuildPyramid(templateBytes_.data(), templateHeight_, templateWidth_);
}

// Counts from 0 and walks the list to the entry. The pointer holds until the results are next
// cleared, as a new search does.
const MatchRecord* PatternMatchState::MatchAt(int index) const {
  if (index < 0 || index >= MatchCount()) return nullptr;
  return &*std::next(results_.begin(), index);
}

void DrawTurnedBox(Canvas& canvas, int cx, int cy, int width, int height, double angle,
                   bool cross) {
  if (cross) {
    for (const auto& [dx, dy] :
         {std::pair{5, 0}, std::pair{-5, 0}, std::pair{0, 5}, std::pair{0, -5}}) {
      canvas.MoveTo(cx, cy);
      canvas.LineTo(cx + dx, cy + dy);
    }
  }
  // Halves are whole numbers, so an odd side loses a pixel: width 7 puts the corners 3 to each
  // side of the centre.
  std::array<CanvasPoint, 4> corners = {
      CanvasPoint{cx - width / 2, cy - height / 2}, CanvasPoint{cx + width / 2, cy - height / 2},
      CanvasPoint{cx + width / 2, cy + height / 2}, CanvasPoint{cx - width / 2, cy + height / 2}};
  // RotateTemplate looks up its source by turning a box pixel by plus the angle, so the template's
  // content appears turned by minus the angle. The corners need the same sign to lie on the match.
  for (CanvasPoint& p : corners) RotatePointAbout(&p.x, &p.y, cx, cy, -angle);
  canvas.MoveTo(corners[0].x, corners[0].y);
  // Index 4 wraps to corner 0 and closes the outline.
  for (size_t i = 1; i <= 4; ++i) canvas.LineTo(corners[i % 4].x, corners[i % 4].y);
}

// Takes full-resolution picture coordinates and adds parameters 40 and 41, which PMFind sets to
// minus the window's source corner: with a corner at 100, picture column 250 is drawn at 150. The
// caller's pen is put back afterwards.
void PatternMatchState::DrawMatchBox(int cx, int cy, int width, int height, double angle,
                                     ColourRef colour, bool cross) const {
  if (!canvas_) return;
  const ColourRef previous = canvas_->SelectPen(colour);
  DrawTurnedBox(*canvas_, cx + working_.Integer(40), cy + working_.Integer(41), width, height,
                angle, cross);
  canvas_->SelectPen(previous);
}

// Fills rotated_ and mask_ by going backwards from each pixel of the turned box to a point in the
// template, so the turned picture gets no holes. Pixels whose source point falls outside stay 0 in
// both, and ScanCorrelation leaves them out of its sums.
void PatternMatchState::RotateTemplate(double angle, int level) {
  if (rotations) rotations->emplace_back(angle, level);
  const LevelImage& source = templatePyramid_.Level(level);
  const int w = source.columns, h = source.rows;
  const double theta = angle * kRadiansPerDegree, c = std::cos(theta), s = std::sin(theta);
  // The box that encloses the turned template, cut to whole pixels: 40 x 20 at 30° gives 34.64 +
  // 10 = 44 columns and 17.32 + 20 = 37 rows.
  const int bw = static_cast<int>(w * std::fabs(c) + h * std::fabs(s));
  const int bh = static_cast<int>(h * std::fabs(c) + w * std::fabs(s));
  rotated_.rows = mask_.rows = bh;
  rotated_.columns = mask_.columns = bw;
  rotated_.bytes.assign(static_cast<size_t>(bw) * bh, 0);
  mask_.bytes.assign(static_cast<size_t>(bw) * bh, 0);
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) {
      // The source point in Cartesian form: angle 0 lands on whole pixels exactly.
      const double dx = x - bw / 2, dy = y - bh / 2;
      const double sx = w / 2 + dx * c - dy * s, sy = h / 2 + dx * s + dy * c;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      // The blend below reads ix + 1 and iy + 1, so a source point in the last column or row is
      // left out. Even at angle 0 a template 40 wide therefore masks in columns 0 to 38.
      if (!(fx0 >= 0 && fx0 < w - 1 && fy0 >= 0 && fy0 < h - 1)) continue;
      const int ix = static_cast<int>(fx0), iy = static_cast<int>(fy0);
      const double fx = sx - ix, fy = sy - iy;
      const uint8_t* r0 = source.Row(iy);
      const uint8_t* r1 = source.Row(iy + 1);
      const double v = (1 - fx) * (1 - fy) * r0[ix] + (1 - fx) * fy * r1[ix] +
                       fx * (1 - fy) * r0[ix + 1] + fx * fy * r1[ix + 1];
      rotated_.Row(y)[x] = static_cast<uint8_t>(v);
      mask_.Row(y)[x] = 1;
    }
}

// Slides the turned template over the box and records the positions whose normalised correlation
// reaches the minimum. RotateTemplate must have run for this angle and level, as its picture and
// mask are read here. The template's sums do not depend on the position and are formed once,
// before the scan.
void PatternMatchState::ScanCorrelation(const LevelImage& image, const MatchBox& box, double angle,
                                        int level, int stepX, int stepY, double minimum,
                                        Matches& found) const {
  const int bw = rotated_.columns, bh = rotated_.rows;
  int64_t n = 0, sumT = 0, sumTT = 0;
  for (int r = 0; r < bh; ++r)
    for (int c = 0; c < bw; ++c)
      if (mask_.Row(r)[c]) {
        const int t = rotated_.Row(r)[c];
        ++n;
        sumT += t;
        sumTT += t * t;
      }
  // A template that shrinks below 2 pixels on a side at this level leaves the mask empty, and
  // there is nothing to compare.
  if (n == 0) return;
  // The box kept on the level's picture, whatever its carry made of it.
  const int left = std::max(box.left, 0), top = std::max(box.top, 0);
  const int right = std::min(box.right, image.columns), bottom = std::min(box.bottom, image.rows);
  const bool reduce = working_.Flag(38) || working_.Flag(39);
  // The box has to be larger than the turned template on both axes, or no position is tried: from
  // 0 to 100 with 40 columns, x runs from 0 to 59.
  for (int y = top; y < bottom - bh; y += stepY)
    for (int x = left; x < right - bw; x += stepX) {
      int64_t sumI = 0, sumII = 0, sumIT = 0;
      for (int r = 0; r < bh; ++r) {
        const uint8_t* in = image.Row(y + r) + x;
        const uint8_t* t = rotated_.Row(r);
        const uint8_t* m = mask_.Row(r);
        for (int c = 0; c < bw; ++c)
          if (m[c]) {
            sumI += in[c];
            sumII += in[c] * in[c];
            sumIT += in[c] * t[c];
          }
      }
      // Exact in 128 bits: n times a sum of squares passes 2^63 for large templates.
      const __int128 numerator = __int128{n} * sumIT - __int128{sumI} * sumT;
      const __int128 varT = __int128{n} * sumTT - __int128{sumT} * sumT;
      // Whole-number arithmetic makes a flat patch come out as exactly 0, which the test on root
      // relies on: four pixels of 10 give 4 * 400 - 40 * 40 = 0. Such a patch scores -1 instead of
      // dividing by zero.
      const __int128 varI = __int128{n} * sumII - __int128{sumI} * sumI;
      const double root = std::sqrt(static_cast<double>(varT) * static_cast<double>(varI));
      const double score = root == 0.0 ? -1.0 : static_cast<double>(numerator) / root;
      if (!(score >= minimum)) continue;
      MatchRecord record;
      record.left = x;
      record.top = y;
      record.angle = angle;
      record.centreX = x + bw / 2;
      record.centreY = y + bh / 2;
      record.templateWidth = templateWidth_;
      record.templateHeight = templateHeight_;
      record.score = score;
      record.box = {x, y, x + bw, y + bh};
      record.level = level;
      if (!reduce) {
        found.push_back(record);
        continue;
      }
      // One record can clash with several earlier ones, so the search repeats after each removal.
      // A score of 0.9 drives out both 0.7 and 0.8; on a tie the earlier record stays. As found
      // gathers all angles and candidates of the level, they compete with each other here.
      for (;;) {
        const auto conflict = FindConflict(record, level, found);
        if (conflict == found.end()) {
          found.push_back(record);
          break;
        }
        if (conflict->score >= record.score) break;
        found.erase(conflict);
      }
    }
}

PatternMatchState::Matches::iterator PatternMatchState::FindConflict(const MatchRecord& record,
                                                                     int level,
                                                                     Matches& found) const {
  // The distance limit is the template's shorter side in pixels of this level: 64 x 48 at level 4
  // gives 12.
  const double near = std::min(templateWidth_, templateHeight_) / static_cast<double>(level);
  const auto inside = [](const MatchBox& b, int x, int y) {
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  };
  for (auto m = found.begin(); m != found.end(); ++m) {
    if (working_.Flag(38) &&
        std::hypot(m->centreX - record.centreX, m->centreY - record.centreY) <= near)
      return m;
    const MatchBox& b = record.box;
    if (working_.Flag(39) &&
        (inside(m->box, b.left, b.top) || inside(m->box, b.right, b.top) ||
         inside(m->box, b.left, b.bottom) || inside(m->box, b.right, b.bottom)))
      return m;
  }
  return found.end();
}

// Searches each candidate's box at one level and, unless it is the last, turns the finds into
// candidates for the next. On the last level found is the engine's result list and is left filled.
void PatternMatchState::SearchLevel(Matches& candidates, Matches& found, int level, int next,
                                    bool fullRange, bool last) {
  rotated_ = mask_ = LevelImage{};
  const double start = working_.Get(44), end = working_.Get(45);
  const double offset = working_.Get(ForLevel(10, level)), step = working_.Get(ForLevel(14, level));
  // Step X and Step Y come in pairs per level.
  const int stepNumber = 18 + 2 * (LevelIndex(8) - LevelIndex(level));
  const int stepX = std::max(working_.Integer(stepNumber), 1);
  const int stepY = std::max(working_.Integer(stepNumber + 1), 1);
  const double minimum = working_.Get(ForLevel(6, level));
  const LevelImage& image = image_.Level(level);
  for (const MatchRecord& candidate : candidates) {
    // The first level has no angle to start from and covers the whole range. Later ones look round
    // the candidate's angle, cut to the range: 20° with offset 5 and step 1 tries 15° to 25°. A
    // start above the end tries nothing.
    const double from = fullRange ? start : std::max(candidate.angle - offset, start);
    const double to = fullRange ? end : std::min(candidate.angle + offset, end);
    for (double a = from; a <= to; a += step) {
      RotateTemplate(a, level);
      ScanCorrelation(image, candidate.box, a, level, stepX, stepY, minimum, found);
    }
  }
  candidates.clear();
  // Drawing has to come before the carry, which empties found.
  if (working_.Flag(ForLevel(34, level)))
    for (const MatchRecord& m : found)
      DrawMatchBox(level * m.centreX, level * m.centreY, m.templateWidth, m.templateHeight, m.angle,
                   working_.Colour(ForLevel(30, level)), true);
  if (last) return;
  // The margin is chosen by the level just searched but counts in pixels of the next one. The plan
  // descends, so s is whole, such as 4 from level 4 to level 1.
  const int s = level / next, margin = working_.Integer(ForLevel(26, level));
  while (!found.empty()) {
    MatchRecord m = found.front();
    found.pop_front();
    const MatchBox b = m.box;
    MatchBox carried;
    carried.left = std::max(b.left * s - margin, 0);
    carried.top = std::max(b.top * s - margin, 0);
    // The width is measured from the limited left side, so a box pushed against the edge keeps its
    // size. With s 2 and margin 10, 30 to 50 becomes 50 to 110, while 2 to 22 becomes 0 to 60.
    carried.right =
        std::min((b.right - b.left) * s + 2 * margin + carried.left, image_.columns / next);
    carried.bottom =
        std::min((b.bottom - b.top) * s + 2 * margin + carried.top, image_.rows / next);
    m.box = carried;
    candidates.push_front(m);
  }
}

int PatternMatchState::RunSearchPlan(int left, int top, int right, int bottom) {
  const int w = right - left, h = bottom - top;
  if (working_.Flag(46))
    DrawMatchBox(left + w / 2, top + h / 2, w, h, 0.0, working_.Colour(47), false);
  std::vector<int> plan;
  // Flag 1 replaces just the choice of levels; the minimum scores, steps, offsets and margins
  // still come from the working block. A template below either minimum side skips level 8, where
  // too little of it would be left.
  if (working_.Flag(1)) {
    if (templateWidth_ < working_.Integer(42) || templateHeight_ < working_.Integer(43))
      plan = {4, 2, 1};
    else
      plan = {8, 4, 1};
  } else {
    for (int k : {8, 4, 2, 1})
      if (working_.Flag(ForLevel(2, k))) plan.push_back(k);
  }
  results_.clear();
  if (plan.empty()) return 0;
  Matches candidates;
  const int first = plan.front();
  MatchRecord whole;
  // The rectangle is brought to the first level's pixels. The record's angle and score are not
  // used, as the first level covers the full range.
  whole.box = {left / first, top / first, left / first + w / first, top / first + h / first};
  candidates.push_back(whole);
  for (size_t i = 0; i < plan.size(); ++i) {
    const bool last = i + 1 == plan.size();
    // A level that finds nothing leaves no candidates, so the remaining levels have no work and
    // the count is 0.
    Matches found;
    SearchLevel(candidates, last ? results_ : found, plan[i], last ? plan[i] : plan[i + 1], i == 0,
                last);
  }
  return MatchCount();
}

}  // namespace pixora

// The pattern-matching exports: learn, load and save the template, its parameters, the
// search of a slot, the matches and their drawing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vision/library/dib.h"
#include "vision/library/overlay.h"
#include "vision/library/pattern_match.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The search rectangle of a region: a rectangle from its corner, or for a height below 1 the
// square round the circle of radius |width|, shrunk and moved inside the picture; each side
// limited to the last column or row, then to at least 0.
MatchBox SearchRectangle(const VisionState& state, int slot, int x, int y, int width, int height) {
  // Limits are applied in 64 bits before the value is narrowed to int. In a picture 640 wide,
  // column 700 becomes 639 and -5 becomes 0.
  const auto column = [&](int64_t c) { return int(std::clamp<int64_t>(c, 0, state.width - 1)); };
  const auto row = [&](int64_t r) { return int(std::clamp<int64_t>(r, 0, state.height - 1)); };
  if (height >= 1) {
    const PixelPoint p = ToPixel(state, slot, x, y);
    return {column(p.column), row(p.row), column(p.column + width), row(p.row + height)};
  }
  const Region circle = ReadRegion(state, slot, x, y, width, 0, Clamp::Shrink);
  const int64_t r = circle.radius;
  return {column(circle.centreColumn - r), row(circle.centreRow - r),
          column(circle.centreColumn + r), row(circle.centreRow + r)};
}

// A number outside 1-47 also returns 1, with both outputs untouched, so the result does not tell a
// caller that the number exists. Either output may be null.
int WriteParameter(const PatternParameters& block, int number, double* value, char* name) {
  if (number < 1 || number > kParameterCount) return 1;
  if (value) *value = block.Get(number);
  if (name) {
    const std::string_view text = kPatternParameters[number - 1].name;
    // A string_view carries no promise of a terminating zero, so one is added after the copied
    // characters.
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
  }
  return 1;
}

}  // namespace
}  // namespace pixora

extern "C" {

// Returns the number of matches, or a negative code: -1 not initialised, -2 no template, -3 slot
// number too high, -4 slot not chosen. A negative slot means the lowest filled one, or 0 if there
// is none.
int PMFind(int x, int y, int width, int height, double startAngle, double endAngle,
           double minimumScore, pixora::Canvas* canvas, int slot) {
  using namespace pixora;
  VisionState& state = State();
  PatternMatchState& engine = PatternMatch();
  if (!state.initialised) return -1;
  if (!engine.HasTemplate()) return -2;
  const int wanted = slot < 0 ? LowestFilledSlot().value_or(0) : slot;
  if (wanted >= kSlotCount) return -3;
  if (!ChooseSlot(wanted)) return -4;
  // PMGetMatchingData needs this slot's offsets to convert the matches, so it is stored once the
  // slot has been accepted.
  engine.lastSlot = wanted;
  engine.PrepareSearch(state.images[size_t(wanted)].pixels.get(), state.height, state.width,
                       canvas);
  const MatchBox r = SearchRectangle(state, wanted, x, y, width, height);
  const DisplayWindow& window = state.windows[size_t(state.currentWindow)];
  PatternParameters& p = engine.Working();
  // A value the block refuses (not finite) leaves the one before.
  p.Set(40, -double(window.sourceLeft));
  p.Set(41, -double(window.sourceTop));
  // These values go into the working block and stay there after the search, replacing what
  // PMSetParameter had stored under the same numbers.
  p.Set(44, startAngle);
  p.Set(45, endAngle);
  // Number 9 is the minimum of level 1 alone; levels 8, 4 and 2 keep their own, so a candidate
  // lost there cannot return however low this is.
  p.Set(9, minimumScore);
  return engine.RunSearchPlan(r.left, r.top, r.right, r.bottom);
}

// Each refusal returns 0 before SetTemplate, so the template learnt earlier stays in use.
int PMCreateTemplate(int x, int y, int width, int height, int slot) {
  using namespace pixora;
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  const VisionState& state = State();
  const PixelPoint p = ToPixel(state, *chosen, x, y);
  // The rectangle wholly inside the picture, or nothing is learnt.
  if (width < 1 || height < 1 || p.column < 0 || p.row < 0 || p.column + width > state.width ||
      p.row + height > state.height)
    return 0;
  // Rows are packed without padding. With height 3 and p.row 10, template row 0 comes from picture
  // row 12 and row 2 from picture row 10.
  std::vector<uint8_t> bytes(size_t(width) * size_t(height));
  const uint8_t* image = state.images[size_t(*chosen)].pixels.get();
  // Template row i (0 the bottom one) is picture row py + height − 1 − i.
  for (int i = 0; i < height; ++i)
    std::copy_n(image + state.IndexOf(int(p.column), int(p.row) + height - 1 - i), width,
                bytes.data() + size_t(i) * size_t(width));
  PatternMatch().SetTemplate(width, height, std::move(bytes));
  return 1;
}

// The old template is replaced only after the file has been read. Pixel bytes are taken over as
// they stand, without a look at the palette here.
int PMLoadTemplate(const char* path) {
  using namespace pixora;
  if (!State().initialised || !path) return 0;
  const std::optional<CDib> dib = CDib::Read(path, 0, 0);
  if (!dib) return 0;
  const int w = dib->Width(), h = dib->Height();
  // Rows in the bitmap are RowBytes() apart, which can exceed the width because of padding, so
  // they are copied singly into packed rows.
  std::vector<uint8_t> bytes(size_t(w) * size_t(h));
  for (int r = 0; r < h; ++r)
    std::copy_n(dib->Bits().data() + dib->RowBytes() * size_t(r), w,
                bytes.data() + size_t(r) * size_t(w));
  PatternMatch().SetTemplate(w, h, std::move(bytes));
  return 1;
}

int PMSaveTemplate(const char* path) {
  using namespace pixora;
  const VisionState& state = State();
  const PatternMatchState& engine = PatternMatch();
  if (!state.initialised || !engine.HasTemplate() || !path) return 0;
  const int w = engine.TemplateWidth(), h = engine.TemplateHeight();
  BitmapHeader header = MakeBitmapHeader(w, h);
  for (int i = 0; i < 256; ++i) {
    uint8_t* entry = header.data() + kInfoHeaderBytes + 4 * i;
    // A grey ramp, entry i being (i, i, i), makes each template byte show as its own grey level.
    entry[0] = entry[1] = entry[2] = uint8_t(i);
    entry[3] = 0;
  }
  const CDib dib(nullptr, header, engine.TemplateBytes(), w, h);
  return ReplaceWithDib(path, dib, w) ? 1 : 0;
}

// Matches count from 1. Without initialisation or a template the outputs are left alone; with an n
// that has no match they are set to zero and 0 is returned. Null outputs are skipped.
int PMGetMatchingData(int n, int* x, int* y, double* angle, double* score, int* left, int* top,
                      int* right, int* bottom, int* x1, int* y1, int* x2, int* y2, int* x3, int* y3,
                      int* x4, int* y4) {
  using namespace pixora;
  const VisionState& state = State();
  const PatternMatchState& engine = PatternMatch();
  if (!state.initialised || !engine.HasTemplate()) return 0;
  const MatchRecord* m = engine.MatchAt(n - 1);
  int values[14] = {};
  double a = 0.0, s = 0.0;
  if (m && engine.lastSlot >= 0) {
    const ImageSlot& image = state.images[size_t(engine.lastSlot)];
    const double ox = image.xOffset, oy = image.yOffset;
    // Records are in pixels of the level where they were found, which is above 1 when the plan
    // ends early, so they are scaled up first.
    const double cx = m->centreX * m->level, cy = m->centreY * m->level;
    const int tw = m->templateWidth, th = m->templateHeight;
    // The origin moves from the top left corner to the middle of the picture, with y upwards, less
    // the slot's offsets. With no offsets and halves of 320 and 240, column 100 and row 60 become
    // -220 and 180.
    const int mx = int(std::trunc(cx - state.halfWidth - ox));
    const int my = int(std::trunc(-(cy - state.halfHeight + oy)));
    const int l = int(std::trunc(m->box.left * m->level - state.halfWidth - ox));
    const int t = int(std::trunc(-(m->box.top * m->level - state.halfHeight + oy)));
    int corners[8] = {mx - tw / 2, my - th / 2, mx + tw / 2, my - th / 2,
                      mx + tw / 2, my + th / 2, mx - tw / 2, my + th / 2};
    // The angle is positive here although DrawTurnedBox negates it: with y upwards the same turn
    // has the opposite sign.
    for (int i = 0; i < 8; i += 2) RotatePointAbout(&corners[i], &corners[i + 1], mx, my, m->angle);
    // Left and top come from the turned box, but right and bottom lie one unturned template size
    // away; bottom is t - th because y runs upwards.
    const int head[6] = {mx, my, l, t, l + tw, t - th};
    std::copy_n(head, 6, values);
    std::copy_n(corners, 8, values + 6);
    a = m->angle;
    s = m->score;
  }
  // The order must match head followed by corners, as values are handed out by position.
  int* outs[14] = {x, y, left, top, right, bottom, x1, y1, x2, y2, x3, y3, x4, y4};
  for (int i = 0; i < 14; ++i)
    if (outs[i]) *outs[i] = values[i];
  if (angle) *angle = a;
  if (score) *score = s;
  return m ? 1 : 0;
}

int PMGetParameter(int number, double* value, char* name) {
  using namespace pixora;
  if (!State().initialised) return 0;
  return WriteParameter(PatternMatch().Working(), number, value, name);
}

int PMGetDefaultParameter(int number, double* value, char* name) {
  using namespace pixora;
  if (!State().initialised) return 0;
  return WriteParameter(PatternMatch().Defaults(), number, value, name);
}

// Returns 0 for a value the block refuses, but 1 for a number outside 1-47, which changes nothing.
int PMSetParameter(int number, double value) {
  using namespace pixora;
  if (!State().initialised) return 0;
  if (number < 1 || number > kParameterCount) return 1;
  return PatternMatch().Working().Set(number, value) ? 1 : 0;
}

// The pointer leads into the engine's own bytes, rows bottom-up. The caller must not free it, nor
// use it after another template is learnt or loaded.
const uint8_t* PMGetTemplateImage(int* width, int* height) {
  using namespace pixora;
  const PatternMatchState& engine = PatternMatch();
  const bool present = State().initialised && engine.HasTemplate();
  if (width) *width = present ? engine.TemplateWidth() : 0;
  if (height) *height = present ? engine.TemplateHeight() : 0;
  return present ? engine.TemplateBytes() : nullptr;
}

int PMDraw(int n, pixora::ColourRef colour, pixora::Canvas* canvas, int window) {
  using namespace pixora;
  const PatternMatchState& engine = PatternMatch();
  if (!canvas || !State().initialised || !engine.HasTemplate()) return 0;
  const MatchRecord* m = engine.MatchAt(n - 1);
  if (!m) return 0;
  const DisplayWindow& display = ChooseDrawingWindow(window);
  const ColourRef previous = canvas->SelectPen(colour);
  // The chosen window's source corner is subtracted directly, not through parameters 40 and 41, so
  // a match can be drawn in a window other than the one current during the search.
  DrawTurnedBox(*canvas, m->centreX * m->level - display.sourceLeft,
                m->centreY * m->level - display.sourceTop, m->templateWidth, m->templateHeight,
                m->angle, true);
  canvas->SelectPen(previous);
  return 1;
}

}  // extern "C"

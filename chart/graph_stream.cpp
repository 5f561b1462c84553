// The graph's settings from the host's profile, and the graph's text stream.
#include <cstdlib>
#include <istream>
#include <optional>
#include <ostream>

#include "chart/graph.h"
#include "chart/module.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/profile_file.h"

namespace diagrex {
namespace {

// Each item of the stream ends in CR LF on any platform. The numeric reads skip both characters as
// white space.
constexpr const char* kEol = "\r\n";
// More slotCount than any chart shows: a stream asking for them is corrupt.
constexpr int kMaxStreamSlots = 1024;

// The text goes on as a C string, so whatever follows an embedded null is lost.
void WriteText(std::ostream& out, const std::string& text) {
  WriteTextItem(out, text.c_str());
  out << kEol;
}

}  // namespace

// Without a profile path or a section nothing changes. Otherwise a missing key sets its default,
// not the value the graph had before, so a second call with a sparse section resets the settings
// listed here.
void CGraph::SetNameINI(const char* section) {
  const std::string& path = GetApplicationProfile();
  if (path.empty() || section == nullptr) return;
  settingsName_ = section;
  const win32::ProfileFile profile(path);
  auto colour = [&](const char* key, COLORREF fallback) {
    const std::optional<std::string> value = profile.ReadString(section, key);
    return value ? ColorFromName(value->c_str(), fallback) : fallback;
  };
  // Counts that are no positive number keep the default.
  auto count = [&](const char* key, int fallback) {
    const std::optional<std::string> value = profile.ReadString(section, key);
    if (!value) return fallback;
    char* end = nullptr;
    // Text after the digits is ignored: "12 lines" gives 12. "abc" leaves end at the start, and
    // "0", "-3" and "1001" fall outside 1 to 1000, so all four give the fallback.
    const long n = std::strtol(value->c_str(), &end, 10);
    return end != value->c_str() && n > 0 && n <= 1000 ? static_cast<int>(n) : fallback;
  };
  // A COLORREF is 0x00BBGGRR, so 0xFF0000 is blue and 0x00FF00 is green.
  gridColour_ = colour("ColorGrid", 0xFF0000);
  axesColour_ = colour("ColorAxes", 0x00FF00);
  insideColour_ = colour("ColorInside", 0x000000);
  outsideColour_ = colour("ColorOutside", mfc::GetSysColor(mfc::COLOR_BTNFACE));
  draw_->SetColors(insideColour_, outsideColour_);
  draw_->SetLabelColors(colour("ColorLabelX", 0), colour("ColorLabelY", 0));
  draw_->SetCursorColors(colour("ColorCursorText", 0), colour("ColorCursorNumber", 0xFF0000));
  SetMaximumIntervals(count("MaxIntervalsX", 7), count("MaxIntervalsY", 7));
  const std::optional<std::string> name = profile.ReadString(section, "GraphName");
  // A section without GraphName clears the name instead of keeping the old one.
  SetName(name ? name->c_str() : "");
}

// Returns 1 when everything was written, else 0. The items carry no labels, so their order is the
// format: a change here needs the same change in LoadFromStream. The scale written is original_,
// so a zoomed graph comes back unzoomed.
int CGraph::SaveOntoStream(std::ostream& out) const {
  // Another locale could group digits, and 1,024 would not read back as one number.
  const ClassicLocale classic(out);
  out << "GraphStart" << kEol;
  WriteText(out, name_);
  WriteText(out, unitX_);
  WriteText(out, unitY_);
  out << labelDecimalsX_ << kEol << labelDecimalsY_ << kEol << cursorDecimalsX_ << kEol
      << cursorDecimalsY_ << kEol << original_.xFrom << kEol << original_.xTo << kEol
      << original_.yFrom << kEol << original_.yTo << kEol << gridColour_ << kEol << axesColour_
      << kEol << insideColour_ << kEol << outsideColour_ << kEol << selectionColour_ << kEol
      << maxIntervalsX_ << kEol << maxIntervalsY_ << kEol << cursorStep_ << kEol << snapOrigin_
      << kEol << labelFontSize_ << kEol;
  WriteText(out, labelFontFace_);
  out << labelFontBold_ << kEol << cursorFontSize_ << kEol;
  WriteText(out, cursorFontFace_);
  out << cursorFontBold_ << kEol << style_ << kEol << gridPenStyle_ << kEol << axesPenStyle_ << kEol
      << numLines_ << kEol;
  WriteText(out, backgroundText_);
  out << backgroundTextSize_ << kEol << backgroundTextColour_ << kEol;
  WriteText(out, backgroundTextFace_);
  out << "GraphEnd" << kEol;
  if (out.fail() || draw_->SaveOntoStream(out) == 0) return 0;
  for (int i = 0; i < numLines_; ++i) {
    out << i << kEol;
    if (!HasLine(i) || GetLine(i).IsEmpty()) {
      out << 0 << kEol;
      continue;
    }
    const CLine& line = GetLine(i);
    out << 1 << kEol << static_cast<int>(line.IsA()) << kEol;
    if (line.SaveOntoStream(out) == 0) return 0;
  }
  out << "End." << kEol;
  return out.fail() ? 0 : 1;
}

// Puts a marker, the number 1 and the graph's type before the graph. LoadFromStream expects
// GraphStart first, so its caller must have read these three items already.
int CGraph::CreatorSaveOntoStream(std::ostream& out) const {
  {
    const ClassicLocale classic(out);
    out << "GraphDataStart" << kEol << 1 << kEol << static_cast<int>(IsA()) << kEol;
  }
  return SaveOntoStream(out);
}

// The old lines and style go before anything is read. The header is collected in locals and
// applied once both markers, the slot count and the drawing part have passed; a failure after that
// leaves the new settings with no lines. Returns 1 or 0.
int CGraph::LoadFromStream(std::istream& in) {
  const ClassicLocale classic(in);
  SetStyle(0);
  DeleteLines();
  struct Font {
    int size = 8;
    std::string face;
    int bold = 0;
  } labelFont, cursorFont;
  int labelDx = 0, labelDy = 0, cursorDx = 0, cursorDy = 0, maxX = 7, maxY = 7;
  int gridPen = 0, axesPen = 0, slotCount = 0, textSize = 0;
  CZone scale;
  unsigned long grid = 0, axes = 0, inside = 0, outside = 0, selection = 0, style = 0;
  unsigned long textColour = 0;
  double step = 0, origin = 0;
  const std::string start = ReadText(in);
  // Declarators are initialised from left to right, which keeps these reads in stream order.
  const std::string name = ReadText(in), unitX = ReadText(in), unitY = ReadText(in);
  in >> labelDx >> labelDy >> cursorDx >> cursorDy >> scale.xFrom >> scale.xTo >> scale.yFrom >>
      scale.yTo >> grid >> axes >> inside >> outside >> selection >> maxX >> maxY >> step >>
      origin >> labelFont.size;
  // Face names can hold spaces, as in Courier New, where >> would stop at the first word.
  labelFont.face = ReadText(in);
  in >> labelFont.bold >> cursorFont.size;
  cursorFont.face = ReadText(in);
  in >> cursorFont.bold >> style >> gridPen >> axesPen >> slotCount;
  const std::string text = ReadText(in);
  in >> textSize >> textColour;
  const std::string face = ReadText(in), end = ReadText(in);
  // A slot count beyond any chart would size the line list at the stream's will.
  if (in.fail() || start != "GraphStart" || end != "GraphEnd" || slotCount < 0 ||
      slotCount > kMaxStreamSlots || draw_->LoadFromStream(in) == 0)
    return 0;
  // When the loaded scale is already the current one, SetScale can report 0 and the zoom history
  // has to be reset here. Zoomed to 0..10 from an original 0..100, a stream with 0..10 would
  // otherwise still restore to 0..100.
  if (SetScale(scale.xFrom, scale.xTo, scale.yFrom, scale.yTo, 0) == 0 && scale == current_) {
    original_ = current_;
    previous_ = CZone{};
    zoomCount_ = 0;
  }
  // SetColors takes the axes before the grid, the reverse of the stream's order; SetLineStyles
  // below does too.
  SetColors(static_cast<COLORREF>(axes), static_cast<COLORREF>(grid), static_cast<COLORREF>(inside),
            static_cast<COLORREF>(outside), static_cast<COLORREF>(selection));
  SetStyle(style);
  SetName(name.c_str());
  SetUnits(unitX.c_str(), unitY.c_str());
  SetLabelDecimals(labelDx, labelDy);
  SetCursorDecimals(cursorDx, cursorDy);
  SetMaximumIntervals(maxX, maxY);
  SetLabelFont(labelFont.size, labelFont.face.c_str(), labelFont.bold);
  SetCursorFont(cursorFont.size, cursorFont.face.c_str(), cursorFont.bold);
  // The slots must exist before the loop below creates lines in them by index.
  SetNumOfLines(slotCount);
  SetLineStyles(axesPen, gridPen);
  SetBackgroundText(text.c_str(), textSize, static_cast<COLORREF>(textColour), face.c_str());
  SetCursorStep(step);
  SetCursorSnapOrigin(origin);
  auto failed = [&] {
    // The slotCount agree with the emptied list.
    DeleteLines();
    return 0;
  };
  for (int i = 0; i < slotCount; ++i) {
    int number = 0, present = 0;
    in >> number >> present;
    if (in.fail()) return failed();
    if (present == 0) continue;
    int type = 0;
    in >> type;
    // The zeros are placeholders until the line reads its own data. A type that could not be read
    // never reaches CreateLine.
    CLine* line = in.fail() ? nullptr : CreateLine(i, static_cast<ELineType>(type), 0, 0, 0, 0, 0);
    if (line == nullptr || line->LoadFromStream(in) == 0) return failed();
  }
  if (in.fail() || ReadText(in) != "End.") return failed();
  return 1;
}

}  // namespace diagrex

/*
 * Turns drawing calls into text, a word for the call and then arguments parted by single spaces,
 * appended in the order made. The select and set overrides also keep one current value per
 * setting: they store the new one and return the one it replaces, so a caller that puts the old
 * pen back leaves a second line. Nothing here empties the log or resets the settings, so a test
 * that draws twice clears calls itself.
 */
#pragma once
// A canvas that logs its calls, for the drawing exports' tests: each call a line of text,
// the last picture drawn kept with its colour table.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vision/library/canvas.h"

namespace pixora::testing {

class RecordingCanvas : public Canvas {
 public:
  std::vector<std::string> calls;
  // The log line for a palette holds no pointer, so a test compares this field to learn which one
  // is selected.
  const Palette* palette = nullptr;
  PictureView picture;
  ColourTable colours{};

  ColourRef SelectPen(ColourRef colour) override {
    Log("pen", colour);
    return std::exchange(pen_, colour);
  }
  bool SelectHollowBrush(bool hollow) override {
    // Bools print as digits: "hollow 1", then "hollow 0" on putting it back.
    Log("hollow", hollow);
    return std::exchange(hollow_, hollow);
  }
  int SelectFont(int height) override {
    Log("font", height);
    return std::exchange(font_, height);
  }
  ColourRef SetTextColour(ColourRef colour) override {
    Log("text colour", colour);
    return std::exchange(text_, colour);
  }
  bool SetTransparent(bool transparent) override {
    Log("transparent", transparent);
    return std::exchange(transparent_, transparent);
  }
  const Palette* SelectPalette(const Palette* selected) override {
    calls.push_back("palette");
    return std::exchange(palette, selected);
  }
  void MoveTo(int x, int y) override { Log("move", x, y); }
  void LineTo(int x, int y) override { Log("line", x, y); }
  void Polyline(std::span<const CanvasPoint> points) override {
    std::ostringstream line;
    // The point count comes first: (0, 0) to (5, 7) gives "polyline 2 0 0 5 7".
    line << "polyline " << points.size();
    for (const CanvasPoint& p : points) line << ' ' << p.x << ' ' << p.y;
    calls.push_back(line.str());
  }
  void Ellipse(const CanvasBox& box) override {
    Log("ellipse", box.left, box.top, box.right, box.bottom);
  }
  void Arc(const CanvasBox& box, CanvasPoint start, CanvasPoint end) override {
    Log("arc", box.left, box.top, box.right, box.bottom, start.x, start.y, end.x, end.y);
  }
  void SetPixel(int x, int y, ColourRef colour) override { Log("pixel", x, y, colour); }
  void TextOut(int x, int y, std::string_view text) override {
    Log("text", x, y, std::string(text));
  }
  void DrawPicture(int x, int y, int width, int height, const PictureView& view, int sourceLeft,
                   int sourceTop, const ColourTable& table) override {
    Log("picture", x, y, width, height, sourceLeft, sourceTop);
    picture = view;
    colours = table;
  }
  void StretchPicture(const CanvasBox& target, const PictureView& view, const CanvasBox& source,
                      const ColourTable& table) override {
    // Both boxes are logged as edges, target first, whereas DrawPicture logs a width and height.
    Log("stretch", target.left, target.top, target.right, target.bottom, source.left, source.top,
        source.right, source.bottom);
    picture = view;
    colours = table;
  }

 private:
  template <class... Args>
  void Log(const char* what, const Args&... args) {
    std::ostringstream line;
    line << what;
    ((line << ' ' << args), ...);
    calls.push_back(line.str());
  }

  // The first select returns these start values, so restoring the pen then logs "pen 0".
  ColourRef pen_ = 0;
  bool hollow_ = false;
  int font_ = 0;
  ColourRef text_ = 0;
  bool transparent_ = false;
};

}  // namespace pixora::testing

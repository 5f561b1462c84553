// The drawing of a store's entities into its view through a device: colours by layer and by
// block, switched-off layers, line-type dashes walked along lines and circles, lines set pixel
// by pixel clipped to the window. The device (the page's device context, or a test's recorder)
// does pixels, arcs, ellipses and polygons.
#pragma once

#include <cstdint>
#include <string_view>

#include "drawing_store.h"
#include "entity_geometry.h"

namespace durvane {

// A TrueType "Times New Roman" as a LOGFONT gives it: a negative height is the character
// height in pixels; width 0 is the face's own; escapement in tenths of a degree.
struct TextFont {
  int height;
  int width;
  int escapement;
};

// Where a text's anchor point lies on it.
enum class TextAlign { LeftBottom, CentreBottom, RightBottom, LeftTop, CentreTop, RightTop };

class RenderDevice {
 public:
  virtual ~RenderDevice() = default;
  virtual void SetPixel(int32_t x, int32_t y, Rgb colour) = 0;
  virtual void MoveTo(int32_t x, int32_t y) = 0;
  virtual void LineTo(int32_t x, int32_t y, Rgb pen) = 0;
  // The outline of the ellipse inscribed in the box.
  virtual void Ellipse(const ViewRect& box, Rgb pen) = 0;
  // Counter-clockwise as seen on the screen, from the ray through start to the ray through end.
  virtual void Arc(const ViewRect& box, int32_t startX, int32_t startY, int32_t endX, int32_t endY,
                   Rgb pen) = 0;
  // Filled and outlined in the colour.
  virtual void Polygon(const int32_t corners[4][2], Rgb colour) = 0;
  virtual int VerticalDpi() const = 0;
  // Windows-1252 text: its extent in pixels, and drawn with its anchor at (x, y), transparent.
  virtual void MeasureText(std::string_view text, const TextFont& font, int& width,
                           int& height) = 0;
  virtual void DrawText(std::string_view text, const TextFont& font, int32_t x, int32_t y,
                        TextAlign align, Rgb colour) = 0;
};

using RenderPlacement = BlockPlacement;

// The palette index an entity is drawn in; false when its layer is switched off.
bool EntityColour(DrawingHandle handle, const EntityHeader& header, int& colour);

// The pixels of a segment, clipped to the view's window (right and bottom edges included).
void LineaPixel(const ViewState& view, RenderDevice& device, Rgb colour, int32_t x1, int32_t y1,
                int32_t x2, int32_t y2);

// The dashes of a line type along A–B (drawing coordinates), elements scaled by `scale`,
// starting `phase` into the pattern; what lies outside the window is not walked.
void LineaTratteggiata(const ViewState& view, RenderDevice& device, const LineTypeRecord& lineType,
                       double ax, double ay, double bx, double by, double scale, double phase,
                       Rgb colour, const RenderPlacement& placement);

// A TEXT: its height in pixels (its style's last height when its own is 0 or less), nothing
// at 1 pixel or less, its control codes replaced, anchored by its justification.
void DisegnaTesto(DrawingHandle handle, const ViewState& view, RenderDevice& device,
                  const EntityHeader& header, const TextData& text,
                  const RenderPlacement& placement);

// One entity; INSERT and DIMENSION draw their blocks.
void DisegnaEnte(DrawingHandle handle, const ViewState& view, RenderDevice& device,
                 const EntityHeader& header, const void* data, const RenderPlacement& placement);

// Every entity of the main list in stored order, when the view is valid.
void DisegnaEnti(DrawingHandle handle, RenderDevice& device);

}  // namespace durvane

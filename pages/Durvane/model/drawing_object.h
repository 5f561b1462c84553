// DxfDrawing: the post-processor page's drawing, one store with the current settings that new
// entities take, the typed adds, loading, saving, ISO generation and the view.
#pragma once

#include <cstdint>

#include "drawing_store.h"
#include "drawing_view.h"
#include "dxf_reader.h"
#include "iso_program.h"

namespace durvane {

// Holds the drawing's handle together with the settings for new entities. The handle and the ready
// flag must both be set before the drawing counts as open.
class DxfDrawing {
 public:
  DxfDrawing() = default;
  ~DxfDrawing();
  // Copying is disabled because store_ is a raw handle: DestroyDrawing deletes what it points to,
  // so a second object sharing it would be left dangling.
  DxfDrawing(const DxfDrawing&) = delete;
  DxfDrawing& operator=(const DxfDrawing&) = delete;

  int Create();
  int Destroy();
  int IsOpen() const { return ready_ && store_ ? 1 : 0; }
  // The raw handle, null while there is no store. Ownership stays here, so a caller must not pass
  // it to DestroyDrawing.
  DrawingHandle Store() const { return store_; }

  int SetLayer(const char* name);
  int SetLineType(const char* name);  // null: by layer
  int SetTextStyle(const char* name);
  int SetDimStyle(const char* name);
  int SetColour(uint16_t colour);
  int SetThickness(double thickness);
  double SetLineTypeScale(double scale);  // the previous scale

  // The record is untyped and the store copies as many bytes as the kind calls for, so the two
  // must match. The typed wrappers below pair them.
  uint32_t AddTableEntry(uint32_t kind, const void* record);
  // The store refuses a layer whose line type id is not in its table, so the line type has to be
  // added first. The same holds for a dimension style and its text style.
  uint32_t AddLayer(const LayerRecord& r) { return AddTableEntry(TAB_LAYER, &r); }
  uint32_t AddLineType(const LineTypeRecord& r) { return AddTableEntry(TAB_LTYPE, &r); }
  uint32_t AddTextStyle(const TextStyleRecord& r) { return AddTableEntry(TAB_STYLE, &r); }
  uint32_t AddDimStyle(const DimStyleRecord& r) { return AddTableEntry(TAB_DIMSTYLE, &r); }
  int DeleteTableEntry(uint32_t kind, uint32_t id);
  int DeleteLayer(uint32_t id) { return DeleteTableEntry(TAB_LAYER, id); }
  int DeleteLineType(uint32_t id) { return DeleteTableEntry(TAB_LTYPE, id); }
  int DeleteTextStyle(uint32_t id) { return DeleteTableEntry(TAB_STYLE, id); }
  int DeleteDimStyle(uint32_t id) { return DeleteTableEntry(TAB_DIMSTYLE, id); }
  uint32_t FindTableEntry(uint32_t kind, uint32_t mode, void* record);

  // With a path, that file's ENTITIES section goes into the new block (no progress).
  uint32_t AddBlock(const BlockRecord& block, const char* path);
  int DeleteBlock(uint32_t id);
  int SetActiveBlock(uint32_t id);
  int SetActiveBlockByName(const char* name);  // null: the main list
  uint32_t GetActiveBlock() const { return activeBlockId_; }

  // The header is not const because the store writes the new id, the cleared deleted mark and the
  // record offsets into it.
  uint32_t AddEntity(uint32_t blockId, EntityHeader* header, void* data);
  uint32_t FindEntity(uint32_t mode, EntityHeader* header, void* data, const char* blockName);
  int ChangeEntity(EntityHeader* header, const void* data, const char* blockName);
  int DeleteEntity(const char* blockName, uint32_t id);

  uint32_t AddLine(double x1, double y1, double x2, double y2);
  uint32_t AddCircle(double cx, double cy, double radius);
  uint32_t AddArc(double cx, double cy, double radius, double start, double end);
  uint32_t AddText(const char* text, double x, double y, double alignX, double alignY,
                   double height, uint16_t justification, double rotation, double widthFactor);
  uint32_t AddTextAt(const char* text, double x, double y, double height, double rotation,
                     double widthFactor);
  uint32_t AddInsert(uint32_t blockId, double x, double y, double xScale, double yScale,
                     double rotation);
  uint32_t AddInsertByName(const char* name, double x, double y, double xScale, double yScale,
                           double rotation);
  uint32_t AddPolyline(const PolylineVertex* vertices, uint32_t count, uint16_t flags);
  uint32_t AddDimension(double x1, double y1, double x2, double y2, double lineX, double lineY,
                        double angle, const char* text);

  int Save(const char* path, const ProgressFn& progress);
  int Load(const char* path, const ProgressFn& progress, LoadReport* report = nullptr);
  int GenerateIso(const ParametriConversione& parameters, const ConversionReportFn& report = {});

  double GetZoom();
  // Keeps the drawing point at the window's centre in place.
  int SetZoom(double zoom);
  int InitView(int32_t x, int32_t y, int32_t width, int32_t height);
  int GetView(ViewState* view);
  int SetView(const ViewState& view);
  int ZoomExtents();

 private:
  bool Usable() const { return ready_ && store_; }
  uint32_t Add(uint16_t kind, void* data);

  DrawingHandle store_ = nullptr;
  // Starts true, so before a store exists it is the null store_ that makes IsOpen return 0.
  bool ready_ = true;
  // Store ids start at 16, so 0 cannot match a real table entry. As an entity's line type, 0 means
  // by layer.
  uint32_t currentLayerId_ = 0, currentLineTypeId_ = 0, currentDimStyleId_ = 0,
           currentTextStyleId_ = 0;
  // 256 is COLOR_BYLAYER, so new entities follow their layer's colour until another is set.
  uint16_t currentColour_ = 256;
  double currentThickness_ = 0;
  // 0 selects the main entity list, as it does in the store's own lookup by block id.
  uint32_t activeBlockId_ = 0;
  // Zeroed, so its kind is 0. The store has no data size for that kind and refuses an entity whose
  // kind was not filled in.
  EntityHeader headerTemplate_{};
};

}  // namespace durvane

/*
 * Wraps one drawing of the store in an object that remembers the current layer, line type, styles,
 * colour, thickness and active block. Create obtains the handle, and Destroy or the destructor
 * gives it up; calls that work on the store test Usable first and return 0 if it fails. The
 * setters look names up and keep the ids, partly in headerTemplate_. The drawing calls such as
 * AddLine fill in their data and pass through Add, which combines it with that template and the
 * active block.
 */
#include "drawing_object.h"

#include <cmath>
#include <cstring>

#include "dxf_writer.h"

namespace durvane {

DxfDrawing::~DxfDrawing() {
  if (store_) DestroyDrawing(store_);
  store_ = nullptr;
  ready_ = false;
}

int DxfDrawing::Create() {
  // Refuses while a drawing is held, since overwriting the handle would leak it.
  if (!ready_ || store_) return 0;
  store_ = CreateDrawing();
  if (!store_) return 0;
  // Ids belong to one drawing, so those of an earlier one must not carry over into the new store.
  currentLayerId_ = currentLineTypeId_ = currentDimStyleId_ = currentTextStyleId_ = 0;
  activeBlockId_ = 0;
  currentColour_ = 256;
  currentThickness_ = 0;
  headerTemplate_ = EntityHeader{};
  headerTemplate_.colour = 256;
  headerTemplate_.lineTypeScale = 1.0;
  return 1;
}

int DxfDrawing::Destroy() {
  // If the store refuses, the handle is kept and the object stays as it was. After a success
  // Create can be called again.
  if (!Usable() || !DestroyDrawing(store_)) return 0;
  store_ = nullptr;
  return 1;
}

namespace {

// The id of a table record found by name, 0 when there is none.
uint32_t IdByName(DrawingHandle h, uint32_t kind, const char* name) {
  // The record carries the name into the search. It is written through the layer member for every
  // kind, which relies on all table records having their name in the same place.
  AnyTableRecord r{};
  if (!name || !CopyName(r.layer.name, kNameSize, name)) return 0;
  return ::durvane::FindTableEntry(h, kind, FIND_BY_NAME, &r);
}

uint32_t BlockIdByName(DrawingHandle h, const char* name) {
  BlockRecord b{};
  if (!name || !CopyName(b.name, kNameSize, name)) return 0;
  return FindBlock(h, FIND_BY_NAME, &b);
}

}  // namespace

int DxfDrawing::SetLayer(const char* name) {
  if (!Usable()) return 0;
  const uint32_t id = IdByName(store_, TAB_LAYER, name);
  if (!id) return 0;
  currentLayerId_ = headerTemplate_.layerId = id;
  // Choosing a layer also resets the line type to 0, so a caller who wants a particular one must
  // call SetLineType after SetLayer.
  return SetLineType(nullptr);
}

// A null name resets the line type to 0. An unknown name returns 0 and keeps the current one.
int DxfDrawing::SetLineType(const char* name) {
  if (!Usable()) return 0;
  const uint32_t id = name ? IdByName(store_, TAB_LTYPE, name) : 0;
  if (name && !id) return 0;
  currentLineTypeId_ = headerTemplate_.lineTypeId = id;
  return 1;
}

int DxfDrawing::SetTextStyle(const char* name) {
  const uint32_t id = Usable() ? IdByName(store_, TAB_STYLE, name) : 0;
  // The style is no part of the entity header; AddText puts it into the text's own data. A failed
  // lookup keeps the previous style.
  if (id) currentTextStyleId_ = id;
  return id ? 1 : 0;
}

int DxfDrawing::SetDimStyle(const char* name) {
  const uint32_t id = Usable() ? IdByName(store_, TAB_DIMSTYLE, name) : 0;
  if (id) currentDimStyleId_ = id;
  return id ? 1 : 0;
}

int DxfDrawing::SetColour(uint16_t colour) {
  currentColour_ = colour;
  headerTemplate_.colour = static_cast<int16_t>(colour);
  return 1;
}

int DxfDrawing::SetThickness(double thickness) {
  currentThickness_ = headerTemplate_.thickness = thickness;
  return 1;
}

// Returns the scale it replaces, so that a caller can set it back afterwards.
double DxfDrawing::SetLineTypeScale(double scale) {
  const double previous = headerTemplate_.lineTypeScale;
  headerTemplate_.lineTypeScale = scale;
  return previous;
}

uint32_t DxfDrawing::AddTableEntry(uint32_t kind, const void* record) {
  // The qualifier is needed: without it the name would resolve to this member and not to the
  // store's function.
  return Usable() ? ::durvane::AddTableEntry(store_, kind, record) : 0;
}

int DxfDrawing::DeleteTableEntry(uint32_t kind, uint32_t id) {
  return Usable() ? ::durvane::DeleteTableEntry(store_, kind, id) : 0;
}

uint32_t DxfDrawing::FindTableEntry(uint32_t kind, uint32_t mode, void* record) {
  return Usable() ? ::durvane::FindTableEntry(store_, kind, mode, record) : 0;
}

uint32_t DxfDrawing::AddBlock(const BlockRecord& block, const char* path) {
  if (!Usable()) return 0;
  const uint32_t id = ::durvane::AddBlock(store_, &block);
  // The file's entities go into the new block. The id is returned whatever the load gives, so a
  // nonzero result tells only that the block was added.
  if (id && path) LoadDxfFile(store_, id, path, nullptr);
  return id;
}

int DxfDrawing::DeleteBlock(uint32_t id) {
  return Usable() ? ::durvane::DeleteBlock(store_, id) : 0;
}

int DxfDrawing::SetActiveBlock(uint32_t id) {
  if (!Usable()) return 0;
  BlockRecord b{};
  b.id = id;
  // 0 stands for the drawing's main list and needs no lookup. An id that is not found leaves the
  // active block unchanged.
  if (id && !FindBlock(store_, FIND_BY_ID, &b)) return 0;
  activeBlockId_ = id;
  return 1;
}

int DxfDrawing::SetActiveBlockByName(const char* name) {
  if (!Usable()) return 0;
  // A null name goes back to the main list, whereas an unknown name fails and changes nothing.
  if (!name) return SetActiveBlock(0);
  const uint32_t id = BlockIdByName(store_, name);
  return id ? SetActiveBlock(id) : 0;
}

uint32_t DxfDrawing::AddEntity(uint32_t blockId, EntityHeader* header, void* data) {
  return Usable() ? ::durvane::AddEntity(store_, blockId, header, data) : 0;
}

uint32_t DxfDrawing::FindEntity(uint32_t mode, EntityHeader* header, void* data,
                                const char* blockName) {
  return Usable() ? ::durvane::FindEntity(store_, blockName, header, data, mode) : 0;
}

int DxfDrawing::ChangeEntity(EntityHeader* header, const void* data, const char* blockName) {
  return Usable() ? ::durvane::ChangeEntity(store_, blockName, header, data) : 0;
}

int DxfDrawing::DeleteEntity(const char* blockName, uint32_t id) {
  return Usable() ? ::durvane::DeleteEntity(store_, blockName, id) : 0;
}

uint32_t DxfDrawing::Add(uint16_t kind, void* data) {
  if (!Usable()) return 0;
  // A copy, because the kind differs from entity to entity and AddEntity takes a header it could
  // write to; the template must stay as the setters left it.
  EntityHeader header = headerTemplate_;
  header.kind = kind;
  return ::durvane::AddEntity(store_, activeBlockId_, &header, data);
}

uint32_t DxfDrawing::AddLine(double x1, double y1, double x2, double y2) {
  LineData d{{x1, y1, 0}, {x2, y2, 0}};
  return Add(ENT_LINE, &d);
}

uint32_t DxfDrawing::AddCircle(double cx, double cy, double radius) {
  CircleData d{{cx, cy, 0}, radius};
  return Add(ENT_CIRCLE, &d);
}

uint32_t DxfDrawing::AddArc(double cx, double cy, double radius, double start, double end) {
  ArcData d{{cx, cy, 0}, radius, start, end};
  return Add(ENT_ARC, &d);
}

uint32_t DxfDrawing::AddText(const char* text, double x, double y, double alignX, double alignY,
                             double height, uint16_t justification, double rotation,
                             double widthFactor) {
  TextData d{};
  // A text that does not fit with its terminator is refused, not cut, which also keeps the strcpy
  // below within the field.
  if (!text || std::strlen(text) >= sizeof d.text) return 0;
  d.insertion = {x, y, 0};
  d.alignment = {alignX, alignY, 0};
  d.height = height;
  d.justification = justification;
  d.rotation = rotation;
  d.widthFactor = widthFactor;
  d.styleId = currentTextStyleId_;
  std::strcpy(d.text, text);
  return Add(ENT_TEXT, &d);
}

uint32_t DxfDrawing::AddTextAt(const char* text, double x, double y, double height, double rotation,
                               double widthFactor) {
  // The alignment point equals the insertion point, with justification 0.
  return AddText(text, x, y, x, y, height, 0, rotation, widthFactor);
}

uint32_t DxfDrawing::AddInsert(uint32_t blockId, double x, double y, double xScale, double yScale,
                               double rotation) {
  InsertData d{{x, y, 0}, xScale, yScale, 1.0, rotation, blockId};
  return Add(ENT_INSERT, &d);
}

uint32_t DxfDrawing::AddInsertByName(const char* name, double x, double y, double xScale,
                                     double yScale, double rotation) {
  const uint32_t id = Usable() ? BlockIdByName(store_, name) : 0;
  // A name without a block adds nothing, so no insert is left pointing at block 0.
  return id ? AddInsert(id, x, y, xScale, yScale, rotation) : 0;
}

uint32_t DxfDrawing::AddPolyline(const PolylineVertex* vertices, uint32_t count, uint16_t flags) {
  // A null array is accepted only with a count of 0.
  if (count && !vertices) return 0;
  // The store copies the array; it never writes through this pointer.
  PolylineData d{const_cast<PolylineVertex*>(vertices), count, flags};
  return Add(ENT_POLYLINE, &d);
}

uint32_t DxfDrawing::AddDimension(double x1, double y1, double x2, double y2, double lineX,
                                  double lineY, double angle, const char* text) {
  DimensionData d{};
  // Same limit as in AddText; a null text passes and is stored as an empty string.
  if (text && std::strlen(text) >= sizeof d.text) return 0;
  d.extLine1Origin = {x1, y1, 0};
  d.extLine2Origin = {x2, y2, 0};
  d.dimLinePoint = {lineX, lineY, 0};
  d.angle = angle;
  d.dimStyleId = currentDimStyleId_;
  std::strcpy(d.text, text ? text : "");
  return Add(ENT_DIMENSION, &d);
}

int DxfDrawing::Save(const char* path, const ProgressFn& progress) {
  return Usable() ? SaveDxfFile(store_, path, progress) : 0;
}

int DxfDrawing::Load(const char* path, const ProgressFn& progress, LoadReport* report) {
  return Usable() ? LoadDxfFile(store_, 0, path, progress, report) : 0;
}

int DxfDrawing::GenerateIso(const ParametriConversione& parameters,
                            const ConversionReportFn& report) {
  return Usable() ? ScriviProgrammaPrincipale(store_, parameters, report) : 0;
}

double DxfDrawing::GetZoom() {
  ViewState v{};
  // 0 also means that there is no view to read, and SetZoom never sets a zoom of 0.
  return Usable() && GetViewState(store_, &v) ? v.zoom : 0;
}

// Changes the zoom about the window's centre. With 2 pixels per unit, zoom 1, origin 0 and a
// window 800 pixels wide, the centre lies at 400 / 2 = 200; at zoom 2 the origin becomes 200 - 400
// / 4 = 100, so the visible range shrinks from 0 to 400 down to 100 to 300.
int DxfDrawing::SetZoom(double zoom) {
  ViewState v{};
  if (!Usable() || !GetViewState(store_, &v)) return 0;
  const double s = v.pixelsPerUnit;
  // Written as negated comparisons so that NaN is rejected as well. The old zoom and the scale are
  // divisors below and must be positive.
  if (!(zoom > 0) || !std::isfinite(zoom) || !(v.zoom > 0) || !(s > 0)) return 0;
  // Half the window, in whole pixels as the window measures it.
  const int32_t hw = (v.window.right - v.window.left) / 2;
  const int32_t hh = (v.window.bottom - v.window.top) / 2;
  // Must be worked out before v.zoom and the origin are overwritten.
  const double centreX = v.originX + hw / (s * v.zoom);
  const double centreY = v.originY + hh / (s * v.zoom);
  v.zoom = zoom;
  v.originX = centreX - hw / (s * zoom);
  v.originY = centreY - hh / (s * zoom);
  return ::durvane::SetView(store_, v);
}

int DxfDrawing::InitView(int32_t x, int32_t y, int32_t width, int32_t height) {
  return Usable() ? ::durvane::InitView(store_, x, y, width, height) : 0;
}

// When Usable fails the caller's view is left untouched, so a caller that ignores the result
// should pass an initialised one.
int DxfDrawing::GetView(ViewState* view) { return Usable() ? ::durvane::GetView(store_, view) : 0; }

int DxfDrawing::SetView(const ViewState& view) {
  return Usable() ? ::durvane::SetView(store_, view) : 0;
}

int DxfDrawing::ZoomExtents() { return Usable() ? ::durvane::ZoomExtents(store_) : 0; }

}  // namespace durvane

// The in-memory drawing of the DXF post-processor: four symbol tables, up to 256 blocks with
// their own entity lists and the main entity list, reached only through an opaque handle.
// Every operation locks the handle for its duration; a null or busy handle yields 0.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace durvane {

inline constexpr double kDegreesToRadians = 0.017453292519444445;

// Table kinds and search modes are bit values.
inline constexpr uint32_t TAB_DIMSTYLE = 4;
inline constexpr uint32_t TAB_LAYER = 8;
inline constexpr uint32_t TAB_LTYPE = 16;
inline constexpr uint32_t TAB_STYLE = 32;

inline constexpr uint32_t FIND_FIRST = 1;
inline constexpr uint32_t FIND_LAST = 2;
inline constexpr uint32_t FIND_NEXT = 4;
inline constexpr uint32_t FIND_PREVIOUS = 8;
inline constexpr uint32_t FIND_BY_NAME = 0x200;
inline constexpr uint32_t FIND_BY_ID = 0x400;

inline constexpr uint16_t ENT_LINE = 1;
inline constexpr uint16_t ENT_POINT = 2;
inline constexpr uint16_t ENT_CIRCLE = 3;
inline constexpr uint16_t ENT_ELLIPSE = 5;
inline constexpr uint16_t ENT_TEXT = 7;
inline constexpr uint16_t ENT_ARC = 8;
inline constexpr uint16_t ENT_SOLID = 11;
inline constexpr uint16_t ENT_INSERT = 14;
inline constexpr uint16_t ENT_POLYLINE = 19;
inline constexpr uint16_t ENT_DIMENSION = 23;

inline constexpr int16_t COLOR_BYBLOCK = 0;
inline constexpr int16_t COLOR_BYLAYER = 256;

inline constexpr uint32_t kMaxLayers = 128;
inline constexpr uint32_t kMaxLineTypes = 128;
inline constexpr uint32_t kMaxTextStyles = 128;
inline constexpr uint32_t kMaxDimStyles = 64;
inline constexpr uint32_t kMaxBlocks = 256;
inline constexpr uint32_t kMaxDashElements = 30;
inline constexpr uint32_t kNameSize = 512;
inline constexpr uint32_t kShortNameSize = 16;

struct Rgb {
  uint8_t r, g, b;
};
// The standard DXF colour index palette; entry 0 is white.
extern const std::array<Rgb, 256> AciPalette;

struct Point3 {
  double x, y, z;
};

struct LayerRecord {
  uint32_t id;
  char name[kNameSize];
  uint8_t flags;
  int16_t colour;  // negative: the layer is off
  uint32_t lineTypeId;
};

struct LineTypeRecord {
  uint32_t id;
  char name[kNameSize];
  uint8_t flags;
  char description[kNameSize];
  uint16_t elementCount;
  double elements[kMaxDashElements];
  double patternLength;
};

struct TextStyleRecord {
  uint32_t id;
  char name[kNameSize];
  uint8_t flags;
  uint8_t generationFlags;
  char fontFile[kNameSize];
  double obliqueAngle;
  double height;
  double widthFactor;
  double lastHeight;
};

struct DimStyleRecord {
  uint32_t id;
  char name[kNameSize];
  uint8_t flags;
  double arrowSize;
  char arrowBlock1[kShortNameSize];
  char arrowBlock2[kShortNameSize];
  uint16_t dimLineColour;
  uint16_t extLineColour;
  uint16_t textColour;
  double dimLineExtension;
  double extLineExtension;
  double extLineOffset;
  double textGap;
  double textHeight;
  int32_t textPlacement;  // low byte: 0 in a gap of the line, 1 above it, else no text
  uint32_t textStyleId;
};

// What FindBlock copies out; the block's entity list stays private to the store.
struct BlockRecord {
  uint32_t id;
  char name[kNameSize];
  uint8_t flags;
  Point3 basePoint;
  uint32_t layerId;
};

struct EntityHeader {
  uint16_t kind;
  uint32_t id;
  uint32_t layerId;
  uint32_t lineTypeId;  // 0: by layer
  uint32_t deleted;
  int16_t colour;
  double thickness;
  double lineTypeScale;
  Point3 extrusion;
  uint32_t previousOffset;
  uint32_t nextOffset;
  uint32_t reserved[2];
};

struct LineData {
  Point3 start, end;
};
struct PointData {
  Point3 position;
};
struct CircleData {
  Point3 centre;
  double radius;
};
struct ArcData {
  Point3 centre;
  double radius;
  double startAngle, endAngle;  // degrees, counter-clockwise from start to end
};
struct EllipseData {
  Point3 centre;
  Point3 majorAxisEnd;  // relative to the centre
  double ratio;
  double startParameter, endParameter;
};
struct TextData {
  Point3 insertion;
  double height;
  double rotation;
  double widthFactor;
  double obliqueAngle;
  uint16_t reserved;
  uint16_t justification;  // low byte horizontal (72), high byte vertical (73)
  Point3 alignment;
  uint32_t styleId;
  char text[2048];
};
struct SolidData {
  Point3 corner[4];
};
struct InsertData {
  Point3 insertion;
  double xScale, yScale, zScale;
  double rotation;
  uint32_t blockId;
};
struct PolylineVertex {
  double x, y, z;
  double reserved1[3];
  double bulge;  // toward the previous element of the array (the next vertex in the file)
  double reserved2;
};
struct PolylineData {
  PolylineVertex* vertices;  // owned by the store once added
  uint32_t vertexCount;
  uint16_t flags;  // bit 1: closed
};
struct DimensionData {
  Point3 extLine1Origin;
  Point3 extLine2Origin;
  double angle;
  Point3 dimLinePoint;
  uint32_t blockId;
  uint32_t dimStyleId;
  char text[1024];
};

static_assert(sizeof(EntityHeader) == 80);
static_assert(sizeof(LineData) == 48);
static_assert(sizeof(PointData) == 24);
static_assert(sizeof(CircleData) == 32);
static_assert(sizeof(EllipseData) == 72);
static_assert(sizeof(TextData) == 2144);
static_assert(sizeof(ArcData) == 48);
static_assert(sizeof(SolidData) == 96);
static_assert(sizeof(InsertData) == 64);
static_assert(sizeof(PolylineData) == 16);
static_assert(sizeof(PolylineVertex) == 64);
static_assert(sizeof(DimensionData) == 1112);

// How the drawing maps onto its window: pixel x = window.left + trunc((X − originX)·s), pixel
// y = window.bottom − trunc((Y − originY)·s), with s = zoom · pixelsPerUnit.
struct ViewRect {
  int32_t left, top, right, bottom;
};
struct ViewState {
  uint32_t valid;  // 1 from creation until the store is destroyed
  ViewRect window;
  double originX, originY;  // the drawing point at the window's bottom-left corner
  double rightX, topY;      // derived: the drawing coordinates at the right and top edges
  double pixelsPerUnit;
  double zoom;
};

// The largest data block: what a FindEntity data buffer must hold.
inline constexpr uint32_t kMaxEntityData = sizeof(TextData);

// Any table's record: what a FindTableEntry buffer must hold when the table kind is 0.
union AnyTableRecord {
  LayerRecord layer;
  LineTypeRecord lineType;
  TextStyleRecord textStyle;
  DimStyleRecord dimStyle;
};

// Data size of a kind, 0 for a kind the store does not hold.
uint32_t EntityDataSize(uint16_t kind);

struct DrawingHandleImpl;
using DrawingHandle = DrawingHandleImpl*;

DrawingHandle CreateDrawing();
int DestroyDrawing(DrawingHandle handle);

// With table kind 0 (every table, by name or id) record must point to an AnyTableRecord.
uint32_t FindTableEntry(DrawingHandle handle, uint32_t tableKind, uint32_t mode, void* record);
uint32_t AddTableEntry(DrawingHandle handle, uint32_t tableKind, const void* record);
int DeleteTableEntry(DrawingHandle handle, uint32_t tableKind, uint32_t id);

uint32_t FindBlock(DrawingHandle handle, uint32_t mode, BlockRecord* block);
int BlockCount(DrawingHandle handle);
uint32_t AddBlock(DrawingHandle handle, const BlockRecord* block);
int DeleteBlock(DrawingHandle handle, uint32_t id);

uint32_t AddEntity(DrawingHandle handle, uint32_t blockId, EntityHeader* header, void* data);
uint32_t FindEntity(DrawingHandle handle, const char* blockName, EntityHeader* header, void* data,
                    uint32_t mode);
int ChangeEntity(DrawingHandle handle, const char* blockName, EntityHeader* header,
                 const void* data);
int DeleteEntity(DrawingHandle handle, const char* blockName, uint32_t id);

// A list's entities copied out whole (block name null: the main list), for walks that look
// other records up on the way, which would move the list's cursor.
struct EntityCopy {
  EntityHeader header;
  std::vector<unsigned char> data;
};
std::vector<EntityCopy> CopyEntities(DrawingHandle handle, const char* blockName);

// The "*D" number of the last generated dimension block, and raising it (the reader does when
// a drawing names "*Dn" blocks of its own).
uint32_t LastDimBlockNumber(DrawingHandle handle);
int RaiseDimBlockNumber(DrawingHandle handle, uint32_t number);

// The store's view state, copied out or in as it stands.
int GetViewState(DrawingHandle handle, ViewState* view);
int SetViewState(DrawingHandle handle, const ViewState& view);

// Capacity in bytes of an entity list (block id 0: the main list), 0 when there is none.
uint32_t EntityListCapacity(DrawingHandle handle, uint32_t blockId);

// Copies a NUL-terminated name into a fixed field; false (field untouched) when it does not fit.
bool CopyName(char* field, uint32_t size, const char* name);

}  // namespace durvane

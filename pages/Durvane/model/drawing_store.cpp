/*
 * Keeps symbol tables in fixed arrays and entities in growable byte buffers, where each record is
 * a header followed by data sized by its kind. Records are chained by byte offsets rather than
 * pointers, so a buffer can move when it grows. Tables, blocks and entities draw their ids from
 * one counter, and a dimension shares its id with the block generated for it. Public functions
 * take a StoreLock and then work through helpers that receive the store itself. The lock refuses
 * nesting, so code that holds it must call those helpers and not the public functions.
 */
#include "drawing_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "entity_geometry.h"

namespace durvane {

namespace {

// Builds the palette in three parts: fixed colours in 0 to 9, computed hues in 10 to 249 and greys
// in 250 to 255. Index 30, for example, has hue 30 and shade 0, so high is 255, low 0 and f 0.5,
// which gives {255, 127, 0}.
std::array<Rgb, 256> MakePalette() {
  std::array<Rgb, 256> p{};
  p[0] = {255, 255, 255};
  const Rgb base[9] = {{255, 0, 0},   {255, 255, 0},   {0, 255, 0},     {0, 255, 255},  {0, 0, 255},
                       {255, 0, 255}, {255, 255, 255}, {128, 128, 128}, {192, 192, 192}};
  for (int i = 0; i < 9; ++i) p[static_cast<size_t>(i) + 1] = base[i];
  // The hue ramp: 24 hues 15 degrees apart, ten shades each (full and pastel, five values).
  const int values[5] = {255, 204, 153, 127, 76};
  for (int i = 10; i < 250; ++i) {
    // The integer division must come before the multiplication, so that ten neighbouring indexes
    // share a hue: 37 gives 27 / 10 * 15 = 30.
    const int hue = (i - 10) / 10 * 15;
    const int shade = i % 10;
    // Each pair of shades shares a brightness, and the odd one of the pair is the pastel. Index 13
    // has shade 3, so high is 204 and low 102.
    const int high = values[shade / 2];
    const int low = shade % 2 ? high / 2 : 0;
    const double span = high - low;
    const int sector = hue / 60;
    const double f = (hue % 60) / 60.0;
    // Within a 60-degree sector one channel stays high, one stays low and the third moves between
    // them, rising through up or falling through down.
    const int up = low + static_cast<int>(span * f);
    const int down = low + static_cast<int>(span * (1.0 - f));
    int r = 0, g = 0, b = 0;
    switch (sector) {
      case 0:
        r = high, g = up, b = low;
        break;
      case 1:
        r = down, g = high, b = low;
        break;
      case 2:
        r = low, g = high, b = up;
        break;
      case 3:
        r = low, g = down, b = high;
        break;
      case 4:
        r = up, g = low, b = high;
        break;
      default:
        r = high, g = low, b = down;
        break;
    }
    p[static_cast<size_t>(i)] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                 static_cast<uint8_t>(b)};
  }
  const uint8_t greys[6] = {51, 91, 132, 173, 214, 255};
  for (int i = 0; i < 6; ++i) p[static_cast<size_t>(250 + i)] = {greys[i], greys[i], greys[i]};
  return p;
}

constexpr uint32_t kHeaderSize = sizeof(EntityHeader);
constexpr uint32_t kMainListSize = 65536;
constexpr uint32_t kBlockListSize = 16384;
constexpr uint32_t kGrowStep = 65536;

// Records lie back to back from offset 0, and the last one's nextOffset equals used. Deleted
// entities stay in the chain and in count.
struct EntityList {
  std::unique_ptr<unsigned char[]> memory;
  uint32_t capacity = 0;
  uint32_t used = 0;
  // Start of the newest record, which FIND_LAST reads and the next Append stores as its
  // previousOffset.
  uint32_t lastOffset = 0;
  // Byte offset of the record that FIND_NEXT returns, so a fresh list starts with its first
  // record. The table cursors differ: they hold the index last returned.
  uint32_t cursor = 0;
  uint32_t count = 0;

  bool Allocate(uint32_t size) {
    // The trailing parentheses zero the buffer, and nothrow turns a failed allocation into a null.
    // used and count are left alone, so this belongs on a fresh list.
    memory.reset(new (std::nothrow) unsigned char[size]());
    capacity = memory ? size : 0;
    return memory != nullptr;
  }
  // Grows geometrically so that appending stays amortised constant; offsets are kept.
  bool Grow() {
    // A block list of 16384 bytes grows to 81920, since adding the step beats doubling. From 65536
    // bytes upwards doubling gives at least as much.
    const uint64_t wanted =
        std::max<uint64_t>(uint64_t{capacity} * 2, uint64_t{capacity} + kGrowStep);
    // Offsets are 32-bit, so a larger buffer could not be addressed. A failed growth leaves the
    // list as it was.
    if (wanted > UINT32_MAX) return false;
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[wanted]());
    if (!bigger) return false;
    if (used) std::memcpy(bigger.get(), memory.get(), used);
    memory = std::move(bigger);
    capacity = static_cast<uint32_t>(wanted);
    return true;
  }
  EntityHeader HeaderAt(uint32_t offset) const {
    EntityHeader h;
    // Copies the header out, so the result stays valid when the buffer is later replaced. The
    // offset must be the start of a record.
    std::memcpy(&h, memory.get() + offset, kHeaderSize);
    return h;
  }
};

// The list owns its buffer through a unique_ptr, so a stored block can be moved but not copied.
// Callers receive the record alone.
struct StoredBlock {
  BlockRecord record;
  EntityList list;
};

}  // namespace

struct DrawingStore {
  LayerRecord layers[kMaxLayers];
  LineTypeRecord lineTypes[kMaxLineTypes];
  TextStyleRecord textStyles[kMaxTextStyles];
  DimStyleRecord dimStyles[kMaxDimStyles];
  // In each table, slots 0 to count - 1 are in use without gaps. Adding writes at count, and
  // deleting closes the hole.
  uint32_t layerCount = 0, lineTypeCount = 0, textStyleCount = 0, dimStyleCount = 0;
  uint32_t layerCursor = 0, lineTypeCursor = 0, textStyleCursor = 0, dimStyleCursor = 0;
  EntityList mainEntities;
  StoredBlock blocks[kMaxBlocks];
  uint32_t blockCount = 0;
  uint32_t blockCursor = 0;
  // The first id handed out is 16. Ids are not reused after a deletion, and 0 stays free to mean
  // failure or none.
  uint32_t lastId = 15;
  uint32_t lastDimBlockNumber = 0;
  // pixelsPerUnit and zoom start at 0, so the scale is 0 until SetViewState stores a real view.
  ViewState view{1, {0, 0, 0, 0}, 0, 0, 0, 0, 0, 0};
  // The store owns every polyline's vertex array until it is destroyed.
  std::vector<std::unique_ptr<PolylineVertex[]>> vertexArrays;
};

struct DrawingHandleImpl {
  std::unique_ptr<DrawingStore> store;
  // A plain flag that turns away a nested call. It is not atomic, so threads sharing a handle need
  // their own synchronisation.
  bool locked = false;
};

namespace {

// Holds the handle's lock for one call; store() is null when the handle is null or busy.
class StoreLock {
 public:
  explicit StoreLock(DrawingHandle h) : handle_(h) {
    if (handle_ && handle_->store && !handle_->locked) {
      handle_->locked = true;
      store_ = handle_->store.get();
    }
  }
  ~StoreLock() {
    // A lock that was refused has a null store_ and must not clear the flag, which still belongs
    // to the outer call.
    if (store_) handle_->locked = false;
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  DrawingStore* store() const { return store_; }

 private:
  DrawingHandle handle_;
  DrawingStore* store_ = nullptr;
};

// One table seen generically: its records, count, cursor, capacity and record size.
struct TableView {
  unsigned char* records;
  uint32_t* count;
  uint32_t* cursor;
  uint32_t capacity;
  size_t recordSize;

  unsigned char* At(uint32_t i) const { return records + i * recordSize; }
  // Every record starts with its id followed by its name.
  uint32_t IdAt(uint32_t i) const {
    uint32_t id;
    std::memcpy(&id, At(i), sizeof id);
    return id;
  }
  const char* NameAt(uint32_t i) const {
    return reinterpret_cast<const char*>(At(i) + offsetof(LayerRecord, name));
  }
};
// NameAt and the keyed search use LayerRecord's name offset for all four tables. These checks stop
// the build if a record's layout drifts.
static_assert(offsetof(LayerRecord, name) == offsetof(LineTypeRecord, name));
static_assert(offsetof(LayerRecord, name) == offsetof(TextStyleRecord, name));
static_assert(offsetof(LayerRecord, name) == offsetof(DimStyleRecord, name));

// The view points into the store, so writes through count and cursor change the store itself. The
// kind is compared whole: combined table bits are refused.
bool Table(DrawingStore& s, uint32_t kind, TableView& t) {
  switch (kind) {
    case TAB_DIMSTYLE:
      t = {reinterpret_cast<unsigned char*>(s.dimStyles), &s.dimStyleCount, &s.dimStyleCursor,
           kMaxDimStyles, sizeof(DimStyleRecord)};
      return true;
    case TAB_LAYER:
      t = {reinterpret_cast<unsigned char*>(s.layers), &s.layerCount, &s.layerCursor, kMaxLayers,
           sizeof(LayerRecord)};
      return true;
    case TAB_LTYPE:
      t = {reinterpret_cast<unsigned char*>(s.lineTypes), &s.lineTypeCount, &s.lineTypeCursor,
           kMaxLineTypes, sizeof(LineTypeRecord)};
      return true;
    case TAB_STYLE:
      t = {reinterpret_cast<unsigned char*>(s.textStyles), &s.textStyleCount, &s.textStyleCursor,
           kMaxTextStyles, sizeof(TextStyleRecord)};
      return true;
    default:
      return false;
  }
}

bool NameEquals(const char* a, const char* b, size_t size) { return std::strncmp(a, b, size) == 0; }

// Returns an index, not an id. It goes stale once a deletion shifts the records.
int FindById(const TableView& t, uint32_t id) {
  for (uint32_t i = 0; i < *t.count; ++i)
    if (t.IdAt(i) == id) return static_cast<int>(i);
  return -1;
}

bool HasId(DrawingStore& s, uint32_t kind, uint32_t id) {
  TableView t{};
  return id != 0 && Table(s, kind, t) && FindById(t, id) >= 0;
}

// Positional and keyed search in one table; -1 when nothing applies.
int SearchTable(const TableView& t, uint32_t mode, const unsigned char* key) {
  uint32_t& cursor = *t.cursor;
  const uint32_t count = *t.count;
  // The modes are bits tested in a fixed order: first, last, previous, next, then the keyed
  // searches. When several are set, the earliest in that order wins.
  if (mode & FIND_FIRST) {
    if (count == 0) return -1;
    cursor = 0;
    return 0;
  }
  if (mode & FIND_LAST) {
    if (count == 0) return -1;
    cursor = count - 1;
    return static_cast<int>(cursor);
  }
  if (mode & FIND_PREVIOUS) {
    // Deletions do not adjust the cursor, so it can lie past the end. With the cursor at 2 and the
    // count down from 3 to 2, this still steps back to index 1, the last record.
    if (cursor == 0 || cursor > count) return -1;
    return static_cast<int>(--cursor);
  }
  // A keyed search leaves the cursor where it was. The scan runs to the end, so if the id and the
  // name match different records, the later one is returned.
  if (!(mode & FIND_NEXT)) {
    if (!(mode & (FIND_BY_NAME | FIND_BY_ID))) return -1;
    uint32_t keyId;
    std::memcpy(&keyId, key, sizeof keyId);
    const char* keyName = reinterpret_cast<const char*>(key + offsetof(LayerRecord, name));
    int found = -1;
    for (uint32_t i = 0; i < count; ++i) {
      if (((mode & FIND_BY_ID) && t.IdAt(i) == keyId) ||
          ((mode & FIND_BY_NAME) && NameEquals(t.NameAt(i), keyName, kNameSize)))
        found = static_cast<int>(i);
    }
    return found;
  }
  // The cursor is the index last returned, so on a fresh table FIND_NEXT goes straight to index 1.
  // A walk has to begin with FIND_FIRST.
  if (count == 0 || cursor + 1 >= count) return -1;
  return static_cast<int>(++cursor);
}

// Id 0 is the main list and an unknown id gives null. The pointer refers to a slot of the block
// array, so it must not be kept across DeleteBlock, which shifts the slots.
EntityList* ListById(DrawingStore& s, uint32_t blockId) {
  if (blockId == 0) return &s.mainEntities;
  for (uint32_t i = 0; i < s.blockCount; ++i)
    if (s.blocks[i].record.id == blockId) return &s.blocks[i].list;
  return nullptr;
}

EntityList* ListByName(DrawingStore& s, const char* blockName) {
  if (!blockName) return &s.mainEntities;
  for (uint32_t i = 0; i < s.blockCount; ++i)
    if (NameEquals(s.blocks[i].record.name, blockName, kNameSize)) return &s.blocks[i].list;
  return nullptr;
}

// The caller must hold the lock. The counters move last, so a full array, a duplicate name or a
// failed allocation adds no block and uses no id.
uint32_t AddBlockLocked(DrawingStore& s, const BlockRecord& block) {
  if (s.blockCount >= kMaxBlocks) return 0;
  for (uint32_t i = 0; i < s.blockCount; ++i)
    if (NameEquals(s.blocks[i].record.name, block.name, kNameSize)) return 0;
  StoredBlock& b = s.blocks[s.blockCount];
  // Allocate does not reset used, count or the cursor, so the slot gets a fresh list first.
  b.list = EntityList{};
  if (!b.list.Allocate(kBlockListSize)) return 0;
  b.record = block;
  b.record.name[kNameSize - 1] = '\0';
  b.record.id = s.lastId + 1;
  ++s.lastId;
  ++s.blockCount;
  return b.record.id;
}

// Appends one record; ids are the caller's business.
bool Append(EntityList& list, EntityHeader& header, const void* data, uint32_t size) {
  // The comparison is strict, so a buffer is not filled to its last byte. A line takes 80 + 48 =
  // 128 bytes, so a 65536-byte list holds 511 lines and the 512th makes it grow.
  const auto fits = [&] { return uint64_t{list.used} + size + kHeaderSize < list.capacity; };
  if (!fits() && (!list.Grow() || !fits())) return false;
  // The first record gets 0 here, which is its own offset, and so does the second. A zero
  // previousOffset therefore does not identify the first record.
  header.previousOffset = list.lastOffset;
  // Also encodes the data size, which readers recover as nextOffset - offset - header size. A line
  // stored at offset 0 gets 128.
  header.nextOffset = list.used + kHeaderSize + size;
  std::memcpy(list.memory.get() + list.used, &header, kHeaderSize);
  std::memcpy(list.memory.get() + list.used + kHeaderSize, data, size);
  // Must run before used advances, while used is still the start of the new record.
  list.lastOffset = list.used;
  list.used = header.nextOffset;
  ++list.count;
  return true;
}

// Copies the caller's vertices into an array the store owns; null when there are none to copy.
PolylineVertex* OwnVertices(DrawingStore& s, const PolylineData& p) {
  // Null also results from a failed allocation, so callers set the vertex count to 0 whenever they
  // get null.
  if (p.vertexCount == 0 || !p.vertices) return nullptr;
  std::unique_ptr<PolylineVertex[]> copy(new (std::nothrow) PolylineVertex[p.vertexCount]);
  if (!copy) return nullptr;
  std::memcpy(copy.get(), p.vertices, sizeof(PolylineVertex) * p.vertexCount);
  // When this vector reallocates, it moves the owning pointers and not the arrays, so vertex
  // addresses stored in polylines stay valid.
  s.vertexArrays.push_back(std::move(copy));
  return s.vertexArrays.back().get();
}

// The record at offset, read into the caller's buffers.
void ReadRecord(const EntityList& list, uint32_t offset, EntityHeader* header, void* data) {
  const EntityHeader h = list.HeaderAt(offset);
  *header = h;
  const uint32_t size = h.nextOffset - offset - kHeaderSize;
  // The size comes from the stored record, not from the caller, so the buffer must hold the
  // largest kind unless the kind is known. A null data reads the header alone.
  if (data) std::memcpy(data, list.memory.get() + offset + kHeaderSize, size);
}

// Walks the chain from the start, so the cost grows with the list. Deleted records are found too.
int OffsetOfId(EntityList& list, uint32_t id) {
  for (uint32_t offset = 0; offset < list.used;) {
    const EntityHeader h = list.HeaderAt(offset);
    if (h.id == id) return static_cast<int>(offset);
    offset = h.nextOffset;
  }
  return -1;
}

// Appends a construction's primitives, each with the next id and the dimension's header.
void AddPrimitives(DrawingStore& s, EntityList* list, const EntityHeader& base,
                   const std::vector<Primitive>& primitives) {
  for (const Primitive& p : primitives) {
    // Layer, line type, thickness and extrusion carry over from the dimension. Append fills in the
    // offsets.
    EntityHeader h = base;
    h.kind = p.kind;
    h.colour = p.colour;
    h.deleted = 0;
    h.id = s.lastId + 1;
    // Zeroed so that fields not set below are 0 and the copied text ends in a NUL.
    alignas(8) unsigned char data[kMaxEntityData]{};
    if (p.kind == ENT_POINT) {
      reinterpret_cast<PointData*>(data)->position = p.corner[0];
    } else if (p.kind == ENT_LINE) {
      *reinterpret_cast<LineData*>(data) = {p.corner[0], p.corner[1]};
    } else if (p.kind == ENT_SOLID) {
      std::memcpy(reinterpret_cast<SolidData*>(data)->corner, p.corner, sizeof p.corner);
    } else {
      auto* t = reinterpret_cast<TextData*>(data);
      t->insertion = t->alignment = p.corner[0];
      t->height = p.height;
      t->rotation = p.rotation;
      // The low byte is the horizontal justification, where 4 is DXF's middle. The text is centred
      // on its point, so insertion and alignment are the same.
      t->justification = 4;
      t->styleId = p.styleId;
      if (p.text) std::memcpy(t->text, p.text, strnlen(p.text, sizeof t->text - 1));
    }
    // An id is used up only when the record was stored.
    if (Append(*list, h, data, EntityDataSize(p.kind))) ++s.lastId;
  }
}

}  // namespace

// Filled during static initialisation, so another file's static initialisers cannot count on it
// being ready.
const std::array<Rgb, 256> AciPalette = MakePalette();

// Also decides which kinds the store accepts, since AddEntity refuses size 0. The fixed copy
// buffers hold kMaxEntityData bytes, so a new kind larger than TextData needs that constant
// raised.
uint32_t EntityDataSize(uint16_t kind) {
  switch (kind) {
    case ENT_LINE:
      return sizeof(LineData);
    case ENT_POINT:
      return sizeof(PointData);
    case ENT_CIRCLE:
      return sizeof(CircleData);
    case ENT_ELLIPSE:
      return sizeof(EllipseData);
    case ENT_TEXT:
      return sizeof(TextData);
    case ENT_ARC:
      return sizeof(ArcData);
    case ENT_SOLID:
      return sizeof(SolidData);
    case ENT_INSERT:
      return sizeof(InsertData);
    case ENT_POLYLINE:
      return sizeof(PolylineData);
    case ENT_DIMENSION:
      return sizeof(DimensionData);
    default:
      return 0;
  }
}

bool CopyName(char* field, uint32_t size, const char* name) {
  const size_t length = std::strlen(name);
  // The terminator needs a byte too: a 16-byte field takes 15 characters and refuses 16. The name
  // itself must not be null.
  if (length >= size) return false;
  std::memcpy(field, name, length + 1);
  return true;
}

DrawingHandle CreateDrawing() {
  auto handle = std::unique_ptr<DrawingHandleImpl>(new (std::nothrow) DrawingHandleImpl);
  if (!handle) return nullptr;
  handle->store.reset(new (std::nothrow) DrawingStore{});
  // The unique_ptr still owns the handle here, so a failed allocation frees whatever was already
  // built.
  if (!handle->store || !handle->store->mainEntities.Allocate(kMainListSize)) return nullptr;
  return handle.release();
}

int DestroyDrawing(DrawingHandle handle) {
  // Tests the flag directly instead of taking a StoreLock, whose destructor would write to the
  // handle after its deletion.
  if (!handle || handle->locked) return 0;
  delete handle;
  return 1;
}

// The record is both key and result: a hit overwrites it with the whole stored record, a miss
// leaves it untouched. It must be as large as the table's record type, even for a positional
// search.
uint32_t FindTableEntry(DrawingHandle handle, uint32_t tableKind, uint32_t mode, void* record) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !record) return 0;
  auto* key = static_cast<unsigned char*>(record);
  const auto copyOut = [&](const TableView& t, int index) -> uint32_t {
    std::memcpy(key, t.At(static_cast<uint32_t>(index)), t.recordSize);
    return t.IdAt(static_cast<uint32_t>(index));
  };
  if (tableKind == 0) {
    // Cursors belong to single tables, so a search over all of them can go only by name or id.
    if (!(mode & (FIND_BY_NAME | FIND_BY_ID)) ||
        (mode & (FIND_FIRST | FIND_LAST | FIND_NEXT | FIND_PREVIOUS)))
      return 0;
    // Only the id and name are keys here: copy them before any record overwrites the buffer.
    unsigned char keyCopy[offsetof(LayerRecord, name) + kNameSize];
    std::memcpy(keyCopy, key, sizeof keyCopy);
    // The first table with a match wins, so a name used by both a dimension style and a text style
    // returns the dimension style.
    for (uint32_t kind : {TAB_DIMSTYLE, TAB_LAYER, TAB_LTYPE, TAB_STYLE}) {
      TableView t{};
      Table(*s, kind, t);
      const int index = SearchTable(t, mode, keyCopy);
      if (index >= 0) return copyOut(t, index);
    }
    return 0;
  }
  TableView t{};
  if (!Table(*s, tableKind, t)) return 0;
  const int index = SearchTable(t, mode, key);
  return index < 0 ? 0 : copyOut(t, index);
}

uint32_t AddTableEntry(DrawingHandle handle, uint32_t tableKind, const void* record) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  TableView t{};
  if (!s || !record || !Table(*s, tableKind, t)) return 0;
  const auto* bytes = static_cast<const unsigned char*>(record);
  const char* name = reinterpret_cast<const char*>(bytes + offsetof(LayerRecord, name));
  // Names are later read as C strings, so one that fills the field without a terminator is
  // refused.
  if (std::memchr(name, '\0', kNameSize) == nullptr) return 0;
  for (uint32_t i = 0; i < *t.count; ++i)
    if (NameEquals(t.NameAt(i), name, kNameSize)) return 0;
  if (*t.count >= t.capacity) return 0;
  // References must already resolve when a record is added, which fixes the order: text styles
  // before dimension styles, line types before layers.
  if (tableKind == TAB_DIMSTYLE &&
      !HasId(*s, TAB_STYLE, static_cast<const DimStyleRecord*>(record)->textStyleId))
    return 0;
  if (tableKind == TAB_LAYER &&
      !HasId(*s, TAB_LTYPE, static_cast<const LayerRecord*>(record)->lineTypeId))
    return 0;
  unsigned char* slot = t.At(*t.count);
  std::memcpy(slot, bytes, t.recordSize);
  const uint32_t id = s->lastId + 1;
  // Whatever id the caller put in the record is replaced.
  std::memcpy(slot, &id, sizeof id);
  if (tableKind == TAB_LTYPE) {
    auto* lt = reinterpret_cast<LineTypeRecord*>(slot);
    // Keeps the count within the elements array, so a loop over elementCount cannot run past it.
    lt->elementCount = std::min<uint16_t>(lt->elementCount, kMaxDashElements);
  }
  ++*t.count;
  ++s->lastId;
  return id;
}

// Records that refer to the id are not checked and keep it. As ids are not reused, such a
// reference finds nothing rather than a different entry.
int DeleteTableEntry(DrawingHandle handle, uint32_t tableKind, uint32_t id) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  TableView t{};
  if (!s || !Table(*s, tableKind, t)) return 0;
  const int index = FindById(t, id);
  if (index < 0) return 0;
  const uint32_t i = static_cast<uint32_t>(index);
  // Deleting index 1 of 4 moves 4 - 1 - 1 = 2 records down. For the last record the length is 0.
  std::memmove(t.At(i), t.At(i + 1), (*t.count - i - 1) * t.recordSize);
  --*t.count;
  std::memset(t.At(*t.count), 0, t.recordSize);
  return 1;
}

uint32_t FindBlock(DrawingHandle handle, uint32_t mode, BlockRecord* block) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !block || s->blockCount == 0) return 0;
  uint32_t& cursor = s->blockCursor;
  // The mode is compared whole, so unlike in the tables, bits cannot be combined.
  switch (mode) {
    case FIND_BY_NAME:
    case FIND_BY_ID: {
      uint32_t i = 0;
      for (; i < s->blockCount; ++i) {
        const BlockRecord& r = s->blocks[i].record;
        if (mode == FIND_BY_ID ? r.id == block->id : NameEquals(r.name, block->name, kNameSize))
          break;
      }
      if (i == s->blockCount) return 0;
      // A keyed hit moves the cursor, so FIND_NEXT continues from the block found. A miss leaves
      // it in place.
      cursor = i;
      break;
    }
    case FIND_FIRST:
      cursor = 0;
      break;
    case FIND_LAST:
      cursor = s->blockCount - 1;
      break;
    case FIND_NEXT:
      if (cursor + 1 >= s->blockCount) return 0;
      ++cursor;
      break;
    case FIND_PREVIOUS:
      if (cursor == 0 || cursor >= s->blockCount) return 0;
      --cursor;
      break;
    default:
      return 0;
  }
  *block = s->blocks[cursor].record;
  return block->id;
}

int BlockCount(DrawingHandle handle) {
  StoreLock lock(handle);
  // -1 tells a null or busy handle apart from a drawing without blocks.
  return lock.store() ? static_cast<int>(lock.store()->blockCount) : -1;
}

uint32_t AddBlock(DrawingHandle handle, const BlockRecord* block) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !block || std::memchr(block->name, '\0', kNameSize) == nullptr) return 0;
  return AddBlockLocked(*s, *block);
}

int DeleteBlock(DrawingHandle handle, uint32_t id) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s) return 0;
  for (uint32_t i = 0; i < s->blockCount; ++i) {
    if (s->blocks[i].record.id != id) continue;
    // Moving hands each entity buffer to the slot before it, without copying any entities.
    std::move(s->blocks + i + 1, s->blocks + s->blockCount, s->blocks + i);
    --s->blockCount;
    // Frees the buffer when the last block was the one deleted. Otherwise it clears the sizes and
    // offsets that the move left behind.
    s->blocks[s->blockCount] = StoredBlock{};
    return 1;
  }
  return 0;
}

uint32_t AddEntity(DrawingHandle handle, uint32_t blockId, EntityHeader* header, void* data) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !header || !data) return 0;
  const uint32_t size = EntityDataSize(header->kind);
  if (size == 0) return 0;
  EntityList* list = ListById(*s, blockId);
  if (!list) return 0;
  const uint32_t id = s->lastId + 1;
  header->id = id;
  header->deleted = 0;
  alignas(8) unsigned char copy[kMaxEntityData];
  // Works on a copy, so the vertex pointer and block id set below do not appear in the caller's
  // data.
  std::memcpy(copy, data, size);
  if (header->kind == ENT_POLYLINE) {
    PolylineData p;
    std::memcpy(&p, copy, sizeof p);
    p.vertices = OwnVertices(*s, p);
    if (!p.vertices) p.vertexCount = 0;
    std::memcpy(copy, &p, sizeof p);
  } else if (header->kind == ENT_DIMENSION) {
    DimensionData d;
    std::memcpy(&d, copy, sizeof d);
    TableView dims{};
    Table(*s, TAB_DIMSTYLE, dims);
    // A dimension that already names a block keeps it. Graphics are generated only when blockId is
    // 0 and the style exists.
    const int styleIndex = d.blockId == 0 ? FindById(dims, d.dimStyleId) : -1;
    std::vector<Primitive> primitives;
    // Degenerate input builds nothing: the dimension is stored without block.
    if (styleIndex >= 0 &&
        BuildDimensionGeometry(d, s->dimStyles[styleIndex], header->colour, primitives)) {
      // The generated block takes the id the dimension already holds; its graphics the next.
      BlockRecord block{};
      const std::string name = "*D" + std::to_string(s->lastDimBlockNumber + 1);
      CopyName(block.name, kNameSize, name.c_str());
      // In DXF, flag 1 marks an anonymous block, the kind generated for dimensions.
      block.flags = 1;
      block.layerId = header->layerId;
      // The lock is already held, so the public AddBlock would be refused. The list pointer taken
      // earlier stays valid, because a new block fills an unused slot and moves none.
      const uint32_t made = AddBlockLocked(*s, block);
      if (made) {
        ++s->lastDimBlockNumber;
        d.blockId = made;
        AddPrimitives(*s, ListById(*s, made), *header, primitives);
      }
    }
    std::memcpy(copy, &d, sizeof d);
  }
  if (!Append(*list, *header, copy, size)) return 0;
  // With lastId at 15, a dimension takes 16, its block also takes 16 and the graphics run from 17,
  // so the maximum keeps the higher count. Without a block it moves lastId from 15 to 16.
  s->lastId = std::max(s->lastId, id);
  return id;
}

// Deleted entities are returned like others, so callers must check header->deleted. FIND_PREVIOUS
// is not supported here.
uint32_t FindEntity(DrawingHandle handle, const char* blockName, EntityHeader* header, void* data,
                    uint32_t mode) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !header) return 0;
  EntityList* list = ListByName(*s, blockName);
  if (!list || list->count == 0) return 0;
  uint32_t offset = 0;
  switch (mode) {
    case FIND_FIRST:
      offset = 0;
      break;
    case FIND_LAST:
      offset = list->lastOffset;
      break;
    case FIND_NEXT:
      if (list->cursor >= list->used) return 0;
      offset = list->cursor;
      break;
    case FIND_BY_ID: {
      const int found = OffsetOfId(*list, header->id);
      if (found < 0) return 0;
      offset = static_cast<uint32_t>(found);
      break;
    }
    default:
      return 0;
  }
  ReadRecord(*list, offset, header, data);
  // Leaves the cursor on the following record, so a walk can continue from an id search as well as
  // from the first record.
  list->cursor = mode == FIND_LAST ? list->used : header->nextOffset;
  return header->id;
}

namespace {

int ChangeLocked(DrawingStore& s, EntityList& list, EntityHeader& header, const void* data) {
  const int found = OffsetOfId(list, header.id);
  if (found < 0) return 0;
  const uint32_t offset = static_cast<uint32_t>(found);
  const EntityHeader stored = list.HeaderAt(offset);
  // Set before the kind check, so even a refused change leaves FIND_NEXT at the record after this
  // one.
  list.cursor = stored.nextOffset;
  // The space in the buffer was sized for the stored kind, so an entity cannot change kind in
  // place.
  if (stored.kind != header.kind) return 0;
  const uint32_t size = stored.nextOffset - offset - kHeaderSize;
  alignas(8) unsigned char copy[kMaxEntityData];
  std::memcpy(copy, data, size);
  if (stored.kind == ENT_POLYLINE) {
    PolylineData now, before;
    std::memcpy(&now, copy, sizeof now);
    std::memcpy(&before, list.memory.get() + offset + kHeaderSize, sizeof before);
    // A foreign vertex array is copied: the store frees only what it owns.
    if (now.vertices != before.vertices) {
      now.vertices = OwnVertices(s, now);
      if (!now.vertices) now.vertexCount = 0;
    } else {
      // The array stays the same, so its count may shrink but not grow. After a change from 5
      // vertices to 3, asking for 4 gives 3.
      now.vertexCount = std::min(now.vertexCount, before.vertexCount);
    }
    std::memcpy(copy, &now, sizeof now);
  }
  // The offsets come from the stored header, so a stale or edited one from the caller cannot break
  // the chain.
  header.previousOffset = stored.previousOffset;
  header.nextOffset = stored.nextOffset;
  std::memcpy(list.memory.get() + offset, &header, kHeaderSize);
  std::memcpy(list.memory.get() + offset + kHeaderSize, copy, size);
  return 1;
}

}  // namespace

int ChangeEntity(DrawingHandle handle, const char* blockName, EntityHeader* header,
                 const void* data) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s || !header || !data) return 0;
  EntityList* list = ListByName(*s, blockName);
  return list ? ChangeLocked(*s, *list, *header, data) : 0;
}

// Only sets the deleted mark. The record keeps its place, so the offsets of the others and the
// list's count do not change.
int DeleteEntity(DrawingHandle handle, const char* blockName, uint32_t id) {
  StoreLock lock(handle);
  DrawingStore* s = lock.store();
  if (!s) return 0;
  EntityList* list = ListByName(*s, blockName);
  if (!list) return 0;
  const int found = OffsetOfId(*list, id);
  if (found < 0) return 0;
  EntityHeader header;
  alignas(8) unsigned char data[kMaxEntityData];
  ReadRecord(*list, static_cast<uint32_t>(found), &header, data);
  header.deleted = 1;
  // A polyline passes its own stored vertex pointer back, so no second copy of the array is made.
  return ChangeLocked(*s, *list, header, data);
}

// Takes no lock of its own, because each FindEntity call does and would be refused under an outer
// one. A copied polyline still points to the store's vertices, so it must not outlive the store.
std::vector<EntityCopy> CopyEntities(DrawingHandle handle, const char* blockName) {
  std::vector<EntityCopy> out;
  EntityHeader header{};
  alignas(8) unsigned char data[kMaxEntityData];
  for (uint32_t id = FindEntity(handle, blockName, &header, data, FIND_FIRST); id;
       id = FindEntity(handle, blockName, &header, data, FIND_NEXT))
    out.push_back({header, std::vector<unsigned char>(data, data + EntityDataSize(header.kind))});
  return out;
}

int GetViewState(DrawingHandle handle, ViewState* view) {
  StoreLock lock(handle);
  if (!lock.store() || !view) return 0;
  *view = lock.store()->view;
  return 1;
}

int SetViewState(DrawingHandle handle, const ViewState& view) {
  StoreLock lock(handle);
  if (!lock.store()) return 0;
  // Nothing is recalculated here, so the caller must supply rightX and topY in agreement with the
  // other fields.
  lock.store()->view = view;
  return 1;
}

uint32_t LastDimBlockNumber(DrawingHandle handle) {
  StoreLock lock(handle);
  return lock.store() ? lock.store()->lastDimBlockNumber : 0;
}

int RaiseDimBlockNumber(DrawingHandle handle, uint32_t number) {
  StoreLock lock(handle);
  if (!lock.store()) return 0;
  // The number can only rise: with 7 stored, passing 3 keeps 7. The next generated name uses the
  // number after it and so stays clear of the names already reported.
  lock.store()->lastDimBlockNumber = std::max(lock.store()->lastDimBlockNumber, number);
  return 1;
}

uint32_t EntityListCapacity(DrawingHandle handle, uint32_t blockId) {
  StoreLock lock(handle);
  if (!lock.store()) return 0;
  EntityList* list = ListById(*lock.store(), blockId);
  // This is the allocated size, not the bytes in use: a new main list reports 65536 and a new
  // block 16384.
  return list ? list->capacity : 0;
}

}  // namespace durvane

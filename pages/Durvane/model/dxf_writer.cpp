/*
 * Writes a drawing as ASCII DXF, a stream of group-code and value line pairs. The lowest layer
 * emits single pairs, and above it a small state machine permits sections, tables, blocks and
 * entities only where they belong. SaveDxfFile walks a whole DrawingStore through StoreWriter,
 * which turns stored records into calls on that stream, while DxfFileWriter lets a caller drive
 * the stream directly. Both write to the path of a ReplacementFile and commit it only after the
 * stream closed without failure. Layer, line type, colour and dimension style are current state,
 * so they must be set before the entity that uses them.
 */
#include "dxf_writer.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "entity_geometry.h"
#include "file_replace.h"

namespace durvane {

namespace {

// Null marks a section this writer cannot produce, such as SEC_OTHER, and BeginSection refuses on
// it.
const char* SectionName(uint32_t section) {
  switch (section) {
    case SEC_HEADER:
      return "HEADER";
    case SEC_TABLES:
      return "TABLES";
    case SEC_BLOCKS:
      return "BLOCKS";
    case SEC_ENTITIES:
      return "ENTITIES";
    default:
      return nullptr;
  }
}

const char* TableName(uint32_t kind) {
  switch (kind) {
    case TAB_LAYER:
      return "LAYER";
    case TAB_LTYPE:
      return "LTYPE";
    case TAB_STYLE:
      return "STYLE";
    case TAB_DIMSTYLE:
      return "DIMSTYLE";
    default:
      return nullptr;
  }
}

}  // namespace

// A null path or a failed open leaves no file behind the writer, so callers test ok() before going
// on.
DxfStreamWriter::DxfStreamWriter(const char* path) {
  if (path) file_ = std::fopen(path, "wb");
}

DxfStreamWriter::~DxfStreamWriter() {
  if (file_) std::fclose(file_);
}

// Line ends are written as CR LF explicitly, whatever the platform.
int DxfStreamWriter::WriteStringPair(int code, const char* value) {
  // A null value is refused before anything is written and does not set failed_, so the file can
  // still be finished.
  if (!ok() || !value) return 0;
  char number[16];
  const auto r = std::to_chars(number, number + sizeof number, code);
  std::string pair(number, r.ptr);
  pair += "\r\n";
  pair += value;
  pair += "\r\n";
  // A short write sets failed_. From then on each pair returns 0 and Close reports failure, so a
  // caller may ignore single results and still learn of the loss at the end.
  if (std::fwrite(pair.data(), 1, pair.size(), file_) != pair.size()) failed_ = true;
  return failed_ ? 0 : 1;
}

int DxfStreamWriter::WriteIntPair(int code, long long value) {
  // The longest long long takes 20 characters with its sign, so 24 leaves room for the terminator.
  char number[24];
  const auto r = std::to_chars(number, number + sizeof number - 1, value);
  *r.ptr = '\0';
  return WriteStringPair(code, number);
}

// Six digits after the point, in the C locale; a number that is not finite fails the file.
int DxfStreamWriter::WriteRealPair(int code, double value) {
  if (!std::isfinite(value)) {
    failed_ = true;
    return 0;
  }
  // Fixed notation of the largest double needs 309 digits before the point, and with sign, point
  // and six decimals that makes 317 characters, which fit here.
  char number[400];
  const auto r =
      std::to_chars(number, number + sizeof number - 1, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) {
    failed_ = true;
    return 0;
  }
  *r.ptr = '\0';
  return WriteStringPair(code, number);
}

int DxfStreamWriter::Close() {
  // Refuses while a section is open and leaves the file open in that case; the destructor then
  // closes it. A second call returns 0 because file_ is null by then.
  if (!file_ || currentSection_ != 0) return 0;
  WriteStringPair(0, "EOF");
  // fflush hands the stdio buffer to the system and fsync pushes it to the disk, in that order, so
  // a caller that commits after a 1 from here commits written data.
  const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return flushed && closed && !failed_ ? 1 : 0;
}

int DxfStreamWriter::BeginSection(uint32_t section) {
  const char* name = SectionName(section);
  // The SEC_ values are single bits, so sectionsWritten_ holds the finished sections as a mask and
  // a section can be written only once. Sections do not nest.
  if (!name || currentSection_ != 0 || (sectionsWritten_ & section)) return 0;
  if (!WriteStringPair(0, "SECTION") || !WriteStringPair(2, name)) return 0;
  currentSection_ = section;
  return 1;
}

int DxfStreamWriter::EndSection() {
  // An open block or table must be ended first, otherwise ENDSEC would land inside it.
  if (currentSection_ == 0 || blockOpen_ || currentTable_) return 0;
  if (!WriteStringPair(0, "ENDSEC")) return 0;
  sectionsWritten_ |= currentSection_;
  currentSection_ = 0;
  return 1;
}

int DxfStreamWriter::BeginTable(uint32_t kind) {
  const char* name = TableName(kind);
  // Tables live only in the TABLES section, one at a time, and tablesWritten_ stops a kind from
  // being written twice.
  if (!name || currentSection_ != SEC_TABLES || currentTable_ || (tablesWritten_ & kind)) return 0;
  if (!WriteStringPair(0, "TABLE") || !WriteStringPair(2, name)) return 0;
  currentTable_ = kind;
  return 1;
}

int DxfStreamWriter::EndTable() {
  if (!currentTable_ || !WriteStringPair(0, "ENDTAB")) return 0;
  tablesWritten_ |= currentTable_;
  currentTable_ = 0;
  return 1;
}

int DxfStreamWriter::WriteLayer(const char* name, int colour, const char* lineType) {
  if (currentTable_ != TAB_LAYER || !name || !lineType) return 0;
  return WriteStringPair(0, "LAYER") && WriteStringPair(2, name) && WriteIntPair(70, 0) &&
         WriteIntPair(62, colour) && WriteStringPair(6, lineType);
}

int DxfStreamWriter::WriteLineType(const LineTypeRecord& lt) {
  if (currentTable_ != TAB_LTYPE) return 0;
  // The clamp keeps the loop below inside elements even when the record claims more, and group 73
  // then announces the number of group 49 pairs that really follow.
  const int count = std::min<int>(lt.elementCount, kMaxDashElements);
  // Flags go out as a signed byte: a stored 0x81 is written as -127, not 129.
  if (!(WriteStringPair(0, "LTYPE") && WriteStringPair(2, lt.name) &&
        WriteIntPair(70, static_cast<int8_t>(lt.flags)) && WriteStringPair(3, lt.description) &&
        WriteIntPair(72, 65) && WriteIntPair(73, count) && WriteRealPair(40, lt.patternLength)))
    return 0;
  for (int i = 0; i < count; ++i)
    if (!WriteRealPair(49, lt.elements[i])) return 0;
  return 1;
}

int DxfStreamWriter::WriteTextStyle(const TextStyleRecord& s) {
  if (currentTable_ != TAB_STYLE) return 0;
  return WriteStringPair(0, "STYLE") && WriteStringPair(2, s.name) &&
         WriteStringPair(3, s.fontFile) && WriteIntPair(70, static_cast<int8_t>(s.flags)) &&
         WriteIntPair(71, static_cast<int8_t>(s.generationFlags)) && WriteRealPair(40, s.height) &&
         WriteRealPair(41, s.widthFactor) && WriteRealPair(42, s.lastHeight) &&
         WriteRealPair(50, s.obliqueAngle);
}

int DxfStreamWriter::BeginBlock(const char* name, const char* layer, double x, double y,
                                int flags) {
  // The state and both names are checked before the first pair, so a refused call leaves no
  // half-written block header in the file.
  if (currentSection_ != SEC_BLOCKS || blockOpen_ || !name || !layer) return 0;
  if (!(WriteStringPair(0, "BLOCK") && WriteStringPair(8, layer) && WriteStringPair(2, name) &&
        WriteIntPair(70, flags) && WriteRealPair(10, x) && WriteRealPair(20, y) &&
        WriteStringPair(3, name)))
    return 0;
  // Set only after the whole header is out. From here InEntities accepts entities until EndBlock.
  blockOpen_ = true;
  return 1;
}

int DxfStreamWriter::EndBlock() {
  if (!blockOpen_ || !WriteStringPair(0, "ENDBLK")) return 0;
  blockOpen_ = false;
  return 1;
}

// Writes nothing to the file: the style is kept in memory so that WriteDimension can draw with it.
// It must still be called between BeginTable(TAB_DIMSTYLE) and EndTable, and saving a store
// therefore yields a DIMSTYLE table without entries.
int DxfStreamWriter::AddWriterDimStyle(const DimStyleRecord& style, const char* textStyle) {
  if (currentTable_ != TAB_DIMSTYLE || !ok()) return 0;
  dimStyles_.push_back({style, textStyle ? textStyle : ""});
  return 1;
}

// An unknown name returns 0 and leaves the earlier selection in force.
int DxfStreamWriter::SelectDimStyle(const char* name) {
  if (!name) return 0;
  for (const DimStyleEntry& e : dimStyles_)
    if (e.style.name == std::string_view(name)) {
      dimStyle_ = name;
      return 1;
    }
  return 0;
}

// A null layer changes neither setting. A null line type clears the current one, and Prefix then
// omits group 6.
void DxfStreamWriter::SetLayerAndLineType(const char* layer, const char* lineType) {
  if (!layer) return;
  layer_ = layer;
  lineType_ = lineType ? lineType : "";
}

bool DxfStreamWriter::InEntities() const { return blockOpen_ || currentSection_ == SEC_ENTITIES; }

// Common start of an entity: its kind, layer, and colour and line type where set. It returns 0
// outside a block or the ENTITIES section, and since the entity methods call it before their own
// pairs, a misplaced entity writes nothing.
int DxfStreamWriter::Prefix(const char* kind) {
  if (!InEntities()) return 0;
  if (!WriteStringPair(0, kind) || !WriteStringPair(8, layer_.c_str())) return 0;
  // A colour outside 1 to 255, such as 256, gets no group 62, which in DXF means the entity takes
  // the colour of its layer.
  if (colour_ >= 1 && colour_ <= 255 && !WriteIntPair(62, colour_)) return 0;
  return lineType_.empty() ? 1 : WriteStringPair(6, lineType_.c_str());
}

int DxfStreamWriter::WriteLine(double x1, double y1, double x2, double y2) {
  return Prefix("LINE") && WriteRealPair(10, x1) && WriteRealPair(20, y1) &&
         WriteRealPair(11, x2) && WriteRealPair(21, y2);
}

int DxfStreamWriter::WritePoint(double x, double y, double thickness) {
  return Prefix("POINT") && WriteRealPair(10, x) && WriteRealPair(20, y) &&
         (thickness == 0 || WriteRealPair(39, thickness));
}

int DxfStreamWriter::WriteCircle(double x, double y, double radius) {
  return Prefix("CIRCLE") && WriteRealPair(10, x) && WriteRealPair(20, y) &&
         WriteRealPair(40, radius);
}

int DxfStreamWriter::WriteArc(double x, double y, double radius, double start, double end,
                              double thickness) {
  return Prefix("ARC") && (thickness <= 0 || WriteRealPair(39, thickness)) &&
         WriteRealPair(10, x) && WriteRealPair(20, y) && WriteRealPair(40, radius) &&
         WriteRealPair(50, start) && WriteRealPair(51, end);
}

int DxfStreamWriter::WriteSolid(const Point3 corners[4]) {
  if (!Prefix("SOLID")) return 0;
  // Corner i uses groups 10+i, 20+i and 30+i, so the third corner goes out as 12, 22 and 32. Its z
  // is written as 0 whatever the caller passed.
  for (int i = 0; i < 4; ++i)
    if (!(WriteRealPair(10 + i, corners[i].x) && WriteRealPair(20 + i, corners[i].y) &&
          WriteRealPair(30 + i, 0.0)))
      return 0;
  return 1;
}

int DxfStreamWriter::WriteText(const char* text, double x, double y, double alignX, double alignY,
                               double height, double rotation, uint16_t justification,
                               double widthFactor, const char* style) {
  if (!text || !Prefix("TEXT")) return 0;
  // A null style means the writer's current text style; an empty string means no group 7 at all.
  const char* styleName = style ? style : textStyle_.c_str();
  if (styleName[0] && !WriteStringPair(7, styleName)) return 0;
  if (!(WriteRealPair(10, x) && WriteRealPair(20, y))) return 0;
  // The low byte is the horizontal code for group 72 and the high byte the vertical one for group
  // 73: 0x0201 gives 72 = 1 and 73 = 2. The alignment point is written only with a justification,
  // since plain left-aligned text is placed by groups 10 and 20 alone.
  if (justification != 0 &&
      !(WriteIntPair(72, justification & 0xFF) && WriteIntPair(73, justification >> 8) &&
        WriteRealPair(11, alignX) && WriteRealPair(21, alignY)))
    return 0;
  return WriteRealPair(40, height) && (widthFactor == 0 || WriteRealPair(41, widthFactor)) &&
         WriteRealPair(50, rotation) && WriteStringPair(1, text);
}

int DxfStreamWriter::WriteInsert(const char* block, double x, double y, double xScale,
                                 double yScale, double rotation) {
  return block && Prefix("INSERT") && WriteStringPair(2, block) && WriteRealPair(10, x) &&
         WriteRealPair(20, y) && WriteRealPair(41, xScale) && WriteRealPair(42, yScale) &&
         WriteRealPair(50, rotation);
}

int DxfStreamWriter::WriteEllipse(double x, double y, double majorX, double majorY, double ratio,
                                  double start, double end) {
  return Prefix("ELLIPSE") && WriteRealPair(10, x) && WriteRealPair(20, y) &&
         WriteRealPair(11, majorX) && WriteRealPair(21, majorY) && WriteRealPair(40, ratio) &&
         WriteRealPair(41, start) && WriteRealPair(42, end);
}

// The primitives of the construction the store fills its "*D" blocks with, written as plain
// entities; 0 and nothing written without the style or with degenerate geometry.
int DxfStreamWriter::WriteDimension(double x1, double y1, double x2, double y2, double lineX,
                                    double lineY, double angle, const char* text) {
  if (!InEntities()) return 0;
  const DimStyleEntry* entry = nullptr;
  // Looks for the style chosen by SelectDimStyle; without a successful selection there is normally
  // no match and the call returns 0.
  for (const DimStyleEntry& e : dimStyles_)
    if (e.style.name == dimStyle_) entry = &e;
  if (!entry) return 0;
  DimensionData d{};
  d.extLine1Origin = {x1, y1, 0};
  d.extLine2Origin = {x2, y2, 0};
  d.dimLinePoint = {lineX, lineY, 0};
  d.angle = angle;
  // Text that does not fit the field with its terminator is refused, which keeps the strcpy below
  // in bounds.
  if (text && std::strlen(text) >= sizeof d.text) return 0;
  std::strcpy(d.text, text ? text : "");
  std::vector<Primitive> primitives;
  if (!BuildDimensionGeometry(d, entry->style, static_cast<int16_t>(colour_), primitives)) return 0;
  const char* style = entry->textStyle.empty() ? nullptr : entry->textStyle.c_str();
  for (const Primitive& p : primitives) {
    // Each primitive carries its own colour, which Prefix reads from colour_. The setting stays at
    // the last primitive's colour after the call, so set the colour again before the next entity,
    // as StoreWriter does.
    colour_ = p.colour;
    const Point3* c = p.corner;
    // A primitive that is no point, line or solid is written as the dimension text. Justification
    // 4 gives 72 = 4 and 73 = 0 with the alignment point on the insertion point, and width factor
    // 0 leaves out group 41.
    const bool written = p.kind == ENT_POINT   ? WritePoint(c[0].x, c[0].y, 0)
                         : p.kind == ENT_LINE  ? WriteLine(c[0].x, c[0].y, c[1].x, c[1].y)
                         : p.kind == ENT_SOLID ? WriteSolid(c)
                                               : WriteText(d.text, c[0].x, c[0].y, c[0].x, c[0].y,
                                                           p.height, p.rotation, 4, 0, style);
    if (!written) return 0;
  }
  return 1;
}

int DxfStreamWriter::WritePolyline(const PolylineVertex* vertices, uint32_t count, int flags,
                                   bool reversed) {
  // Null vertices are accepted with a count of 0, which gives a POLYLINE directly followed by its
  // SEQEND.
  if ((count && !vertices) || !Prefix("POLYLINE")) return 0;
  if (!(WriteIntPair(70, flags) && WriteStringPair(66, "1") && WriteRealPair(10, 0.0) &&
        WriteRealPair(20, 0.0)))
    return 0;
  for (uint32_t i = 0; i < count; ++i) {
    // With reversed set, the array is read from its end: for three vertices the order is 2, 1, 0.
    // Each bulge travels with its vertex and keeps its sign.
    const PolylineVertex& v = vertices[reversed ? count - 1 - i : i];
    if (!(WriteStringPair(0, "VERTEX") && WriteStringPair(8, layer_.c_str()) &&
          WriteRealPair(10, v.x) && WriteRealPair(20, v.y) &&
          (v.bulge == 0 || WriteRealPair(42, v.bulge))))
      return 0;
  }
  return WriteStringPair(0, "SEQEND") && WriteStringPair(8, "0");
}

namespace {

// Returns the name of a table record, or an empty string for id 0 or an id no longer found. Record
// must be the type that belongs to kind, because the result is reinterpreted without a check.
template <class Record>
std::string NameById(DrawingHandle h, uint32_t kind, uint32_t id) {
  if (id == 0) return {};
  AnyTableRecord r{};
  // The id is set through the layer member whatever the kind, which relies on the id lying at the
  // same place in each record type of the union.
  r.layer.id = id;
  if (!FindTableEntry(h, kind, FIND_BY_ID, &r)) return {};
  return reinterpret_cast<Record*>(&r)->name;
}

std::string BlockName(DrawingHandle h, uint32_t id) {
  BlockRecord b{};
  b.id = id;
  return id && FindBlock(h, FIND_BY_ID, &b) ? std::string(b.name) : std::string();
}

class StoreWriter {
 public:
  StoreWriter(DrawingHandle h, DxfStreamWriter& w, const ProgressFn& progress)
      : h_(h), w_(w), progress_(progress) {}

  bool Write() {
    // The block records are collected before anything else because counting and writing their
    // entities make further store lookups, which would disturb a walk still in progress.
    std::vector<BlockRecord> blocks;
    BlockRecord b{};
    for (uint32_t id = FindBlock(h_, FIND_FIRST, &b); id; id = FindBlock(h_, FIND_NEXT, &b))
      blocks.push_back(b);
    // Progress is measured over the main list plus the contents of each block, so the total must
    // be known before the first entity is written.
    total_ = Count(nullptr);
    for (const BlockRecord& block : blocks) total_ += Count(block.name);
    Report(0);
    // The HEADER section is written empty. Tables come before blocks and entities because they
    // also register the dimension styles that WriteDimension selects from.
    bool ok = w_.BeginSection(SEC_HEADER) && w_.EndSection() && Tables();
    ok = ok && w_.BeginSection(SEC_BLOCKS);
    for (const BlockRecord& block : blocks) {
      // A block on a vanished layer goes on "0".
      std::string layer = NameById<LayerRecord>(h_, TAB_LAYER, block.layerId);
      if (layer.empty()) layer = "0";
      // After a failure ok short-circuits the remaining blocks, so the loop runs out without
      // writing more.
      ok = ok &&
           w_.BeginBlock(block.name, layer.c_str(), block.basePoint.x, block.basePoint.y,
                         block.flags) &&
           Entities(block.name) && w_.EndBlock();
    }
    ok = ok && w_.EndSection() && w_.BeginSection(SEC_ENTITIES) && Entities(nullptr) &&
         w_.EndSection();
    // Gives an empty drawing its final 100. Where the entities already reached 100, Report drops
    // the repeat.
    if (ok) Report(100);
    return ok;
  }

 private:
  uint64_t Count(const char* block) {
    uint64_t n = 0;
    EntityHeader h{};
    for (uint32_t id = FindEntity(h_, block, &h, nullptr, FIND_FIRST); id;
         id = FindEntity(h_, block, &h, nullptr, FIND_NEXT))
      ++n;
    return n;
  }

  void Report(int percent) {
    // Only a rising percentage is passed on, so many entities within one percent cause a single
    // callback.
    if (percent > last_) {
      last_ = percent;
      if (progress_) progress_(percent);
    }
  }

  bool Tables() {
    // Line types go first, since the layers written next refer to them by name.
    if (!w_.BeginSection(SEC_TABLES) || !w_.BeginTable(TAB_LTYPE)) return false;
    AnyTableRecord r{};
    for (uint32_t id = FindTableEntry(h_, TAB_LTYPE, FIND_FIRST, &r); id;
         id = FindTableEntry(h_, TAB_LTYPE, FIND_NEXT, &r))
      if (!w_.WriteLineType(r.lineType)) return false;
    // The file defines every line type it names: the CONTINUOUS of a layer whose own vanished.
    bool fallback = false;
    // This walk over the layers only finds out whether one of them has lost its line type. It has
    // to run before EndTable, while LTYPE can still take the extra record.
    for (uint32_t id = FindTableEntry(h_, TAB_LAYER, FIND_FIRST, &r); id;
         id = FindTableEntry(h_, TAB_LAYER, FIND_NEXT, &r))
      fallback = fallback || NameById<LineTypeRecord>(h_, TAB_LTYPE, r.layer.lineTypeId).empty();
    LineTypeRecord solid{};
    CopyName(solid.name, kNameSize, "CONTINUOUS");
    // When the store has its own CONTINUOUS, the first loop already wrote it and a second
    // definition is avoided.
    if (fallback && !FindTableEntry(h_, TAB_LTYPE, FIND_BY_NAME, &solid) &&
        !w_.WriteLineType(solid))
      return false;
    if (!w_.EndTable() || !w_.BeginTable(TAB_LAYER)) return false;
    for (uint32_t id = FindTableEntry(h_, TAB_LAYER, FIND_FIRST, &r); id;
         id = FindTableEntry(h_, TAB_LAYER, FIND_NEXT, &r)) {
      const LayerRecord layer = r.layer;
      // A layer whose line type vanished gets CONTINUOUS.
      std::string lineType = NameById<LineTypeRecord>(h_, TAB_LTYPE, layer.lineTypeId);
      if (lineType.empty()) lineType = "CONTINUOUS";
      if (!w_.WriteLayer(layer.name, layer.colour, lineType.c_str())) return false;
    }
    if (!w_.EndTable() || !w_.BeginTable(TAB_STYLE)) return false;
    for (uint32_t id = FindTableEntry(h_, TAB_STYLE, FIND_FIRST, &r); id;
         id = FindTableEntry(h_, TAB_STYLE, FIND_NEXT, &r))
      if (!w_.WriteTextStyle(r.textStyle)) return false;
    if (!w_.EndTable() || !w_.BeginTable(TAB_DIMSTYLE)) return false;
    for (uint32_t id = FindTableEntry(h_, TAB_DIMSTYLE, FIND_FIRST, &r); id;
         id = FindTableEntry(h_, TAB_DIMSTYLE, FIND_NEXT, &r)) {
      // The style is copied out of r, and its text style is passed on by name because the stream
      // writer knows nothing of store ids.
      const DimStyleRecord style = r.dimStyle;
      const std::string textStyle = NameById<TextStyleRecord>(h_, TAB_STYLE, style.textStyleId);
      if (!w_.AddWriterDimStyle(style, textStyle.c_str())) return false;
    }
    return w_.EndTable() && w_.EndSection();
  }

  bool Entities(const char* block) {
    // Read whole first: writing an entity looks records up, which moves cursors.
    for (EntityCopy& item : CopyEntities(h_, block)) {
      // A deleted entity is skipped but still counts as done, so the percentage moves on. For
      // example, 3 of 8 gives 37.
      if (!item.header.deleted && !WriteEntity(item.header, item.data.data())) return false;
      ++done_;
      Report(static_cast<int>(done_ * 100 / std::max<uint64_t>(total_, 1)));
    }
    return true;
  }

  // Turns store ids into names, sets them as the writer's current state and dispatches on the
  // kind. True means the save may go on, not that something was written; false ends it. data is
  // the caller's copy, so terminating strings in place does not touch the store.
  bool WriteEntity(const EntityHeader& h, unsigned char* data) {
    std::string layer = NameById<LayerRecord>(h_, TAB_LAYER, h.layerId);
    if (layer.empty()) layer = "0";
    const std::string lineType = NameById<LineTypeRecord>(h_, TAB_LTYPE, h.lineTypeId);
    w_.SetLayerAndLineType(layer.c_str(), lineType.c_str());
    w_.SetColour(h.colour);
    switch (h.kind) {
      case ENT_LINE: {
        auto* d = reinterpret_cast<LineData*>(data);
        return w_.WriteLine(d->start.x, d->start.y, d->end.x, d->end.y);
      }
      case ENT_POINT: {
        auto* d = reinterpret_cast<PointData*>(data);
        return w_.WritePoint(d->position.x, d->position.y, h.thickness);
      }
      case ENT_CIRCLE: {
        auto* d = reinterpret_cast<CircleData*>(data);
        return w_.WriteCircle(d->centre.x, d->centre.y, d->radius);
      }
      case ENT_ARC: {
        auto* d = reinterpret_cast<ArcData*>(data);
        return w_.WriteArc(d->centre.x, d->centre.y, d->radius, d->startAngle, d->endAngle,
                           h.thickness);
      }
      case ENT_TEXT: {
        auto* d = reinterpret_cast<TextData*>(data);
        // Forces a terminator, so that a text filling its whole field cannot be read past the end.
        d->text[sizeof d->text - 1] = '\0';
        const std::string style = NameById<TextStyleRecord>(h_, TAB_STYLE, d->styleId);
        // If the text style is gone, null makes WriteText fall back to the writer's current style.
        return w_.WriteText(d->text, d->insertion.x, d->insertion.y, d->alignment.x, d->alignment.y,
                            d->height, d->rotation, d->justification, d->widthFactor,
                            style.empty() ? nullptr : style.c_str());
      }
      case ENT_SOLID:
        return w_.WriteSolid(reinterpret_cast<SolidData*>(data)->corner);
      case ENT_INSERT: {
        auto* d = reinterpret_cast<InsertData*>(data);
        const std::string name = BlockName(h_, d->blockId);
        // An insert whose block no longer exists is left out and the save continues.
        return name.empty() || w_.WriteInsert(name.c_str(), d->insertion.x, d->insertion.y,
                                              d->xScale, d->yScale, d->rotation);
      }
      case ENT_POLYLINE: {
        // Back in file order with their bulges, so that read, save, read keeps the arcs.
        auto* d = reinterpret_cast<PolylineData*>(data);
        return w_.WritePolyline(d->vertices, d->vertexCount, d->flags, true);
      }
      case ENT_DIMENSION:
        return WriteDimension(*reinterpret_cast<DimensionData*>(data));
      default:
        return true;  // ELLIPSE is not written
    }
  }

  // Exploded by its style, else the first one; without a style, a text style or with
  // degenerate geometry nothing is written.
  bool WriteDimension(DimensionData& d) {
    AnyTableRecord r{};
    r.dimStyle.id = d.dimStyleId;
    if (!FindTableEntry(h_, TAB_DIMSTYLE, FIND_BY_ID, &r) &&
        !FindTableEntry(h_, TAB_DIMSTYLE, FIND_FIRST, &r))
      return true;
    // SelectDimStyle finds the style only because Tables registered it earlier with
    // AddWriterDimStyle.
    if (r.dimStyle.textStyleId == 0 || !w_.SelectDimStyle(r.dimStyle.name)) return true;
    d.text[sizeof d.text - 1] = '\0';
    // A 0 from the writer can just mean that no geometry could be built. It counts as a failure
    // only if the stream itself is no longer ok.
    return w_.WriteDimension(d.extLine1Origin.x, d.extLine1Origin.y, d.extLine2Origin.x,
                             d.extLine2Origin.y, d.dimLinePoint.x, d.dimLinePoint.y, d.angle,
                             d.text) ||
           w_.ok();
  }

  DrawingHandle h_;
  DxfStreamWriter& w_;
  // Held by reference, so the callback must outlive this object; SaveDxfFile uses a temporary
  // StoreWriter within one statement.
  const ProgressFn& progress_;
  uint64_t total_ = 0, done_ = 0;
  // Starts below 0 so that the initial Report(0) gets through.
  int last_ = -1;
};

}  // namespace

int SaveDxfFile(DrawingHandle handle, const char* path, const ProgressFn& progress) {
  // A negative BlockCount is treated as a handle that cannot be saved, and it is checked before
  // any file is created.
  if (!handle || !path || !path[0] || BlockCount(handle) < 0) return 0;
  ReplacementFile file(path);
  if (file.path().empty()) return 0;
  bool ok;
  {
    // The inner scope destroys the writer before Commit, so the file is closed by then even when
    // writing stopped early and Close was not reached.
    DxfStreamWriter writer(file.path().c_str());
    ok = writer.ok() && StoreWriter(handle, writer, progress).Write() && writer.Close();
  }
  return ok && file.Commit() ? 1 : 0;
}

// Destruction also finishes the file: if the sections are ended, it is committed here, but the
// result is lost. Call Close to learn whether the commit worked.
DxfFileWriter::~DxfFileWriter() { Close(); }

int DxfFileWriter::Open(const std::string& path) {
  if (writer_) return 0;
  auto file = std::make_unique<ReplacementFile>(path.c_str());
  if (file->path().empty()) return 0;
  auto writer = std::make_unique<DxfStreamWriter>(file->path().c_str());
  if (!writer->ok()) return 0;
  // The members are set only after both steps succeeded, so a failed Open leaves the object
  // unopened and ready for another try.
  file_ = std::move(file);
  writer_ = std::move(writer);
  return 1;
}

// Commits only when the stream closed cleanly; an open section makes that fail. Either way the
// writer is released, before the file it writes to, and Open can be used again.
int DxfFileWriter::Close() {
  if (!writer_) return 0;
  const bool closed = writer_->Close();
  const bool committed = closed && file_->Commit();
  writer_.reset();
  file_.reset();
  return committed ? 1 : 0;
}

int DxfFileWriter::SetColour(int colour) {
  if (!writer_) return 0;
  writer_->SetColour(colour);
  return 1;
}

int DxfFileWriter::SetLayerAndLineType(const char* layer, const char* lineType) {
  // A null layer is reported as 0 here, whereas the stream writer ignores it silently.
  if (!writer_ || !layer) return 0;
  writer_->SetLayerAndLineType(layer, lineType);
  return 1;
}

int DxfFileWriter::WriteSolid(const Point3* corners, int count) {
  if (!writer_ || !corners || (count != 3 && count != 4)) return 0;
  // Three corners become four by repeating the last one, DXF's form of a triangle: count 3 takes
  // corners[2] again, count 4 takes corners[3].
  const Point3 four[4] = {corners[0], corners[1], corners[2], corners[count - 1]};
  return writer_->WriteSolid(four);
}

}  // namespace durvane

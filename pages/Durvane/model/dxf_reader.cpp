/*
 * Reads a DXF text file as pairs of lines, a group code and a value, and adds the tables, blocks
 * and entities it finds to a drawing. DxfReader handles the text and fills raw records that still
 * refer to each other by name; Loader turns those names into ids and stores the records. Parsing
 * looks one pair ahead: Save marks the spot, ReadPair reads, and Restore gives the pair back.
 * Names are looked up at the moment a record is stored, so what it refers to must come earlier in
 * the file. A malformed code line sends the reader to the end of the file.
 */
#include "dxf_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace durvane {

namespace {

constexpr size_t kBlockSize = 32768;

const char* SkipBlanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

// Integer conversion as atoi does it: blanks, a sign, digits; saturates instead of overflowing.
long long ParseInteger(const char* s) {
  s = SkipBlanks(s);
  // std::from_chars takes a minus but not a plus, so without this step "+5" would read as 0.
  if (*s == '+') ++s;
  long long v = 0;
  const char* end = s + std::strlen(s);
  const auto r = std::from_chars(s, end, v);
  // On overflow from_chars leaves v unchanged, so the sign has to come from the text. A value such
  // as 3000000000 still fits a long long and is brought down to 2147483647 by the clamp below.
  if (r.ec == std::errc::result_out_of_range) return *s == '-' ? INT32_MIN : INT32_MAX;
  return r.ec == std::errc() ? std::clamp<long long>(v, INT32_MIN, INT32_MAX) : 0;
}

// A real in the C locale; the conversion stops at the first character that does not belong to
// it (so "1,5" reads 1). A number that is not finite marks the record refused.
double ParseReal(const char* s, bool& refused) {
  s = SkipBlanks(s);
  if (*s == '+') ++s;
  double v = 0;
  const auto r = std::from_chars(s, s + std::strlen(s), v);
  // The finite test is needed as well as the range error, because from_chars accepts the words
  // "inf" and "nan" as successful conversions.
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(v))) {
    refused = true;
    return 0;
  }
  return r.ec == std::errc() ? v : 0;
}

// A name into its field; a name that does not fit refuses its record.
void SetName(char* field, size_t size, const char* value, bool& refused) {
  if (!CopyName(field, static_cast<uint32_t>(size), value)) refused = true;
}

// A text into its field, cut to fit.
void SetText(char* field, size_t size, const char* value) {
  // One byte of size is kept for the terminator, so size must be at least 1; with 0 the
  // subtraction would wrap.
  const size_t n = std::min(std::strlen(value), size - 1);
  std::memcpy(field, value, n);
  field[n] = '\0';
}

// Views the entity's raw bytes as the structure for its kind. T must match header.kind, since
// nothing here checks it.
template <class T>
T* DataAs(RawEntity& e) {
  return reinterpret_cast<T*>(e.data);
}

// Sets the x, y or z of a point from a group code whose last digit picks the axis.
void SetCoordinate(Point3& p, int code, const char* value, bool& refused) {
  const double v = ParseReal(value, refused);
  // The axis comes from the tens digit: 11 gives 1 and sets x, 21 gives 2 and sets y, 31 gives 3
  // and sets z. The units digit tells which point is meant and is settled by the caller.
  switch (code / 10 % 10) {
    case 1:
      p.x = v;
      break;
    case 2:
      p.y = v;
      break;
    default:
      p.z = v;
      break;
  }
}

}  // namespace

std::unique_ptr<DxfReader> DxfReader::Open(const char* path) {
  if (!path) return nullptr;
  // Without waiting: a pipe or a device named like a drawing would hold the load for ever.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status {};
  // Looks at the open descriptor rather than the path, so the answer concerns the very file that
  // will be read. Opening with O_NONBLOCK lets a pipe get this far, and it is turned away here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  // From fdopen on, the stream owns the descriptor, so the failure paths below use fclose alone;
  // closing fd too would close it twice.
  if (fseeko(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return nullptr;
  }
  // The size found by seeking to the end becomes the limit for Get and the base for the progress
  // percentage.
  const off_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  return std::unique_ptr<DxfReader>(new DxfReader(file, static_cast<uint64_t>(size)));
}

DxfReader::DxfReader(std::FILE* file, uint64_t size)
    : file_(file), fileSize_(size), buffer_(kBlockSize) {}

DxfReader::~DxfReader() { std::fclose(file_); }

// Gives the next byte, or -1 at the end. position_ alone says where reading stands, and the buffer
// is refilled when that position lies outside it, so Restore can jump backward by changing a
// number without touching the stream.
int DxfReader::Get() {
  if (position_ >= fileSize_) return -1;
  if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferCount_) {
    if (fseeko(file_, static_cast<off_t>(position_), SEEK_SET) != 0) return -1;
    bufferStart_ = position_;
    bufferCount_ = std::fread(buffer_.data(), 1, kBlockSize, file_);
    // A file that shrank under us ends where its bytes end.
    if (bufferCount_ == 0) {
      fileSize_ = position_;
      return -1;
    }
  }
  return buffer_[position_++ - bufferStart_];
}

// CR, LF and CR LF each end a line; the end of the file does too. Characters past limit are
// dropped; tooLong says there were some.
size_t DxfReader::ReadLine(char* out, size_t limit, bool& tooLong) {
  // out needs room for limit + 1 characters, because the terminator is written after up to limit
  // of them. An overlong line is still consumed to its end, so the next read starts on a fresh
  // line.
  size_t n = 0;
  tooLong = false;
  for (;;) {
    const int c = Get();
    if (c < 0) break;
    if (c == '\n') break;
    if (c == '\r') {
      if (!AtEnd()) {
        const int next = Get();
        // The byte after a CR belongs to the next line unless it is an LF, so it is handed back.
        // When Get returned -1 it had not advanced, and stepping back would repeat the CR.
        if (next != '\n' && next >= 0) --position_;
      }
      break;
    }
    if (n < limit)
      out[n++] = static_cast<char>(c);
    else
      tooLong = true;
  }
  out[n] = '\0';
  ++line_;
  return n;
}

// At the end of the file, or after a malformed code line, the pair reads as code 0 and an
// empty value, so every loop ends there.
void DxfReader::ReadPair() {
  code_ = 0;
  value_[0] = '\0';
  endPair_ = malformedLine_ || AtEnd();
  if (endPair_) {
    // Moving to the end makes later AtEnd tests true, so a caller that loops on the position stops
    // as well as one that waits for code 0.
    position_ = fileSize_;
    return;
  }
  // Taken before ReadLine advances line_, so a complaint names the code line itself and not the
  // one after it.
  const uint64_t codeLine = line_;
  char code[kMaxCodeLine + 1];
  bool tooLong = false;
  ReadLine(code, kMaxCodeLine, tooLong);
  const char* s = SkipBlanks(code);
  const char* digits = s + (*s == '-' || *s == '+');
  bool numeric = *digits >= '0' && *digits <= '9';
  // Blanks are accepted only when nothing but blanks follows: "10  " passes, while "1 0" fails at
  // its blank. An empty line or a lone sign has already failed on the first digit.
  for (const char* p = digits; numeric && *p; ++p)
    numeric = (*p >= '0' && *p <= '9') || (*SkipBlanks(p) == '\0');
  if (tooLong || !numeric) {
    malformedLine_ = codeLine;
    endPair_ = true;
    position_ = fileSize_;
    return;
  }
  code_ = static_cast<int>(ParseInteger(code));
  // An overlong value is simply cut at kMaxValueLine; unlike an overlong code line it does not
  // make the file malformed.
  ReadLine(value_, kMaxValueLine, tooLong);
}

// There is a single mark, and a later Save overwrites it. Callers therefore save directly before
// the pair they may want to give back.
void DxfReader::Save() {
  savedPosition_ = position_;
  savedLine_ = line_;
}

// Only the position goes back; code_ and value_ keep the pair just read, and callers go on
// comparing value_ afterwards. After a malformed line the position stays at the end, since going
// back would read the same bad line again and loops would not finish.
void DxfReader::Restore() {
  if (malformedLine_) return;
  position_ = savedPosition_;
  line_ = savedLine_;
}

// Reads on until a pair matches and then stands just after it. Meeting stopAt leaves the reader in
// front of that pair so the caller can read it; reaching the end of the file goes back to where
// the search began.
bool DxfReader::Scan(int code, const char* value, const char* stopAt) {
  Save();
  const uint64_t start = savedPosition_, startLine = savedLine_;
  while (!AtEnd()) {
    const uint64_t pairStart = position_, pairLine = line_;
    ReadPair();
    if (code_ == code && std::strcmp(value_, value) == 0) return true;
    if (stopAt && code_ == 0 && std::strcmp(value_, stopAt) == 0) {
      // The mark is moved to the start of the stopping pair so that Restore lands there and not at
      // the start of the search.
      savedPosition_ = pairStart;
      savedLine_ = pairLine;
      Restore();
      return false;
    }
  }
  savedPosition_ = start;
  savedLine_ = startLine;
  Restore();
  return false;
}

uint32_t DxfReader::NextSection() {
  sectionState_ = 0;
  // No stop value is given, so whatever the previous section left unread is skipped. The end test
  // covers a SECTION pair with no name behind it.
  if (!Scan(0, "SECTION") || AtEnd()) return 0;
  ReadPair();
  if (!std::strcmp(value_, "HEADER"))
    sectionState_ = SEC_HEADER;
  else if (!std::strcmp(value_, "TABLES"))
    sectionState_ = SEC_TABLES;
  else if (!std::strcmp(value_, "BLOCKS"))
    sectionState_ = SEC_BLOCKS;
  else if (!std::strcmp(value_, "ENTITIES"))
    sectionState_ = SEC_ENTITIES;
  else
    sectionState_ = SEC_OTHER;
  return sectionState_;
}

uint32_t DxfReader::NextTable() {
  if (sectionState_ != SEC_TABLES) return 0;
  // Stopping at ENDSEC keeps the search inside this section; otherwise it would run on into a
  // later one.
  if (!Scan(0, "TABLE", "ENDSEC")) return 0;
  ReadPair();
  if (!std::strcmp(value_, "LAYER"))
    tableKind_ = TAB_LAYER;
  else if (!std::strcmp(value_, "LTYPE"))
    tableKind_ = TAB_LTYPE;
  else if (!std::strcmp(value_, "STYLE"))
    tableKind_ = TAB_STYLE;
  else if (!std::strcmp(value_, "DIMSTYLE"))
    tableKind_ = TAB_DIMSTYLE;
  else
    tableKind_ = TAB_OTHER;
  return tableKind_;
}

// Reads groups until the next code 0, which it hands back for ReadTableEntry to inspect. Groups
// that the kind does not use are ignored, and for a repeated group the later value replaces the
// earlier, except for group 49, whose values are collected.
void DxfReader::ParseTableEntry(RawTableEntry& e) {
  const uint32_t kind = e.kind;
  // The record is reused between entries, so it is cleared to keep one entry's values out of the
  // next; kind is the caller's input and is put back afterwards.
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.kind = kind;
  bool& bad = e.refused;
  for (;;) {
    Save();
    ReadPair();
    if (code_ == 0) break;
    const char* v = value_;
    const auto flags = static_cast<uint8_t>(ParseInteger(v));
    switch (kind) {
      case TAB_LAYER:
        if (code_ == 2) SetName(e.layer.name, kNameSize, v, bad);
        if (code_ == 70) e.layer.flags = flags;
        if (code_ == 62) e.layer.colour = static_cast<int16_t>(ParseInteger(v));
        if (code_ == 6) SetName(e.lineTypeName, kNameSize, v, bad), e.hasLineTypeName = true;
        break;
      case TAB_LTYPE:
        if (code_ == 2) SetName(e.lineType.name, kNameSize, v, bad);
        if (code_ == 70) e.lineType.flags = flags;
        if (code_ == 3) SetText(e.lineType.description, kNameSize, v);
        // The count comes from group 73, not from the elements actually read. The clamp keeps it
        // within the array, and elements the file leaves out stay zero from the memset.
        if (code_ == 73)
          e.lineType.elementCount =
              static_cast<uint16_t>(std::clamp<long long>(ParseInteger(v), 0, kMaxDashElements));
        if (code_ == 40) e.lineType.patternLength = ParseReal(v, bad);
        if (code_ == 49) {
          // Elements past the thirtieth are dropped.
          const double dash = ParseReal(v, bad);
          uint32_t& n = e.lineType.id;  // counts the elements read until the id is assigned
          if (n < kMaxDashElements) e.lineType.elements[n++] = dash;
        }
        break;
      case TAB_STYLE:
        if (code_ == 2) SetName(e.textStyle.name, kNameSize, v, bad);
        if (code_ == 3) SetName(e.textStyle.fontFile, kNameSize, v, bad);
        if (code_ == 5) SetText(e.handle, kNameSize, v);
        if (code_ == 70) e.textStyle.flags = flags;
        if (code_ == 71) e.textStyle.generationFlags = flags;
        if (code_ == 40) e.textStyle.height = ParseReal(v, bad);
        if (code_ == 41) e.textStyle.widthFactor = ParseReal(v, bad);
        if (code_ == 42) e.textStyle.lastHeight = ParseReal(v, bad);
        if (code_ == 50) e.textStyle.obliqueAngle = ParseReal(v, bad);
        break;
      case TAB_DIMSTYLE: {
        DimStyleRecord& d = e.dimStyle;
        if (code_ == 2) SetName(d.name, kNameSize, v, bad);
        if (code_ == 70) d.flags = flags;
        if (code_ == 41) d.arrowSize = ParseReal(v, bad);
        if (code_ == 6) SetName(d.arrowBlock1, kShortNameSize, v, bad);
        if (code_ == 7) SetName(d.arrowBlock2, kShortNameSize, v, bad);
        if (code_ == 42) d.extLineOffset = ParseReal(v, bad);
        if (code_ == 44) d.extLineExtension = ParseReal(v, bad);
        if (code_ == 46) d.dimLineExtension = ParseReal(v, bad);
        if (code_ == 77) d.textPlacement = static_cast<int32_t>(ParseInteger(v));
        if (code_ == 140) d.textHeight = ParseReal(v, bad);
        if (code_ == 147) d.textGap = ParseReal(v, bad);
        if (code_ == 176) d.dimLineColour = static_cast<uint16_t>(ParseInteger(v));
        if (code_ == 177) d.extLineColour = static_cast<uint16_t>(ParseInteger(v));
        if (code_ == 178) d.textColour = static_cast<uint16_t>(ParseInteger(v));
        if (code_ == 340) SetText(e.textStyleHandle, kNameSize, v);
        break;
      }
      default:
        break;
    }
  }
  // The id served as a counter during parsing and must be 0 again before the record is passed on
  // for storing.
  if (kind == TAB_LTYPE) e.lineType.id = 0;
  Restore();
}

// Returns the kind of the entry read, or 0 for none, and then looks one pair ahead to notice the
// end of the table. After the last entry before ENDTAB the kind is still returned, but tableKind_
// is already 0. An ENDSEC right behind that closes the section too.
uint32_t DxfReader::ReadTableEntry(RawTableEntry& entry) {
  if (sectionState_ != SEC_TABLES) return 0;
  if (tableKind_ == 0 && NextTable() == 0) {
    sectionState_ = 0;
    return 0;
  }
  const char* keyword = tableKind_ == TAB_DIMSTYLE ? "DIMSTYLE"
                        : tableKind_ == TAB_LAYER  ? "LAYER"
                        : tableKind_ == TAB_LTYPE  ? "LTYPE"
                        : tableKind_ == TAB_STYLE  ? "STYLE"
                                                   : nullptr;
  uint32_t result = 0;
  // An entry is looked for up to the table's end only, so an empty table stays empty.
  if (keyword && Scan(0, keyword, "ENDTAB")) {
    entry.kind = tableKind_;
    ParseTableEntry(entry);
    result = tableKind_;
  }
  Save();
  ReadPair();
  // A pair with another code belongs to content not yet read and is given back; only ENDTAB and a
  // directly following ENDSEC are consumed.
  if (code_ != 0) {
    Restore();
  } else if (!std::strcmp(value_, "ENDTAB")) {
    tableKind_ = 0;
    Save();
    ReadPair();
    if (code_ != 0)
      Restore();
    else if (!std::strcmp(value_, "ENDSEC"))
      sectionState_ = 0;
    else
      Restore();
  } else {
    Restore();
  }
  return result;
}

// Reads the groups of the BLOCK and prepares the state ReadEntity depends on: blockHasEntities_ is
// 1 when something other than ENDBLK follows. An empty block is finished here, including its end
// pairs, and needs no call to ReadEntity.
int DxfReader::ReadBlockHeader(RawBlockHeader& b) {
  if (sectionState_ != SEC_BLOCKS || !Scan(0, "BLOCK", "ENDSEC")) return 0;
  b = RawBlockHeader{};
  for (;;) {
    Save();
    ReadPair();
    if (code_ == 0) break;
    // Groups 2 and 3 write to the same field, so the one that comes later in the file decides the
    // name.
    if (code_ == 2 || code_ == 3) SetName(b.name, kNameSize, value_, b.refused);
    if (code_ == 8) SetName(b.layerName, kNameSize, value_, b.refused);
    if (code_ == 10 || code_ == 20 || code_ == 30)
      SetCoordinate(b.basePoint, code_, value_, b.refused);
    if (code_ == 70) b.flags = static_cast<uint8_t>(ParseInteger(value_));
  }
  if (std::strcmp(value_, "ENDBLK") != 0) {
    Restore();
    blockHasEntities_ = 1;
  } else {
    blockHasEntities_ = 0;
    AfterBlockEnd();
  }
  return 1;
}

// After ENDBLK: its own pairs, then ENDSEC ends the section; anything else is read again.
bool DxfReader::AfterBlockEnd() {
  for (;;) {
    Save();
    ReadPair();
    if (code_ == 0) break;
  }
  if (!std::strcmp(value_, "ENDSEC")) {
    sectionState_ = 0;
    return true;
  }
  Restore();
  return false;
}

void DxfReader::ParsePolylineVertices(RawEntity& e) {
  // Called with the code-0 pair after the POLYLINE's own groups just read.
  while (!std::strcmp(value_, "VERTEX")) {
    PolylineVertex v{};
    for (;;) {
      // Saving before each pair leaves the mark in front of the code-0 pair that ends the vertex,
      // so ReadEntity can give that pair back once the run of vertices is over.
      Save();
      ReadPair();
      if (code_ == 0) break;
      if (code_ == 10) v.x = ParseReal(value_, e.refused);
      if (code_ == 20) v.y = ParseReal(value_, e.refused);
      if (code_ == 30) v.z = ParseReal(value_, e.refused);
      if (code_ == 42) v.bulge = ParseReal(value_, e.refused);
    }
    e.vertices.push_back(v);
  }
  // The vertices are handed on last first: a file with A, B, C yields C, B, A, and each bulge
  // travels with its own vertex.
  std::reverse(e.vertices.begin(), e.vertices.end());
}

// Fills the data for the kind already set in the header, using whichever groups are present, and
// ends on a code-0 pair that stays in value_ with the mark in front of it. ReadEntity relies on
// both. The header's other defaults must be set before the call.
void DxfReader::ParseEntity(RawEntity& e) {
  const uint16_t kind = e.header.kind;
  std::memset(e.data, 0, sizeof e.data);
  e.styleName[0] = e.blockName[0] = e.dimStyleName[0] = '\0';
  e.vertices.clear();
  e.refused = false;
  bool& bad = e.refused;
  RawEntityHeader& h = e.header;
  if (kind == ENT_INSERT) {
    auto* d = DataAs<InsertData>(e);
    // The memset left the scales at 0, which would shrink the block to a point if the file names
    // no scale, so they start at 1.
    d->xScale = d->yScale = d->zScale = 1.0;
  }
  for (;;) {
    Save();
    ReadPair();
    const int c = code_;
    const char* v = value_;
    if (c == 0) break;
    if (c == 8) SetName(h.layerName, kNameSize, v, bad);
    if (c == 6) SetName(h.lineTypeName, kNameSize, v, bad);
    if (c == 62) h.colour = static_cast<int16_t>(ParseInteger(v));
    if (kind != ENT_INSERT) {
      if (c == 39) h.thickness = ParseReal(v, bad);
      if (c == 48) h.lineTypeScale = ParseReal(v, bad);
    }
    const bool first = c == 10 || c == 20 || c == 30;
    const bool second = c == 11 || c == 21 || c == 31;
    const bool third = c == 12 || c == 22 || c == 32;
    const bool fourth = c == 13 || c == 23 || c == 33;
    switch (kind) {
      case ENT_LINE: {
        auto* d = DataAs<LineData>(e);
        if (first) SetCoordinate(d->start, c, v, bad);
        if (second) SetCoordinate(d->end, c, v, bad);
        break;
      }
      case ENT_POINT:
        if (first) SetCoordinate(DataAs<PointData>(e)->position, c, v, bad);
        break;
      case ENT_CIRCLE: {
        auto* d = DataAs<CircleData>(e);
        if (first) SetCoordinate(d->centre, c, v, bad);
        if (c == 40) d->radius = ParseReal(v, bad);
        break;
      }
      case ENT_ARC: {
        auto* d = DataAs<ArcData>(e);
        if (first) SetCoordinate(d->centre, c, v, bad);
        if (c == 40) d->radius = ParseReal(v, bad);
        if (c == 50) d->startAngle = ParseReal(v, bad);
        if (c == 51) d->endAngle = ParseReal(v, bad);
        break;
      }
      case ENT_ELLIPSE: {
        auto* d = DataAs<EllipseData>(e);
        if (first) SetCoordinate(d->centre, c, v, bad);
        if (second) SetCoordinate(d->majorAxisEnd, c, v, bad);
        if (c == 40) d->ratio = ParseReal(v, bad);
        if (c == 41) d->startParameter = ParseReal(v, bad);
        if (c == 42) d->endParameter = ParseReal(v, bad);
        break;
      }
      case ENT_TEXT: {
        auto* d = DataAs<TextData>(e);
        if (first) SetCoordinate(d->insertion, c, v, bad);
        if (second) SetCoordinate(d->alignment, c, v, bad);
        if (c == 40) d->height = ParseReal(v, bad);
        if (c == 41) d->widthFactor = ParseReal(v, bad);
        if (c == 50) d->rotation = ParseReal(v, bad);
        // Groups 72 and 73 share one field, 72 in the low byte and 73 in the high byte. Each keeps
        // the other's half, so their order does not matter: 72 with 1 and 73 with 2 give 0x0201.
        if (c == 72)
          d->justification =
              static_cast<uint16_t>((d->justification & 0xFF00) | (ParseInteger(v) & 0xFF));
        if (c == 73)
          d->justification =
              static_cast<uint16_t>((d->justification & 0x00FF) | ((ParseInteger(v) & 0xFF) << 8));
        if (c == 7) SetName(e.styleName, kNameSize, v, bad);
        if (c == 1) SetText(d->text, sizeof d->text, v);
        break;
      }
      case ENT_SOLID: {
        auto* d = DataAs<SolidData>(e);
        if (first) SetCoordinate(d->corner[0], c, v, bad);
        if (second) SetCoordinate(d->corner[1], c, v, bad);
        if (third) SetCoordinate(d->corner[2], c, v, bad);
        if (fourth) SetCoordinate(d->corner[3], c, v, bad);
        break;
      }
      case ENT_INSERT: {
        auto* d = DataAs<InsertData>(e);
        if (c == 2) SetName(e.blockName, kNameSize, v, bad);
        if (first) SetCoordinate(d->insertion, c, v, bad);
        if (c == 41) d->xScale = ParseReal(v, bad);
        if (c == 42) d->yScale = ParseReal(v, bad);
        if (c == 43) d->zScale = ParseReal(v, bad);
        if (c == 50) d->rotation = ParseReal(v, bad);
        break;
      }
      case ENT_POLYLINE:
        if (c == 70) DataAs<PolylineData>(e)->flags = static_cast<uint16_t>(ParseInteger(v));
        break;
      case ENT_DIMENSION: {
        auto* d = DataAs<DimensionData>(e);
        if (fourth) SetCoordinate(d->extLine1Origin, c, v, bad);
        if (c == 14 || c == 24 || c == 34) SetCoordinate(d->extLine2Origin, c, v, bad);
        if (first) SetCoordinate(d->dimLinePoint, c, v, bad);
        if (c == 53) d->angle = ParseReal(v, bad);
        // A dimension's block name is held to kShortNameSize, and one that does not fit refuses
        // the whole dimension.
        if (c == 2) SetName(e.blockName, kShortNameSize, v, bad);
        if (c == 3) SetName(e.dimStyleName, kNameSize, v, bad);
        if (c == 1) SetText(d->text, sizeof d->text, v);
        break;
      }
      default:
        break;
    }
  }
  if (kind == ENT_POLYLINE) ParsePolylineVertices(e);
}

// Returns 1 with the next entity of a known kind, or 0 when there is none. It also reads the end
// mark behind an entity, so the call that returns the last one already closes the block or
// section, and the next call returns 0 at once.
int DxfReader::ReadEntity(RawEntity& e, LoadReport* report) {
  const bool inBlock = sectionState_ == SEC_BLOCKS;
  if (!(sectionState_ == SEC_ENTITIES || (inBlock && blockHasEntities_))) return 0;
  Save();
  ReadPair();
  // The end of the file also reads as code 0, so endPair_ is needed to tell it from a real object.
  if (code_ != 0 || endPair_) {
    Restore();
    return 0;
  }
  // Sets the values that hold when the file leaves a group out. The names become empty, which
  // IdByName later turns into id 0.
  e.header = RawEntityHeader{};
  e.header.colour = COLOR_BYLAYER;
  e.header.lineTypeScale = 1.0;
  e.header.extrusion = {0, 0, 1};
  static const struct {
    const char* name;
    uint16_t kind;
  } kKinds[] = {{"LINE", ENT_LINE},          {"POINT", ENT_POINT},   {"CIRCLE", ENT_CIRCLE},
                {"ELLIPSE", ENT_ELLIPSE},    {"TEXT", ENT_TEXT},     {"ARC", ENT_ARC},
                {"SOLID", ENT_SOLID},        {"INSERT", ENT_INSERT}, {"POLYLINE", ENT_POLYLINE},
                {"DIMENSION", ENT_DIMENSION}};
  int result = 0;
  for (;;) {
    uint16_t kind = 0;
    for (const auto& k : kKinds)
      if (!std::strcmp(value_, k.name)) kind = k.kind;
    if (kind) {
      e.header.kind = kind;
      ParseEntity(e);
      result = 1;
      break;
    }
    if (!std::strcmp(value_, "ENDBLK") || !std::strcmp(value_, "ENDSEC") || endPair_) break;
    // Passed over: its pairs up to the next code 0, which is read again as the next object.
    if (report && std::strcmp(value_, "SEQEND") != 0) ++report->passedOver[value_];
    do {
      Save();
      ReadPair();
    } while (code_ != 0);
  }
  if (!inBlock) {
    // value_ still holds the code-0 pair that ended the last object. ENDSEC is used up here, and
    // another object's name is given back for the next call.
    if (!std::strcmp(value_, "ENDSEC"))
      sectionState_ = 0;
    else
      Restore();
    return result;
  }
  if (std::strcmp(value_, "ENDBLK") != 0) {
    Restore();
    return result;
  }
  blockHasEntities_ = 0;
  AfterBlockEnd();
  return result;
}

namespace {

// Moves records from the reader into the drawing and keeps count of what could not be stored. The
// two raw records are members and are overwritten by each read, so a record has to be stored
// before the next one is fetched.
class Loader {
 public:
  Loader(DrawingHandle h, DxfReader& r, const ProgressFn& progress, LoadReport& report)
      : h_(h), r_(r), progress_(progress), report_(report) {}

  // Reports rising values only, so repeated percentages from small entities cause no calls.
  // Starting last_ at -1 lets the first 0 through.
  void Progress(int percent) {
    if (percent > last_) {
      last_ = percent;
      if (progress_) progress_(percent);
    }
  }

  void Tables() {
    while (r_.SectionState() == SEC_TABLES) {
      const uint32_t kind = r_.NextTable();
      if (kind == 0) break;
      // A table of another name has no entries this reader knows: it ends at once.
      while (r_.ReadTableEntry(entry_) == kind && !r_.MalformedLine()) {
        StoreTableEntry(kind);
        // Once ENDTAB was seen the current kind is 0, and another ReadTableEntry call would open
        // the following table by itself. Leaving here lets NextTable do that, so kind stays in
        // step with the entries.
        if (r_.CurrentTableKind() != kind) break;
      }
    }
  }

  void Blocks() {
    RawBlockHeader header;
    while (r_.SectionState() == SEC_BLOCKS && r_.ReadBlockHeader(header)) {
      BlockRecord block{};
      uint32_t id = 0;
      if (!header.refused) {
        std::memcpy(block.name, header.name, kNameSize);
        block.flags = header.flags;
        block.basePoint = header.basePoint;
        block.layerId = IdByName(TAB_LAYER, header.layerName);
        id = AddBlock(h_, &block);
      }
      if (!id) ++report_.refused["BLOCK"];
      // Even when the block was refused its entities must be read, to move the reader past them to
      // the next block; discard keeps them from being stored under id 0.
      if (r_.BlockHasEntities()) Entities(id, id == 0);
    }
  }

  // The entities of the section or of the block just opened; discarded when the block was not
  // stored.
  void Entities(uint32_t target, bool discard) {
    while (r_.ReadEntity(entity_, &report_)) {
      // A record a malformed line cut short is not stored.
      if (!discard && !r_.MalformedLine()) StoreEntity(target);
      // SavedPosition is the start of the last pair looked at: 5000 of 20000 bytes gives 25. The
      // max avoids dividing by zero.
      Progress(static_cast<int>(r_.SavedPosition() * 100 / std::max<uint64_t>(r_.FileSize(), 1)));
    }
  }

 private:
  // Returns 0 for an empty name or one not found. The copy goes by the name's own length, so name
  // must fit the record's name field.
  uint32_t IdByName(uint32_t kind, const char* name) {
    if (!name[0]) return 0;
    LineTypeRecord key{};  // the largest record
    std::memcpy(key.name, name, std::strlen(name) + 1);
    return FindTableEntry(h_, kind, FIND_BY_NAME, &key);
  }

  uint32_t BlockIdByName(const char* name) {
    BlockRecord key{};
    std::memcpy(key.name, name, std::strlen(name) + 1);
    return FindBlock(h_, FIND_BY_NAME, &key);
  }

  void Refuse(const char* kind) { ++report_.refused[kind]; }

  // Resolves the names an entry refers to and adds it to the drawing. An id of 0 from any step
  // counts as refused under the table's name. The kind must be one of the four in kNames, since
  // at() throws for others.
  void StoreTableEntry(uint32_t kind) {
    RawTableEntry& e = entry_;
    static const std::map<uint32_t, const char*> kNames = {{TAB_LAYER, "LAYER"},
                                                           {TAB_LTYPE, "LTYPE"},
                                                           {TAB_STYLE, "STYLE"},
                                                           {TAB_DIMSTYLE, "DIMSTYLE"}};
    const char* name = kNames.at(kind);
    if (e.refused) return Refuse(name);
    uint32_t id = 0;
    if (kind == TAB_LAYER) {
      // A layer naming a missing line type (or none) gets a solid one of that name.
      const char* lineType = e.hasLineTypeName ? e.lineTypeName : "CONTINUOUS";
      uint32_t lt = IdByName(TAB_LTYPE, lineType);
      if (!lt) {
        LineTypeRecord solid{};
        std::memcpy(solid.name, lineType, std::strlen(lineType) + 1);
        lt = AddTableEntry(h_, TAB_LTYPE, &solid);
      }
      e.layer.lineTypeId = lt;
      id = lt ? AddTableEntry(h_, kind, &e.layer) : 0;
    } else if (kind == TAB_LTYPE) {
      id = AddTableEntry(h_, kind, &e.lineType);
    } else if (kind == TAB_STYLE) {
      id = AddTableEntry(h_, kind, &e.textStyle);
      // Only a style that was stored is remembered, so a DIMSTYLE can find its text style by
      // handle only if the STYLE entry came earlier.
      if (id && e.handle[0]) styleHandles_[e.handle] = id;
    } else {
      // Group 340 names the text style by its handle; else STANDARD, else the first style.
      uint32_t style = 0;
      // Walks the whole map instead of using find, because handles are compared without regard to
      // case: "1A" matches "1a", which the map's own ordering keeps apart.
      for (const auto& [handle, styleId] : styleHandles_)
        if (e.textStyleHandle[0] && strcasecmp(handle.c_str(), e.textStyleHandle) == 0)
          style = styleId;
      if (!style) style = IdByName(TAB_STYLE, "STANDARD");
      TextStyleRecord first{};
      if (!style) style = FindTableEntry(h_, TAB_STYLE, FIND_FIRST, &first);
      e.dimStyle.textStyleId = style;
      // With no text style in the drawing at all, the dimension style is refused rather than
      // stored with id 0.
      id = style ? AddTableEntry(h_, kind, &e.dimStyle) : 0;
    }
    if (!id) Refuse(name);
  }

  // Builds the stored header from the raw one, turns names into ids according to kind, and adds
  // the entity to target. An unknown layer or line type becomes id 0 and is tolerated, while an
  // INSERT without a known block is refused.
  void StoreEntity(uint32_t target) {
    RawEntity& e = entity_;
    static const std::map<uint16_t, const char*> kNames = {
        {ENT_LINE, "LINE"},          {ENT_POINT, "POINT"},   {ENT_CIRCLE, "CIRCLE"},
        {ENT_ELLIPSE, "ELLIPSE"},    {ENT_TEXT, "TEXT"},     {ENT_ARC, "ARC"},
        {ENT_SOLID, "SOLID"},        {ENT_INSERT, "INSERT"}, {ENT_POLYLINE, "POLYLINE"},
        {ENT_DIMENSION, "DIMENSION"}};
    const char* name = kNames.at(e.header.kind);
    // Ellipses are parsed but not stored; they are counted with the objects passed over, ahead of
    // the refused test, so a bad one is counted the same way.
    if (e.header.kind == ENT_ELLIPSE) {
      ++report_.passedOver[name];
      return;
    }
    if (e.refused) return Refuse(name);
    EntityHeader h{};
    h.kind = e.header.kind;
    h.colour = e.header.colour;
    h.thickness = e.header.thickness;
    h.lineTypeScale = e.header.lineTypeScale;
    h.extrusion = e.header.extrusion;
    h.layerId = IdByName(TAB_LAYER, e.header.layerName);
    h.lineTypeId = IdByName(TAB_LTYPE, e.header.lineTypeName);
    if (h.kind == ENT_TEXT) {
      reinterpret_cast<TextData*>(e.data)->styleId = IdByName(TAB_STYLE, e.styleName);
    } else if (h.kind == ENT_INSERT) {
      const uint32_t block = e.blockName[0] ? BlockIdByName(e.blockName) : 0;
      if (!block) return Refuse(name);
      reinterpret_cast<InsertData*>(e.data)->blockId = block;
    } else if (h.kind == ENT_DIMENSION) {
      auto* d = reinterpret_cast<DimensionData*>(e.data);
      d->blockId = e.blockName[0] ? BlockIdByName(e.blockName) : 0;
      // The number is made of the digits from the third character on, so "*D12" gives 12. It is
      // capped at UINT32_MAX after each digit, which keeps the 64-bit product from overflowing on
      // a long name.
      if (std::strlen(e.blockName) > 2) {
        uint64_t number = 0;
        for (const char* p = e.blockName + 2; *p; ++p)
          if (*p >= '0' && *p <= '9')
            number = std::min<uint64_t>(number * 10 + uint64_t(*p - '0'), UINT32_MAX);
        RaiseDimBlockNumber(h_, static_cast<uint32_t>(number));
      }
      d->dimStyleId = IdByName(TAB_DIMSTYLE, e.dimStyleName);
    } else if (h.kind == ENT_POLYLINE) {
      auto* p = reinterpret_cast<PolylineData*>(e.data);
      // Points into e.vertices, which the next ParseEntity clears, so this pointer holds for the
      // current entity only.
      p->vertices = e.vertices.data();
      p->vertexCount = static_cast<uint32_t>(e.vertices.size());
    }
    const bool unbuilt =
        h.kind == ENT_DIMENSION && reinterpret_cast<DimensionData*>(e.data)->blockId == 0;
    // Must be read before AddEntity, because the test below detects a newly built block by a
    // change in this number.
    const uint32_t before = unbuilt ? LastDimBlockNumber(h_) : 0;
    if (!AddEntity(h_, target, &h, e.data)) return Refuse(name);
    // The store builds a dimension's block when it can; one it could not is reported.
    if (unbuilt && LastDimBlockNumber(h_) == before) ++report_.dimensionsWithoutBlock;
  }

  DrawingHandle h_;
  DxfReader& r_;
  const ProgressFn& progress_;
  LoadReport& report_;
  int last_ = -1;
  RawTableEntry entry_;
  RawEntity entity_;
  std::map<std::string, uint32_t> styleHandles_;
};

}  // namespace

// Returns 1 when the file was read through and 0 when the drawing, the file or a code line stops
// it. Refused records do not fail the load; they only appear in the report. After a malformed
// line, the records stored before it remain in the drawing.
int LoadDxfFile(DrawingHandle handle, uint32_t targetBlock, const char* path,
                const ProgressFn& progress, LoadReport* report) {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  // Clears counts left from an earlier load, so a report can be used again. Without a caller's
  // report the local one takes its place, and the code below needs no null tests.
  r = LoadReport{};
  if (!handle || BlockCount(handle) < 0) {
    r.error = "no drawing";
    return 0;
  }
  std::unique_ptr<DxfReader> reader = DxfReader::Open(path);
  if (!reader) {
    r.error = std::string("cannot open ") + (path ? path : "(no path)");
    return 0;
  }
  auto loader = std::make_unique<Loader>(handle, *reader, progress, r);
  loader->Progress(0);
  // Sections are taken in file order, and several of one kind are all read. Those without a
  // handler here, such as HEADER, are skipped by the next search for SECTION.
  for (uint32_t section = reader->NextSection(); section; section = reader->NextSection()) {
    if (section == SEC_TABLES) loader->Tables();
    if (section == SEC_BLOCKS) loader->Blocks();
    if (section == SEC_ENTITIES) loader->Entities(targetBlock, false);
  }
  if (reader->MalformedLine()) {
    r.malformedLine = reader->MalformedLine();
    r.error = "malformed group code at line " + std::to_string(r.malformedLine);
    return 0;
  }
  loader->Progress(100);
  return 1;
}

}  // namespace durvane

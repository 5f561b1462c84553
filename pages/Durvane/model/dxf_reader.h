// The ASCII DXF reader: a forward reader over group-code/value pairs that can step back one
// pair, and LoadDxfFile, which fills a DrawingStore from the tables, blocks and entities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drawing_store.h"

namespace durvane {

inline constexpr uint32_t SEC_HEADER = 1;
inline constexpr uint32_t SEC_TABLES = 4;
inline constexpr uint32_t SEC_BLOCKS = 8;
inline constexpr uint32_t SEC_ENTITIES = 16;
inline constexpr uint32_t SEC_OTHER = 64;
inline constexpr uint32_t TAB_OTHER = 512;

inline constexpr size_t kMaxCodeLine = 31;
inline constexpr size_t kMaxValueLine = 2047;

struct RawEntityHeader {
  uint16_t kind;
  char layerName[kNameSize];
  char lineTypeName[kNameSize];
  int16_t colour;
  double thickness;
  double lineTypeScale;
  Point3 extrusion;
};

// One entity as parsed, names not yet resolved. `refused` is set when a number is not finite
// or a name does not fit its field.
struct RawEntity {
  RawEntityHeader header;
  alignas(8) unsigned char data[kMaxEntityData];
  char styleName[kNameSize];  // TEXT: group 7
  char blockName[kNameSize];  // INSERT, DIMENSION: group 2
  char dimStyleName[kNameSize];
  std::vector<PolylineVertex> vertices;  // POLYLINE, in reverse file order
  bool refused;
};

struct RawTableEntry {
  uint32_t kind;
  union {
    LayerRecord layer;
    LineTypeRecord lineType;
    TextStyleRecord textStyle;
    DimStyleRecord dimStyle;
  };
  char lineTypeName[kNameSize];     // LAYER: group 6
  char handle[kNameSize];           // STYLE: group 5
  char textStyleHandle[kNameSize];  // DIMSTYLE: group 340
  bool hasLineTypeName;
  bool refused;
};

struct RawBlockHeader {
  char name[kNameSize];
  uint8_t flags;
  Point3 basePoint;
  char layerName[kNameSize];
  bool refused;
};

// What a load refused or passed over, by kind; `error` says why a load returned 0.
struct LoadReport {
  std::map<std::string, uint32_t> refused;     // records refused (bad number, long name, full)
  std::map<std::string, uint32_t> passedOver;  // entities this reader does not store
  uint32_t dimensionsWithoutBlock = 0;  // stored, but without style or with degenerate geometry
  uint64_t malformedLine = 0;           // the line that ended the load, 0 when none
  std::string error;
};

class DxfReader {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<DxfReader> Open(const char* path);
  ~DxfReader();
  DxfReader(const DxfReader&) = delete;
  DxfReader& operator=(const DxfReader&) = delete;

  uint32_t NextSection();
  uint32_t NextTable();
  uint32_t CurrentTableKind() const { return sectionState_ == SEC_TABLES ? tableKind_ : 0; }
  uint32_t ReadTableEntry(RawTableEntry& entry);
  int ReadBlockHeader(RawBlockHeader& block);
  uint32_t BlockHasEntities() const { return blockHasEntities_; }
  uint32_t SectionState() const { return sectionState_; }
  int ReadEntity(RawEntity& entity, LoadReport* report);

  uint64_t SavedPosition() const { return savedPosition_; }
  uint64_t FileSize() const { return fileSize_; }
  // The line of a code line that was too long or not a number, 0 while none was met.
  uint64_t MalformedLine() const { return malformedLine_; }

 private:
  explicit DxfReader(std::FILE* file, uint64_t size);
  int Get();
  bool AtEnd() const { return position_ >= fileSize_; }
  size_t ReadLine(char* out, size_t limit, bool& tooLong);
  void ReadPair();
  void Save();
  void Restore();
  bool Scan(int code, const char* value, const char* stopAt = nullptr);
  void ParseTableEntry(RawTableEntry& entry);
  void ParseEntity(RawEntity& entity);
  void ParsePolylineVertices(RawEntity& entity);
  bool AfterBlockEnd();

  std::FILE* file_;
  uint64_t fileSize_;
  uint64_t savedPosition_ = 0, savedLine_ = 0;
  uint32_t sectionState_ = 0;
  uint32_t tableKind_ = 0;
  uint32_t blockHasEntities_ = 0;
  std::vector<unsigned char> buffer_;
  uint64_t bufferCount_ = 0, bufferStart_ = 0;
  uint64_t position_ = 0, line_ = 1;
  uint64_t malformedLine_ = 0;
  int code_ = 0;
  bool endPair_ = false;  // the last pair read was the end-of-file (or malformed) stand-in
  char value_[kMaxValueLine + 1] = {};
};

using ProgressFn = std::function<void(int percent)>;

// Loads path into the store, into block targetBlock (0: the main list). 1 on success; 0 when
// the file cannot be opened (store untouched) or a malformed line ended the load (what was
// read before stays).
int LoadDxfFile(DrawingHandle handle, uint32_t targetBlock, const char* path,
                const ProgressFn& progress, LoadReport* report = nullptr);

}  // namespace durvane

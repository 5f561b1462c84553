// The ASCII DXF writer: a streaming writer that remembers the open section, table and block
// and the current layer, line type, text style and colour; SaveDxfFile writes a whole store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "drawing_store.h"
#include "dxf_reader.h"

namespace durvane {

class DxfStreamWriter {
 public:
  // Writes to path; ok() is false when the file cannot be created.
  explicit DxfStreamWriter(const char* path);
  ~DxfStreamWriter();
  DxfStreamWriter(const DxfStreamWriter&) = delete;
  DxfStreamWriter& operator=(const DxfStreamWriter&) = delete;

  // False once any write failed (or the file never opened).
  bool ok() const { return file_ && !failed_; }
  // Writes 0 EOF and closes; 0 with a section open or when any write failed.
  int Close();

  int BeginSection(uint32_t section);
  int EndSection();
  int BeginTable(uint32_t kind);
  int EndTable();
  int WriteLayer(const char* name, int colour, const char* lineType);
  int WriteLineType(const LineTypeRecord& lineType);
  int WriteTextStyle(const TextStyleRecord& style);
  int BeginBlock(const char* name, const char* layer, double x, double y, int flags);
  int EndBlock();

  void SetLayerAndLineType(const char* layer, const char* lineType);
  void SetTextStyleName(const char* name) { textStyle_ = name ? name : ""; }
  void SetColour(int colour) { colour_ = colour; }

  int WriteLine(double x1, double y1, double x2, double y2);
  int WritePoint(double x, double y, double thickness);
  int WriteCircle(double x, double y, double radius);
  int WriteArc(double x, double y, double radius, double start, double end, double thickness);
  int WriteSolid(const Point3 corners[4]);
  int WriteText(const char* text, double x, double y, double alignX, double alignY, double height,
                double rotation, uint16_t justification, double widthFactor, const char* style);
  int WriteInsert(const char* block, double x, double y, double xScale, double yScale,
                  double rotation);
  // Vertices in file order, each with the bulge toward the next.
  int WritePolyline(const PolylineVertex* vertices, uint32_t count, int flags, bool reversed);

  int WriteStringPair(int code, const char* value);
  int WriteIntPair(int code, long long value);
  int WriteRealPair(int code, double value);

 private:
  bool InEntities() const;
  int Prefix(const char* kind);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::string layer_ = "0", lineType_, textStyle_;
  int colour_ = 256;
  uint32_t sectionsWritten_ = 0, currentSection_ = 0;
  uint32_t tablesWritten_ = 0, currentTable_ = 0;
  bool blockOpen_ = false;
};

// Writes the store as DXF into a temporary file beside path and renames it over path when it
// is complete. 1 on success; 0 (the old file untouched) when anything failed.
int SaveDxfFile(DrawingHandle handle, const char* path, const ProgressFn& progress);

}  // namespace durvane

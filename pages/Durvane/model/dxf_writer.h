// The ASCII DXF writer: a streaming writer that remembers the open section, table and block
// and the current layer, line type, text style and colour; SaveDxfFile writes a whole store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drawing_store.h"
#include "dxf_reader.h"
#include "file_replace.h"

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
  // Dimension styles are kept for the dimensions that follow, never written.
  int AddWriterDimStyle(const DimStyleRecord& style, const char* textStyle);
  int SelectDimStyle(const char* name);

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
  int WriteEllipse(double x, double y, double majorX, double majorY, double ratio, double start,
                   double end);
  // Exploded into its points, lines, arrowheads and text by the selected dimension style.
  int WriteDimension(double x1, double y1, double x2, double y2, double lineX, double lineY,
                     double angle, const char* text);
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
  struct DimStyleEntry {
    DimStyleRecord style;
    std::string textStyle;
  };
  std::string layer_ = "0", lineType_, textStyle_, dimStyle_ = "ClosedFilled";
  std::vector<DimStyleEntry> dimStyles_;
  int colour_ = 256;
  uint32_t sectionsWritten_ = 0, currentSection_ = 0;
  uint32_t tablesWritten_ = 0, currentTable_ = 0;
  bool blockOpen_ = false;
};

// The streaming writer as methods; the file is written beside its path and replaces it only
// when Close completes it. Every method returns 0 while no file is open.
class DxfFileWriter {
 public:
  DxfFileWriter() = default;
  ~DxfFileWriter();  // an unfinished file is dropped, the old one kept
  DxfFileWriter(const DxfFileWriter&) = delete;
  DxfFileWriter& operator=(const DxfFileWriter&) = delete;

  int Open(const std::string& path);
  int Close();
  int BeginSection(uint32_t section) { return writer_ ? writer_->BeginSection(section) : 0; }
  int EndSection() { return writer_ ? writer_->EndSection() : 0; }
  int BeginTable(uint32_t kind) { return writer_ ? writer_->BeginTable(kind) : 0; }
  int EndTable() { return writer_ ? writer_->EndTable() : 0; }
  int SetColour(int colour);
  int WriteLayer(const char* name, int colour, const char* lineType) {
    return writer_ ? writer_->WriteLayer(name, colour, lineType) : 0;
  }
  int SetLayerAndLineType(const char* layer, const char* lineType);
  int WriteLineType(const LineTypeRecord& lineType) {
    return writer_ ? writer_->WriteLineType(lineType) : 0;
  }
  int WriteCircle(double x, double y, double radius) {
    return writer_ ? writer_->WriteCircle(x, y, radius) : 0;
  }
  // Three corners repeat the third as the fourth; any count but 3 or 4 fails.
  int WriteSolid(const Point3* corners, int count);
  int WriteText(const char* text, double x, double y, double alignX, double alignY, double height,
                uint16_t justification, double rotation, double widthFactor, const char* style) {
    return writer_ ? writer_->WriteText(text, x, y, alignX, alignY, height, rotation, justification,
                                        widthFactor, style)
                   : 0;
  }
  int AddDimStyle(const DimStyleRecord& style, const char* textStyle) {
    return writer_ ? writer_->AddWriterDimStyle(style, textStyle) : 0;
  }
  int SelectDimStyle(const char* name) { return writer_ ? writer_->SelectDimStyle(name) : 0; }
  int WriteDimension(double x1, double y1, double x2, double y2, double lineX, double lineY,
                     double angle, const char* text) {
    return writer_ ? writer_->WriteDimension(x1, y1, x2, y2, lineX, lineY, angle, text) : 0;
  }
  int WriteArc(double x, double y, double radius, double start, double end, double thickness) {
    return writer_ ? writer_->WriteArc(x, y, radius, start, end, thickness) : 0;
  }
  int WriteInsert(const char* block, double x, double y, double xScale, double yScale,
                  double rotation) {
    return writer_ ? writer_->WriteInsert(block, x, y, xScale, yScale, rotation) : 0;
  }
  int BeginBlock(const char* name, const char* layer, double x, double y, int flags) {
    return writer_ ? writer_->BeginBlock(name, layer, x, y, flags) : 0;
  }
  int EndBlock() { return writer_ ? writer_->EndBlock() : 0; }
  int WriteStringPair(int code, const char* value) {
    return writer_ ? writer_->WriteStringPair(code, value) : 0;
  }
  int WriteRealPair(int code, double value) {
    return writer_ ? writer_->WriteRealPair(code, value) : 0;
  }
  int WriteIntPair(int code, long long value) {
    return writer_ ? writer_->WriteIntPair(code, value) : 0;
  }

 private:
  std::unique_ptr<ReplacementFile> file_;
  std::unique_ptr<DxfStreamWriter> writer_;
};

// Writes the store as DXF into a temporary file beside path and renames it over path when it
// is complete. 1 on success; 0 (the old file untouched) when anything failed.
int SaveDxfFile(DrawingHandle handle, const char* path, const ProgressFn& progress);

}  // namespace durvane

#pragma once
// The axis correction tables of the correction file (FileCorrezione, "Correz.txt"), as the
// driver receives them: code -18 for one physical axis, code -22 for a matrix of up to
// three axes. The file's blocks:
//
//   PHYSICAL_AXIS_NAME(CORRECTED="X",INPUT="Y")      MATRIX_AXIS_NAME(CORRECTED="X,Y",INPUT="Z")
//   {                                                {
//   first = second            one point per line     in1,in2,... = corr1,corr2,...
//   }                                                }
//
// with the _MARKER forms (PHYSICAL_AXIS_NAME_MARKER(, MATRIX_AXIS_NAME_MARKER() as kind 1.
// A block's points start at the first line holding "{" and end at a line holding "}", or,
// once the block holds the rule's number of points, at the next line. Values are
// expressions; the values of a point that its line lacks are taken from the next line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/devicelink/correction_tokenizer.h"
#include "server/devicelink/driver_protocol.h"

// Command codes of the two table records.
enum class CorrectionTableCode : int16_t {
  Physical = -18,
  Matrix = -22,
};

constexpr int kMatrixAxes = 3;              // names on each side of a matrix table
constexpr size_t kCorrectionNameBytes = 8;  // a name field: at most 7 characters and a NUL
// A matrix table keeps at most this many points: the record's 16-bit length word then
// holds 64 + 48 x 1363 = 65488 bytes.
constexpr int kMatrixCorrectionMaxPoints = 1363;
// The driver's rule: a block that holds 2000 points ends at the next line.
constexpr int kDriverCorrectionPointLimit = 2000;

enum class CorrectionBlockKind : int16_t {
  Physical = 0,
  PhysicalMarker = 1,
  Matrix = 2,
  MatrixMarker = 3,
};

struct CorrectionBlock {
  CorrectionBlockKind kind = CorrectionBlockKind::Physical;
  std::vector<std::string> corrected;  // CORRECTED= names as written (physical: one)
  std::vector<std::string> input;      // INPUT= names as written (physical: one)
  // Physical: [0] the first and [1] the second value of a line. Matrix: [0..2] the input
  // values, [3..5] the corrected values; values beyond the number of names stay 0.
  std::vector<std::array<double, 6>> points;

  bool IsMatrix() const;
  int16_t KindWord() const;  // 0 for the plain forms, 1 for the _MARKER forms
  // Every name fits an 8-byte field (at most 7 characters). A longer one, cut, would name
  // another axis.
  bool NamesFit() const;
};

// How a reader of the file treats it: the driver download and the module hand-over differ.
struct CorrectionFileRules {
  bool markerBlocks = true;                      // the _MARKER forms are blocks
  int pointLimit = kDriverCorrectionPointLimit;  // points after which the next line ends a block
};

// Walks the blocks of a correction file.
//
// Where the file is damaged, a block is never given another block's points: a marker line
// met before a block's "{" drops the unopened block (logged) and starts the new one; a marker
// line met among the points ends the open block there. A block still open at the end of the
// file (or at a read error) is handed out as read.
class CorrectionBlockReader {
 public:
  CorrectionBlockReader(CorrectionReader& lines, CorrectionFileRules rules);
  // The next block; false when the file holds no more.
  bool NextBlock(CorrectionBlock& block);

 private:
  bool NextLine(std::string& line);  // a held-back marker line first
  bool OpenPointList(CorrectionBlock& block);
  void ReadPoints(CorrectionBlock& block);
  // Reads count values of one point into values; false when the point list ends first.
  bool ReadPointValues(std::string& line, int count, bool pairs, double* values);

  CorrectionReader& lines_;
  CorrectionFileRules rules_;
  std::string heldLine_;  // a marker line that ended the previous block
  bool hasHeldLine_ = false;
};

// Which marker a clean line holds, cutting the line after it; false when none (under rules).
bool FindCorrectionMarker(std::string& line, const CorrectionFileRules& rules,
                          CorrectionBlockKind& kind);
// The names of a header line's CORRECTED= or INPUT= (key given with its "="): the text
// between the double quotes after the key's last occurrence, split at "," for a matrix
// (at most three names); none when the key is absent.
std::vector<std::string> ReadCorrectionNames(const std::string& header, std::string_view key,
                                             bool matrix);

#pragma pack(push, 1)

struct PhysicalCorrectionHeader {
  VosDrvCommandRecord header;            // code -18, id -1, length 32 + 16 x points
  int16_t kind;                          // 0 PHYSICAL_AXIS_NAME(, 1 PHYSICAL_AXIS_NAME_MARKER(
  char corrected[kCorrectionNameBytes];  // CORRECTED= name
  char input[kCorrectionNameBytes];      // INPUT= name
  int16_t pointCount;
};

struct PhysicalCorrectionPoint {
  double first;   // the line's first value
  double second;  // its second value
};

struct MatrixCorrectionHeader {
  VosDrvCommandRecord header;                         // code -22, id -1, length 64 + 48 x points
  int16_t kind;                                       // 0 MATRIX_AXIS_NAME(, 1 ..._MARKER(
  char corrected[kMatrixAxes][kCorrectionNameBytes];  // CORRECTED= names, empty when absent
  char input[kMatrixAxes][kCorrectionNameBytes];      // INPUT= names
  int16_t pointCount;
};

struct MatrixCorrectionPoint {
  double input[kMatrixAxes];      // input values
  double corrected[kMatrixAxes];  // corrected values
};

#pragma pack(pop)

static_assert(sizeof(PhysicalCorrectionHeader) == 32);
static_assert(offsetof(PhysicalCorrectionHeader, kind) == 12);
static_assert(offsetof(PhysicalCorrectionHeader, corrected) == 14);
static_assert(offsetof(PhysicalCorrectionHeader, input) == 22);
static_assert(offsetof(PhysicalCorrectionHeader, pointCount) == 30);
static_assert(sizeof(PhysicalCorrectionPoint) == 16);
static_assert(sizeof(MatrixCorrectionHeader) == 64);
static_assert(offsetof(MatrixCorrectionHeader, kind) == 12);
static_assert(offsetof(MatrixCorrectionHeader, corrected) == 14);
static_assert(offsetof(MatrixCorrectionHeader, input) == 38);
static_assert(offsetof(MatrixCorrectionHeader, pointCount) == 62);
static_assert(sizeof(MatrixCorrectionPoint) == 48);
static_assert(sizeof(MatrixCorrectionHeader) +
                  kMatrixCorrectionMaxPoints * sizeof(MatrixCorrectionPoint) <=
              65535);

// The request of a physical block (at most kDriverCorrectionPointLimit points are read).
std::vector<uint8_t> BuildPhysicalCorrectionRecord(const CorrectionBlock& block);
// The request of a matrix block, with its first kMatrixCorrectionMaxPoints points.
std::vector<uint8_t> BuildMatrixCorrectionRecord(const CorrectionBlock& block);

// The host path of the correction file of the settings (FileCorrezione by the path rule).
std::string CorrectionFileHostPath();

// Step 4 of LoadAxisCorrections: reads the correction file and sends its tables to the
// driver. A missing file sends nothing. Physical tables that name an ETEL axis are not sent
// (the ETEL module takes them). Message 191 reports a matrix table that the driver refuses
// (when no ETEL axis is configured), one cut to kMatrixCorrectionMaxPoints, and a block not
// sent because a name is longer than 7 characters; message 177 a read error.
void SendAxisCorrectionTables();
// The same on a given input (tests).
void SendAxisCorrectionTables(CorrectionInput& input);

/*
 * Reads axis correction blocks from a text source and sends each accepted one to the driver as a
 * single record. SendAxisCorrectionTables pulls blocks one at a time from a CorrectionBlockReader,
 * which takes its lines from a CorrectionReader and can hold one line back, so the marker line
 * that ends one block also starts the next. Names and points gather in a CorrectionBlock, which a
 * Build function lays out as a header followed by packed points. Blocks go out in file order, and
 * one that is skipped or refused does not stop those behind it.
 */
#include "server/devicelink/correction_tables.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/text.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"

namespace {

// The "(" belongs to each text and keeps the forms apart: "PHYSICAL_AXIS_NAME(" does not occur
// inside "PHYSICAL_AXIS_NAME_MARKER(".
constexpr std::string_view kPhysicalMarker = "PHYSICAL_AXIS_NAME(";
constexpr std::string_view kPhysicalMarkerMarker = "PHYSICAL_AXIS_NAME_MARKER(";
constexpr std::string_view kMatrixMarker = "MATRIX_AXIS_NAME(";
constexpr std::string_view kMatrixMarkerMarker = "MATRIX_AXIS_NAME_MARKER(";
constexpr std::string_view kCorrectedKey = "CORRECTED=";
constexpr std::string_view kInputKey = "INPUT=";
constexpr int16_t kCorrectionIdentifier = -1;

// Searches a copy, because FindCorrectionMarker takes its line by writable reference and the
// callers need the full line afterwards, to hold it back for NextBlock.
bool HoldsMarker(const std::string& line, const CorrectionFileRules& rules) {
  std::string copy = line;
  CorrectionBlockKind kind;
  return FindCorrectionMarker(copy, rules, kind);
}

// A brace counts anywhere in the line, and the line is used up by it: numbers that share a line
// with the opening "{" or the closing "}" are not read as points.
bool OpensPointList(const std::string& line) { return line.find('{') != std::string::npos; }
bool ClosesPointList(const std::string& line) { return line.find('}') != std::string::npos; }

// N is deduced from the field itself, so the size given to CopyText follows the record layout if
// that changes.
template <size_t N>
void PutCorrectionName(char (&field)[N], const std::string& name) {
  win32::CopyText(field, N, name);
}

// length covers header and points together and travels in 16 bits, so whoever raises a point limit
// must keep the whole record within 65535 bytes.
VosDrvCommandRecord CorrectionHeader(CorrectionTableCode code, size_t length) {
  VosDrvCommandRecord header;
  header.code = static_cast<int16_t>(code);
  header.id = kCorrectionIdentifier;
  header.length = static_cast<uint16_t>(length);
  return header;
}

// Bounded by the table's slots as well as by AxisCount, so a larger count cannot read past the
// table; null slots are passed over. An empty result also tells SendMatrixTable that no ETEL axis
// is configured.
std::vector<std::string> EtelAxisNames() {
  std::vector<std::string> names;
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis != nullptr && axis->kindBoardTransducerPosition == KindNumber(BoardKind::Etel)) {
      names.emplace_back(win32::FieldText(axis->name, sizeof axis->name));
    }
  }
  return names;
}

// One ETEL axis on either side is enough. Names must match exactly, including case and blanks.
bool NamesEtelAxis(const CorrectionBlock& block, const std::vector<std::string>& etelNames) {
  auto isEtel = [&](const std::string& name) {
    return std::find(etelNames.begin(), etelNames.end(), name) != etelNames.end();
  };
  return std::any_of(block.corrected.begin(), block.corrected.end(), isEtel) ||
         std::any_of(block.input.begin(), block.input.end(), isEtel);
}

// Message 191 with the CORRECTED= names (a matrix's three, empty where absent); the code
// line only for a table that was sent.
void ReportCorrectionTable(const CorrectionBlock& block, bool sent, int16_t status) {
  std::string text = MessageText(MessageId::CorrectionLoadError) + "\r";
  const size_t names = block.IsMatrix() ? static_cast<size_t>(kMatrixAxes) : block.corrected.size();
  for (size_t i = 0; i < names; ++i)
    text += (i < block.corrected.size() ? block.corrected[i] : "") + "\r";
  if (sent) text += MessageText(MessageId::ErrorCodeLabel) + std::to_string(status);
  ShowDeviceLinkBox(text);
}

// The status is read from the same buffer that was sent, hence the writable record. It must begin
// with a VosDrvCommandRecord, as both Build functions ensure.
int16_t SendCorrectionRecord(std::vector<uint8_t>& record) {
  auto* header = reinterpret_cast<VosDrvCommandRecord*>(record.data());
  SendDriverCommand(header);
  return header->status;
}

void SendPhysicalTable(const CorrectionBlock& block) {
  std::vector<uint8_t> record = BuildPhysicalCorrectionRecord(block);
  SendCorrectionRecord(record);
}

void SendMatrixTable(const CorrectionBlock& block, bool etelAxesConfigured) {
  std::vector<uint8_t> record = BuildMatrixCorrectionRecord(block);
  const int16_t status = SendCorrectionRecord(record);
  // A cut table has been sent with its first kMatrixCorrectionMaxPoints points and is reported
  // even when the status is 0. Configured ETEL axes silence only a nonzero status, not a cut.
  const bool cut = block.points.size() > static_cast<size_t>(kMatrixCorrectionMaxPoints);
  if (cut || (status != 0 && !etelAxesConfigured)) ReportCorrectionTable(block, true, status);
}

}  // namespace

bool CorrectionBlock::IsMatrix() const {
  return kind == CorrectionBlockKind::Matrix || kind == CorrectionBlockKind::MatrixMarker;
}

// Tells only the marker form (1) from the plain form (0); physical and matrix are told apart by
// the record's code.
int16_t CorrectionBlock::KindWord() const {
  return kind == CorrectionBlockKind::PhysicalMarker || kind == CorrectionBlockKind::MatrixMarker
             ? 1
             : 0;
}

// The strict comparison leaves one byte of the field free for the terminating zero. Absent names
// pass.
bool CorrectionBlock::NamesFit() const {
  auto fits = [](const std::string& name) { return name.size() < kCorrectionNameBytes; };
  return std::all_of(corrected.begin(), corrected.end(), fits) &&
         std::all_of(input.begin(), input.end(), fits);
}

// kind is written only when the result is true, so it must not be read after false. If a line held
// several markers, the order of the table would decide, not their position in the line.
bool FindCorrectionMarker(std::string& line, const CorrectionFileRules& rules,
                          CorrectionBlockKind& kind) {
  struct Marker {
    std::string_view text;
    CorrectionBlockKind kind;
    bool markerForm;
  };
  static constexpr Marker kMarkers[] = {
      {kPhysicalMarkerMarker, CorrectionBlockKind::PhysicalMarker, true},
      {kPhysicalMarker, CorrectionBlockKind::Physical, false},
      {kMatrixMarkerMarker, CorrectionBlockKind::MatrixMarker, true},
      {kMatrixMarker, CorrectionBlockKind::Matrix, false},
  };
  for (const Marker& marker : kMarkers) {
    // With marker blocks switched off, such a line counts as an ordinary one: it neither starts a
    // block nor ends the one being read.
    if (marker.markerForm && !rules.markerBlocks) continue;
    if (FindBlockMarker(line, marker.text)) {
      kind = marker.kind;
      return true;
    }
  }
  return false;
}

// Takes the text between the first two quotes behind key; without a closing quote, the rest of the
// line. It works on a copy, so the two keys may stand in either order. A matrix text is split at
// commas into at most three names: "X,Y,Z,A" gives X, Y and Z, and "X,,Z" keeps an empty second
// name. Blanks are not trimmed.
std::vector<std::string> ReadCorrectionNames(const std::string& header, std::string_view key,
                                             bool matrix) {
  std::string rest = header;
  if (!CutAfterText(rest, key)) return {};
  const size_t open = rest.find('"');
  if (open == std::string::npos) return {};
  const size_t close = rest.find('"', open + 1);
  const std::string quoted =
      rest.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  if (!matrix) return {quoted};
  std::vector<std::string> names;
  size_t from = 0;
  while (names.size() < static_cast<size_t>(kMatrixAxes)) {
    const size_t comma = quoted.find(',', from);
    names.push_back(
        quoted.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // The loop has stored one empty name for an empty text. It must go, since ReadPoints takes the
  // number of values per point from the sizes of the name lists.
  if (quoted.empty()) names.clear();
  return names;
}

CorrectionBlockReader::CorrectionBlockReader(CorrectionReader& lines, CorrectionFileRules rules)
    : lines_(lines), rules_(rules) {}

// There is room for one held line. That suffices because a line is held back only right after it
// was taken from here, when the slot is empty.
bool CorrectionBlockReader::NextLine(std::string& line) {
  if (hasHeldLine_) {
    hasHeldLine_ = false;
    line = std::move(heldLine_);
    return true;
  }
  return lines_.NextCorrectionLine(line);
}

// block is overwritten as soon as a marker is found, even if that block is then dropped, so its
// content counts only after true.
bool CorrectionBlockReader::NextBlock(CorrectionBlock& block) {
  std::string line;
  while (NextLine(line)) {
    std::string rest = line;
    CorrectionBlockKind kind;
    if (!FindCorrectionMarker(rest, rules_, kind)) continue;  // lines outside blocks
    block = CorrectionBlock{};
    // Must be set before the names are read, as IsMatrix decides how they are split.
    block.kind = kind;
    block.corrected = ReadCorrectionNames(rest, kCorrectedKey, block.IsMatrix());
    block.input = ReadCorrectionNames(rest, kInputKey, block.IsMatrix());
    // After a failed search the loop goes on: a marker line that was held back comes out of
    // NextLine again and starts the next block.
    if (!OpensPointList(rest) && !OpenPointList(block)) continue;
    ReadPoints(block);
    return true;
  }
  return false;
}

// Skips to the line holding "{". false when another block's marker comes first (that line
// is held back for the next block) or the file ends first; a block never opened is not
// handed out.
bool CorrectionBlockReader::OpenPointList(CorrectionBlock& block) {
  std::string line;
  while (NextLine(line)) {
    // Tested before the brace, because a header line may carry its own "{" and would otherwise
    // open the list for the wrong block.
    if (HoldsMarker(line, rules_)) {
      std::string text = "Correction file: a block of ";
      text += block.corrected.empty() ? std::string("no axis") : block.corrected.front();
      text += " has no \"{\" before the next block, dropped";
      AppendEventLog(text);
      heldLine_ = std::move(line);
      hasHeldLine_ = true;
      return false;
    }
    if (OpensPointList(line)) return true;
  }
  return false;
}

// Each point starts on a new line; what is left of a line behind a whole point is dropped. The
// points read so far are kept however the list ends. Lines remaining after the point limit are
// passed over by NextBlock until the next marker.
void CorrectionBlockReader::ReadPoints(CorrectionBlock& block) {
  const bool matrix = block.IsMatrix();
  const int inputs = matrix ? static_cast<int>(block.input.size()) : 1;
  const int corrected = matrix ? static_cast<int>(block.corrected.size()) : 1;
  std::string line;
  while (NextLine(line)) {
    if (HoldsMarker(line, rules_)) {  // the next block begins: this one ends here
      heldLine_ = std::move(line);
      hasHeldLine_ = true;
      return;
    }
    // Past the limit the next line ends the block and is not read as a point.
    if (ClosesPointList(line) || block.points.size() >= static_cast<size_t>(rules_.pointLimit))
      return;
    std::array<double, 6> point{};
    // Large enough because ReadCorrectionNames returns at most kMatrixAxes names for each side.
    double values[2 * kMatrixAxes] = {};
    if (!ReadPointValues(line, inputs + corrected, !matrix, values)) return;
    // Corrected values start at a fixed place whatever the number of inputs. With two inputs and
    // three corrected axes, five values are read: they go to 0, 1, 3, 4 and 5, and place 2 stays
    // 0. BuildMatrixCorrectionRecord relies on this layout.
    if (matrix) {
      std::copy_n(values, inputs, point.begin());
      std::copy_n(values + inputs, corrected, point.begin() + kMatrixAxes);
    } else {
      point[0] = values[0];
      point[1] = values[1];
    }
    block.points.push_back(point);
  }
}

// A point's values in order; a line that runs out goes on in the next one. false when the
// point list ends (a "}", another block, the end of the file) before the point is whole:
// that point is not kept.
bool CorrectionBlockReader::ReadPointValues(std::string& line, int count, bool pairs,
                                            double* values) {
  for (int i = 0; i < count; ++i) {
    // Also passes over blank lines. Only lines fetched here are tested for a marker or "}"; the
    // caller has tested the first one.
    if (line.empty()) {
      if (!NextLine(line)) return false;
      if (HoldsMarker(line, rules_)) {
        heldLine_ = std::move(line);
        hasHeldLine_ = true;
        return false;
      }
      if (ClosesPointList(line)) return false;
    }
    values[i] = pairs ? ReadCorrectionPairValue(line) : ReadCorrectionValue(line);
  }
  return true;
}

// The capped count sets the length, pointCount and the copy loop alike, so the three agree; a
// block without points gives a header alone. The limit must also fit the int16_t pointCount.
std::vector<uint8_t> BuildPhysicalCorrectionRecord(const CorrectionBlock& block) {
  const size_t count =
      std::min(block.points.size(), static_cast<size_t>(kDriverCorrectionPointLimit));
  const size_t length = sizeof(PhysicalCorrectionHeader) + count * sizeof(PhysicalCorrectionPoint);
  std::vector<uint8_t> record(length, 0);
  PhysicalCorrectionHeader header{};
  header.header = CorrectionHeader(CorrectionTableCode::Physical, length);
  header.kind = block.KindWord();
  if (!block.corrected.empty()) PutCorrectionName(header.corrected, block.corrected.front());
  if (!block.input.empty()) PutCorrectionName(header.input, block.input.front());
  header.pointCount = static_cast<int16_t>(count);
  std::memcpy(record.data(), &header, sizeof header);
  for (size_t i = 0; i < count; ++i) {
    const PhysicalCorrectionPoint point{block.points[i][0], block.points[i][1]};
    std::memcpy(record.data() + sizeof header + i * sizeof point, &point, sizeof point);
  }
  return record;
}

// Laid out like the physical record, but with up to three names and values a side. Unused names
// and axes go out as zeros.
std::vector<uint8_t> BuildMatrixCorrectionRecord(const CorrectionBlock& block) {
  const size_t count =
      std::min(block.points.size(), static_cast<size_t>(kMatrixCorrectionMaxPoints));
  const size_t length = sizeof(MatrixCorrectionHeader) + count * sizeof(MatrixCorrectionPoint);
  std::vector<uint8_t> record(length, 0);
  MatrixCorrectionHeader header{};
  header.header = CorrectionHeader(CorrectionTableCode::Matrix, length);
  header.kind = block.KindWord();
  for (size_t i = 0; i < block.corrected.size() && i < static_cast<size_t>(kMatrixAxes); ++i) {
    PutCorrectionName(header.corrected[i], block.corrected[i]);
  }
  for (size_t i = 0; i < block.input.size() && i < static_cast<size_t>(kMatrixAxes); ++i) {
    PutCorrectionName(header.input[i], block.input[i]);
  }
  header.pointCount = static_cast<int16_t>(count);
  std::memcpy(record.data(), &header, sizeof header);
  for (size_t i = 0; i < count; ++i) {
    MatrixCorrectionPoint point{};
    for (int axis = 0; axis < kMatrixAxes; ++axis) {
      point.input[axis] = block.points[i][axis];
      point.corrected[axis] = block.points[i][kMatrixAxes + axis];
    }
    std::memcpy(record.data() + sizeof header + i * sizeof point, &point, sizeof point);
  }
  return record;
}

// FileCorrezionePath wins when it is set; otherwise FileCorrezione is resolved by
// SettingsFilePath. Either way the result is converted to a host path last.
std::string CorrectionFileHostPath() {
  const GeneralParameters& settings = Settings();
  const std::string windowsPath = settings.FileCorrezionePath.empty()
                                      ? SettingsFilePath(settings.FileCorrezione)
                                      : settings.FileCorrezionePath;
  return HostPathOf(windowsPath);
}

void SendAxisCorrectionTables() {
  CorrectionFileInput file;
  if (!file.Open(CorrectionFileHostPath())) return;  // no corrections
  SendAxisCorrectionTables(file);
}

// The ETEL test comes before the name check, so a physical block left to that module is not
// reported for long names. Matrix blocks skip the ETEL test and are sent even when they name such
// an axis.
void SendAxisCorrectionTables(CorrectionInput& input) {
  const std::vector<std::string> etelNames = EtelAxisNames();
  CorrectionReader lines(input);
  CorrectionBlockReader blocks(lines, CorrectionFileRules{});
  CorrectionBlock block;
  while (blocks.NextBlock(block)) {
    if (!block.IsMatrix() && NamesEtelAxis(block, etelNames)) continue;  // the ETEL module takes it
    if (!block.NamesFit()) {
      ReportCorrectionTable(block, false, 0);
      continue;
    }
    if (block.IsMatrix()) {
      SendMatrixTable(block, !etelNames.empty());
    } else {
      SendPhysicalTable(block);
    }
  }
  // Asked only after the loop, since NextBlock does the reading; blocks completed before an error
  // have already been handled by then.
  if (lines.HadReadError()) {
    ShowDeviceLinkBox(MessageText(MessageId::CorrectionReadError) + "\r" + lines.ReadErrorText());
  }
}

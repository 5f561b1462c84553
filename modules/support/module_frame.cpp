/*
 * Keeps a module's input and output images as byte vectors and registers the points and axes of
 * the module. Open sizes the images and must come first, because AddIO refuses a point whose word
 * does not fit. AddIO takes a point's byte and bit from its record or the INI file, and the bit
 * and word methods then reach the image through the stored offset. ReadKey queues the defaults of
 * missing keys, and FlushDefaults, called by Open, Close and StopAddDrive, writes them together.
 */
#include "modules/support/module_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "modules/support/expression.h"
#include "modules/support/module_records.h"
#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_file.h"

namespace modules {
namespace {

// Stands for a key that was not found. A file that holds this very text is treated the same way.
constexpr const char* kUnread = "-999";
constexpr size_t kValueChars = 63;  // the 64-character buffer of a value

// Copies at most one character less than the array holds, so the name ends with a zero and a
// longer one is cut.
void CopyName(char (&to)[kNameBytes], const char* from) {
  std::memset(to, 0, sizeof to);
  if (from == nullptr) return;
  std::strncpy(to, from, sizeof to - 1);
}

int TableSize(PointKind kind) {
  return (kind == PointKind::DigitalInput || kind == PointKind::DigitalOutput) ? kDigitalPointSlots
                                                                               : kAnalogPointSlots;
}

bool IsDigital(PointKind kind) {
  return kind == PointKind::DigitalInput || kind == PointKind::DigitalOutput;
}

const char* SectionWord(PointKind kind) {
  switch (kind) {
    case PointKind::DigitalInput:
      return "DigitalInput_";
    case PointKind::DigitalOutput:
      return "DigitalOutput_";
    case PointKind::AnalogInput:
      return "AnalogInput_";
    case PointKind::AnalogOutput:
      return "AnalogOutput_";
  }
  return "";
}

bool IsInput(PointKind kind) {
  return kind == PointKind::DigitalInput || kind == PointKind::AnalogInput;
}

// Uses memcpy because offset may be odd, where a uint16_t pointer would be misaligned. The range
// is not checked here; AddIO did that with WordFits.
uint16_t WordAt(const std::vector<uint8_t>& image, int32_t offset) {
  uint16_t word = 0;
  std::memcpy(&word, image.data() + offset, sizeof word);
  return word;
}
void StoreWordAt(std::vector<uint8_t>& image, int32_t offset, uint16_t word) {
  std::memcpy(image.data() + offset, &word, sizeof word);
}

// The 16-bit word at offset lies inside the image.
bool WordFits(size_t imageBytes, int32_t offset) {
  // The sign is tested before the cast could turn a negative offset into a huge one. In an image
  // of 8 bytes the last offset that passes is 6, as 6 + 2 = 8.
  return offset >= 0 && static_cast<size_t>(offset) + 2 <= imageBytes;
}

// One NaN or infinity among these refuses the axis. A double added to AxisKeys has to be listed
// here to be checked; the integer fields are not looked at.
bool NamedKeysUsable(const AxisKeys& k) {
  const double values[] = {k.ks,
                           k.step,
                           k.velMax,
                           k.accMax,
                           k.decMax,
                           k.positionError,
                           k.cyclesWait,
                           k.offsetAxis,
                           k.positiveOverTravel,
                           k.negativeOverTravel,
                           k.velOmo,
                           k.velMarker,
                           k.accMin,
                           k.decMin,
                           k.deltaPosAccMax,
                           k.deltaPosAccMin,
                           k.deltaPosDecMax,
                           k.deltaPosDecMin};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return k.step != 0.0 && k.ks != 0.0;  // both divide
}

}  // namespace

// The values go to WorkingLimits by position, with decMax before accMax and negativeOverTravel
// before positiveOverTravel. They are copies, so a later change of the limits leaves the keys as
// they were.
WorkingLimits LimitsOf(const AxisKeys& k) {
  return WorkingLimits{k.velMax,
                       k.decMax,
                       k.accMax,
                       k.positionError,
                       k.cyclesWait,
                       k.negativeOverTravel,
                       k.positiveOverTravel};
}

// Copies the fields from their offsets without judging them; NamedKeysUsable does that afterwards.
// AddDrive has ruled out a null record before the call.
AxisKeys ReadAxisKeys(const void* r) {
  namespace a = axis_record;
  AxisKeys k;
  k.kindAxis0 = FieldAt<int32_t>(r, a::kKindAxis0);
  k.kindBoard = FieldAt<int32_t>(r, a::kKindBoardTransducerPosition);
  k.boardNumber = FieldAt<int32_t>(r, a::kBoardNumberTransducerPosition);
  k.addressPort = FieldAt<int32_t>(r, a::kAddressPortTransducerPosition);
  k.physicalNumber = FieldAt<int32_t>(r, a::kPhysicalNumberTransducerPosition);
  k.kindType = FieldAt<int32_t>(r, a::kKindTypeTransducerPosition);
  k.ks = FieldAt<double>(r, a::kKs);
  k.step = FieldAt<double>(r, a::kStep);
  k.velMax = FieldAt<double>(r, a::kVelMax);
  k.accMax = FieldAt<double>(r, a::kAccMax);
  k.decMax = FieldAt<double>(r, a::kDecMax);
  k.positionError = FieldAt<double>(r, a::kPositionError);
  k.cyclesWait = FieldAt<double>(r, a::kCyclesWait);
  k.offsetAxis = FieldAt<double>(r, a::kOffsetAxis);
  k.positiveOverTravel = FieldAt<double>(r, a::kPositiveOverTravel);
  k.negativeOverTravel = FieldAt<double>(r, a::kNegativeOverTravel);
  k.velOmo = FieldAt<double>(r, a::kVelOmo);
  k.velMarker = FieldAt<double>(r, a::kVelMarker);
  k.accMin = FieldAt<double>(r, a::kAccMin);
  k.decMin = FieldAt<double>(r, a::kDecMin);
  k.deltaPosAccMax = FieldAt<double>(r, a::kDeltaPosAccMax);
  k.deltaPosAccMin = FieldAt<double>(r, a::kDeltaPosAccMin);
  k.deltaPosDecMax = FieldAt<double>(r, a::kDeltaPosDecMax);
  k.deltaPosDecMin = FieldAt<double>(r, a::kDeltaPosDecMin);
  return k;
}

ModuleFrame::ModuleFrame() {
  // Kinds run from 1 to 4 and index tables_ as kind - 1. The slots get their full size here, and a
  // null slot is a free one.
  for (int kind = 1; kind <= 4; ++kind) {
    tables_[kind - 1].slots.resize(TableSize(static_cast<PointKind>(kind)));
  }
}

ModuleFrame::~ModuleFrame() { Close(); }

void ModuleFrame::Open(DriveDoneCallback done, DriveErrorCallback error,
                       const char* configurationPath, int inputBytes, int outputBytes,
                       bool separateAnalogImages) {
  // Comes first, because it writes waiting defaults to the old path_ and drops points whose
  // offsets were checked against the old images.
  Close();
  done_ = done;
  error_ = error;
  path_ = configurationPath != nullptr ? configurationPath : "";
  input_.assign(static_cast<size_t>(std::max(inputBytes, 0)), 0);
  output_.assign(static_cast<size_t>(std::max(outputBytes, 0)), 0);
  separateAnalog_ = separateAnalogImages;
  analogInput_.assign(separateAnalog_ ? input_.size() : 0, 0);
  analogOutput_.assign(separateAnalog_ ? output_.size() : 0, 0);
  speedOverride = accelerationOverride = decelerationOverride = 100;
  open_ = true;
  const int32_t size = static_cast<int32_t>(output_.size());
  upgradeStart_ = ReadKey("Output_Upgrade", "ByteStart");
  upgradeBytes_ = ReadKey("Output_Upgrade", "NumberBytes");
  // Keeps the range inside the output image. With 16 bytes, a start of 20 becomes 15 and a length
  // of 5 becomes 1; with no bytes both are 0.
  upgradeStart_ = std::clamp(upgradeStart_, 0, std::max(size - 1, 0));
  upgradeBytes_ = std::clamp(upgradeBytes_, 0, size - upgradeStart_);
  FlushDefaults();
}

// Pointers handed out by AddDrive and Point end here, and so at the next Open, which calls this
// too.
void ModuleFrame::Close() {
  FlushDefaults();
  for (auto& axis : axes_) axis.reset();
  axisCount_ = 0;
  for (PointTable& table : tables_) {
    for (auto& point : table.slots) point.reset();
    table.counter = 0;
  }
  input_.clear();
  output_.clear();
  analogInput_.clear();
  analogOutput_.clear();
  open_ = false;
}

// The default goes through the same ProfileTextToInt as a text from the file, so both follow the
// same rules. It is only queued here; the file is touched at the next FlushDefaults.
int32_t ModuleFrame::ReadKey(const std::string& section, const char* key, const char* defaultText) {
  win32::ProfileFile file(path_);
  std::string text = file.ReadString(section, key).value_or(kUnread);
  text.resize(std::min(text.size(), kValueChars));
  if (text == kUnread) {
    // Keys read in a row from one section share a batch; a change of section starts a new one.
    if (pendingDefaults_.empty() || pendingDefaults_.back().section != section) {
      pendingDefaults_.push_back(win32::ProfileSectionBatch{section, false, {}});
    }
    pendingDefaults_.back().steps.push_back(
        win32::ProfileBatchStep{win32::ProfileBatchStep::Action::Write, key, defaultText});
    text = defaultText;
  }
  return ProfileTextToInt(text.c_str());
}

// One replace for all the defaults read: a module registering a thousand points on a missing
// file would otherwise rewrite it twice per point.
void ModuleFrame::FlushDefaults() {
  if (pendingDefaults_.empty()) return;
  std::vector<win32::ProfileSectionBatch> batches;
  // Emptied before the write, so defaults that have no path or cannot be written are not tried
  // again.
  batches.swap(pendingDefaults_);
  if (path_.empty()) return;
  // A file that cannot be written reads as defaults.
  win32::UpdateFileLocked(path_, [&](const win32::FileSnapshot& current) {
    std::optional<std::string> text;
    for (const win32::ProfileSectionBatch& batch : batches) {
      if (!win32::IsValidSectionBatch(batch)) continue;
      // Each batch works on the text left by the one before it, the first on the file's own bytes.
      if (auto next = win32::TextWithSectionBatch(text ? *text : current.bytes, batch)) {
        text = std::move(next);
      }
    }
    return text;
  });
}

// Registers a point at the index the caller chose and returns 0, or kAddIoRefused with the reason
// in status, which may be null. The slot is filled only after the last check, so a refusal leaves
// the table as it was.
int ModuleFrame::AddIO(int kind, const char* name, const void* pointRecord, int32_t* status,
                       int index) {
  int32_t ignored = 0;
  int32_t& answer = status != nullptr ? *status : ignored;
  answer = kRegistrationOk;
  if (kind < 1 || kind > 4 || pointRecord == nullptr) {
    answer = kUnknownKind;
    return kAddIoRefused;
  }
  const PointKind pointKind = static_cast<PointKind>(kind);
  PointTable& table = TableOf(pointKind);
  const int size = TableSize(pointKind);
  if (table.counter >= size) {
    answer = kTableFull;
  } else if (index < 0 || index >= size) {
    answer = kOutOfRange;
  } else if (table.slots[index] != nullptr) {
    answer = kSlotTaken;
  }
  if (answer != kRegistrationOk) return kAddIoRefused;

  auto point = std::make_unique<ModulePointRecord>();
  CopyName(point->name, name);
  namespace p = point_record;
  point->kindBoard = FieldAt<int16_t>(pointRecord, p::kKindBoard);
  point->boardNumber = FieldAt<int32_t>(pointRecord, p::kBoardNumber);
  point->addressPort = FieldAt<int32_t>(pointRecord, p::kAddressPort);
  point->physicalNumber = FieldAt<int32_t>(pointRecord, p::kPhysicalNumber);
  point->swapByte = FieldAt<int16_t>(pointRecord, p::kSwapByte);
  // Two sources for the place in the image: the record's own port and number, or the INI section
  // named after the physical number, such as "DigitalInput_12".
  if (pointsByRecord_) {
    point->byteOffset = point->addressPort;
    point->bitNumber = IsDigital(pointKind) ? point->physicalNumber : 0;
  } else {
    const std::string section = SectionWord(pointKind) + std::to_string(point->physicalNumber);
    point->byteOffset =
        ReadKey(section, IsInput(pointKind) ? "OffsetByteInput" : "OffsetByteOutput");
    if (IsDigital(pointKind)) point->bitNumber = ReadKey(section, "NumberBit");
  }
  if (IsDigital(pointKind)) {
    // Bits count from 1: bit 1 gives mask 0x0001 and bit 16 gives 0x8000. Adding 32 lifts the
    // negative remainder of bit 0 to 31. Shifts of 16 to 31 fall outside the word and leave mask
    // 0, so such a point reads 0 and its writes change nothing.
    const int shift = ((point->bitNumber - 1) % 32 + 32) % 32;
    point->mask = static_cast<uint16_t>((uint32_t{1} << shift) & 0xFFFFu);
  }
  // A word past the image would be read and written outside it.
  if (!WordFits(ImageOf(pointKind).size(), point->byteOffset)) {
    answer = kOutOfRange;
    return kAddIoRefused;
  }
  table.slots[index] = std::move(point);
  // One past the highest index used, not the number of points: index 7 in an empty table makes it
  // 8.
  table.counter = std::max(table.counter, index + 1);
  return 0;
}

// Takes the first free slot and fills it only after the checks. The frame keeps ownership of the
// returned record.
ModuleAxisRecord* ModuleFrame::AddDrive(const char* name, const void* axisRecord, int32_t* status) {
  int32_t ignored = 0;
  int32_t& answer = status != nullptr ? *status : ignored;
  answer = kRegistrationOk;
  const auto free = std::find(axes_.begin(), axes_.end(), nullptr);
  if (free == axes_.end()) {
    answer = kTableFull;
    return nullptr;
  }
  if (axisRecord == nullptr) {
    answer = kAxisValuesUnusable;
    return nullptr;
  }
  const AxisKeys keys = ReadAxisKeys(axisRecord);
  if (!NamedKeysUsable(keys)) {
    answer = kAxisValuesUnusable;
    return nullptr;
  }
  auto axis = std::make_unique<ModuleAxisRecord>();
  CopyName(axis->name, name);
  axis->keys = keys;
  axis->limits = LimitsOf(keys);
  axis->homingSpeed = keys.velOmo;
  axis->markerSpeed = keys.velMarker;
  axis->slot = static_cast<int>(free - axes_.begin());
  *free = std::move(axis);
  axisCount_ = std::max(axisCount_, static_cast<int>(free - axes_.begin()) + 1);
  return free->get();
}

// Belongs after the last AddDrive: the queued defaults are written before any axis gets its
// start-up job.
void ModuleFrame::StopAddDrive() {
  FlushDefaults();
  for (auto& axis : axes_) {
    if (axis != nullptr) axis->job.store(kJobStartUp);
  }
}

// Adds a copy of the table to the axis it names, which has to be registered already. An unknown
// axis, a wrong code, a short record or an axis with no free place ends the call without a report.
void ModuleFrame::CorrectionDrive(const void* table) {
  namespace c = correction_record;
  if (table == nullptr || FieldAt<int16_t>(table, request_record::kCode) != c::kPhysicalCode) {
    return;
  }
  const auto length = FieldAt<uint16_t>(table, request_record::kLength);
  if (length < c::kPoints) return;
  char corrected[9] = {};
  std::memcpy(corrected, static_cast<const uint8_t*>(table) + c::kCorrected, c::kNameBytes);
  ModuleAxisRecord* axis = AxisNamed(corrected);
  if (axis == nullptr) return;
  const auto slot = std::find(axis->corrections.begin(), axis->corrections.end(), nullptr);
  if (slot == axis->corrections.end()) return;
  auto copy = std::make_unique<AxisCorrectionTable>();
  std::memcpy(copy->corrected, corrected, sizeof copy->corrected);
  std::memcpy(copy->input, static_cast<const uint8_t*>(table) + c::kInput, c::kNameBytes);
  // At most 200 points, and no more than the record holds.
  const int held = static_cast<int>((length - c::kPoints) / c::kPointBytes);
  // A record with room for 12 points that claims 20 gives 12, and a negative claim gives 0.
  copy->pointCount =
      std::clamp<int>(FieldAt<int16_t>(table, c::kPointCount), 0, std::min(c::kMaxPoints, held));
  for (int i = 0; i < copy->pointCount; ++i) {
    const size_t at = c::kPoints + static_cast<size_t>(i) * c::kPointBytes;
    copy->points[i] = {FieldAt<double>(table, at), FieldAt<double>(table, at + 8)};
  }
  *slot = std::move(copy);
}

// Null for an unknown kind, an index outside the table or a free slot; the bit and word methods
// rely on this one test.
const ModulePointRecord* ModuleFrame::Point(PointKind kind, int index) const {
  const int k = static_cast<int>(kind);
  if (k < 1 || k > 4 || index < 0 || index >= TableSize(kind)) return nullptr;
  return TableOf(kind).slots[index].get();
}

const std::vector<uint8_t>& ModuleFrame::ImageOf(PointKind kind) const {
  // Without separate images, analog and digital points of one direction share the same bytes.
  if (separateAnalog_ && kind == PointKind::AnalogInput) return analogInput_;
  if (separateAnalog_ && kind == PointKind::AnalogOutput) return analogOutput_;
  return IsInput(kind) ? input_ : output_;
}
std::vector<uint8_t>& ModuleFrame::ImageOf(PointKind kind) {
  const ModuleFrame& self = *this;
  return const_cast<std::vector<uint8_t>&>(self.ImageOf(kind));
}

// Sets value to 0 first, so a missing point or an analog kind reads as 0. ReadWord, in contrast,
// leaves value as it was.
void ModuleFrame::ReadBit(PointKind kind, int index, uint8_t* value) const {
  if (value == nullptr) return;
  *value = 0;
  const ModulePointRecord* point = IsDigital(kind) ? Point(kind, index) : nullptr;
  if (point == nullptr) return;
  *value = (WordAt(ImageOf(kind), point->byteOffset) & point->mask) != 0 ? 1 : 0;
}

void ModuleFrame::WriteBit(PointKind kind, int index, uint8_t value) {
  const ModulePointRecord* point = IsDigital(kind) ? Point(kind, index) : nullptr;
  if (point == nullptr) return;
  std::vector<uint8_t>& image = ImageOf(kind);
  // The whole word is read back so that the other points' bits in it survive.
  uint16_t word = WordAt(image, point->byteOffset);
  word = value != 0 ? static_cast<uint16_t>(word | point->mask)
                    : static_cast<uint16_t>(word & ~point->mask);
  StoreWordAt(image, point->byteOffset, word);
}

void ModuleFrame::ReadWord(PointKind kind, int index, uint16_t* value) const {
  const ModulePointRecord* point = IsDigital(kind) ? nullptr : Point(kind, index);
  if (point == nullptr || value == nullptr) return;
  *value = WordAt(ImageOf(kind), point->byteOffset);
}

void ModuleFrame::WriteWord(PointKind kind, int index, uint16_t value) {
  const ModulePointRecord* point = IsDigital(kind) ? nullptr : Point(kind, index);
  if (point == nullptr) return;
  StoreWordAt(ImageOf(kind), point->byteOffset, value);
}

ModuleAxisRecord* ModuleFrame::AxisAt(int slot) const {
  return slot >= 0 && slot < kModuleAxisSlots ? axes_[slot].get() : nullptr;
}

// The lowest slot wins when two axes share a name, since AddDrive does not compare names. An empty
// name is refused because an axis registered without one holds an empty name too.
ModuleAxisRecord* ModuleFrame::AxisNamed(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (const auto& axis : axes_) {
    if (axis != nullptr && name == axis->name) return axis.get();
  }
  return nullptr;
}

// A null axis reaches the callback as a null name; without a callback the call does nothing.
void ModuleFrame::ReportDriveError(const ModuleAxisRecord* axis, int code) const {
  if (error_ != nullptr) error_(axis != nullptr ? axis->name : nullptr, code);
}

void ModuleFrame::ReportDone(int token) const {
  if (done_ != nullptr) done_(token);
}

}  // namespace modules

// ReadIoPointBlock: the I/O point side of the block loop, and the expansion of multi-bit
// digital points.
//
// A point is stored by its kind (from KIND_SENSOR) in slot number - 1 of its table. A
// digital point of DATA_TYPE BYTE, WORD, DWORD or NIBBLE stands for several bits: it is
// stored first, then one copy per further bit, each named after the block's name, a "."
// and its bit number (the EXTENSION counted up):
//
//   IO_NAME(10,"IN") BYTE, EXTENSION 0  ->  10 "IN.0"  11 "IN.1" ... 17 "IN.7"
//                                           (11..17 name 10 as the point they come from)
//
// A copy that finds no slot ends the expansion: the copies stored stay, the first point
// keeps the name without suffix and the element counts as not stored.
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/win32/text.h"
#include "server/config/config_block_reader.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"

namespace {

using IO = IoPointDefinition;
constexpr KeyField kIoPointKeys[] = {
    KEY_FIELD(IO, "ISO_NAME", Text, isoName),
    KEY_FIELD(IO, "EXTENSION", Text, extension),
    KEY_FIELD(IO, "ESTENSION", Text, extension),
    KEY_FIELD(IO, "DESCRIPTION", CutText, description),
    KEY_FIELD(IO, "TASKCHANGEFRONT", Int16, taskChangeFront),
    KEY_FIELD(IO, "TASKCHANGEVALUE", Int32, taskChangeValue),
    KEY_FIELD(IO, "TASKMODERUN", Int16, taskModeRun),
    FLAGGED_FIELD(IO, "TASKONEPP", UpperText, taskOnePp, taskSet),
    FLAGGED_FIELD(IO, "TASKONENAME", Text, taskOneName, taskSet),
    FLAGGED_FIELD(IO, "TASKZEROPP", UpperText, taskZeroPp, taskSet),
    FLAGGED_FIELD(IO, "TASKZERONAME", Text, taskZeroName, taskSet),
    KEY_FIELD(IO, "KIND_BOARD", Int16, kindBoard),
    KEY_FIELD(IO, "BOARD_NUMBER", Int32, boardNumber),
    KEY_FIELD(IO, "RACK_NUMBER", Int32, boardNumber),
    KEY_FIELD(IO, "ADDRESS_PORT", Int32, addressPort),
    KEY_FIELD(IO, "ADDRESS_CARD", Int32, addressPort),
    KEY_FIELD(IO, "PHYSICAL_NUMBER", Int32, physicalNumber),
    KEY_FIELD(IO, "FALSETRUE_LOGIC", Int16, falseTrueLogic),
    KEY_FIELD(IO, "INDEX_SYSTEM", Int16, indexSystem),
    KEY_FIELD(IO, "DISABLED", Int32, disabled),
    KEY_FIELD(IO, "ZEROONRESET", Int16, zeroOnReset),
    KEY_FIELD(IO, "NOTHREESTATE", Int16, noThreeState),
    KEY_FIELD(IO, "SWAP_BYTE", Int16, swapByte),
    KEY_FIELD(IO, "NORMALIZE", Int16, normalize),
};
static_assert(KeyFieldsAreSane(kIoPointKeys, sizeof(IO)));

ElementKind TableKindOf(int16_t pointKind) {
  switch (static_cast<IoPointKind>(pointKind)) {
    case IoPointKind::DigitalInput:
      return ElementKind::DigitalInput;
    case IoPointKind::DigitalOutput:
      return ElementKind::DigitalOutput;
    case IoPointKind::AnalogInput:
      return ElementKind::AnalogInput;
    case IoPointKind::AnalogOutput:
      return ElementKind::AnalogOutput;
    default:
      return ElementKind::None;
  }
}

bool IsDigital(int16_t pointKind) {
  return pointKind == static_cast<int16_t>(IoPointKind::DigitalInput) ||
         pointKind == static_cast<int16_t>(IoPointKind::DigitalOutput);
}

// "DIGITAL_INPUT" ... "ANALOG_OUTPUT", exactly; any other text leaves the kind.
void ApplyKindSensor(IoPointDefinition& point, const ConfigLine& line) {
  win32::CopyText(point.kindSensor, sizeof point.kindSensor, line.text);
  const std::string_view text(line.text);
  if (text == "DIGITAL_INPUT") point.pointKind = static_cast<int16_t>(IoPointKind::DigitalInput);
  if (text == "DIGITAL_OUTPUT") point.pointKind = static_cast<int16_t>(IoPointKind::DigitalOutput);
  if (text == "ANALOG_INPUT") point.pointKind = static_cast<int16_t>(IoPointKind::AnalogInput);
  if (text == "ANALOG_OUTPUT") point.pointKind = static_cast<int16_t>(IoPointKind::AnalogOutput);
}

// "BIT" ... "NIBBLE" in any case; any other text leaves the type.
void ApplyDataType(IoPointDefinition& point, const ConfigLine& line) {
  const std::string text = win32::ToUpperAscii(line.text);
  IoDataType type;
  if (text == "BIT") {
    type = IoDataType::Bit;
  } else if (text == "BYTE") {
    type = IoDataType::Byte;
  } else if (text == "WORD") {
    type = IoDataType::Word;
  } else if (text == "DWORD") {
    type = IoDataType::Dword;
  } else if (text == "NIBBLE") {
    type = IoDataType::Nibble;
  } else {
    return;
  }
  point.dataType = static_cast<int16_t>(type);
}

// Further bit points of a multi-bit type: 3 for a nibble, else 8 per byte less the first.
int FurtherBitCount(int16_t dataType) {
  if (dataType == static_cast<int16_t>(IoDataType::Nibble)) return 3;
  return 8 * dataType - 1;
}

// The extension text as an integer: its leading decimal number, 0 when none, saturated.
int64_t ExtensionNumber(const IoPointDefinition& point) {
  std::string_view text = win32::FieldText(point.extension, sizeof point.extension);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return (!text.empty() && text.front() == '-') ? INT32_MIN : INT32_MAX;
  }
  (void)end;
  return error == std::errc() ? value : 0;
}

std::string BitName(std::string_view baseName, int64_t bit) {
  return std::string(baseName) + "." + std::to_string(bit);
}

class IoPointBlock final : public RecordBlock<IoPointDefinition> {
 public:
  IoPointBlock(int16_t number, const char* name, const std::string& label)
      : number_(number), name_(name), label_(label) {}

  void Begin() override {
    IoPointDefinition* point = Fresh();
    point->number = number_;
    CopyNameField(point->name, sizeof point->name, name_);
  }

  void ApplyKey(const ConfigLine& line) override {
    if (std::strcmp(line.key, "KIND_SENSOR") == 0) {
      ApplyKindSensor(*record_, line);
    } else if (std::strcmp(line.key, "DATA_TYPE") == 0) {
      ApplyDataType(*record_, line);
    } else {
      ApplyKeyField(kIoPointKeys, record_, line, label_);
    }
  }

  int16_t Store() override {
    IoPointDefinition* point = record_;
    point->lastValue = 0;
    point->resetWord = -1;
    const bool multiBit =
        IsDigital(point->pointKind) && point->dataType != static_cast<int16_t>(IoDataType::Bit);
    if (multiBit && !MultiBitNamesFit(*point)) {
      Discard();
      return 0;
    }
    const std::string problem = PlacePoint(point);
    if (!problem.empty()) {
      Discard();
      LogElementProblem(label_, "not stored: " + problem);
      return 0;
    }
    Take();  // the table owns it now
    return multiBit ? ExpandBits(*point) : 1;
  }

 private:
  // Stores point in its table; empty when stored, else why not (the point stays the
  // caller's): it has no kind, its number lies beyond the table or its slot is taken.
  static std::string PlacePoint(IoPointDefinition* point) {
    const IoPointTable table = IoPointTableOf(TableKindOf(point->pointKind));
    if (table.slots == nullptr) return "KIND_SENSOR names no point kind";
    const int number = point->number;
    if (number < 1 || number > table.slotCount) {
      return "number " + std::to_string(number) + " lies beyond the table of " +
             std::to_string(table.slotCount) + " points";
    }
    const IoPointDefinition* holder = table.slots[number - 1];
    if (holder != nullptr) {
      return "number " + std::to_string(number) + " is taken by \"" +
             std::string(win32::FieldText(holder->name, sizeof holder->name)) + "\"";
    }
    table.slots[number - 1] = point;
    if (number > *table.top) *table.top = static_cast<int16_t>(number);
    return {};
  }

  // The name before suffixing must fit the multi-bit name field, every suffixed name the
  // name field: a cut name could name another point.
  bool MultiBitNamesFit(const IoPointDefinition& point) const {
    const std::string_view base = win32::FieldText(point.name, sizeof point.name);
    if (base.size() >= sizeof point.multiBitName) {
      LogElementProblem(label_, "dropped: the name of a multi-bit point is longer than " +
                                    std::to_string(sizeof point.multiBitName - 1) + " characters");
      return false;
    }
    const int64_t first = ExtensionNumber(point);
    for (int64_t bit = first; bit <= first + FurtherBitCount(point.dataType); ++bit) {
      if (BitName(base, bit).size() >= sizeof point.name) {
        LogElementProblem(label_, "dropped: the bit name " + BitName(base, bit) +
                                      " is longer than " + std::to_string(sizeof point.name - 1) +
                                      " characters");
        return false;
      }
    }
    return true;
  }

  // point is stored; stores its further bit points. 1 when every one found its slot.
  int16_t ExpandBits(IoPointDefinition& point) const {
    const std::string base(win32::FieldText(point.name, sizeof point.name));
    win32::CopyText(point.multiBitName, sizeof point.multiBitName, base);
    const int64_t first = ExtensionNumber(point);
    const int count = FurtherBitCount(point.dataType);
    for (int j = 0; j < count; ++j) {
      const int64_t bit = first + j + 1;
      IoPointDefinition* copy = static_cast<IoPointDefinition*>(AllocateBlock(sizeof point));
      std::memcpy(copy, &point, sizeof point);
      copy->number = static_cast<int16_t>(point.number + j + 1);  // at most 1024 + 31
      copy->physicalNumber = static_cast<int32_t>(static_cast<uint32_t>(point.physicalNumber) +
                                                  static_cast<uint32_t>(j + 1));
      copy->expandedFrom = point.number;
      win32::CopyText(copy->extension, sizeof copy->extension, std::to_string(bit));
      win32::CopyText(copy->name, sizeof copy->name, BitName(base, bit));
      const std::string problem = PlacePoint(copy);
      if (!problem.empty()) {
        ReleaseBlock(copy);
        LogElementProblem(label_, "bit " + std::to_string(bit) + " not stored (" + problem +
                                      "): only points up to " + std::to_string(point.number + j) +
                                      " are stored");
        return 0;
      }
    }
    win32::CopyText(point.name, sizeof point.name, BitName(base, first));
    return 1;
  }

  int16_t number_;
  const char* name_;
  const std::string& label_;
};

}  // namespace

int16_t ReadIoPointBlock(ConfigFile& file, int16_t number, const char* name) {
  if (number < 1) return 0;
  const std::string label = "I/O point " + std::to_string(number) + " \"" + name + "\"";
  if (!HeaderNameFits(label, name, sizeof(IoPointDefinition::name))) return 0;
  IoPointBlock block(number, name, label);
  return RunBlockLoop(file, block, label);
}

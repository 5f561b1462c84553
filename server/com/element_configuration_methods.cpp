// GetNumberAndNameKindElement, ReadElementConfiguration and EditElementConfiguration: the
// elements the server loaded, and their sections of sistema.txt.
//
// An element's section is read both as settings and, at start, as a block:
//   [X]
//   i=PHYSICAL_AXIS_NAME ( "X" )     the block's header
//   b={
//   KEY=value ...
//   e=}
// so every edit is one atomic replace of the file that keeps "e=}" last, and a reset
// rewrites the section where it stands (moved to the end, an unnumbered axis would be
// numbered afresh by the block reader).
#include <cstring>
#include <string_view>

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_batch.h"
#include "platform/win32/profile_document.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/text.h"
#include "server/com/configuration_methods.h"
#include "server/com/configuration_text.h"
#include "server/config/system_elements.h"
#include "server/records/number_format.h"

namespace {

// The numbers reach the client in *piError through Refuse, so they are part of the interface and
// must not be renumbered. Code 2 covers both a point table without entries and an array that could
// not be stored.
enum class ListError { None = 0, UnknownKind = 1, EmptyTableOrArray = 2 };
// The first five names match those of EditError, because FindElement is a template over both and
// returns them by name. Code 5 is where the two part: here the reply array could not be stored,
// there the file could not be written.
enum class ReadError {
  None = 0,
  UnknownKind = 1,
  BadMode = 2,
  NumberNotFound = 3,
  NameNotFound = 4,
  Array = 5
};
enum class EditError {
  None = 0,
  UnknownKind = 1,
  BadMode = 2,
  NumberNotFound = 3,
  NameNotFound = 4,
  WriteFailed = 5
};

// The client's iMode is cast straight to this type, so the values are fixed by the callers.
enum class EditMode { WriteKey = 1, Reset = 2, Delete = 3 };

constexpr size_t kNameBytes = 64;    // sName
constexpr size_t kEntryBytes = 128;  // sEntry, sParameter
// Numbers are padded with zeros to this width both in the replies and in the IO_NAME header: 12
// becomes "0000012".
constexpr int kNumberWidth = 7;
constexpr std::string_view kRepeatValue;  // marks the read list's pair without a key

// The read lists; an empty key is the pair that repeats the value before it.
const std::vector<std::string_view>& AxisReadKeys() {
  static const std::vector<std::string_view> keys = {"Kind_axis",
                                                     "Kind_axis_0",
                                                     "Kind_axis_1",
                                                     "Kind_board_TransducerPosition",
                                                     "Board_number_TransducerPosition",
                                                     "Address_port_TransducerPosition",
                                                     "Physical_number_TransducerPosition",
                                                     "Kind_board_DAC",
                                                     "Board_number_DAC",
                                                     "Address_port_DAC",
                                                     "Physical_number_DAC",
                                                     "Level_TCH",
                                                     "NotifyEnabled",
                                                     "KP",
                                                     "KI",
                                                     "KD",
                                                     "KD2",
                                                     "VoltMaxIntegratedError",
                                                     kRepeatValue,
                                                     "K_DAC_1Volt",
                                                     "Molt_VFF",
                                                     "Molt_AFF",
                                                     "KS",
                                                     "Volt_max",
                                                     "Volt_vel",
                                                     "Volt_offset",
                                                     "Step",
                                                     "Backlash",
                                                     "Revolution",
                                                     "Vel_max",
                                                     "Acc_max",
                                                     "Dec_max",
                                                     "ServoError_standby",
                                                     "ServoError_motion",
                                                     "Position_error",
                                                     "Cycles_positioning",
                                                     "Cycles_wait",
                                                     "Offset_axis",
                                                     "Positive_over_travel",
                                                     "Negative_over_travel",
                                                     "DelayStopCounter",
                                                     "Time_acc_nla",
                                                     "Time_dec_nla",
                                                     "Axis_name_slave",
                                                     "K_follower_slave",
                                                     "VoltStopCounter",
                                                     "VelStopCounter",
                                                     "TimeOutDriverOk",
                                                     "Axis_1_name_anticollision",
                                                     "Distance_1_anticollision",
                                                     "Kind_axis_1_anticollision",
                                                     "Axis_2_name_anticollision",
                                                     "Distance_2_anticollision",
                                                     "Kind_axis_2_anticollision",
                                                     "VoltGantry",
                                                     "DeltaOffset_SlaveGantry",
                                                     "Number_SERVO_switch_port",
                                                     "FalseTrue_logic_SERVO_switch",
                                                     "Number_DRVOK_switch_port",
                                                     "FalseTrue_logic_DRVOK_switch",
                                                     "Number_PHASE_switch_port",
                                                     "FalseTrue_logic_PHASE_switch",
                                                     "Delay_PHASE",
                                                     "Volt_PHASE",
                                                     "Number_OMO_switch_port"};
  return keys;
}

// ResetKeysOf also uses this list, by position: it writes the first key itself with a kind and
// leaves the last one out. A key added at either end would therefore change what a reset writes,
// not only what a read returns.
const std::vector<std::string_view>& PairReadKeys() {
  static const std::vector<std::string_view> keys = {
      "Kind_Axis",          "Kind_Axis_0",    "Kind_Axis_1",    "Axis_name_abscissa",
      "Axis_name_ordinate", "Axis_name_1",    "Axis_name_2",    "Axis_name_3",
      "Axis_name_4",        "Lenght_arm_1",   "Lenght_arm_2",   "Abs_offset_A",
      "Vel_max_axis_A",     "Acc_max_axis_A", "Dec_max_axis_A", "Abs_offset_O",
      "Vel_max_axis_O",     "Acc_max_axis_O", "Dec_max_axis_O", "Lenght_arm_3"};
  return keys;
}

// Used for the reset too, where the first key gets the value "SPINDLE" and the rest "0". The kind
// key has to stay in first place.
const std::vector<std::string_view>& SpindleReadKeys() {
  static const std::vector<std::string_view> keys = {"Kind_spindle",
                                                     "Number_DAC_switch_port",
                                                     "Number_ACD_switch_port",
                                                     "NotifyEnabled",
                                                     "Axis_SERVO_with_move",
                                                     "K_DAC_1Volt",
                                                     "Volt_max",
                                                     "Volt_turn",
                                                     "Volt_offset",
                                                     "Turn_max",
                                                     "Acc_max",
                                                     "Dec_max",
                                                     "Turn_min",
                                                     "Number_ENABLE_switch_port",
                                                     "FalseTrue_logic_ENABLE_switch",
                                                     "Number_DRVOK_switch_port",
                                                     "FalseTrue_logic_DRVOK_switch",
                                                     "Number_STOP_switch_port",
                                                     "FalseTrue_logic_STOP_switch"};
  return keys;
}

// Shared by inputs and outputs; the analog list below lacks the first two keys, so the same key
// stands at a different place in the two replies.
const std::vector<std::string_view>& DigitalReadKeys() {
  static const std::vector<std::string_view> keys = {
      "Index_system", "FalseTrue_logic", "Kind_sensor",    "Kind_board",
      "Rack_number",  "Address_port",    "Physical_number"};
  return keys;
}

const std::vector<std::string_view>& AnalogReadKeys() {
  static const std::vector<std::string_view> keys = {"Kind_sensor", "Kind_board", "Rack_number",
                                                     "Address_port", "Physical_number"};
  return keys;
}

// The reset keys after the first, each written as "0".
const std::vector<std::string_view>& AxisResetKeys() {
  static const std::vector<std::string_view> keys = {"Kind_Axis_0",
                                                     "Kind_Axis_1",
                                                     "Kind_board_TransducerPosition",
                                                     "Board_number_TransducerPosition",
                                                     "Address_port_TransducerPosition",
                                                     "Physical_number_TransducerPosition",
                                                     "Kind_board_DAC",
                                                     "Board_number_DAC",
                                                     "Address_port_DAC",
                                                     "Physical_number_DAC",
                                                     "Level_TCH",
                                                     "NotifyEnabled",
                                                     "KP",
                                                     "KI",
                                                     "KD",
                                                     "KD2",
                                                     "VoltMaxIntegratedError",
                                                     "K_DAC_1Volt",
                                                     "Molt_VFF",
                                                     "Molt_AFF",
                                                     "KS",
                                                     "Volt_max",
                                                     "Volt_vel",
                                                     "Volt_offset",
                                                     "Step",
                                                     "Backlash",
                                                     "Revolution",
                                                     "Vel_max",
                                                     "Acc_max",
                                                     "Dec_max",
                                                     "ServoError_standby",
                                                     "ServoError_motion",
                                                     "Position_error",
                                                     "Cycles_positioning",
                                                     "Cycles_wait",
                                                     "Offset_axis",
                                                     "Positive_over_travel",
                                                     "Negative_over_travel",
                                                     "DelayStopCounter",
                                                     "Time_acc_nla",
                                                     "Time_dec_nla",
                                                     "Axis_name_slave",
                                                     "K_follower_slave",
                                                     "VoltStopCounter",
                                                     "VelStopCounter",
                                                     "TimeOutDriverOk",
                                                     "Axis_1_name_anticollision",
                                                     "Distance_1_anticollision",
                                                     "Kind_axis_1_anticollision",
                                                     "Axis_2_name_anticollision",
                                                     "Distance_2_anticollision",
                                                     "Kind_axis_2_anticollision",
                                                     "VoltGantry",
                                                     "DeltaOffset_SlaveGantry",
                                                     "Number_SERVO_switch_port",
                                                     "FalseTrue_logic_SERVO_switch",
                                                     "Number_DRVOK_switch_port",
                                                     "FalseTrue_logic_DRVOK_switch",
                                                     "Number_PHASE_switch_port",
                                                     "FalseTrue_logic_PHASE_switch",
                                                     "Delay_PHASE",
                                                     "Volt_PHASE",
                                                     "Number_OMO_switch_port",
                                                     "FalseTrue_logic_OMO_switch",
                                                     "Space_OMO",
                                                     "Vel_OMO",
                                                     "Vel_MARKER",
                                                     "Number_MARKER_switch_port",
                                                     "FalseTrue_logic_MARKER_switch",
                                                     "Number_DIRECTION_switch_port",
                                                     "FalseTrue_logic_DIRECTION_switch",
                                                     "Number_STEP_switch_port",
                                                     "FalseTrue_logic_STEP_switch"};
  return keys;
}

// One element found in the tables: where its section is and how its block opens.
struct FoundElement {
  ElementKind kind = ElementKind::None;
  std::string section;  // its name; a pair's abscissa name; a bit point's multi-bit name
  std::string header;   // the "i" line a reset writes
};

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A name that fills its whole field has no closing null; strnlen stops at the field's size, where
// reading it as a plain C string would run into the next member.
std::string FieldName(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

FoundElement AxisElement(const AxisDefinition& axis) {
  const std::string name = FieldName(axis.name, sizeof axis.name);
  return {ElementKind::PhysicalAxis, name, "PHYSICAL_AXIS_NAME ( " + Quoted(name) + " )"};
}

// A pair has one section, named after its abscissa, whichever of its two axes was asked for. For X
// and Y the section is [X] and the header reads VIRTUAL_AXES_NAME ( "X" , "Y" ).
FoundElement PairElement(const VirtualAxisDefinition& pair) {
  const std::string abscissa = FieldName(pair.abscissaName, sizeof pair.abscissaName);
  const std::string ordinate = FieldName(pair.ordinateName, sizeof pair.ordinateName);
  return {ElementKind::VirtualAxes, abscissa,
          "VIRTUAL_AXES_NAME ( " + Quoted(abscissa) + " , " + Quoted(ordinate) + " )"};
}

FoundElement SpindleElement(const SpindleDefinition& spindle) {
  const std::string name = FieldName(spindle.name, sizeof spindle.name);
  return {ElementKind::Spindle, name, "SPINDLE_NAME ( " + Quoted(name) + " )"};
}

// A bit point of a multi-bit header lives in its header's section.
FoundElement PointElement(ElementKind kind, const IoPointDefinition& point) {
  // An ordinary point has no multi-bit name and falls back to its own.
  std::string name = FieldName(point.multiBitName, sizeof point.multiBitName);
  if (name.empty()) name = FieldName(point.name, sizeof point.name);
  // Number and name must both be the header's. A point 12 with expandedFrom 10 and multi-bit name
  // "M" leads to section [M] and the header IO_NAME ( 0000010, "M" ), so resetting one bit does
  // not renumber the group.
  const int number = point.expandedFrom != 0 ? point.expandedFrom : point.number;
  return {kind, name,
          "IO_NAME ( " + FormatIntZeroPad(kNumberWidth, number) + ", " + Quoted(name) + " )"};
}

// Has to pass before the client's number is cast to ElementKind: the switches below take what they
// do not name as an I/O kind, in some of them as an analog one. The list method's extra kinds 14
// and 15 are refused here.
bool IsKnownKind(int kind) { return kind >= 1 && kind <= 7; }

// Looks in the tables the server loaded, not in the file. Slots may be empty, so each is tested
// before use, and the axis, pair and spindle loops stop at the smaller of the count and the
// table's size.
std::optional<FoundElement> FindByNumber(ElementKind kind, int number) {
  switch (kind) {
    case ElementKind::PhysicalAxis:
      for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
        if (AxisTable[i] && AxisTable[i]->number == number) return AxisElement(*AxisTable[i]);
      }
      return std::nullopt;
    case ElementKind::VirtualAxes:
      for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
        const VirtualAxisDefinition* pair = VirtualAxesTable[i];
        // A pair takes two consecutive numbers, the abscissa's and the one after it. A pair with
        // number 5 is found by 5 and by 6, and both give the same section.
        if (pair && (pair->number == number || pair->number + 1 == number))
          return PairElement(*pair);
      }
      return std::nullopt;
    case ElementKind::Spindle:
      for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
        if (SpindleTable[i] && SpindleTable[i]->number == number)
          return SpindleElement(*SpindleTable[i]);
      }
      return std::nullopt;
    default: {
      const IoPointTable table = IoPointTableOf(kind);
      // Kinds without a table and numbers outside 1 to the table's top are turned away before the
      // lookup; a number within the range can still have no point.
      if (!table.slots || number < 1 || number > *table.top) return std::nullopt;
      const IoPointDefinition* point = FindIoPoint(kind, number);
      if (!point) return std::nullopt;
      return PointElement(kind, *point);
    }
  }
}

// Gives the same answers as FindByNumber, with a name as the key. Axis and pair names are compared
// exactly, so "x" does not find "X"; spindles and points follow the rules of their own lookup
// functions.
std::optional<FoundElement> FindByName(ElementKind kind, std::string_view name) {
  switch (kind) {
    case ElementKind::PhysicalAxis:
      for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
        if (AxisTable[i] && FieldName(AxisTable[i]->name, sizeof AxisTable[i]->name) == name) {
          return AxisElement(*AxisTable[i]);
        }
      }
      return std::nullopt;
    case ElementKind::VirtualAxes:
      for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
        const VirtualAxisDefinition* pair = VirtualAxesTable[i];
        // Either axis name finds the pair; PairElement then turns to the abscissa's section.
        if (pair && (FieldName(pair->abscissaName, sizeof pair->abscissaName) == name ||
                     FieldName(pair->ordinateName, sizeof pair->ordinateName) == name)) {
          return PairElement(*pair);
        }
      }
      return std::nullopt;
    case ElementKind::Spindle: {
      const int index = FindSpindleIndex(name);
      // Negative is the not-found answer; any other index is taken as a filled slot and used
      // directly.
      if (index < 0) return std::nullopt;
      return SpindleElement(*SpindleTable[index]);
    }
    default: {
      // This is a position in the slot array and not a point number, so it indexes the table
      // directly and does not go through FindIoPoint.
      const int slot = FindIoPointSlot(kind, name);
      if (slot < 0) return std::nullopt;
      return PointElement(kind, *IoPointTableOf(kind).slots[slot]);
    }
  }
}

// Lookup by iModeNumberOrName: the error code of a failure, None when found.
template <typename Error>
Error FindElement(ElementKind kind, int modeNumberOrName, int number, const com::BSTR& name,
                  std::optional<FoundElement>& found) {
  // The mode decides which argument counts: with 1 the name is ignored, with 2 the number. On
  // failure found stays empty, so callers may use it only after None.
  if (modeNumberOrName == 1) {
    found = FindByNumber(kind, number);
    return found ? Error::None : Error::NumberNotFound;
  }
  if (modeNumberOrName == 2) {
    // A name longer than its buffer names no element.
    const std::optional<std::string> narrow = ClientText(name, kNameBytes);
    // An empty name is stopped here, as it could otherwise match a table entry whose name field is
    // blank.
    if (narrow && !narrow->empty()) found = FindByName(kind, *narrow);
    return found ? Error::None : Error::NameNotFound;
  }
  // Neither number nor name has been looked at in this case.
  return Error::BadMode;
}

// The kind has already passed IsKnownKind, so what is left for the default are the two analog
// kinds.
const std::vector<std::string_view>& ReadKeysOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::PhysicalAxis:
      return AxisReadKeys();
    case ElementKind::VirtualAxes:
      return PairReadKeys();
    case ElementKind::Spindle:
      return SpindleReadKeys();
    case ElementKind::DigitalInput:
    case ElementKind::DigitalOutput:
      return DigitalReadKeys();
    default:
      return AnalogReadKeys();
  }
}

// The keys and values a reset writes between "b" and "e".
std::vector<std::pair<std::string, std::string>> ResetKeysOf(ElementKind kind) {
  std::vector<std::pair<std::string, std::string>> keys;
  // Takes a half-open range of positions: first is included, last is not. The second test keeps a
  // range that is too long inside the list.
  auto zeros = [&keys](const std::vector<std::string_view>& names, size_t first, size_t last) {
    for (size_t i = first; i < last && i < names.size(); ++i) keys.emplace_back(names[i], "0");
  };
  switch (kind) {
    case ElementKind::PhysicalAxis:
      // The inner quotes belong to the value and end up in the file. The kind is the one text
      // among the zeros, which is why it is written apart from the list.
      keys.emplace_back("Kind_Axis", "\"ARM\"");
      zeros(AxisResetKeys(), 0, AxisResetKeys().size());
      break;
    case ElementKind::VirtualAxes:
      keys.emplace_back("Kind_Axis", "\"ARM\"");
      // Starts at 1 because "Kind_Axis" is already written. Of the 20 keys in the list, positions
      // 1 to 18 are written as zero.
      zeros(PairReadKeys(), 1, PairReadKeys().size() - 1);  // not "Lenght_arm_3"
      break;
    case ElementKind::Spindle:
      keys.emplace_back("Kind_spindle", "\"SPINDLE\"");
      zeros(SpindleReadKeys(), 1, SpindleReadKeys().size());
      break;
    case ElementKind::DigitalInput:
    case ElementKind::DigitalOutput:
      keys.emplace_back("Index_system", "0");
      keys.emplace_back("FalseTrue_logic", "0");
      // The block header is IO_NAME for inputs and outputs alike, so this key is what tells the
      // two apart in a section that has been reset.
      keys.emplace_back("Kind_sensor", kind == ElementKind::DigitalInput ? "\"DIGITAL_INPUT\""
                                                                         : "\"DIGITAL_OUTPUT\"");
      for (const char* key : {"Kind_board", "Board_number", "Address_port", "Physical_number"}) {
        keys.emplace_back(key, "0");
      }
      break;
    default:
      // As for the digital kinds, this value is the only difference between the two analog blocks.
      keys.emplace_back("Kind_sensor", kind == ElementKind::AnalogInput ? "\"ANALOG_INPUT\""
                                                                        : "\"ANALOG_OUTPUT\"");
      for (const char* key : {"Kind_board", "Board_number", "Address_port", "Physical_number"}) {
        keys.emplace_back(key, "0");
      }
      break;
  }
  return keys;
}

// These keys are the frame of the element's block, and a client that wrote one of them would break
// it. Blanks around the key and its case are ignored, so " E " is caught as well.
bool IsBlockKey(std::string_view key) {
  key = win32::TrimBlanks(key);
  return win32::EqualsNoCase(key, "i") || win32::EqualsNoCase(key, "b") ||
         win32::EqualsNoCase(key, "e");
}

// S_FALSE counts as success in COM, so the call itself goes through and the client has to look at
// *piError for the reason. The pointer is not tested here: each method checks it before its first
// refusal.
template <typename Error>
com::HRESULT Refuse(int* piError, Error code) {
  *piError = static_cast<int>(code);
  return com::S_FALSE;
}

}  // namespace

// Lists the loaded elements as one flat array of texts, from the tables and without opening the
// file. *piNumberBSTR counts texts and not elements: three axes give 6. It stays 0 on each
// refusal.
com::HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                         com::VARIANT* pVarBSTR, int* piError) {
  if (!piNumberBSTR || !pVarBSTR || !piError) return com::E_POINTER;
  *piError = 0;
  *piNumberBSTR = 0;
  std::vector<std::string> texts;
  auto number = [](int value) { return FormatIntZeroPad(kNumberWidth, value); };
  if (iKindOfElement == 1) {
    for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
      // Empty slots are passed over, so the reply can hold fewer elements than the table's count.
      if (!AxisTable[i]) continue;
      texts.push_back(number(AxisTable[i]->number));
      texts.push_back(FieldName(AxisTable[i]->name, sizeof AxisTable[i]->name));
    }
  } else if (iKindOfElement == 2) {
    for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
      const VirtualAxisDefinition* pair = VirtualAxesTable[i];
      if (!pair) continue;
      // A pair puts the name before the number, the reverse of the other kinds. X and Y with
      // number 5 give "X", "0000005", "Y", "0000006".
      texts.push_back(FieldName(pair->abscissaName, sizeof pair->abscissaName));
      texts.push_back(number(pair->number));
      texts.push_back(FieldName(pair->ordinateName, sizeof pair->ordinateName));
      texts.push_back(number(pair->number + 1));
    }
  } else if (iKindOfElement == 3) {
    for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
      if (!SpindleTable[i]) continue;
      texts.push_back(number(SpindleTable[i]->number));
      texts.push_back(FieldName(SpindleTable[i]->name, sizeof SpindleTable[i]->name));
    }
  } else if ((iKindOfElement >= 4 && iKindOfElement <= 7) || iKindOfElement == 14 ||
             iKindOfElement == 15) {
    // Kinds 14 and 15 stand for kinds 4 and 5 (the kind less 10), limited to the points whose
    // kindBoard is not 0.
    const bool onBoardOnly = iKindOfElement >= 14;
    const ElementKind kind =
        static_cast<ElementKind>(onBoardOnly ? iKindOfElement - 10 : iKindOfElement);
    const IoPointTable table = IoPointTableOf(kind);
    // The table's top is cut to the number of slots, so a top that is too high cannot lead the
    // loop past the array.
    const int top = *table.top < table.slotCount ? *table.top : table.slotCount;
    // An empty table is refused at once, with a 16-bit 0 in the variant in place of an array.
    if (top <= 0) {
      *pVarBSTR = com::VARIANT::Int16(0);
      return Refuse(piError, ListError::EmptyTableOrArray);
    }
    for (int slot = 0; slot < top; ++slot) {
      const IoPointDefinition* point = table.slots[slot];
      if (!point || (onBoardOnly && point->kindBoard == 0)) continue;
      // Each bit point is listed under its own number and name here; the name and number of its
      // multi-bit header matter only for finding the section.
      texts.push_back(number(point->number));
      texts.push_back(FieldName(point->name, sizeof point->name));
    }
  } else {
    return Refuse(piError, ListError::UnknownKind);
  }
  // The count is set after the array has been stored, so it never announces texts the client did
  // not get.
  if (!StoreTextArray(texts, pVarBSTR)) return Refuse(piError, ListError::EmptyTableOrArray);
  *piNumberBSTR = static_cast<int>(texts.size());
  return com::S_OK;
}

// Finds the element in the loaded tables, then reads its section from the file as it is now, so
// the reply shows edits made since the start. Keys the section lacks are still returned, with
// kMissingValue, which keeps each pair at a fixed place.
com::HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                      const com::BSTR& sName, int* piNumberBSTR,
                                      com::VARIANT* pVarBSTR, int* piError) {
  if (!piNumberBSTR || !pVarBSTR || !piError) return com::E_POINTER;
  *piError = 0;
  *piNumberBSTR = 0;
  if (!IsKnownKind(iKindOfElement)) return Refuse(piError, ReadError::UnknownKind);
  const ElementKind kind = static_cast<ElementKind>(iKindOfElement);
  std::optional<FoundElement> found;
  if (ReadError error = FindElement<ReadError>(kind, iModeNumberOrName, iNumber, sName, found);
      error != ReadError::None) {
    return Refuse(piError, error);
  }
  // One version of the file for the whole element.
  const std::optional<win32::FileSnapshot> snapshot = win32::ReadSnapshot(SistemaTxtHostPath());
  // A file that cannot be read becomes an empty document: the reply is then complete, with the
  // missing-value text for the keys, and not an error.
  const win32::ProfileDocument document(snapshot ? snapshot->bytes : std::string());
  std::vector<std::string> texts;
  for (std::string_view key : ReadKeysOf(kind)) {
    if (key.empty()) {  // the pair without a key repeats the value before it
      // Copied, because a reference to the last text would dangle once the first push_back makes
      // the vector grow. With VoltMaxIntegratedError at 5, the texts run "VoltMaxIntegratedError",
      // "5", "5", "5".
      const std::string previous = texts.back();
      texts.push_back(previous);
      texts.push_back(previous);
      continue;
    }
    const std::optional<std::string_view> value = document.Value(found->section, key);
    texts.emplace_back(key);
    // A longer value is cut to this many characters without an error.
    texts.emplace_back(value ? value->substr(0, kConfigValueChars) : kMissingValue);
  }
  if (!StoreTextArray(texts, pVarBSTR)) return Refuse(piError, ReadError::Array);
  *piNumberBSTR = static_cast<int>(texts.size());
  return com::S_OK;
}

// Gathers the steps of a write or a reset first and touches the file in the single update at the
// end, so a refusal on the way leaves it unchanged. The loaded tables are not altered: the element
// is still found under its old data after an edit or a deletion.
com::HRESULT EditElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                      const com::BSTR& sName, int iMode, const com::BSTR& sEntry,
                                      const com::BSTR& sParameter, int* piError) {
  if (!piError) return com::E_POINTER;
  *piError = 0;
  if (!IsKnownKind(iKindOfElement)) return Refuse(piError, EditError::UnknownKind);
  const ElementKind kind = static_cast<ElementKind>(iKindOfElement);
  std::optional<FoundElement> found;
  if (EditError error = FindElement<EditError>(kind, iModeNumberOrName, iNumber, sName, found);
      error != EditError::None) {
    return Refuse(piError, error);
  }
  using Action = win32::ProfileBatchStep::Action;
  win32::ProfileSectionBatch batch;
  batch.section = found->section;
  // The cast is valid for any number the client sends, and unknown ones fall to the default.
  switch (static_cast<EditMode>(iMode)) {
    case EditMode::WriteKey: {
      const std::optional<std::string> key = ClientName(sEntry, kEntryBytes);
      const std::optional<std::string> value = ClientText(sParameter, kEntryBytes);
      // A key or value that could not be converted, and a key of the block's frame, are answered
      // with the same code as a failed write; nothing has been written at that point.
      if (!key || !value || IsBlockKey(*key)) return Refuse(piError, EditError::WriteFailed);
      // A new key is added at the end of the section, so the closing line is taken out first and
      // put back afterwards. Writing KD=2 into b={, KP=1, e=} gives b={, KP=1, KD=2, e=}; without
      // this step KD would stand behind the closing line, outside the block.
      batch.steps.push_back({Action::DeleteKey, "e", ""});
      batch.steps.push_back({Action::Write, *key, *value});
      batch.steps.push_back({Action::Write, "e", "}"});
      break;
    }
    case EditMode::Reset:
      // Removes all the old lines, including keys the reset list does not know, so nothing of the
      // earlier settings remains.
      batch.emptyFirst = true;
      // The emptied section has lost its header too; it is rebuilt from the loaded tables, so the
      // element keeps its name and, for a point, its number.
      batch.steps.push_back({Action::Write, "i", found->header});
      batch.steps.push_back({Action::Write, "b", "{"});
      for (auto& [key, value] : ResetKeysOf(kind))
        batch.steps.push_back({Action::Write, key, value});
      batch.steps.push_back({Action::Write, "e", "}"});
      break;
    case EditMode::Delete: {
      win32::ProfileFile file(SistemaTxtHostPath());
      // Works on the file directly and returns, without the batch below. The whole section goes:
      // deleting one axis of a pair removes both, and deleting one bit removes its multi-bit
      // header with all its points.
      if (!file.DeleteSection(found->section)) return Refuse(piError, EditError::WriteFailed);
      return com::S_OK;
    }
    // Reached only after the element was found, so a call with both a wrong element and a wrong
    // mode reports the element.
    default:
      return Refuse(piError, EditError::BadMode);
  }
  if (!win32::UpdateProfileSection(SistemaTxtHostPath(), batch))
    return Refuse(piError, EditError::WriteFailed);
  return com::S_OK;
}

/*
 * Reads and writes digital and analog points and global variables, and looks up or stores the
 * names and descriptions of points, globals, axes and spindles. Each public method first requires
 * an open driver device, then turns a name or number into a definition. Point values travel in a
 * batch record whose entries hold point numbers counted from 1, beside an array of slots counted
 * from 0. Globals skip the driver and go straight to the GlobalVariables array. Descriptions come
 * from the loaded definitions or from the element's section of sistema.txt, and are written only
 * to that file.
 */
#include "server/com/io_methods.h"

#include <cmath>
#include <cstring>
#include <string>

#include "server/com/system_status_methods.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/io_points.h"
#include "server/executive/com_object_state.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kNoDevice = 1;
constexpr int kNotFound = 2;
constexpr int kBadGlobal = 3;
constexpr size_t kNameBuffer = 64;          // a name as the methods convert it, NUL included
constexpr size_t kDescriptionBuffer = 128;  // the value WriteFieldDescription writes
constexpr uint32_t kSectionDescriptionBuffer = 64;  // at most 63 characters read back
// A value of iKindValue, not a number of points: the mask it asks for spans up to 16 points.
constexpr int kEnableMaskWidth = 13;

int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

// A text that does not fit its buffer names nothing: it is never cut into another name.
bool FitsBuffer(std::string_view text, size_t buffer) { return text.size() < buffer; }

// A double truncated toward zero; NaN reads 0 and values beyond 32 bits stop at the ends.
int32_t TruncatedInt(double value) {
  if (std::isnan(value)) return 0;
  // The ends are tested before the cast, because converting a double outside the 32-bit range is
  // undefined. Both limits are exact as doubles.
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool IsGlobalNumber(int number) { return number >= 1 && number <= kHighestGlobalVariable; }

// Numbers outside 1-4 give None, which FindPoint answers with null and FindFieldElement takes as
// the cue to try its other kinds.
ElementKind PointKind(int iKindIO) {
  switch (iKindIO) {
    case 1:
      return ElementKind::DigitalInput;
    case 2:
      return ElementKind::DigitalOutput;
    case 3:
      return ElementKind::AnalogInput;
    case 4:
      return ElementKind::AnalogOutput;
    default:
      return ElementKind::None;
  }
}

bool IsDigital(ElementKind kind) {
  return kind == ElementKind::DigitalInput || kind == ElementKind::DigitalOutput;
}

// The point of kind by name (iKindName 1) or number (2); null when none.
IoPointDefinition* FindPoint(ElementKind kind, int iKindName, std::string_view name, int number) {
  if (kind == ElementKind::None) return nullptr;
  if (iKindName == 1) {
    if (!FitsBuffer(name, kNameBuffer)) return nullptr;
    const int slot = FindIoPointSlot(kind, name);
    // Slots count from 0 and points from 1, so slot 4 is fetched as point 5. A negative slot means
    // that no point has the name.
    return slot < 0 ? nullptr : FindIoPoint(kind, slot + 1);
  }
  if (iKindName == 2) return FindIoPoint(kind, number);
  return nullptr;
}

// The batch of the points numbered first, first + 1, ... (at most width) of kind: all of
// them (whole) or up to the first missing one. 0 when the group is not complete as asked.
int CollectPoints(ElementKind kind, int first, int width, bool whole, VosDrvPlcRecord* batch,
                  int* slots) {
  int count = 0;
  for (; count < width; ++count) {
    // A gap ends the group even when higher numbers exist, so entry k is always point first + k
    // and can stand for bit k of the value.
    if (FindIoPoint(kind, first + count) == nullptr) break;
    batch->entries[count].point = static_cast<int16_t>(first + count);
    batch->entries[count].value = 0;
    slots[count] = first + count - 1;
  }
  // With whole set, a group of 8 starting at point 60 of 64 finds five points and returns 0.
  // batch->count is then not filled in, so the caller must not send the batch.
  if (whole && count < width) return 0;
  batch->count = static_cast<int16_t>(count);
  return count;
}

// Only value kinds 2 and 3 reach this, so whatever is not a byte is a word.
int DigitalWidth(int iKindValue) { return iKindValue == 2 ? 8 : 16; }

// pdValue may be null: the read is still carried out and its success or refusal reported, and only
// the value is dropped.
int ReadPoint(ElementKind kind, IoPointDefinition* point, int iKindValue, double* pdValue,
              int* piError) {
  const int n = point->number;
  const int slot = n - 1;
  switch (iKindValue) {
    case 1: {
      // A single bit exists only for digital points; an analog point is refused before the driver
      // is asked.
      if (!IsDigital(kind)) return Refuse(piError, kNotFound);
      uint8_t bit = 0;
      const int16_t status = kind == ElementKind::DigitalInput
                                 ? ReadInputBit(point->number, &bit, slot)
                                 : ReadOutputBit(point->number, &bit, slot);
      if (status != 0) return Refuse(piError, kNotFound);
      if (pdValue != nullptr) *pdValue = (bit & 1) != 0 ? 1.0 : 0.0;
      return 0;
    }
    case 2:
    case 3: {
      VosDrvPlcRecord batch;
      int slots[kPlcBatchMaxEntries] = {};
      if (IsDigital(kind)) {
        // A read accepts a short group, and the points missing at its end read as 0 bits. If only
        // n to n + 4 exist and n and n + 2 are on, a byte read gives 1 + 4 = 5.
        const int count = CollectPoints(kind, n, DigitalWidth(iKindValue), false, &batch, slots);
        if (count == 0) return Refuse(piError, kNotFound);
        const int16_t status = kind == ElementKind::DigitalInput ? ReadInputBits(&batch, slots)
                                                                 : ReadOutputBits(&batch, slots);
        if (status != 0) return Refuse(piError, kNotFound);
        uint32_t packed = 0;
        for (int k = 0; k < count; ++k) {
          if ((batch.entries[k].value & 1) != 0) packed |= 1u << k;
        }
        if (pdValue != nullptr) *pdValue = static_cast<double>(packed);
        return 0;
      }
      // An analog point holds its whole value in one entry, so byte and word differ only in how
      // that entry is converted below.
      batch.count = 1;
      batch.entries[0].point = point->number;
      slots[0] = slot;
      const int16_t status = kind == ElementKind::AnalogInput ? ReadAnalogInputs(&batch, slots)
                                                              : ReadAnalogOutputs(&batch, slots);
      if (status != 0) return Refuse(piError, kNotFound);
      const int16_t raw = batch.entries[0].value;
      // The byte is the low 8 bits taken as unsigned, and the word keeps its sign: a raw value of
      // -2 reads as 254 for kind 2 and as -2 for kind 3.
      if (pdValue != nullptr) {
        *pdValue = iKindValue == 2 ? static_cast<double>(static_cast<uint16_t>(raw) & 0xFFu)
                                   : static_cast<double>(raw);
      }
      return 0;
    }
    case 4:
      return kind == ElementKind::DigitalOutput ? 0 : Refuse(piError, kNotFound);
    // Built from the loaded definitions without asking the driver. A bit is 1 when its point is
    // enabled, and the first missing point ends the mask: three points with the first disabled
    // give 2 + 4 = 6.
    case kEnableMaskWidth: {
      if (!IsDigital(kind)) return 0;
      uint32_t mask = 0;
      int count = 0;
      for (; count < 16; ++count) {
        const IoPointDefinition* next = FindIoPoint(kind, n + count);
        if (next == nullptr) break;
        if (next->disabled == 0) mask |= 1u << count;
      }
      if (count == 0) return Refuse(piError, kNotFound);
      if (pdValue != nullptr) *pdValue = static_cast<double>(mask);
      return 0;
    }
    default:
      return 0;
  }
}

int WritePoint(ElementKind kind, IoPointDefinition* point, int iKindValue, int32_t value,
               int* piError) {
  const int n = point->number;
  switch (iKindValue) {
    case 1: {
      if (!IsDigital(kind)) return Refuse(piError, kNotFound);
      // Any nonzero value switches the point on, but WriteIoMethod has already truncated it: 0.5
      // arrives as 0 and switches the point off, while -1 switches it on.
      const uint8_t bit = value != 0 ? 1 : 0;
      VosDrvPlcRecord batch;
      batch.count = 1;
      batch.entries[0].point = point->number;
      batch.entries[0].value = bit;
      const int slots[1] = {n - 1};
      const int16_t status = kind == ElementKind::DigitalInput ? WriteInputBits(&batch, slots)
                                                               : WriteOutputBits(&batch, slots);
      // The edge task starts only after the driver has accepted the write, so a refused write
      // raises no edge.
      if (status != 0) return Refuse(piError, kNotFound);
      (void)StartIoEdgeTask(point, bit);
      return 0;
    }
    case 2:
    case 3: {
      VosDrvPlcRecord batch;
      int slots[kPlcBatchMaxEntries] = {};
      int16_t status = 0;
      if (IsDigital(kind)) {
        // A write needs the full width, unlike a read: if one point of the 8 or 16 is missing,
        // nothing is sent and no part of the group changes.
        const int count = CollectPoints(kind, n, DigitalWidth(iKindValue), true, &batch, slots);
        if (count == 0) return Refuse(piError, kNotFound);
        for (int k = 0; k < count; ++k) {
          // Bit k goes to point n + k, and zero bits switch points off too: a byte value of 5
          // turns on n and n + 2 and turns off the other six. Higher bits of the value are
          // ignored.
          batch.entries[k].value = static_cast<int16_t>((static_cast<uint32_t>(value) >> k) & 1u);
        }
        status = kind == ElementKind::DigitalInput ? WriteInputBits(&batch, slots)
                                                   : WriteOutputBits(&batch, slots);
      } else {
        // Only analog outputs come here, as WriteIoMethod refuses analog inputs. The mask keeps
        // the low bits without limiting the value: -1 becomes 255 as a byte, and as a word 0xFFFF,
        // which is stored as -1.
        const uint32_t bits = static_cast<uint32_t>(value) & (iKindValue == 2 ? 0xFFu : 0xFFFFu);
        batch.count = 1;
        batch.entries[0].point = point->number;
        batch.entries[0].value = static_cast<int16_t>(static_cast<uint16_t>(bits));
        slots[0] = n - 1;
        status = WriteAnalogOutputs(&batch, slots);
      }
      return status != 0 ? Refuse(piError, kNotFound) : 0;
    }
    case 4:
      return kind == ElementKind::DigitalInput ? 0 : Refuse(piError, kNotFound);
    default:
      return 0;
  }
}

// An element of the field methods: its name, its loaded description and the section of
// sistema.txt named after it.
struct FieldElement {
  std::string name;
  std::string description;
};

// The fixed-size text fields may be full and have no NUL; the length is then the field's size, and
// nothing beyond it is read.
std::string Bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// The global number a kind-5 element names, 0 for none.
int GlobalNumberOf(int iKindName, std::string_view name, int number) {
  // A global has no name to search for, so the text itself is converted to the number and then
  // held to the same range.
  if (iKindName == 1)
    number = SettingToInt32(name);
  else if (iKindName != 2)
    return 0;
  return IsGlobalNumber(number) ? number : 0;
}

// Kinds 1-4 go through FindPoint and the others search their own tables. *out is written only when
// the result is true.
bool FindFieldElement(int iKindName, std::string_view name, int number, int iKindIO,
                      FieldElement* out) {
  if (iKindName == 1 && !FitsBuffer(name, kNameBuffer)) return false;
  const ElementKind pointKind = PointKind(iKindIO);
  if (pointKind != ElementKind::None) {
    const IoPointDefinition* point = FindPoint(pointKind, iKindName, name, number);
    if (point == nullptr) return false;
    *out = {Bounded(point->name, sizeof point->name),
            Bounded(point->description, sizeof point->description)};
    return true;
  }
  // The cases below treat whatever is not a name as a number, so other values of iKindName must be
  // stopped here.
  if (iKindName != 1 && iKindName != 2) return false;
  switch (iKindIO) {
    case 5: {
      const int g = GlobalNumberOf(iKindName, name, number);
      if (g == 0) return false;
      // A global has no definition record: G12, for example, is its name, its description and the
      // name of its section in sistema.txt.
      const std::string text = "G" + std::to_string(g);
      *out = {text, text};
      return true;
    }
    case 6: {
      // Bounded by the count and by the table size, so a count larger than the table cannot lead
      // past its end. Empty slots are skipped, here and in the tables below.
      for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
        const AxisDefinition* axis = AxisTable[i];
        if (axis == nullptr) continue;
        const std::string axisName = Bounded(axis->name, sizeof axis->name);
        // Names must match exactly, letter case included. Numbers from the client count axes from
        // 0, so 0 finds the axis whose own number is 1.
        if (iKindName == 1 ? axisName == name : axis->number == number + 1) {
          *out = {axisName, Bounded(axis->description, sizeof axis->description)};
          return true;
        }
      }
      return false;
    }
    case 7:
    case 8: {
      for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
        const VirtualAxisDefinition* pair = VirtualAxesTable[i];
        if (pair == nullptr) continue;
        const std::string a = Bounded(pair->abscissaName, sizeof pair->abscissaName);
        const std::string o = Bounded(pair->ordinateName, sizeof pair->ordinateName);
        bool ordinate = false;
        // By name, the match decides which half of the pair is meant and iKindIO plays no part: an
        // ordinate's name sent with kind 7 still finds the ordinate. The abscissa is compared
        // first.
        if (iKindName == 1) {
          if (a == name)
            ordinate = false;
          else if (o == name)
            ordinate = true;
          else
            continue;
        } else {
          ordinate = iKindIO == 8;
          // An ordinate is numbered one above its pair: the pair with number 3 is found as 3 with
          // kind 7 and as 4 with kind 8.
          if (pair->number != (ordinate ? number - 1 : number)) continue;
        }
        *out = ordinate ? FieldElement{o, Bounded(pair->descriptionO, sizeof pair->descriptionO)}
                        : FieldElement{a, Bounded(pair->descriptionA, sizeof pair->descriptionA)};
        return true;
      }
      return false;
    }
    case 9: {
      for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
        const SpindleDefinition* spindle = SpindleTable[i];
        if (spindle == nullptr) continue;
        const std::string spindleName = Bounded(spindle->name, sizeof spindle->name);
        // Unlike axes, spindles are matched by their own number, with no offset.
        if (iKindName == 1 ? spindleName == name : spindle->number == number) {
          *out = {spindleName, Bounded(spindle->description, sizeof spindle->description)};
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

int ReadIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                 int iKindValue, double* pdValue, int* piError) {
  if (piError != nullptr) *piError = 0;
  // Tested before the kind, so without a device even a global variable, which needs no driver, is
  // refused with error 1.
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  if (iKindIO == 5) {
    // Globals go by iNumberIO alone: iKindName, the name and iKindValue are not looked at. The
    // range test also guards the array index.
    if (!IsGlobalNumber(iNumberIO)) return Refuse(piError, kBadGlobal);
    if (pdValue != nullptr) *pdValue = GlobalVariables[iNumberIO];
    return 0;
  }
  const ElementKind kind = PointKind(iKindIO);
  // Analog outputs are found by number only.
  if (kind == ElementKind::AnalogOutput && iKindName == 1) return Refuse(piError, kNotFound);
  IoPointDefinition* point = FindPoint(kind, iKindName, sIOName, iNumberIO);
  if (point == nullptr) return Refuse(piError, kNotFound);
  return ReadPoint(kind, point, iKindValue, pdValue, piError);
}

int WriteIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                  int iKindValue, double dValue, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  if (iKindIO == 5) {
    if (!IsGlobalNumber(iNumberIO)) return Refuse(piError, kBadGlobal);
    // Stored as the full double; only point values are truncated to an integer.
    GlobalVariables[iNumberIO] = dValue;
    return 0;
  }
  const ElementKind kind = PointKind(iKindIO);
  // Analog inputs cannot be written, while digital inputs can. This also leaves WritePoint with
  // outputs as its only analog kind.
  if (kind == ElementKind::AnalogInput) return Refuse(piError, kNotFound);
  IoPointDefinition* point = FindPoint(kind, iKindName, sIOName, iNumberIO);
  if (point == nullptr) return Refuse(piError, kNotFound);
  return WritePoint(kind, point, iKindValue, TruncatedInt(dValue), piError);
}

int ReadFieldIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, std::string* sValue, int* piError) {
  // Keeps the null test for sValue in one place, so a caller that wants only the result code can
  // pass null.
  const auto answer = [sValue](std::string text) {
    if (sValue != nullptr) *sValue = std::move(text);
  };
  if (!DriverDeviceOpen()) {
    answer("Error");
    return Refuse(piError, kNoDevice);
  }
  FieldElement element;
  if (!FindFieldElement(iKindName, sIOName, iNumberIO, iKindIO, &element)) {
    answer("Error");
    if (piError != nullptr) *piError = kNotFound;
    return 0;
  }
  switch (iKindValue) {
    case 1:
      answer(element.name);
      break;
    case 2:
      answer(element.description);
      break;
    case 3:
      // Reads the file at the time of the call, whereas kind 2 gives the description held in
      // memory. A text stored by WriteFieldDescriptionMethod is therefore looked for here.
      answer(ReadSettingRaw(Paths().FileSistemaTxt, element.name, "Description", "",
                            kSectionDescriptionBuffer));
      break;
    default:
      answer("Error");
      break;
  }
  return 0;
}

int WriteFieldDescriptionMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, std::string_view sValue, int* piError) {
  (void)iKindValue;
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  FieldElement element;
  // Only the element's name is used afterwards, as the section to write to. An unknown element
  // therefore never creates a section.
  if (!FindFieldElement(iKindName, sIOName, iNumberIO, iKindIO, &element)) {
    if (piError != nullptr) *piError = kNotFound;
    return 0;
  }
  // A value the file could not give back as it was written is refused, never cut.
  if (!FitsBuffer(sValue, kDescriptionBuffer) ||
      sValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // The character set above is given with its length of 3, since as a plain C string it would
    // end at its NUL and that character would go unnoticed.
    return Refuse(piError, kNotFound);
  }
  if (!WriteSetting(Paths().FileSistemaTxt, element.name, "Description", sValue)) {
    return Refuse(piError, kNotFound);  // the file could not be written: not done
  }
  return 0;
}

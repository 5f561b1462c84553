/*
 * Reads and writes the named registers of sub-systems 1 to 4 and the set-point table of sub-system
 * 1. A register request is checked for its range order and sub-system, its name is turned into an
 * area with an upper bound, and only then are the elements tested against that bound and copied.
 * Reads gather doubles or texts in a vector that becomes the array of the caller's VARIANT; writes
 * take doubles out of one, except the recorder selection, which takes two texts. The display and
 * set-point tables are shared state reached under their locks, while PLC cells are accessed one by
 * one as relaxed atomics.
 */
#include "server/com/subsystem_registry_methods.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/executive/real_time_items.h"
#include "server/executive/variable_recorder.h"
#include "server/language/display_lines.h"
#include "server/language/plc_memory.h"
#include "server/records/server_globals.h"
#include "server/records/setpoint_array.h"

namespace {

constexpr size_t kNameBufferChars = 64;  // the converted name, terminator included
// Globals are indexed by the element number itself, not by number minus one, so GlobalVariables
// must hold 32768 entries for element 32767 to exist.
constexpr int kHighestGlobalElement = 32767;
constexpr int kNoSuchArea = 2;  // a name the sub-system has no area of
constexpr int kNotANumber = 7;  // a global written with NaN or an infinity
constexpr int kWatchedItems = 6;

// The order matters: IsPlcImage takes Accumulators and everything after it as PLC memory, which
// also makes it writable. An area that is not a PLC cell belongs before Accumulators.
enum class Area {
  None,
  Globals,
  DisplayTexts,
  DisplayColours,
  DisplayLines,
  ReadRecorder,
  SelectRecorder,
  Accumulators,
  CounterBits,
  TimerBits,
  Inputs,
  Outputs,
  AnalogInputs,
  AnalogOutputs,
  Merkers,
  PlcVariables,
};
enum class Items { General, Plc };

// A default-made value means that no area was found. lastElement is the highest element number
// allowed, itself included, and counting starts at 1.
struct AreaOf {
  Area area = Area::None;
  int lastElement = 0;
  Items items = Items::General;
};

std::string UpperName(std::string_view name) {
  std::string upper(name.substr(0, std::min(name.size(), kNameBufferChars - 1)));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper;
}

// The name must already be upper-cased, because it is compared exactly. The same word can lead to
// different places: VARIABLE is the globals for sub-systems 2 and 4 but PLC variable bytes for 3.
AreaOf FindArea(int subSystem, const std::string& name) {
  const Items items = subSystem == 3 ? Items::Plc : Items::General;
  if (subSystem == 1 || subSystem == 3) {
    if (name == "DRT") return {Area::DisplayTexts, kWatchedItems, items};
    if (name == "DRT_COLOR") return {Area::DisplayColours, kWatchedItems, items};
    if (name == "DIS") return {Area::DisplayLines, kDisplayLineCount, items};
  }
  if (subSystem == 1 && name == "GLOBAL") return {Area::Globals, kHighestGlobalElement};
  if ((subSystem == 2 || subSystem == 4) && name == "VARIABLE")
    return {Area::Globals, kHighestGlobalElement};
  if (subSystem == 3) {
    struct PlcArea {
      const char* name;
      Area area;
      int lastElement;
    };
    static constexpr PlcArea kPlcAreas[] = {
        {"READ BUFFERED EVENT", Area::ReadRecorder, kBufferedEventCount},
        {"SET BUFFERED EVENT", Area::SelectRecorder, kBufferedEventCount},
        {"ACCUMULATOR", Area::Accumulators, kPlcAccumulators},
        {"COUNTER", Area::CounterBits, kPlcCounters},
        {"TIMER", Area::TimerBits, kPlcTimers},
        {"DIGITAL INPUT", Area::Inputs, kPlcDigitalEntries},
        {"DIGITAL OUTPUT", Area::Outputs, kPlcDigitalEntries},
        {"ANALOG INPUT", Area::AnalogInputs, kPlcAnalogWords},
        {"ANALOG OUTPUT", Area::AnalogOutputs, kPlcAnalogWords},
        {"MERKER", Area::Merkers, kPlcMarkerBytes},
        {"VARIABLE", Area::PlcVariables, kPlcVariableBytes},
    };
    for (const PlcArea& area : kPlcAreas) {
      if (name == area.name) return {area.area, area.lastElement, items};
    }
  }
  return {};
}

bool IsPlcImage(Area area) { return area >= Area::Accumulators; }

// Relaxed access keeps a single cell from being read half-written, but gives no order between
// cells: a range read while the cells change may mix old and new values.
template <typename T>
T Load(T& cell) {
  return std::atomic_ref<T>(cell).load(std::memory_order_relaxed);
}
template <typename T>
void Store(T& cell, T value) {
  std::atomic_ref<T>(cell).store(value, std::memory_order_relaxed);
}

// The byte cell of a PLC byte area, element n (1-based, checked by the caller).
uint8_t& ByteCell(Area area, int n) {
  // The reference points into the live PLC image, so callers go through Load and Store rather than
  // touching the byte directly. The default branch serves PlcVariables.
  PlcMemoryImage& m = PlcMemory();
  switch (area) {
    case Area::CounterBits:
      return m.counterStatus[n - 1];
    case Area::TimerBits:
      return m.timerStatus[n - 1];
    case Area::Inputs:
      return m.input[n - 1];
    case Area::Outputs:
      return m.output[n - 1];
    case Area::Merkers:
      return m.marker[n - 1];
    default:
      return m.variable[n - 1];
  }
}

double ReadPlcElement(Area area, int n) {
  PlcMemoryImage& m = PlcMemory();
  switch (area) {
    case Area::Accumulators:
      // The register is stored signed but reported unsigned: a cell holding -1 is answered as
      // 4294967295.
      return static_cast<double>(static_cast<uint32_t>(Load(m.accumulator[n - 1])));
    case Area::AnalogInputs:
      return static_cast<double>(Load(m.analogInput[n - 1]));
    case Area::AnalogOutputs:
      return static_cast<double>(Load(m.analogOutput[n - 1]));
    default:
      return static_cast<double>(Load(ByteCell(area, n)));
  }
}

// Integers through the evaluator's rule (NaN 0, 64-bit truncation, low 32 bits); analog
// words keep 16 bits, clamped to 0-65535.
void WritePlcElement(Area area, int n, double value) {
  PlcMemoryImage& m = PlcMemory();
  const int32_t integer = DoubleToInt32(value);
  switch (area) {
    case Area::Accumulators:  // checked to fit by the caller
      // The value goes through 64 bits because converting a double above 2147483647 straight to
      // int32_t is undefined. 4294967295 is stored with the bits of -1 and reads back as
      // 4294967295.
      Store(m.accumulator[n - 1],
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(std::trunc(value)))));
      break;
    case Area::AnalogInputs:
    case Area::AnalogOutputs: {
      // Clamped before the narrowing: a large value must not wrap to a small one.
      const double clamped = std::isnan(value) ? 0.0 : std::clamp(std::trunc(value), 0.0, 65535.0);
      // The value is in 0-65535 by now, so the cast loses nothing: 70000 has become 65535, -5 has
      // become 0 and 12.9 has become 12. NaN is replaced beforehand because clamp would let it
      // through.
      const auto word = static_cast<uint16_t>(clamped);
      Store(area == Area::AnalogInputs ? m.analogInput[n - 1] : m.analogOutput[n - 1], word);
      break;
    }
    default:
      // Byte cells wrap instead of clamping, unlike the analog words: 300 is stored as 44 and -1
      // as 255.
      Store(ByteCell(area, n), static_cast<uint8_t>(integer & 0xFF));
      break;
  }
}

// A value a 32-bit register holds: truncated, from -2^31 (read back as unsigned) to 2^32 - 1.
bool FitsRegister(double value) {
  if (std::isnan(value)) return false;
  const double whole = std::trunc(value);
  // The bounds apply after truncation, so 4294967295.9 still fits while 4294967296 does not.
  // Infinities fail here too.
  return whole >= -2147483648.0 && whole <= 4294967295.0;
}

// Display texts and colours of one item kind, copied out under the display lock.
void ReadDisplays(Items items, Area area, int first, int last, std::vector<double>& numbers,
                  std::vector<com::Bstr>& texts) {
  // One hold of the lock covers the whole range, so the lock is not released between two elements
  // of an answer.
  win32::Guard guard(RealTimeDisplayLock());
  for (int n = first; n <= last; ++n) {
    const char* text = items == Items::General ? RealTimeDisplays[n - 1].displayText
                                               : RealTimePlcItems[n - 1].displayText;
    const int32_t colour =
        items == Items::General ? RealTimeDisplays[n - 1].colour : RealTimePlcItems[n - 1].colour;
    if (area == Area::DisplayTexts) {
      // The length is capped at 64 characters, so a text that has no terminator within them is not
      // read further.
      texts.push_back(com::Bstr::FromCp1252(std::string_view(text, strnlen(text, 64))));
    } else {
      numbers.push_back(static_cast<double>(colour));
    }
  }
}

// Display lines 1-17: the automation display's (under the display lock) or the PLC text slots.
void ReadDisplayLines(Items items, int first, int last, std::vector<com::Bstr>& texts) {
  char line[kDisplayLineChars + 1];
  for (int n = first; n <= last; ++n) {
    if (items == Items::Plc) {
      CopyPlcTextSlot(n - 1, line);
    } else {
      win32::Guard guard(RealTimeDisplayLock());
      // This copies kDisplayLineChars + 1 bytes, so a row of the display must be at least that
      // wide. The lock is taken anew for each line, and a range may therefore span an update of
      // the display.
      std::memcpy(line, DisplayLines().lines[n - 1], sizeof line);
    }
    // The terminator is forced because strlen below relies on it, whatever the source row held in
    // its last place.
    line[kDisplayLineChars] = '\0';
    texts.push_back(com::Bstr::FromCp1252(std::string_view(line, std::strlen(line))));
  }
}

// Sets the error and gives back the outcome in one step, so a check can return it directly. A
// caller that passes no piError still gets the refusal.
RegistryOutcome Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return RegistryOutcome::Refused;
}

// The array read into pVar, or VT_I2 0 and error 3 when it could not be made.
RegistryOutcome Answer(std::unique_ptr<com::SafeArray> array, size_t count, int* piNumberValue,
                       com::VARIANT* pVar, int* piError) {
  if (array == nullptr) {
    if (pVar != nullptr) *pVar = com::VARIANT::Int16(0);
    return Refuse(piError, 3);
  }
  // The VARIANT takes over the array here. A null pVar is allowed: the array is then dropped, yet
  // the count is still reported.
  if (pVar != nullptr) *pVar = com::VARIANT::Array(std::move(array));
  if (piNumberValue != nullptr) *piNumberValue = static_cast<int>(count);
  return RegistryOutcome::Done;
}

}  // namespace

// The order of the checks decides which error is seen: sub-system 9 with last below first gives 4,
// not 1. A request refused by these checks leaves pVar as the caller had it and the count at 0.
RegistryOutcome GetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int* piNumberValue, com::VARIANT* pVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piNumberValue != nullptr) *piNumberValue = 0;
  if (iLastElementRegistry < iFirstElementRegistry) return Refuse(piError, 4);
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  const AreaOf found = FindArea(iNumberSubSystem, UpperName(sNameRegistry));
  if (found.area == Area::None) return Refuse(piError, kNoSuchArea);
  // The selection can only be written. Reading it succeeds with a count of 0 and pVar untouched,
  // whatever the element numbers.
  if (found.area == Area::SelectRecorder) return RegistryOutcome::Done;
  if (iFirstElementRegistry < 1 || iLastElementRegistry > found.lastElement)
    return Refuse(piError, 5);

  std::vector<double> numbers;
  std::vector<com::Bstr> texts;
  if (found.area == Area::ReadRecorder) {
    // Only the first element names the recorder.
    std::vector<double> values(kBufferedEventSamples);
    std::vector<uint32_t> ticks(kBufferedEventSamples);
    const int32_t read = ReadBufferedEvent(iFirstElementRegistry, values, ticks);
    // A recorder without samples is a success, not an error: the count stays 0 and pVar is not
    // written.
    if (read <= 0) return RegistryOutcome::Done;
    for (int32_t i = 0; i < read; ++i) {
      // Samples are interleaved as value, tick, value, tick, so three samples give six doubles and
      // a reported count of 6.
      numbers.push_back(values[i]);
      numbers.push_back(static_cast<double>(ticks[i]));
    }
  } else if (IsPlcImage(found.area)) {
    for (int n = iFirstElementRegistry; n <= iLastElementRegistry; ++n) {
      numbers.push_back(ReadPlcElement(found.area, n));
    }
  } else if (found.area == Area::Globals) {
    // The end of the copy is exclusive, hence the + 1 on the next line: elements 1 to 3 copy
    // GlobalVariables[1], [2] and [3].
    numbers.assign(GlobalVariables + iFirstElementRegistry,
                   GlobalVariables + iLastElementRegistry + 1);
  } else if (found.area == Area::DisplayLines) {
    ReadDisplayLines(found.items, iFirstElementRegistry, iLastElementRegistry, texts);
  } else {
    ReadDisplays(found.items, found.area, iFirstElementRegistry, iLastElementRegistry, numbers,
                 texts);
  }
  const bool isText = found.area == Area::DisplayTexts || found.area == Area::DisplayLines;
  // The count must be taken before the vector is moved into the array, since its size cannot be
  // relied on afterwards.
  const size_t count = isText ? texts.size() : numbers.size();
  std::unique_ptr<com::SafeArray> array = isText ? com::SafeArray::FromTexts(std::move(texts))
                                                 : com::SafeArray::FromDoubles(std::move(numbers));
  return Answer(std::move(array), count, piNumberValue, pVar, piError);
}

namespace {

// The doubles of a VARIANT (VT_ARRAY|VT_R8, by value or reference); null when it holds none.
const std::vector<double>* DoublesOf(const com::VARIANT& var) {
  // The pointer returned below belongs to the array inside the caller's VARIANT, so it may be used
  // only while that VARIANT is alive and unchanged.
  if (!var.IsArray() || var.BaseType() != com::VarType::R8) return nullptr;
  const com::SafeArray* array = var.ArrayValue();
  return array != nullptr ? array->Doubles() : nullptr;
}

// The two texts are the kind of what to record and its index in decimal. A VARIANT of another type
// is error 6; a wrong number of texts or a selection that is not accepted is error 5.
RegistryOutcome SelectRecorder(int recorder, const com::VARIANT& var, int* piError) {
  if (!var.IsArray() || var.BaseType() != com::VarType::Bstr) return Refuse(piError, 6);
  const com::SafeArray* array = var.ArrayValue();
  if (array == nullptr || array->Texts() == nullptr) return RegistryOutcome::Done;
  const std::vector<com::Bstr>& texts = *array->Texts();
  if (texts.size() != 2) return Refuse(piError, 5);
  const std::string kind = UpperName(texts[0].ToCp1252());
  const std::string index = texts[1].ToCp1252();
  // Only leading digits count: "12abc" gives 12, and a text without digits gives 0. The clamp on
  // the next line matters where long is wider than 32 bits.
  const long number = std::strtol(index.c_str(), nullptr, 10);
  const auto clamped = static_cast<int32_t>(std::clamp<long>(number, INT32_MIN, INT32_MAX));
  return SelectBufferedEvent(recorder, kind, clamped) != 0 ? RegistryOutcome::Done
                                                           : Refuse(piError, 5);
}

// The set-point cells rows x columns in range: rows 1-32, columns 1-128.
bool SetpointRange(int firstI, int lastI, int firstJ, int lastJ) {
  // Testing the lower end of first and the upper end of last is enough, because both callers have
  // already refused a last below its first.
  return firstI >= 1 && lastI <= kSetpointSlots && firstJ >= 1 && lastJ <= kSetpointPairs;
}

}  // namespace

RegistryOutcome SetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           const com::VARIANT* pVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (pVar == nullptr) return Refuse(piError, 1);
  if (iLastElementRegistry < iFirstElementRegistry) return Refuse(piError, 4);
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  const AreaOf found = FindArea(iNumberSubSystem, UpperName(sNameRegistry));
  if (found.area == Area::None) return Refuse(piError, kNoSuchArea);
  const bool writable =
      found.area == Area::Globals || found.area == Area::SelectRecorder || IsPlcImage(found.area);
  // Writing a display area or READ BUFFERED EVENT is accepted and changes nothing; this comes
  // before the bounds check, so even element 0 gets result Done there.
  if (!writable) return RegistryOutcome::Done;
  if (iFirstElementRegistry < 1 || iLastElementRegistry > found.lastElement)
    return Refuse(piError, 5);
  if (found.area == Area::SelectRecorder) {
    return SelectRecorder(iFirstElementRegistry, *pVar, piError);
  }
  const std::vector<double>* values = DoublesOf(*pVar);
  // A VARIANT that holds no array of doubles is also taken as done, with nothing written.
  if (values == nullptr) return RegistryOutcome::Done;
  // Values past the range are left out: never past the area.
  const size_t room = static_cast<size_t>(iLastElementRegistry - iFirstElementRegistry + 1);
  // A 32-bit register takes its value whole or not at all (nothing written then).
  if (found.area == Area::Accumulators) {
    // The whole pass runs before the first write, so a refusal leaves every register as it was.
    // Only values that would be written are tested: with room for two, a third value is not looked
    // at.
    for (size_t i = 0; i < values->size() && i < room; ++i) {
      if (!FitsRegister((*values)[i])) return Refuse(piError, 5);
    }
  }
  // A global that is not a finite number would reach positions and speeds: nothing written.
  if (found.area == Area::Globals) {
    for (size_t i = 0; i < values->size() && i < room; ++i) {
      if (!std::isfinite((*values)[i])) return Refuse(piError, kNotANumber);
    }
  }
  // The shorter of the values and the range decides. Elements 5 to 7 given four values take the
  // first three; given two, element 7 keeps its old value.
  for (size_t i = 0; i < values->size() && i < room; ++i) {
    const int n = iFirstElementRegistry + static_cast<int>(i);
    if (found.area == Area::Globals) {
      GlobalVariables[n] = (*values)[i];
    } else {
      WritePlcElement(found.area, n, (*values)[i]);
    }
  }
  return RegistryOutcome::Done;
}

RegistryOutcome GetSubSystemArrayMethod(int iNumberSubSystem, std::string_view sNameArray,
                                        int iFirstElementArrayI, int iLastElementArrayI,
                                        int iFirstElementArrayJ, int iLastElementArrayJ,
                                        int* piNumberValue, com::VARIANT* pVar, int* piError) {
  if (iLastElementArrayI < iFirstElementArrayI || iLastElementArrayJ < iFirstElementArrayJ) {
    return Refuse(piError, 4);
  }
  if (piError != nullptr) *piError = 0;
  if (piNumberValue != nullptr) *piNumberValue = 0;
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  // Unlike the registers, an unknown array name is no error: the answer is Done with a count of 0
  // and pVar untouched.
  if (iNumberSubSystem != 1 || UpperName(sNameArray) != "SETPOINT") return RegistryOutcome::Done;
  if (!SetpointRange(iFirstElementArrayI, iLastElementArrayI, iFirstElementArrayJ,
                     iLastElementArrayJ)) {
    return Refuse(piError, 5);
  }
  std::vector<double> values;
  {
    // The lock covers only the copying; the array is built after it is released, which keeps the
    // hold short.
    win32::Guard guard(ExecutiveLock());
    for (int i = iFirstElementArrayI; i <= iLastElementArrayI; ++i) {
      // The second index runs fastest: rows 1-2 by columns 1-3 come out as (1,1), (1,2), (1,3),
      // (2,1), (2,2), (2,3), a count of 6.
      for (int j = iFirstElementArrayJ; j <= iLastElementArrayJ; ++j) {
        values.push_back(SetpointArray[i - 1].pairs[j - 1].value);
      }
    }
  }
  const size_t count = values.size();
  std::unique_ptr<com::SafeArray> array = com::SafeArray::FromDoubles(std::move(values));
  return Answer(std::move(array), count, piNumberValue, pVar, piError);
}

RegistryOutcome SetSubSystemArrayMethod(int iNumberSubSystem, std::string_view sNameArray,
                                        int iFirstElementArrayI, int iLastElementArrayI,
                                        int iFirstElementArrayJ, int iLastElementArrayJ,
                                        const com::VARIANT* pVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (pVar == nullptr) return Refuse(piError, 1);
  if (iLastElementArrayI < iFirstElementArrayI || iLastElementArrayJ < iFirstElementArrayJ) {
    return Refuse(piError, 4);
  }
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  if (iNumberSubSystem != 1 || UpperName(sNameArray) != "SETPOINT") return RegistryOutcome::Done;
  if (!SetpointRange(iFirstElementArrayI, iLastElementArrayI, iFirstElementArrayJ,
                     iLastElementArrayJ)) {
    return Refuse(piError, 5);
  }
  const std::vector<double>* values = DoublesOf(*pVar);
  if (values == nullptr) return RegistryOutcome::Done;
  // Values only: a slot's count and its axis names stay the program's.
  win32::Guard guard(ExecutiveLock());
  // One index runs on across the rows, in the same order as the read, so an array read from a
  // block can be written back to it unchanged.
  size_t next = 0;
  for (int i = iFirstElementArrayI; i <= iLastElementArrayI; ++i) {
    // Running out of values ends the writing without an error: four values for rows 1-2 by columns
    // 1-3 fill row 1 and cell (2,1), and the last two cells keep their values.
    for (int j = iFirstElementArrayJ; j <= iLastElementArrayJ && next < values->size(); ++j) {
      SetpointArray[i - 1].pairs[j - 1].value = (*values)[next++];
    }
  }
  return RegistryOutcome::Done;
}

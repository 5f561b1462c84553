#include "server/com/subsystem_registry_methods.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/executive/real_time_items.h"
#include "server/language/display_lines.h"
#include "server/language/plc_memory.h"

namespace {

constexpr size_t kNameBufferChars = 64;  // the converted name, terminator included
constexpr int kHighestGlobalElement = 32766;
constexpr int kWatchedItems = 6;

enum class Area { None, Globals, DisplayTexts, DisplayColours, DisplayLines, NotOffered };
enum class Items { General, Plc };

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
    static constexpr const char* kPlcAreas[] = {"READ BUFFERED EVENT",
                                                "SET BUFFERED EVENT",
                                                "ACCUMULATOR",
                                                "COUNTER",
                                                "TIMER",
                                                "DIGITAL INPUT",
                                                "DIGITAL OUTPUT",
                                                "ANALOG INPUT",
                                                "ANALOG OUTPUT",
                                                "MERKER",
                                                "VARIABLE"};
    for (const char* area : kPlcAreas) {
      if (name == area) return {Area::NotOffered};
    }
  }
  return {};
}

// Display texts and colours of one item kind, copied out under the display lock.
void ReadDisplays(Items items, Area area, int first, int last, std::vector<double>& numbers,
                  std::vector<com::Bstr>& texts) {
  win32::Guard guard(RealTimeDisplayLock());
  for (int n = first; n <= last; ++n) {
    const char* text = items == Items::General ? RealTimeDisplays[n - 1].displayText
                                               : RealTimePlcItems[n - 1].displayText;
    const int32_t colour =
        items == Items::General ? RealTimeDisplays[n - 1].colour : RealTimePlcItems[n - 1].colour;
    if (area == Area::DisplayTexts) {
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
      std::memcpy(line, DisplayLines().lines[n - 1], sizeof line);
    }
    line[kDisplayLineChars] = '\0';
    texts.push_back(com::Bstr::FromCp1252(std::string_view(line, std::strlen(line))));
  }
}

RegistryOutcome Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return RegistryOutcome::Refused;
}

}  // namespace

RegistryOutcome GetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int* piNumberValue, com::VARIANT* pVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piNumberValue != nullptr) *piNumberValue = 0;
  if (iLastElementRegistry < iFirstElementRegistry) return Refuse(piError, 4);
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  const AreaOf found = FindArea(iNumberSubSystem, UpperName(sNameRegistry));
  if (found.area == Area::None) return RegistryOutcome::Done;
  if (found.area == Area::NotOffered) return RegistryOutcome::NotOffered;
  if (iFirstElementRegistry < 1 || iLastElementRegistry > found.lastElement)
    return Refuse(piError, 5);

  std::vector<double> numbers;
  std::vector<com::Bstr> texts;
  if (found.area == Area::Globals) {
    numbers.assign(GlobalVariables + iFirstElementRegistry,
                   GlobalVariables + iLastElementRegistry + 1);
  } else if (found.area == Area::DisplayLines) {
    ReadDisplayLines(found.items, iFirstElementRegistry, iLastElementRegistry, texts);
  } else {
    ReadDisplays(found.items, found.area, iFirstElementRegistry, iLastElementRegistry, numbers,
                 texts);
  }
  const bool isText = found.area == Area::DisplayTexts || found.area == Area::DisplayLines;
  const size_t count = isText ? texts.size() : numbers.size();
  std::unique_ptr<com::SafeArray> array = isText ? com::SafeArray::FromTexts(std::move(texts))
                                                 : com::SafeArray::FromDoubles(std::move(numbers));
  if (array == nullptr) {
    if (pVar != nullptr) *pVar = com::VARIANT::Int16(0);
    return Refuse(piError, 3);
  }
  if (pVar != nullptr) *pVar = com::VARIANT::Array(std::move(array));
  if (piNumberValue != nullptr) *piNumberValue = static_cast<int>(count);
  return RegistryOutcome::Done;
}

/*
 * Refreshes the watched general and PLC items and rebuilds the text and colour shown for them.
 * RefreshWatchedItems and RefreshPlcItems walk their tables; for each item the flagged set-up keys
 * are written first, then the value is read, compared with the last one and, when it has to be
 * shown, formatted and published through ShowDisplay. Because the keys go out before the read, the
 * file receives the value of an earlier refresh. The reads release ExecutiveLock before
 * ShowDisplay takes RealTimeDisplayLock, so these two locks are never nested here.
 */
#include "server/executive/real_time_items.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/path_map.h"
#include "platform/win32/profile_batch.h"
#include "server/config/general_parameters_reader.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/records/number_format.h"
#include "server/records/server_globals.h"

std::array<RealTimeItemDisplay, 6> RealTimeDisplays;
std::array<RealTimePlcItem, kRealTimePlcItemCount> RealTimePlcItems;

namespace {

// RealTimeDisplays has a fixed size of 6 and is indexed in step with RealTimeItems, so a different
// item count would run past one of them.
static_assert(kRealTimeItemCount == 6);

constexpr char kGeneralSection[] = "DatiRealTime";
constexpr char kPlcSection[] = "DatiRealTimePLC";
constexpr int32_t kGeneralColour = 0x800080;

template <size_t N>
std::string Field(const char (&text)[N]) {
  // strnlen stops at the array's size, so a field filled to its last byte without a terminator is
  // still read within bounds.
  return std::string(text, strnlen(text, N));
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // One byte is kept for the terminator: a 32-byte field takes at most 31 characters and the rest
  // of the text is dropped.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// "written as a truncated decimal integer": NaN as 0, the rest saturated to 64 bits.
std::string TruncatedInteger(double value) {
  if (std::isnan(value)) return "0";
  // Converting a double outside the int64_t range is undefined, so the limits sit just inside it
  // (2^63 is about 9.223e18) and the cast below only sees values that fit.
  if (value >= 9.2e18) return "9200000000000000000";
  if (value <= -9.2e18) return "-9200000000000000000";
  return std::to_string(static_cast<int64_t>(value));
}

bool WriteItemKeys(const char* section, int n,
                   std::initializer_list<std::pair<const char*, std::string>> keys) {
  const win32::MappedPath path = win32::MapWindowsPath(Paths().FileVosbl);
  if (!path.ok) return false;
  win32::ProfileSectionBatch batch;
  batch.section = section;
  for (const auto& [key, value] : keys) {
    // The item number completes the key name, so "iTipoCosa" becomes "iTipoCosa3" for the third
    // item.
    batch.steps.push_back({win32::ProfileBatchStep::Action::Write, key + std::to_string(n), value});
  }
  return win32::UpdateProfileSection(path.hostPath, batch);
}

bool WriteGeneralKeys(int n, const RealTimeItem& item) {
  return WriteItemKeys(kGeneralSection, n,
                       {{"iTipoCosa", std::to_string(item.kind)},
                        {"iValoreCosa", std::to_string(item.index)},
                        {"dValorePrecedente", TruncatedInteger(item.lastValue)},
                        {"sNomeCosa", Field(item.name)},
                        {"sValorePrecedente", Field(item.lastText)},
                        {"sFincatura", Field(item.label)}});
}

bool WritePlcKeys(int n, const RealTimePlcItem& item) {
  return WriteItemKeys(kPlcSection, n,
                       {{"iTipoCosa", std::to_string(item.kind)},
                        {"iValoreCosa", std::to_string(item.number)},
                        {"iDimensione", std::to_string(item.width)},
                        {"iNumeroBit", std::to_string(item.bitNumber)},
                        {"dValorePrecedente", TruncatedInteger(item.lastValue)},
                        {"sNomeCosa", Field(item.name)},
                        {"sValorePrecedente", Field(item.lastText)},
                        {"sFincatura", Field(item.label)}});
}

std::string FormatWatchedValue(double value) {
  const GeneralParameters& s = Settings();
  return FormatNumberField(s.NumeriCifreDRT, s.NumeriDecimaliDRT, value);
}

void ShowDisplay(char (&displayText)[64], int32_t& colour, const char* label, const char* text,
                 int32_t newColour) {
  std::string shown = std::string(label) + text;
  // The cut applies to label and value together: "Val: " takes 5 characters and leaves 7, so
  // "123456789" after it would show as "Val: 1234567".
  shown.resize(std::min<size_t>(shown.size(), kDisplayTextChars));
  // Text and colour change under one hold of the lock, so a reader holding it never sees the new
  // text with the old colour. The string is built beforehand to keep the hold short.
  win32::Guard guard(RealTimeDisplayLock());
  CopyField(displayText, shown);
  colour = newColour;
}

int32_t GeneralColour(int16_t kind) {
  switch (static_cast<RealTimeItemKind>(kind)) {
    case RealTimeItemKind::AxisValue1:
      return 0;
    case RealTimeItemKind::AxisPosition:
      return 0x8000;
    case RealTimeItemKind::AxisValue14:
      return 0x80;
    default:
      return kGeneralColour;
  }
}

// The value of a kind 2-5 item; false when the item names nothing that can be read.
bool ReadGeneralValue(const RealTimeItem& item, double& value) {
  switch (static_cast<RealTimeItemKind>(item.kind)) {
    case RealTimeItemKind::GlobalVariable:
      if (item.index < 1 || item.index > kHighestGlobalVariable) return false;
      value = GlobalVariables[item.index];
      return true;
    case RealTimeItemKind::AxisValue1:
    case RealTimeItemKind::AxisPosition:
    case RealTimeItemKind::AxisValue14: {
      // The order must follow the enum: kinds 3, 4 and 5 index this table as 0, 1 and 2 through
      // item.kind - 3.
      static constexpr AxisParameter kParameters[] = {
          AxisParameter::Value1, AxisParameter::Position, AxisParameter::Value14};
      const std::string name = Field(item.name);
      if (name.empty()) return false;
      win32::Guard guard(ExecutiveLock());
      value = ReadAxisParameter(name.c_str(), kParameters[item.kind - 3]);
      return true;
    }
    default:
      return false;
  }
}

void RefreshGeneralItem(int n, RealTimeItem& item, RealTimeItemDisplay& display) {
  // The flag is sampled once, because the code below clears display.changed and still has to know
  // whether this tick began with a changed set-up.
  const bool setUpChanged = display.changed == 1;
  const bool written = setUpChanged && WriteGeneralKeys(n, item);
  const auto kind = static_cast<RealTimeItemKind>(item.kind);
  if (kind == RealTimeItemKind::NotShown) {
    // Kind 0 lasts for one refresh. From the next tick the item is of kind Shown, for which
    // ReadGeneralValue returns false, so the text built here stays on display without being
    // rebuilt.
    item.kind = static_cast<int16_t>(RealTimeItemKind::Shown);
    CopyField(item.label, "Val: ");
    CopyField(item.lastText, std::to_string(n));
  } else {
    double value = 0.0;
    if (!ReadGeneralValue(item, value)) {
      if (written) display.changed = 0;  // nothing to show: written once
      return;
    }
    // A changed set-up is formatted even when the value is equal, since label, kind or name may
    // differ. NaN is unequal to itself, so a NaN reading passes this test on each tick.
    if (value == item.lastValue && !setUpChanged) return;
    display.changed = 0;
    item.lastValue = value;
    CopyField(item.lastText, FormatWatchedValue(value));
  }
  if (setUpChanged && !written) display.changed = 1;  // the keys go again next tick
  // The branch for kind 0 leaves the flag alone, so a successful write has to clear it here.
  if (written && kind == RealTimeItemKind::NotShown) display.changed = 0;
  ShowDisplay(display.displayText, display.colour, item.label, item.lastText,
              GeneralColour(item.kind));
}

// Areas 5, 12 and those above 14 keep the colour the item already has; areas without a case of
// their own up to 14 take kGeneralColour.
int32_t PlcColour(int16_t kind, int32_t current) {
  switch (kind) {
    case 1:
    case 9:
      return 0x8000;
    case 2:
    case 10:
      return 0x80;
    case 7:
    case 8:
      return 0x800000;
    case 5:
    case 12:
      return current;
    default:
      return kind > 14 ? current : kGeneralColour;
  }
}

// The operand as raw bits: a 32-bit real for area 13, else an unsigned value.
double ReadPlcValue(const RealTimePlcItem& item) {
  // Starting from 0 gives a defined value even if the read stores nothing, as its result is not
  // looked at.
  uint32_t raw = 0;
  {
    win32::Guard guard(ExecutiveLock());
    (void)Language().ReadPlcMemory(item.kind, item.width, item.number, item.bitNumber, &raw);
  }
  // The bits are reinterpreted, not converted: raw 0x3F800000 in the real area is 1.0, while in
  // another area it is the number 1065353216.
  if (item.kind == kPlcRealArea) return static_cast<double>(std::bit_cast<float>(raw));
  return static_cast<double>(raw);
}

std::string FormatPlcValue(const RealTimePlcItem& item, double value) {
  if (item.kind == kPlcRealArea) return FormatWatchedValue(value);
  // The value came from a uint32_t, which a double holds exactly, so casting back loses nothing.
  return std::to_string(static_cast<uint32_t>(value));
}

void RefreshPlcItem(int n, RealTimePlcItem& item) {
  const bool setUpChanged = item.changed == 1;
  const bool written = setUpChanged && WritePlcKeys(n, item);
  if (item.kind == kPlcTextArea || item.kind == kPlcTextArea14) {
    if (item.kind == kPlcTextArea) {
      // The keys were written above, so a flagged item of area 0 goes to the file as 0 before it
      // becomes area 14 in memory. Later ticks find area 14 and leave the label as it is.
      item.kind = kPlcTextArea14;
      CopyField(item.label, "# ");
    }
    CopyField(item.lastText, std::to_string(n));
    // Without a successful write the flag stays set and the keys are tried again on the next tick.
    // The display text is rebuilt on each tick either way.
    if (written) item.changed = 0;
  } else {
    const double value = ReadPlcValue(item);
    // lastValue starts at 0, so a fresh item that reads 0 gets its first text only when its
    // changed flag is set.
    if (value == item.lastValue && !setUpChanged) return;
    item.lastValue = value;
    item.changed = 0;
    CopyField(item.lastText, FormatPlcValue(item, value));
    // The flag was cleared with the new value; a failed write raises it again so that the keys are
    // not lost.
    if (setUpChanged && !written) item.changed = 1;
  }
  ShowDisplay(item.displayText, item.colour, item.label, item.lastText,
              PlcColour(item.kind, item.colour));
}

}  // namespace

win32::CriticalSection& RealTimeDisplayLock() {
  // A function-local static is constructed on the first call, so the lock is ready whichever
  // caller comes first.
  static win32::CriticalSection lock("RealTimeDisplayLock", win32::LockRank::Leaf);
  return lock;
}

void RefreshWatchedItems() {
  for (int n = 1; n <= kRealTimeItemCount; ++n) {
    // n counts from 1 because it ends up in key names and texts; the arrays count from 0.
    RefreshGeneralItem(n, RealTimeItems[n - 1], RealTimeDisplays[n - 1]);
  }
}

void RefreshPlcItems() {
  for (int n = 1; n <= kRealTimePlcItemCount; ++n) RefreshPlcItem(n, RealTimePlcItems[n - 1]);
}

void ResetRealTimeDisplays() {
  win32::Guard guard(RealTimeDisplayLock());
  // Cleared PLC items are of area 0, so the next refresh turns them into text items showing "# 1",
  // "# 2" and so on. RealTimeItems is not touched here.
  RealTimeDisplays = {};
  RealTimePlcItems = {};
}

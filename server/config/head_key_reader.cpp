/*
 * Reads the settings of one head, whose keys carry a prefix built from the head's number, and
 * turns their text into axes, spindles, I/O points, numbers, texts, paths and programs. The typed
 * readers go through one step that sorts out absent and unassigned keys, then resolve or convert
 * what is left. An empty optional means that the head has no usable value there, whatever the
 * cause. Accepted values also set a shared flag, counted_, which records that the head had
 * something configured. The path reader with a default stands apart: it returns a plain string and
 * leaves that flag alone.
 */
#include "server/config/head_key_reader.h"

#include <cstring>

#include "platform/win32/text.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/records/event_log.h"

namespace {

// Values are read whole up to this length, so that one too long for its field is seen and
// refused rather than cut.
constexpr uint32_t kHeadValueBuffer = 1024;

// Point kinds 1..4 follow the element kinds 4..7 in the same order.
HeadPointKind PointKindOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::DigitalInput:
      return HeadPointKind::DigitalInput;
    case ElementKind::DigitalOutput:
      return HeadPointKind::DigitalOutput;
    case ElementKind::AnalogInput:
      return HeadPointKind::AnalogInput;
    case ElementKind::AnalogOutput:
      return HeadPointKind::AnalogOutput;
    default:
      return HeadPointKind::None;
  }
}

}  // namespace

// A value outside the three kinds falls through the switch and is treated as CNC, here and in the
// two suffix functions below.
std::string_view ChannelSectionOf(HeadKind kind) {
  switch (kind) {
    case HeadKind::Cnc:
      return "ParametriCNC";
    case HeadKind::Lathe:
      return "ParametriTORNIO";
    case HeadKind::Drill:
      return "ParametriForatrice";
  }
  return "ParametriCNC";
}

std::string_view SectionSuffixOf(HeadKind kind) {
  switch (kind) {
    case HeadKind::Cnc:
      return "";
    case HeadKind::Lathe:
      return "TORNIO";
    case HeadKind::Drill:
      return "Foratrice";
  }
  return "";
}

std::string_view FileSectionSuffixOf(HeadKind kind) {
  switch (kind) {
    case HeadKind::Cnc:
      return "";
    case HeadKind::Lathe:
      return "_TORNIO";
    case HeadKind::Drill:
      return "_Foratrice";
  }
  return "";
}

// Only a '%' in first place, after leading blanks, stands for the default folder. Nothing is put
// between the two parts: with a PathDefault of C:\Data, "%\T.txt" gives C:\Data\T.txt, while
// "%T.txt" gives C:\DataT.txt.
std::string HeadPath(std::string_view value) {
  std::string path(value);
  TrimLeadingBlanks(path);
  if (!path.empty() && path[0] == '%') path = Paths().PathDefault + path.substr(1);
  return path;
}

// Goes from spindle to axis by name: the spindle's definition holds the servo axis as text, which
// is looked up in the axis table. An index out of range, an empty table slot, a blank name and an
// unknown axis all give no axis.
std::optional<int> SpindleServoAxis(int spindleIndex) {
  // The index is held against both the configured count and the table's size, so a count larger
  // than the table can't lead past its end.
  if (spindleIndex < 0 || spindleIndex >= SpindleCount || spindleIndex >= kSpindleTableSlots)
    return std::nullopt;
  const SpindleDefinition* spindle = SpindleTable[spindleIndex];
  if (spindle == nullptr) return std::nullopt;
  const std::string_view servo =
      win32::FieldText(spindle->axisServoWithMove, sizeof spindle->axisServoWithMove);
  if (servo.empty()) return std::nullopt;
  const int axis = FindLastAxisIndex(servo);
  if (axis < 0) return std::nullopt;
  return axis;
}

// Head 0 has the prefix Base and the others their number, so label X is read as Base_X for head 0
// and as Testa2_X for head 2.
HeadKeyReader::HeadKeyReader(std::string file, int head)
    : file_(std::move(file)),
      prefix_(head == 0 ? std::string("Base") : "Testa" + std::to_string(head)) {}

std::string HeadKeyReader::KeyOf(std::string_view label) const {
  std::string key = prefix_;
  key += '_';
  key += label;
  return key;
}

std::string HeadKeyReader::Raw(std::string_view section, std::string_view key,
                               std::string_view missingText) const {
  return ReadSettingRaw(file_, section, key, missingText, kHeadValueBuffer);
}

void HeadKeyReader::LogTooLong(std::string_view section, std::string_view key,
                               size_t capacity) const {
  std::string text = "sistema.txt [";
  text += section;
  text += "] ";
  text += key;
  text += ": value longer than ";
  // The capacity includes the closing NUL, so a field of 64 is reported as holding 63 characters.
  text += std::to_string(capacity - 1);
  text += " characters, ignored";
  LogConfigurationEvent(text);
}

// Tells a key missing from the file from one present but marked unassigned, by asking for a marker
// text in place of a missing key. Both give nullopt, but only the missing one may be written.
std::optional<std::string> HeadKeyReader::Assigned(std::string_view section, std::string_view label,
                                                   bool writeBack) {
  const std::string key = KeyOf(label);
  std::string text = Raw(section, key, kAbsentHeadKey);
  if (text == kAbsentHeadKey) {
    // A read-only file keeps the key absent; the head reads it as not assigned all the same.
    if (writeBack) WriteSetting(file_, section, key, kUnassignedHeadKey);
    return std::nullopt;
  }
  if (text == kUnassignedHeadKey) return std::nullopt;
  return text;
}

std::optional<std::string> HeadKeyReader::Fitting(std::string_view section, std::string_view label,
                                                  std::string text, size_t capacity) const {
  // The extra 1 is the NUL: with a capacity of 64, 63 characters pass and 64 are refused whole,
  // with a log entry.
  if (text.size() + 1 > capacity) {
    LogTooLong(section, KeyOf(label), capacity);
    return std::nullopt;
  }
  return text;
}

std::optional<AxisNameMatch> HeadKeyReader::Axis(std::string_view section, std::string_view label) {
  const std::optional<std::string> name = Assigned(section, label, true);
  if (!name) return std::nullopt;
  const AxisNameMatch match = FindAxisName(*name);
  // A name that matches no axis is dropped without a log entry and does not count as configured.
  if (match.kind == AxisNameKind::None || match.index < 0) return std::nullopt;
  counted_ = true;
  return match;
}

std::optional<int> HeadKeyReader::Spindle(std::string_view section, std::string_view label) {
  const std::optional<std::string> name = Assigned(section, label, true);
  if (!name) return std::nullopt;
  const int index = FindSpindleIndex(*name);
  if (index < 0) return std::nullopt;
  counted_ = true;
  return index;
}

std::optional<IoTriple> HeadKeyReader::Point(std::string_view section, std::string_view label,
                                             bool writeBack,
                                             std::initializer_list<ElementKind> kinds) {
  const std::optional<std::string> name = Assigned(section, label, writeBack);
  if (!name) return std::nullopt;
  // The kinds are tried in the caller's order and the first match wins, so the order matters when
  // one name exists under two kinds.
  for (ElementKind kind : kinds) {
    const int slot = FindIoPointSlot(kind, *name);
    if (slot < 0) continue;
    counted_ = true;
    return IoTriple{1, static_cast<int16_t>(PointKindOf(kind)), static_cast<int16_t>(slot)};
  }
  return std::nullopt;
}

std::optional<int32_t> HeadKeyReader::Integer32(std::string_view section, std::string_view label,
                                                bool writeBack) {
  const std::optional<std::string> text = Assigned(section, label, writeBack);
  if (!text) return std::nullopt;
  // An assigned key counts even if its text is no proper number, as the conversion's result is not
  // checked; Integer16 does the same.
  counted_ = true;
  return SettingToInt32(*text);
}

std::optional<int16_t> HeadKeyReader::Integer16(std::string_view section, std::string_view label,
                                                bool writeBack) {
  const std::optional<std::string> text = Assigned(section, label, writeBack);
  if (!text) return std::nullopt;
  counted_ = true;
  return SettingToInt16(*text);
}

std::optional<std::string> HeadKeyReader::Text(std::string_view section, std::string_view label,
                                               bool writeBack, size_t capacity) {
  std::optional<std::string> text = Assigned(section, label, writeBack);
  if (!text) return std::nullopt;
  text = Fitting(section, label, std::move(*text), capacity);
  if (text) counted_ = true;
  return text;
}

std::optional<std::string> HeadKeyReader::Path(std::string_view section, std::string_view label,
                                               bool writeBack, size_t capacity) {
  std::optional<std::string> text = Assigned(section, label, writeBack);
  if (!text) return std::nullopt;
  // The length is checked after '%' is expanded, so a short text can still be refused when the
  // default folder is long.
  text = Fitting(section, label, HeadPath(*text), capacity);
  if (text) counted_ = true;
  return text;
}

std::optional<HeadProgram> HeadKeyReader::Program(std::string_view modeSection,
                                                  std::string_view nameSection,
                                                  std::string_view label, size_t capacity) {
  // Mode and name share one key name in two sections. Both are read before either is tested, so
  // that a missing key is written back in each section.
  const std::optional<std::string> mode = Assigned(modeSection, label, true);
  std::optional<std::string> name = Assigned(nameSection, label, true);
  if (!name) return std::nullopt;
  name = Fitting(nameSection, label, std::move(*name), capacity);
  if (!name) return std::nullopt;
  counted_ = true;
  // The name decides whether there is a program; a missing or unassigned mode only means mode 0.
  return HeadProgram{mode ? SettingToInt32(*mode) : 0, std::move(*name)};
}

std::string HeadKeyReader::PathWithDefault(std::string_view section, std::string_view label,
                                           std::string_view defaultPath, size_t capacity) {
  const std::string key = KeyOf(label);
  std::string text = Raw(section, key, kAbsentHeadKey);
  // A key marked unassigned is a deliberate "no path" and gives an empty string; the default is
  // used only when the key is absent.
  if (text == kUnassignedHeadKey) return std::string();
  if (text == kAbsentHeadKey) {
    // The default goes to the file unexpanded, so a leading '%' in it keeps following the default
    // folder on later reads; expansion applies only to the returned path.
    WriteSetting(file_, section, key, defaultPath);
    text.assign(defaultPath);
  }
  std::optional<std::string> path = Fitting(section, label, HeadPath(text), capacity);
  return path ? std::move(*path) : std::string();
}

#pragma once
// Reading the association keys of one head from sistema.txt.
//
// A key is prefix + "_" + label ("Base_X", "Testa2_Mandrino") in the section of its kind of
// association, read with "-998" for an absent key:
//
//   "-998"  absent         write "-999" back (where the key is written back), not assigned
//   "-999"  not assigned   nothing written
//   other   the setting    checked against the element tables and stored
//
// Each typed read returns the value to store, or nothing when the key is not assigned,
// names no element of the right kind, or does not fit its field (that last one is logged
// with the key's name, since a cut name or path would name another element or file). A
// returned value counts for the head: a head with no counting key is not stored.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "server/config/element_definitions.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"

// The three kinds of head, each with its channel section and association sections.
enum class HeadKind { Cnc, Lathe, Drill };

// "ParametriCNC", "ParametriTORNIO", "ParametriForatrice".
std::string_view ChannelSectionOf(HeadKind kind);
// Appended to an association section ("", "TORNIO", "Foratrice") ...
std::string_view SectionSuffixOf(HeadKind kind);
// ... and to the seven file and folder sections ("", "_TORNIO", "_Foratrice").
std::string_view FileSectionSuffixOf(HeadKind kind);

inline constexpr std::string_view kAbsentHeadKey = "-998";
inline constexpr std::string_view kUnassignedHeadKey = "-999";

// A program association: its mode and its name.
struct HeadProgram {
  int32_t mode = 0;
  std::string name;
};

class HeadKeyReader {
 public:
  // file: sistema.txt in Windows form; head: 0 reads "Base_" keys, n "Testa<n>_" keys.
  HeadKeyReader(std::string file, int head);

  const std::string& Prefix() const { return prefix_; }
  std::string KeyOf(std::string_view label) const;
  // True once a key of this head counted.
  bool Counted() const { return counted_; }

  // An axis letter: a physical axis by that name, else a virtual abscissa or ordinate.
  std::optional<AxisNameMatch> Axis(std::string_view section, std::string_view label);
  // A spindle: its index in SpindleTable.
  std::optional<int> Spindle(std::string_view section, std::string_view label);
  // A point: searched in the tables of kinds in order; kind and slot of the first match.
  std::optional<IoTriple> Point(std::string_view section, std::string_view label, bool writeBack,
                                std::initializer_list<ElementKind> kinds);
  // An integer: the value's leading decimal integer (0 when none), saturated.
  std::optional<int32_t> Integer32(std::string_view section, std::string_view label,
                                   bool writeBack);
  std::optional<int16_t> Integer16(std::string_view section, std::string_view label,
                                   bool writeBack);
  // A text copied unchanged; it must fit capacity - 1 characters.
  std::optional<std::string> Text(std::string_view section, std::string_view label, bool writeBack,
                                  size_t capacity);
  // A path: leading blanks removed, a first "%" replaced by PathDefault; must fit.
  std::optional<std::string> Path(std::string_view section, std::string_view label, bool writeBack,
                                  size_t capacity);
  // Mode and name in two sections, both written back; counts when the name is given, and
  // the mode (0 when not assigned) is kept only with a name.
  std::optional<HeadProgram> Program(std::string_view modeSection, std::string_view nameSection,
                                     std::string_view label, size_t capacity);
  // A path that never counts: absent writes defaultPath back and uses it, "-999" gives "".
  std::string PathWithDefault(std::string_view section, std::string_view label,
                              std::string_view defaultPath, size_t capacity);

  // Marks the head as having a counting key (for reads the caller composes itself).
  void Count() { counted_ = true; }
  // A key of any name, or missingText when absent; nothing written.
  std::string Raw(std::string_view section, std::string_view key,
                  std::string_view missingText) const;
  // Logs a key refused because it does not fit its field.
  void LogTooLong(std::string_view section, std::string_view key, size_t capacity) const;

 private:
  // The assigned text of the key, or nothing (writing "-999" back when absent and asked).
  std::optional<std::string> Assigned(std::string_view section, std::string_view label,
                                      bool writeBack);
  std::optional<std::string> Fitting(std::string_view section, std::string_view label,
                                     std::string text, size_t capacity) const;

  std::string file_;
  std::string prefix_;
  bool counted_ = false;
};

// The path rule of head files: leading blanks removed, a first "%" replaced by PathDefault.
std::string HeadPath(std::string_view value);

// The index of the axis a spindle's AXIS_SERVO_WITH_MOVE names (the last of equal names),
// or nothing when it names none.
std::optional<int> SpindleServoAxis(int spindleIndex);

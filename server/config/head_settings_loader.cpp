// The three head loaders, one loop over head-kind traits.
//
//   LoadXxxHeadSettings
//     channel section (ParametriCNC / ParametriTORNIO / ParametriForatrice)
//     for head 0, 1, 2 ... 31:
//       new zeroed record; read the kind's keys in its order with prefix Base / Testa<n>
//       no key counted -> free the record, the series ends here
//       else           -> slot = place in the series, count + 1
//
// A kind differs only in which keys it reads, in what order, and in the section names:
// CNC sections as they stand, lathe sections with "TORNIO" ("_TORNIO" for the seven file
// and folder sections), drilling sections with "Foratrice" ("_Foratrice"), plus a few
// sections of their own (SectionOf below).
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/win32/text.h"
#include "server/config/channel_settings.h"
#include "server/config/head_areas.h"
#include "server/config/head_key_reader.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

namespace {

// Two runs of this enumeration are used as indexes: StoreKey subtracts AxisX to get the letter
// slot (AxisC gives 5) and Start to get the drilling program (Canc gives 2). A key put inside
// either run would send values to the wrong slot. The place of the other keys is free, since the
// reading order comes from the key lists below.
enum class HeadKey : uint8_t {
  AxisX,
  AxisY,
  AxisZ,
  AxisA,
  AxisB,
  AxisC,
  AxisU,
  AxisV,
  AxisW,
  Mandrino,
  RefrigerantePrimario,
  RefrigeranteSecondario,
  OutputDigitaleCicloFisso,
  InputDigitaleCicloFisso,
  OutputDigitaleControllo,
  InputDigitaleControllo,
  OutputAnalogicoCicloFisso,
  InputAnalogicoCicloFisso,
  NumeroTesta,
  ChiaveInputControllo,
  NumeroBitControllo,
  DIRECTORY_PP,
  FILE_ORIGINE,
  FILE_TOOL,
  FILE_DataTool,
  FILE_CORREZIONI,
  FILE_PARAMETRI,
  FILE_FUNZIONI_MG,
  Interprete,
  X_Radiale,
  INCH,
  NOME_PROCESSO,
  INCREMENTALEG0302,
  NONCONTINUO,
  ToolPreparatorio,
  Tipo,
  PartProgramMotion,
  PartProgramTool,
  FILE_Servizi,
  ZSection,
  Fori,
  Start,
  End,
  Canc,
  Measure,
  File_DB,
};

// What a key is: its label, its CNC section, and whether an absent key is written back.
struct HeadKeyInfo {
  const char* label;
  const char* section;  // the CNC section; other kinds derive theirs (SectionOf)
  bool fileSection;     // one of the seven file and folder sections
  bool writeBack;       // absent -> "-999" written
};

// Without a default branch, a compiler that checks switches over enumerations can report a key
// that has no entry. The empty entry at the end answers a value outside the enumeration.
constexpr HeadKeyInfo InfoOf(HeadKey key) {
  switch (key) {
    case HeadKey::AxisX:
      return {"X", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisY:
      return {"Y", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisZ:
      return {"Z", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisA:
      return {"A", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisB:
      return {"B", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisC:
      return {"C", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisU:
      return {"U", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisV:
      return {"V", "AbbinamentoAssiTeste", false, true};
    case HeadKey::AxisW:
      return {"W", "AbbinamentoAssiTeste", false, true};
    case HeadKey::Mandrino:
      return {"Mandrino", "AbbinamentoMandrinoTeste", false, true};
    case HeadKey::RefrigerantePrimario:
      return {"RefrigerantePrimario", "AbbinamentoRefrigerantePrincipale", false, true};
    case HeadKey::RefrigeranteSecondario:
      return {"RefrigeranteSecondario", "AbbinamentoRefrigeranteSecondario", false, true};
    case HeadKey::OutputDigitaleCicloFisso:
      return {"OutputDigitaleCicloFisso", "AbbinamentoOutputDigitaleCicloFisso", false, false};
    case HeadKey::InputDigitaleCicloFisso:
      return {"InputDigitaleCicloFisso", "AbbinamentoInputDigitaleCicloFisso", false, false};
    case HeadKey::OutputDigitaleControllo:
      return {"OutputDigitaleControllo", "AbbinamentoOutputDigitaleControllo", false, false};
    case HeadKey::InputDigitaleControllo:
      return {"InputDigitaleControllo", "AbbinamentoInputDigitaleControllo", false, false};
    case HeadKey::OutputAnalogicoCicloFisso:
      return {"OutputAnalogicoCicloFisso", "AbbinamentoOutputAnalogicoCicloFisso", false, false};
    case HeadKey::InputAnalogicoCicloFisso:
      return {"InputAnalogicoCicloFisso", "AbbinamentoInputAnalogicoCicloFisso", false, false};
    case HeadKey::NumeroTesta:
      return {"NumeroTesta", "AbbinamentoNumeroTesta", false, true};
    case HeadKey::ChiaveInputControllo:
      return {"ChiaveInputControllo", "AbbinamentoChiaveInputControllo", false, false};
    case HeadKey::NumeroBitControllo:
      return {"NumeroBitControllo", "AbbinamentoNumeroBitControllo", false, false};
    case HeadKey::DIRECTORY_PP:
      return {"DIRECTORY_PP", "AbbinamentoDirectoryPP", true, true};
    case HeadKey::FILE_ORIGINE:
      return {"FILE_ORIGINE", "AbbinamentoORIGINI", true, true};
    case HeadKey::FILE_TOOL:
      return {"FILE_TOOL", "AbbinamentoTOOL", true, true};
    case HeadKey::FILE_DataTool:
      return {"FILE_DataTool", "AbbinamentoDATA_TOOL", true, true};
    case HeadKey::FILE_CORREZIONI:
      return {"FILE_CORREZIONI", "AbbinamentoCORREZ", true, true};
    case HeadKey::FILE_PARAMETRI:
      return {"FILE_PARAMETRI", "AbbinamentoPARAMETRI", true, true};
    case HeadKey::FILE_FUNZIONI_MG:
      return {"FILE_FUNZIONI_MG", "AbbinamentoFUNZIONI_MG", true, true};
    case HeadKey::Interprete:
      return {"Interprete", "Interprete", false, true};
    case HeadKey::X_Radiale:
      return {"X_Radiale", "AsseXRadialeTORNIO", false, true};
    case HeadKey::INCH:
      return {"INCH", "AbbinamentoInch", false, true};
    case HeadKey::NOME_PROCESSO:
      return {"NOME_PROCESSO", "AbbinamentoNomeProcesso", false, true};
    case HeadKey::INCREMENTALEG0302:
      return {"INCREMENTALEG0302", "AbbinaIncrementaleG0302", false, true};
    case HeadKey::NONCONTINUO:
      return {"NONCONTINUO", "AbbinaNonContinuo", false, true};
    case HeadKey::ToolPreparatorio:
      return {"ToolPreparatorio", "ToolPreparatorio", false, true};
    case HeadKey::Tipo:
      return {"Tipo", "TipologiaMacchina", false, true};
    case HeadKey::PartProgramMotion:
      return {"PartProgramMotion", "PartProgramMotion", false, true};
    case HeadKey::PartProgramTool:
      return {"PartProgramTool", "NamePartProgramTool", false, true};
    case HeadKey::FILE_Servizi:
      // The mark is false because "-999" must not be written here: for an absent key
      // PathWithDefault writes the default path instead. The same holds for File_DB.
      return {"FILE_Servizi", "AbbinamentoFileServizi", false, false};
    case HeadKey::ZSection:
      // Same label and section as AxisZ, but here the value is the name of a further section, not
      // of an axis. A drilling head's list has this key in place of AxisZ, so one head does not
      // read the text both ways.
      return {"Z", "AbbinamentoAssiTeste", false, false};
    case HeadKey::Fori:
      return {"Fori", "AbbinamentoMaxForiMinuto_Foratrice", false, true};
    case HeadKey::Start:
      return {"Start", "PartProgramForatrice", false, true};
    case HeadKey::End:
      return {"End", "PartProgramForatrice", false, true};
    case HeadKey::Canc:
      return {"Canc", "PartProgramForatrice", false, true};
    case HeadKey::Measure:
      return {"Measure", "PartProgramForatrice", false, true};
    case HeadKey::File_DB:
      return {"File_DB", "AbbinamentoFileDB", false, false};
  }
  return {"", "", false, false};
}

// The section of a key for a kind of head.
std::string SectionOf(HeadKind kind, HeadKey key) {
  switch (key) {
    // The lathe and drilling names replace "Macchina" instead of following it, so a suffix cannot
    // make them: the default branch would give "TipologiaMacchinaTORNIO".
    case HeadKey::Tipo:
      if (kind == HeadKind::Lathe) return "TipologiaTORNIO";
      if (kind == HeadKind::Drill) return "TipologiaForatrice";
      return "TipologiaMacchina";
    // These names are complete as they stand in the table. A suffix would double the kind, as in
    // "AsseXRadialeTORNIOTORNIO".
    case HeadKey::X_Radiale:
    case HeadKey::Fori:
    case HeadKey::File_DB:
    case HeadKey::Start:
    case HeadKey::End:
    case HeadKey::Canc:
    case HeadKey::Measure:
      return InfoOf(key).section;  // sections of their own kind, no suffix
    default: {
      const HeadKeyInfo info = InfoOf(key);
      std::string section = info.section;
      // For a lathe, FILE_TOOL gives "AbbinamentoTOOL_TORNIO" and INCH gives
      // "AbbinamentoInchTORNIO". A wrong fileSection mark would therefore look for the key in
      // another section and take it as absent.
      section += info.fileSection ? FileSectionSuffixOf(kind) : SectionSuffixOf(kind);
      return section;
    }
  }
}

// ---- key orders ------------------------------------------------------------------------

using K = HeadKey;

// Head 0 of a CNC head reads the keys in this order; later heads read FILE_ORIGINE before
// DIRECTORY_PP and NOME_PROCESSO last (see OrderOf).
constexpr std::array kCncKeys = {
    K::AxisX,
    K::AxisY,
    K::AxisZ,
    K::AxisA,
    K::AxisB,
    K::AxisC,
    K::AxisU,
    K::AxisV,
    K::AxisW,
    K::Mandrino,
    K::RefrigerantePrimario,
    K::RefrigeranteSecondario,
    K::OutputDigitaleCicloFisso,
    K::InputDigitaleCicloFisso,
    K::OutputDigitaleControllo,
    K::InputDigitaleControllo,
    K::OutputAnalogicoCicloFisso,
    K::InputAnalogicoCicloFisso,
    K::NumeroTesta,
    K::ChiaveInputControllo,
    K::NumeroBitControllo,
    K::DIRECTORY_PP,
    K::FILE_ORIGINE,
    K::FILE_TOOL,
    K::FILE_DataTool,
    K::FILE_CORREZIONI,
    K::FILE_PARAMETRI,
    K::FILE_FUNZIONI_MG,
    K::Interprete,
    K::INCH,
    K::NOME_PROCESSO,
    K::INCREMENTALEG0302,
    K::NONCONTINUO,
    K::ToolPreparatorio,
    K::Tipo,
    K::PartProgramMotion,
    K::PartProgramTool,
    K::FILE_Servizi,
};

// The lathe reads the CNC keys and X_Radiale after Interprete.
constexpr std::array kLatheKeys = {
    K::AxisX,
    K::AxisY,
    K::AxisZ,
    K::AxisA,
    K::AxisB,
    K::AxisC,
    K::AxisU,
    K::AxisV,
    K::AxisW,
    K::Mandrino,
    K::RefrigerantePrimario,
    K::RefrigeranteSecondario,
    K::OutputDigitaleCicloFisso,
    K::InputDigitaleCicloFisso,
    K::OutputDigitaleControllo,
    K::InputDigitaleControllo,
    K::OutputAnalogicoCicloFisso,
    K::InputAnalogicoCicloFisso,
    K::NumeroTesta,
    K::ChiaveInputControllo,
    K::NumeroBitControllo,
    K::DIRECTORY_PP,
    K::FILE_ORIGINE,
    K::FILE_TOOL,
    K::FILE_DataTool,
    K::FILE_CORREZIONI,
    K::FILE_PARAMETRI,
    K::FILE_FUNZIONI_MG,
    K::Interprete,
    K::X_Radiale,
    K::INCH,
    K::NOME_PROCESSO,
    K::INCREMENTALEG0302,
    K::NONCONTINUO,
    K::ToolPreparatorio,
    K::Tipo,
    K::PartProgramMotion,
    K::PartProgramTool,
    K::FILE_Servizi,
};

// A drilling head has X and Y; its Z axes and their spindles come from its Z section.
constexpr std::array kDrillKeys = {
    K::AxisX,
    K::AxisY,
    K::ZSection,
    K::RefrigerantePrimario,
    K::RefrigeranteSecondario,
    K::OutputDigitaleCicloFisso,
    K::InputDigitaleCicloFisso,
    K::OutputDigitaleControllo,
    K::InputDigitaleControllo,
    K::OutputAnalogicoCicloFisso,
    K::InputAnalogicoCicloFisso,
    K::NumeroTesta,
    K::ChiaveInputControllo,
    K::NumeroBitControllo,
    K::DIRECTORY_PP,
    K::FILE_ORIGINE,
    K::FILE_TOOL,
    K::FILE_DataTool,
    K::FILE_CORREZIONI,
    K::FILE_PARAMETRI,
    K::FILE_FUNZIONI_MG,
    K::Fori,
    K::INCH,
    K::NOME_PROCESSO,
    K::INCREMENTALEG0302,
    K::NONCONTINUO,
    K::ToolPreparatorio,
    K::Interprete,
    K::Tipo,
    K::PartProgramMotion,
    K::PartProgramTool,
    K::Start,
    K::End,
    K::Canc,
    K::Measure,
    K::File_DB,
    K::FILE_Servizi,
};

// Room for the longest list, the lathe's 39 keys.
constexpr size_t kMaxKeyOrder = 48;
// Gives the lists of different lengths one type that can be reordered at run time. Entries from
// count on are zero, which is the value of AxisX, so a loop must stop at count or it would read
// the X axis again.
struct KeyOrder {
  std::array<HeadKey, kMaxKeyOrder> keys{};
  size_t count = 0;
};

template <size_t N>
KeyOrder OrderFrom(const std::array<HeadKey, N>& keys) {
  // A list that outgrows the array stops the build instead of writing past its end.
  static_assert(N <= kMaxKeyOrder);
  KeyOrder order;
  for (HeadKey key : keys) order.keys[order.count++] = key;
  return order;
}

// The CNC and lathe heads after head 0 read FILE_ORIGINE before DIRECTORY_PP and
// NOME_PROCESSO last; the order only decides where keys written back land in the file.
KeyOrder LaterHeadOrder(KeyOrder order) {
  HeadKey* begin = order.keys.data();
  HeadKey* end = begin + order.count;
  HeadKey* folder = std::find(begin, end, K::DIRECTORY_PP);
  // When the folder key is not in the list, find returns end and the first test fails, so
  // folder[1] is not read. The swap also needs the two keys side by side; with another key put
  // between them the order would stay as it is.
  if (folder + 1 < end && folder[1] == K::FILE_ORIGINE) std::swap(folder[0], folder[1]);
  HeadKey* process = std::find(begin, end, K::NOME_PROCESSO);
  // Moves the process key to the last place and shifts the keys after it one place forward in
  // their old order, so FILE_Servizi becomes the last but one.
  if (process != end) std::rotate(process, process + 1, end);
  return order;
}

// Drilling heads keep one order for head 0 and the later ones. The empty order after the switch
// would read no key, so the head would not count and the series would end there.
KeyOrder OrderOf(HeadKind kind, int head) {
  switch (kind) {
    case HeadKind::Cnc:
      return head == 0 ? OrderFrom(kCncKeys) : LaterHeadOrder(OrderFrom(kCncKeys));
    case HeadKind::Lathe:
      return head == 0 ? OrderFrom(kLatheKeys) : LaterHeadOrder(OrderFrom(kLatheKeys));
    case HeadKind::Drill:
      return OrderFrom(kDrillKeys);
  }
  return {};
}

// ---- storing one key -------------------------------------------------------------------

void CopyField(char* field, size_t capacity, const std::string& text) {
  win32::CopyText(field, capacity, text);
}

// Shared by both record types. The cast puts the number of an AxisNameKind into a field read as
// HeadAxisKind, so the two enumerations must number their members alike. axisCount is a number of
// letters, not a bound for the slots: a head with X and C has count 2 but uses slots 0 and 5, so
// users must test axisAssigned.
template <class Record>
void StoreAxis(HeadKeyReader& reader, const std::string& section, const char* label, int letter,
               Record& head) {
  const std::optional<AxisNameMatch> match = reader.Axis(section, label);
  if (!match) return;
  head.axisAssigned[letter] = 1;
  head.axisKind[letter] = static_cast<int16_t>(match->kind);
  head.axisIndex[letter] = static_cast<int16_t>(match->index);
  ++head.axisCount;
}

// Stores the spindle and, derived from it, the axis that moves it as a servo. Spindle 2 with servo
// axis 5 gives {1, 4, 2} and {1, 1, 5}; a spindle without such an axis leaves the second triple at
// zero. Kind 4 is also the number of an analog output, so it is the field, not the kind, that
// tells a spindle from a point.
void StoreSpindle(HeadKeyReader& reader, const std::string& section, const char* label,
                  HeadSettings& head) {
  const std::optional<int> spindle = reader.Spindle(section, label);
  if (!spindle) return;
  head.spindle = IoTriple{1, kHeadSpindleKind, static_cast<int16_t>(*spindle)};
  head.spindleServoAxis = IoTriple{};
  if (const std::optional<int> servo = SpindleServoAxis(*spindle)) {
    head.spindleServoAxis =
        IoTriple{1, static_cast<int16_t>(HeadAxisKind::Physical), static_cast<int16_t>(*servo)};
  }
}

// The order of kinds decides which element is meant when two tables hold the same name. Without a
// match the field keeps the zeros of the new record, and assigned 0 marks it as not set.
void StorePoint(HeadKeyReader& reader, const std::string& section, const HeadKeyInfo& info,
                std::initializer_list<ElementKind> kinds, IoTriple& field) {
  if (const std::optional<IoTriple> point =
          reader.Point(section, info.label, info.writeBack, kinds))
    field = *point;
}

// An unassigned key leaves the 0 of the new record, so a stored 0 does not tell a missing setting
// from one given as 0.
void StoreInteger16(HeadKeyReader& reader, const std::string& section, const HeadKeyInfo& info,
                    int16_t& field) {
  if (const std::optional<int16_t> value = reader.Integer16(section, info.label, info.writeBack))
    field = *value;
}

// N is deduced from the destination array, so the length check in the reader and the copy use the
// same size even after a field is resized. A plain pointer does not compile here, which keeps a
// wrong size from being passed by hand.
template <size_t N>
void StorePath(HeadKeyReader& reader, const std::string& section, const HeadKeyInfo& info,
               char (&field)[N]) {
  if (const std::optional<std::string> path = reader.Path(section, info.label, info.writeBack, N)) {
    CopyField(field, N, *path);
  }
}

// Differs from StorePath in the reader's rule: leading blanks and a "%" stay in the text, as suits
// names that are not paths.
template <size_t N>
void StoreText(HeadKeyReader& reader, const std::string& section, const HeadKeyInfo& info,
               char (&field)[N]) {
  if (const std::optional<std::string> text = reader.Text(section, info.label, info.writeBack, N)) {
    CopyField(field, N, *text);
  }
}

// A program in a mode section and a name section; both cleared without a name.
template <size_t N>
void StoreProgram(HeadKeyReader& reader, const std::string& modeSection,
                  const std::string& nameSection, const char* label, int32_t& mode,
                  char (&name)[N]) {
  const std::optional<HeadProgram> program = reader.Program(modeSection, nameSection, label, N);
  // Both fields are written even when no program came back, unlike in StoreText, so a mode cannot
  // stand in the record without its name.
  mode = program ? program->mode : 0;
  CopyField(name, N, program ? program->name : std::string());
}

// The count must be the one read from the file, before it is cut to the limit: 40 in section
// "AssiZ" logs "sistema.txt [AssiZ] NumAssiZ 40: Z axes 33 to 40 ignored".
void LogZAxesBeyondLimit(const std::string& zSection, int32_t count) {
  std::string text = "sistema.txt [";
  text += zSection;
  text += "] NumAssiZ ";
  text += std::to_string(count);
  text += ": Z axes ";
  text += std::to_string(kMaxDrillZAxes + 1);
  text += " to ";
  text += std::to_string(count);
  text += " ignored";
  LogConfigurationEvent(text);
}

// The Z axes of a drilling head, from the section its Z key names:
//   [<Z>]  NumAssiZ=n  AsseZ_1=<axis>  MandrinoZ_1=<spindle>  ...
void StoreZAxes(HeadKeyReader& reader, const std::string& section, DrillHeadSettings& head) {
  // Follows two steps: the head's Z key names a section, and that section lists the axes under
  // keys without a head prefix. Two heads that name the same section therefore get the same Z
  // axes. Raw writes nothing back, so an absent list leaves the settings file as it was.
  const std::string key = reader.KeyOf("Z");
  // Passing "-999" as the text for an absent key lets one comparison cover both an absent and an
  // unassigned key. The reads below use the same device.
  const std::string zSection = reader.Raw(section, key, kUnassignedHeadKey);
  if (zSection == kUnassignedHeadKey) return;
  // The added 1 is the terminator, so a name of up to 63 characters fits. A longer one is refused
  // whole, because its first 63 characters could name another section.
  if (zSection.size() + 1 > sizeof head.zSection) {
    reader.LogTooLong(section, key, sizeof head.zSection);
    return;
  }
  CopyField(head.zSection, sizeof head.zSection, zSection);
  const std::string countText = reader.Raw(zSection, "NumAssiZ", kUnassignedHeadKey);
  if (countText == kUnassignedHeadKey) return;
  // The head counts as soon as NumAssiZ is given, even as 0 or with axis names that are not found.
  // A Z key whose section has no NumAssiZ does not make it count.
  reader.Count();
  int32_t count = SettingToInt32(countText);
  if (count <= 0) return;
  if (count > kMaxDrillZAxes) {
    LogZAxesBeyondLimit(zSection, count);
    count = kMaxDrillZAxes;
  }
  // This is the length of the list, not the number of axes found. With NumAssiZ 3 and AsseZ_2
  // missing, the count is 3 and zAssigned is 1, 0, 1, so users must test zAssigned for each slot.
  // The limit above keeps the loop inside the arrays of 32.
  head.zAxisCount = static_cast<int16_t>(count);
  // Keys are numbered from 1 and slots from 0, so AsseZ_1 goes to slot 0.
  for (int n = 1; n <= count; ++n) {
    const int slot = n - 1;
    const std::string axisName =
        reader.Raw(zSection, "AsseZ_" + std::to_string(n), kUnassignedHeadKey);
    if (axisName == kUnassignedHeadKey) continue;
    const AxisNameMatch axis = FindAxisName(axisName);
    // An unknown name skips the slot but not the rest of the list, so later axes keep their
    // numbers. The spindle is skipped too: MandrinoZ_<n> is read only for a slot that has an axis.
    if (axis.kind == AxisNameKind::None || axis.index < 0) continue;
    head.zAssigned[slot] = 1;
    head.zKind[slot] = static_cast<int16_t>(axis.kind);
    head.zIndex[slot] = static_cast<int16_t>(axis.index);
    const std::string spindleName =
        reader.Raw(zSection, "MandrinoZ_" + std::to_string(n), kUnassignedHeadKey);
    if (spindleName == kUnassignedHeadKey) continue;
    const int spindle = FindSpindleIndex(spindleName);
    // The axis stored above stays assigned when its spindle is missing or unknown.
    if (spindle < 0) continue;
    head.zSpindleAssigned[slot] = 1;
    head.zSpindleKind[slot] = kHeadSpindleKind;
    head.zSpindleIndex[slot] = static_cast<int16_t>(spindle);
    head.zServoAssigned[slot] = 0;
    head.zServoKind[slot] = 0;
    head.zServoIndex[slot] = 0;
    // The same derivation as in StoreSpindle, with the triple spread over three parallel arrays
    // that share the slot of the Z axis.
    if (const std::optional<int> servo = SpindleServoAxis(spindle)) {
      head.zServoAssigned[slot] = 1;
      head.zServoKind[slot] = static_cast<int16_t>(HeadAxisKind::Physical);
      head.zServoIndex[slot] = static_cast<int16_t>(*servo);
    }
  }
}

// The two parts are joined without a separator, so PathDefault must already end with one.
std::string DatabaseFileDefault() { return Paths().PathDefault + "foratrice.txt"; }

// Sends one key to its field. The switch is compiled once for each record type: the shared fields
// have the same names in both records, and keys that belong to one type are closed off with if
// constexpr. A new key needs an entry here, in InfoOf and in the list of each kind that reads it.
template <class Record>
void StoreKey(HeadKeyReader& reader, HeadKind kind, HeadKey key, Record& head) {
  // Must be known at compile time: DrillHeadSettings has no spindle or radialX and HeadSettings
  // has no holesPerMinute or databaseFile, so an ordinary if would not compile for both.
  constexpr bool kDrill = std::is_same_v<Record, DrillHeadSettings>;
  const HeadKeyInfo info = InfoOf(key);
  const std::string section = SectionOf(kind, key);
  using EK = ElementKind;
  switch (key) {
    case K::AxisX:
    case K::AxisY:
    case K::AxisZ:
    case K::AxisA:
    case K::AxisB:
    case K::AxisC:
    case K::AxisU:
    case K::AxisV:
    case K::AxisW:
      StoreAxis(reader, section, info.label, static_cast<int>(key) - static_cast<int>(K::AxisX),
                head);
      return;
    case K::Mandrino:
      if constexpr (!kDrill) StoreSpindle(reader, section, info.label, head);
      return;
    case K::RefrigerantePrimario:
      // Outputs are searched first, and an input of that name is taken only when no output has it.
      // Input keys such as InputDigitaleCicloFisso turn the order round, so a name present in both
      // tables gives the output here and the input there.
      StorePoint(reader, section, info, {EK::DigitalOutput, EK::DigitalInput}, head.primaryCoolant);
      return;
    case K::RefrigeranteSecondario:
      StorePoint(reader, section, info, {EK::DigitalOutput, EK::DigitalInput},
                 head.secondaryCoolant);
      return;
    case K::OutputDigitaleCicloFisso:
      StorePoint(reader, section, info, {EK::DigitalOutput, EK::DigitalInput},
                 head.fixedCycleOutput);
      return;
    case K::InputDigitaleCicloFisso:
      StorePoint(reader, section, info, {EK::DigitalInput, EK::DigitalOutput},
                 head.fixedCycleInput);
      return;
    case K::OutputDigitaleControllo:
      StorePoint(reader, section, info, {EK::DigitalOutput, EK::DigitalInput}, head.controlOutput);
      return;
    case K::InputDigitaleControllo:
      StorePoint(reader, section, info, {EK::DigitalInput, EK::DigitalOutput}, head.controlInput);
      return;
    case K::OutputAnalogicoCicloFisso:
      // Analog keys search a single table, so the name of a digital point leaves the field
      // unassigned.
      StorePoint(reader, section, info, {EK::AnalogOutput}, head.fixedCycleAnalogOutput);
      return;
    case K::InputAnalogicoCicloFisso:
      StorePoint(reader, section, info, {EK::AnalogInput}, head.fixedCycleAnalogInput);
      return;
    case K::NumeroTesta:
      StoreInteger16(reader, section, info, head.headNumber);
      return;
    case K::ChiaveInputControllo:
      StoreText(reader, section, info, head.controlInputKey);
      return;
    case K::NumeroBitControllo:
      StoreInteger16(reader, section, info, head.controlBitCount);
      return;
    case K::DIRECTORY_PP:
      StorePath(reader, section, info, head.programFolder);
      return;
    case K::FILE_ORIGINE:
      StorePath(reader, section, info, head.originFile);
      return;
    case K::FILE_TOOL:
      StorePath(reader, section, info, head.toolFile);
      return;
    case K::FILE_DataTool:
      StorePath(reader, section, info, head.toolDataFile);
      return;
    case K::FILE_CORREZIONI:
      StorePath(reader, section, info, head.correctorFile);
      return;
    case K::FILE_PARAMETRI:
      StorePath(reader, section, info, head.parameterFile);
      return;
    case K::FILE_FUNZIONI_MG:
      StorePath(reader, section, info, head.functionFile);
      return;
    case K::Interprete:
      StoreInteger16(reader, section, info, head.interpreter);
      return;
    case K::X_Radiale:
      // Only the lathe list holds this key, so the field stays 0 in a CNC record although the code
      // is compiled for it.
      if constexpr (!kDrill) StoreInteger16(reader, section, info, head.radialX);
      return;
    case K::INCH:
      StoreInteger16(reader, section, info, head.inch);
      return;
    case K::NOME_PROCESSO:
      StoreText(reader, section, info, head.processName);
      return;
    case K::INCREMENTALEG0302:
      StoreInteger16(reader, section, info, head.incrementalArcCentres);
      return;
    case K::NONCONTINUO:
      StoreInteger16(reader, section, info, head.nonContinuous);
      return;
    case K::ToolPreparatorio:
      StoreInteger16(reader, section, info, head.preparatoryTool);
      return;
    case K::Tipo:
      StoreInteger16(reader, section, info, head.type);
      return;
    case K::PartProgramMotion: {
      // The mode and the name lie in two sections, so both names are built here: a lathe reads
      // "ModePartProgramMotionTORNIO" and "NamePartProgramMotionTORNIO".
      const std::string suffix(SectionSuffixOf(kind));
      StoreProgram(reader, "ModePartProgramMotion" + suffix, "NamePartProgramMotion" + suffix,
                   info.label, head.motionProgramMode, head.motionProgram);
      return;
    }
    case K::PartProgramTool:
      StoreText(reader, section, info, head.toolProgram);
      return;
    case K::FILE_Servizi: {
      // This read must not count for the head. An absent key gets a default path, so if it
      // counted, any head number tried would look configured and the series would run on to the
      // full 32 heads.
      const std::string path = reader.PathWithDefault(section, info.label, Paths().FileServizi,
                                                      sizeof head.restartBlockFile);
      CopyField(head.restartBlockFile, sizeof head.restartBlockFile, path);
      return;
    }
    case K::ZSection:
      if constexpr (kDrill) StoreZAxes(reader, section, head);
      return;
    case K::Fori:
      if constexpr (kDrill) {
        // Read as 32 bits to match its field, unlike the 16-bit settings around it.
        if (const std::optional<int32_t> holes =
                reader.Integer32(section, info.label, info.writeBack)) {
          head.holesPerMinute = *holes;
        }
      }
      return;
    case K::Start:
    case K::End:
    case K::Canc:
    case K::Measure:
      if constexpr (kDrill) {
        // Start, End, Canc and Measure give 0 to 3, the numbers of DrillProgram and the indexes of
        // programMode and program.
        const int program = static_cast<int>(key) - static_cast<int>(K::Start);
        StoreProgram(reader, "ModePartProgramForatrice", "PartProgramForatrice", info.label,
                     head.programMode[program], head.program[program]);
      }
      return;
    case K::File_DB:
      if constexpr (kDrill) {
        // Like FILE_Servizi, this path does not count for the head, because a default stands in
        // for an absent key.
        const std::string path = reader.PathWithDefault(section, info.label, DatabaseFileDefault(),
                                                        sizeof head.databaseFile);
        CopyField(head.databaseFile, sizeof head.databaseFile, path);
      }
      return;
  }
}

// ---- the head loop ---------------------------------------------------------------------

template <class Record>
void LoadHeads(HeadKind kind, Record** table, int16_t& count) {
  const std::string file = Paths().FileSistemaTxt;
  for (int head = 0; head < kMaxHeads; ++head) {
    // The block is zeroed memory and no constructor runs, so a record must stay plain data; a
    // member such as std::string would not work. The zeros also carry meaning, as each key that is
    // not assigned leaves its field at "not set".
    auto* record =
        static_cast<Record*>(AllocateBlock(sizeof(Record)));  // zeroed, under AllocatorLock
    // A new reader for each head gives it its own prefix and a cleared counting mark; a shared one
    // would carry the mark of the head before and the series would not end.
    HeadKeyReader reader(file, head);
    const KeyOrder order = OrderOf(kind, head);
    // The whole list is read before the head is known to exist, so the first unused head also gets
    // its absent keys written back. With two heads in use, keys such as "Testa2_X" appear as
    // "-999"; the next start reads these as not assigned, so the series still ends there.
    for (size_t i = 0; i < order.count; ++i) StoreKey(reader, kind, order.keys[i], *record);
    // A gap hides what follows it: with keys for "Base" and "Testa2" but none that counts for
    // "Testa1", one head is loaded and the keys of "Testa2" are not read.
    if (!reader.Counted()) {
      // The first head without a counting key ends the series; with head 0 there is none.
      ReleaseBlock(record);
      return;
    }
    table[count] = record;
    ++count;
  }
}

// A load over tables still holding records would lose them: they are freed first.
template <class Record>
void EmptyTable(Record** table, int16_t& count) {
  // Goes through all the slots instead of stopping at count, because ZeroHeadCounters may have set
  // the count to 0 while records were still in the table. Clearing the pointers keeps a released
  // record from being found or released again.
  for (int slot = 0; slot < kMaxHeads; ++slot) {
    ReleaseBlock(table[slot]);
    table[slot] = nullptr;
  }
  count = 0;
}

}  // namespace

void LoadCncHeadSettings() {
  // The channel settings must be loaded before the feeds are handed on; otherwise the head areas
  // would get the defaults of ChannelSettings, rapid 0, feed 5000 and speed 1000, at a first load.
  LoadChannelSettings(Paths().FileSistemaTxt, HeadKind::Cnc);
  const ChannelSettings& cnc = CncChannelSettings();
  SetHeadAreaFeeds(cnc.Rapido, cnc.Feed, cnc.Speed);
  // Must come before LoadHeads, which stores from the current count upward.
  EmptyTable(CncHeadTable, CncHeadCount);
  LoadHeads(HeadKind::Cnc, CncHeadTable, CncHeadCount);
}

// Same steps as for the CNC heads, except that the lathe channel's feeds and speed are not passed
// to the head areas here.
void LoadLatheHeadSettings() {
  LoadChannelSettings(Paths().FileSistemaTxt, HeadKind::Lathe);
  EmptyTable(LatheHeadTable, LatheHeadCount);
  LoadHeads(HeadKind::Lathe, LatheHeadTable, LatheHeadCount);
}

// The table offsets are shared by the three kinds and each channel load reads its own section into
// them, so the order in which the three loaders are called decides whose offsets remain.
void LoadDrillHeadSettings() {
  LoadChannelSettings(Paths().FileSistemaTxt, HeadKind::Drill);
  EmptyTable(DrillHeadTable, DrillHeadCount);
  LoadHeads(HeadKind::Drill, DrillHeadTable, DrillHeadCount);
}

// ReadSystemConfiguration and EditSystemConfiguration: the general sections of sistema.txt,
// read from and written to the file itself (the running server keeps what it loaded).
#include "server/com/configuration_methods.h"

#include <string_view>

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_batch.h"
#include "platform/win32/profile_document.h"
#include "platform/win32/text.h"
#include "server/com/configuration_text.h"
#include "server/config/system_elements.h"

namespace {

// These numbers go to the client in *piError, so a value must keep its meaning. BadKindOrArray
// stands for two cases: an iKindObject other than 1 or 2, and a result array that could not be
// made.
enum class SystemReadError { None = 0, BadKindOrArray = 1, UnknownSection = 2 };
enum class SystemEditError { None = 0, WriteFailed = 1 };

// The size counts the closing NUL, so a client text may have 127 characters, the same limit as
// kConfigValueChars sets when a value is read back.
constexpr size_t kSystemTextBytes = 128;

// The members are views of string literals and own no text, so a section can be kept as long as
// the process runs.
struct GeneralSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Built once, on the first call. The order is part of the answer: kind 2 returns values without
// their keys, so a client tells them apart by position alone. In AbbinamentoAssiTeste the value of
// Base_A is at index 3; a key inserted before it would move it to 4.
const std::vector<GeneralSection>& GeneralSections() {
  static const std::vector<GeneralSection> sections = {
      {"ParametriGenerali",
       {"Campionatura", "TickMicro", "NumeriDecimali", "NumeriCifre", "TolleranzaCerchio", "KN",
        "NUMBER_SAMPLE_SWITCH_PORT", "FALSETRUE_LOGIC_SAMPLE_SWITCH", "SegnalePotenza",
        "RitardoPotenza", "NumeroLocali"}},
      {"ParametriCNC",
       {"Z_offsetTavola", "Y_offsetTavola", "X_offsetTavola", "Speed", "Feed", "Rapido"}},
      {"ParametriPLC", {"StringaLancio"}},
      {"AbbinamentoAssiTeste",
       {"Base_X", "Base_Y", "Base_Z", "Base_A", "Base_B", "Base_C", "Base_U", "Base_V", "Base_W"}},
  };
  return sections;
}

// Settings sections the server reads besides the general four: a client may edit these and
// no others, so that an edit can never break an element block.
constexpr std::string_view kOtherSettingsSections[] = {
    "TCP-IO",          "ParametriAUTOMAZIONE", "Sercos",
    "SercosIII",       "EtherCAT_RemapInput",  "EtherCAT_RemapOutput",
    "ParametriTORNIO", "ParametriForatrice"};

// The head sections, as the CNC heads name them; the lathe and drilling heads append
// "TORNIO" / "_TORNIO" and "Foratrice" / "_Foratrice".
constexpr std::string_view kHeadSections[] = {"AbbinaNonContinuo",
                                              "AbbinamentoAssiTeste",
                                              "AbbinamentoCORREZ",
                                              "AbbinamentoChiaveInputControllo",
                                              "AbbinamentoDATA_TOOL",
                                              "AbbinamentoDirectoryPP",
                                              "AbbinamentoFUNZIONI_MG",
                                              "AbbinamentoFileDB",
                                              "AbbinamentoFileServizi",
                                              "AbbinamentoInch",
                                              "AbbinamentoInputAnalogicoCicloFisso",
                                              "AbbinamentoInputDigitaleCicloFisso",
                                              "AbbinamentoInputDigitaleControllo",
                                              "AbbinamentoMandrinoTeste",
                                              "AbbinamentoMaxForiMinuto",
                                              "AbbinamentoNomeProcesso",
                                              "AbbinamentoNumeroBitControllo",
                                              "AbbinamentoNumeroTesta",
                                              "AbbinamentoORIGINI",
                                              "AbbinamentoOutputAnalogicoCicloFisso",
                                              "AbbinamentoOutputDigitaleCicloFisso",
                                              "AbbinamentoOutputDigitaleControllo",
                                              "AbbinamentoPARAMETRI",
                                              "AbbinamentoRefrigerantePrincipale",
                                              "AbbinamentoRefrigeranteSecondario",
                                              "AbbinamentoTOOL",
                                              "AsseXRadiale",
                                              "Interprete",
                                              "NamePartProgramTool",
                                              "PartProgram",
                                              "PartProgramMotion",
                                              "TipologiaMacchina",
                                              "ToolPreparatorio",
                                              "ParametriGenerali",
                                              "ParametriPLC"};

// A match is a head name alone or a head name followed by one of the four suffixes, with case
// ignored. One head can be the beginning of another, so a wrong suffix does not end the search:
// "PartProgramMotionTORNIO" fails on "PartProgram", whose rest is "MotionTORNIO", and then matches
// "PartProgramMotion".
bool IsHeadSection(std::string_view name) {
  for (std::string_view head : kHeadSections) {
    if (win32::EqualsNoCase(name, head)) return true;
    if (name.size() <= head.size() || !win32::EqualsNoCase(name.substr(0, head.size()), head))
      continue;
    // The rest is never empty here, because a name no longer than the head was skipped above.
    const std::string_view suffix = name.substr(head.size());
    for (std::string_view s : {"TORNIO", "_TORNIO", "Foratrice", "_Foratrice"}) {
      if (win32::EqualsNoCase(suffix, s)) return true;
    }
  }
  return false;
}

// The section's name is also an element's: case does not count in the file.
bool NamesAnElement(std::string_view section) {
  // The test for an empty name keeps an element without a name from matching an empty section.
  auto same = [section](const char* name) {
    return name[0] != '\0' && win32::EqualsNoCase(section, name);
  };
  // The loops stop at the count or at the table's size, whichever is smaller, and pass over empty
  // slots, so a count larger than its table reads nothing beyond the end.
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    if (AxisTable[i] && same(AxisTable[i]->name)) return true;
  }
  // A virtual pair has two names, one for each side, and either one blocks the edit.
  for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
    if (VirtualAxesTable[i] &&
        (same(VirtualAxesTable[i]->abscissaName) || same(VirtualAxesTable[i]->ordinateName))) {
      return true;
    }
  }
  for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
    if (SpindleTable[i] && same(SpindleTable[i]->name)) return true;
  }
  for (ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput,
                           ElementKind::AnalogInput, ElementKind::AnalogOutput}) {
    const IoPointTable table = IoPointTableOf(kind);
    // The top is cut to the slot count for the same reason as in the loops above.
    const int top = *table.top < table.slotCount ? *table.top : table.slotCount;
    for (int slot = 0; slot < top; ++slot) {
      const IoPointDefinition* point = table.slots[slot];
      if (point && (same(point->name) || same(point->multiBitName))) return true;
    }
  }
  return false;
}

// The element test comes first and wins: if an axis were named "Sercos", that section would be
// refused although it is in the settings list. Blanks around the name are dropped before
// comparing, so they cannot hide an element's name.
bool IsEditableSettingsSection(std::string_view section) {
  section = win32::TrimBlanks(section);
  if (NamesAnElement(section)) return false;
  for (const GeneralSection& general : GeneralSections()) {
    if (win32::EqualsNoCase(section, general.name)) return true;
  }
  for (std::string_view other : kOtherSettingsSections) {
    if (win32::EqualsNoCase(section, other)) return true;
  }
  return IsHeadSection(section);
}

// S_FALSE counts as success for a COM caller that only tests for failure, so the code in *piError
// is what tells it of the refusal. The pointer must not be null; both methods check it first.
com::HRESULT Refuse(int* piError, int code) {
  *piError = code;
  return com::S_FALSE;
}

}  // namespace

// Kind 1 lists the general section names, and kind 2 gives the values of one section in the order
// of its key table.
com::HRESULT ReadSystemConfiguration(int iKindObject, const com::BSTR& sNameSession,
                                     int* piNumberBSTR, com::VARIANT* pVarBSTR, int* piError) {
  if (!piNumberBSTR || !pVarBSTR || !piError) return com::E_POINTER;
  *piError = 0;
  *piNumberBSTR = 0;
  std::vector<std::string> texts;
  if (iKindObject == 1) {
    // The names come from the built-in table, so a section is listed even when the file does not
    // have it.
    for (const GeneralSection& section : GeneralSections()) texts.emplace_back(section.name);
  } else if (iKindObject == 2) {
    const std::optional<std::string> name = ClientText(sNameSession, kSystemTextBytes);
    const GeneralSection* found = nullptr;
    for (const GeneralSection& section : GeneralSections()) {
      // The comparison is exact, case included, unlike the one for edits. A name that ClientText
      // refuses finds nothing and ends as UnknownSection.
      if (name && *name == section.name) found = &section;
    }
    if (!found) return Refuse(piError, static_cast<int>(SystemReadError::UnknownSection));
    // A file that cannot be read becomes an empty text, so the call does not fail for it; keys
    // that are not found answer "-999".
    const std::optional<win32::FileSnapshot> snapshot = win32::ReadSnapshot(SistemaTxtHostPath());
    const win32::ProfileDocument document(snapshot ? snapshot->bytes : std::string());
    for (std::string_view key : found->keys) {
      const std::optional<std::string_view> value = document.Value(found->name, key);
      // A missing key still takes its place in the list, which keeps the later values at their
      // positions. Longer values are cut to 127 characters.
      texts.emplace_back(value ? value->substr(0, kConfigValueChars) : kMissingValue);
    }
  } else {
    return Refuse(piError, static_cast<int>(SystemReadError::BadKindOrArray));
  }
  // The count is set only after the array exists. On failure it stays 0 and *pVarBSTR holds the
  // VT_I2 0 that StoreTextArray left.
  if (!StoreTextArray(texts, pVarBSTR))
    return Refuse(piError, static_cast<int>(SystemReadError::BadKindOrArray));
  *piNumberBSTR = static_cast<int>(texts.size());
  return com::S_OK;
}

com::HRESULT EditSystemConfiguration(const com::BSTR& sNameSession, const com::BSTR& sEntry,
                                     const com::BSTR& sParameter, int* piError) {
  if (!piError) return com::E_POINTER;
  *piError = 0;
  // Section and key go through the stricter check for names, while the value may be empty or
  // contain "=" and "]". None of them may hold a line break, which would add a line to the file.
  const std::optional<std::string> section = ClientName(sNameSession, kSystemTextBytes);
  const std::optional<std::string> key = ClientName(sEntry, kSystemTextBytes);
  const std::optional<std::string> value = ClientText(sParameter, kSystemTextBytes);
  const int failed = static_cast<int>(SystemEditError::WriteFailed);
  // A bad text, a section that may not be edited and a failed write all answer code 1.
  if (!section || !key || !value || !IsEditableSettingsSection(*section))
    return Refuse(piError, failed);
  win32::ProfileSectionBatch batch;
  batch.section = *section;
  batch.steps.push_back({win32::ProfileBatchStep::Action::Write, *key, *value});
  if (!win32::UpdateProfileSection(SistemaTxtHostPath(), batch)) return Refuse(piError, failed);
  return com::S_OK;
}

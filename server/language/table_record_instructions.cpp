/*
 * Executes the instructions that read and write records of the origin, tool, corrector and slot
 * tables, which are kept as profile files. Both resolve the first argument to a head, the second
 * to a table descriptor and the third to a record number, and decode the field pairs before they
 * go to the table file. The head's prefix finds that file through the system file; the table
 * letter and the record number form the section name, such as T5. Active numbers are taken from
 * the head areas in memory instead. The swap and clear functions work on whole records, through
 * key lists that must name each key belonging to a record.
 */
#include "server/language/table_record_instructions.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/win32/profile_file.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_key_reader.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/executive/language_runtime.h"
#include "server/iso/heads/head_tables.h"
#include "server/language/instruction_arguments.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/number_format.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kNotAVariable = ResultCode(InstructionResult::NotAVariable);
constexpr int16_t kExpressionError = ResultCode(InstructionResult::ExpressionError);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);

// Keys are read through 64-byte buffers, as the head readers do.
constexpr uint32_t kKeyBuffer = 64;
// Heads are linked as Base and Testa1 to Testa31; the same limit bounds the head number used as an
// area index.
constexpr int kLastLinkedHead = 31;
// The special OTC fields: clear or swap the record.
constexpr int kSpecialField = -1;

// The value is cut to 63 characters by the buffer. An absent key gives the fallback, so callers
// pass "-999" when they must tell an absent key from an empty one.
std::string ReadKey(const std::string& section, const std::string& key, const char* fallback,
                    const std::string& path) {
  char buffer[kKeyBuffer];
  win32::GetPrivateProfileString(section.c_str(), key.c_str(), fallback, buffer, kKeyBuffer,
                                 path.c_str());
  return buffer;
}
// The value pointer is not null even for an empty string, so an empty value is stored; a null
// would ask the profile call to delete the key.
void WriteKey(const std::string& section, const std::string& key, const std::string& value,
              const std::string& path) {
  win32::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), path.c_str());
}
// A key that really holds "-999" counts as missing too, not just an absent one.
bool IsMissing(const std::string& value) { return value == "-999"; }

// At least 7 characters wide with four decimals, so 1.5 becomes " 1.5000" with a leading blank. A
// caller that can't have the blank must trim it.
std::string Fixed74(double value) {
  char text[400];  // the widest double in %7.4lf
  std::snprintf(text, sizeof text, "%7.4lf", value);
  return text;
}

// -102 for a place that is not a variable, -8888 for an L without context, else 0.
int16_t CheckVariable(const InstructionArgument& a, const CommandRecord& command) {
  if (IsLocalWithoutContext(a, command)) return kNoContext;
  return IsVariable(a) ? kDone : kNotAVariable;
}

// Table values may be expressions, evaluated in the command's program context. The 72-byte copy
// holds whatever ReadKey can return, which is at most 63 characters.
bool EvaluateText(const std::string& text, const CommandRecord& command, double& value) {
  char buffer[kKeyBuffer + 8];
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  return EvaluateExpression(command.programContext, buffer, value) == ExpressionResult::Ok;
}

std::string Trimmed(const char* raw) {
  std::string text = raw;
  TrimLeadingBlanks(text);
  TrimTrailingBlanks(text);
  return text;
}

// Takes the leading whole number and ignores what follows: "12abc" gives 12 and "3.7" gives 3.
// Text without leading digits gives none, which compares unequal to every number.
std::optional<long> WholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

// ---- the head ----

std::string TestaKey(int n, const char* suffix) {
  char key[48];
  std::snprintf(key, sizeof key, "Testa%d_%s", n, suffix);
  return key;
}

// Base is tried first, then Testa1 to Testa31 in order, so when two heads hold the same number the
// first one wins. The keys are read again on each call.
std::optional<HeadLink> HeadByNumber(long number) {
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string base = ReadKey("AbbinamentoNumeroTesta", "Base_NumeroTesta", "-999", sistema);
  if (!IsMissing(base) && WholeNumber(base) == number) return HeadLink{"Base", number};
  for (int n = 1; n <= kLastLinkedHead; ++n) {
    const std::string value =
        ReadKey("AbbinamentoNumeroTesta", TestaKey(n, "NumeroTesta"), "-999", sistema);
    if (!IsMissing(value) && WholeNumber(value) == number) {
      return HeadLink{"Testa" + std::to_string(n), number};
    }
  }
  return std::nullopt;
}

// The head number a link's NumeroTesta key holds; none when the key is missing.
std::optional<HeadLink> LinkedNumber(const std::string& prefix, const std::string& key) {
  const std::string value = ReadKey("AbbinamentoNumeroTesta", key, "-999", Paths().FileSistemaTxt);
  if (IsMissing(value)) return std::nullopt;
  // A key that is present but holds no number gives head number 0 rather than none.
  return HeadLink{prefix, WholeNumber(value).value_or(0)};
}

// Finds the link by process name, with an exact, case-sensitive comparison. "BASE" selects the
// base head without looking at its process name. Once a name matches the search ends, even if that
// head has no number key and the answer is none.
std::optional<HeadLink> HeadByName(const std::string& name) {
  if (name == "BASE") return LinkedNumber("Base", "Base_NumeroTesta");
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string base =
      ReadKey("AbbinamentoNomeProcesso", "Base_NOME_PROCESSO", "-999", sistema);
  if (!IsMissing(base) && base == name) return LinkedNumber("Base", "Base_NumeroTesta");
  for (int n = 1; n <= kLastLinkedHead; ++n) {
    const std::string value =
        ReadKey("AbbinamentoNomeProcesso", TestaKey(n, "NOME_PROCESSO"), "-999", sistema);
    if (!IsMissing(value) && value == name) {
      return LinkedNumber("Testa" + std::to_string(n), TestaKey(n, "NumeroTesta"));
    }
  }
  return std::nullopt;
}

std::optional<HeadLink> ResolveHead(InstructionArgument& a, const CommandRecord& command) {
  double value = 0.0;
  // A value is tried first and cut to a whole number, so 2.9 means head 2. Text that gives no
  // value is taken as a process name, unless the argument is of a value kind.
  if (ArgumentValue(a, &command, value)) {
    // NaN and infinity have no whole number, so they are turned away before the cast.
    if (!std::isfinite(value)) return std::nullopt;
    return HeadByNumber(static_cast<long>(std::trunc(value)));
  }
  if (IsValueKind(a)) return std::nullopt;
  return HeadByName(Trimmed(a.rawText));
}

// The head's area for the active-number forms: none when no area has that number.
HeadArea* AreaOfHead(long number) {
  if (number < 0 || number > kLastLinkedHead) return nullptr;
  HeadArea* area = GetHeadArea(static_cast<int>(number));
  // The head number serves as the index, and the area counts only if its own headNumber agrees.
  if (area == nullptr || area->headNumber != number) return nullptr;
  return area;
}

// ---- the tables ----

struct TableKind {
  // One descriptor per table. The letter starts the record section names, linkSection and fileKey
  // locate the file name in the system file, and the count pair locates the number of records
  // inside the table file. maxCode is the highest field code an expression may give.
  char letter;
  const char* linkSection;
  const char* fileKey;
  const char* countSection;
  const char* countKey;
  int maxCode;
  int maxRecord;  // the rows the head readers hold
};

// Codes 1 to 9 are the axes, 10 has no key, and 11 to 19 are the offsets of the same axes.
const TableKind kOrigins{
    'O', "AbbinamentoORIGINI", "FILE_ORIGINE", "ParametriGeneraliOrigini", "NumeroOrigini",
    19,  kHeadOriginRowCount};
const TableKind kTools{'T', "AbbinamentoTOOL", "FILE_TOOL", "ParametriGeneraliTool", "NumeroTool",
                       18,  kHeadToolRowCount};
const TableKind kCorrectors{'C',
                            "AbbinamentoCORREZ",
                            "FILE_CORREZIONI",
                            "ParametriGeneraliCorrettori",
                            "NumeroCorrettori",
                            6,
                            kHeadCorrectorRowCount};
// Slots have no field codes, hence the 0: both instructions finish with this table before they
// decode fields.
const TableKind kSlots{
    'P', "AbbinamentoPARAMETRI", "FILE_PARAMETRI", "ParametriGenerali", "NumeroParametri",
    0,   kHeadParameterMax};

// Answers the address of one of the four constants above, in either letter case. Later code tells
// the tables apart by comparing these addresses, so a descriptor must not be copied.
const TableKind* TableOf(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'O':
      return &kOrigins;
    case 'T':
      return &kTools;
    case 'C':
      return &kCorrectors;
    case 'P':
      return &kSlots;
    default:
      return nullptr;
  }
}

// The position gives the field code, from LC = 1 to Inch = 18. Correctors use the first six
// entries, so a change of order alters the codes of both tables.
const char* const kToolFields[] = {"LC",      "RT",      "Free1", "Free2",    "Free3", "Free4",
                                   "MaxLife", "MinLife", "Size",  "Spec",     "NM",    "PM",
                                   "PD",      "CP",      "SC",    "Diametro", "Passo", "Inch"};
constexpr const char* kOriginAxes = "XYZABCUVW";

int NamedCode(const char* const* names, int count, const char* text) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(names[i], text) == 0) return i + 1;
  }
  return 0;
}
// One letter gives 1 to 9 and a C before an axis gives 11 to 19: "Y" is 2, "CY" is 12. A single
// "C" is the axis C, code 6, because the one-letter case is tested first.
int OriginCode(const char* text) {
  const auto axis = [](char c) -> int {
    // strchr would find the string's closing zero, so a zero character is turned away first.
    const char* at = c == 0 ? nullptr : std::strchr(kOriginAxes, std::toupper((unsigned char)c));
    return at == nullptr ? 0 : static_cast<int>(at - kOriginAxes) + 1;
  };
  if (text[0] != 0 && text[1] == 0) return axis(text[0]);
  if ((text[0] == 'C' || text[0] == 'c') && text[1] != 0 && text[2] == 0 && axis(text[1]) != 0) {
    return 10 + axis(text[1]);
  }
  return 0;
}

// The field's code: a name, the special fields of OTC, or an expression; skip for a plain
// number (the pair is ignored); -103 for an expression error or a code out of range.
struct FieldCode {
  // At most one of the three tells the outcome: code stays 0 when the pair is skipped or an error
  // is set.
  bool skip = false;
  int code = 0;
  int16_t error = kDone;
};
FieldCode DecodeField(InstructionArgument& a, const TableKind& table, bool specials,
                      const CommandRecord& command) {
  const char* text = a.compactText;
  int code = 0;
  if (&table == &kTools) {
    code = NamedCode(kToolFields, 18, text);
    // Specials are recognised before the plain-number test further down, which would otherwise
    // skip a "-999" given as a number.
    if (specials && (std::strcmp(text, "-999") == 0 || std::strcmp(text, "T") == 0)) {
      code = kSpecialField;
    }
  } else if (&table == &kCorrectors) {
    code = NamedCode(kToolFields, 6, text);
    // Correctors have no clear or swap field.
    if (specials && (std::strncmp(text, "-999", 4) == 0 || std::strcmp(text, "C") == 0)) {
      return {false, 0, kExpressionError};
    }
  } else {
    code = OriginCode(text);
    if (specials && (std::strncmp(text, "-999", 4) == 0 || std::strcmp(text, "O") == 0 ||
                     std::strcmp(text, "o") == 0)) {
      code = kSpecialField;
    }
  }
  if (code != 0) return {false, code, kDone};
  if (a.kind == static_cast<int16_t>(ArgumentKind::Number)) return {true, 0, kDone};
  double value = 0.0;
  if (!ArgumentValue(a, &command, value) || !std::isfinite(value)) {
    return {false, 0, kExpressionError};
  }
  // Limited before the cast so that a huge value can't overflow an int. The fraction is dropped:
  // 2.9 selects field 2.
  code = static_cast<int>(std::trunc(std::fmax(std::fmin(value, 1e6), -1e6)));
  // Origin code 10 passes this range test; the callers turn it away when FieldKey gives an empty
  // key.
  if (code < 1 || code > table.maxCode) return {false, 0, kExpressionError};
  return {false, code, kDone};
}

// The key of a field; empty for a code without one (origin 10).
std::string FieldKey(const TableKind& table, int code) {
  // The code must lie in the table's range, because it is used as an index. kSpecialField must not
  // come here: the write instruction returns from a clear or swap before it asks for keys.
  if (&table == &kTools) return code == 18 ? "FlagMMInchPasso" : kToolFields[code - 1];
  if (&table == &kCorrectors) return kToolFields[code - 1];
  if (code >= 1 && code <= 9) return std::string(1, kOriginAxes[code - 1]);
  // An offset code gives the plain axis letter, so 12 gives "Y" just as 2 does; the caller adds
  // "_O".
  if (code >= 11 && code <= 19) return std::string(1, kOriginAxes[code - 11]);
  return {};
}

std::optional<std::string> TableFile(const TableKind& table, const HeadLink& head) {
  // The key joins prefix and file key, as in Testa2_FILE_TOOL. An absent key gives "-998" and a
  // stored "-999" is handled alike: the head has no such table.
  const std::string value =
      ReadKey(table.linkSection, head.prefix + "_" + table.fileKey, "-998", Paths().FileSistemaTxt);
  if (value == "-999" || value == "-998") return std::nullopt;
  return HeadPath(value);
}

// A missing or unreadable count reads as 0, so the table is taken as empty.
long RecordCount(const TableKind& table, const std::string& path) {
  return WholeNumber(ReadKey(table.countSection, table.countKey, "0", path)).value_or(0);
}

std::string Section(char letter, long n) { return letter + std::to_string(n); }

// The record number (argument 3): -103 when it does not evaluate, -105 below 1.
int16_t RecordNumber(InstructionArgument& a, const CommandRecord& command, long& record) {
  double value = 0.0;
  if (!ArgumentValue(a, &command, value) || std::isnan(value)) return kExpressionError;
  // Tested before the fraction is dropped, so 0.9 is refused while 2.7 means record 2.
  if (value < 1.0) return kBadArgument;
  // The cap at 1e9 keeps the cast in range, for infinity as well; the callers then compare the
  // result with their own limits.
  record = static_cast<long>(std::fmin(std::trunc(value), 1e9));
  return kDone;
}

// The slot k whose index part equals the record; 0 when none. part2 gets its value text.
long FindSlot(const std::string& path, long count, long record, std::string* indexText,
              std::string* valueText) {
  // The search covers the declared slots up to the table limit; a count of 0 or less means no
  // search and the answer 0.
  const long last = std::min<long>(count, kHeadParameterMax);
  for (long k = 1; k <= last; ++k) {
    const std::string slot =
        ReadKey("ParametriGenerali", "Slot_" + std::to_string(k), "-999", path);
    if (IsMissing(slot)) continue;
    char part1[kKeyBuffer];
    char part2[kKeyBuffer];
    SplitSlotInputField(1, part1, sizeof part1, slot.c_str());
    SplitSlotInputField(2, part2, sizeof part2, slot.c_str());
    // The record is matched with the index stored in the slot, not with the slot's own number:
    // record 12 may sit in Slot_3. With duplicates the lowest slot wins.
    if (WholeNumber(part1) != record) continue;
    *indexText = part1;
    *valueText = part2;
    return k;
  }
  return 0;
}

// ---- the record keys ----

// The offset keys go with the record too: a component is the sum of both keys, so a swap
// or a clear that left them behind would move or keep part of a component.
const char* const kOriginKeys[] = {"Descrizione", "X",   "Y",   "Z",   "A",   "B",   "C",
                                   "U",           "V",   "W",   "X_O", "Y_O", "Z_O", "A_O",
                                   "B_O",         "C_O", "U_O", "V_O", "W_O"};
// These are all the keys a swap or clear handles, including some with no field code, such as
// RealLife. A key left out of the list would stay behind when its record is swapped.
const char* const kToolKeys[] = {"Descrizione",
                                 "PartProgramGAL",
                                 "Diametro",
                                 "Passo",
                                 "FlagMMInchPasso",
                                 "RT",
                                 "LC",
                                 "NM",
                                 "PM",
                                 "PD",
                                 "Spec",
                                 "Size",
                                 "MaxLife",
                                 "MinLife",
                                 "RealLife",
                                 "CP",
                                 "SC",
                                 "Free1",
                                 "Free2",
                                 "Free3",
                                 "Free4"};
const char* const kCorrectorKeys[] = {"Descrizione", "RT",    "LC",   "Free1",
                                      "Free2",       "Free3", "Free4"};

// Text keys default to an empty string, the other keys to zero.
bool IsTextKey(const char* key) {
  return std::strcmp(key, "Descrizione") == 0 || std::strcmp(key, "PartProgramGAL") == 0;
}

template <size_t N>
void SwapRecords(char letter, const char* const (&keys)[N], int a, int b, const std::string& path) {
  // Works key by key. A missing key is first written with its default, so both records end up with
  // every key of the list. Swapping a record with itself only fills in its missing keys.
  const std::string first = Section(letter, a);
  const std::string second = Section(letter, b);
  for (const char* key : keys) {
    const char* fallback = IsTextKey(key) ? "" : "0";
    std::string valueA = ReadKey(first, key, "-999", path);
    if (IsMissing(valueA)) {
      valueA = fallback;
      WriteKey(first, key, valueA, path);
    }
    std::string valueB = ReadKey(second, key, "-999", path);
    if (IsMissing(valueB)) {
      valueB = fallback;
      WriteKey(second, key, valueB, path);
    }
    // Both old values are already in memory; writing before the second read would lose one of
    // them.
    WriteKey(first, key, valueB, path);
    WriteKey(second, key, valueA, path);
  }
}

template <size_t N>
void ClearRecord(char letter, const char* const (&keys)[N], int n, const std::string& path) {
  // Writes each key whether or not the section exists, so it also creates the records when a table
  // grows.
  const std::string section = Section(letter, n);
  const std::string zero = FormatNumberField(7, 3, 0.0);
  for (const char* key : keys) WriteKey(section, key, IsTextKey(key) ? "" : zero, path);
}

void ClearTableRecord(const TableKind& table, int n, const std::string& path) {
  if (&table == &kTools) {
    ClearToolRecord(n, path);
  } else if (&table == &kCorrectors) {
    ClearCorrectorRecord(n, path);
  } else {
    // Origins take the last branch, so the slot table must not be passed here.
    ClearOriginRecord(n, path);
  }
}

// ---- ROP ----

int16_t ReadActiveNumber(InstructionArgument* a, int count, const HeadLink& head,
                         CommandRecord& command) {
  const int16_t variable = CheckVariable(a[1], command);
  if (variable != kDone) return variable;
  if (count < 3) return kBadArgument;
  const char letter =
      static_cast<char>(std::toupper(static_cast<unsigned char>(a[2].compactText[0])));
  // P has no active number: the instruction succeeds and leaves the variable unchanged.
  if (letter == 'P') return kDone;
  if (letter != 'O' && letter != 'T' && letter != 'C') return kBadArgument;
  HeadArea* area = AreaOfHead(head.number);
  if (area == nullptr) return kBadArgument;
  // For T the area's programmedTool is given, while O and C give the active numbers.
  const int16_t number = letter == 'O'   ? area->activeOrigin
                         : letter == 'T' ? area->programmedTool
                                         : area->activeCorrector;
  return WriteVariable(a[1], command, number);
}

}  // namespace

// These functions work on the given file directly and check neither the record numbers nor the
// record count; that is left to the caller.
void SwapOriginRecords(int a, int b, const std::string& path) {
  SwapRecords('O', kOriginKeys, a, b, path);
}
void SwapToolRecords(int a, int b, const std::string& path) {
  SwapRecords('T', kToolKeys, a, b, path);
}
void ClearOriginRecord(int n, const std::string& path) { ClearRecord('O', kOriginKeys, n, path); }
void ClearCorrectorRecord(int n, const std::string& path) {
  ClearRecord('C', kCorrectorKeys, n, path);
}
void ClearToolRecord(int n, const std::string& path) { ClearRecord('T', kToolKeys, n, path); }

// The folder keeps its closing backslash: "C:\Tab\a.txt" gives "C:\Tab\" and "a.txt". Forward
// slashes do not separate. The path must not be a view of the folder string, which is overwritten
// before the file name is taken.
void SplitFolderAndFileName(std::string_view path, std::string& folder, std::string& fileName) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string_view::npos) {
    folder.clear();
    fileName = path;
    return;
  }
  folder = path.substr(0, slash + 1);
  fileName = path.substr(slash + 1);
}

// Takes three forms: head, variable, letter for an active number; head, P, record, variable for a
// slot; and head, letter, record followed by pairs of variable and field. In the write instruction
// the field comes first in each pair.
int16_t ExecReadTableRecord(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count < 3) return kBadArgument;
  const std::optional<HeadLink> head = ResolveHead(a[0], command);
  if (!head) return kBadArgument;
  // An L without context is sent this way too, so that it ends with -8888 and is not taken for a
  // bad table letter.
  if (IsVariable(a[1]) || IsLocalWithoutContext(a[1], command)) {
    return ReadActiveNumber(a, count, *head, command);
  }
  const TableKind* table = TableOf(a[1].compactText[0]);
  if (table == nullptr || IsValueKind(a[1])) return kBadArgument;
  long record = 0;
  if (const int16_t r = RecordNumber(a[2], command, record); r != kDone) return r;

  if (table == &kSlots) {
    if (count < 4) return kDone;
    const int target = count - 1;  // a second variable replaces the first
    if (const int16_t r = CheckVariable(a[target], command); r != kDone) return r;
    const std::optional<std::string> path = TableFile(*table, *head);
    if (!path) return kBadArgument;
    std::string index;
    std::string text;
    // An unknown slot, or one whose text can't be evaluated, ends with success and leaves the
    // variable as it was.
    if (FindSlot(*path, RecordCount(*table, *path), record, &index, &text) == 0) return kDone;
    double value = 0.0;
    if (!EvaluateText(text, command, value)) return kDone;
    return WriteVariable(a[target], command, value);
  }

  struct Pair {
    int variable;
    int code;
  };
  Pair pairs[kMostArguments / 2];
  int pairCount = 0;
  // With seven arguments the pairs are (3,4) and (5,6). All are checked before a variable is
  // written.
  for (int i = 3; i + 1 < count; i += 2) {
    if (const int16_t r = CheckVariable(a[i], command); r != kDone) return r;
    const FieldCode field = DecodeField(a[i + 1], *table, false, command);
    if (field.error != kDone) return field.error;
    if (!field.skip) pairs[pairCount++] = {i, field.code};
  }
  // A last argument without a partner must still be a variable, though with pairs present it gets
  // no value.
  if (count > 3 && (count - 3) % 2 != 0) {
    if (const int16_t r = CheckVariable(a[count - 1], command); r != kDone) return r;
  }
  const std::optional<std::string> path = TableFile(*table, *head);
  if (!path) return kBadArgument;
  if (record > RecordCount(*table, *path)) {
    // Beyond the end of the table only the first variable gets -999, as a mark for the program;
    // the others keep their values.
    return count > 3 ? WriteVariable(a[3], command, -999.0) : kDone;
  }
  const std::string section = Section(table->letter, record);
  for (int p = 0; p < pairCount; ++p) {
    const int code = pairs[p].code;
    const std::string key = FieldKey(*table, code);
    if (key.empty()) return kBadArgument;
    double value = 0.0;
    if (table == &kOrigins && code >= 11) {
      // A text that can't be evaluated leaves its variable alone and the remaining pairs go on.
      if (!EvaluateText(ReadKey(section, key + "_O", "0", *path), command, value)) continue;
    } else if (table == &kOrigins) {
      double offset = 0.0;
      if (!EvaluateText(ReadKey(section, key, "0", *path), command, value) ||
          !EvaluateText(ReadKey(section, key + "_O", "0", *path), command, offset)) {
        continue;
      }
      // An axis is the sum of its two keys: X = 100 and X_O = 2.5 give 102.5 for field 1, while
      // field 11 gives just 2.5.
      value += offset;
    } else if (!EvaluateText(ReadKey(section, key, "0", *path), command, value)) {
      continue;
    }
    // The first failed write ends the instruction; variables already written keep their new
    // values.
    if (const int16_t r = WriteVariable(a[pairs[p].variable], command, value); r != kDone) return r;
  }
  return kDone;
}

int16_t ExecWriteTableRecord(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count < 2) return kBadArgument;
  if (a[1].kind == static_cast<int16_t>(ArgumentKind::Number)) return kBadArgument;
  const char letter =
      static_cast<char>(std::toupper(static_cast<unsigned char>(a[1].compactText[0])));
  const TableKind* table = TableOf(letter);
  // An unknown letter ends quietly with 0, before the head is looked up; the read instruction
  // answers -105 here.
  if (table == nullptr && letter != 'R') return kDone;
  const std::optional<HeadLink> head = ResolveHead(a[0], command);
  if (!head) return kBadArgument;

  if (table == nullptr) {  // R: the active origin
    if (count < 3) return kNotAVariable;
    if (IsLocalWithoutContext(a[2], command)) return kDone;
    if (!IsVariable(a[2])) return kNotAVariable;
    HeadArea* area = AreaOfHead(head->number);
    if (area == nullptr) return kBadArgument;
    const int16_t r = WriteVariable(a[2], command, area->activeOrigin);
    // In this form a missing context counts as success, as in the test above, whereas the read
    // instruction reports -8888.
    return r == kNoContext ? kDone : r;
  }
  if (count < 3) return kBadArgument;
  long record = 0;
  if (const int16_t r = RecordNumber(a[2], command, record); r != kDone) return r;

  if (table == &kSlots) {
    if (count < 4) return kDone;
    double value = 0.0;
    if (!ArgumentValue(a[3], &command, value)) return kExpressionError;
    const std::optional<std::string> path = TableFile(*table, *head);
    if (!path) return kBadArgument;
    std::string index;
    std::string text;
    const long slot = FindSlot(*path, RecordCount(*table, *path), record, &index, &text);
    // Only an existing slot can be changed; an index not found adds none and still answers 0.
    if (slot == 0) return kDone;
    // Without the field's leading blanks: a blank after the comma ends the value for the
    // slot readers.
    std::string number = Fixed74(value);
    TrimLeadingBlanks(number);
    // The index text is put back as it was read. Storing 2.5 for index 12 in slot 3 gives
    // Slot_3=12,2.5000.
    WriteKey("ParametriGenerali", "Slot_" + std::to_string(slot), index + "," + number, *path);
    return kDone;
  }

  struct Pair {
    int code;
    double value;
  };
  Pair pairs[kMostArguments / 2];
  int pairCount = 0;
  bool clear = false;
  bool swap = false;
  for (int i = 3; i + 1 < count; i += 2) {
    const FieldCode field = DecodeField(a[i], *table, true, command);
    if (field.error != kDone) return field.error;
    double value = 0.0;
    // Evaluated before the skip test, so a bad value ends the instruction even in a pair that
    // would be ignored.
    if (!ArgumentValue(a[i + 1], &command, value)) return kExpressionError;
    if (field.skip) continue;
    if (field.code == kSpecialField) {
      // Only "-999" among the special fields starts with a minus, so the first character tells a
      // clear from a swap.
      const bool clears = a[i].compactText[0] == '-';
      clear = clear || clears;
      swap = swap || !clears;
    }
    pairs[pairCount++] = {field.code, value};
  }
  // Checked before the file is touched, so the table can't grow past the rows the head readers
  // hold.
  if (record > table->maxRecord) return kBadArgument;
  long swapWith = 0;
  if (swap && !clear) {
    const double first = pairCount > 0 ? pairs[0].value : 0.0;
    // Written as a negated range so that NaN is refused too. The fraction is dropped afterwards,
    // so 3.8 means record 3.
    if (!(first >= 1.0 && first <= table->maxRecord)) return kBadArgument;
    swapWith = static_cast<long>(std::trunc(first));
  }
  const std::optional<std::string> path = TableFile(*table, *head);
  if (!path) return kBadArgument;
  const long held = RecordCount(*table, *path);
  if (record > held) {
    // With 5 records held and record 8 written, 6, 7 and 8 are cleared first and then the count
    // becomes 8, so the raised count does not cover records without keys. A negative count is
    // treated as 0.
    for (long n = std::max<long>(held, 0) + 1; n <= record; ++n) {
      ClearTableRecord(*table, static_cast<int>(n), *path);
    }
    WriteKey(table->countSection, table->countKey, std::to_string(record), *path);
  }
  // A clear wins over a swap, and either one drops the other field values of the instruction.
  if (clear) {
    ClearTableRecord(*table, static_cast<int>(record), *path);
    return kDone;
  }
  if (swap) {
    if (table == &kTools) {
      SwapToolRecords(static_cast<int>(record), static_cast<int>(swapWith), *path);
    } else {
      // Only origins get here, because DecodeField refuses the swap field for correctors.
      SwapOriginRecords(static_cast<int>(record), static_cast<int>(swapWith), *path);
    }
    return kDone;
  }
  const std::string section = Section(table->letter, record);
  for (int p = 0; p < pairCount; ++p) {
    const int code = pairs[p].code;
    const std::string key = FieldKey(*table, code);
    // Pairs before this one are already stored and stay so.
    if (key.empty()) return kBadArgument;
    const double value = pairs[p].value;
    if (table == &kOrigins && code >= 11) {
      const double whole = SettingToDouble(ReadKey(section, key, "0", *path));
      const double offset = SettingToDouble(ReadKey(section, key + "_O", "0", *path));
      // A new offset keeps the total unchanged. With X = 100 and X_O = 2, writing 5 to field 11
      // gives X = 97 and X_O = 5, still 102 together. Both old values must be read before either
      // key is written.
      WriteKey(section, key, Fixed74(whole + offset - value), *path);
      WriteKey(section, key + "_O", Fixed74(value), *path);
    } else if (table == &kOrigins) {
      WriteKey(section, key, Fixed74(value), *path);
      // The axis value is meant as the total, so the offset is set to zero; an old offset would be
      // added to it on the next read.
      WriteKey(section, key + "_O", "0", *path);
    } else {
      WriteKey(section, key, Fixed74(value), *path);
    }
  }
  return kDone;
}

// Gives other files the same head lookup the two instructions use, by value or by process name.
std::optional<HeadLink> FindHeadLink(InstructionArgument& argument, const CommandRecord& command) {
  return ResolveHead(argument, command);
}

std::optional<HeadLink> FindHeadLinkByNumber(long number) { return HeadByNumber(number); }

/*
 * Runs the data-file instructions on text files under the allowed data folders.
 * ExecFileInstruction picks the executor by code; each executor walks its argument text with an
 * ArgumentReader, takes the file name first through ReadFileName and ResolveProgramFileName, then
 * its own arguments. DataPath turns the resolved name into a checked path and OpenHost maps that
 * to the host file system. Appends build the whole line in memory before opening the file, so a
 * refused argument leaves the file untouched. Reads keep their descriptor and name in the
 * CommandRecord between calls, and CloseDataFile clears that state before another name is read or
 * the same command appends or clears.
 */
#include "server/language/data_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/win32/clock.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/executive/language_runtime.h"
#include "server/language/instruction_arguments.h"
#include "server/language/table_files.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);

const uint32_t kAppend = PackInstructionCode("FWA");
const uint32_t kRecord = PackInstructionCode("FWR");
const uint32_t kRecordToo = PackInstructionCode("SCR");
const uint32_t kRead = PackInstructionCode("FRD");
const uint32_t kReadTokens = PackInstructionCode("LEG");
const uint32_t kClear = PackInstructionCode("FOC");
const uint32_t kClearToo = PackInstructionCode("AZZ");
const uint32_t kNothing = PackInstructionCode("ODC");
const uint32_t kRefused = PackInstructionCode("OPT");

// The arguments one at a time, with where the text stands.
class ArgumentReader {
 public:
  // A command without an instruction reads as empty text, so the first Next finds no argument.
  explicit ArgumentReader(const CommandRecord& command)
      : command_(command),
        text_(command.instruction != nullptr ? command.instruction->argumentText : "") {}
  // False when the text is used up.
  bool Next(InstructionArgument& a) {
    if (!more_) return false;
    int16_t stop = 0;
    // more_ tells whether text follows the argument just read. It is tested on the next call, not
    // this one, so the last argument is still handed out.
    more_ = GetNextArgument(text_, &stop, &a, &command_) > 0 && stop > 0;
    text_ += stop;
    // An empty argument counts when a separator follows it, as in the middle of "A,,B"; empty with
    // no separator means the end of the text.
    return a.compactText[0] != '\0' || a.separator != 0;
  }
  bool More() const { return more_; }

 private:
  const CommandRecord& command_;
  const char* text_;
  bool more_ = true;
};

// Callers compare only with Ok, so Bad and Stop lead to the same answer: -105 from the appending
// instructions, 0 from FOC, AZZ, FRD and LEG.
enum class NameRead { Ok, Bad, Stop };

// The file name: a one-character piece before ':' is a drive (any kind-0 piece for FOC and
// AZZ); a value before ':' sets the mode where the instruction has one (1; any other value
// stops the instruction).
NameRead ReadFileName(ArgumentReader& reader, bool hasMode, bool anyPrefix, std::string& name,
                      int& mode, const CommandRecord& command) {
  name.clear();
  InstructionArgument a;
  while (reader.Next(a)) {
    const bool other = a.kind == static_cast<int16_t>(ArgumentKind::Other);
    // Without anyPrefix only one single-character piece is accepted, and only while the name is
    // empty. "C:DATA.TXT" gives "C:" here, and the next pass appends "DATA.TXT".
    if (a.separator == ':' && other && (anyPrefix || (name.empty() && a.compactText[1] == 0))) {
      name += a.compactText;
      name += ':';
      continue;
    }
    if (a.separator == ':' && hasMode && IsNumberOrVariable(a)) {
      // With "1:X.TXT" the mode becomes 1 and the loop goes on to the name; "2:X.TXT" ends here
      // before any file is touched.
      if (a.value != 1.0) return NameRead::Stop;
      mode = 1;
      continue;
    }
    if (!other) return NameRead::Bad;
    name += a.compactText;
    // Resolution runs on the joined name, drive included, so '#' numbers and the length limit
    // apply to the whole of it.
    if (!ResolveProgramFileName(command, name)) return NameRead::Bad;
    return NameRead::Ok;
  }
  return NameRead::Bad;
}

// The Windows path of a resolved name, or "" when it is refused (logged).
std::string DataPath(const std::string& name) {
  // A drive letter or a leading slash of either kind makes the name absolute; anything else is
  // appended to PathUtente. The permission check comes after this, on the full path.
  const bool absolute = (name.size() >= 2 && name[1] == ':') ||
                        (!name.empty() && (name[0] == '\\' || name[0] == '/'));
  const std::string path = absolute ? name : Paths().PathUtente + name;
  if (!IsAllowedDataPath(path)) {
    LogEvent("File dati rifiutato (fuori dalle cartelle dati): " + name, -2);
    return {};
  }
  return path;
}

int OpenHost(const std::string& path, int flags) {
  // DataPath answers a refusal with an empty path, which becomes an ordinary failed open here, so
  // callers need only test for a negative descriptor.
  if (path.empty()) return -1;
  const win32::MappedPath mapped = win32::MapWindowsPath(path);
  if (!mapped.ok) return -1;
  return ::open(mapped.hostPath.c_str(), flags | O_CLOEXEC, 0644);
}

// Opens for appending, else creates; -1 when neither works.
int OpenForAppend(const std::string& path) {
  int fd = OpenHost(path, O_WRONLY | O_APPEND);
  if (fd < 0) fd = OpenHost(path, O_RDWR | O_CREAT | O_APPEND);
  return fd;
}

// write may take fewer bytes than asked, so the loop resumes at the first unwritten byte; an error
// or a zero count ends it with false.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A text of blanks only becomes empty.
std::string StripLeadingBlanks(std::string text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Decimals of -1 select hexadecimal: the value is converted to a 32-bit integer and padded to
// width. Other decimals give a decimal field.
std::string FormatValue(double value, int width, int decimals) {
  if (decimals == -1) return FormatHexPadded(width, DoubleToInt32(value));
  return FormatNumberField(width, decimals, value);
}

// FWA file, item, ...
int16_t AppendLine(CommandRecord& command) {
  ArgumentReader reader(command);
  std::string name;
  int mode = 0;
  if (ReadFileName(reader, false, false, name, mode, command) != NameRead::Ok) return kBadArgument;
  struct Item {
    bool number;
    double value;
    int width, decimals;
    std::string text;
  };
  // Items are collected first and formatted after the loop, because the time stamp leads the line
  // wherever TIME stood among the arguments. TIME itself takes no slot here.
  Item items[kMostWriteItems];
  int count = 0;
  bool stamp = false;
  InstructionArgument a;
  while (reader.Next(a)) {
    const std::string_view raw(a.rawText);
    if (!stamp && raw == "TIME") {
      stamp = true;
      continue;
    }
    if (count == kMostWriteItems) return kBadArgument;
    Item& item = items[count++];
    // The size test keeps a lone quote from serving as both the opening and the closing one. The
    // length limit applies to the text without its quotes.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      if (raw.size() - 2 > static_cast<size_t>(kWriteTextChars)) return kBadArgument;
      item = {false, 0.0, 0, 0, std::string(raw.substr(1, raw.size() - 2))};
      continue;
    }
    item = {true, 0.0, Settings().NumeriCifreFILE, Settings().NumeriDecimaliFILE, {}};
    if (!ArgumentValue(a, &command, item.value)) return kBadArgument;
    // A ':' after the value announces both width and decimals: G1:8:2 formats G1 with width 8 and
    // 2 decimals, while G1:8 alone is refused. Without ':' the file defaults set above stand.
    if (a.separator != ':') continue;
    InstructionArgument width, decimals;
    if (!reader.Next(width) || !IsValueKind(width) || width.separator != ':' ||
        !reader.Next(decimals) || !IsValueKind(decimals)) {
      return kBadArgument;
    }
    item.width = DoubleToInt32(width.value);
    item.decimals = DoubleToInt32(decimals.value);
  }
  std::string line;
  if (stamp) {
    const win32::LocalTime t = win32::ServerLocalTime().local;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\t", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    line += text;
  }
  for (int i = 0; i < count; ++i) {
    if (!items[i].number) {
      line += items[i].text;
      continue;
    }
    const std::string field = FormatValue(items[i].value, items[i].width, items[i].decimals);
    // A formatted field is limited to 63 characters; a longer one refuses the whole line, and
    // nothing has been opened yet.
    if (field.size() > static_cast<size_t>(kDataFileNameChars)) return kBadArgument;
    // Padding is removed and nothing is put between items, so the text "A=" followed by a value of
    // 5 with no decimals comes out as "A=5". Separators have to be written as text items.
    line += StripLeadingBlanks(field);
  }
  line += "\r\n";
  const int fd = OpenForAppend(DataPath(name));
  if (fd < 0) return kBadArgument;
  WriteAll(fd, line);
  ::close(fd);
  return kDone;
}

// An L reference of a task without context reads as a text: still a variable place, which
// reads 0 and makes the result -8888.

// A variable place of a record: its letter, index and value; none for an L without context.
struct RecordVariable {
  bool given = false;
  bool noContext = false;
  char letter = 0;
  int32_t index = 0;
  double value = 0.0;
};

// Accepts a real variable with its value, or a local named by a task without context. For the
// latter the index is parsed from the text after the letter, so "L12" gives 12, with value 0.
bool TakeVariable(const InstructionArgument& a, const CommandRecord& command, RecordVariable& v) {
  if (IsVariable(a)) {
    v = {true, false, a.variableLetter, a.index, a.value};
    return true;
  }
  if (!IsLocalWithoutContext(a, command)) return false;
  v = {true, true, 'L', static_cast<int32_t>(std::strtol(a.compactText + 1, nullptr, 10)), 0.0};
  return true;
}

// Globals are indexed directly, so G1 is element 1, while locals start at element 0, so L1 is
// locals[0]. An index outside the table, or missing locals, reads as 0 instead of failing the
// record.
double RangeValue(const CommandRecord& command, char letter, int32_t index) {
  if (letter == 'G')
    return index >= 1 && index <= kHighestGlobalVariable ? GlobalVariables[index] : 0.0;
  const ExecutionContext* context = command.programContext;
  if (context == nullptr || context->locals == nullptr || index < 1 || index > context->localCount)
    return 0.0;
  return context->locals[index - 1];
}

// FWR/SCR file [, TIME] [, text] [, first, last [, prefix]] [: value [, width [, decimals]]].
int16_t AppendRecord(CommandRecord& command) {
  ArgumentReader reader(command);
  std::string name;
  int mode = 0;
  if (ReadFileName(reader, false, false, name, mode, command) != NameRead::Ok) return kBadArgument;
  bool stamp = false;
  std::string text;
  RecordVariable first, last, prefix;
  bool hasValue = false;
  double value = 0.0;
  int width = Settings().NumeriCifre;
  int decimals = Settings().NumeriDecimali;
  // The state is the position in the argument list: 2 to 4 lead up to the first variable (start,
  // after TIME, after text), 5 expects the last variable, 6 the prefix, 7 the value, 8 the width,
  // 9 the decimals. At 10 reading stops.
  int state = 2;
  InstructionArgument a;
  while (state < 10 && reader.Next(a)) {
    const bool other =
        a.kind == static_cast<int16_t>(ArgumentKind::Other) && !IsLocalWithoutContext(a, command);
    switch (state) {
      case 2:
      case 3:
      case 4:
        // Tested before TIME and text, so a local named without a context is taken as the start of
        // the range and not as text.
        if (TakeVariable(a, command, first)) {
          state = 5;
        } else if (state == 2 && other && std::string_view(a.rawText) == "TIME") {
          stamp = true;
          state = 3;
        } else if (state != 4 && other) {
          text = a.rawText;
          if (text.size() > static_cast<size_t>(kWriteTextChars)) return kBadArgument;
          state = 4;
        } else {
          return kBadArgument;
        }
        break;
      case 5:
        if (!TakeVariable(a, command, last)) return kBadArgument;
        // A ':' after the last variable skips the prefix: "G1,G3:5" takes 5 as the value, whereas
        // in "G1,G3,G9:5" G9 is the prefix and 5 the value.
        state = a.separator == ':' ? 7 : 6;
        break;
      case 6:
        if (!TakeVariable(a, command, prefix)) return kBadArgument;
        state = 7;
        break;
      case 7:
        if (!ArgumentValue(a, &command, value)) return kBadArgument;
        hasValue = true;
        state = 8;
        break;
      case 8:
      case 9:
        if (!IsValueKind(a)) return kBadArgument;
        (state == 8 ? width : decimals) = DoubleToInt32(a.value);
        ++state;
        break;
    }
  }
  // A missing context does not stop the record: the line is still written, with zeros for the
  // locals, and only the result becomes -8888.
  const bool noContext = first.noContext || last.noContext || prefix.noContext;
  std::string line;
  // The line is laid out as prefix, stamp, text, value and range, which differs from the argument
  // order. The prefix is written as an integer with no blank after it.
  if (prefix.given) line += std::to_string(DoubleToInt32(prefix.value));
  if (stamp) {
    const win32::LocalTime t = win32::ServerLocalTime().local;
    char stampText[48];
    std::snprintf(stampText, sizeof stampText, "%02d/%02d/%04d %02d:%02d:%02d  ", t.day, t.month,
                  t.year, t.hour, t.minute, t.second);
    line += stampText;
  }
  line += text;
  if (hasValue) {
    const std::string field = FormatValue(value, width, decimals);
    if (field.size() > static_cast<size_t>(kDataFileNameChars)) return kBadArgument;
    // The value keeps its padding here, unlike in FWA, so its column width holds.
    line += field;
  }
  // The range is written only when both ends share a letter and run upward from at least 1.
  // Otherwise the record goes out without it and this raises no error.
  if (first.given && last.given && first.letter == last.letter && first.index <= last.index &&
      first.index >= 1) {
    const GeneralParameters& s = Settings();
    for (int32_t i = first.index; i <= last.index; ++i) {
      const double v = first.noContext ? 0.0 : RangeValue(command, first.letter, i);
      line += ' ';
      line += FormatNumberField(s.NumeriCifreFILE, s.NumeriDecimaliFILE, v);
    }
  }
  line += "\r\n";
  const int fd = OpenForAppend(DataPath(name));
  if (fd < 0) return kBadArgument;
  WriteAll(fd, line);
  ::close(fd);
  return noContext ? kNoContext : kDone;
}

// FOC/AZZ [1:] file: empties the file, or with 1: deletes it. 0 whatever happens.
int16_t ClearFile(CommandRecord& command) {
  ArgumentReader reader(command);
  std::string name;
  int mode = 0;
  // A name that can't be used, or a mode other than 1, leaves the file alone and still answers 0.
  if (ReadFileName(reader, true, true, name, mode, command) != NameRead::Ok) return kDone;
  const std::string path = DataPath(name);
  if (path.empty()) return kDone;
  const win32::MappedPath mapped = win32::MapWindowsPath(path);
  if (!mapped.ok) return kDone;
  ::unlink(mapped.hostPath.c_str());
  // The file is removed in both modes and created anew only in mode 0. A process that still has
  // the old file open keeps the old contents, since the new file is a separate one. O_TRUNC
  // empties the file if the removal failed.
  if (mode == 0) {
    const int fd = OpenHost(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd >= 0) ::close(fd);
  }
  return kDone;
}

// fileOpen, not the handle, says whether a file is open, because the handle is also 0 when closed.
// The resolved name is stored, not the full path, as ReadLine compares it with the next request's
// name.
bool OpenForRead(CommandRecord& command, const std::string& name) {
  const int fd = OpenHost(DataPath(name), O_RDONLY);
  command.fileHandle = fd < 0 ? 0 : fd;
  command.fileOpen = fd < 0 ? 0 : 1;
  command.dataFileName[0] = '\0';
  if (fd >= 0) {
    std::snprintf(command.dataFileName, sizeof command.dataFileName, "%s", name.c_str());
  }
  return fd >= 0;
}

// FRD and LEG: file, offset, offset variable, count variable, first, last.
int16_t ReadLine(CommandRecord& command, bool leg) {
  ArgumentReader reader(command);
  std::string name;
  int mode = 0;
  if (ReadFileName(reader, leg, false, name, mode, command) != NameRead::Ok) return kDone;
  // After the file name come exactly five arguments: a[0] the offset to read at, a[1] the variable
  // for the next offset, a[2] the variable for the count, a[3] and a[4] the ends of the target
  // range. Fewer or more end the instruction with 0 and no variable written.
  InstructionArgument a[5];
  int count = 0;
  while (count < 5 && reader.Next(a[count])) ++count;
  if (count != 5 || reader.More()) return kDone;
  double offsetValue = 0.0;
  if (!ArgumentValue(a[0], &command, offsetValue)) return kDone;
  for (int i = 1; i < 5; ++i) {
    if (!IsVariable(a[i])) return kDone;
  }
  const InstructionArgument& first = a[3];
  const InstructionArgument& last = a[4];
  if (first.variableLetter != last.variableLetter || first.index > last.index) return kDone;
  // FRD as LEG: another name opens the new file (else it would read the old file's numbers
  // as the new one's).
  if (command.fileOpen != 0 && name != command.dataFileName) CloseDataFile(command);
  if (command.fileOpen == 0 && !OpenForRead(command, name)) return kDone;
  // The position comes from the program on each call, not from the open descriptor: passing back
  // the offset variable continues with the following line, and passing 0 starts the file again.
  long offset = static_cast<long>(DoubleToInt32(offsetValue));
  double values[kMostLineNumbers] = {};
  int stored = 0;
  long next = -1;
  for (;;) {
    char line[kLineChars + 1];
    long consumed = 0;
    // When no further line can be read, the file is closed and the program gets offset -1 and
    // count 0, its sign to stop looping.
    if (ReadFileLine(line, command.fileHandle, offset, consumed) != 1) {
      CloseDataFile(command);
      next = -1;
      stored = 0;
      break;
    }
    next = offset + consumed;
    stored = leg && mode == 1 ? ParseTokenList(line, values) : ParseNumberList(line, values);
    // Lines that yield no numbers are skipped inside this one call. If the line at offset 0 takes
    // 12 bytes and holds none, the next try starts at 12.
    if (stored > 0) break;
    offset = next;
  }
  // Surplus numbers are dropped: five numbers read into G10 to G12 store three and report a count
  // of 3. The next offset is already past the whole line, so the other two are not delivered
  // later.
  stored = std::min(stored, last.index - first.index + 1);
  int16_t result = kDone;
  InstructionArgument target = first;
  for (int k = 0; k < stored; ++k) {
    target.index = static_cast<int16_t>(first.index + k);
    if (WriteVariable(target, command, values[k]) == kNoContext) result = kNoContext;
  }
  // Count and offset are written after the values, so they win if either variable lies inside the
  // target range. A missing context is remembered in the result, but the remaining writes still go
  // ahead.
  if (WriteVariable(a[2], command, stored) == kNoContext) result = kNoContext;
  if (WriteVariable(a[1], command, static_cast<double>(next)) == kNoContext) result = kNoContext;
  return result;
}

}  // namespace

// May be called with nothing open: the flag guards the close, and the fields are reset either way,
// so a descriptor is not closed twice.
void CloseDataFile(CommandRecord& command) {
  if (command.fileOpen != 0 && command.fileHandle >= 0) ::close(command.fileHandle);
  command.fileHandle = 0;
  command.fileOpen = 0;
  command.dataFileName[0] = '\0';
}

namespace {

// A key's value, leading blanks trimmed and a leading '%' standing for PathDefault; empty
// when the key is missing.
std::string ProfilePath(const char* section, const char* key, const std::string& file) {
  // "-999" is the default that marks a missing key, so a key actually holding -999 also counts as
  // missing. With '%', a value of "%a.txt" becomes PathDefault followed by "a.txt".
  char value[164] = {};
  win32::GetPrivateProfileString(section, key, "-999", value, sizeof value, file.c_str());
  std::string text = value;
  if (text == "-999") return {};
  TrimLeadingBlanks(text);
  if (!text.empty() && text[0] == '%') text = Paths().PathDefault + text.substr(1);
  return text;
}

// FILESYSTEM: the file that sistema.txt's FileSystem names names in its [SystemName].
std::string SystemFileName() {
  // Two lookups in a row: the first finds the path of a second profile file, the second reads the
  // name from that file. If the first gives nothing, the second is not tried.
  const std::string second = ProfilePath("ParametriGenerali", "FileSystem", Paths().FileSistemaTxt);
  if (second.empty()) return {};
  return ProfilePath("SystemName", "FileName", second);
}

}  // namespace

// Changes name in place. ReadFileName calls it before DataPath, so whatever the name expands to,
// including the FILESYSTEM replacement, still goes through the folder check.
bool ResolveProgramFileName(const CommandRecord& command, std::string& name) {
  if (name.find('#') == std::string::npos) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "FILESYSTEM") {
      const std::string named = SystemFileName();
      // If the lookup finds nothing, the name stays as written and is treated as an ordinary file
      // name.
      if (!named.empty()) name = named;
    }
    return name.size() <= kDataFileNameChars;
  }
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '#') {
      out += name[i];
      continue;
    }
    // A '#' at the very end has no number after it and is dropped.
    if (i + 1 >= name.size()) break;
    int16_t stop = 0;
    double value = 0.0;
    const std::string rest = name.substr(i + 1);
    GetNumericArgument(rest.c_str(), &stop, &value, &command);
    out += std::to_string(DoubleToInt32(value));
    // Skips the text the number took up; the loop's own increment passes the '#'. In DATA#G3.TXT
    // the '#' is at 4 and "G3" takes 2 characters, so i becomes 6 and copying resumes at the '.'
    // at 7.
    i += static_cast<size_t>(stop > 0 ? stop : 0);
  }
  name = out;
  return name.size() <= kDataFileNameChars;
}

int ParseNumberList(const char* line, double (&values)[63]) {
  return ParseNumberLine(line, values);
}

int ParseTokenList(const char* line, double (&values)[63]) {
  int count = 0;
  std::string_view rest(line);
  // Room for a whole pair is checked before each token, so a pair is never split and at most 62 of
  // the 63 places are used.
  while (count + 2 <= 62) {
    const size_t at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) break;
    rest = rest.substr(at);
    const char c = rest[0];
    // A digit, point or sign starts a number, and ParseNextNumber moves rest past it. "A 12.5"
    // gives 2, 65, 1, 12.5 and the answer 4.
    if ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-') {
      double value = 0.0;
      ParseNextNumber(rest, &value, &rest);
      values[count++] = 1.0;
      values[count++] = value;
    } else {
      values[count++] = 2.0;
      // The character code is taken as a signed byte, so codes from 128 up come out negative: 0xE0
      // is stored as -32.
      values[count++] = static_cast<double>(static_cast<int8_t>(c));
      rest = rest.substr(1);
    }
  }
  return count;
}

// command.instruction must be set, as its code is read without a test.
int16_t ExecFileInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  if (code == kNothing) return kDone;
  if (code == kRefused) return kBadArgument;
  // The reads are dispatched before the close below because they continue on the file left open by
  // the previous call.
  if (code == kRead) return ReadLine(command, false);
  if (code == kReadTokens) return ReadLine(command, true);
  if (code == kAppend || code == kRecord || code == kRecordToo || code == kClear ||
      code == kClearToo) {
    // Appending and clearing first drop the command's read file, so a later FRD or LEG opens the
    // file afresh instead of reading on from a descriptor of a removed one.
    CloseDataFile(command);
    if (code == kAppend) return AppendLine(command);
    if (code == kClear || code == kClearToo) return ClearFile(command);
    return AppendRecord(command);
  }
  return ResultCode(InstructionResult::UnknownCode);
}

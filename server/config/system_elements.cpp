// The element tables and the file loop over sistema.txt.
//
// The file loop reads every line; outside a comment an element header hands the file to
// its block reader, which consumes the block and returns; everything else (settings
// sections, key lines, stray marks, ignored lines) passes by. A header met inside an
// unfinished block is handed back by the block loop and read here as the next element.
#include "server/config/system_elements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/win32/notifier.h"
#include "platform/win32/path_map.h"
#include "platform/win32/text.h"
#include "server/config/config_block_reader.h"
#include "server/config/config_line.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

// Axes, virtual pairs and spindles are searched by index below their count. I/O points sit at
// their number less one, point 5 in slot 4, and a top bounds the search by name. Slots below a
// count or top may be null, so the lookups test each one.
AxisDefinition* AxisTable[kAxisTableSlots];
int16_t AxisCount;
VirtualAxisDefinition* VirtualAxesTable[kVirtualAxesTableSlots];
int16_t VirtualAxesCount;
SpindleDefinition* SpindleTable[kSpindleTableSlots];
int16_t SpindleCount;
IoPointDefinition* DigitalInputTable[kDigitalPointSlots];
int16_t DigitalInputTop;
IoPointDefinition* DigitalOutputTable[kDigitalPointSlots];
int16_t DigitalOutputTop;
IoPointDefinition* AnalogInputTable[kAnalogPointSlots];
int16_t AnalogInputTop;
IoPointDefinition* AnalogOutputTable[kAnalogPointSlots];
int16_t AnalogOutputTop;
int16_t AxisNumberCounter;

namespace {

// The host path InspectSistemaFile reported a problem of, empty when none.
std::string g_reportedSistemaFile;

constexpr const char* kNoElementsTail = "no axis, virtual axis, spindle or I/O point is defined";

// Logged and printed whatever the error window or NoMessageBox say: a machine without its
// configuration must never start in silence.
void ReportSistemaFile(const std::string& text) {
  AppendEventLog(text);
  win32::CurrentNotifier().MessageBox(kConfigurationCaption, text);
}

bool HoldsNoElement() {
  return AxisCount == 0 && VirtualAxesCount == 0 && SpindleCount == 0 && DigitalInputTop == 0 &&
         DigitalOutputTop == 0 && AnalogInputTop == 0 && AnalogOutputTop == 0;
}

// The array reference carries the table's full size, so slots beyond the count are released too.
// Each pointer is nulled at once, so that no lookup meets a released record.
template <typename T, size_t N>
void ReleaseAll(T* (&table)[N]) {
  for (T*& record : table) {
    ReleaseBlock(record);
    record = nullptr;
  }
}

std::string_view NameOf(const char* field, size_t size) { return win32::FieldText(field, size); }

void ReadElementBlock(ConfigFile& file, const ConfigLine& header) {
  switch (header.kind) {
    case ConfigLineKind::AxisHeader:
      ReadAxisBlock(file, header.text, header.number);
      break;
    case ConfigLineKind::VirtualAxesHeader:
      ReadVirtualAxesBlock(file, header.text, header.number, header.secondText,
                           header.secondNumber);
      break;
    case ConfigLineKind::SpindleHeader:
      ReadSpindleBlock(file, header.text, header.number);
      break;
    case ConfigLineKind::IoPointHeader:
      // The argument order differs here: the number comes before the text, while the other readers
      // take the text first.
      ReadIoPointBlock(file, header.number, header.text);
      break;
    default:
      break;
  }
}

// The point of that exact name among numbers 1 to the table's top, or 0.
int32_t PointNumberByName(ElementKind kind, std::string_view name) {
  // Turns a slot into a point number, slot 4 into 5, which leaves 0 free to mean that no point has
  // the name.
  const int slot = FindIoPointSlot(kind, name);
  return slot < 0 ? 0 : slot + 1;
}

// A nonzero integerValue is the port number and is returned without a look at the tables.
// Otherwise the text is searched as a point name, in the second table only when the first has no
// such name. The result is 0 when nothing matches, so points named in this way must already be in
// their table.
int32_t ResolvePort(const ConfigLine& line, ElementKind first, ElementKind second) {
  if (line.integerValue != 0) return line.integerValue;
  int32_t number = PointNumberByName(first, line.text);
  if (number == 0 && second != ElementKind::None) number = PointNumberByName(second, line.text);
  return number;
}

}  // namespace

// Resets the counters and leaves the records in their slots. Lookups by name then find nothing,
// but FindIoPoint, which goes by slot, still reaches the records; FreeSystemElementTables is what
// releases them.
void ZeroSystemElementCounters() {
  AxisCount = VirtualAxesCount = SpindleCount = 0;
  DigitalInputTop = DigitalOutputTop = AnalogInputTop = AnalogOutputTop = 0;
  AxisNumberCounter = 0;
}

void FreeSystemElementTables() {
  ReleaseAll(AxisTable);
  ReleaseAll(VirtualAxesTable);
  ReleaseAll(SpindleTable);
  ReleaseAll(DigitalInputTable);
  ReleaseAll(DigitalOutputTable);
  ReleaseAll(AnalogInputTable);
  ReleaseAll(AnalogOutputTable);
  ZeroSystemElementCounters();
}

void LoadSystemElements() {
  const std::string& windowsPath = Paths().FileSistemaTxt;
  const std::string hostPath = windowsPath.empty() ? std::string() : HostPathOf(windowsPath);
  if (hostPath.empty()) {
    // Any earlier report silences this one. There is no host path to compare here, since
    // InspectSistemaFile keeps the Windows path, or "?", when the mapping fails.
    if (!g_reportedSistemaFile.empty()) return;
    LogElementProblem("file \"" + windowsPath + "\"", "cannot be opened, no element is read");
    return;
  }
  LoadSystemElementsFromFile(hostPath);
}

void LoadSystemElementsFromFile(const std::string& hostPath) {
  // Here the report counts only for the same host path, so a load of another file still logs its
  // own problems.
  const bool reported = !g_reportedSistemaFile.empty() && g_reportedSistemaFile == hostPath;
  ConfigFile file;
  if (!file.Open(hostPath)) {
    if (reported) return;
    LogElementProblem("file \"" + hostPath + "\"", "cannot be opened, no element is read");
    return;
  }
  // A named object on purpose: it lasts until the function returns, whereas a temporary would end
  // with this statement, before a line is read.
  const ConfigFileBeingRead reading(file);
  char text[kConfigLineBytes];
  ConfigLine line;
  bool inComment = false;
  while (ReadConfigLine(text, file) != 0) {
    if (ClassifyConfigLine(text, line) == 0) continue;
    // Checked before any header is handed on, so elements inside a comment are not read. Comments
    // do not nest: a second opening mark is skipped here and the first closing mark ends the
    // comment. Without a closing mark the rest of the file is passed over.
    if (inComment) {
      if (line.kind == ConfigLineKind::CommentClose) inComment = false;
      continue;
    }
    if (line.kind == ConfigLineKind::CommentOpen) {
      inComment = true;
      continue;
    }
    ReadElementBlock(file, line);
  }
  // Looks at the global counters, not at what this file added: elements that were already in the
  // tables keep the message away.
  if (!reported && HoldsNoElement()) {
    LogConfigurationEvent("sistema.txt " + hostPath + ": " + kNoElementsTail);
  }
}

// Checks the mapping, existence, readability, size and sections in that order; the first of the
// first four to fail decides the state. Each of those failures is remembered in
// g_reportedSistemaFile, so that a later load does not report it again. Section problems are
// reported too, but the state stays Present and nothing is remembered, so the loader still logs
// what it finds itself.
SistemaFileState InspectSistemaFile(const std::string& windowsPath) {
  g_reportedSistemaFile.clear();
  const win32::MappedPath mapped = win32::MapWindowsPath(windowsPath);
  if (!mapped.ok) {
    g_reportedSistemaFile = windowsPath.empty() ? std::string("?") : windowsPath;
    ReportSistemaFile("sistema.txt " + windowsPath + " cannot be found (" + mapped.error +
                      "): " + kNoElementsTail);
    return SistemaFileState::Unmapped;
  }
  const std::string& path = mapped.hostPath;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // ENOENT and ENOTDIR mean that the path does not exist. Other errors, such as a denied folder,
    // say nothing about the file's existence, so the message must not claim that it is missing.
    if (errno != ENOENT && errno != ENOTDIR) {
      g_reportedSistemaFile = path;
      ReportSistemaFile("sistema.txt " + path + " cannot be read (" + std::strerror(errno) +
                        "): " + kNoElementsTail);
      return SistemaFileState::Unreadable;
    }
    g_reportedSistemaFile = path;
    ReportSistemaFile("sistema.txt " + path + " does not exist: " + kNoElementsTail +
                      " (the general settings are written there with their defaults)");
    return SistemaFileState::Missing;
  }
  // stat succeeds without read permission, so a real open is tried. The type is tested first
  // because a directory can be opened read-only as well, and opening a pipe could block.
  const int fd = S_ISREG(status.st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    const std::string why = S_ISREG(status.st_mode) ? std::strerror(errno) : "not a file";
    g_reportedSistemaFile = path;
    ReportSistemaFile("sistema.txt " + path + " cannot be read (" + why + "): " + kNoElementsTail);
    return SistemaFileState::Unreadable;
  }
  ::close(fd);
  if (status.st_size == 0) {
    g_reportedSistemaFile = path;
    ReportSistemaFile("sistema.txt " + path + " is empty: " + kNoElementsTail +
                      " (the general settings are written there with their defaults)");
    return SistemaFileState::Empty;
  }
  // Binary mode keeps the bytes as stored, which the test for a missing last line end depends on.
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const std::string& problem : SistemaSectionProblems(text)) {
    ReportSistemaFile("sistema.txt " + path + ": " + problem);
  }
  return SistemaFileState::Present;
}

// Works on the text alone, without files or tables. One pass collects the sections and the names
// the heads refer to; the checks follow afterwards, because a head section may stand before the
// section it names.
std::vector<std::string> SistemaSectionProblems(std::string_view text) {
  std::vector<std::string> problems;
  if (!text.empty() && text.back() != '\n') {
    problems.push_back("the last line has no line end: the file may have been cut short");
  }
  struct Reference {
    std::string section, key, element;
  };
  std::map<std::string, int> sections;  // upper-cased name: times defined
  // Names as first spelled, in file order; the map would give them sorted and in upper case.
  std::vector<std::string> order;
  std::vector<Reference> references;
  std::string current;
  bool associates = false;
  bool hasHead = false;  // a head's association, number or process name section
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    // Steps over the line end. After a last line without one this is size + 1, which the loop
    // condition also takes as the end.
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';') continue;
    line.erase(0, first);
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A "[" without "]" opens no section: the lines after it still belong to the section before.
      if (close == std::string::npos) continue;
      current = line.substr(1, close - 1);
      const std::string upper = win32::ToUpperAscii(current);
      // The first sight of a name creates its count at 0 and adds it to order; later ones just
      // raise the count. "[Asse]" and "[ASSE]" count as one section defined twice.
      if (sections[upper]++ == 0) order.push_back(current);
      // The heads' association sections name the axes and spindles each head moves.
      associates = upper.rfind("ABBINAMENTOASSITESTE", 0) == 0 ||
                   upper.rfind("ABBINAMENTOMANDRINOTESTE", 0) == 0;
      // rfind with position 0 tests for a prefix, so numbered names match as well. associates is
      // set anew by each section, while hasHead stays true once a head section has been seen.
      hasHead = hasHead || associates || upper.rfind("ABBINAMENTONUMEROTESTA", 0) == 0 ||
                upper.rfind("ABBINAMENTONOMEPROCESSO", 0) == 0;
      continue;
    }
    const size_t equals = line.find('=');
    if (!associates || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    const size_t valueStart = value.find_first_not_of(" \t");
    value = valueStart == std::string::npos ? std::string() : value.substr(valueStart);
    // An empty value and the missing mark "-999" name no element, so there is no section to look
    // for.
    if (value.empty() || value == "-999") continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    references.push_back({current, key, value});
  }
  for (const std::string& name : order) {
    const int times = sections[win32::ToUpperAscii(name)];
    if (times > 1) {
      problems.push_back("section [" + name + "] is defined " + std::to_string(times) +
                         " times: only one of them may hold");
    }
  }
  for (const Reference& r : references) {
    // count is used rather than [], which would insert the unknown name and make it pass as a
    // section in the checks that follow.
    if (sections.count(win32::ToUpperAscii(r.element)) == 0) {
      problems.push_back("[" + r.section + "] " + r.key + " names " + r.element +
                         ", which has no section [" + r.element + "]");
    }
  }
  // Every run writes these (the defaults of what is missing), so a file with heads lacks
  // one only when it was cut at a line end or has never run: a cut that takes whole heads
  // with it leaves no other trace.
  constexpr const char* kEveryRunWrites[] = {"ParametriGenerali", "ParametriCNC", "ParametriTORNIO",
                                             "ParametriForatrice"};
  if (hasHead) {
    std::string missing;
    // Gathers the absent names into one problem, for example "[ParametriCNC], [ParametriTORNIO]",
    // instead of one for each.
    for (const char* name : kEveryRunWrites) {
      if (sections.count(win32::ToUpperAscii(name)) != 0) continue;
      missing += missing.empty() ? "" : ", ";
      missing += std::string("[") + name + "]";
    }
    if (!missing.empty()) {
      problems.push_back("the file has heads but no section " + missing +
                         ", which every run writes: it may have been cut short");
    }
  }
  return problems;
}

// After this the loaders log their own messages again, even for a file that was already reported.
void ResetSistemaFileReport() { g_reportedSistemaFile.clear(); }

int32_t ResolveOutputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::DigitalOutput, ElementKind::None);
}

// An input port may also name a digital output. Inputs are searched first, so a name found in both
// tables gives the input's number.
int32_t ResolveInputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::DigitalInput, ElementKind::DigitalOutput);
}

int32_t ResolveAnalogOutputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::AnalogOutput, ElementKind::None);
}

int32_t ResolveAnalogInputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::AnalogInput, ElementKind::None);
}

// The lowest index wins when a name occurs twice; names are compared exactly, including case.
int FindAxisIndex(std::string_view name) {
  for (int i = 0; i < AxisCount; ++i) {
    if (AxisTable[i] != nullptr && NameOf(AxisTable[i]->name, sizeof AxisTable[i]->name) == name) {
      return i;
    }
  }
  return -1;
}

// Searches downwards: with the same name at 2 and 5 this gives 5, FindAxisIndex 2.
int FindLastAxisIndex(std::string_view name) {
  for (int i = AxisCount - 1; i >= 0; --i) {
    if (AxisTable[i] != nullptr && NameOf(AxisTable[i]->name, sizeof AxisTable[i]->name) == name) {
      return i;
    }
  }
  return -1;
}

int FindSpindleIndex(std::string_view name) {
  for (int i = 0; i < SpindleCount; ++i) {
    const SpindleDefinition* s = SpindleTable[i];
    if (s != nullptr && NameOf(s->name, sizeof s->name) == name) return i;
  }
  return -1;
}

// Physical axes come first and hide a virtual axis of the same name. For a virtual match the index
// is that of the pair, and the kind tells which of its two names matched.
AxisNameMatch FindAxisName(std::string_view name) {
  const int axis = FindAxisIndex(name);
  if (axis >= 0) return {AxisNameKind::PhysicalAxis, axis};
  for (int i = 0; i < VirtualAxesCount; ++i) {
    const VirtualAxisDefinition* pair = VirtualAxesTable[i];
    if (pair == nullptr) continue;
    if (NameOf(pair->abscissaName, sizeof pair->abscissaName) == name) {
      return {AxisNameKind::Abscissa, i};
    }
    if (NameOf(pair->ordinateName, sizeof pair->ordinateName) == name) {
      return {AxisNameKind::Ordinate, i};
    }
  }
  return {};
}

// Hands out the address of the top, not its value, so the caller works with the live counter. A
// kind without a point table gives null slots, which callers must test before use.
IoPointTable IoPointTableOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::DigitalInput:
      return {DigitalInputTable, kDigitalPointSlots, &DigitalInputTop};
    case ElementKind::DigitalOutput:
      return {DigitalOutputTable, kDigitalPointSlots, &DigitalOutputTop};
    case ElementKind::AnalogInput:
      return {AnalogInputTable, kAnalogPointSlots, &AnalogInputTop};
    case ElementKind::AnalogOutput:
      return {AnalogOutputTable, kAnalogPointSlots, &AnalogOutputTop};
    default:
      return {};
  }
}

int FindIoPointSlot(ElementKind kind, std::string_view name) {
  const IoPointTable table = IoPointTableOf(kind);
  if (table.slots == nullptr) return -1;
  // Limited to the table's size, so a top beyond it cannot lead the search past the last slot.
  const int top = *table.top < table.slotCount ? *table.top : table.slotCount;
  for (int slot = 0; slot < top; ++slot) {
    const IoPointDefinition* point = table.slots[slot];
    if (point != nullptr && NameOf(point->name, sizeof point->name) == name) return slot;
  }
  return -1;
}

// Numbers start at 1. They are checked against the table's size, not its top, so a number above
// the top is valid and gives whatever its slot holds, null when it is empty.
IoPointDefinition* FindIoPoint(ElementKind kind, int number) {
  const IoPointTable table = IoPointTableOf(kind);
  if (table.slots == nullptr || number < 1 || number > table.slotCount) return nullptr;
  return table.slots[number - 1];
}

// The search order settles names used twice: axes, virtual axes, spindles, then digital inputs,
// digital outputs, analog inputs and analog outputs. A name shared by a spindle and a digital
// input gives Spindle.
ElementKind ElementKindOfName(std::string_view name) {
  const AxisNameMatch axis = FindAxisName(name);
  if (axis.kind == AxisNameKind::PhysicalAxis) return ElementKind::PhysicalAxis;
  if (axis.kind != AxisNameKind::None) return ElementKind::VirtualAxes;
  if (FindSpindleIndex(name) >= 0) return ElementKind::Spindle;
  for (ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput,
                           ElementKind::AnalogInput, ElementKind::AnalogOutput}) {
    if (FindIoPointSlot(kind, name) >= 0) return kind;
  }
  return ElementKind::None;
}

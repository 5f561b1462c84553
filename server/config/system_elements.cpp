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

#include "platform/win32/notifier.h"
#include "platform/win32/path_map.h"
#include "platform/win32/text.h"
#include "server/config/config_block_reader.h"
#include "server/config/config_line.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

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
      ReadIoPointBlock(file, header.number, header.text);
      break;
    default:
      break;
  }
}

// The point of that exact name among numbers 1 to the table's top, or 0.
int32_t PointNumberByName(ElementKind kind, std::string_view name) {
  const int slot = FindIoPointSlot(kind, name);
  return slot < 0 ? 0 : slot + 1;
}

int32_t ResolvePort(const ConfigLine& line, ElementKind first, ElementKind second) {
  if (line.integerValue != 0) return line.integerValue;
  int32_t number = PointNumberByName(first, line.text);
  if (number == 0 && second != ElementKind::None) number = PointNumberByName(second, line.text);
  return number;
}

}  // namespace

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
    if (!g_reportedSistemaFile.empty()) return;
    LogElementProblem("file \"" + windowsPath + "\"", "cannot be opened, no element is read");
    return;
  }
  LoadSystemElementsFromFile(hostPath);
}

void LoadSystemElementsFromFile(const std::string& hostPath) {
  const bool reported = !g_reportedSistemaFile.empty() && g_reportedSistemaFile == hostPath;
  ConfigFile file;
  if (!file.Open(hostPath)) {
    if (reported) return;
    LogElementProblem("file \"" + hostPath + "\"", "cannot be opened, no element is read");
    return;
  }
  const ConfigFileBeingRead reading(file);
  char text[kConfigLineBytes];
  ConfigLine line;
  bool inComment = false;
  while (ReadConfigLine(text, file) != 0) {
    if (ClassifyConfigLine(text, line) == 0) continue;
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
  if (!reported && HoldsNoElement()) {
    LogConfigurationEvent("sistema.txt " + hostPath + ": " + kNoElementsTail);
  }
}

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
  return SistemaFileState::Present;
}

void ResetSistemaFileReport() { g_reportedSistemaFile.clear(); }

int32_t ResolveOutputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::DigitalOutput, ElementKind::None);
}

int32_t ResolveInputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::DigitalInput, ElementKind::DigitalOutput);
}

int32_t ResolveAnalogOutputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::AnalogOutput, ElementKind::None);
}

int32_t ResolveAnalogInputPort(const ConfigLine& line) {
  return ResolvePort(line, ElementKind::AnalogInput, ElementKind::None);
}

int FindAxisIndex(std::string_view name) {
  for (int i = 0; i < AxisCount; ++i) {
    if (AxisTable[i] != nullptr && NameOf(AxisTable[i]->name, sizeof AxisTable[i]->name) == name) {
      return i;
    }
  }
  return -1;
}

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
  const int top = *table.top < table.slotCount ? *table.top : table.slotCount;
  for (int slot = 0; slot < top; ++slot) {
    const IoPointDefinition* point = table.slots[slot];
    if (point != nullptr && NameOf(point->name, sizeof point->name) == name) return slot;
  }
  return -1;
}

IoPointDefinition* FindIoPoint(ElementKind kind, int number) {
  const IoPointTable table = IoPointTableOf(kind);
  if (table.slots == nullptr || number < 1 || number > table.slotCount) return nullptr;
  return table.slots[number - 1];
}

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

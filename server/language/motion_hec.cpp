// HEC: a table for the driver, inline (axis and value pairs in the request) or from a file
// loaded into the driver's shared area (mode 8).
//
// Readings where the literal forms would mislead (each tested):
// - the shared area is given back when the request's wait ends, however it ends (the
//   completion, a kill, a reset), or at once for a request done at once; literally it went
//   back while the driver could still be reading it;
// - the size rows x columns x 8 is computed in 64 bits; negative rows or columns, or a size
//   above the driver's 16 MiB, give -105; an area the driver refuses (another table still
//   holds it) is logged and gives -113; a file that cannot be opened gives -106;
// - the file name must lie under PathUtente or a DataRoots folder and hold no ".."
//   component (-105, logged): a program names no file elsewhere;
// - inline: at most 18 pairs (42 + 16 n fits 338 bytes); a value that fails gives -103 and
//   nothing is sent.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/path_map.h"
#include "platform/win32/user_mappings.h"
#include "server/config/expression_evaluator.h"
#include "server/config/server_paths.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"
#include "server/language/table_files.h"
#include "server/records/event_log.h"

namespace motion_family {
namespace {

constexpr int16_t kTableCode = 31;
constexpr int kFileMode = 8;
constexpr int kMostInlinePairs = 18;
constexpr uint16_t kFileTableBytes = 282;
constexpr double kDefaultThirdValue = 2000.0;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool IsEmpty(const InstructionArgument& argument) { return argument.compactText[0] == '\0'; }

std::string_view Trimmed(const char* text, size_t size) {
  std::string_view view(text, strnlen(text, size));
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
  return view;
}

File OpenTable(const std::string& path) {
  const win32::MappedPath mapped = win32::MapWindowsPath(path);
  if (!mapped.ok) return nullptr;
  return File(std::fopen(mapped.hostPath.c_str(), "rb"));
}

// The bytes a text table holds: 8 for each number of each line.
int64_t CountTextBytes(std::FILE* file) {
  int64_t bytes = 0;
  long offset = 0;
  char line[kLineChars + 1];
  long consumed = 0;
  while (ReadFileLine(line, file, offset, consumed) == 1) {
    double numbers[kMostLineNumbers];
    bytes += 8 * int64_t{ParseNumberLine(line, numbers)};
    offset += consumed;
  }
  return bytes;
}

int64_t FileLength(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long length = std::ftell(file);
  return length > 0 ? length : 0;
}

// The table into area: a text file's numbers as doubles line by line while they fit, or a
// binary file's bytes. Answers the bytes loaded.
uint32_t LoadInto(std::FILE* file, bool text, std::span<uint8_t> area) {
  if (!text) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return 0;
    return static_cast<uint32_t>(std::fread(area.data(), 1, area.size(), file));
  }
  size_t loaded = 0;
  long offset = 0;
  char line[kLineChars + 1];
  long consumed = 0;
  while (ReadFileLine(line, file, offset, consumed) == 1) {
    offset += consumed;
    double numbers[kMostLineNumbers];
    const int16_t count = ParseNumberLine(line, numbers);
    const size_t bytes = sizeof(double) * static_cast<size_t>(count);
    if (loaded + bytes > area.size()) break;  // a line that would exceed the table stops
    std::memcpy(area.data() + loaded, numbers, bytes);
    loaded += bytes;
  }
  return static_cast<uint32_t>(loaded);
}

struct Header {
  int mode = 0;
  double values[3] = {0.0, 0.0, kDefaultThirdValue};  // a, b, c
  bool lastGroup = false;
  int next = 0;
};

int16_t ReadHeader(Arguments& arguments, const CommandRecord& command, Header& header) {
  int16_t result = kDone;
  if (arguments.count == 0 || !EndsWith(arguments.list[0], ':')) return kBadArgument;
  double mode = 0.0;
  if (!Value(arguments.list[0], command, mode, kExpressionError, result)) return result;
  header.mode = DoubleToInt32(mode);
  int i = 1;
  for (int n = 0; i < arguments.count; ++n) {
    InstructionArgument& argument = arguments.list[i++];
    if (IsEmpty(argument) && EndsWith(argument, ':')) {
      header.lastGroup = true;
      break;
    }
    if (n == 3) return kBadArgument;
    if (!Value(argument, command, header.values[n], kExpressionError, result)) return result;
    if (EndsWith(argument, ':')) {
      header.lastGroup = true;
      break;
    }
  }
  header.next = i;
  return kDone;
}

int16_t SendInline(CommandRecord& command, Arguments& arguments, const Header& header) {
  int16_t result = kDone;
  Pair pairs[kMostArguments] = {};
  int count = 0;
  int i = header.lastGroup ? header.next : arguments.count;
  while (i < arguments.count) {
    if (i + 1 >= arguments.count) return kExpressionError;  // an axis without its value
    double value = 0.0;
    if (!Value(arguments.list[i + 1], command, value, kExpressionError, result)) return result;
    pairs[count++] = {&arguments.list[i], value};
    i += 2;
    if (EndsWith(arguments.list[i - 1], ':')) break;
  }
  if (i < arguments.count) return kExpressionError;
  if (count > kMostInlinePairs) return kBadArgument;
  ElementName names[kMostInlinePairs];
  for (int n = 0; n < count; ++n) {
    if (!AxisNameOf(*pairs[n].name, command, names[n])) result = kBadArgument;
  }
  if (result != kDone) return result;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kTableCode, static_cast<uint16_t>(42 + 16 * count));
  uint8_t* bytes = request.Bytes();
  StoreField<int16_t>(bytes, 12, static_cast<int16_t>(count));
  StoreField<int16_t>(bytes, 14, static_cast<int16_t>(header.mode));
  StoreField<int32_t>(bytes, 16, DoubleToInt32(header.values[1]));
  StoreField<int16_t>(bytes, 20, static_cast<int16_t>(DoubleToInt32(header.values[0])));
  StoreField<int32_t>(bytes, 22, DoubleToInt32(header.values[2]));
  for (int n = 0; n < count; ++n) {
    std::memcpy(bytes + 26 + 16 * n, names[n].text, sizeof names[n].text);
    StoreField<double>(bytes, 34 + 16 * static_cast<size_t>(n), pairs[n].value);
  }
  return request.SendToDriver(MotionCode::Hec);
}

int16_t SendFile(CommandRecord& command, Arguments& arguments, const Header& header) {
  if (!header.lastGroup || header.next + 2 >= arguments.count) return kBadArgument;
  int16_t result = kDone;
  double columns = 0.0;
  double rows = 0.0;
  int i = header.next;
  if (!Value(arguments.list[i++], command, columns, kExpressionError, result)) return result;
  if (!Value(arguments.list[i++], command, rows, kExpressionError, result)) return result;
  // The name arrives in parts where it holds ':' (a drive letter): they are joined again.
  std::string path;
  for (; i < arguments.count; ++i) {
    const InstructionArgument& part = arguments.list[i];
    if (part.kind != static_cast<int16_t>(ArgumentKind::Other)) return kBadArgument;
    path += Trimmed(part.rawText, sizeof part.rawText);
    if (!EndsWith(part, ':')) break;
    path += ':';
  }
  if (i + 1 < arguments.count || path.empty()) return kBadArgument;
  if (!IsAllowedDataPath(path)) {
    LogEvent("File non ammesso: " + path, -2);
    return kBadArgument;
  }
  if (rows < 0.0 || columns < 0.0) return kBadArgument;
  const int64_t rowCount = DoubleToInt32(rows);
  const int64_t columnCount = DoubleToInt32(columns);
  // Each bounded first, so that the product stays far inside 64 bits.
  if (rowCount > kSharedAreaMostBytes || columnCount > kSharedAreaMostBytes) return kBadArgument;
  int64_t size = rowCount * columnCount * 8;
  if (size > kSharedAreaMostBytes) return kBadArgument;

  const File file = OpenTable(path);
  if (!file) return kCannotOpen;
  const bool text = IsTxtFileName(path);
  if (size == 0) size = text ? CountTextBytes(file.get()) : FileLength(file.get());
  if (size == 0) return kDone;
  if (size > kSharedAreaMostBytes) return kBadArgument;

  const auto areaBytes = static_cast<uint32_t>(size);
  const uint32_t address = RequestDriverSharedArea(kSharedAreaCreate, areaBytes);
  const std::span<uint8_t> area = win32::ResolveMappedBytes(address);
  if (address == 0 || area.size() < areaBytes) {
    if (address != 0) (void)RequestDriverSharedArea(kSharedAreaRelease, areaBytes);
    ReportInstructionError(command, command.instruction, MessageId::HecWaitError, 0);
    return kReported;
  }
  const uint32_t loaded = LoadInto(file.get(), text, area.first(areaBytes));

  Request request(command);
  ArgumentRecord* held = request.Ok() ? &request.Record() : nullptr;
  if (held == nullptr || ServoOnRunning()) {
    (void)RequestDriverSharedArea(kSharedAreaRelease, areaBytes);
    return held == nullptr ? kBadArgument : kDone;
  }
  // Marked before the send: from here on the record's end gives the area back.
  held->code = kHoldsSharedArea;
  held->endTick = areaBytes;
  request.BeginForTask(kTableCode, kFileTableBytes);
  uint8_t* bytes = request.Bytes();
  StoreField<int16_t>(bytes, 12, static_cast<int16_t>(rowCount));
  StoreField<int16_t>(bytes, 14, static_cast<int16_t>(kFileMode));
  StoreField<uint32_t>(bytes, 16, address);
  StoreField<int16_t>(bytes, 20, static_cast<int16_t>(DoubleToInt32(header.values[0])));
  StoreField<int32_t>(bytes, 22, static_cast<int32_t>(columnCount));
  StoreField<uint32_t>(bytes, 26, address);
  StoreField<uint32_t>(bytes, 30, loaded);
  held->length = kFileTableBytes;
  SendHecCommand(&request.Header());
  if (request.Header().pending != 0) {
    request.Park(MotionWaitList, MotionCode::Hec);
    return kDone;
  }
  GiveBackSharedArea(held);
  return request.Failed(request.Header().status);
}

}  // namespace

int16_t LoadTable(CommandRecord& command) {
  Arguments arguments;
  arguments.count = ReadArguments(command, arguments.list, kMostArguments, true);
  Header header;
  const int16_t result = ReadHeader(arguments, command, header);
  if (result != kDone) return result;
  return header.mode == kFileMode ? SendFile(command, arguments, header)
                                  : SendInline(command, arguments, header);
}

}  // namespace motion_family

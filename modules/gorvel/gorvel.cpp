// Gorvel: the drilling-list library the server binds by name (Gorvel.so in the module folder).
// Its lists are read from drilling-list texts (drill_list_text.h); the entries hand out their
// instructions as the server's drilling head and drilling-list methods ask for them.
//
// Beyond the bound entries, two a host may call: ImpostaConvertitorePercorsi gives the
// library the host's map from Windows paths to its own (without it no list is built), and
// DammiMotivoRifiuto the reason the last list was refused, for the host's log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/gorvel/drill_list_text.h"

#define GORVEL_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// One instruction as the library hands it out (248 bytes, little-endian).
struct Record {
  int32_t number;  // the instruction's line
  int32_t reserved4;
  int32_t identifier;  // the list's handle
  uint8_t reserved12[4];
  double x;
  double y;
  double reserved32[2];
  int32_t tool;
  uint8_t reserved52[4];
  double value;  // a tool's value; a hole's diameter
  int32_t allowance;
  int32_t code;
  uint8_t reserved72[40];
  int32_t holeType;
  uint8_t reserved116[132];
};
static_assert(sizeof(Record) == 248);
static_assert(offsetof(Record, x) == 16 && offsetof(Record, tool) == 48);
static_assert(offsetof(Record, value) == 56 && offsetof(Record, code) == 68);
static_assert(offsetof(Record, holeType) == 112);

constexpr int kEnd = -999;
constexpr int kInfoIntegers = 62;
constexpr int32_t kPreselectCode = 1998;
constexpr int32_t kToolChangeCode = 1999;
constexpr int32_t kHoleCode = 2001;
constexpr int32_t kMeasureCode = 2002;
// Refusals of CreaFileIstruzioniForatura.
constexpr int kNoPathMap = -1;
constexpr int kUnreadable = -2;
constexpr int kNotAList = -3;
constexpr int kNoListLeft = -4;
constexpr int kMaxLists = 64;
constexpr std::streamoff kMaxTextBytes = 16 << 20;
constexpr int kHostPathBytes = 4096;

using PathConverter = int (*)(const char* windowsPath, char* hostPath, int size);

// A walk through part of a list (its drilling instructions, its reference holes, ...).
struct Cursor {
  size_t next = 0;
};

struct List {
  gorvel::ListText text;
  Cursor drilling, measurement, tools, diameters;
  std::ptrdiff_t last = -1;          // the drilling instruction handed out last
  std::vector<double> diameterSeen;  // the diameters handed out since the first
  int info[kInfoIntegers] = {};
};

std::mutex g_mutex;
PathConverter g_converter = nullptr;
std::map<int, List> g_lists;
int g_nextHandle = 1;
std::string g_reason;

int Refuse(int code, std::string reason) {
  g_reason = std::move(reason);
  return code;
}

void Fill(const gorvel::Instruction& in, int handle, Record* out) {
  std::memset(out, 0, sizeof *out);
  out->number = in.line;
  out->identifier = handle;
  out->x = in.x;
  out->y = in.y;
  out->tool = in.tool;
  out->value = in.value;
  out->allowance = in.allowance;
  out->holeType = in.holeType;
  switch (in.kind) {
    case gorvel::Kind::Tool:
      out->code = kToolChangeCode;
      break;
    case gorvel::Kind::Preselect:
      out->code = kPreselectCode;
      break;
    case gorvel::Kind::Hole:
      out->code = kHoleCode;
      break;
    case gorvel::Kind::Measure:
      out->code = kMeasureCode;
      break;
  }
}

List* Find(int handle) {
  const auto it = g_lists.find(handle);
  return it != g_lists.end() ? &it->second : nullptr;
}

// The next instruction of the list's part that `take` accepts, or the end.
template <typename Take>
int Next(int handle, Record* out, std::vector<gorvel::Instruction> gorvel::ListText::*part,
         Cursor List::*cursor, Take take) {
  std::lock_guard<std::mutex> lock(g_mutex);
  List* list = Find(handle);
  if (list == nullptr || out == nullptr) return kEnd;
  const std::vector<gorvel::Instruction>& items = list->text.*part;
  Cursor& c = list->*cursor;
  while (c.next < items.size()) {
    const size_t at = c.next++;
    if (!take(*list, at)) continue;
    Fill(items[at], handle, out);
    return 0;
  }
  return kEnd;
}

int Rewind(int handle, Cursor List::*cursor) {
  std::lock_guard<std::mutex> lock(g_mutex);
  List* list = Find(handle);
  if (list == nullptr) return kEnd;
  (list->*cursor).next = 0;
  if (cursor == &List::drilling) list->last = -1;
  if (cursor == &List::diameters) list->diameterSeen.clear();
  return 0;
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  *ok = false;
  if (!file) return {};
  const std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxTextBytes) return {};
  file.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  if (!file.read(text.data(), size)) return {};
  *ok = true;
  return text;
}

}  // namespace

GORVEL_ENTRY void ImpostaConvertitorePercorsi(PathConverter converter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_converter = converter;
}

GORVEL_ENTRY int DammiMotivoRifiuto(char* text, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (text == nullptr || size <= 0) return static_cast<int>(g_reason.size());
  const size_t n = std::min(g_reason.size(), static_cast<size_t>(size - 1));
  std::memcpy(text, g_reason.data(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

GORVEL_ENTRY int ApriForatrice() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lists.clear();
  g_reason.clear();
  return 0;
}

GORVEL_ENTRY int ChiudiForatrice() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lists.clear();
  return 0;
}

GORVEL_ENTRY int CreaFileIstruzioniForatura(const char* folder, const char* program) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (folder == nullptr || program == nullptr) return Refuse(kUnreadable, "no program named");
  const std::string windowsPath = std::string(folder) + program;
  if (g_converter == nullptr) return Refuse(kNoPathMap, "the host gave no path map");
  char hostPath[kHostPathBytes];
  const int length = g_converter(windowsPath.c_str(), hostPath, kHostPathBytes);
  if (length <= 0 || length >= kHostPathBytes) {
    return Refuse(kNoPathMap, "the path does not map to a file");
  }
  bool read = false;
  const std::string text = ReadFile(std::string(hostPath, static_cast<size_t>(length)), &read);
  if (!read) {
    return Refuse(kUnreadable, "the file cannot be read (missing, or above 16 MB)");
  }
  std::string why;
  std::optional<gorvel::ListText> list = gorvel::ReadListText(text, &why);
  if (!list) return Refuse(kNotAList, why);
  if (g_lists.size() >= kMaxLists) {
    return Refuse(kNoListLeft, std::to_string(kMaxLists) + " lists are open");
  }
  // Handles stay positive: after the largest, the lowest free one.
  int handle = g_nextHandle;
  while (g_lists.count(handle) != 0) handle = handle == INT32_MAX ? 1 : handle + 1;
  g_nextHandle = handle == INT32_MAX ? 1 : handle + 1;
  List& made = g_lists[handle];
  made.text = std::move(*list);
  int holes = 0;
  for (const gorvel::Instruction& i : made.text.drilling) holes += i.kind == gorvel::Kind::Hole;
  made.info[0] = static_cast<int>(made.text.drilling.size());
  made.info[1] = holes;
  made.info[2] = static_cast<int>(made.text.measurement.size());
  return handle;
}

GORVEL_ENTRY int CancellaFileIstruzioniForatura(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lists.erase(handle) != 0 ? 0 : kEnd;
}

GORVEL_ENTRY int DammiProssimaIstruzioniForatura(int handle, Record* out) {
  return Next(handle, out, &gorvel::ListText::drilling, &List::drilling, [](List& l, size_t at) {
    l.last = static_cast<std::ptrdiff_t>(at);
    return true;
  });
}

GORVEL_ENTRY int PosizionaPrimaIstruzioniForatura(int handle) {
  return Rewind(handle, &List::drilling);
}

GORVEL_ENTRY int DammiInfoIstruzione(int handle, Record* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  List* list = Find(handle);
  if (list == nullptr || out == nullptr || list->last < 0) return kEnd;
  Fill(list->text.drilling[static_cast<size_t>(list->last)], handle, out);
  return 0;
}

GORVEL_ENTRY int DammiInfoFile(int handle, int* info) {
  std::lock_guard<std::mutex> lock(g_mutex);
  List* list = Find(handle);
  if (list == nullptr || info == nullptr) return kEnd;
  std::memcpy(info, list->info, sizeof list->info);
  return 0;
}

GORVEL_ENTRY int ScriviInfoFile(int handle, const int* info) {
  std::lock_guard<std::mutex> lock(g_mutex);
  List* list = Find(handle);
  if (list == nullptr || info == nullptr) return kEnd;
  std::memcpy(list->info, info, sizeof list->info);
  return 0;
}

GORVEL_ENTRY int DammiProssimaIstruzioniMisura(int handle, Record* out) {
  return Next(handle, out, &gorvel::ListText::measurement, &List::measurement,
              [](List&, size_t) { return true; });
}

GORVEL_ENTRY int PosizionaPrimaIstruzioniMisura(int handle) {
  return Rewind(handle, &List::measurement);
}

// Drilling lists hold no milling: the milling list is always at its end.
GORVEL_ENTRY int DammiProssimaIstruzioniFresatura(int handle, Record* /*out*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  (void)handle;
  return kEnd;
}

GORVEL_ENTRY int PosizionaPrimaIstruzioniFresatura(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Find(handle) != nullptr ? 0 : kEnd;
}

// Each diameter the list's holes have, once, in the order they first come.
GORVEL_ENTRY int DammiProssimoDiametro(int handle, Record* out) {
  return Next(handle, out, &gorvel::ListText::drilling, &List::diameters, [](List& l, size_t at) {
    const gorvel::Instruction& i = l.text.drilling[at];
    if (i.kind != gorvel::Kind::Hole) return false;
    if (std::find(l.diameterSeen.begin(), l.diameterSeen.end(), i.value) != l.diameterSeen.end())
      return false;
    l.diameterSeen.push_back(i.value);
    return true;
  });
}

GORVEL_ENTRY int PosizionaPrimoDiametro(int handle) { return Rewind(handle, &List::diameters); }

// Each tool change of the list, in order.
GORVEL_ENTRY int DammiProssimoUtensile(int handle, Record* out) {
  return Next(handle, out, &gorvel::ListText::drilling, &List::tools,
              [](List& l, size_t at) { return l.text.drilling[at].kind == gorvel::Kind::Tool; });
}

GORVEL_ENTRY int PosizionaPrimoUtensile(int handle) { return Rewind(handle, &List::tools); }

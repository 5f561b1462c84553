// One drive module (TwinCAT, CANopen DS, Pellor or controller), built once per module with
// its word and Open/Close names as compile definitions:
//   FAKE_WORD=TwinCat FAKE_OPEN=OpenBrissel FAKE_CLOSE=CloseBrissel FAKE_OPEN_EIGHT=0
// Every entry records its call; Open, AddDrive (and its error answer "AddDrive<word>.error")
// answer the scripted results. FakeModuleFireDone and FakeModuleFireError call the callbacks
// the server handed to Open, as the module's own threads would.
#include <cstdint>
#include <cstring>
#include <string>

#include "server/testing/fake_modules/fake_module_trace.h"

#define FAKE_JOIN2(a, b) a##b
#define FAKE_JOIN(a, b) FAKE_JOIN2(a, b)
#define FAKE_STR2(a) #a
#define FAKE_STR(a) FAKE_STR2(a)
#define FAKE_ENTRY(prefix) FAKE_JOIN(prefix, FAKE_WORD)     // AddDrive + word
#define FAKE_IO_ENTRY(suffix) FAKE_JOIN(FAKE_WORD, suffix)  // word + LeggiInputBit

using fake_modules::Record;

// The server calls each entry through a pointer of exactly its type (clang's UBSan checks it):
// the records are named, never read here.
struct AxisDefinition;
struct IoPointDefinition;
struct VosDrvCommandRecord;

namespace {
using DoneCallback = void (*)(int token);
using ErrorCallback = void (*)(const char* axisName, int code);
DoneCallback g_done = nullptr;
ErrorCallback g_error = nullptr;

const std::string kWord = FAKE_STR(FAKE_WORD);

std::string BaseName(const char* path) {
  if (path == nullptr) return "(null)";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

[[maybe_unused]] int16_t RecordCode(const void* record) {
  int16_t code = 0;
  std::memcpy(&code, record, sizeof code);
  return code;
}

[[maybe_unused]] int OpenCommon(DoneCallback done, ErrorCallback error, int inputBytes,
                                int outputBytes, const char* path, const std::string& extra) {
  g_done = done;
  g_error = error;
  return Record(FAKE_STR(FAKE_OPEN),
                std::string(FAKE_STR(FAKE_OPEN)) + " " + std::to_string(inputBytes) + " " +
                    std::to_string(outputBytes) + " " + BaseName(path) + extra);
}
}  // namespace

#if FAKE_OPEN_EIGHT
FAKE_MODULE_EXPORT int FAKE_OPEN(DoneCallback done, ErrorCallback error, int inputBytes,
                                 int outputBytes, const char* path, uint32_t driverHandle,
                                 uint8_t* inputImage, uint8_t* outputImage) {
  return OpenCommon(done, error, inputBytes, outputBytes, path,
                    " handle=" + std::to_string(driverHandle) +
                        " images=" + (inputImage && outputImage ? "mapped" : "none"));
}
#elif !FAKE_WITHOUT_OPEN
FAKE_MODULE_EXPORT int FAKE_OPEN(DoneCallback done, ErrorCallback error, int inputBytes,
                                 int outputBytes, const char* path) {
  return OpenCommon(done, error, inputBytes, outputBytes, path, "");
}
#endif

FAKE_MODULE_EXPORT void FAKE_CLOSE() { Record(FAKE_STR(FAKE_CLOSE), FAKE_STR(FAKE_CLOSE)); }

FAKE_MODULE_EXPORT void FAKE_ENTRY(Refresh)(void*, void*) {
  Record(FAKE_STR(FAKE_ENTRY(Refresh)), FAKE_STR(FAKE_ENTRY(Refresh)));
}

FAKE_MODULE_EXPORT int FAKE_ENTRY(AddDrive)(const char* name, const AxisDefinition* /*axis*/,
                                            int* error) {
  const std::string entry = "AddDrive" + kWord;
  const int result = Record(entry.c_str(), entry + " " + (name ? name : "(null)"));
  if (error != nullptr) *error = win32::testing::fake_module::Called((entry + ".error").c_str());
  return result;
}

FAKE_MODULE_EXPORT void FAKE_ENTRY(StopAddDrive)() {
  Record(FAKE_STR(FAKE_ENTRY(StopAddDrive)), FAKE_STR(FAKE_ENTRY(StopAddDrive)));
}

FAKE_MODULE_EXPORT void FAKE_ENTRY(AddIO)(int kind, const char* name,
                                          const IoPointDefinition* /*point*/, int* answer,
                                          int slot) {
  if (answer != nullptr) *answer = 1;
  Record(FAKE_STR(FAKE_ENTRY(AddIO)), std::string(FAKE_STR(FAKE_ENTRY(AddIO))) + " " +
                                          std::to_string(kind) + " " + (name ? name : "(null)") +
                                          " " + std::to_string(slot));
}

FAKE_MODULE_EXPORT void FAKE_ENTRY(StopAddIO)() {
  Record(FAKE_STR(FAKE_ENTRY(StopAddIO)), FAKE_STR(FAKE_ENTRY(StopAddIO)));
}

// A value list (type 13: count at 12, kind at 14, up to eight 16-byte entries from 15, name
// then value) is traced with its count, kind and names, and answered 10.25, 20.25, ...
FAKE_MODULE_EXPORT int FAKE_ENTRY(IfDrive)(int, VosDrvCommandRecord* request, int type, int16_t*) {
  std::string line = std::string(FAKE_STR(FAKE_ENTRY(IfDrive))) + " " + std::to_string(type);
  if (type == 13 && request != nullptr) {
    auto* bytes = reinterpret_cast<uint8_t*>(request);
    int16_t count = 0;
    std::memcpy(&count, bytes + 12, sizeof count);
    line.append(" n=").append(std::to_string(count));
    line.append(" kind=").append(std::to_string(bytes[14]));
    for (int i = 0; i < count && i < 8; ++i) {
      const char* name = reinterpret_cast<const char*>(bytes + 15 + 16 * i);
      line.append(" ").append(name, strnlen(name, 8));
      const double value = 10.0 * (i + 1) + 0.25;
      std::memcpy(bytes + 23 + 16 * i, &value, sizeof value);
    }
  }
  return Record(FAKE_STR(FAKE_ENTRY(IfDrive)), line);
}

FAKE_MODULE_EXPORT int FAKE_ENTRY(HandlerDrive)(int, VosDrvCommandRecord*, int type) {
  return Record(FAKE_STR(FAKE_ENTRY(HandlerDrive)),
                std::string(FAKE_STR(FAKE_ENTRY(HandlerDrive))) + " " + std::to_string(type));
}

FAKE_MODULE_EXPORT int FAKE_ENTRY(SendCommand)(int, const char* axis, const char* command,
                                               int count, const double* values) {
  std::string line = std::string(FAKE_STR(FAKE_ENTRY(SendCommand))) + " " +
                     (axis ? axis : "(null)") + " " + (command ? command : "(null)");
  for (int i = 0; i < count && values != nullptr; ++i) line += " " + std::to_string(values[i]);
  return Record(FAKE_STR(FAKE_ENTRY(SendCommand)), line);
}

#if !FAKE_WITHOUT_CORRECTION
FAKE_MODULE_EXPORT void FAKE_ENTRY(CorrectionDrive)(const void* record) {
  Record(FAKE_STR(FAKE_ENTRY(CorrectionDrive)),
         std::string(FAKE_STR(FAKE_ENTRY(CorrectionDrive))) + " " +
             std::to_string(record ? RecordCode(record) : 0));
}
#endif

FAKE_MODULE_EXPORT void FAKE_IO_ENTRY(LeggiInputBit)(int16_t point, uint8_t* value, int slot) {
  if (value != nullptr) *value = 1;
  Record(FAKE_STR(FAKE_IO_ENTRY(LeggiInputBit)),
         std::string(FAKE_STR(FAKE_IO_ENTRY(LeggiInputBit))) + " " + std::to_string(point) + " " +
             std::to_string(slot));
}

FAKE_MODULE_EXPORT void FAKE_IO_ENTRY(ScriviOutputBit)(int16_t point, uint8_t value, int slot) {
  Record(FAKE_STR(FAKE_IO_ENTRY(ScriviOutputBit)),
         std::string(FAKE_STR(FAKE_IO_ENTRY(ScriviOutputBit))) + " " + std::to_string(point) + " " +
             std::to_string(value) + " " + std::to_string(slot));
}

// The callbacks the server handed to Open; false when Open was not called.
FAKE_MODULE_EXPORT int FakeModuleFireDone(int token) {
  if (g_done == nullptr) return 0;
  g_done(token);
  return 1;
}

FAKE_MODULE_EXPORT int FakeModuleFireError(const char* axisName, int code) {
  if (g_error == nullptr) return 0;
  g_error(axisName, code);
  return 1;
}

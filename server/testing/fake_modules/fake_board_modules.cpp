// The modules without axes or points, one library each, chosen by a compile definition:
// FAKE_DUNVAR (Hilscher), FAKE_FARNET (Softing), FAKE_TOLLMAR (TCP-IO), FAKE_BREVAN (CANopen
// master), FAKE_ELVASH (HID). Every entry records its call and answers the scripted result.
#include <cstdint>
#include <cstring>
#include <string>

#include "server/testing/fake_modules/fake_module_trace.h"

using fake_modules::Record;

namespace {
// Building a std::string from a null pointer is undefined behaviour, so null is traced as
// "(null)". The attribute is needed because some of the builds selected below call neither helper.
[[maybe_unused]] std::string Name(const char* text) { return text ? text : "(null)"; }
// Keeps what follows the last forward slash, so a trace doesn't depend on the folder a test runs
// in: "/tmp/run/sistema" gives "sistema". A path without a slash is kept whole, and one ending in
// a slash gives an empty string.
[[maybe_unused]] std::string BaseName(const char* path) {
  if (path == nullptr) return "(null)";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

#if FAKE_DUNVAR
// The first argument stays the bare entry name for every board, and only the trace text carries
// the number: board 2 records "OpenHilscherBoard 2".
FAKE_MODULE_EXPORT int OpenHilscherBoard(int board) {
  return Record("OpenHilscherBoard", "OpenHilscherBoard " + std::to_string(board));
}
// The buffers and sizes are unnamed because they are neither read nor written: the caller's input
// area keeps its contents whatever result is answered.
FAKE_MODULE_EXPORT int ExchangeHilscherBoard(int, void*, int, void*, int) {
  return Record("ExchangeHilscherBoard", "ExchangeHilscherBoard");
}
// Returns void, so the value that Record answers is dropped here.
FAKE_MODULE_EXPORT void CloseHilscherBoard(int board) {
  Record("CloseHilscherBoard", "CloseHilscherBoard " + std::to_string(board));
}
FAKE_MODULE_EXPORT int DevGetMBXStateHilscherBoard() {
  return Record("DevGetMBXStateHilscherBoard", "DevGetMBXStateHilscherBoard");
}
FAKE_MODULE_EXPORT int DevPutMessageHilscherBoard() {
  return Record("DevPutMessageHilscherBoard", "DevPutMessageHilscherBoard");
}
FAKE_MODULE_EXPORT int DevGetMessageHilscherBoard() {
  return Record("DevGetMessageHilscherBoard", "DevGetMessageHilscherBoard");
}
#endif

#if FAKE_FARNET
FAKE_MODULE_EXPORT int OpenSoftingBoard(int board) {
  return Record("OpenSoftingBoard", "OpenSoftingBoard " + std::to_string(board));
}
FAKE_MODULE_EXPORT int ExchangeSoftingBoard(int, void*, int, void*, int) {
  return Record("ExchangeSoftingBoard", "ExchangeSoftingBoard");
}
// CloseSoftingBoard is left out on purpose: a close entry the module lacks is not called.
#endif

#if FAKE_TOLLMAR
FAKE_MODULE_EXPORT int OpenTollmar() { return Record("OpenTollmar", "OpenTollmar"); }
FAKE_MODULE_EXPORT int ExchangeModbusArea(void*, int, void*, int) {
  return Record("ExchangeModbusArea", "ExchangeModbusArea");
}
FAKE_MODULE_EXPORT void CloseTollmar() { Record("CloseTollmar", "CloseTollmar"); }
// The trace keeps the parameter order, separated by single spaces, so a test can compare one
// string. A null address with port 502 and then 0, 1, 2, 3, 4, 5 records "AddCPU (null) 502 0 1 2
// 3 4 5".
FAKE_MODULE_EXPORT void AddCPU(const char* address, int16_t port, int16_t addressInput,
                               int16_t dataStartInput, int16_t numBytesInput, int16_t addressOutput,
                               int16_t dataStartOutput, int16_t numBytesOutput) {
  Record("AddCPU", "AddCPU " + Name(address) + " " + std::to_string(port) + " " +
                       std::to_string(addressInput) + " " + std::to_string(dataStartInput) + " " +
                       std::to_string(numBytesInput) + " " + std::to_string(addressOutput) + " " +
                       std::to_string(dataStartOutput) + " " + std::to_string(numBytesOutput));
}
#endif

#if FAKE_BREVAN
// Both answers are set to 1 whatever result is scripted, so a failing return value still comes
// with answers of 1. Either pointer may be null.
FAKE_MODULE_EXPORT int OpenBrevan(const char* sistemaPath, int16_t* answer, int16_t* answer2) {
  if (answer) *answer = 1;
  if (answer2) *answer2 = 1;
  return Record("OpenBrevan", "OpenBrevan " + BaseName(sistemaPath));
}
FAKE_MODULE_EXPORT int ExchangeCanOpenArea(void*, int, void*, int) {
  return Record("ExchangeCanOpenArea", "ExchangeCanOpenArea");
}
FAKE_MODULE_EXPORT void CloseBrevan() { Record("CloseBrevan", "CloseBrevan"); }
#endif

#if FAKE_ELVASH
FAKE_MODULE_EXPORT int OpenElvash() { return Record("OpenElvash", "OpenElvash"); }
FAKE_MODULE_EXPORT void CloseElvash() { Record("CloseElvash", "CloseElvash"); }
// Takes no parameters, so the trace shows that a call happened but not which text was meant;
// SetLed works the same way.
FAKE_MODULE_EXPORT int SetText() { return Record("SetText", "SetText"); }
FAKE_MODULE_EXPORT int SetLed() { return Record("SetLed", "SetLed"); }
#endif

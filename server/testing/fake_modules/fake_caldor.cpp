// Caldor: the ETEL drive module. Every entry records its call; AddDriveEtel answers the
// scripted result with the error answer "AddDriveEtel.error".
#include <cstdint>
#include <string>

#include "server/testing/fake_modules/fake_module_trace.h"

using fake_modules::Record;

// The server calls each entry through a pointer of exactly its type (clang's UBSan checks it):
// the records are named, never read here.
struct AxisDefinition;
struct VosDrvCommandRecord;
namespace win32 {
class CriticalSection;
}
using DoneCallback = void (*)(int token);
using ErrorCallback = void (*)(const char* axisName, int code);

FAKE_MODULE_EXPORT int OpenCaldor(DoneCallback, ErrorCallback, uint32_t driverHandle,
                                  win32::CriticalSection* driverLock) {
  return Record("OpenCaldor", "OpenCaldor handle=" + std::to_string(driverHandle) +
                                  (driverLock ? " lock" : " nolock"));
}
FAKE_MODULE_EXPORT void CloseCaldor() { Record("CloseCaldor", "CloseCaldor"); }
FAKE_MODULE_EXPORT int AddDriveEtel(const char* name, const AxisDefinition*, int* error) {
  const int result =
      Record("AddDriveEtel", std::string("AddDriveEtel ") + (name ? name : "(null)"));
  if (error) *error = win32::testing::fake_module::Called("AddDriveEtel.error");
  return result;
}
FAKE_MODULE_EXPORT void StopAddDriveEtel() { Record("StopAddDriveEtel", "StopAddDriveEtel"); }
FAKE_MODULE_EXPORT void CorrectionDriveEtel(const void* record) {
  int16_t code = 0;
  if (record) code = *static_cast<const int16_t*>(record);
  Record("CorrectionDriveEtel", "CorrectionDriveEtel " + std::to_string(code));
}
FAKE_MODULE_EXPORT int HandlerDriveEtel(int, VosDrvCommandRecord*, int type) {
  return Record("HandlerDriveEtel", "HandlerDriveEtel " + std::to_string(type));
}
FAKE_MODULE_EXPORT int SendCommandEtel(int, const char* axis, const char* command, int,
                                       const double*) {
  return Record("SendCommandEtel", std::string("SendCommandEtel ") + (axis ? axis : "") + " " +
                                       (command ? command : ""));
}

// Dovrin's exported entries, bound by name by the server's module loader.
#include <cstdint>

#include "modules/controller/controller_module.h"

// C linkage keeps the names unmangled, so the loader can find them by their plain text; the
// visibility attribute exports them even when the build hides symbols by default.
#define DOVRIN_EXPORT extern "C" __attribute__((visibility("default")))

using modules::PointKind;

namespace {
// The module's state, here so that the point entries reach it without a call.
dovrin::ControllerModule g_module;
// Every entry shares this one object, so a process has a single controller module. As a
// namespace-scope object it needs no first-use check on each point access.
dovrin::ControllerModule& Module() { return g_module; }
}  // namespace

// Has to come before any point or axis is added, because it clears both tables.
DOVRIN_EXPORT int OpenController(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                                 int inputBytes, int outputBytes, const char* configurationPath) {
  return Module().Open(done, error, inputBytes, outputBytes, configurationPath);
}
DOVRIN_EXPORT int CloseController() { return Module().Close(); }

// AddIO returns nothing, so the result is taken from the status it leaves; with a null status the
// answer is 0 even for a refused point.
DOVRIN_EXPORT int AddIOController(int kind, const char* name, const void* point, int* status,
                                  int index) {
  Module().AddIO(kind, name, point, status, index);
  return status != nullptr && *status != 0 ? modules::kAddIoRefused : 0;
}
// Ends the point list and starts the links that the points need, the serial line among them.
DOVRIN_EXPORT int StopAddIOController() {
  Module().StopAddIO();
  return 0;
}
DOVRIN_EXPORT int AddDriveController(const char* name, const void* axis, int* status) {
  return Module().AddDrive(name, axis, status);
}
DOVRIN_EXPORT int StopAddDriveController() {
  Module().StopAddDrive();
  return 0;
}
DOVRIN_EXPORT void CorrectionDriveController(const void* table) {
  Module().Frame().CorrectionDrive(table);
}
DOVRIN_EXPORT int IfDriveController(int token, void* request, int type, int16_t* answer) {
  return Module().Requests().IfDrive(token, request, type, answer);
}
DOVRIN_EXPORT int HandlerDriveController(int token, void* request, int type) {
  return Module().Requests().HandlerDrive(token, request, type);
}
// The first argument is ignored; the axis is found by its name.
DOVRIN_EXPORT int SendCommandController(int, const char* axis, const char* command, int count,
                                        const double* parameters) {
  return Module().Requests().SendCommand(axis, command, count, parameters);
}
// One call is one step of each axis's job, so the server has to call it cyclically. The stepper
// inputs that the point entries return are those of the latest refresh.
DOVRIN_EXPORT int RefreshController(void*, void*) {
  Module().RunControllerJobs();
  return 0;
}

// The point is chosen by index alone, here and in the other point entries; the leading 16-bit
// argument is ignored.
DOVRIN_EXPORT void ControllerLeggiInputBit(int16_t, uint8_t* value, int index) {
  Module().ReadBit(PointKind::DigitalInput, index, value);
}
DOVRIN_EXPORT void ControllerLeggiOutputBit(int16_t, uint8_t* value, int index) {
  Module().ReadBit(PointKind::DigitalOutput, index, value);
}
DOVRIN_EXPORT void ControllerScriviOutputBit(int16_t, uint8_t value, int index) {
  Module().WriteBit(PointKind::DigitalOutput, index, value);
}
// Sets an input as if its source had reported it; Dii inputs are not affected.
DOVRIN_EXPORT void ControllerScriviInputBit(int16_t, uint8_t value, int index) {
  Module().WriteBit(PointKind::DigitalInput, index, value);
}
// Serves the stepper family only; for any other point *value stays as the caller left it.
DOVRIN_EXPORT void ControllerLeggiInputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().ReadWord(PointKind::AnalogInput, index, value, true);
}
DOVRIN_EXPORT void ControllerLeggiInputAnalogicoShortWord(int16_t, int16_t* value, int index) {
  if (value == nullptr) return;
  // Starts from the caller's value, because ReadWord leaves its target alone for an empty slot and
  // the copy back below would otherwise store an undefined word.
  auto word = static_cast<uint16_t>(*value);
  Module().ReadWord(PointKind::AnalogInput, index, &word, false);
  *value = static_cast<int16_t>(word);
}
DOVRIN_EXPORT void ControllerLeggiOutputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().ReadWord(PointKind::AnalogOutput, index, value, false);
}
DOVRIN_EXPORT void ControllerScriviOutputAnalogicoWord(int16_t, uint16_t value, int index) {
  Module().WriteWord(index, value);
}

// The SDO entries of the CANopen module's names: nothing to do on this bus.
DOVRIN_EXPORT int ReadSDOController(...) { return 0; }
DOVRIN_EXPORT int WriteSDOController(...) { return 0; }

// Exported and used by nothing.
class __attribute__((visibility("default"))) CDovrin {
 public:
  // Declared here and defaulted outside the class, which makes the compiler emit real symbols to
  // export.
  CDovrin();
  CDovrin& operator=(const CDovrin&);
};
CDovrin::CDovrin() = default;
CDovrin& CDovrin::operator=(const CDovrin&) = default;
DOVRIN_EXPORT int fnDovrin() { return 42; }
extern "C" {
__attribute__((visibility("default"))) int nDovrin = 0;
}

// Brissel's exported entries, bound by name by the server's module loader.
#include <cstdint>

#include "modules/twincat/twincat_module.h"

// The loader looks entries up by their plain names, so extern "C" turns C++ name mangling off, and
// the visibility attribute keeps the symbol exported when the build hides symbols by default.
// Renaming an entry breaks its binding without a compile error.
#define BRISSEL_EXPORT extern "C" __attribute__((visibility("default")))

using modules::PointKind;

namespace {
// One instance per loaded library: the entries below share its frame and requests, so a second
// OpenBrissel reopens the same module instead of making another. Its destructor calls Close.
brissel::TwinCatModule g_module;
brissel::TwinCatModule& Module() { return g_module; }
}  // namespace

BRISSEL_EXPORT int OpenBrissel(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                               int inputBytes, int outputBytes, const char* configurationPath) {
  return Module().Open(done, error, inputBytes, outputBytes, configurationPath);
}
BRISSEL_EXPORT int CloseBrissel() { return Module().Close(); }
BRISSEL_EXPORT int AddIOTwinCat(int kind, const char* name, const void* point, int* status,
                                int index) {
  return Module().AddIO(kind, name, point, status, index);
}
// StopAddIO gives no result, so the entry answers a fixed 0.
BRISSEL_EXPORT int StopAddIOTwinCat() {
  Module().StopAddIO();
  return 0;
}
BRISSEL_EXPORT int AddDriveTwinCat(const char* name, const void* axis, int* status) {
  return Module().AddDrive(name, axis, status);
}
BRISSEL_EXPORT int StopAddDriveTwinCat() {
  Module().StopAddDrive();
  return 0;
}
BRISSEL_EXPORT void CorrectionDriveTwinCat(const void* table) {
  Module().Frame().CorrectionDrive(table);
}
BRISSEL_EXPORT int IfDriveTwinCat(int token, void* request, int type, int16_t* answer) {
  return Module().Requests().IfDrive(token, request, type, answer);
}
BRISSEL_EXPORT int HandlerDriveTwinCat(int token, void* request, int type) {
  return Module().Requests().HandlerDrive(token, request, type);
}
// The first argument is unnamed and ignored; the axis is found by its name.
BRISSEL_EXPORT int SendCommandTwinCat(int, const char* axis, const char* command, int count,
                                      const double* parameters) {
  return Module().Requests().SendCommand(axis, command, count, parameters);
}
// Returns the length in bytes of the output window, which is 0 when nothing is to be copied out.
BRISSEL_EXPORT int RefreshTwinCat(void* twinCatInput, void* twinCatOutput) {
  return Module().Refresh(static_cast<const uint8_t*>(twinCatInput),
                          static_cast<uint8_t*>(twinCatOutput));
}

// In the bit and word entries the leading int16_t is ignored: the point is chosen by the kind
// fixed in the entry and by index.
BRISSEL_EXPORT void TwinCatLeggiInputBit(int16_t, uint8_t* value, int index) {
  Module().Frame().ReadBit(PointKind::DigitalInput, index, value);
}
BRISSEL_EXPORT void TwinCatLeggiOutputBit(int16_t, uint8_t* value, int index) {
  Module().Frame().ReadBit(PointKind::DigitalOutput, index, value);
}
BRISSEL_EXPORT void TwinCatScriviOutputBit(int16_t, uint8_t value, int index) {
  Module().Frame().WriteBit(PointKind::DigitalOutput, index, value);
}
// Writes to the module's input image, which the next RefreshTwinCat with an input pointer
// overwrites.
BRISSEL_EXPORT void TwinCatScriviInputBit(int16_t, uint8_t value, int index) {
  Module().Frame().WriteBit(PointKind::DigitalInput, index, value);
}
BRISSEL_EXPORT void TwinCatLeggiInputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().Frame().ReadWord(PointKind::AnalogInput, index, value);
}
BRISSEL_EXPORT void TwinCatLeggiOutputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().Frame().ReadWord(PointKind::AnalogOutput, index, value);
}
BRISSEL_EXPORT void TwinCatScriviOutputAnalogicoWord(int16_t, uint16_t value, int index) {
  Module().Frame().WriteWord(PointKind::AnalogOutput, index, value);
}

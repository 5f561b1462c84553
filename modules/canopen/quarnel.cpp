// Quarnel's exported entries, bound by name by the server's module loader.
#include <cstdint>

#include "modules/canopen/canopen_module.h"

// Gives a plain C interface to one module object that the entries share. Opening, closing,
// registration, the cycle and SDO access go to the module itself, drive requests to its Requests
// part, point reads and writes to its Frame part; the entries add little more than casts. extern
// "C" keeps the names unmangled, so that they can be looked up by name, and default visibility
// exports them even where the library is built with hidden symbols.
#define QUARNEL_EXPORT extern "C" __attribute__((visibility("default")))

using modules::PointKind;

namespace {
// Lives as long as the library is loaded, so what one entry sets up is there for the next.
quarnel::CanOpenModule g_module;
quarnel::CanOpenModule& Module() { return g_module; }
}  // namespace

QUARNEL_EXPORT int OpenCanOpenDS(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                                 int inputBytes, int outputBytes, const char* configurationPath,
                                 uint32_t driverHandle, uint8_t* exchangeInput,
                                 uint8_t* exchangeOutput) {
  return Module().Open(done, error, inputBytes, outputBytes, configurationPath, driverHandle,
                       exchangeInput, exchangeOutput);
}
QUARNEL_EXPORT int CloseCanOpenDS() { return Module().Close(); }
QUARNEL_EXPORT int AddIOCanOpenDS(int kind, const char* name, const void* point, int* status,
                                  int index) {
  return Module().AddIO(kind, name, point, status, index);
}
QUARNEL_EXPORT int StopAddIOCanOpenDS() {
  // Nothing is passed on from StopAddIO; the entry answers 0 in every case.
  Module().StopAddIO();
  return 0;
}
QUARNEL_EXPORT int AddDriveCanOpenDS(const char* name, const void* axis, int* status) {
  return Module().AddDrive(name, axis, status);
}
QUARNEL_EXPORT int StopAddDriveCanOpenDS() {
  Module().StopAddDrive();
  return 0;
}
QUARNEL_EXPORT void CorrectionDriveCanOpenDS(const void* table) {
  Module().Frame().CorrectionDrive(table);
}
QUARNEL_EXPORT int IfDriveCanOpenDS(int token, void* request, int type, int16_t* answer) {
  return Module().Requests().IfDrive(token, request, type, answer);
}
QUARNEL_EXPORT int HandlerDriveCanOpenDS(int token, void* request, int type) {
  return Module().Requests().HandlerDrive(token, request, type);
}
// The first argument is part of the signature but is ignored.
QUARNEL_EXPORT int SendCommandCanOpenDS(int, const char* axis, const char* command, int count,
                                        const double* parameters) {
  return Module().Requests().SendCommand(axis, command, count, parameters);
}
QUARNEL_EXPORT int RefreshCanOpenDS(void* exchangeInput, void* exchangeOutput) {
  return Module().Refresh(static_cast<uint8_t*>(exchangeInput),
                          static_cast<uint8_t*>(exchangeOutput));
}
QUARNEL_EXPORT int ReadSDOCanOpenDS(int node, int index, int subindex, int size, int32_t* value) {
  return Module().ReadSdo(node, index, subindex, size, value);
}
QUARNEL_EXPORT int WriteSDOCanOpenDS(int node, int index, int subindex, int size, int32_t value) {
  return Module().WriteSdo(node, index, subindex, size, value);
}

// In this and the following point entries the leading int16_t is ignored: kind and index alone
// choose the point.
QUARNEL_EXPORT void CanOpenDSLeggiInputBit(int16_t, uint8_t* value, int index) {
  Module().Frame().ReadBit(PointKind::DigitalInput, index, value);
}
QUARNEL_EXPORT void CanOpenDSLeggiOutputBit(int16_t, uint8_t* value, int index) {
  Module().Frame().ReadBit(PointKind::DigitalOutput, index, value);
}
QUARNEL_EXPORT void CanOpenDSScriviOutputBit(int16_t, uint8_t value, int index) {
  Module().Frame().WriteBit(PointKind::DigitalOutput, index, value);
}
QUARNEL_EXPORT void CanOpenDSScriviInputBit(int16_t, uint8_t value, int index) {
  Module().Frame().WriteBit(PointKind::DigitalInput, index, value);
}
QUARNEL_EXPORT void CanOpenDSLeggiInputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().Frame().ReadWord(PointKind::AnalogInput, index, value);
}
QUARNEL_EXPORT void CanOpenDSLeggiInputAnalogicoShortWord(int16_t, int16_t* value, int index) {
  // The value is read before the call, so null has to be turned away here.
  if (value == nullptr) return;
  // ReadWord works on unsigned words, so the value goes through a copy that starts as the
  // caller's: if ReadWord leaves it alone, the caller gets its own number back. The bits survive
  // both casts, so a word of 0xFFFE arrives as -2.
  auto word = static_cast<uint16_t>(*value);
  Module().Frame().ReadWord(PointKind::AnalogInput, index, &word);
  *value = static_cast<int16_t>(word);
}
QUARNEL_EXPORT void CanOpenDSLeggiOutputAnalogicoWord(int16_t, uint16_t* value, int index) {
  Module().Frame().ReadWord(PointKind::AnalogOutput, index, value);
}
QUARNEL_EXPORT void CanOpenDSScriviOutputAnalogicoWord(int16_t, uint16_t value, int index) {
  Module().Frame().WriteWord(PointKind::AnalogOutput, index, value);
}

#pragma once
// The I/O point layer: every read and write of a digital or analog point, for one point or
// a batch, routed by the point's KIND_BOARD either to the driver (VOSDRV_HANDLING_PLC) or
// to the field-bus module of its bus; and the declarations of the driver's points.
//
// Routing of one point (slot = its index in its point table):
//   no drive bus has points        -> driver
//   kind 23 (no Yaskawa device), 129, 2928, 528
//                                  -> the bus's module function when the bus is in use,
//                                     else nothing (no request, a read's answer unchanged)
//   any other kind, an empty slot  -> driver
// A batch sends all its driver points in one request: the caller's own record when no bus
// has points, else a second record of the driver entries only, whose answers go back into
// the batch in order.
//
// Every operation returns a status: the driver's (0 without a device; 1000 when the device
// call failed, and a read's answer is then left as it was), 0 for a module point, or the
// refusal of bad input before any request: 31 for a batch count outside 1..16, 36 (digital)
// or 41 (analog) for a slot index outside its table.
#include <cstdint>

#include "server/devicelink/driver_protocol.h"

struct CommandRecord;
struct ExecutionContext;

enum class IoStatus : int16_t {
  Done = 0,
  BadCount = 31,
  BadDigitalSlot = 36,
  BadAnalogSlot = 41,
  CallFailed = 1000,
};

// Single points: (point number, value or answer, slot index).
int16_t ReadInputBit(int16_t point, uint8_t* answer, int slot);
int16_t ReadOutputBit(int16_t point, uint8_t* answer, int slot);
int16_t WriteOutputBit(int16_t point, uint8_t value, int slot);
int16_t WriteInputBit(int16_t point, uint8_t value, int slot);  // forces an input
int16_t ReadAnalogInput(int16_t point, uint16_t* answer, int slot);
int16_t ReadAnalogInputSigned(int16_t point, int16_t* answer, int slot);
int16_t WriteAnalogOutput(int16_t point, uint16_t value, int slot);

// Batches: the caller fills count and the {point, value} entries; slots[i] is entry i's
// slot index. Reads answer into the entries.
int16_t ReadInputBits(VosDrvPlcRecord* batch, const int* slots);
int16_t ReadOutputBits(VosDrvPlcRecord* batch, const int* slots);
int16_t WriteOutputBits(VosDrvPlcRecord* batch, const int* slots);
int16_t WriteInputBits(VosDrvPlcRecord* batch, const int* slots);
int16_t ReadAnalogInputs(VosDrvPlcRecord* batch, const int* slots);
int16_t ReadAnalogOutputs(VosDrvPlcRecord* batch, const int* slots);
int16_t WriteAnalogOutputs(VosDrvPlcRecord* batch, const int* slots);

// One point as the module loader declares it to the driver.
struct IoPointDeclaration {
  int16_t point = 0;           // point number
  int16_t direction = 0;       // PointDirection: 1, 5, 2, 6 (digital); 1, 2 (analog)
  int16_t kindBoard = 0;       // KIND_BOARD
  int16_t boardNumber = 0;     // BOARD_NUMBER
  int32_t addressPort = 0;     // ADDRESS_PORT
  int16_t physicalNumber = 0;  // PHYSICAL_NUMBER
};

// Declares the point to the driver (nothing without a device). A refusal is shown with
// caption 186 and message 193-196 + the point number + "\r" + 188 + the status, unless
// NoMessageBox; the status is returned.
int16_t DeclareDigitalPoint(const IoPointDeclaration& declaration);
int16_t DeclareAnalogPoint(const IoPointDeclaration& declaration);
// The 24-byte record of a declaration.
VosDrvPlcDeclaration BuildPointDeclaration(PointClass pointClass,
                                           const IoPointDeclaration& declaration);

// Finds, among the contexts of a task (its program and the sub-programs it called), the
// first whose program's name equals name; stores it and returns 1, else returns 0.
int16_t FindHeadProgram(const CommandRecord* task, const char* name, ExecutionContext** found);

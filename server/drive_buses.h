#pragma once
// The bus state of the drive modules that serve I/O points and axes: per bus its I/O point
// count, axis count, in-use flag and the eight I/O functions bound from its module. The
// module loader fills it at start-up; the I/O point layer routes by it; the axis
// declarations count the module axes into it. Read without a lock after start-up.
//
// Until the module loader exists, tests fill this table themselves.
#include <cstdint>

// Board kinds of the configuration (KIND_BOARD of a point, KIND_BOARD_TRANSDUCERPOSITION
// or KIND_BOARD_DAC of an axis).
enum class BoardKind : int32_t {
  TwinCat = 23,      // TwinCAT I/O images (a driver kind while the Yaskawa device is open)
  CanOpenDS = 129,   // CANopen DS401/DS402
  Sercos = 200,      // 200-202: Sercos converters (choose the Sercos devices)
  Sercos1 = 201,
  Sercos2 = 202,
  Yaskawa = 210,     // MECHATROLINK-II converter
  DXTeb = 220,       // ETEL DSTEB3 board
  Etel = 262,        // ETEL drives (axes only)
  CanOpenDSDriver = 300,  // a CANopen DS axis declared to the driver as well
  Controller = 528,  // external controller
  Pellor = 2928,     // fifth drive bus
};

constexpr int32_t KindNumber(BoardKind kind) { return static_cast<int32_t>(kind); }

// The four drive buses that carry I/O points, in the loader's order.
enum class DriveBus : int { TwinCat = 0, CanOpenDS = 1, Pellor = 2, Controller = 3 };
constexpr int kDriveBusCount = 4;

// The module's I/O functions (word + name); each is null when the module lacks it. They
// are called as (point number, value or pointer to the value, slot index); the modules use
// the slot index. Bits are bytes 0/1, analog values 16-bit words.
struct DriveBusIoFunctions {
  void (*LeggiInputBit)(int16_t point, uint8_t* value, int slot) = nullptr;
  void (*LeggiOutputBit)(int16_t point, uint8_t* value, int slot) = nullptr;
  void (*ScriviOutputBit)(int16_t point, uint8_t value, int slot) = nullptr;
  void (*ScriviInputBit)(int16_t point, uint8_t value, int slot) = nullptr;
  void (*LeggiInputAnalogicoWord)(int16_t point, uint16_t* value, int slot) = nullptr;
  void (*LeggiInputAnalogicoShortWord)(int16_t point, int16_t* value, int slot) = nullptr;
  void (*LeggiOutputAnalogicoWord)(int16_t point, uint16_t* value, int slot) = nullptr;
  void (*ScriviOutputAnalogicoWord)(int16_t point, uint16_t value, int slot) = nullptr;
};

struct DriveBusState {
  int16_t ioPointCount = 0;  // points of the bus in the four point tables
  int16_t axisCount = 0;     // axes of the bus registered with its module
  bool inUse = false;        // points or axes exist and the module is loaded
  DriveBusIoFunctions io;
};

DriveBusState& DriveBusOf(DriveBus bus);
// The bus of a point's KIND_BOARD, or false for a driver kind. Kind 23 is a driver kind
// while the Yaskawa device is open.
bool DriveBusOfKind(int32_t kindBoard, DriveBus& bus);
// True when no drive bus has I/O points: every point then goes to the driver.
bool NoDriveBusPoints();

// ETEL axes counted by the axis declarations.
extern int16_t EtelAxisCount;

// Every bus back to empty (no points, no axes, not in use, no functions).
void ResetDriveBuses();

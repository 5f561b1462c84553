#pragma once
// The bus state of the drive modules that serve I/O points and axes: per bus its I/O point
// count, axis count, in-use flag and the eight I/O functions bound from its module. The
// module loader fills it at start-up; the I/O point layer routes by it; the axis
// declarations count the module axes into it. Read without a lock after start-up.
//
// The module loader (fieldbus_modules.h) fills it; tests may fill it themselves.
#include <cstdint>

struct AxisDefinition;
struct CommandRecord;
struct IoPointDefinition;
struct VosDrvCommandRecord;
namespace win32 {
class CriticalSection;
}

// Board kinds of the configuration (KIND_BOARD of a point, KIND_BOARD_TRANSDUCERPOSITION
// or KIND_BOARD_DAC of an axis).
enum class BoardKind : int32_t {
  TwinCat = 23,     // TwinCAT I/O images (a driver kind while the Yaskawa device is open)
  CanOpenDS = 129,  // CANopen DS401/DS402
  Sercos = 200,     // 200-202: Sercos converters (choose the Sercos devices)
  Sercos1 = 201,
  Sercos2 = 202,
  Yaskawa = 210,          // MECHATROLINK-II converter
  DXTeb = 220,            // ETEL DSTEB3 board
  Etel = 262,             // ETEL drives (axes only)
  CanOpenDSDriver = 300,  // a CANopen DS axis declared to the driver as well
  Controller = 528,       // external controller
  Pellor = 2928,          // fifth drive bus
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

// What the server hands a module in its Open call (module_callbacks.h). A module never sees
// a server pointer: a request it runs on is named by the token it was offered with.
using DriveDoneCallback = void (*)(int token);
using DriveErrorCallback = void (*)(const char* axisName, int code);  // null name: the bus

// The entries bound from one drive module (besides the eight I/O functions); each is null
// when the module lacks its name, and a null entry is never called.
struct DriveModuleApi {
  // TwinCAT and controller: (done, error, input bytes, output bytes, configuration path).
  int (*Open5)(DriveDoneCallback, DriveErrorCallback, int, int, const char*) = nullptr;
  // CANopen DS and Pellor: the same, then the main driver handle and the input and output
  // images of the exchange area (null when none was mapped).
  int (*Open8)(DriveDoneCallback, DriveErrorCallback, int, int, const char*, uint32_t, uint8_t*,
               uint8_t*) = nullptr;
  void (*Refresh)(void* inputImage, void* outputImage) = nullptr;  // one exchange cycle
  int (*AddDrive)(const char* name, const AxisDefinition* axis,
                  int* error) = nullptr;  // <0 refused
  void (*StopAddDrive)() = nullptr;
  // (kind 1-4, point name, record, answer, slot index)
  void (*AddIO)(int kind, const char* name, const IoPointDefinition* point, int* answer,
                int slot) = nullptr;
  void (*StopAddIO)() = nullptr;
  // (the token of the server command the request is for, 0 for a manual command; request,
  // type, answer)
  int (*IfDrive)(int token, VosDrvCommandRecord* request, int type, int16_t* answer) = nullptr;
  int (*HandlerDrive)(int token, VosDrvCommandRecord* request, int type) = nullptr;
  // (0, axis name, command text, parameter count, parameters): "PWR" 1.0 / 0.0
  int (*SendCommand)(int zero, const char* axis, const char* command, int count,
                     const double* parameters) = nullptr;
  void (*CorrectionDrive)(const void* correctionRecord) = nullptr;  // code -18 or -22 record
  void (*Close)() = nullptr;
  int (*ReadSDO)(...) = nullptr;  // CANopen DS and controller only; the language's call
  int (*WriteSDO)(...) = nullptr;
};

struct DriveBusState {
  int16_t ioPointCount = 0;  // points of the bus in the four point tables
  int16_t axisCount = 0;     // axes of the bus registered with its module
  bool inUse = false;        // points or axes exist and the module is loaded
  bool opened = false;       // Open answered 0 and Close has not run yet
  DriveBusIoFunctions io;
  DriveModuleApi api;
};

DriveBusState& DriveBusOf(DriveBus bus);
// The bus of a point's KIND_BOARD, or false for a driver kind. Kind 23 is a driver kind
// while the Yaskawa device is open.
bool DriveBusOfKind(int32_t kindBoard, DriveBus& bus);
// True when no drive bus has I/O points: every point then goes to the driver.
bool NoDriveBusPoints();

// ETEL axes counted by the axis declarations (and reduced by the module's refusals).
extern int16_t EtelAxisCount;

// The ETEL module's entries (Caldor), each null when the module lacks it.
struct EtelModuleApi {
  void (*StopAddDriveEtel)() = nullptr;
  int (*AddDriveEtel)(const char* name, const AxisDefinition* axis, int* error) = nullptr;
  int (*IfDriveEtel)(int token, VosDrvCommandRecord* request, int type, int16_t* answer) = nullptr;
  int (*SendCommandEtel)(int zero, const char* axis, const char* command, int count,
                         const double* parameters) = nullptr;
  int (*SendSequenceEtel)(...) = nullptr;
  int (*SetValueRegisterEtel)(...) = nullptr;
  int (*GetValueRegisterEtel)(...) = nullptr;
  void (*CloseCaldor)() = nullptr;
  int (*OpenCaldor)(DriveDoneCallback, DriveErrorCallback, uint32_t driverHandle,
                    win32::CriticalSection* driverLock) = nullptr;
  int (*SendDirectCommandEtel)(...) = nullptr;
  int (*WaitCommandEtel)(...) = nullptr;
  int (*HandlerDriveEtel)(int token, VosDrvCommandRecord* request, int type) = nullptr;
  void (*CorrectionDriveEtel)(const void* correctionRecord) = nullptr;
  int (*ComandoPerEtel)(...) = nullptr;
};
struct EtelModuleState {
  bool loaded = false;  // Caldor is loaded (its axes registered)
  EtelModuleApi api;
};
EtelModuleState& EtelModule();

// The modules without axes or points, each switched by its setting. The loader stores
// kModuleOpen in the switch once the module is open, 0 when it failed.
inline constexpr int16_t kModuleOpen = 2211;
struct OtherModulesApi {
  // Hilscher (Dunvar): OpenHilscherBoard(0) nonzero = opened.
  int (*OpenHilscherBoard)(int) = nullptr;
  int (*ExchangeHilscherBoard)(int, void* out, int outBytes, void* in, int inBytes) = nullptr;
  void (*CloseHilscherBoard)(int) = nullptr;
  int (*DevGetMBXStateHilscherBoard)(...) = nullptr;
  int (*DevPutMessageHilscherBoard)(...) = nullptr;
  int (*DevGetMessageHilscherBoard)(...) = nullptr;
  // Softing (Farnet): OpenSoftingBoard(0) 0 = opened.
  int (*OpenSoftingBoard)(int) = nullptr;
  int (*ExchangeSoftingBoard)(int, void* out, int outBytes, void* in, int inBytes) = nullptr;
  void (*CloseSoftingBoard)(int) = nullptr;
  // TCP-IO (Tollmar): OpenTollmar() 0 = opened; AddCPU per configured CPU before it.
  int (*OpenTollmar)() = nullptr;
  int (*ExchangeModbusArea)(void* out, int outBytes, void* in, int inBytes) = nullptr;
  void (*CloseTollmar)() = nullptr;
  void (*AddCPU)(const char* address, int16_t port, int16_t addressInput, int16_t dataStartInput,
                 int16_t numBytesInput, int16_t addressOutput, int16_t dataStartOutput,
                 int16_t numBytesOutput) = nullptr;
  // CANopen master (Brevan): OpenBrevan(sistema.txt path, answer, answer) 0 = opened.
  int (*OpenBrevan)(const char* sistemaPath, int16_t* answer, int16_t* answer2) = nullptr;
  int (*ExchangeCanOpenArea)(void* out, int outBytes, void* in, int inBytes) = nullptr;
  void (*CloseBrevan)() = nullptr;
  // HID (Elvash): OpenElvash() 0 = opened; the rest is the automation language's.
  int (*OpenElvash)() = nullptr;
  void (*CloseElvash)() = nullptr;
  int (*SetText)(...) = nullptr;
  int (*SetLCD)(...) = nullptr;
  int (*SetLed)(...) = nullptr;
  int (*SetBacklight)(...) = nullptr;
  int (*SetContrast)(...) = nullptr;
  int (*SetRelay)(...) = nullptr;
  int (*SetFont)(...) = nullptr;
  int (*ClearLCD)(...) = nullptr;
  int (*isLedNotify)(...) = nullptr;
  int (*isInfraredNotify)(...) = nullptr;
};
OtherModulesApi& OtherModules();

// Every bus back to empty (no points, no axes, not in use, no functions), the ETEL and
// other module tables included.
void ResetDriveBuses();

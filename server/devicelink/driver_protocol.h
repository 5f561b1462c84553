#pragma once
// The server's side of the driver request protocol: buffered I/O control requests of
// device type 0x22 on the main driver handle. Buffers are little-endian and packed; the
// offsets are part of the protocol.
#include <cstddef>
#include <cstdint>
#include <cstring>

// The I/O control codes the server sends (all buffered). The unnamed ones are the set-up
// requests of device discovery.
enum class DriverIoControl : uint32_t {
  HandlingMov = 0x222000,       // VOSDRV_HANDLING_MOV: VosDrvCommandRecord, in = out = length
  HandlingPlc = 0x222004,       // VOSDRV_HANDLING_PLC: VosDrvPlcRecord
  EventClear = 0x222008,        // VOSDRV_EVENT_CLEAR: not sent
  ReadNumberDevice = 0x22200C,  // VOSDRV_READ_NUMBER_DEVICE: 2 bytes in, int16 device number out
  ComunicaEvento = 0x222044,    // COMUNICA_EVENTO: VosDrvEventRegistration, 6 in and out
  InviaConfCalibCavrel = 0x222068,  // INVIA_CONF_CALIB_CAVREL: CavrelCalibrationBlock, 17568 in
  DspDownloadBlock = 0x224450,      // one DspDownloadBlock in, no output
  DspDownloadBegin = 0x224458,      // no buffers
  DspDownloadEnd = 0x22445C,        // no buffers
  ModuleStatus = 0x224844,      // 520 zero bytes in, 520 out: flags and states of the field modules
  BoardRequestWord = 0x224804,  // SetupWords {selector, word}: ETEL boards' request word
  CycleValue = 0x224850,        // SetupWords {0, cycle value in us}, no output
  InputImageSize = 0x22485C,    // SetupWords {0, field-bus input image bytes}, no output
  OutputImageSize = 0x224860,   // SetupWords {0, field-bus output image bytes}, no output
  ExchangeArea = 0x224C64,      // SetupWords zero in; out: value = user address of the area
  BoardRegion = 0x224C60,       // ETEL boards: SetupWords {region, 0}; out: value = its address
  IoErrorCount = 0x224C88,      // SetupWords {0, 1}, no output
  BoardStatus = 0x224C8C,       // ETEL boards: SetupWords zero; out: value's low 16 bits
  HandlingService = 0x224C90,   // VOSDRV_HANDLING_SERVICE: VosDrvServiceRecord, 74 in and out
  HandlingHec = 0x224CA0,       // VOSDRV_HANDLING_HEC: VosDrvCommandRecord, in = out = length
  SharedArea = 0x224C9C,  // SetupWords {operation, size} in and out: value = the area's address
  // The kernel EtherCAT master (each answers one result byte, 1 = done).
  EcatBusInit = 0x224CC0,        // 1 byte: the bus-init selector (pacing)
  EcatRemapTables = 0x224CCC,    // EtherCatRemapTables, 24576 bytes
  EcatConfiguration = 0x224CD0,  // the configuration area, or the 6-byte MAC address alone
  EcatAdapterNames = 0x224CD4,   // int32 count, then count names of 512 bytes
  EcatClose = 0x224CD8,          // no buffers
  // The SERCOS III board's memory, drive values and cycle start.
  BoardMemoryRead = 0x224844,    // 520 in and out: offset, length, then the data read
  BoardMemoryWrite = 0x224848,   // 520 in: offset, length, the data; no output
  EnableSercosCycle = 0x224C70,  // 8 in: a reserved word 0, then the dwell time (SERCOS III: 0)
  ReadServiceStatus = 0x224C6C,  // SERCOS: 8 zero bytes in and out: value = the service status
  ReadDriveValue = 0x224C94,     // SetupWords {address, 0} in and out: value = the drive value
};

constexpr uint32_t IoControlCode(DriverIoControl code) { return static_cast<uint32_t>(code); }

// The reply of DriverIoControl::ModuleStatus.
constexpr uint32_t kModuleStatusIoControl = IoControlCode(DriverIoControl::ModuleStatus);
constexpr int kModuleStatusBytes = 520;

// Status word of a command record, written by the driver.
enum class DriverStatus : int16_t {
  Done = 0,
  NoSuchIdentifier = 1001,
  Accepted = 1002,  // treated like Done by the callers that complete commands
  CoreNotCreated = 1003,
  HandleTableFull = 1006,
  // Written by the server, never by the driver: the device call itself failed. It stands in
  // the status (command, PLC) or result (service) word so that a failure never reads as done.
  CallFailed = 1000,
};

// Status words of an I/O point request, written by the driver.
enum class PlcStatus : int16_t {
  Done = 0,
  BadCount = 31,
  CodeNotAccepted = 43,
  CoreNotCreated = 1003,
  CallFailed = 1000,  // the server's, as above
};

#pragma pack(push, 1)

// Header of a motion or core command; code-specific parameters follow it in the same
// buffer, length - 12 bytes of them.
struct VosDrvCommandRecord {
  int16_t code = 0;     // command code
  int16_t id = 0;       // axis or handle the command applies to (negative: pseudo ids)
  int16_t flags = 0;    // always sent as 0
  int16_t pending = 0;  // driver: nonzero when queued, completion comes with the motion event
  int16_t status = 0;   // driver: DriverStatus
  uint16_t length = 0;  // bytes of the whole record, header included; in = out size
};

// Service channel request or answer: always 74 bytes, the same buffer in and out.
struct VosDrvServiceRecord {
  int16_t operation = 0;   // ServiceOperation
  int16_t answerFlag = 0;  // driver, on operation 4: nonzero when an answer was returned
  int16_t handle = 0;      // command handle of the request (operations 3 and 5)
  int16_t result = 0;      // on an answer: 0 success, else the error code to report
  int16_t count = 0;       // 1 when queuing
  int32_t value = 0;       // request parameter
  uint8_t body[60] = {};   // request-specific
};

// I/O point read or write (codes 4-7, 10-12): count entries of {point number, value};
// reads answer the values in place. 10 + 4 x count bytes travel.
struct VosDrvPlcEntry {
  int16_t point = 0;  // point number (the number of its IO_NAME block)
  int16_t value = 0;  // digital 0/1 in the low byte, analog 16 bits
};

constexpr int kPlcBatchMaxEntries = 16;

struct VosDrvPlcRecord {
  int16_t code = 0;          // PlcCode
  int16_t inputLength = 0;   // bytes sent
  int16_t outputLength = 0;  // bytes expected back (0 for the writes)
  int16_t status = 0;        // driver: PlcStatus
  int16_t count = 0;         // entries, 1 to 16
  VosDrvPlcEntry entries[kPlcBatchMaxEntries] = {};
};

// Point declaration (code 1): 24 bytes in, 8 bytes (the header up to the status) out.
struct VosDrvPlcDeclaration {
  int16_t code = 0;            // PlcCode::Declare
  int16_t inputLength = 0;     // 24
  int16_t outputLength = 0;    // 8
  int16_t status = 0;          // driver: 0 on success
  int16_t pointClass = 0;      // 1 digital, 2 analog
  int16_t kindBoard = 0;       // KIND_BOARD of the point
  int16_t boardNumber = 0;     // BOARD_NUMBER, low 16 bits
  int32_t addressPort = 0;     // ADDRESS_PORT: its low 16 bits, sign-extended (unaligned)
  int16_t direction = 0;       // PointDirection
  int16_t physicalNumber = 0;  // PHYSICAL_NUMBER, low 16 bits
  int16_t point = 0;           // point number
};

// User event registration (COMUNICA_EVENTO): 6 bytes in and out.
struct VosDrvEventRegistration {
  int16_t kind = 0;    // EventKind; 0 releases every registration of the server
  uint32_t event = 0;  // the user event handle (unaligned; 0 in a release)
};

// The 8-byte set-up requests: {int32 0, int32 value}.
struct SetupWords {
  int32_t first = 0;
  int32_t value = 0;
};

// One block of the M_LINK DSP download (request 0x224450), input only.
struct DspDownloadBlock {
  int32_t reserved = 0;
  uint32_t memorySelector = 0;  // DspMemory
  int32_t lowCount = 0;         // bytes of the low-byte file in this block
  int32_t highCount = 0;        // bytes of the high-byte file
  uint8_t low[1024] = {};
  uint8_t high[1024] = {};
};

#pragma pack(pop)

static_assert(sizeof(VosDrvCommandRecord) == 12);
static_assert(offsetof(VosDrvCommandRecord, code) == 0);
static_assert(offsetof(VosDrvCommandRecord, id) == 2);
static_assert(offsetof(VosDrvCommandRecord, flags) == 4);
static_assert(offsetof(VosDrvCommandRecord, pending) == 6);
static_assert(offsetof(VosDrvCommandRecord, status) == 8);
static_assert(offsetof(VosDrvCommandRecord, length) == 10);

static_assert(sizeof(VosDrvServiceRecord) == 74);
static_assert(offsetof(VosDrvServiceRecord, operation) == 0);
static_assert(offsetof(VosDrvServiceRecord, answerFlag) == 2);
static_assert(offsetof(VosDrvServiceRecord, handle) == 4);
static_assert(offsetof(VosDrvServiceRecord, result) == 6);
static_assert(offsetof(VosDrvServiceRecord, count) == 8);
static_assert(offsetof(VosDrvServiceRecord, value) == 10);
static_assert(offsetof(VosDrvServiceRecord, body) == 14);

static_assert(sizeof(VosDrvPlcEntry) == 4);
static_assert(sizeof(VosDrvPlcRecord) == 74);
static_assert(offsetof(VosDrvPlcRecord, code) == 0);
static_assert(offsetof(VosDrvPlcRecord, inputLength) == 2);
static_assert(offsetof(VosDrvPlcRecord, outputLength) == 4);
static_assert(offsetof(VosDrvPlcRecord, status) == 6);
static_assert(offsetof(VosDrvPlcRecord, count) == 8);
static_assert(offsetof(VosDrvPlcRecord, entries) == 10);

static_assert(sizeof(VosDrvPlcDeclaration) == 24);
static_assert(offsetof(VosDrvPlcDeclaration, status) == 6);
static_assert(offsetof(VosDrvPlcDeclaration, pointClass) == 8);
static_assert(offsetof(VosDrvPlcDeclaration, kindBoard) == 10);
static_assert(offsetof(VosDrvPlcDeclaration, boardNumber) == 12);
static_assert(offsetof(VosDrvPlcDeclaration, addressPort) == 14);
static_assert(offsetof(VosDrvPlcDeclaration, direction) == 18);
static_assert(offsetof(VosDrvPlcDeclaration, physicalNumber) == 20);
static_assert(offsetof(VosDrvPlcDeclaration, point) == 22);

static_assert(sizeof(VosDrvEventRegistration) == 6);
static_assert(offsetof(VosDrvEventRegistration, event) == 2);

static_assert(sizeof(SetupWords) == 8);
static_assert(offsetof(SetupWords, value) == 4);

static_assert(sizeof(DspDownloadBlock) == 2064);
static_assert(offsetof(DspDownloadBlock, memorySelector) == 4);
static_assert(offsetof(DspDownloadBlock, lowCount) == 8);
static_assert(offsetof(DspDownloadBlock, highCount) == 12);
static_assert(offsetof(DspDownloadBlock, low) == 16);
static_assert(offsetof(DspDownloadBlock, high) == 1040);

constexpr uint16_t kCommandHeaderBytes = sizeof(VosDrvCommandRecord);
constexpr uint16_t kServiceRecordBytes = sizeof(VosDrvServiceRecord);

// Command code of the abort request of a handle (header only, 12 bytes).
constexpr int16_t kAbortHandleCode = 0;

// Bytes of an I/O point request of count entries.
constexpr int16_t PlcRecordBytes(int count) { return static_cast<int16_t>(10 + 4 * count); }
constexpr uint16_t kPlcDeclarationBytes = sizeof(VosDrvPlcDeclaration);
constexpr uint16_t kPlcDeclarationAnswerBytes = 8;
constexpr uint16_t kEventRegistrationBytes = sizeof(VosDrvEventRegistration);

// Codes of VOSDRV_HANDLING_PLC.
enum class PlcCode : int16_t {
  Declare = 1,
  ReadDigitalInputs = 4,
  WriteDigitalOutputs = 5,
  ReadDigitalOutputs = 6,
  ForceDigitalInputs = 7,
  ReadAnalogInputs = 10,
  WriteAnalogOutputs = 11,
  ReadAnalogOutputs = 12,
};

// Point class of a declaration.
enum class PointClass : int16_t { Digital = 1, Analog = 2 };

// Direction word of a declaration (analog points use Input and Output only).
enum class PointDirection : int16_t {
  Input = 1,
  Output = 2,
  InvertedInput = 5,
  InvertedOutput = 6,
};

// User event kinds of COMUNICA_EVENTO.
enum class EventKind : int16_t {
  Release = 0,
  Motion = 1,
  PlcSignal = 2,
  PlcInterrupt = 3,
  Service = 4,
};

enum class DspMemory : uint32_t { Program = 0, Data = 0x80000000u };

// Command codes that the set-up Parts send.
constexpr int16_t kKernelWaitCode = -1;  // identifier -33, 20 bytes, repeated while pending
constexpr int16_t kKernelWaitId = -33;
constexpr int16_t kCoreCreationCode = -11;  // 159 bytes
constexpr int16_t kSetupId = -1;            // identifier of the set-up commands

// Packed fields at any offset of a request buffer, little-endian as the machine is: the
// codec for the fields that do not sit at their natural alignment (the -11 record, the
// declarations). The caller keeps offset + sizeof(T) inside the buffer.
template <typename T>
inline void StoreField(uint8_t* buffer, size_t offset, T value) {
  std::memcpy(buffer + offset, &value, sizeof(T));
}
template <typename T>
inline T LoadField(const uint8_t* buffer, size_t offset) {
  T value{};
  std::memcpy(&value, buffer + offset, sizeof(T));
  return value;
}

// Core creation record (code -11, identifier -1): its offsets, all fields packed.
namespace core_creation {
constexpr uint16_t kLength = 159;
constexpr size_t kZero12 = 12;        // int32 0
constexpr size_t kValue100000 = 16;   // int32 100000
constexpr size_t kCampionatura = 20;  // int32 cycle, us
constexpr size_t kTickMicro = 24;     // int32
// 28..63: zero
constexpr size_t kSizes = 64;                  // int32 64, 1024, 1024, 32, 128, 160 (64..84)
constexpr size_t kZero88 = 88;                 // int32 0
constexpr size_t kZero92 = 92;                 // int32 0
constexpr size_t kTolleranzaCerchio = 96;      // double, TolleranzaCerchio x 100000
constexpr size_t kKN = 104;                    // double
constexpr size_t kSampleSwitchPort = 112;      // int16
constexpr size_t kSampleSwitchLogic = 114;     // byte
constexpr size_t kGeneralStatus = 115;         // int32
constexpr size_t kZero119 = 119;               // int32 0
constexpr size_t kTickCounter = 123;           // int32
constexpr size_t kTimeCollisionLatency = 127;  // double
constexpr size_t kTimeWaitDisableAxesDefaultLock = 135;  // double
constexpr size_t kTimeNoCheckOverRunMicro = 143;         // double
constexpr size_t kClockCpuMegaHerz = 151;                // double
}  // namespace core_creation

enum class ServiceOperation : int16_t {
  QueueRequest = 3,
  FetchAnswer = 4,
  DropHandleRequests = 5,
  DropAllRequests = 6,
};

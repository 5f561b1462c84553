#pragma once
// The driver's side of the request protocol: buffered I/O control codes of device type 0x22
// (code = 0x220000 + 4 x function) and the fixed layouts of their buffers. Buffers are
// packed and little endian; one system buffer carries the input and then the output.
#include <cstddef>
#include <cstdint>

enum class DriverRequestCode : uint32_t {
  HandlingMov = 0x222000,          // VOSDRV_HANDLING_MOV: command record in place
  HandlingPlc = 0x222004,          // VOSDRV_HANDLING_PLC: PLC record in place
  EventClear = 0x222008,           // VOSDRV_EVENT_CLEAR: nothing
  ReadNumberDevice = 0x22200C,     // VOSDRV_READ_NUMBER_DEVICE: 16-bit board number
  ComunicaEvento = 0x222044,       // COMUNICA_EVENTO: VosDrvEventRegistration
  ReadDriverSignature = 0x222064,  // six 32-bit values 1..6
  PortRead = 0x224400,             // port boards: read one port byte
  PortWrite = 0x22440C,            // port boards: write one port byte
  FieldBusReadSize = 0x22485C,     // bytes read from the field-bus card per cycle
  FieldBusWriteSize = 0x224860,    // bytes written to it per cycle
  HandlingService = 0x224C90,      // VOSDRV_HANDLING_SERVICE: service record
  HandlingHec = 0x224CA0,          // VOSDRV_HANDLING_HEC: as MOV, on the classes that serve it
};

#pragma pack(push, 1)

// Input of COMUNICA_EVENTO.
struct VosDrvEventRegistration {
  int16_t kind;     // UserEventKind
  uint32_t handle;  // an event handle of the calling process (unaligned)
};

// The driver's view of the 74-byte service record (VosDrvServiceRecord): the fields it reads
// and writes; the rest belongs to the server and comes back unchanged.
struct ServiceRecordFields {
  int16_t operation;    // ServiceOperationCode
  uint16_t pollResult;  // operation 4: 1 the request had expired and is removed
  uint16_t identifier;  // request identifier
  uint16_t result;      // operations 3 and 5: 0 done, 1 failed
  int16_t armFlag;      // operation 3: 1 (re)starts the count
  int32_t limit;        // operation 3: machine cycles
  uint8_t server[60];   // the server's bytes
};

// The header the driver reads of a command record (VosDrvCommandRecord).
struct CommandRecordHeader {
  int16_t code;
  int16_t id;
  int16_t flags;
  int16_t pending;
  int16_t status;
  uint16_t length;  // bytes of the whole record, header included
};

// The part of a PLC record (VosDrvPlcRecord) the driver reads.
struct PlcRecordHeader {
  int16_t code;
  int16_t count;
  int16_t replyLength;  // bytes returned; 0 for writes
  int16_t reserved[2];
};

// Input of the two field-bus size requests.
struct FieldBusSizeRequest {
  uint32_t unused;
  uint16_t size;  // bytes per cycle
  uint16_t high;  // not read
};

// Inputs of the port codes.
struct PortReadRequest {
  uint32_t selector;
};
struct PortWriteRequest {
  uint16_t selector;
  uint16_t unused;
  uint8_t value;
};

#pragma pack(pop)

static_assert(sizeof(VosDrvEventRegistration) == 6);
static_assert(offsetof(VosDrvEventRegistration, handle) == 2);
static_assert(sizeof(ServiceRecordFields) == 74);
static_assert(offsetof(ServiceRecordFields, pollResult) == 2);
static_assert(offsetof(ServiceRecordFields, identifier) == 4);
static_assert(offsetof(ServiceRecordFields, result) == 6);
static_assert(offsetof(ServiceRecordFields, armFlag) == 8);
static_assert(offsetof(ServiceRecordFields, limit) == 10);
static_assert(offsetof(ServiceRecordFields, server) == 14);
static_assert(sizeof(CommandRecordHeader) == 12);
static_assert(offsetof(CommandRecordHeader, status) == 8);
static_assert(offsetof(CommandRecordHeader, length) == 10);
static_assert(sizeof(PlcRecordHeader) == 10);
static_assert(offsetof(PlcRecordHeader, replyLength) == 4);
static_assert(sizeof(FieldBusSizeRequest) == 8);
static_assert(offsetof(FieldBusSizeRequest, size) == 4);
static_assert(sizeof(PortReadRequest) == 4);
static_assert(sizeof(PortWriteRequest) == 5);
static_assert(offsetof(PortWriteRequest, value) == 4);

inline constexpr uint32_t kCommandHeaderBytes = sizeof(CommandRecordHeader);
inline constexpr uint32_t kPlcHeaderBytes = sizeof(PlcRecordHeader);
inline constexpr uint32_t kServiceRecordBytes = sizeof(ServiceRecordFields);
inline constexpr uint32_t kEventRegistrationBytes = sizeof(VosDrvEventRegistration);
inline constexpr uint32_t kFieldBusSizeBytes = sizeof(FieldBusSizeRequest);
inline constexpr uint32_t kSignatureBytes = 24;
inline constexpr uint32_t kDeviceNumberBytes = 2;
inline constexpr uint32_t kMaxFieldBusBytes = 2048;  // the core's field-bus images

enum class UserEventKind : int16_t {
  ReleaseAll = 0,
  Motion = 1,
  PlcSignal = 2,
  PlcInterrupt = 3,  // and every other value
  Service = 4,
};

enum class ServiceOperationCode : int16_t {
  Arm = 3,
  Poll = 4,
  Cancel = 5,
  CancelAll = 6,
};

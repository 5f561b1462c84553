#pragma once
// The server's side of the driver request protocol: buffered I/O control requests of
// device type 0x22 on the main driver handle. Buffers are little-endian and packed; the
// offsets are part of the protocol.
#include <cstddef>
#include <cstdint>

// The named I/O control codes (all buffered); the unnamed set-up requests are defined by
// their senders.
enum class DriverIoControl : uint32_t {
  HandlingMov = 0x222000,          // VOSDRV_HANDLING_MOV: VosDrvCommandRecord, in = out = length
  HandlingPlc = 0x222004,          // VOSDRV_HANDLING_PLC: VosDrvPlcRecord
  EventClear = 0x222008,           // VOSDRV_EVENT_CLEAR: not sent
  ReadNumberDevice = 0x22200C,     // VOSDRV_READ_NUMBER_DEVICE: 2 bytes in, int16 device number out
  ComunicaEvento = 0x222044,       // COMUNICA_EVENTO: VosDrvEventRegistration, 6 in and out
  InviaConfCalibCavrel = 0x222068, // INVIA_CONF_CALIB_CAVREL: CavrelCalibrationBlock, 17568 in
  HandlingService = 0x224C90,      // VOSDRV_HANDLING_SERVICE: VosDrvServiceRecord, 74 in and out
  HandlingHec = 0x224CA0,          // VOSDRV_HANDLING_HEC: VosDrvCommandRecord, in = out = length
};

// Status word of a command record, written by the driver.
enum class DriverStatus : int16_t {
  Done = 0,
  NoSuchIdentifier = 1001,
  Accepted = 1002,  // treated like Done by the callers that complete commands
  CoreNotCreated = 1003,
  HandleTableFull = 1006,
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

constexpr uint16_t kCommandHeaderBytes = sizeof(VosDrvCommandRecord);
constexpr uint16_t kServiceRecordBytes = sizeof(VosDrvServiceRecord);

// Command code of the abort request of a handle (header only, 12 bytes).
constexpr int16_t kAbortHandleCode = 0;

enum class ServiceOperation : int16_t {
  QueueRequest = 3,
  FetchAnswer = 4,
  DropHandleRequests = 5,
  DropAllRequests = 6,
};

#pragma once
// Step 4 of the real-time tick: the driver's all-axes status (-9) kept in the machine state
// words, and the axis errors behind it.
//
//   status 0        the words still unknown (-1) become 0
//   bit 10          the system's machine-group error bits (axis "SYSTEM", parameter 100):
//                   new bits examine the axes of the changed groups; the first axis with a
//                   reason starts its error program and aborts the channels of the groups
//   bit 1 set       servo on (MachineRunning 1, the servo-on report flag, AlarmLatched 0)
//   bit 1 clear     servo off: every axis examined, the first error reported once (until
//                   the next servo on: AlarmLatched)
//   bits 3, 4       the bit-3 state word and the hold words
//
// A request that failed (status 1000) changes nothing in that tick.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/devicelink/driver_protocol.h"

struct AxisDefinition;

#pragma pack(push, 1)
struct AllAxesStatusRequest {
  VosDrvCommandRecord header;  // code -9, id -1, length 14
  uint16_t status = 0;         // driver: non-zero when an axis or the system has an error
};
#pragma pack(pop)
static_assert(sizeof(AllAxesStatusRequest) == 14);
static_assert(offsetof(AllAxesStatusRequest, status) == 12);

constexpr int16_t kAllAxesStatusCode = -9;

// Bits of the all-axes status.
constexpr uint16_t kStatusServoOn = 0x2;
constexpr uint16_t kStatusBit3 = 0x8;
constexpr uint16_t kStatusBit4 = 0x10;
constexpr uint16_t kStatusBit9 = 0x200;
constexpr uint16_t kStatusSystemError = 0x400;

// Axis status bits that name an error (parameter 0 of the axis read).
constexpr uint32_t kAxisErrorBits = 0x1E000878;

// The reason of an axis error, from the first matching row of the reason table.
struct AxisErrorReason {
  bool found = false;
  int16_t code = 0;      // to the error program and AbortChannelsOnAxisError
  int16_t severity = 0;  // to LogEvent
  std::string text;      // the reason line of the error text
};
// servoOffCheck: the servo-off examination (encoder loss reports 9, not 8).
AxisErrorReason MatchAxisErrorReason(const AxisDefinition& axis, uint32_t status,
                                     bool servoOffCheck);
// "Anomalia sulla movimentazione" CR "Nome  asse: " name CR reason.
std::string AxisErrorText(const AxisDefinition& axis, const AxisErrorReason& reason);

// The step. Takes ExecutiveLock for the error-program starts and the channel aborts.
void WatchAxisAndSystemErrors();

// Ends every CNC, lathe and drilling channel whose machine-group mask shares a bit with mask
// (0: every channel), each after starting its error program (values: code, 0, the 1-based
// number of mask's lowest bit). Caller holds ExecutiveLock.
void AbortChannelsOnAxisError(uint32_t mask, int16_t code);

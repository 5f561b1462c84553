/*
 * Serves I/O requests in place. RtPlcEntry settles the usable length, takes the FPU guard, finds
 * the core and then hands the record to Declare or ServePairs. ServePairs checks the count and the
 * length, builds the digital table once and picks the loop compiled for the code, which reads or
 * writes point by point through the core's tables. Results and status are written into the same
 * record, so nothing is allocated or copied out. The two command functions at the end use the same
 * point functions for a single point of a command.
 */
#include "driver/core/points/rt_plc_entry.h"

#include <algorithm>
#include <cstring>

#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_fpu.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/points/rt_points.h"

namespace {

void SetStatus(uint8_t* record, RtPlcStatus status) {
  RtWriteAt(record, offsetof(RtPlcHeader, status), static_cast<int16_t>(status));
}

RtPlcAnswer Declare(uint8_t* record, uint32_t length) {
  // Ten header bytes and fourteen declaration bytes, so a record under 24 bytes is left untouched.
  if (length < kRtPlcDeclarationBytes) return RtPlcAnswer::kMalformed;
  // The sub-code starts where the status ends, hence the offset kRtPlcStatusEnd.
  const auto sub = static_cast<RtPlcSubCode>(RtReadAt<uint16_t>(record, kRtPlcStatusEnd));
  const auto wire = RtReadAt<RtPlcDeclaration>(record, kRtPlcHeaderBytes);
  const RtPointDeclaration d{wire.boardKind, wire.board,        wire.address,
                             wire.direction, wire.bitOrChannel, wire.point};
  // Stays kBadCode when the sub-code matches neither line below.
  RtPlcStatus status = RtPlcStatus::kBadCode;
  if (sub == RtPlcSubCode::kDigital) status = RtDeclareDigitalPoint(d);
  if (sub == RtPlcSubCode::kAnalog) status = RtDeclareAnalogPoint(d);
  SetStatus(record, status);
  return RtPlcAnswer::kAnswered;
}

// One pair of a code; reads put their result into value. digital: the core's digital
// table, found once for all the pairs of the request.
template <RtPlcCode Code>
RtPlcStatus ServePair(RtDigitalTable& digital, uint16_t point, int16_t* value) {
  // Each instantiation keeps just the line of its own code, so the pair loop carries no dispatch.
  // A write passes the value by copy and leaves it as it was.
  if constexpr (Code == RtPlcCode::kReadInputs) return RtReadInputBit(digital, point, value);
  if constexpr (Code == RtPlcCode::kWriteOutputs) return RtWriteOutputBit(digital, point, *value);
  if constexpr (Code == RtPlcCode::kReadOutputs) return RtReadOutputBit(digital, point, value);
  if constexpr (Code == RtPlcCode::kWriteInputs) return RtWriteInputBit(digital, point, *value);
  if constexpr (Code == RtPlcCode::kReadAnalogInputs) return RtReadAnalogInput(point, value);
  if constexpr (Code == RtPlcCode::kWriteAnalogOutputs) return RtWriteAnalogOutput(point, *value);
  if constexpr (Code == RtPlcCode::kReadAnalogOutputs) return RtReadAnalogOutput(point, value);
}

// The count pairs after the header, each served in order; the last non-zero status. The code
// is chosen once per request, not once per pair.
template <RtPlcCode Code>
RtPlcStatus ServeEachPair(uint8_t* record, uint16_t count, RtDigitalTable& digital) {
  RtPlcStatus last = RtPlcStatus::kOk;
  for (uint16_t i = 0; i < count; ++i) {
    // Pair 2 (i = 2) starts at 10 + 4 * 2 = 18, with its value at 20.
    const uint32_t offset = kRtPlcHeaderBytes + sizeof(RtPlcPair) * i;
    const uint32_t valueOffset = offset + offsetof(RtPlcPair, value);
    const auto point = RtReadAt<uint16_t>(record, offset + offsetof(RtPlcPair, point));
    auto value = RtReadAt<int16_t>(record, valueOffset);
    const RtPlcStatus status = ServePair<Code>(digital, point, &value);
    // Only the value goes back: the point stays as the server sent it.
    if (status == RtPlcStatus::kOk) {
      RtWriteAt(record, valueOffset, value);
    } else {
      // Later successes don't clear an earlier failure; a later failure replaces it.
      last = status;
    }
  }
  return last;
}

// Must list the same codes as ServeEachPairOf: a code missing here is answered with kBadCode
// before it gets there.
bool IsPairCode(RtPlcCode code) {
  switch (code) {
    case RtPlcCode::kReadInputs:
    case RtPlcCode::kWriteOutputs:
    case RtPlcCode::kReadOutputs:
    case RtPlcCode::kWriteInputs:
    case RtPlcCode::kReadAnalogInputs:
    case RtPlcCode::kWriteAnalogOutputs:
    case RtPlcCode::kReadAnalogOutputs:
      return true;
    default:
      return false;
  }
}

RtPlcStatus ServeEachPairOf(RtPlcCode code, uint8_t* record, uint16_t count,
                            RtDigitalTable& digital) {
  switch (code) {
    case RtPlcCode::kReadInputs:
      return ServeEachPair<RtPlcCode::kReadInputs>(record, count, digital);
    case RtPlcCode::kWriteOutputs:
      return ServeEachPair<RtPlcCode::kWriteOutputs>(record, count, digital);
    case RtPlcCode::kReadOutputs:
      return ServeEachPair<RtPlcCode::kReadOutputs>(record, count, digital);
    case RtPlcCode::kWriteInputs:
      return ServeEachPair<RtPlcCode::kWriteInputs>(record, count, digital);
    case RtPlcCode::kReadAnalogInputs:
      return ServeEachPair<RtPlcCode::kReadAnalogInputs>(record, count, digital);
    case RtPlcCode::kWriteAnalogOutputs:
      return ServeEachPair<RtPlcCode::kWriteAnalogOutputs>(record, count, digital);
    case RtPlcCode::kReadAnalogOutputs:
      return ServeEachPair<RtPlcCode::kReadAnalogOutputs>(record, count, digital);
    default:
      return RtPlcStatus::kBadCode;
  }
}

// core: the live core, which no pair replaces.
RtPlcAnswer ServePairs(uint8_t* record, uint32_t length, RtPlcCode code, RtCoreDescriptor& core) {
  const uint16_t count = RtReadAt<uint16_t>(record, kRtPlcStatusEnd);
  // The count is judged before the length, so a bad count gets its status even in a record too
  // short for its pairs. It also bounds the size computed below.
  if (count < 1 || count > kRtPlcMaxPairs) {
    SetStatus(record, RtPlcStatus::kBadCount);
    return RtPlcAnswer::kAnswered;
  }
  // Three pairs need 10 + 4 * 3 = 22 bytes. The test comes before the first pair, so a short
  // record has no pair half served.
  if (length < kRtPlcHeaderBytes + sizeof(RtPlcPair) * count) return RtPlcAnswer::kMalformed;
  RtDigitalTable digital = RtDigitalTableOf(core);
  SetStatus(record, ServeEachPairOf(code, record, count, digital));
  return RtPlcAnswer::kAnswered;
}

}  // namespace

RtPlcAnswer RtPlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) {
  // The smaller of the two lengths bounds every later access to the record.
  const uint32_t length = std::min(inputLength, bufferLength);
  // Eight bytes are the least that can hold a status; with fewer there is no place for an answer.
  if (record == nullptr || length < kRtPlcStatusEnd) return RtPlcAnswer::kMalformed;
  RtFpuGuard fpu;
  RtCoreDescriptor* core = RtCoreRoot();
  // Comes before the full header test, so a record of 8 or 9 bytes still learns that there is no
  // core.
  if (core == nullptr) {
    SetStatus(record, RtPlcStatus::kNoCore);
    return RtPlcAnswer::kAnswered;
  }
  if (length < kRtPlcHeaderBytes) return RtPlcAnswer::kMalformed;
  const auto code = static_cast<RtPlcCode>(RtReadAt<int16_t>(record, 0));
  if (code == RtPlcCode::kDeclare) return Declare(record, length);
  if (IsPairCode(code)) return ServePairs(record, length, code, *core);
  SetStatus(record, RtPlcStatus::kBadCode);
  return RtPlcAnswer::kAnswered;
}

namespace {

constexpr uint32_t kCommandPointOffset = 12;
constexpr uint32_t kCommandValueOffset = 14;

void SetCommandStatus(RtCommand& command, RtPlcStatus status) {
  command.header.status = static_cast<int16_t>(status);
}

}  // namespace

void RtCommandReadInput(RtCommand& command) {
  int16_t value = 0;
  const RtPlcStatus status = RtReadInputBit(command.Read<uint16_t>(kCommandPointOffset), &value);
  // The value byte is left as it was when the read fails; the status tells the two cases apart.
  if (status == RtPlcStatus::kOk) command.Write<uint8_t>(kCommandValueOffset, value != 0 ? 1 : 0);
  SetCommandStatus(command, status);
}

void RtCommandWriteOutput(RtCommand& command) {
  const uint8_t value = command.Read<uint8_t>(kCommandValueOffset);
  SetCommandStatus(command, RtWriteOutputBit(command.Read<uint16_t>(kCommandPointOffset), value));
}

// The machine waits of the I/O-wait list: the axis-error wait (WND), the spindle waits
// (SPD and the restart "]PD ") and the field-bus object transfers (RFB, WFB).
//
// Driver records used here (143-byte parameter records: count word at 12, selector byte at
// 14, one 16-byte entry from 15: an 8-byte name and the double answered at 23):
//   -9   14 bytes, id -1: the status word at 12 (bit 9 and bit 10 are the second byte's
//        bits 1 and 2)
//   13   parameter read: selector 100 for "SYSTEM" (machine-group error bits), 0 for an
//        axis's status bits
//   25   spindle state of the command's handle: bit 0 still running, bit 1 restart
//   24   44 bytes: the command's handle, the spindle name at 12, three doubles from 20
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "platform/win32/lock.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_support.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// ---- the Hilscher mailbox of the Dunvar module ----

HilscherMailbox g_moduleMailbox;
std::atomic<HilscherMailbox*> g_mailbox{nullptr};

using StateEntry = int (*)(int, uint16_t*);
using MessageEntry = int (*)(int, uint8_t*, uint32_t);

}  // namespace

bool HilscherMailbox::IsOpen() { return Settings().ModuloFieldBusHilscher == kModuleOpen; }

int HilscherMailbox::MailboxState(uint16_t (&states)[2]) {
  auto entry = reinterpret_cast<StateEntry>(OtherModules().DevGetMBXStateHilscherBoard);
  return entry != nullptr ? entry(0, states) : -1;
}

int HilscherMailbox::PutMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) {
  auto entry = reinterpret_cast<MessageEntry>(OtherModules().DevPutMessageHilscherBoard);
  return entry != nullptr ? entry(0, message, waitMs) : -1;
}

int HilscherMailbox::GetMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) {
  auto entry = reinterpret_cast<MessageEntry>(OtherModules().DevGetMessageHilscherBoard);
  return entry != nullptr ? entry(0, message, waitMs) : -1;
}

HilscherMailbox& CurrentHilscherMailbox() {
  HilscherMailbox* mailbox = g_mailbox.load();
  return mailbox != nullptr ? *mailbox : g_moduleMailbox;
}

void SetHilscherMailbox(HilscherMailbox* mailbox) { g_mailbox.store(mailbox); }

namespace io_wait {
namespace {

// ---- driver records ----

constexpr size_t kParameterRecordBytes = 143;
constexpr size_t kParameterNameAt = 15;
constexpr size_t kParameterValueAt = 23;
constexpr size_t kNameBytes = 8;
constexpr int16_t kAllAxesStatusCode = -9;
constexpr uint16_t kAllAxesStatusBytes = 14;
constexpr int16_t kParameterReadCode = 13;
constexpr uint8_t kSystemParameter = 100;
constexpr uint8_t kAxisStatusParameter = 0;
constexpr int16_t kSpindleStateCode = 25;
constexpr int16_t kSpindleCommandCode = 24;
constexpr uint16_t kSpindleCommandBytes = 44;
constexpr size_t kSpindleNameAt = 12;
constexpr size_t kSpindleValuesAt = 20;

constexpr uint16_t kReplyAxisErrorSeen = 0x200;  // second byte, bit 1
constexpr uint16_t kReplySystemError = 0x400;    // second byte, bit 2
constexpr uint32_t kMaskSystemErrors = 0x80000000u;
constexpr uint32_t kAxisErrorBits = 0x16000878u;

constexpr int32_t kSpindleCommandWaitCode = 14;  // the motion-wait row that completes it

bool Accepted(const VosDrvCommandRecord& header) {
  return header.status == static_cast<int16_t>(DriverStatus::Done) ||
         header.status == static_cast<int16_t>(DriverStatus::Accepted);
}

void PutName(uint8_t* at, const char* name, size_t nameSize) {
  std::memset(at, 0, kNameBytes);
  std::memcpy(at, name, strnlen(name, nameSize < kNameBytes ? nameSize : kNameBytes));
}

// One parameter read (code 13) or spindle state (code 25); false when the driver refused.
bool ReadParameter(int16_t code, int16_t id, uint8_t selector, const char* name, size_t nameSize,
                   double* value) {
  uint8_t bytes[kParameterRecordBytes] = {};
  VosDrvCommandRecord header{};
  header.code = code;
  header.id = id;
  header.length = kParameterRecordBytes;
  std::memcpy(bytes, &header, sizeof header);
  const int16_t one = 1;
  std::memcpy(bytes + 12, &one, sizeof one);
  bytes[14] = selector;
  PutName(bytes + kParameterNameAt, name, nameSize);
  SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes));
  std::memcpy(&header, bytes, sizeof header);
  if (!Accepted(header)) return false;
  std::memcpy(value, bytes + kParameterValueAt, sizeof *value);
  return true;
}

// A double from the driver or a variable as 32 status bits; NaN and values out of range
// read as no bits.
uint32_t BitsOf(double value) {
  if (!std::isfinite(value) || value < -2147483648.0 || value > 4294967295.0) return 0;
  return value < 0 ? static_cast<uint32_t>(static_cast<int32_t>(value))
                   : static_cast<uint32_t>(value);
}

// ---- WND ----

// The error code of an axis status, first match.
int AxisErrorCode(uint32_t status) {
  constexpr std::pair<uint32_t, int> kCodes[] = {{0x8, 1},       {0x10000000, 8}, {0x4000000, 6},
                                                 {0x8000000, 7}, {0x10, 2},       {0x20, 3},
                                                 {0x40, 4},      {0x2000000, 5},  {0x800, 5}};
  for (const auto& [bit, code] : kCodes) {
    if ((status & bit) != 0) return code;
  }
  return 0;
}

int LowestBitNumber(uint32_t bits) {
  for (int i = 0; i < 32; ++i) {
    if ((bits & (1u << i)) != 0) return i + 1;
  }
  return 0;
}

// The first axis in error that carries the mask; true when one was reported.
bool ReportAxisError(CommandRecord* command, const IoWaitRecord& wait, uint32_t mask) {
  for (const AxisDefinition* axis : AxisTable) {
    if (axis == nullptr) continue;
    double value = 0.0;
    if (!ReadParameter(kParameterReadCode, -1, kAxisStatusParameter, axis->name, sizeof axis->name,
                       &value)) {
      continue;
    }
    const uint32_t status = BitsOf(value);
    if ((status & kAxisErrorBits) == 0 || (mask != 0 && (status & mask) != mask)) continue;
    StoreResult(command, wait, 2, 0.0);
    StoreResult(command, wait, 1, axis->number);
    StoreResult(command, wait, 2, AxisErrorCode(status));
    MachineState().servoOnRequested = 0;
    CompleteCommand(command);
    return true;
  }
  return false;
}

}  // namespace

void RunAxisErrorWait(CommandRecord* command, IoWaitRecord& wait, uint32_t now) {
  uint8_t bytes[kAllAxesStatusBytes] = {};
  VosDrvCommandRecord header{};
  header.code = kAllAxesStatusCode;
  header.id = -1;
  header.length = kAllAxesStatusBytes;
  std::memcpy(bytes, &header, sizeof header);
  SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes));
  std::memcpy(&header, bytes, sizeof header);
  uint16_t reply = 0;
  if (Accepted(header)) std::memcpy(&reply, bytes + 12, sizeof reply);
  if (reply != 0) {
    double maskValue = 0.0;
    const uint32_t mask = ReadResultVariable(command, wait, 0, &maskValue)
                              ? BitsOf(maskValue)
                              : static_cast<uint32_t>(wait.lowLimit);
    if ((mask & kMaskSystemErrors) != 0 && (reply & kReplySystemError) != 0) {
      double system = 0.0;
      if (ReadParameter(kParameterReadCode, -1, kSystemParameter, "SYSTEM", 7, &system)) {
        const uint32_t bits = BitsOf(system);
        StoreResult(command, wait, 1, LowestBitNumber(bits));
        StoreResult(command, wait, 2, bits);
        CompleteCommand(command);
        return;
      }
    } else if ((reply & kReplyAxisErrorSeen) == 0 && MachineState().servoOnRequested.load() != 0) {
      if (ReportAxisError(command, wait, mask)) return;
    }
  }
  (void)ApplyTimeout(command, wait, now, MessageId::WndLabelNotFound);
}

// ---- SPD ----

namespace {

SpindleDefinition* SpindleOf(const IoWaitRecord& wait) {
  const int index = wait.points[0];
  if (index < 0 || index >= kSpindleTableSlots) return nullptr;
  return SpindleTable[index];
}

void MarkSpindle(SpindleDefinition* spindle, bool active, double speed) {
  if (spindle == nullptr) return;
  spindle->turning = active ? 1 : 0;
  spindle->commandedSpeed = speed;
}

void SpindleFailed(CommandRecord* command) { FailTask(command, "SPD non funzionante"); }

// The wait record goes back to the pool and a spindle command takes its place; pending: the
// command waits on the motion-wait list for it, else the task fails.
void RestartSpindle(CommandRecord* command, const IoWaitRecord& wait, SpindleDefinition* spindle,
                    const double (&values)[3]) {
  char name[kWaitLabelChars + 1] = {};
  std::memcpy(name, wait.label, sizeof wait.label);
  ArgumentPool.RecycleArgument(ArgumentList, command->requestArgument);
  command->requestArgument = nullptr;  // the wait record is gone: nothing below reads it

  ArgumentRecord* request = ArgumentPool.NewArgument(ArgumentList);
  if (request == nullptr) {
    MarkSpindle(spindle, false, 0.0);
    SpindleFailed(command);
    return;
  }
  VosDrvCommandRecord header{};
  header.code = kSpindleCommandCode;
  header.id = command->handle;
  header.length = kSpindleCommandBytes;
  std::memcpy(request->data, &header, sizeof header);
  PutName(request->data + kSpindleNameAt, name, sizeof name);
  std::memcpy(request->data + kSpindleValuesAt, values, sizeof values);
  auto* sent = reinterpret_cast<VosDrvCommandRecord*>(request->data);
  SendDriverCommand(sent);
  if (DriverCommandOutcome(*sent) == CommandOutcome::Waiting) {
    MarkSpindle(spindle, true, values[0]);
    command->requestArgument = request;
    command->commandCode = kSpindleCommandWaitCode;
    (void)CommandPool.MoveCommand(command->owner, MotionWaitList, command);
    return;
  }
  ArgumentPool.RecycleArgument(ArgumentList, request);
  MarkSpindle(spindle, false, 0.0);
  SpindleFailed(command);
}

}  // namespace

void RunSpindleWait(CommandRecord* command, IoWaitRecord& wait) {
  SpindleDefinition* spindle = SpindleOf(wait);
  if (wait.code == kSpindleRestartWaitCode) {
    if (spindle == nullptr) return SpindleFailed(command);
    if (spindle->turning != 0) return;
    double values[3];
    std::memcpy(values, spindle->commandValues, sizeof values);
    return RestartSpindle(command, wait, spindle, values);
  }
  double state = 0.0;
  if (!ReadParameter(kSpindleStateCode, command->handle, 0, wait.label, sizeof wait.label,
                     &state)) {
    return;  // refused: the state is unknown, ask again next pass
  }
  const uint32_t bits = BitsOf(state);
  if ((bits & 2) != 0) return RestartSpindle(command, wait, spindle, {0.0, 0.0, 0.0});
  if ((bits & 1) != 0) return;
  MarkSpindle(spindle, false, 0.0);
  CompleteCommand(command);
}

// ---- RFB, WFB ----

namespace {

constexpr uint32_t kDriverBusKinds[] = {10, 11};

int CutBytes(int count, int most) {
  if (count < 0) return 0;
  return count > most ? most : count;
}

bool IsRead(const IoWaitRecord& wait) { return wait.code == WaitCode("RFB "); }

void RunDriverTransfer(CommandRecord* command, IoWaitRecord& wait) {
  const win32::HANDLE handle = DriverDevice().main;
  if (handle == kFreeHandle) return;
  const bool read = IsRead(wait);
  const int bytes = CutBytes(read ? wait.expected[0] : wait.eventOption, kTransferValueBytes);
  uint8_t transfer[kFieldBusTransferBytes] = {};
  const uint32_t node = wait.startTick;
  const uint16_t index = static_cast<uint16_t>(wait.lowLimit);
  const uint16_t subIndex = static_cast<uint16_t>(wait.highLimit);
  const uint16_t length = static_cast<uint16_t>(bytes);
  std::memcpy(transfer + 0, &node, sizeof node);
  transfer[8] = read ? kTransferRead : kTransferWrite;
  std::memcpy(transfer + 9, &index, sizeof index);
  std::memcpy(transfer + 11, &subIndex, sizeof subIndex);
  std::memcpy(transfer + 13, &length, sizeof length);
  if (!read) {
    for (int i = 0; i < bytes; ++i)
      transfer[kTransferDataAt + i] = static_cast<uint8_t>(wait.points[i]);
  }
  // The I/O control's own result is not looked at: only the reply byte tells.
  (void)SetupRequest(handle, static_cast<DriverIoControl>(kFieldBusObjectIoControl), transfer,
                     sizeof transfer, transfer, sizeof transfer);
  if (transfer[8] != (read ? kTransferReadFinished : kTransferWriteFinished)) return;
  if (read) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= static_cast<uint32_t>(transfer[kTransferDataAt + i]) << (8 * i);
    StoreResult(command, wait, 0, value);
  }
  CompleteCommand(command);
}

// ---- the Hilscher message exchange ----

void PutWord(uint8_t (&message)[kHilscherMessageBytes], int word, uint32_t value) {
  std::memcpy(message + 4 * word, &value, sizeof value);
}

int HilscherCount(const IoWaitRecord& wait) { return CutBytes(wait.count, kHilscherDataBytes); }

void BuildHilscherMessage(const IoWaitRecord& wait, uint32_t phase,
                          uint8_t (&message)[kHilscherMessageBytes]) {
  std::memset(message, 0, sizeof message);
  PutWord(message, 1, phase);
  PutWord(message, 2, wait.startTick);
  PutWord(message, 3, static_cast<uint32_t>(wait.lowLimit));
  PutWord(message, 4, static_cast<uint32_t>(wait.highLimit));
  PutWord(message, 5, static_cast<uint32_t>(HilscherCount(wait)));
  if (!IsRead(wait)) {
    for (int i = 0; i < HilscherCount(wait); ++i) {
      message[kHilscherDataAt + i] = static_cast<uint8_t>(wait.points[i]);
    }
  }
}

int Exchange(bool read, uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) {
  HilscherMailbox& mailbox = CurrentHilscherMailbox();
  return read ? mailbox.GetMessage(message, waitMs) : mailbox.PutMessage(message, waitMs);
}

bool IsNotYet(int result) { return result == kHilscherNotYet || result == 0xFFED; }

void HilscherFailed(CommandRecord* command, int result) {
  MachineState().ioWaitBusy = 0;
  FailTask(command, MessageText(MessageId::FieldBusComError) + std::to_string(result) + "\r");
}

// The answer's fields by their types into the results, never beyond the 8 data bytes.
void DecodeHilscherAnswer(CommandRecord* command, const IoWaitRecord& wait,
                          const uint8_t (&message)[kHilscherMessageBytes]) {
  const uint8_t* data = message + kHilscherDataAt;
  int at = 0;
  for (int field = 0; field < PointCount(wait); ++field) {
    const int type = wait.expected[field];
    const int size = type == 1                  ? 1
                     : type == 2                ? 2
                     : (type == 3 || type == 4) ? 4
                     : type == 5                ? 8
                                                : 0;
    if (size == 0 || at + size > kHilscherDataBytes) return;
    double value = 0.0;
    if (type == 1) {
      value = data[at];
    } else if (type == 2) {
      value = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    } else if (type == 3) {
      uint32_t v = 0;
      std::memcpy(&v, data + at, sizeof v);
      value = v;
    } else if (type == 4) {
      float v = 0;
      std::memcpy(&v, data + at, sizeof v);
      value = v;
    } else {
      std::memcpy(&value, data + at, sizeof value);
    }
    StoreResult(command, wait, field, value);
    at += size;
  }
}

// The request, sent with ExecutiveLock released for its wait of up to 2500 ms. The record
// counts only when the same command with the same handle and wait record is still on the
// list afterwards.
void SendHilscherRequest(CommandRecord* command, IoWaitRecord& wait) {
  uint8_t message[kHilscherMessageBytes];
  BuildHilscherMessage(wait, 1, message);
  const bool read = IsRead(wait);
  CommandList* const list = command->owner;
  const int16_t handle = command->handle;
  const ArgumentRecord* argument = command->requestArgument;
  MachineState().ioWaitBusy = 1;  // no other exchange starts meanwhile

  win32::CriticalSection& lock = ExecutiveLock();
  lock.Leave();
  const int result = Exchange(read, message, kHilscherRequestWaitMs);
  lock.Enter();

  if (command->owner != list || command->handle != handle || command->requestArgument != argument) {
    MachineState().ioWaitBusy = 0;  // its task is gone: the exchange is given up
    return;
  }
  if (result != 0) return HilscherFailed(command, result);
  wait.exchangeState = 1;
}

void RunHilscherExchange(CommandRecord* command, IoWaitRecord& wait) {
  HilscherMailbox& mailbox = CurrentHilscherMailbox();
  if (wait.exchangeState == 0) {
    if (MachineState().ioWaitBusy.load() != 0) return;
    uint16_t states[2] = {};
    if (mailbox.MailboxState(states) == 0 && states[0] == 1) return;
    SendHilscherRequest(command, wait);
    return;
  }
  uint8_t message[kHilscherMessageBytes];
  BuildHilscherMessage(wait, 0, message);
  const int result = Exchange(IsRead(wait), message, 0);
  if (IsNotYet(result)) return;
  if (result != 0) return HilscherFailed(command, result);
  MachineState().ioWaitBusy = 0;
  wait.exchangeState = 0;
  if (IsRead(wait)) DecodeHilscherAnswer(command, wait, message);
  CompleteCommand(command);
}

}  // namespace

void RunFieldBusTransfer(CommandRecord* command, IoWaitRecord& wait) {
  for (uint32_t kind : kDriverBusKinds) {
    if (wait.endTick == kind) return RunDriverTransfer(command, wait);
  }
  if (CurrentHilscherMailbox().IsOpen()) RunHilscherExchange(command, wait);
}

}  // namespace io_wait

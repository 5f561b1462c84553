/*
 * Turns the arguments of a field-bus read or write into one Transfer and hands it to the road its
 * type selects. Module types are answered inside the call, through the module's SDO entry. Mailbox
 * types first make a driver request; except for two special indexes of type 11, they are then
 * queued like the remaining types, and the task is parked until the I/O wait thread completes the
 * transfer. A result of 0 from a queued transfer therefore means accepted, not finished.
 */
#include "server/language/fieldbus_instructions.h"

#include <cmath>
#include <cstring>
#include <string>

#include "server/config/instruction_table.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/language/communication_arguments.h"
#include "server/language/motion_request.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"

using communication::ReadRef;
using communication::Store;
using communication::VariableRef;

namespace {

const uint32_t kWrite = PackInstructionCode("WFB");
const uint32_t kRead = PackInstructionCode("RFB");

constexpr int16_t kBad = ResultCode(InstructionResult::BadArgument);
constexpr int kMostValues = 16;
constexpr int kMostDataBytes = 32;
constexpr int32_t kCanOpenObject = 129;
constexpr int32_t kDriveCommand = 130;
constexpr int32_t kControllerObject = 528;
constexpr int32_t kEtherCatMailbox = 10;
constexpr int32_t kEtherCatMailboxSpecial = 11;
constexpr int32_t kDriveCommandWriteIndex = 0x2013;
constexpr int32_t kDriveCommandReadIndex = 0x2012;
constexpr uint32_t kNoValueBit = 0x40000000u;  // bit 0x40 of the command word's top byte
constexpr uint8_t kMailboxWrite = 1;
constexpr uint8_t kMailboxRead = 2;
constexpr int32_t kIoWaitKind = 5;

// The arrays run in parallel: sizes[i] belongs to values[i] in a write and to variables[i] in a
// read. Without a type prefix, type stays 0 and the transfer takes the queued road.
struct Transfer {
  int32_t type = 0;
  int32_t node = 0;
  int32_t index = 0;
  int32_t subindex = 0;
  std::string commandText;  // type 130
  int count = 0;
  int16_t sizes[kMostValues] = {};
  uint32_t values[kMostValues] = {};        // WFB
  VariableRef variables[kMostValues] = {};  // RFB
};

bool IsEtherCat(int32_t type) {
  return type == kEtherCatMailbox || type == kEtherCatMailboxSpecial;
}

// A number read as a whole 32-bit pattern (-1 gives 0xFFFFFFFF, 2.5 gives 2).
bool WholeValue(InstructionArgument& a, const CommandRecord& command, uint32_t* out) {
  double v = 0.0;
  // The 9.2e18 bound keeps the truncated double inside int64_t, where the conversion is defined;
  // only the low 32 bits then survive, so 4294967297 gives 1.
  if (!ArgumentValue(a, &command, v) || !std::isfinite(v) || std::fabs(v) >= 9.2e18) return false;
  *out = static_cast<uint32_t>(static_cast<int64_t>(std::trunc(v)));
  return true;
}

bool Int32(InstructionArgument& a, const CommandRecord& command, int32_t* out) {
  int64_t v = 0;
  if (!communication::ReadInt(a, command, INT32_MIN, INT32_MAX, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Bytes a value of a size code takes: in a mailbox (EtherCAT) or in a queued request.
int SizeOf(int16_t size, bool etherCat) {
  // Codes 3 and 4 both take four bytes. Code 5 adds no bytes to a mailbox, and a code outside the
  // list also counts as 0.
  switch (size) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
    case 4:
      return 4;
    case 5:
      return etherCat ? 0 : 8;
    default:
      return 0;
  }
}

// The values packed little-endian; false past 32 bytes.
bool Pack(const Transfer& t, uint8_t (&bytes)[kMostDataBytes], int* length) {
  const bool etherCat = IsEtherCat(t.type);
  int at = 0;
  for (int i = 0; i < t.count; ++i) {
    const int n = SizeOf(t.sizes[i], etherCat);
    // Checked before the copy, so bytes is never overrun. Four queued values of size 5 fill the 32
    // bytes exactly; a fifth would make 40 and fails the whole transfer.
    if (at + n > kMostDataBytes) return false;
    uint8_t raw[8] = {};
    // Outside the mailbox types, codes 4 and 5 carry floating-point bytes, so the whole number is
    // converted first: 3 with code 4 becomes the bits 0x40400000. A mailbox gets the integer
    // pattern instead.
    if (!etherCat && t.sizes[i] == 4) {
      const float f = static_cast<float>(t.values[i]);
      std::memcpy(raw, &f, sizeof f);
    } else if (!etherCat && t.sizes[i] == 5) {
      const double d = static_cast<double>(t.values[i]);
      std::memcpy(raw, &d, sizeof d);
    } else {
      // Shifting fixes the byte order whatever the host's, and the copy below keeps the first n
      // bytes: 0x12345678 with code 2 gives 78 56.
      for (int b = 0; b < 4; ++b) raw[b] = static_cast<uint8_t>(t.values[i] >> (8 * b));
    }
    std::memcpy(bytes + at, raw, static_cast<size_t>(n));
    at += n;
  }
  *length = at;
  return true;
}

// [type ':'] node, index, subindex (type 130: node, text ':'), then size code and value
// (WFB) or variable (RFB) alternately, up to the first size code outside 1..5 or the first
// argument that does not evaluate. false: -105.
bool ReadTransfer(CommandRecord& command, bool read, Transfer* t) {
  InstructionArgument args[kMostArguments];
  const int count = ReadArguments(command, args, kMostArguments);
  int i = 0;
  // A colon after the first argument is what marks it as the type; otherwise that argument is
  // already the node.
  if (count > 0 && args[0].separator == ':') {
    if (!Int32(args[0], command, &t->type)) return false;
    i = 1;
  }
  if (i >= count || !Int32(args[i++], command, &t->node)) return false;
  // Type 130 has two forms. Only a non-numeric argument followed by a colon selects the text form;
  // otherwise index and subindex are read as for the other types and commandText stays empty,
  // which Write and Read test later.
  const bool text = t->type == kDriveCommand && i < count && args[i].separator == ':' &&
                    args[i].kind == static_cast<int16_t>(ArgumentKind::Other);
  if (text) {
    t->commandText = args[i++].compactText;
    for (; i < count; ++i) {
      if (t->count == kMostValues) return false;
      if (read) {
        // A variable that cannot be resolved rejects the whole read, while in a write a value that
        // does not evaluate merely ends the list.
        if (!ReadRef(&args[i], command, &t->variables[t->count]) || !t->variables[t->count].given) {
          return false;
        }
      } else if (!WholeValue(args[i], command, &t->values[t->count])) {
        break;
      }
      // The text form has no size codes among its arguments, so each entry gets code 3, four
      // bytes.
      t->sizes[t->count++] = 3;
    }
    return t->count > 0;
  }
  if (i + 1 >= count || !Int32(args[i], command, &t->index) ||
      !Int32(args[i + 1], command, &t->subindex)) {
    return false;
  }
  // Steps over size and value pairs; a last size code without a partner is ignored. With type,
  // node, index, subindex, 2, 100, 3, 7 the loop stores two entries, of sizes 2 and 3.
  for (i += 2; i + 1 < count; i += 2) {
    int64_t size = 0;
    if (!communication::ReadInt(args[i], command, 1, 5, &size)) break;
    // A seventeenth valid size code fails the instruction instead of cutting the list short.
    if (t->count == kMostValues) return false;
    if (read) {
      if (!ReadRef(&args[i + 1], command, &t->variables[t->count]) ||
          !t->variables[t->count].given) {
        return false;
      }
    } else if (!WholeValue(args[i + 1], command, &t->values[t->count])) {
      break;
    }
    t->sizes[t->count++] = static_cast<int16_t>(size);
  }
  // At least one entry is required because Write and Read use element 0 without checking count.
  return t->count > 0;
}

// The command word of a drive command text: its first two characters, an index after '['
// at the fourth into the upper 16 bits, or a value after '='; no value sets kNoValueBit.
uint32_t DriveCommandWord(const std::string& text, uint32_t* value) {
  // For example, "XYZ[5]" gives 0x5958 from X and Y, 0x00050000 from the index and the no-value
  // bit, together 0x40055958. "XYZ=7" gives 0x5958 with the value 7.
  uint32_t word = 0;
  for (size_t i = 0; i < 2 && i < text.size(); ++i) {
    word |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  }
  bool hasValue = false;
  *value = 0;
  if (text.size() > 3 && text[3] == '[') {
    uint32_t index = 0;
    for (size_t i = 4; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Masking at each digit keeps the index within the upper half of the word, so a long number
      // wraps: 65537 becomes 1.
      index = (index * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    }
    word |= index << 16;
  } else if (text.size() > 3 && text[3] == '=') {
    const std::string number = text.substr(4);
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // strtod leaves end at the start when it finds no number; the word then keeps its no-value
    // mark and the value stays 0.
    if (end != number.c_str() && std::isfinite(v)) {
      *value = static_cast<uint32_t>(static_cast<int64_t>(std::trunc(v)));
      hasValue = true;
    }
  }
  if (!hasValue) word |= kNoValueBit;
  return word;
}

// The module bus of a type, or null: CANopen for 129 and 130, controller for 528.
const DriveModuleApi* ModuleOf(int32_t type) {
  const DriveBus bus = type == kControllerObject ? DriveBus::Controller : DriveBus::CanOpenDS;
  const DriveBusState& state = DriveBusOf(bus);
  // The api pointer refers to the bus state itself, so it is only handed out while the bus is
  // open. Callers take null as nothing to do and return 0.
  return state.opened ? &state.api : nullptr;
}

// The driver's EtherCAT master answers the mailbox transfers; without one (no EtherCAT mode,
// the sample machine's) a queued transfer would wait for ever.
bool EtherCatMasterRuns() { return Settings().EtherCAT != 0; }

bool DriverOpen() {
  const win32::HANDLE h = DriverDevice().main;
  return h != kNoHandle && h != kFreeHandle;
}

// The mailbox request to the driver; the answer comes back in the same buffer.
void SendMailbox(const Transfer& t, uint8_t direction, const uint8_t* data, int length,
                 uint8_t (&transfer)[kFieldBusTransferBytes]) {
  // Zeroing first leaves the bytes that no field covers at 0. The fields are copied with memcpy
  // because those from offset 9 on are unaligned. Index and subindex are cut to 16 bits, so index
  // -10 travels as 0xFFF6.
  std::memset(transfer, 0, sizeof transfer);
  std::memcpy(transfer + 0, &t.node, sizeof t.node);
  transfer[8] = direction;
  const auto index = static_cast<uint16_t>(t.index);
  const auto subindex = static_cast<uint16_t>(t.subindex);
  const auto size = static_cast<uint16_t>(t.sizes[0]);
  std::memcpy(transfer + 9, &index, sizeof index);
  std::memcpy(transfer + 11, &subindex, sizeof subindex);
  std::memcpy(transfer + 13, &size, sizeof size);
  if (data != nullptr) std::memcpy(transfer + kTransferDataAt, data, static_cast<size_t>(length));
  (void)SetupRequest(DriverDevice().main, static_cast<DriverIoControl>(kFieldBusObjectIoControl),
                     transfer, sizeof transfer, transfer, sizeof transfer);
}

// Queues the request to the I/O wait thread as RunFieldBusTransfer reads it.
int16_t QueueToIoWait(CommandRecord& command, const Transfer& t, bool read, const uint8_t* data,
                      int length) {
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  // Without a record the task is not parked, and the instruction fails at once.
  if (record == nullptr) return kBad;
  std::memset(record->data, 0, sizeof record->data);
  auto& wait = *reinterpret_cast<IoWaitRecord*>(record->data);
  record->length = sizeof wait;
  wait.code = WaitCode(read ? "RFB " : "WFB ");
  // The wait record's general fields are reused here: the limits carry index and subindex, the
  // ticks carry node and type. The thread that completes the transfer must read them the same way.
  wait.lowLimit = t.index;
  wait.highLimit = t.subindex;
  wait.startTick = static_cast<uint32_t>(t.node);
  wait.endTick = static_cast<uint32_t>(t.type);
  if (read) {
    // In a read, count is the number of variables; in a write it is the number of packed bytes.
    // Two values of size 2 written give a count of 4, with both sizes in expected.
    wait.count = static_cast<int16_t>(t.count);
    for (int i = 0; i < t.count; ++i) {
      wait.expected[i] = t.sizes[i];
      // The variables are noted by index and letter because the Transfer lives on the caller's
      // stack and is gone when the answer arrives.
      wait.resultVariables[i] = static_cast<int16_t>(t.variables[i].index);
      wait.resultKinds[i] = t.variables[i].letter;
    }
  } else {
    wait.count = static_cast<int16_t>(length);
    wait.eventOption = static_cast<int16_t>(length);
    for (int i = 0; i < length; ++i) wait.points[i] = data[i];
    for (int i = 0; i < t.count; ++i) wait.expected[i] = t.sizes[i];
  }
  // The record is parked before the event is set, so the thread it wakes can find the request.
  motion_family::ParkWithRecord(command, record, IoWaitList, kIoWaitKind);
  WorkerEvent(WorkerId::IoWait).Set();
  return 0;
}

int16_t Write(CommandRecord& command, const Transfer& t) {
  uint8_t data[kMostDataBytes] = {};
  int length = 0;
  // Packing comes before the choice of road, so the 32-byte limit holds for module types too,
  // although their entry gets the unpacked value.
  if (!Pack(t, data, &length)) return kBad;
  if (t.type == kCanOpenObject || t.type == kDriveCommand || t.type == kControllerObject) {
    const DriveModuleApi* api = ModuleOf(t.type);
    if (api == nullptr || api->WriteSDO == nullptr) return 0;  // not loaded: nothing sent
    const auto entry = reinterpret_cast<WriteSdoEntry>(api->WriteSDO);
    int answer = 0;
    if (t.type == kDriveCommand && !t.commandText.empty()) {
      uint32_t value = 0;
      const uint32_t word = DriveCommandWord(t.commandText, &value);
      answer = entry(t.node, kDriveCommandWriteIndex, 0, static_cast<int32_t>(word), value);
    } else {
      answer = entry(t.node, t.index, t.subindex, t.sizes[0], t.values[0]);
    }
    return answer == 0 ? 0 : kBad;
  }
  if (IsEtherCat(t.type)) {
    if (DriverOpen()) {
      uint8_t transfer[kFieldBusTransferBytes];
      SendMailbox(t, kMailboxWrite, data, length, transfer);
    }
    // These two indexes of type 11 end with the driver request; they are not queued and need no
    // running master.
    if (t.type == kEtherCatMailboxSpecial && (t.index == -10 || t.index == -11)) return 0;
    if (!EtherCatMasterRuns()) return kBad;
  }
  return QueueToIoWait(command, t, false, data, length);
}

int16_t Read(CommandRecord& command, const Transfer& t) {
  if (t.type == kCanOpenObject || t.type == kDriveCommand || t.type == kControllerObject) {
    const DriveModuleApi* api = ModuleOf(t.type);
    if (api == nullptr || api->ReadSDO == nullptr) return 0;
    const auto entry = reinterpret_cast<ReadSdoEntry>(api->ReadSDO);
    // Both words start at 0, so an entry that fills only the first leaves a defined second word.
    uint32_t answer[2] = {};
    int result = 0;
    if (t.type == kDriveCommand && !t.commandText.empty()) {
      uint32_t value = 0;
      const uint32_t word = DriveCommandWord(t.commandText, &value);
      result = entry(t.node, kDriveCommandReadIndex, 0, static_cast<int32_t>(word), answer);
    } else {
      result = entry(t.node, t.index, t.subindex, t.sizes[0], answer);
    }
    if (result != 0) return kBad;  // the variables stay
    int16_t stored = Store(command, t.variables[0], answer[0]);
    // The second word is stored only for type 130, when a second variable was given and the first
    // store succeeded.
    if (stored == 0 && t.type == kDriveCommand && t.count > 1) {
      stored = Store(command, t.variables[1], answer[1]);
    }
    return stored;
  }
  if (IsEtherCat(t.type)) {
    // Cleared here as well as in SendMailbox, because the special indexes below read the buffer
    // even when no request was made.
    uint8_t transfer[kFieldBusTransferBytes] = {};
    if (DriverOpen()) SendMailbox(t, kMailboxRead, nullptr, 0, transfer);
    if (t.type == kEtherCatMailboxSpecial && (t.index == -10 || t.index == -11)) {
      const int n = std::min<int>(std::max<int>(t.sizes[0], 0), 4);
      uint32_t raw = 0;
      // The answer is assembled low byte first: with size 2, the bytes 34 12 give 0x1234.
      for (int i = 0; i < n; ++i) {
        raw |= static_cast<uint32_t>(transfer[kTransferDataAt + i]) << (8 * i);
      }
      return Store(command, t.variables[0], static_cast<int32_t>(raw));
    }
    if (!EtherCatMasterRuns()) return kBad;
    return QueueToIoWait(command, t, true, nullptr, 0);
  }
  // A read of the remaining types needs this module open; otherwise it fails here and the task is
  // not parked.
  if (Settings().ModuloFieldBusHilscher != kModuleOpen) return kBad;
  return QueueToIoWait(command, t, true, nullptr, 0);
}

}  // namespace

bool IsFieldBusInstruction(uint32_t code) { return code == kWrite || code == kRead; }

int16_t ExecFieldBusInstruction(CommandRecord& command) {
  const bool read = command.instruction->code == kRead;
  Transfer t;
  // The whole argument list is parsed before anything is sent, so a malformed instruction reaches
  // neither a module, the driver nor the queue.
  if (!ReadTransfer(command, read, &t)) return kBad;
  return read ? Read(command, t) : Write(command, t);
}

/*
 * Carries out the instructions that open, close, flush, query and use TCP and serial channels.
 * ExecCommunicationInstruction passes service and field bus codes on, reads the arguments of the
 * rest and picks a handler. Bad arguments come back as the return code, whereas a channel that is
 * busy, closed or fails to open is reported in the task's own result variable. Sends, receives and
 * the TCP connect finish in QueueTransfer, which moves the command to the transmit thread's list;
 * a handler must not touch the command after that.
 */
#include "server/language/channel_instructions.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/executive/transmit_threads.h"
#include "server/language/communication_arguments.h"
#include "server/language/fieldbus_instructions.h"
#include "server/language/instruction_arguments.h"
#include "server/language/service_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/remote/remote_channels.h"
#include "server/remote/tcp_channel.h"

using communication::PlainLocalIndex;
using communication::Store;
using communication::VariableRef;

namespace {

const uint32_t kListen = PackInstructionCode("LSO");
const uint32_t kConnect = PackInstructionCode("CSO");
const uint32_t kDisconnect = PackInstructionCode("DSO");
const uint32_t kState = PackInstructionCode("GSO");
const uint32_t kFlushTcp = PackInstructionCode("FSO");
const uint32_t kSendTcp = PackInstructionCode("TSO");
const uint32_t kReceiveTcp = PackInstructionCode("RSO");
const uint32_t kOpenSerial = PackInstructionCode("OSL");
const uint32_t kCloseSerial = PackInstructionCode("CSL");
const uint32_t kFlushSerial = PackInstructionCode("FSL");
const uint32_t kSendSerial = PackInstructionCode("TXL");
const uint32_t kReceiveSerial = PackInstructionCode("RXL");

constexpr int16_t kBad = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);
// This and kPortFailed are values for the result variable, not return codes: the instruction
// itself still ends with whatever Store returns.
constexpr int16_t kOpenFailed = 1;
constexpr int16_t kPortFailed = 2;
constexpr double kCountWaiting = -1.0;  // RXL's time-out that asks for the bytes waiting
// 2147483 s are 2147483000 ms, just below the limit of 2147483647.
constexpr double kLongestTimeOutSeconds = 2147483.0;  // its milliseconds fit 31 bits
constexpr int16_t kSettingsSeverity = 0;

struct Arguments {
  InstructionArgument at[kMostArguments];
  int count = 0;
};

// false when the argument is given and is not a variable.
bool ReadRef(const Arguments& args, int i, const CommandRecord& command, VariableRef* ref) {
  // A position past the last argument is passed as null, which counts as not given, so optional
  // variables need no count check in the handlers.
  return communication::ReadRef(i < args.count ? &args.at[i] : nullptr, command, ref);
}

bool ReadInt(Arguments& args, int i, const CommandRecord& command, int64_t low, int64_t high,
             int64_t* out) {
  return i < args.count && communication::ReadInt(args.at[i], command, low, high, out);
}

// The optional number at i: fallback when not given.
bool ReadOptionalInt(Arguments& args, int i, const CommandRecord& command, int64_t low,
                     int64_t high, int64_t fallback, int64_t* out) {
  // Just a position past the last argument takes the fallback; an argument that is there goes
  // through the full range check.
  if (i >= args.count) {
    *out = fallback;
    return true;
  }
  return ReadInt(args, i, command, low, high, out);
}

int32_t ReadChannel(Arguments& args, const CommandRecord& command) {
  int64_t channel = 0;
  // Channel numbers start at 1, which leaves 0 free to mean a missing or bad channel.
  return ReadInt(args, 0, command, 1, kChannelSlotCount, &channel) ? static_cast<int32_t>(channel)
                                                                   : 0;
}

// The data range of a send or receive, arguments 1 and 2.
struct DataRange {
  char letter = 0;
  int16_t first = 0;
  int16_t last = 0;
};

// 0, or -117 / -8888 for locals that the context cannot hold, or -105.
int16_t ReadDataRange(const Arguments& args, const CommandRecord& command, DataRange* range) {
  // Locals are checked before the kinds, so L50 in a context with 20 locals gets kLocalsExceeded
  // and not the general kBad. The caller must have made sure that arguments 1 and 2 exist.
  for (int i = 1; i <= 2; ++i) {
    const int32_t local = PlainLocalIndex(args.at[i]);
    if (local == 0) continue;
    const ExecutionContext* context = command.programContext;
    if (context == nullptr) return kNoContext;
    if (local > context->localCount) return kLocalsExceeded;
  }
  const InstructionArgument& first = args.at[1];
  const InstructionArgument& last = args.at[2];
  const auto variable = static_cast<int16_t>(ArgumentKind::Variable);
  // Both ends need the same letter and an ascending order; equal indexes make a range of one
  // variable.
  if (first.kind != variable || last.kind != variable ||
      first.variableLetter != last.variableLetter || first.index > last.index) {
    return kBad;
  }
  range->letter = first.variableLetter;
  range->first = first.index;
  range->last = last.index;
  return 0;
}

uint32_t Now() { return win32::CurrentClock().TickCount(); }

// Hands the command to the transmit thread with its record; a window of ms when not 0.
int16_t QueueTransfer(CommandRecord& command, TransmitCode code, const TransferRecord& record,
                      int64_t windowMs) {
  // WriteTransferRecord comes next, so the argument that is to hold the record is made first. One
  // left by an earlier instruction is used again.
  if (command.resultArgument == nullptr) {
    command.resultArgument = ArgumentPool.NewArgument(ArgumentList);
    if (command.resultArgument == nullptr) return kBad;
  }
  (void)WriteTransferRecord(command, record);
  if (windowMs != 0) {
    if (command.requestArgument == nullptr) {
      command.requestArgument = ArgumentPool.NewArgument(ArgumentList);
      if (command.requestArgument == nullptr) return kBad;
    }
    const uint32_t now = Now();
    command.requestArgument->startTick = now;
    // Unsigned arithmetic wraps as the tick count does: from tick 4294967000 a window of 1000 ms
    // ends at 704. A negative window ends before its start, so -500 at tick 10000 gives 9500.
    command.requestArgument->endTick = now + static_cast<uint32_t>(windowMs);
  } else if (command.requestArgument != nullptr) {
    (void)ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
    // A transfer without a window must not inherit the one of an earlier instruction, so the old
    // argument is given back.
    command.requestArgument = nullptr;
  }
  command.commandCode = static_cast<int32_t>(code);
  // Noted before the move, while owner still names the list that the command is leaving.
  command.returnList = command.owner;
  (void)CommandPool.MoveCommand(command.owner, TransmitList, &command);
  // Signalled last, so the thread wakes to a command that is complete and already in its list.
  SignalTransmitThread();
  return 0;
}

TransferRecord NewRecord(int32_t channel, const VariableRef& result) {
  TransferRecord record{};
  record.channel = channel;
  // The variable goes along as letter and index. A pointer into the argument array would not do,
  // since that array ends with ExecCommunicationInstruction while the transfer is still queued.
  record.errorKind = result.letter;
  record.errorVariable = result.index;
  return record;
}

// The ring size argument at i: 0..2048, 1024 when not given.
bool ReadRingSize(Arguments& args, int i, const CommandRecord& command, int* bytes) {
  int64_t size = 0;
  if (!ReadOptionalInt(args, i, command, 0, kLargestChannelRingBytes, kDefaultChannelRingBytes,
                       &size)) {
    return false;
  }
  *bytes = static_cast<int>(size);
  return true;
}

// LSO channel, port, [result], [ring size]
int16_t Listen(CommandRecord& command, Arguments& args) {
  int64_t port = 0;
  VariableRef result;
  int ring = 0;
  const int32_t channel = ReadChannel(args, command);
  if (args.count < 2 || channel == 0 || !ReadInt(args, 1, command, 0, 65535, &port) ||
      !ReadRef(args, 2, command, &result) || !ReadRingSize(args, 3, command, &ring)) {
    return kBad;
  }
  // A channel that is already open is left as it is, and the result variable gets 1.
  if (TcpChannel(channel) != nullptr) return Store(command, result, kOpenFailed);
  TcpServerSettings settings;
  std::string why;
  if (!ReadTcpServerSettings(&settings, &why)) {
    // The reason goes to the event log, as the result variable can hold just the 1.
    LogEvent(why, kSettingsSeverity);
    return Store(command, result, kOpenFailed);
  }
  const bool opened = OpenTcpServerChannel(channel, static_cast<uint16_t>(port), ring, settings);
  return Store(command, result, opened ? 0 : kOpenFailed);
}

// CSO channel, port, result, a, b, c, d, [ring size]
int16_t Connect(CommandRecord& command, Arguments& args) {
  if (args.count < 3) return 0;
  VariableRef result;
  int64_t port = 0;
  int ring = 0;
  uint32_t host = 0;
  const int32_t channel = ReadChannel(args, command);
  // Any 32-bit number is accepted as the port here; the low 16 bits are used below, so 65616 means
  // port 80.
  if (channel == 0 || !ReadInt(args, 1, command, INT32_MIN, INT32_MAX, &port) ||
      !ReadRef(args, 2, command, &result) || !ReadRingSize(args, 7, command, &ring)) {
    return kBad;
  }
  for (int i = 3; i <= 6; ++i) {
    int64_t part = 0;
    if (!ReadOptionalInt(args, i, command, 0, 255, 0, &part)) return kBad;
    // The first part ends up in the highest byte: 1, 2, 3 and 4 give 0x01020304. A part left out
    // counts as 0.
    host = (host << 8) | static_cast<uint32_t>(part);
  }
  if (TcpChannel(channel) != nullptr) return Store(command, result, kOpenFailed);
  const win32::Ipv4Endpoint to{host, static_cast<uint16_t>(port & 0xFFFF)};
  if (!OpenTcpClientChannel(channel, to, ring)) return Store(command, result, kOpenFailed);
  // Stored before queueing, because the command belongs to the transmit list afterwards. A store
  // that fails ends the instruction with the channel open and nothing queued.
  const int16_t stored = Store(command, result, 0);
  if (stored != 0) return stored;
  return QueueTransfer(command, TransmitCode::TcpConnectionWait, NewRecord(channel, result), 0);
}

// DSO, FSO, CSL, FSL channel: exactly one argument.
int16_t CloseOrFlush(CommandRecord& command, Arguments& args, bool serial, bool close) {
  const int32_t channel = ReadChannel(args, command);
  if (args.count != 1 || channel == 0) return kBad;
  if (close) {
    if (serial) {
      DeleteSerialChannel(channel);
    } else {
      DeleteTcpChannel(channel);
    }
    return 0;
  }
  // Both casts go to the common base, since the two branches of ?: need one type.
  AutomationChannel* target = serial ? static_cast<AutomationChannel*>(SerialChannel(channel))
                                     : static_cast<AutomationChannel*>(TcpChannel(channel));
  // Flushing a channel that is not open does nothing and still gives 0.
  if (target != nullptr) FlushChannel(*target);
  return 0;
}

// OSL channel, handshake, result, [baud], [parity], [data bits], [stop bits], [ring], [flag]
int16_t OpenSerial(CommandRecord& command, Arguments& args) {
  VariableRef result;
  int64_t handshake = 0;
  int64_t baud = 0;
  int64_t parity = 0;
  int64_t dataBits = 0;
  int64_t stopBits = 0;
  int64_t flag = 0;
  int ring = 0;
  const int32_t channel = ReadChannel(args, command);
  // The ranges do more than reject bad input: parity is used as an index into kParityText below
  // and has to stay within 0 to 2.
  if (args.count < 3 || channel == 0 || !ReadInt(args, 1, command, 0, 3, &handshake) ||
      !ReadRef(args, 2, command, &result) ||
      !ReadOptionalInt(args, 3, command, 1, 1000000, 9600, &baud) ||
      !ReadOptionalInt(args, 4, command, 0, 2, 0, &parity) ||
      !ReadOptionalInt(args, 5, command, 0, 16, 8, &dataBits) ||
      !ReadOptionalInt(args, 6, command, 0, 3, 1, &stopBits) ||
      !ReadRingSize(args, 7, command, &ring) ||
      !ReadOptionalInt(args, 8, command, 0, 1, 0, &flag)) {
    return kBad;
  }
  if (SerialChannel(channel) != nullptr) return Store(command, result, kOpenFailed);
  static constexpr const char* kParityText[] = {",n,", ",o,", ",e,"};
  // The channel number is also the port number: channel 3 with the defaults gives
  // "COM3,9600,n,8,1".
  const std::string settings = "COM" + std::to_string(channel) + "," + std::to_string(baud) +
                               kParityText[parity] + std::to_string(dataBits) + "," +
                               std::to_string(stopBits);
  auto port = NewSerialChannel();
  port->number = channel;
  // Open reports failure with 0. The port is installed only after a success; otherwise it is
  // destroyed on return and the channel stays free.
  if (port->Open(settings.c_str(), ring, static_cast<int>(handshake), static_cast<int>(flag)) ==
      0) {
    return Store(command, result, kPortFailed);
  }
  (void)InstallSerialChannel(channel, std::move(port));
  return Store(command, result, 0);
}

// RXL with time-out -1 and a count variable: the bytes waiting, nothing queued.
int16_t CountWaiting(CommandRecord& command, const CSerialPort& port, const VariableRef& count) {
  return Store(command, count, static_cast<double>(port.receiveRing.Size()));
}

// GSO channel, result
int16_t ReadState(CommandRecord& command, Arguments& args) {
  VariableRef result;
  const int32_t channel = ReadChannel(args, command);
  // ReadRef also accepts a missing variable, so given is tested separately: a state query needs
  // somewhere to put its answer.
  if (channel == 0 || !ReadRef(args, 1, command, &result) || !result.given) return kBad;
  const CTcpChannel* tcp = TcpChannel(channel);
  // A channel that does not exist reads as state 0.
  return Store(command, result, tcp != nullptr ? tcp->state : 0);
}

// TSO / RSO (and the serial TXL / RXL): channel, first, last, [result], then [count] for a
// send, [time-out s], [count] for a receive.
int16_t Transfer(CommandRecord& command, Arguments& args, bool serial, bool receive) {
  if (args.count < 3) return kBad;
  const int32_t channel = ReadChannel(args, command);
  if (channel == 0) return kBad;
  DataRange range;
  if (const int16_t checked = ReadDataRange(args, command, &range); checked != 0) return checked;
  VariableRef result;
  VariableRef count;
  double timeOut = 0.0;
  // A receive has its time-out at position 4, which moves the count variable one place on.
  const int countAt = receive ? 5 : 4;
  if (countAt < args.count) {
    const int32_t local = PlainLocalIndex(args.at[countAt]);
    const ExecutionContext* context = command.programContext;
    // Tested ahead of ReadRef, which would refuse such a local with the less exact kBad.
    if (local > 0 && context != nullptr && local > context->localCount) return kLocalsExceeded;
  }
  if (!ReadRef(args, 3, command, &result) || !ReadRef(args, countAt, command, &count)) {
    return kBad;
  }
  if (receive && args.count > 4 &&
      (!ArgumentValue(args.at[4], &command, timeOut) || !std::isfinite(timeOut) ||
       std::fabs(timeOut) > kLongestTimeOutSeconds)) {
    return kBad;
  }
  AutomationChannel* target = serial ? static_cast<AutomationChannel*>(SerialChannel(channel))
                                     : static_cast<AutomationChannel*>(TcpChannel(channel));
  // Needs -1 exactly and a count variable. Without the variable, -1 goes on as an ordinary window
  // of -1000 ms.
  if (serial && receive && timeOut == kCountWaiting && count.given && count.index > 0 &&
      target != nullptr) {
    return CountWaiting(command, static_cast<const CSerialPort&>(*target), count);
  }
  if (target == nullptr) {
    int16_t stored = Store(command, result, kOpenFailed);
    // On a closed TCP channel the count is set to 0 along with the result of 1; a serial transfer
    // leaves its count variable as it was.
    if (!serial && stored == 0) stored = Store(command, count, 0.0);
    return stored;
  }
  // The result starts at 0 while the command is still here, and a variable that cannot be written
  // stops the transfer before it is queued.
  if (const int16_t stored = Store(command, result, 0); stored != 0) return stored;
  TransferRecord record = NewRecord(channel, result);
  record.dataKind = range.letter;
  // ReadDataRange has made sure that both ends share one letter.
  record.lastDataKind = range.letter;
  record.firstData = range.first;
  record.lastData = range.last;
  record.resultKind = count.letter;
  record.resultVariable = static_cast<int16_t>(count.index);
  // Reset before queueing, since the transmit thread may use the channel as soon as it is
  // signalled.
  target->endReadMark = 0;
  const TransmitCode code = serial
                                ? (receive ? TransmitCode::SerialRead : TransmitCode::SerialWrite)
                                : (receive ? TransmitCode::TcpRead : TransmitCode::TcpWrite);
  // Fractions of a millisecond are cut off: 2.5 s give 2500 and 0.0015 s give 1. A send keeps
  // timeOut at 0 and so gets no window.
  const auto windowMs = static_cast<int64_t>(std::trunc(timeOut * 1000.0));
  return QueueTransfer(command, code, record, windowMs);
}

}  // namespace

namespace communication {

// Works on the text alone, so it also recognises locals that the context cannot hold. "L12" gives
// 12; "L1+1", a bare "L" and "L0" give 0, which callers take as not a plain local.
int32_t PlainLocalIndex(const InstructionArgument& a) {
  const char* t = a.compactText;
  if (t[0] != 'L' && t[0] != 'l') return 0;
  int64_t index = 0;
  for (const char* p = t + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Stops at INT32_MAX after each digit, so a long row of digits neither overflows nor wraps to
    // a small index.
    index = std::min<int64_t>(index * 10 + (*p - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(index);
}

bool ReadRef(const InstructionArgument* a, const CommandRecord& command, VariableRef* ref) {
  *ref = {};
  // Absent or empty is no error: the reference stays not given, and Store later skips it.
  if (IsEmpty(a)) return true;
  ref->argument = a;
  if (IsVariable(*a)) {
    ref->given = true;
    ref->letter = a->variableLetter;
    ref->index = a->index;
    return true;
  }
  const int32_t local = PlainLocalIndex(*a);
  // Without a context a plain local is still accepted here, so that Store can answer NoContext
  // instead of the caller reporting a bad argument.
  if (local > 0 && command.programContext == nullptr) {
    ref->given = true;
    ref->letter = 'L';
    ref->index = local;
    return true;
  }
  return false;
}

int16_t Store(CommandRecord& command, const VariableRef& ref, double value) {
  // Nothing to write to counts as success, so handlers can store without asking whether the
  // variable was given.
  if (!ref.given) return 0;
  if (ref.letter == 'L' && command.programContext == nullptr) {
    return ResultCode(InstructionResult::NoContext);
  }
  return WriteVariable(*ref.argument, command, value);
}

bool ReadInt(InstructionArgument& a, const CommandRecord& command, int64_t low, int64_t high,
             int64_t* out) {
  double value = 0.0;
  // The finite and range checks come before the cast, as converting a NaN or an oversized double
  // to an integer is undefined in C++.
  if (!ArgumentValue(a, &command, value) || !std::isfinite(value)) return false;
  // Cut toward zero before the range check: 65535.9 passes a limit of 65535, and -0.5 passes a
  // lower limit of 0.
  const double whole = std::trunc(value);
  if (whole < static_cast<double>(low) || whole > static_cast<double>(high)) return false;
  *out = static_cast<int64_t>(whole);
  return true;
}

}  // namespace communication

int16_t ExecCommunicationInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  // Asked before the arguments are read here, so these two groups are handed the command with its
  // arguments still to be read.
  if (IsServiceInstruction(code)) return ExecServiceInstruction(command);
  if (IsFieldBusInstruction(code)) return ExecFieldBusInstruction(command);
  Arguments args;
  // The array lives until this function returns, and the references that the handlers make point
  // into it.
  args.count = ReadArguments(command, args.at, kMostArguments);
  if (code == kListen) return Listen(command, args);
  if (code == kConnect) return Connect(command, args);
  if (code == kDisconnect) return CloseOrFlush(command, args, false, true);
  if (code == kFlushTcp) return CloseOrFlush(command, args, false, false);
  if (code == kState) return ReadState(command, args);
  if (code == kSendTcp) return Transfer(command, args, false, false);
  if (code == kReceiveTcp) return Transfer(command, args, false, true);
  if (code == kOpenSerial) return OpenSerial(command, args);
  if (code == kCloseSerial) return CloseOrFlush(command, args, true, true);
  if (code == kFlushSerial) return CloseOrFlush(command, args, true, false);
  if (code == kSendSerial) return Transfer(command, args, true, false);
  if (code == kReceiveSerial) return Transfer(command, args, true, true);
  return ResultCode(InstructionResult::UnknownCode);
}

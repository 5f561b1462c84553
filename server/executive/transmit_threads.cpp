// The transmit and sound threads.
//
// A transmit command is visited at every wake-up of the thread (a queued command, arriving
// bytes, a flush, a connection) until it completes:
//
//   write (1, 3)   range -> send buffer (cut to its capacity) -> Write/Send -> complete
//   read (2, 4)    ring -> variables first + count ... until count = n, or the end-read
//                  mark is set -> mark cleared, result = count -> complete; else it stays
//   connect (5)    connected flag or end-read mark -> mark cleared -> complete
//
// A walk advances past a record only while it is still on the list: a completed command
// has left it, and the record now at its position is the next one.
#include "server/executive/transmit_threads.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/sound.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"

namespace {

constexpr int16_t kVariableReportSeverity = 0;
constexpr uint32_t kSoundFlags = win32::SND_FILENAME | win32::SND_NOWAIT | win32::SND_NODEFAULT;
// Write and Send take a 16-bit length.
constexpr int32_t kLongestSend = 0xFFFF;

static_assert(sizeof(TransferRecord) <= sizeof(ArgumentRecord{}.data));
static_assert(sizeof(SoundRequest) <= sizeof(ArgumentRecord{}.data));

// The task variables of one command: 'L' n local n of its context, otherwise global n.
// Out of range: reads 0, stores nothing, logged once.
class TaskVariables {
 public:
  explicit TaskVariables(CommandRecord& command) : command_(command) {}

  double Read(char kind, int32_t number) {
    double* slot = Slot(kind, number);
    return slot != nullptr ? *slot : 0.0;
  }
  void Store(char kind, int32_t number, double value) {
    if (double* slot = Slot(kind, number)) *slot = value;
  }

 private:
  double* Slot(char kind, int32_t number) {
    if (kind == 0) return nullptr;  // a variable the instruction was not given
    if (kind == 'L') {
      ExecutionContext* context = command_.programContext;
      if (context == nullptr) return nullptr;  // no context: nothing read or written
      if (number < 1 || number > context->localCount || context->locals == nullptr) {
        Refuse(kind, number);
        return nullptr;
      }
      return &context->locals[number - 1];
    }
    if (number < 1 || number > kHighestGlobalVariable) {
      Refuse(kind, number);
      return nullptr;
    }
    return &GlobalVariables[number];
  }

  void Refuse(char kind, int32_t number) {
    if (logged_) return;
    logged_ = true;
    std::string text = "Variabile fuori campo: ";
    text += kind == 'L' ? 'L' : 'G';
    text += std::to_string(number);
    (void)AppendCommandLocation(text, &command_);
    LogEvent(text, kVariableReportSeverity);
  }

  CommandRecord& command_;
  bool logged_ = false;
};

// A variable's value as a byte: truncated toward zero, low 8 bits (300 -> 44, -1 -> 255).
uint8_t ByteOf(double value) { return static_cast<uint8_t>(DoubleToInt32(value) & 0xFF); }

bool IsSerialCode(int32_t code) {
  return code == static_cast<int32_t>(TransmitCode::SerialWrite) ||
         code == static_cast<int32_t>(TransmitCode::SerialRead);
}

bool IsTransmitCode(int32_t code) {
  return code >= static_cast<int32_t>(TransmitCode::SerialWrite) &&
         code <= static_cast<int32_t>(TransmitCode::TcpConnectionWait);
}

// The channel a command addresses, or null (number outside 1-9, empty slot).
AutomationChannel* ChannelOf(int32_t code, const TransferRecord& record) {
  const auto number = static_cast<int16_t>(record.channel);
  if (IsSerialCode(code)) return SerialChannel(number);
  return TcpChannel(number);
}

// Variables of the range: last - first + 1, none when the last lies below the first.
int32_t RangeLength(const TransferRecord& record) {
  return std::max<int32_t>(0, int32_t{record.lastData} - int32_t{record.firstData} + 1);
}

void Finish(CommandRecord* command) { CompleteCommand(command); }

void CompleteWithoutChannel(CommandRecord* command, int32_t code, const TransferRecord& record,
                            TaskVariables& variables) {
  variables.Store(record.errorKind, record.errorVariable,
                  static_cast<double>(TransferError::NoChannel));
  if (code == static_cast<int32_t>(TransmitCode::TcpWrite) ||
      code == static_cast<int32_t>(TransmitCode::TcpRead)) {
    variables.Store(record.resultKind, record.resultVariable, 0.0);
  }
  Finish(command);
}

// Codes 1 and 3. A send that fails reports no bytes and error 1, as a missing channel does.
void RunWrite(CommandRecord* command, int32_t code, const TransferRecord& record,
              AutomationChannel& channel, TaskVariables& variables) {
  const int32_t n = std::min({RangeLength(record), channel.sendCapacity,
                              static_cast<int32_t>(channel.sendBuffer.size()), kLongestSend});
  channel.sendLength = n;
  for (int32_t i = 0; i < n; ++i) {
    channel.sendBuffer[static_cast<size_t>(i)] =
        ByteOf(variables.Read(record.dataKind, record.firstData + i));
  }
  int sent = 1;
  if (n > 0) {
    const auto length = static_cast<uint16_t>(n);
    sent = code == static_cast<int32_t>(TransmitCode::SerialWrite)
               ? static_cast<CSerialPort&>(channel).Write(channel.sendBuffer.data(), length)
               : static_cast<CTcpChannel&>(channel).Send(channel.sendBuffer.data(), length);
  }
  if (sent != 0) {
    variables.Store(record.resultKind, record.resultVariable, n);
  } else {
    variables.Store(record.resultKind, record.resultVariable, 0.0);
    variables.Store(record.errorKind, record.errorVariable,
                    static_cast<double>(TransferError::NoChannel));
  }
  Finish(command);
}

// Codes 2 and 4: takes what the ring holds, up to the range; stays until the range is full
// or the end-read mark ends it.
void RunRead(CommandRecord* command, TransferRecord record, AutomationChannel& channel,
             TaskVariables& variables) {
  const int32_t n = RangeLength(record);
  record.count = std::max<int32_t>(record.count, 0);
  uint8_t byte = 0;
  while (record.count < n && channel.GetByte(&byte) != 0) {
    variables.Store(record.dataKind, record.firstData + record.count, byte);
    ++record.count;
  }
  if (record.count < n && channel.endReadMark < 1) {
    (void)WriteTransferRecord(*command, record);
    return;
  }
  channel.endReadMark = 0;
  variables.Store(record.resultKind, record.resultVariable, record.count);
  Finish(command);
}

// Code 5.
void RunConnectionWait(CommandRecord* command, CTcpChannel& channel) {
  if (channel.connectedFlag < 1 && channel.endReadMark < 1) return;
  channel.endReadMark = 0;
  Finish(command);
}

// Leaves a lock the caller holds for the length of a scope.
class ScopedRelease {
 public:
  explicit ScopedRelease(win32::CriticalSection& lock) : lock_(lock) { lock_.Leave(); }
  ~ScopedRelease() { lock_.Enter(); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  win32::CriticalSection& lock_;
};

bool IsPlayableSound(const CommandRecord& command) {
  return command.commandCode == kPlaySoundCode && command.requestArgument != nullptr;
}

// What identifies a sound command across the play: record, handle and request.
struct SoundIdentity {
  const CommandRecord* record;
  int16_t handle;
  const ArgumentRecord* request;

  bool StillWaiting() const {
    return record->owner == SoundList && record->handle == handle &&
           record->requestArgument == request && record->commandCode == kPlaySoundCode;
  }
};

void StoreSoundResult(CommandRecord* command, const SoundRequest& request, int played) {
  TaskVariables variables(*command);
  variables.Store(request.resultKind, request.resultVariable, played);
  Finish(command);
}

template <class Walk>
int RunWorkerThread(WorkerControl& control, Walk walk) {
  while (control.runFlag.load() != 0) {
    if (control.event == nullptr) break;
    (void)control.event->Wait(win32::kInfinite);
    if (control.runFlag.load() == 0 || control.state.load() == -1) continue;
    walk();
    ++control.passes;
  }
  return 1;
}

}  // namespace

bool ReadTransferRecord(const CommandRecord& command, TransferRecord* record) {
  if (command.resultArgument == nullptr || record == nullptr) return false;
  std::memcpy(record, command.resultArgument->data, sizeof *record);
  return true;
}

bool WriteTransferRecord(CommandRecord& command, const TransferRecord& record) {
  if (command.resultArgument == nullptr) return false;
  std::memcpy(command.resultArgument->data, &record, sizeof record);
  command.resultArgument->length = static_cast<int32_t>(sizeof record);
  return true;
}

bool WriteSoundRequest(CommandRecord& command, const SoundRequest& request) {
  if (command.requestArgument == nullptr) return false;
  std::memcpy(command.requestArgument->data, &request, sizeof request);
  command.requestArgument->length = static_cast<int32_t>(sizeof request);
  return true;
}

int RunTransmitCommand(CommandRecord* command) {
  TransferRecord record{};
  if (command == nullptr || !ReadTransferRecord(*command, &record)) return 0;
  const int32_t code = command->commandCode;
  if (!IsTransmitCode(code)) return 0;
  TaskVariables variables(*command);
  AutomationChannel* channel = ChannelOf(code, record);
  if (channel == nullptr) {
    CompleteWithoutChannel(command, code, record, variables);
    return 0;
  }
  switch (static_cast<TransmitCode>(code)) {
    case TransmitCode::SerialWrite:
    case TransmitCode::TcpWrite:
      RunWrite(command, code, record, *channel, variables);
      break;
    case TransmitCode::SerialRead:
    case TransmitCode::TcpRead:
      RunRead(command, record, *channel, variables);
      break;
    case TransmitCode::TcpConnectionWait:
      RunConnectionWait(command, static_cast<CTcpChannel&>(*channel));
      break;
  }
  return 0;
}

int PlaySoundCommand(CommandRecord* command) {
  if (command == nullptr || !IsPlayableSound(*command)) return 0;
  SoundRequest request{};
  std::memcpy(&request, command->requestArgument->data, sizeof request);
  // A path that fills its 128 characters without an end is longer than the field allows.
  if (std::memchr(request.path, '\0', sizeof request.path) == nullptr) {
    StoreSoundResult(command, request, 0);
    return 0;
  }
  const std::string path(request.path);
  const SoundIdentity identity{command, command->handle, command->requestArgument};
  int played = 0;
  {
    ScopedRelease released(ExecutiveLock());
    played = win32::PlaySound(path.c_str(), nullptr, kSoundFlags);
  }
  if (!identity.StillWaiting()) return 0;  // ended while it played: not ours any more
  StoreSoundResult(command, request, played != 0 ? 1 : 0);
  return 0;
}

void RunTransmitPass() {
  win32::Guard guard(ExecutiveLock());
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(TransmitList, position)) {
    (void)RunTransmitCommand(command);
    if (command->owner == TransmitList) ++position;
  }
}

void RunSoundPass() {
  win32::Guard guard(ExecutiveLock());
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(SoundList, position)) {
    if (!IsPlayableSound(*command)) {
      ++position;  // stays untouched
      continue;
    }
    (void)PlaySoundCommand(command);
    position = 1;  // the list may have changed while the lock was left
  }
}

int TransmitThread(WorkerControl& control) { return RunWorkerThread(control, RunTransmitPass); }

int PlaySoundThread(WorkerControl& control) { return RunWorkerThread(control, RunSoundPass); }

void EndTimedOutTransmitCommand(CommandRecord* command) {
  if (command == nullptr) return;
  TransferRecord record{};
  if (ReadTransferRecord(*command, &record)) {
    TaskVariables variables(*command);
    const auto channel = static_cast<int16_t>(record.channel);
    const auto timedOut = static_cast<double>(TransferError::TimedOut);
    if (command->commandCode == static_cast<int32_t>(TransmitCode::SerialRead)) {
      variables.Store(record.errorKind, record.errorVariable, timedOut);
      double result = 0.0;
      if (CSerialPort* port = SerialChannel(channel)) {
        port->endReadMark = 0;
        result = record.count;
      }
      variables.Store(record.resultKind, record.resultVariable, result);
    } else if (command->commandCode == static_cast<int32_t>(TransmitCode::TcpRead)) {
      variables.Store(record.errorKind, record.errorVariable, timedOut);
      if (CTcpChannel* tcp = TcpChannel(channel)) tcp->endReadMark = 0;
      variables.Store(record.resultKind, record.resultVariable, 0.0);
    }
  }
  Finish(command);
}

void EndTransmitTimeOuts(uint32_t now) {
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(TransmitList, position)) {
    if (command->requestArgument != nullptr && !InsideWindow(*command->requestArgument, now)) {
      EndTimedOutTransmitCommand(command);
    }
    if (command->owner == TransmitList) ++position;
  }
}

void ReleaseTransmitChannel(CommandRecord* command) {
  TransferRecord record{};
  if (command == nullptr || !ReadTransferRecord(*command, &record)) return;
  const auto number = static_cast<int16_t>(record.channel);
  if (command->commandCode == static_cast<int32_t>(TransmitCode::SerialRead)) {
    DeleteSerialChannel(number);
  } else if (command->commandCode == static_cast<int32_t>(TransmitCode::TcpRead)) {
    DeleteTcpChannel(number);
  }
}

#pragma once
// The transmit and sound threads: the slow requests of the automation language's
// communication instructions.
//
// TransmitThread moves bytes between a task's variables and the serial and TCP channels
// (remote_channels.h): writes a range of variables, reads arriving bytes into a range as
// they come (a read stays on the transmit list across wake-ups, its progress in the
// transfer record's count), and waits for a TCP connection. PlaySoundThread plays a WAV
// file for a task and stores 1 (played) or 0 in its result variable.
//
// The sound plays with ExecutiveLock released: the request is copied, the lock left for
// the play and taken again, and the result is stored only when the same record with the
// same handle and request is still on the sound list (a task killed meanwhile is left
// alone). Only the sound thread plays, so one sound plays at a time.
//
// Variables: 'L' n is local n (1-based) of the command's program context, kind 0 a variable
// not given (nothing read or written), anything else global n. A variable out of range is neither
// read (it reads 0) nor written, and is logged once per command and pass.
#include <cstddef>
#include <cstdint>

struct CommandRecord;
struct WorkerControl;

// Command codes of the transmit list, and the sound list's.
enum class TransmitCode : int32_t {
  SerialWrite = 1,
  SerialRead = 2,
  TcpWrite = 3,
  TcpRead = 4,
  TcpConnectionWait = 5,
};
constexpr int32_t kPlaySoundCode = 105;

// Values of a transfer's error variable.
enum class TransferError : int32_t {
  NoChannel = 1,  // channel outside 1-9, its slot empty, or the send failed
  TimedOut = 2,   // set by the real-time timer
};

#pragma pack(push, 1)
// The transfer record of a transmit command, in its result argument's data.
struct TransferRecord {
  int32_t channel;  // 1-9 (used as s16)
  int32_t count;    // bytes received so far by a read; 0 when queued
  char errorKind;   // 'L' local, 'G' global
  int32_t errorVariable;
  char dataKind;      // kind of the data variables
  int16_t firstData;  // first variable of the range
  char lastDataKind;  // the queuing instruction makes it equal to dataKind
  int16_t lastData;   // last variable of the range (not below the first)
  char resultKind;
  int16_t resultVariable;
};

constexpr size_t kSoundPathChars = 128;

// The request argument of a sound command (code 105), in its data.
struct SoundRequest {
  char resultKind;  // 'L' or 'G'
  int32_t resultVariable;
  char path[kSoundPathChars];  // Windows path of the WAV file, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(TransferRecord) == 22);
static_assert(offsetof(TransferRecord, count) == 4);
static_assert(offsetof(TransferRecord, errorKind) == 8);
static_assert(offsetof(TransferRecord, errorVariable) == 9);
static_assert(offsetof(TransferRecord, dataKind) == 13);
static_assert(offsetof(TransferRecord, firstData) == 14);
static_assert(offsetof(TransferRecord, lastDataKind) == 16);
static_assert(offsetof(TransferRecord, lastData) == 17);
static_assert(offsetof(TransferRecord, resultKind) == 19);
static_assert(offsetof(TransferRecord, resultVariable) == 20);
static_assert(sizeof(SoundRequest) == 133);
static_assert(offsetof(SoundRequest, resultVariable) == 1);
static_assert(offsetof(SoundRequest, path) == 5);

// The transfer record of a command (its result argument), or false when it has none.
bool ReadTransferRecord(const CommandRecord& command, TransferRecord* record);
// Stores the record into the command's result argument; false when it has none.
bool WriteTransferRecord(CommandRecord& command, const TransferRecord& record);
// The sound request into the command's request argument; false when it has none.
bool WriteSoundRequest(CommandRecord& command, const SoundRequest& request);

// Serves one transmit command (caller holds ExecutiveLock); 0, which nobody reads.
// Completed commands have left the transmit list.
int RunTransmitCommand(CommandRecord* command);
// Serves one sound command. The caller holds ExecutiveLock exactly once: it is released
// for the play and held again on return. 0, which nobody reads.
int PlaySoundCommand(CommandRecord* command);

// One walk of the transmit list, resp. the sound list, under ExecutiveLock (taken here).
void RunTransmitPass();
void RunSoundPass();

// The thread bodies on their worker records (worker_threads.h): wait on the event, walk
// the list unless the state word is -1, until the run flag is cleared; return 1.
int TransmitThread(WorkerControl& control);
int PlaySoundThread(WorkerControl& control);

// The real-time timer's time-out of one transmit command whose request window has passed:
// a serial read gets error 2 and the count so far as result (0 without its channel), the
// serial channel's end-read mark cleared; a TCP read error 2 and result 0, the TCP
// channel's mark cleared; then every code is completed. Caller holds ExecutiveLock.
void EndTimedOutTransmitCommand(CommandRecord* command);
// Walks the transmit list and ends each command whose request window no longer holds now:
// now - start < end - start in unsigned 32 bits, so a window across the wrap of the tick
// count lasts its length; commands without a window stay.
// Caller holds ExecutiveLock.
void EndTransmitTimeOuts(uint32_t now);

// The channel that a waiting read holds, for a task that is killed: the serial channel of a
// serial read (2) or the TCP channel of a TCP read (4) closed, its threads joined, and its
// slot emptied; any other command is left alone. Caller holds ExecutiveLock.
void ReleaseTransmitChannel(CommandRecord* command);

#pragma once
// The I/O-wait threads. Commands that wait for a condition on the machine's I/O sit on the
// I/O-wait list (IoWaitThread) or the second I/O-wait list (IoWaitThread2); every pass of a
// thread polls each command once with RunIoWaitCommand / RunIoWaitCommand2, which leaves a
// command that must go on waiting untouched and completes or moves a finished one.
//
// A wait's request argument carries an IoWaitRecord in its data. Re-arm while commands
// remain: IoWaitThread sleeps 10 ms after a pass (FlagFastWaitIO: yields, and sleeps 10 ms
// once NumeroIstruzioniMaxWait passes are exceeded); IoWaitThread2 waits on its own event
// for at most 1 ms. Every sleep goes through the Clock.
#include <cstddef>
#include <cstdint>

#include "platform/win32/event.h"

struct CommandRecord;
struct WorkerControl;

// Wait codes: four ASCII letters in memory order, read as a little-endian u32.
constexpr uint32_t WaitCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
constexpr uint32_t kSpindleRestartWaitCode = 0x2044505D;  // "]PD "

constexpr int kWaitPoints = 32;
constexpr size_t kWaitLabelChars = 100;
constexpr size_t kWaitAcknowledgeChars = 48;  // at most 47 characters and the terminator

#pragma pack(push, 1)
// The wait record in the request argument's data.
struct IoWaitRecord {
  uint32_t code;                  // WaitCode("WAI ") ...
  int32_t exchangeState;          // Hilscher message exchange: 0 no request out, 1 request sent
  int16_t count;                  // points in use (cut to 32); batch waits: 1 = a one-byte value
  int16_t points[kWaitPoints];    // point numbers; spindle waits: [0] = spindle index
  int16_t expected[kWaitPoints];  // expected value or threshold; RFB: [0] = data bytes;
                                  // Hilscher reads: the type of each answer field
  int32_t lowLimit;               // value window's low bound; field-bus transfers: object index
  int32_t highLimit;              // high bound; field-bus transfers: sub-index
  uint32_t startTick;             // ms; 0: no time-out; field-bus transfers: node address
  uint32_t endTick;               // ms, end of the window; field-bus transfers: bus kind
  int16_t resultVariables[kWaitPoints];  // variable numbers receiving results
  char resultKinds[kWaitPoints];         // 'L' local, 'G' global, other: nothing stored
  char label[kWaitLabelChars];  // time-out label (WIN/WOU with the event option: event name)
  int16_t eventOption;          // WIN, WOU: post an event at the time-out; WFB: data bytes
  int32_t eventValue;
  int32_t secondEventValue;
  int16_t twoValueFlag;  // non-zero: EventoDoppio instead of Evento
  int32_t notifyValue;   // WaitIO: the client's notify request
  // WIN, WOU with the event option (the acknowledge form): what SystemCommand 4 uses when it
  // releases the parked task back to its wait.
  char acknowledgeText[kWaitAcknowledgeChars];  // posted on the release; empty: nothing posted
  int32_t timeoutMs;  // the wait's time-out, ms: the released wait's new window
};
#pragma pack(pop)
static_assert(offsetof(IoWaitRecord, exchangeState) == 4);
static_assert(offsetof(IoWaitRecord, count) == 8);
static_assert(offsetof(IoWaitRecord, points) == 10);
static_assert(offsetof(IoWaitRecord, expected) == 74);
static_assert(offsetof(IoWaitRecord, lowLimit) == 138);
static_assert(offsetof(IoWaitRecord, startTick) == 146);
static_assert(offsetof(IoWaitRecord, resultVariables) == 154);
static_assert(offsetof(IoWaitRecord, resultKinds) == 218);
static_assert(offsetof(IoWaitRecord, label) == 250);
static_assert(offsetof(IoWaitRecord, eventOption) == 350);
static_assert(offsetof(IoWaitRecord, notifyValue) == 362);
static_assert(offsetof(IoWaitRecord, acknowledgeText) == 366);
static_assert(offsetof(IoWaitRecord, timeoutMs) == 414);
static_assert(sizeof(IoWaitRecord) == 418);

// The field-bus object transfer (I/O control 0x224CA4, 520 bytes in and out).
constexpr uint32_t kFieldBusObjectIoControl = 0x224CA4;
constexpr size_t kFieldBusTransferBytes = 520;
constexpr uint8_t kTransferRead = 18;
constexpr uint8_t kTransferWrite = 17;
constexpr uint8_t kTransferReadFinished = 0x32;
constexpr uint8_t kTransferWriteFinished = 0x31;
constexpr size_t kTransferDataAt = 15;
constexpr int kTransferValueBytes = 4;  // at most 4 bytes of a value

// The Hilscher board's mailbox, as the waits call it. The default calls the bound entries of
// the Dunvar module (board 0): DevGetMBXStateHilscherBoard(0, uint16_t states[2]),
// DevPutMessageHilscherBoard(0, message, waitMs), DevGetMessageHilscherBoard(0, message,
// waitMs); each answers 0 on success. Called without ExecutiveLock.
constexpr size_t kHilscherMessageBytes = 32;  // six u32 words, then 8 data bytes
constexpr size_t kHilscherDataAt = 24;
constexpr int kHilscherDataBytes = 8;
constexpr int16_t kHilscherNotYet = -19;  // 0xFFED
class HilscherMailbox {
 public:
  virtual ~HilscherMailbox() = default;
  // True when the Hilscher board module is open.
  virtual bool IsOpen();
  // The call's result; states[0] is the first state word.
  virtual int MailboxState(uint16_t (&states)[2]);
  virtual int PutMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs);
  virtual int GetMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs);
};
HilscherMailbox& CurrentHilscherMailbox();
void SetHilscherMailbox(HilscherMailbox* mailbox);  // nullptr restores the module's
constexpr uint32_t kHilscherRequestWaitMs = 2500;

// Pass counter of IoWaitThread (the IDWB batch wait clears it near its window's end).
extern int16_t IoWaitPassCounter;

// One command of the I/O-wait list, resp. the second list. Caller holds ExecutiveLock
// (taken once: the Hilscher request leaves it for its wait).
void RunIoWaitCommand(CommandRecord* command);
void RunIoWaitCommand2(CommandRecord* command);

// One pass of a thread after its event woke it: the walk under ExecutiveLock (skipped while
// the state word is -1), then, while commands remain, the re-arm pause and the thread's own
// event set. For WorkerBodies::RunPass of WorkerId::IoWait and WorkerId::IoWait2.
void RunIoWaitPass(WorkerControl& control, win32::Event& own);
void RunIoWaitPass2(WorkerControl& control, win32::Event& own);

// Whole thread bodies: the passes above while the run flag is set; each returns 1.
int IoWaitThread(WorkerControl& control);
int IoWaitThread2(WorkerControl& control);

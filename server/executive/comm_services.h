#pragma once
// The communication services' request records, lists and threads: the GSM modem with
// e-mail, the telephone line and the X10 modem. A service whose switch is on
// (comm_service_switches.h) has its list, its thread and its event; the automation language
// queues requests there and sets the event, the thread walks the list under ExecutiveLock.
#include <cstddef>
#include <cstdint>

struct CommandRecord;
using CommandList = struct ListHeader;
class CSerialPort;

enum class CommService : int { Gsm = 0, Telephony = 1, X10 = 2 };

// Service command codes of the queued commands.
constexpr int32_t kGsmServiceCode = 101;
constexpr int32_t kMailOrTelephoneServiceCode = 102;
constexpr int32_t kX10ServiceCode = 103;
// A request's result while its service has no device (port not open, no telephone line).
constexpr double kServiceNotSetUp = -999.0;

constexpr size_t kServiceTextBytes = 32;
constexpr size_t kServicePathBytes = 128;

#pragma pack(push, 1)
struct ServiceVariable16 {
  char kind;  // 'L', 'G', or 0 for none
  int16_t index;
};
struct ServiceVariable32 {
  char kind;
  int32_t index;
};

// SMS, WMS, CGS, RWS, WRG, EML, WEM.
struct GsmRequest {
  char code[4];  // "SMS " ...
  int32_t number;
  int16_t progress;  // the service's step
  int16_t second;    // WEM's first number
  ServiceVariable16 r1;
  ServiceVariable32 r2;  // the result variable
  double value;
  char text[kServiceTextBytes];
  ServiceVariable32 r3, r4, r5, r6, r7;
};

// CTL, GTL, PTL, STL, WTL (and SND's request to the sound thread is its own record).
struct TelephoneRequest {
  char code[4];
  int32_t word;
  int16_t progress;
  int16_t second;
  ServiceVariable16 r1;
  ServiceVariable32 r2;  // the result variable
  int32_t mode;
  uint32_t startTick;  // both 0: no time-out
  uint32_t endTick;
  double phoneNumber;
  char path[kServicePathBytes];
};

// TX1, RX1.
struct X10Request {
  char code[4];
  int32_t word;
  int16_t first;
  int16_t second;
  ServiceVariable32 result;
  int32_t firstDevice;
  int32_t secondDevice;
  ServiceVariable16 v1, v2, v3;
  double value;
  uint32_t startTick;
  uint32_t endTick;
};
#pragma pack(pop)
static_assert(sizeof(GsmRequest) == 85);
static_assert(offsetof(GsmRequest, r2) == 15);
static_assert(offsetof(GsmRequest, text) == 28);
static_assert(sizeof(TelephoneRequest) == 168);
static_assert(offsetof(TelephoneRequest, path) == 40);
static_assert(sizeof(X10Request) == 50);
static_assert(offsetof(X10Request, value) == 34);

// The one writer of a request's variable references (its result, r1-r7, v1-v3): 'L' n is
// local n of the command's context (1 to its locals), 'G' n global n (1 to
// kHighestGlobalVariable), kind 0 names nothing. Any other reference is not written, and the
// first of the request is logged; the request still completes. Under ExecutiveLock; one
// writer for each request that is ended.
class ServiceResultWriter {
 public:
  explicit ServiceResultWriter(CommandRecord& command) : command_(command) {}
  // true when written.
  bool Store(char kind, int32_t index, double value);
  bool Store(const ServiceVariable32& variable, double value) {
    return Store(variable.kind, variable.index, value);
  }
  bool Store(const ServiceVariable16& variable, double value) {
    return Store(variable.kind, variable.index, value);
  }

 private:
  CommandRecord& command_;
  bool logged_ = false;
};

// The answer to a request whose device object is null: -999 in its result variable, 0 in
// its second (GSM and telephone r1, X10 v1), then completed. Under ExecutiveLock.
void CompleteWithoutDevice(CommandRecord& command, CommService service);

// The service's list, or null while its switch is off (or the services are stopped).
CommandList* CommServiceList(CommService service);
// Wakes the service's thread.
void SignalCommService(CommService service);

// The lists made for the switches that are on and, with threads, their threads started (the
// worker start; tests walk the lists themselves); then the cancel, the stop and the lists
// deleted (the worker stop). Without ExecutiveLock.
void StartCommServices(bool threads = true);
void StopCommServices();
// Every queued request reset at its device, detached from its task and completed without a
// result (shutdown, under ExecutiveLock).
void CancelCommServiceCommands();
// Each thread told to stop, woken and joined (a join past 60 s is logged). Without
// ExecutiveLock: a thread takes it to free its device.
void StopCommServiceThreads();
// The lists deleted with what they still hold (the last teardown step).
void DeleteCommServiceLists();

// The dialogue state of each device dropped (a task stop or the cancel; under ExecutiveLock):
// the GSM modem's SMS, listing and reply flags; the X10 modem's reply flag. Nothing without
// the device.
void ResetGsmModemState();
void ResetTelephonyState();
void ResetX10ModemState();

// One walk of the service's list with its handler: every queued request in list order, a
// request completed by the handler closing the list up (under ExecutiveLock).
void WalkCommServiceList(CommService service, int16_t (*handler)(CommandRecord*));

// The handlers. X10: "TX1 " and "RX1 " end at once; the second modem's protocol is not known,
// so with its port open they end -999 and 0 as without it (no stale value read as success).
int16_t RunX10Command(CommandRecord* command);
// The telephone (telephony_commands.cpp): "CTL ", "GTL ", "PTL ", "STL ", "WTL " on the line
// of telephony_line.h; without a line every request ends -999 and 0.
int16_t RunTelephonyCommand(CommandRecord* command);
// A request's time window (every 100 ms from the real-time timer while TELEFONO is on): the
// check of each queued request, under ExecutiveLock, which the poll takes.
void CheckTelephonyTimeout(CommandRecord* command);
void PollTelephonyCommands();
// The GSM modem and e-mail (gsm_mail_commands.cpp).
int16_t RunGsmMailCommand(CommandRecord* command);
// How the numbers of a received text are read (the automation language's list reader, at
// most 63); set by the server's start. Without one no number is read.
using CommServiceNumberParser = int (*)(const char* line, double (&values)[63]);
void SetCommServiceNumberParser(CommServiceNumberParser parser);

// The devices while their thread holds them open (under ExecutiveLock), else null.
CSerialPort* GsmModemPort();
CSerialPort* X10ModemPort();
// ExecutiveLock let go for a blocking exchange (network, modem, line) and taken again at the
// scope's end; the caller holds it.
class ExecutiveUnlocked {
 public:
  ExecutiveUnlocked();
  ~ExecutiveUnlocked();
  ExecutiveUnlocked(const ExecutiveUnlocked&) = delete;
  ExecutiveUnlocked& operator=(const ExecutiveUnlocked&) = delete;
};

// Whether a request is still queued on the service's list (a handler that let ExecutiveLock
// go writes its results only then).
bool StillQueued(CommService service, const CommandRecord* command);

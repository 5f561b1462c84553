#pragma once
// The communication services' request records and lists: the GSM modem with e-mail, the
// telephone line and the X10 modem. A service whose switch is on (comm_service_switches.h)
// has its list and is woken by one event; the automation language queues requests there.
//
// The services themselves are not built: while a switch is on, one stand-in thread
// completes each request at once with -999 in its result variable ("not set up"), so that
// no task waits for ever. The real service threads replace it behind the same lists.
#include <cstddef>
#include <cstdint>

struct CommandRecord;
using CommandList = struct ListHeader;

enum class CommService : int { Gsm = 0, Telephony = 1, X10 = 2 };

// Service command codes of the queued commands.
constexpr int32_t kGsmServiceCode = 101;
constexpr int32_t kMailOrTelephoneServiceCode = 102;
constexpr int32_t kX10ServiceCode = 103;
// What the stand-in answers in each request's result variable.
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

// Lists made for the switches that are on and, with standIn, the stand-in started (the
// worker start; tests walk the lists themselves); stopped, joined and the lists deleted
// (the worker stop; what is still queued is completed with -999 first). Without
// ExecutiveLock.
void StartCommServices(bool standIn = true);
void StopCommServices();
// One walk of the stand-in over every list (under ExecutiveLock, taken here).
void RunCommServiceStandInPass();

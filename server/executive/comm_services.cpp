/*
 * Runs up to three communication services (GSM modem, telephony, X10 modem), each with its own
 * command list, wake event and thread. A start creates lists for the services switched on, then
 * their threads. Each thread opens its device, sleeps on its event and, once woken, walks its list
 * with the service's handler under ExecutiveLock. A stop cancels the queued commands, ends the
 * threads and then deletes the lists, which the threads use until they end. Results go to the
 * requester's local or global variables.
 */
#include "server/executive/comm_services.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"
#include "server/remote/modem_call.h"
#include "server/remote/modem_dialogue.h"
#include "server/remote/modem_listing.h"
#include "server/remote/modem_settings.h"
#include "server/remote/remote_channels.h"
#include "server/remote/telephony_line.h"

namespace {

constexpr int kServiceCount = 3;
constexpr int kGreetingReplyChars = 128;
constexpr uint32_t kGreetingReplyMs = 2000;
constexpr int kStopJoinLimitMs = 60000;
constexpr int kModemRingBytes = 1024;
// The second modem's port: the defaults of the five port keys.
constexpr const char* kSecondModemSettings = "COM4,4800,n,8,1";

// One slot per service, reused by later starts. running keeps the loop going, state tells a woken
// thread whether to serve or to close, and ended is set as the thread's last act so that the stop
// can wait for it with a limit.
struct ServiceThread {
  CommandList* list = nullptr;
  std::atomic<int16_t> state{0};  // 0 run, -1 stop
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  std::thread thread;
  // A signal that arrives during a walk stays set and makes the next wait return at once. Several
  // signals may merge into one, which is why a wake walks the whole list.
  win32::Event event{false, false};  // auto-reset
};

std::array<ServiceThread, kServiceCount>& Threads() {
  static std::array<ServiceThread, kServiceCount> threads;
  return threads;
}
ServiceThread& ThreadOf(CommService service) { return Threads()[static_cast<size_t>(service)]; }

// The devices, set and cleared by their own thread under ExecutiveLock.
CSerialPort* g_gsmPort = nullptr;
CSerialPort* g_x10Port = nullptr;

bool SwitchOn(CommService service) {
  const CommServiceSwitchValues& s = CommServiceSwitches();
  switch (service) {
    case CommService::Gsm:
      return s.GSM_GPRS_EMail != 0;
    case CommService::Telephony:
      return s.TELEFONO != 0;
    case CommService::X10:
      return s.X10 != 0;
  }
  return false;
}

constexpr int16_t kReferenceReportSeverity = 0;
constexpr int16_t kServiceReportSeverity = 0;

// The request's code as its record names it ("SMS "), for the log.
std::string RequestCode(const CommandRecord& command) {
  if (command.requestArgument == nullptr) return "?";
  // The four bytes carry no terminator, so the length is given. "SMS " is shown as SMS, and an
  // unprintable byte as a question mark, which keeps the log line readable.
  std::string code(reinterpret_cast<const char*>(command.requestArgument->data), 4);
  for (char& c : code) {
    if (c < ' ' || c > '~') c = '?';
  }
  while (!code.empty() && code.back() == ' ') code.pop_back();
  return code;
}

// Copying the bytes out avoids relying on the alignment of the argument's data. The caller must
// have checked requestArgument for null.
template <class Request>
Request RequestOf(const CommandRecord& command) {
  Request request{};
  std::memcpy(&request, command.requestArgument->data, sizeof request);
  return request;
}

bool HasCode(const CommandRecord& command, const char* code) {
  return command.requestArgument != nullptr &&
         std::memcmp(command.requestArgument->data, code, 4) == 0;
}

// "ATE0" and "AT+clip=1", each awaited at most 2 s; the replies are not checked (a modem
// that answers nothing costs 4 s here). Under ExecutiveLock, which the waits release.
void GreetModem(CSerialPort& port) {
  for (const char* command : {"ATE0\r\n", "AT+clip=1\r\n"}) {
    (void)SendModemCommand(port, static_cast<int16_t>(std::strlen(command)), command,
                           kModemReplyAwaited);
    char line[kGreetingReplyChars + 1] = {};
    int16_t length = 0;
    (void)WaitModemReply(port, &length, line, kGreetingReplyChars, kModemIdle, kGreetingReplyMs);
  }
}

// A modem port opened and greeted, or null (logged once) when it does not open.
CSerialPort* OpenModemPort(SerialVariant variant, const std::string& settings, win32::Event* event,
                           const char* what) {
  CSerialPort* port = nullptr;
  {
    win32::Guard guard(AllocatorLock());
    port = new CSerialPort(variant, event);
  }
  if (port->Open(settings.c_str(), kModemRingBytes, 0, 0) == 1) {
    win32::Guard guard(ExecutiveLock());
    // The port is not yet in g_gsmPort or g_x10Port here, so the listing and call state are reset
    // before other code can find it through them.
    ResetListing(port->listing);
    port->call.waitingForReply = kModemIdle;
    port->call.smsInProgress = 0;
    GreetModem(*port);
    return port;
  }
  {
    win32::Guard guard(AllocatorLock());
    delete port;
  }
  LogEvent(std::string(what) + ": porta \"" + settings +
               "\" non aperta, le sue richieste terminano con -999",
           kServiceReportSeverity);
  return nullptr;
}

// Closes and frees a modem port (its thread, at the stop; under ExecutiveLock).
void CloseModemPort(CSerialPort*& port) {
  if (port == nullptr) return;
  CSerialPort* closing = port;
  // The caller's pointer is cleared before the port closes, so it never names a closed port. A
  // second call then returns at the null test, which ServeUntilStopped relies on.
  port = nullptr;
  closing->Close();
  win32::Guard guard(AllocatorLock());
  delete closing;
}

// Waits without ExecutiveLock and takes it for each walk. A stop is noticed either by state after
// a wake or by running at the loop's head; both ways reach the close after the loop, and closing
// twice does nothing more.
void ServeUntilStopped(CommService service, int16_t (*handler)(CommandRecord*),
                       CSerialPort** device) {
  ServiceThread& t = ThreadOf(service);
  while (t.running.load()) {
    (void)t.event.Wait(win32::kInfinite);
    win32::Guard guard(ExecutiveLock());
    if (t.state.load() == -1) {
      if (device != nullptr) CloseModemPort(*device);
    } else {
      WalkCommServiceList(service, handler);
    }
  }
  // A stop that came during a walk ends the loop before the stop's wake is seen.
  win32::Guard guard(ExecutiveLock());
  if (device != nullptr) CloseModemPort(*device);
}

void GsmServiceThread() {
  ServiceThread& t = ThreadOf(CommService::Gsm);
  const std::string settings = ReadGsmPortSettings(Paths().FileComunication);
  (void)ReadGsmModemSettings(Paths().FileComunication);  // missing keys written back at start
  CSerialPort* port = OpenModemPort(SerialVariant::GsmModem, settings, &t.event, "Modem GSM");
  {
    win32::Guard guard(ExecutiveLock());
    g_gsmPort = port;
  }
  // The address of the global is passed, so closing the port also clears what GsmModemPort
  // returns.
  ServeUntilStopped(CommService::Gsm, &RunGsmMailCommand, &g_gsmPort);
  t.ended.store(true);
}

// Line device 0: the voice modem of TelephonyModemPort. Without it (or when it does not open)
// no CTelephonyLine is made and the requests end -999 and 0.
void TelephonyThread() {
  ServiceThread& t = ThreadOf(CommService::Telephony);
  // Set before the line opens and removed only after it has shut down, so the wake is in place for
  // the line's whole life.
  SetTelephonyWake([] { SignalCommService(CommService::Telephony); });
  int error = 0;
  if (InitTelephonyLine(0, &error)) {
    CTelephonyLine* made = nullptr;
    {
      win32::Guard allocation(AllocatorLock());
      made = new CTelephonyLine;
    }
    win32::Guard guard(ExecutiveLock());
    TelephonyLine() = made;
  } else {
    LogEvent("Servizio telefonico: linea telefonica non aperta (errore " + std::to_string(error) +
                 ", TelephonyModemPort), le sue richieste terminano con -999",
             kServiceReportSeverity);
  }
  ServeUntilStopped(CommService::Telephony, &RunTelephonyCommand, nullptr);
  CTelephonyLine* ending = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    // The pointer is taken back under ExecutiveLock before the object is deleted, so code that
    // fetches the line under that lock gets either a live object or null.
    ending = TelephonyLine();
    TelephonyLine() = nullptr;
  }
  {
    win32::Guard allocation(AllocatorLock());
    delete ending;
  }
  ShutdownTelephonyLine();  // without ExecutiveLock: a callback may wait for it
  SetTelephonyWake(nullptr);
  t.ended.store(true);
}

void X10ModemThread() {
  ServiceThread& t = ThreadOf(CommService::X10);
  CSerialPort* port =
      OpenModemPort(SerialVariant::SecondModem, kSecondModemSettings, &t.event, "Modem X10");
  {
    win32::Guard guard(ExecutiveLock());
    g_x10Port = port;
  }
  ServeUntilStopped(CommService::X10, &RunX10Command, &g_x10Port);
  t.ended.store(true);
}

void ResetDevice(CommService service) {
  switch (service) {
    case CommService::Gsm:
      ResetGsmModemState();
      break;
    case CommService::Telephony:
      ResetTelephonyState();
      break;
    case CommService::X10:
      ResetX10ModemState();
      break;
  }
}

}  // namespace

// Locals are stored one place down, globals at the index itself: L 5 goes to locals[4], G 5 to
// GlobalVariables[5]. Index 0, an index past the end, an unknown kind and a local without a
// program context are all refused. Only the first refusal of a writer is logged, so one request
// gives at most one line.
bool ServiceResultWriter::Store(char kind, int32_t index, double value) {
  if (kind == 0) return true;  // no variable named
  if (kind == 'L') {
    ExecutionContext* context = command_.programContext;
    if (context != nullptr && context->locals != nullptr && index >= 1 &&
        index <= context->localCount) {
      context->locals[index - 1] = value;
      return true;
    }
  } else if (kind == 'G' && index >= 1 && index <= kHighestGlobalVariable) {
    GlobalVariables[index] = value;
    return true;
  }
  if (!logged_) {
    logged_ = true;
    const char shown = kind >= ' ' && kind <= '~' ? kind : '?';
    LogEvent("Richiesta " + RequestCode(command_) + ": variabile " + std::string(1, shown) +
                 std::to_string(index) + " fuori dai limiti, non scritta",
             kReferenceReportSeverity);
  }
  return false;
}

// The failure code is written first and the zero second, so a request that names one variable for
// both ends with 0 there. The command is completed even when it has no argument or a variable is
// refused; otherwise its requester would get no completion.
void CompleteWithoutDevice(CommandRecord& command, CommService service) {
  if (command.requestArgument != nullptr) {
    ServiceResultWriter writer(command);
    switch (service) {
      case CommService::Gsm: {
        const auto request = RequestOf<GsmRequest>(command);
        (void)writer.Store(request.r2, kServiceNotSetUp);
        (void)writer.Store(request.r1, 0.0);
        break;
      }
      case CommService::Telephony: {
        const auto request = RequestOf<TelephoneRequest>(command);
        (void)writer.Store(request.r2, kServiceNotSetUp);
        (void)writer.Store(request.r1, 0.0);
        break;
      }
      case CommService::X10: {
        const auto request = RequestOf<X10Request>(command);
        (void)writer.Store(request.result, kServiceNotSetUp);
        (void)writer.Store(request.v1, 0.0);
        break;
      }
    }
  }
  CompleteCommand(&command);
}

// The reverse of a guard: the lock is left for the object's lifetime and taken again at its end.
// The caller must hold it beforehand, and must check again whatever it had read under it.
ExecutiveUnlocked::ExecutiveUnlocked() { ExecutiveLock().Leave(); }
ExecutiveUnlocked::~ExecutiveUnlocked() { ExecutiveLock().Enter(); }

CommandList* CommServiceList(CommService service) { return ThreadOf(service).list; }

void SignalCommService(CommService service) { ThreadOf(service).event.Set(); }

CSerialPort* GsmModemPort() { return g_gsmPort; }
CSerialPort* X10ModemPort() { return g_x10Port; }

// Membership is read from the command's owner, without a list walk. The command must still be a
// valid record, since it is dereferenced.
bool StillQueued(CommService service, const CommandRecord* command) {
  CommandList* list = CommServiceList(service);
  return list != nullptr && command != nullptr && command->owner == list;
}

void WalkCommServiceList(CommService service, int16_t (*handler)(CommandRecord*)) {
  CommandList* list = CommServiceList(service);
  if (list == nullptr) return;
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
    (void)handler(command);
    // The position advances only past a command that stayed. With A, B, C queued, completing A
    // moves B to position 1, so position 1 is read again; advancing would skip B.
    if (command->owner == list) ++position;
  }
}

void ResetGsmModemState() {
  CSerialPort* port = g_gsmPort;
  if (port == nullptr) return;
  port->call.smsInProgress = 0;
  port->call.waitingForReply = kModemIdle;
  ResetListing(port->listing);
}

void ResetTelephonyState() {
  CTelephonyLine* line = TelephonyLine();
  if (line == nullptr) return;
  // The call is hung up first, then the digits and the line's state are cleared, so nothing of the
  // old call remains for the next request.
  HangUpCall();
  line->ClearDigits();
  line->lineState = 0;
  line->callKind = 0;
  line->listen = 0;
}

void ResetX10ModemState() {
  CSerialPort* port = g_x10Port;
  if (port == nullptr) return;
  port->call.waitingForReply = kModemIdle;
}

int16_t RunX10Command(CommandRecord* command) {
  if (command->commandCode != kX10ServiceCode) return 0;
  if (g_x10Port != nullptr && !HasCode(*command, "TX1 ") && !HasCode(*command, "RX1 ")) return 0;
  CompleteWithoutDevice(*command, CommService::X10);
  return 0;
}

// The stop at the start makes a repeated call valid: old commands and lists are gone, and no
// thread object is still joinable, which assigning a new thread to it requires. With threads false
// the lists are still made, but their commands wait until somebody walks them.
void StartCommServices(bool threads) {
  StopCommServices();
  {
    win32::Guard guard(ExecutiveLock());
    for (size_t service = 0; service < Threads().size(); ++service) {
      if (!SwitchOn(static_cast<CommService>(service))) continue;
      ServiceThread& t = Threads()[service];
      t.list = CommandPool.CreatePoolList();
      t.state.store(0);
      // False when no list could be made, so no thread is started for that service.
      t.running.store(t.list != nullptr && threads);
      t.ended.store(false);
    }
  }
  if (!threads) return;
  // In the order of the CommService values, which also index Threads().
  static constexpr void (*kBodies[])() = {&GsmServiceThread, &TelephonyThread, &X10ModemThread};
  for (size_t service = 0; service < Threads().size(); ++service) {
    ServiceThread& t = Threads()[service];
    if (t.running.load()) t.thread = std::thread(kBodies[service]);
  }
}

// Caller holds ExecutiveLock. Position 1 is read each time because completing a command takes it
// off the list and brings the next one forward.
void CancelCommServiceCommands() {
  for (size_t service = 0; service < Threads().size(); ++service) {
    CommandList* list = Threads()[service].list;
    if (list == nullptr) continue;
    while (CommandRecord* command = CommandPool.ListGetAt(list, 1)) {
      // The device's state is reset before the command ends, so no reply or call of the cancelled
      // request stays pending.
      ResetDevice(static_cast<CommService>(service));
      command->returnList = nullptr;
      CancelCommandMotion(command);
      ReleaseTaskPrograms(command);
      CompleteCommand(command);
      if (command->owner == list) break;  // not taken off: never loop on it
    }
  }
}

// Call without ExecutiveLock: a thread needs it to close its device and end, so a caller holding
// it would wait out the whole limit for each running service.
void StopCommServiceThreads() {
  for (ServiceThread& t : Threads()) {
    if (!t.thread.joinable()) continue;
    t.running.store(false);
    t.state.store(-1);
    // Set after both flags, so the woken thread finds the stop already requested.
    t.event.Set();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopJoinLimitMs);
    // std::thread has no join with a time limit, so ended is polled; once it is set, the join
    // returns almost at once.
    while (!t.ended.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (t.ended.load()) {
      t.thread.join();
    } else {
      LogEvent("Servizio di comunicazione non terminato entro 60 s: lasciato",
               kServiceReportSeverity);
      t.thread.detach();
    }
  }
}

void DeleteCommServiceLists() {
  win32::Guard guard(ExecutiveLock());
  for (ServiceThread& t : Threads()) {
    if (t.list != nullptr) CommandPool.DeleteCommandList(t.list);
    t.list = nullptr;
  }
}

void StopCommServices() {
  {
    win32::Guard guard(ExecutiveLock());
    CancelCommServiceCommands();
  }
  StopCommServiceThreads();
  DeleteCommServiceLists();
}

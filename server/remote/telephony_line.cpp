/*
 * Drives one voice line for the telephony service: requests go down to the line, and its messages
 * come back through TelephonyLineCallback, which wakes the service when a call connects or ends or
 * a digit arrives. Two states are kept apart: LineState, under its own mutex, follows the current
 * call, while the service's CTelephonyLine, under ExecutiveLock, holds what the service reads.
 * Code that needs both leaves the mutex before it takes ExecutiveLock, which rules out a deadlock
 * between them. InitTelephonyLine has to succeed first; without a line the other operations fail
 * or do nothing.
 */
#include "server/remote/telephony_line.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/path_map.h"
#include "platform/win32/voice_line.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"

namespace {

constexpr uint32_t kLowestApiVersion = 0x00010003;
constexpr uint32_t kHighestApiVersion = 0x0FFF0FFF;
constexpr int16_t kTelephonyReportSeverity = 0;

// The line state; its mutex is never held while ExecutiveLock is taken.
struct LineState {
  // Recursive because the callback's idle case calls HangUpCall, which locks again on the same
  // thread.
  std::recursive_mutex mutex;
  std::unique_ptr<win32::VoiceModemLine> line;
  uint32_t version = 0;
  int deviceId = 0;
  // 0 means no current call; PlayWaveOnLine's stop check also ends on it.
  uintptr_t call = 0;
  uintptr_t lastEndedCall = 0;  // handles only grow: a message of one at or below is late
  // Request numbers, kept to match a later kLineReply with its request; 0 stands for none.
  int32_t makeCallRequest = 0;
  int32_t dropRequest = 0;
  bool answered = false;
  bool connected = false;
  bool disconnected = false;
};
LineState& State() {
  static LineState state;
  return state;
}
// Atomic, since StopWavePlayback sets it without a lock while another thread may be playing.
std::atomic<bool> g_stopWave{false};
std::atomic<void (*)()> g_wake{nullptr};
CTelephonyLine* g_telephonyLine = nullptr;

void Wake() {
  // Loaded once, so the pointer tested is the one called even if SetTelephonyWake replaces it in
  // between.
  if (void (*wake)() = g_wake.load()) wake();
}

std::string ModemPort() {
  char port[64] = {};
  if (!ReadRegistryValue(kServerRegistryKey, "TelephonyModemPort", port, sizeof port)) return "";
  return port;
}

bool PostToMainLoop() {
  win32::MainLoop* loop = ServerMainLoop();
  return loop != nullptr && loop->Post(win32::kWmLineCallback, 0, 0);
}

// The connected call's line state becomes its kind 1000 ms after the connection, on the main
// loop's timer (the main thread fires every client event: it never sleeps the second).
void SettleConnectedCall() {
  auto settle = [] {
    {
      std::lock_guard lock(State().mutex);
      if (!State().connected) return;  // the call ended meanwhile
    }
    {
      win32::Guard guard(ExecutiveLock());
      // An outgoing call with callKind 2 sets lineState 2 here. The pointer is tested under the
      // lock because the service's thread may have deleted the object.
      if (g_telephonyLine != nullptr) g_telephonyLine->lineState = g_telephonyLine->callKind;
    }
    Wake();
  };
  win32::MainLoop* loop = ServerMainLoop();
  if (loop == nullptr) {
    settle();
    return;
  }
  loop->SetTimer(kTelephonyConnectTimerId, kConnectedSettleMs, [settle](uint32_t id) {
    // Killed at its first tick, so one connection settles once.
    if (win32::MainLoop* l = ServerMainLoop()) l->KillTimer(id);
    settle();
  });
}

}  // namespace

void CTelephonyLine::RemoveDigits(int count) {
  if (count <= 0) return;
  if (count >= digitCount) {
    ClearDigits();
    return;
  }
  // The + 1 takes the terminator along: with "12345" and count 2, four bytes move, "345" and its
  // zero, and digitCount becomes 3.
  std::memmove(digits, digits + count, static_cast<size_t>(digitCount - count) + 1);
  digitCount = static_cast<int16_t>(digitCount - count);
}

CTelephonyLine*& TelephonyLine() { return g_telephonyLine; }

void SetTelephonyWake(void (*wake)()) { g_wake.store(wake); }

bool InitTelephonyLine(int deviceId, int* error) {
  LineState& s = State();
  std::lock_guard lock(s.mutex);
  *error = 0;
  s.deviceId = deviceId;
  if (s.line) return true;
  // Held locally until all steps have passed; an early return destroys it and leaves s.line null,
  // so a later call starts afresh.
  auto line = std::make_unique<win32::VoiceModemLine>();
  const std::string port = deviceId == 0 ? ModemPort() : std::string();
  if (line->Initialize(port, &TelephonyLineCallback, &PostToMainLoop) != 0) {
    *error = 1;
    return false;
  }
  // The preferred version is asked for alone first, the wide range only when that is refused. The
  // version agreed stays in s.version for ReopenLineForIncoming.
  if (line->NegotiateApiVersion(win32::kLineApiVersion, win32::kLineApiVersion, &s.version) != 0 &&
      line->NegotiateApiVersion(kLowestApiVersion, kHighestApiVersion, &s.version) != 0) {
    *error = 2;
    return false;
  }
  if (line->Open(s.version, win32::kCallPrivilegeNone) != 0) {
    *error = 3;
    return false;
  }
  if (line->GetLineDevStatus() != 0) {
    *error = 4;
    return false;
  }
  s.line = std::move(line);
  s.lastEndedCall = 0;  // a new line numbers its calls from 1 again
  win32::SetMainLoopLine(s.line.get());
  return true;
}

void ShutdownTelephonyLine() {
  LineState& s = State();
  // The main loop holds a plain pointer to the line, so it is taken away before the line is
  // destroyed.
  win32::SetMainLoopLine(nullptr);
  std::unique_ptr<win32::VoiceModemLine> line;
  {
    std::lock_guard lock(s.mutex);
    line = std::move(s.line);
    s.call = 0;
    s.lastEndedCall = 0;
    s.answered = s.connected = s.disconnected = false;
  }
  // Outside the mutex, which a callback still running may be waiting for.
  if (line) (void)line->Shutdown();
  if (win32::MainLoop* loop = ServerMainLoop()) loop->KillTimer(kTelephonyConnectTimerId);
}

int ReopenLineForIncoming() {
  LineState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.line) return 0;
  (void)s.line->Close();
  // Opened as owner this time, the privilege with which the callback adopts an incoming call.
  // Returns 0 also when there is no line.
  return s.line->Open(s.version, win32::kCallPrivilegeOwner) == 0 ? 1 : 0;
}

bool MakeTelephoneCall(const char* number) {
  LineState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.line) return false;
  s.call = 0;
  s.makeCallRequest = 0;
  uintptr_t call = 0;
  // The mutex stays held until the request number is stored, so a reply handled on another thread
  // cannot be compared with the old one.
  const int32_t request = s.line->MakeCall(number, &call);
  if (request < 0) return false;
  s.call = call;
  s.makeCallRequest = request;
  return true;
}

void HangUpCall() {
  LineState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.connected) StopWavePlayback();
  if (s.line && s.call != 0) {
    // A call the other side ended was already dropped by the callback; it is not dropped twice.
    if (!s.disconnected) s.dropRequest = s.line->Drop(s.call);
    (void)s.line->DeallocateCall(s.call);  // the modem's line is free for the next call
    // After call 5 ends, late messages for 5 or below are ignored, while call 6 gets through.
    s.lastEndedCall = std::max(s.lastEndedCall, s.call);
  }
  s.answered = s.connected = s.disconnected = false;
  s.call = 0;
}

// Returns 0 on each path, so the result does not tell whether anything was played.
int PlayWaveOnLine(const char* path) {
  LineState& s = State();
  win32::VoiceModemLine* line = nullptr;
  {
    std::lock_guard lock(s.mutex);
    uint32_t in = 0, out = 0;
    // The ids themselves go unused: the queries establish that the current call has wave devices
    // both ways.
    if (!s.line || s.line->GetWaveId(s.call, "wave/in", &in) != 0 ||
        s.line->GetWaveId(s.call, "wave/out", &out) != 0)
      return 0;
    // Playback runs without the mutex; holding it would block HangUpCall and the callback until
    // the message ended.
    line = s.line.get();
  }
  const win32::MappedPath mapped = win32::MapWindowsPath(path);
  win32::WaveFormat format;
  std::vector<uint8_t> samples;
  std::string why;
  if (!mapped.ok || !win32::ReadWaveFile(mapped.hostPath, &format, &samples, &why)) {
    LogEvent(std::string("Messaggio telefonico ") + path + ": " + (mapped.ok ? why : "percorso"),
             kTelephonyReportSeverity);
    return 0;
  }
  if (!win32::VoiceModemTakes(format)) {
    LogEvent(std::string("Messaggio telefonico ") + path + ": formato non 8 kHz mono PCM",
             kTelephonyReportSeverity);
    return 0;
  }
  // Cleared just before playing, or the stop of an earlier message would end this one at once.
  g_stopWave.store(false);
  // The line lives until the service stops, which waits for this request's thread.
  (void)line->PlayVoice(format, samples, [&s] {
    if (g_stopWave.load()) return true;
    std::lock_guard lock(s.mutex);
    return s.disconnected || s.call == 0;
  });
  return 0;
}

void StopWavePlayback() { g_stopWave.store(true); }

void TelephonyLineCallback(uintptr_t call, uint32_t message, uintptr_t p1, uintptr_t p2,
                           uintptr_t p3) {
  LineState& s = State();
  switch (message) {
    case win32::kLineCallState: {
      bool ended = false;
      bool connectedNow = false;
      {
        std::lock_guard lock(s.mutex);
        if (!s.line) return;
        // The idle a hang-up's OK reports may come after the next call was made: it is the
        // ended call's, not a second call to refuse.
        if (call != 0 && call <= s.lastEndedCall) return;
        // An incoming call becomes current only when there is none: with call 7 current, an
        // offered call 8 is dropped below.
        if (p3 == win32::kCallPrivilegeOwner && s.call == 0) s.call = call;
        if (call != s.call) {
          (void)s.line->Drop(call);  // a second call while one is current
          return;
        }
        switch (p1) {
          case win32::kCallStateIdle:
            (void)s.line->DeallocateCall(call);
            s.lastEndedCall = std::max(s.lastEndedCall, call);
            // Zeroed first, so that HangUpCall does not drop or deallocate the call a second time
            // and just stops playback and resets the flags.
            s.call = 0;
            HangUpCall();
            return;
          case win32::kCallStateOffering:
          case win32::kCallStateAccepted:
            // Offering and accepted may both arrive for one call; it is answered once.
            if (!s.answered) {
              (void)s.line->Answer(call);
              s.answered = true;
            }
            return;
          case win32::kCallStateBusy:
          case win32::kCallStateDisconnected:
            if (!s.disconnected) s.dropRequest = s.line->Drop(call);
            // s.call stays set until the idle message or HangUpCall, which still have to
            // deallocate the call.
            s.disconnected = true;
            ended = true;
            break;
          case win32::kCallStateConnected:
            if (s.connected) return;
            s.connected = true;
            (void)s.line->MonitorDigits(call);
            connectedNow = true;
            break;
          default:
            return;
        }
      }
      // Past the mutex's scope, as ExecutiveLock must not be awaited while holding it.
      if (ended) {
        {
          win32::Guard guard(ExecutiveLock());
          if (g_telephonyLine != nullptr) g_telephonyLine->lineState = 0;
        }
        Wake();
      }
      if (connectedNow) SettleConnectedCall();
      return;
    }
    case win32::kLineLineDevState:
      if ((p1 & win32::kLineDevStateReinit) != 0) HangUpCall();
      return;
    case win32::kLineMonitorDigits: {
      {
        win32::Guard guard(ExecutiveLock());
        CTelephonyLine* t = g_telephonyLine;
        // At most 257 digits are kept: the last goes to index 256 and its terminator to 257, the
        // end of the array. Further digits are dropped, though the service is still woken.
        if (t != nullptr && t->digitCount < static_cast<int16_t>(CTelephonyLine::kMaxDigits)) {
          t->digits[t->digitCount++] = static_cast<char>(p1);
          t->digits[t->digitCount] = '\0';
        }
      }
      Wake();
      return;
    }
    case win32::kLineReply: {
      bool hangUp = false;
      {
        std::lock_guard lock(s.mutex);
        const auto request = static_cast<int32_t>(p1);
        // A nonzero p2 marks a failed request. Request 0 is excluded, since it would match the
        // fields' "none"; a failed drop or call then ends in HangUpCall.
        hangUp =
            p2 != 0 && request != 0 && (request == s.dropRequest || request == s.makeCallRequest);
      }
      if (hangUp) HangUpCall();
      return;
    }
    default:
      return;
  }
}

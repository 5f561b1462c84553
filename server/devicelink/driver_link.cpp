/*
 * Carries the server's requests to the kernel driver through DeviceIoControl. Most
 * DeviceDriverLink senders take the main handle from g_handles, pass the caller's record as input
 * and output buffer alike, and go through LockedCall, which holds DriverLock for the device call
 * and then reports the outcome to g_failures. SetupRequest works on a handle given by the caller
 * and without the lock, but feeds the same failure run. PollDriverCommands keeps one hold of the
 * lock over several records. The handles have to be filled in through DriverDevice() before
 * anything is sent, and CloseDriverDevice sends its last request before it closes them.
 */
#include "server/devicelink/driver_link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "server/records/event_log.h"

namespace {

DriverHandles g_handles;

// Failed calls since the last success. The first failure and the count at the next success
// are logged; the log call runs outside every lock of the link. A success with no failure
// before it costs one atomic load.
class FailureRun {
 public:
  // fetch_add answers the count before this call, so one thread alone sees 0 and logs, even when
  // several calls fail at once. Three failures and then a success give two log lines: the code of
  // the first failure, then the count 3.
  void Failed(uint32_t code) {
    if (failures_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    char text[96];
    std::snprintf(text, sizeof text, "Chiamata al driver fallita: codice 0x%06X", code);
    LogEvent(text, -99);
  }

  void Succeeded() {
    if (failures_.load(std::memory_order_acquire) == 0) return;
    // The exchange takes the count and clears it in one step, so of two successes arriving
    // together one gets the number and the other gets 0.
    const int count = failures_.exchange(0, std::memory_order_acq_rel);
    if (count == 0) return;  // another success logged this run
    char text[96];
    std::snprintf(text, sizeof text, "Chiamate al driver fallite: %d", count);
    LogEvent(text, -99);
  }

  int Count() const { return failures_.load(std::memory_order_acquire); }
  void Reset() { failures_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> failures_{0};
};

FailureRun g_failures;

bool Call(win32::HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
          uint32_t outLength) {
  // The number of bytes returned is dropped: the outcome rests on the call's result alone, and a
  // short answer is not told apart from a full one.
  uint32_t returned = 0;
  return win32::DeviceIoControl(handle, code, in, inLength, out, outLength, &returned);
}

// One hot-path call on the main handle under DriverLock; false when the call failed.
// The caller has checked that the main handle is open.
bool LockedCall(win32::HANDLE handle, DriverIoControl code, const void* in, uint32_t inLength,
                void* out, uint32_t outLength) {
  bool ok = false;
  {
    // The inner block ends the hold before g_failures is told, because that may write to the log.
    win32::Guard guard(DriverLock());
    ok = Call(handle, IoControlCode(code), in, inLength, out, outLength);
  }
  if (ok) {
    g_failures.Succeeded();
  } else {
    g_failures.Failed(IoControlCode(code));
  }
  return ok;
}

void SendCommandRecord(DriverIoControl code, VosDrvCommandRecord* record) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle) return;
  // Read once before the call: the driver answers into the same buffer, so the length field may be
  // overwritten while it is in use.
  const uint32_t length = record->length;
  if (!LockedCall(handle, code, record, length, record, length)) {
    record->status = static_cast<int16_t>(DriverStatus::CallFailed);
    // Cleared so that the caller does not wait for the completion of a command that was never
    // queued.
    record->pending = 0;
  }
}

}  // namespace

win32::CriticalSection& DriverLock() {
  // Built on the first call, so code that runs during static initialisation can already take the
  // lock.
  static win32::CriticalSection lock("DriverLock", win32::LockRank::Driver);
  return lock;
}

DriverHandles& DriverDevice() { return g_handles; }

bool NoDriverDevice() { return g_handles.main == kNoHandle && g_handles.presence == kNoHandle; }

bool SetupRequest(win32::HANDLE handle, DriverIoControl code, const void* in, uint32_t inLength,
                  void* out, uint32_t outLength) {
  // Both empty values are refused, since the main handle is 0 when absent while the board and
  // extra handles are -1.
  if (handle == kNoHandle || handle == kFreeHandle) return false;
  const bool ok = Call(handle, IoControlCode(code), in, inLength, out, outLength);
  if (ok) {
    g_failures.Succeeded();
  } else {
    g_failures.Failed(IoControlCode(code));
  }
  return ok;
}

void DeviceDriverLink::SendDriverCommand(VosDrvCommandRecord* record) {
  SendCommandRecord(DriverIoControl::HandlingMov, record);
}

int32_t PollDriverCommands(VosDrvCommandRecord* const* records, const int16_t* finishedPending,
                           int32_t count) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle || records == nullptr || count <= 0) return 0;
  const uint32_t code = IoControlCode(DriverIoControl::HandlingMov);
  int32_t sent = 0;
  bool ok = true;
  {
    win32::Guard guard(DriverLock());
    while (sent < count) {
      // Read before sent advances, so that it belongs to the record sent next; without a
      // finishedPending list the extra stop value is 0, which means none.
      const int16_t endsToo = finishedPending != nullptr ? finishedPending[sent] : 0;
      // Counted before the call, so a record whose call fails is included in the answer. With
      // three records answering pending 7, 0 and 7, the loop stops at the second and returns 2.
      VosDrvCommandRecord* record = records[sent++];
      const uint32_t length = record->length;
      ok = Call(handle, code, record, length, record, length);
      if (!ok) {
        record->status = static_cast<int16_t>(DriverStatus::CallFailed);
        record->pending = 0;
        break;
      }
      // Succeeded has not run yet for this batch, so a non-zero count here means that failures are
      // still waiting to be reported.
      if (g_failures.Count() != 0) break;  // the end of a failure run: logged below
      if (record->pending == 0 || (endsToo != 0 && record->pending == endsToo)) break;
    }
  }
  // One report stands for the whole batch: the loop ends at the first failed call, so ok holds the
  // outcome of the last record sent.
  if (ok) {
    g_failures.Succeeded();
  } else {
    g_failures.Failed(code);
  }
  return sent;
}

void DeviceDriverLink::SendHecCommand(VosDrvCommandRecord* record) {
  SendCommandRecord(DriverIoControl::HandlingHec, record);
}

uint32_t DeviceDriverLink::RequestSharedArea(uint32_t operation, uint32_t size) {
  SetupWords words;
  words.first = static_cast<int32_t>(operation);
  words.value = static_cast<int32_t>(size);
  if (!SetupRequest(g_handles.main, DriverIoControl::SharedArea, &words, sizeof words, &words,
                    sizeof words)) {
    // Stands for a missing main handle as well as a failed call; a caller has to treat 0 as no
    // area.
    return 0;
  }
  return static_cast<uint32_t>(words.value);
}

void DeviceDriverLink::SendServiceCommand(VosDrvServiceRecord* record) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle) return;
  if (!LockedCall(handle, DriverIoControl::HandlingService, record, kServiceRecordBytes, record,
                  kServiceRecordBytes)) {
    // Cleared along with the error result so that leftover bytes in the record are not taken for a
    // fetched answer.
    record->answerFlag = 0;
    record->result = static_cast<int16_t>(DriverStatus::CallFailed);
  }
}

int16_t DeviceDriverLink::SendPlcRequest(VosDrvPlcRecord* record) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle) return 0;
  // The lengths come from the caller's record; they never reach past the record.
  const auto in = static_cast<uint32_t>(
      std::clamp<int>(record->inputLength, 0, static_cast<int>(sizeof(VosDrvPlcRecord))));
  // An output length of 0, as the writes use, also turns the output pointer into null below.
  const auto out = static_cast<uint32_t>(
      std::clamp<int>(record->outputLength, 0, static_cast<int>(sizeof(VosDrvPlcRecord))));
  // A failed call may have written the output: the answer goes back to what was sent.
  VosDrvPlcRecord sent;
  // Only the bytes sent are saved, and only those are put back; with an input length of 22 (three
  // entries), bytes 22 to 73 are left as the failed call left them.
  std::memcpy(&sent, record, in);
  if (!LockedCall(handle, DriverIoControl::HandlingPlc, record, in, out == 0 ? nullptr : record,
                  out)) {
    std::memcpy(record, &sent, in);
    // Must follow the copy back, because the status word at offset 6 lies inside the restored
    // bytes and would be overwritten.
    record->status = static_cast<int16_t>(PlcStatus::CallFailed);
  }
  return record->status;
}

int16_t DeviceDriverLink::SendPlcDeclaration(VosDrvPlcDeclaration* record) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle) return 0;
  // The answer is shorter than the request: 8 bytes reach up to the status, so the point
  // description behind it stays as the caller wrote it.
  if (!LockedCall(handle, DriverIoControl::HandlingPlc, record, kPlcDeclarationBytes, record,
                  kPlcDeclarationAnswerBytes)) {
    record->status = static_cast<int16_t>(PlcStatus::CallFailed);
  }
  return record->status;
}

bool DeviceDriverLink::SendEventRegistration(VosDrvEventRegistration* record) {
  const win32::HANDLE handle = g_handles.main;
  if (handle == kNoHandle) return false;
  // This record has no status word, so the return value is the one sign of a failure.
  return LockedCall(handle, DriverIoControl::ComunicaEvento, record, kEventRegistrationBytes,
                    record, kEventRegistrationBytes);
}

bool DeviceDriverLink::HasMainDevice() const { return g_handles.main != kNoHandle; }

DeviceDriverLink& DeviceLink() {
  static DeviceDriverLink link;
  return link;
}

void CloseDriverDevice() {
  // The ETEL board handles are the board support's; the board handle aliases the main one.
  g_handles.board = kFreeHandle;
  // The release goes out on the main handle and therefore comes before the close. Its result is
  // not used: the shutdown goes on either way. Clearing each handle after its close makes a second
  // call of this function do nothing.
  if (g_handles.main != kNoHandle) {
    VosDrvEventRegistration release{};
    release.kind = static_cast<int16_t>(EventKind::Release);
    DeviceLink().SendEventRegistration(&release);
    win32::CloseHandle(g_handles.main);
    g_handles.main = kNoHandle;
    // The slots are taken to be filled from the front, so the first free one ends the walk; a
    // handle stored behind a gap would stay open.
    for (win32::HANDLE& extra : g_handles.extra) {
      if (extra == kFreeHandle) break;
      win32::CloseHandle(extra);
      extra = kFreeHandle;
    }
  }
  if (g_handles.secondCavrel != kNoHandle) {
    win32::CloseHandle(g_handles.secondCavrel);
    g_handles.secondCavrel = kNoHandle;
  }
  if (g_handles.presence != kNoHandle) {
    win32::CloseHandle(g_handles.presence);
    g_handles.presence = kNoHandle;
  }
}

int DriverCallFailuresInRun() { return g_failures.Count(); }
// Drops the count without the log line that a success would write.
void ResetDriverCallFailures() { g_failures.Reset(); }

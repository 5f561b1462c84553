/*
 * Sends commands to the modem and collects its replies, with waitingForReply in the port's call
 * state as the link between the two. SendModemCommand refuses to write while that flag is set and
 * sets it after writing; WaitModemReply reads the ring until a final line, a full buffer or the
 * deadline, then stores the flag its caller chose.
 */
#include "server/remote/modem_dialogue.h"

#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"

namespace {

constexpr uint32_t kReplyPollMs = 50;

bool IsLine(const char* line, const char* upper, const char* lower) {
  return std::strcmp(line, upper) == 0 || std::strcmp(line, lower) == 0;
}

int16_t WriteText(CSerialPort& modem, int16_t length, const char* text) {
  if (text == nullptr || length < 0) return kModemNoReply;
  // Bytes left from earlier would otherwise be read as the reply to this text.
  DrainModemInput(modem);
  (void)modem.Write(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(length));
  return 0;
}

}  // namespace

void DrainModemInput(CSerialPort& modem) { modem.receiveRing.Clear(); }

int16_t SendModemCommand(CSerialPort& modem, int16_t length, const char* text, int16_t flagValue) {
  ModemCallState& s = modem.call;
  if (s.waitingForReply != kModemIdle) {
    // Busy at once: a sleep here would hold ExecutiveLock, which the reader needs to clear
    // the flag. The service runs the step again later.
    const auto now = static_cast<int64_t>(win32::CurrentClock().MonotonicMs());
    // The time of the first refusal is kept across calls. Refused first at 1000 ms, a command gets
    // kModemCommandBusy until 4000 ms, then kModemNoReply, and the mark is cleared for a new
    // count.
    if (s.commandBusySinceMs < 0) s.commandBusySinceMs = now;
    if (now - s.commandBusySinceMs < static_cast<int64_t>(kModemBusyLimitMs)) {
      return kModemCommandBusy;
    }
    s.commandBusySinceMs = -1;
    return kModemNoReply;
  }
  s.commandBusySinceMs = -1;
  const int16_t written = WriteText(modem, length, text);
  if (written == 0) s.waitingForReply = flagValue;
  return written;
}

int16_t SendModemText(CSerialPort& modem, int16_t length, const char* text) {
  (void)WriteText(modem, length, text);
  return 0;
}

int16_t WaitModemReply(CSerialPort& modem, int16_t* outLength, char* line, int16_t maxLength,
                       int16_t flagAfter, uint32_t timeoutMs) {
  const int16_t capacity = maxLength > 0 ? maxLength : 0;
  if (line != nullptr) line[0] = '\0';
  const uint64_t deadline = win32::CurrentClock().MonotonicMs() + timeoutMs;
  int16_t count = 0;
  int16_t result = 0;
  char scratch = 0;  // a line of no characters
  // Without a buffer characters are only counted; text stays empty and matches no final line, so
  // the wait ends by count or by time.
  char* text = line != nullptr ? line : &scratch;
  for (;;) {
    // Tested before the line end is read, so maxLength must be at least 6 for "ERROR" to give 1.
    if (count >= capacity) {
      result = 0;
      break;
    }
    uint8_t byte = 0;
    if (modem.GetByte(&byte) != 0) {
      if (byte == '\r') continue;
      if (byte != '\n') {
        if (line != nullptr) {
          text[count] = static_cast<char>(byte);
          text[count + 1] = '\0';
        }
        ++count;
        continue;
      }
      if (IsLine(text, "OK", "ok")) {
        result = 0;
        break;
      }
      if (IsLine(text, "ERROR", "error")) {
        result = 1;
        break;
      }
      count = 0;  // another line: collection restarts, the deadline stays
      text[0] = '\0';
      continue;
    }
    if (timeoutMs == 0) {
      result = kModemReplyNotYet;
      break;
    }
    // Reached only with an empty ring: bytes that have already arrived are handled even after the
    // deadline.
    if (win32::CurrentClock().MonotonicMs() >= deadline) {
      result = kModemNoReply;
      break;
    }
    ExecutiveLock().Leave();
    win32::SleepOnClock(kReplyPollMs);
    ExecutiveLock().Enter();
  }
  if (outLength != nullptr) *outLength = count;
  // Set on every way out, kModemReplyNotYet included, so a caller that polls passes the value the
  // flag should keep.
  modem.call.waitingForReply = flagAfter;
  return result;
}

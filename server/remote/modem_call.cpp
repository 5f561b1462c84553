/*
 * Follows incoming calls one byte at a time, with all progress kept in ModemCallState. A complete
 * RING moves waitingForReply from idle to kModemCallerAwaited; the text between the next two
 * double quotes becomes callerNumber, and the closing quote sets callSeen and returns to idle.
 */
#include "server/remote/modem_call.h"

namespace {
constexpr char kRing[] = "RING";
}  // namespace

bool DetectsCalls(const ModemCallState& s) {
  return s.smsInProgress == 0 &&
         (s.waitingForReply == kModemIdle || s.waitingForReply == kModemCallerAwaited);
}

bool FeedCallByte(ModemCallState& s, uint8_t byte) {
  if (s.waitingForReply == kModemIdle) {
    if (s.ringMatch < 0 || s.ringMatch > 3 || byte != static_cast<uint8_t>(kRing[s.ringMatch])) {
      // A mismatch restarts without counting the byte: R, I, R, I, N, G is no ring.
      s.ringMatch = 0;
      return false;
    }
    s.ringLetters[s.ringMatch] = static_cast<char>(byte);
    if (++s.ringMatch == 4) {
      s.waitingForReply = kModemCallerAwaited;
      s.callerPosition = 0;
      s.callerTruncated = false;
    }
    return false;
  }
  if (s.waitingForReply != kModemCallerAwaited) return false;
  if (s.callerPosition == 0) {
    if (byte == '"') s.callerPosition = 1;
    return false;
  }
  // The position runs one ahead of the characters stored: after the quote and "39" it is 3, so the
  // next character goes to index 2.
  const size_t stored = static_cast<size_t>(s.callerPosition - 1);
  if (byte == '"') {
    s.callerNumber[stored] = '\0';
    s.ringMatch = 0;
    s.callerPosition = 0;
    s.waitingForReply = kModemIdle;
    s.callSeen = 1;
    return false;
  }
  if (stored >= kCallerNumberChars) {
    const bool first = !s.callerTruncated;
    s.callerTruncated = true;
    return first;
  }
  s.callerNumber[stored] = static_cast<char>(byte);
  ++s.callerPosition;
  return false;
}

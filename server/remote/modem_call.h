#pragma once
// Incoming-call detection of the modem ports: "RING", then the caller number between the
// double quotes of the +CLIP line that follows it. The reader feeds it the received bytes one
// after another while no reply is awaited (waitingForReply 0 or -1) and no SMS dialogue runs.
#include <cstddef>
#include <cstdint>

constexpr size_t kCallerNumberChars = 63;

// Waiting-for-reply flag values.
constexpr int16_t kModemIdle = 0;
constexpr int16_t kModemReplyAwaited = 1;
constexpr int16_t kModemCallerAwaited = -1;

struct ModemCallState {
  int16_t ringMatch = 0;  // letters of "RING" matched, 0-4
  char ringLetters[4] = {};
  int16_t waitingForReply = kModemIdle;
  int16_t callerPosition = 0;  // 0 before the opening quote, then characters stored + 1
  char callerNumber[kCallerNumberChars + 1] = {};
  int16_t callSeen = 0;  // 1 once a call with its caller number was seen
  int16_t smsInProgress = 0;
  bool callerTruncated = false;  // characters past the 63rd dropped for this number
};

// True while the reader takes bytes for the detection.
bool DetectsCalls(const ModemCallState& state);
// One byte through the detection. True when this byte is the first dropped past the 63rd
// character of a caller number (for the caller to log once).
bool FeedCallByte(ModemCallState& state, uint8_t byte);

#pragma once
// The AT dialogue with a modem on its CSerialPort: commands written, replies awaited line by
// line. Every function runs on the service's thread with ExecutiveLock held once; the waits
// release it while they sleep, so that the port's reader can fill the ring, and end by the
// monotonic clock.
#include <cstdint>

class CSerialPort;

// SendModemCommand: a reply is still awaited; nothing written, try again in 100 ms.
constexpr int16_t kModemCommandBusy = -997;
// WaitModemReply without a time-out and nothing in the ring.
constexpr int16_t kModemReplyNotYet = -998;
// No reply within the time-out, or a command busy for 3000 ms.
constexpr int16_t kModemNoReply = -999;
constexpr uint32_t kModemBusyRetryMs = 100;
constexpr uint32_t kModemBusyLimitMs = 3000;

// Takes every byte from the ring.
void DrainModemInput(CSerialPort& modem);
// While a reply is awaited (flag 1 or -1): kModemCommandBusy at once, nothing written, and
// kModemNoReply once the first busy answer of this command is kModemBusyLimitMs old. Else the
// ring drained, text written, the flag set to flagValue; 0 (also kModemNoReply for a text
// that is not there).
int16_t SendModemCommand(CSerialPort& modem, int16_t length, const char* text, int16_t flagValue);
// The ring drained and text written; the flag untouched. 0.
int16_t SendModemText(CSerialPort& modem, int16_t length, const char* text);
// Collects reply lines into line (maxLength characters and a NUL) until one is "OK" or "ok"
// (0) or "ERROR" or "error" (1); other lines are skipped. kModemReplyNotYet with timeoutMs 0
// and an empty ring, kModemNoReply at the deadline, 0 when maxLength characters come without
// a line end. *outLength gets the characters collected, the flag flagAfter.
int16_t WaitModemReply(CSerialPort& modem, int16_t* outLength, char* line, int16_t maxLength,
                       int16_t flagAfter, uint32_t timeoutMs);

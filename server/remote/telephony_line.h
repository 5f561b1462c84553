#pragma once
// The telephone line of the telephony service: the line state (process-wide), the service's
// state object CTelephonyLine, and the line's operations and callback. Line device 0 is the
// voice modem of the registry value TelephonyModemPort (a COMn of SYSTEM\SerialPorts) of the
// server's key; without it every line call fails and the service makes no CTelephonyLine.
//
// The callback runs on the main loop's thread (win32::DispatchLineMessage); it changes the
// CTelephonyLine fields under ExecutiveLock and never holds that lock around a line call.
#include <cstddef>
#include <cstdint>

class CTelephonyLine {
 public:
  static constexpr size_t kMaxDigits = 257;
  virtual ~CTelephonyLine() = default;

  char digits[kMaxDigits + 1] = {};
  int16_t digitCount = 0;
  int16_t lineState = 0;  // 0 no call, 1 an incoming call connected, 2 an outgoing one
  int16_t callKind = 0;   // the line state the next connected call takes
  int16_t listen = 0;     // 1 while incoming calls are awaited

  void ClearDigits() {
    digits[0] = '\0';
    digitCount = 0;
  }
  // The first count digits taken off the front.
  void RemoveDigits(int count);
};

// The service's object (its thread makes and deletes it), or null. Under ExecutiveLock.
CTelephonyLine*& TelephonyLine();

// error: 0 none, 1 initialisation, 2 version, 3 open, 4 line status.
bool InitTelephonyLine(int deviceId, int* error);
// Without ExecutiveLock (the callback may be waiting for it).
void ShutdownTelephonyLine();
int ReopenLineForIncoming();  // 1 on success
bool MakeTelephoneCall(const char* number);
void HangUpCall();
int PlayWaveOnLine(const char* path);  // 0
void StopWavePlayback();

constexpr uint32_t kTelephonyConnectTimerId = 31;  // the main loop's 1000 ms after connected
constexpr uint32_t kConnectedSettleMs = 1000;

void TelephonyLineCallback(uintptr_t call, uint32_t message, uintptr_t p1, uintptr_t p2,
                           uintptr_t p3);

// What wakes the telephony service (the executive sets its thread's event).
void SetTelephonyWake(void (*wake)());

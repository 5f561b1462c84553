#pragma once
// A telephone line on a voice modem (a serial port named as on Windows, "COM5"), in the shape
// of the telephony calls a line application makes: initialise with a callback, negotiate, open,
// place, answer and drop calls, watch DTMF digits, find the call's wave device, and the voice
// transmit that plays a wave message into the call.
//
//   place    ATD<number>;          answer  ATA          drop  ATH
//   voice    AT+FCLASS=8, AT+VTX, the samples DLE-stuffed, DLE ETX
//   from the modem: RING / +CLIP   offering        CONNECT / VCON          connected
//                   BUSY           busy            NO ANSWER / NO CARRIER  disconnected
//                   DLE <digit>    a DTMF digit    OK / ERROR              the command's reply
//
// The modem's lines are read on a thread of the line; its callbacks are queued and run where
// the owner's poster says (the server: its main loop, through DispatchLineMessage).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/main_loop.h"
#include "platform/win32/wake_signal.h"

namespace win32 {

// Results: 0, a request id (> 0) or one of these.
constexpr int32_t kLineErrOperationUnavail = static_cast<int32_t>(0x80000049);
constexpr int32_t kLineErrInvalCallHandle = static_cast<int32_t>(0x80000018);
constexpr int32_t kLineErrIncompatibleApiVersion = static_cast<int32_t>(0x8000003C);
constexpr int32_t kLineErrOperationFailed = static_cast<int32_t>(0x80000048);
constexpr int32_t kLineErrCallUnavail = static_cast<int32_t>(0x80000007);

// Callback messages and their parameters.
constexpr uint32_t kLineCallState = 2;      // p1 state, p3 privilege
constexpr uint32_t kLineLineDevState = 8;   // p1 kLineDevStateReinit
constexpr uint32_t kLineMonitorDigits = 9;  // p1 the digit
constexpr uint32_t kLineReply = 12;         // p1 request id, p2 0 or an error
constexpr uint32_t kLineDevStateReinit = 0x00040000;

constexpr uint32_t kCallStateIdle = 0x1;
constexpr uint32_t kCallStateOffering = 0x2;
constexpr uint32_t kCallStateAccepted = 0x4;
constexpr uint32_t kCallStateBusy = 0x40;
constexpr uint32_t kCallStateConnected = 0x100;
constexpr uint32_t kCallStateDisconnected = 0x4000;

constexpr uint32_t kCallPrivilegeNone = 0x1;
constexpr uint32_t kCallPrivilegeOwner = 0x4;

constexpr uint32_t kLineApiVersion = 0x00010004;

// The main loop's message that runs the line callbacks queued for it.
constexpr uint32_t kWmLineCallback = kWmUser + 0x110;

using LineCallback =
    std::function<void(uintptr_t call, uint32_t message, uintptr_t p1, uintptr_t p2, uintptr_t p3)>;
// Runs a queued callback later on the owner's thread; false when it cannot.
using LinePoster = std::function<bool()>;

// The wave format the voice transmit takes: 8 kHz mono PCM, 8 or 16 bits.
struct WaveFormat {
  uint16_t formatTag = 0;  // 1 PCM
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t averageBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};
bool VoiceModemTakes(const WaveFormat& format);

// A RIFF WAVE file's format and samples. Chunk sizes are checked against the file; a "fmt " of
// at least 16 bytes and a "data" chunk above 0 and at most 64 MiB are required. false with
// the reason otherwise.
constexpr size_t kMaxWaveDataBytes = 64u << 20;
bool ReadWaveFile(const std::string& hostPath, WaveFormat* format, std::vector<uint8_t>* data,
                  std::string* why);

class VoiceModemLine {
 public:
  VoiceModemLine();
  ~VoiceModemLine();
  VoiceModemLine(const VoiceModemLine&) = delete;
  VoiceModemLine& operator=(const VoiceModemLine&) = delete;

  // The modem of port (empty: none, every call then answers kLineErrOperationUnavail).
  int32_t Initialize(const std::string& port, LineCallback callback, LinePoster poster);
  int32_t NegotiateApiVersion(uint32_t low, uint32_t high, uint32_t* version) const;
  // privileges kCallPrivilegeNone (outgoing only) or kCallPrivilegeOwner (incoming offered).
  int32_t Open(uint32_t version, uint32_t privileges);
  int32_t GetLineDevStatus() const;
  // A request id; the call's handle in *call.
  int32_t MakeCall(const std::string& number, uintptr_t* call);
  int32_t Answer(uintptr_t call);
  int32_t Drop(uintptr_t call);
  int32_t DeallocateCall(uintptr_t call);
  int32_t MonitorDigits(uintptr_t call);
  // The call's wave device ("wave/in" and "wave/out" are the modem itself: id 0).
  int32_t GetWaveId(uintptr_t call, const std::string& deviceClass, uint32_t* id) const;
  int32_t Close();
  int32_t Shutdown();

  // The samples into the connected call; ends early when *stop turns true. 0, or an error.
  int32_t PlayVoice(const WaveFormat& format, const std::vector<uint8_t>& samples,
                    const std::function<bool()>& stop);

  // Runs the callbacks queued so far, on the calling thread (the poster's target).
  void RunQueuedCallbacks();

 private:
  struct Queued {
    uintptr_t call;
    uint32_t message;
    uintptr_t p1, p2, p3;
  };
  void Reader();
  void TakeLine(const std::string& line);
  void Notify(uintptr_t call, uint32_t message, uintptr_t p1, uintptr_t p2 = 0, uintptr_t p3 = 0);
  bool Send(const std::string& command);
  void ArmReply();
  bool Exchange(const std::string& command, const std::string& wanted);
  bool AwaitReply(const std::string& wanted, int timeoutMs);  // after ArmReply; disarms
  void StopReader();

  int fd_ = -1;
  bool initialized_ = false;
  bool open_ = false;
  uint32_t privileges_ = 0;
  LineCallback callback_;
  LinePoster poster_;
  WakeSignal wake_;
  std::thread reader_;
  bool stopping_ = false;

  mutable std::mutex mutex_;  // guards what follows, the reader's and the callers'
  std::deque<Queued> queued_;
  uintptr_t call_ = 0;  // the current call, 0 none
  uintptr_t nextCall_ = 0;
  uint32_t callState_ = 0;
  int32_t nextRequest_ = 0;
  std::deque<int32_t> pendingReplies_;  // requests whose OK / ERROR is awaited
  bool monitoring_ = false;
  std::vector<std::string> lines_;  // replies while a caller awaits one
  bool awaiting_ = false;
  std::string partial_;
  bool dle_ = false;
};

// The line whose callbacks the main loop runs (the server's); null clears it.
void SetMainLoopLine(VoiceModemLine* line);
// true when the message was the line's (its queued callbacks run).
bool DispatchLineMessage(const ThreadMessage& message);

}  // namespace win32

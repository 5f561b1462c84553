/*
 * Drives a voice modem with AT commands and turns its answers into queued telephony events.
 * Callers record a request under mutex_ and then write the command; the Reader thread splits the
 * incoming bytes into lines and DTMF codes, TakeLine updates the call state and Notify queues
 * events, which RunQueuedCallbacks delivers on the thread the poster reaches. PlayVoice instead
 * waits for its replies itself: while awaiting_ is set, OK, ERROR and CONNECT go to lines_ and not
 * to the pending requests. Initialize must come first, and Shutdown joins the reader before the
 * port is closed.
 */
#include "platform/win32/voice_line.h"

#include <condition_variable>
#include <cstring>
#include <fstream>

#include "platform/win32/serial_line.h"

namespace win32 {

namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr int kCommandWriteMs = 2000;
constexpr int kVoiceReplyMs = 5000;
// Also the grain at which PlayVoice can stop: 1024 bytes are 128 ms of 8-bit sound at 8 kHz, or 64
// ms of 16-bit.
constexpr size_t kVoiceChunkBytes = 1024;
constexpr size_t kMaxLineChars = 256;  // a longer modem line is cut there
constexpr SerialLineSettings kModemLine{115200, 8, 'n', 1};

// One condition for all lines in the process, so a waiter can be woken by another line's reader
// and must test its own lines_ again.
std::condition_variable& RepliesChanged() {
  static std::condition_variable changed;
  return changed;
}

bool IsDtmf(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Bytes 40 1F 00 00 give 0x1F40, which is 8000. Each byte is widened before the shift, as a high
// last byte would otherwise reach the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::mutex g_mainLoopLineMutex;
VoiceModemLine* g_mainLoopLine = nullptr;

}  // namespace

// The average byte rate and the block alignment are not looked at.
bool VoiceModemTakes(const WaveFormat& f) {
  return f.formatTag == 1 && f.channels == 1 && f.samplesPerSecond == 8000 &&
         (f.bitsPerSample == 8 || f.bitsPerSample == 16);
}

// Walks the chunks from offset 12 and returns at the first "data" chunk. The outputs count only on
// true: *format may already be filled when a later chunk fails. *why is written only on failure.
bool ReadWaveFile(const std::string& hostPath, WaveFormat* format, std::vector<uint8_t>* data,
                  std::string* why) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    *why = "non si apre";
    return false;
  }
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, which the length test below turns away as well.
  const std::streamoff size = in.tellg();
  in.seekg(0);
  if (size < 12) {
    *why = "troppo corto";
    return false;
  }
  uint8_t head[12];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    *why = "non RIFF WAVE";
    return false;
  }
  bool haveFormat = false;
  std::streamoff at = 12;
  while (at + 8 <= size) {
    uint8_t chunk[8];
    in.seekg(at);
    in.read(reinterpret_cast<char*>(chunk), sizeof chunk);
    const uint32_t length = Le32(chunk + 4);
    const std::streamoff body = at + 8;
    // Compared with what is left, which the loop condition keeps at 0 or more: in a 100-byte file
    // a chunk at 12 has its body at 20 and may hold up to 80 bytes.
    if (static_cast<std::streamoff>(length) > size - body) {
      *why = "blocco oltre la fine del file";
      return false;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) {
        *why = "formato troppo corto";
        return false;
      }
      // Only the common 16 bytes are read; a longer format chunk is stepped over by its stated
      // length, since each turn seeks afresh.
      uint8_t f[16];
      in.read(reinterpret_cast<char*>(f), sizeof f);
      *format = {Le16(f), Le16(f + 2), Le32(f + 4), Le32(f + 8), Le16(f + 12), Le16(f + 14)};
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *why = "dati prima del formato";
        return false;
      }
      if (length == 0 || length > kMaxWaveDataBytes) {
        *why = "dati vuoti o oltre 64 MiB";
        return false;
      }
      // By now length is bounded by both the file and the 64 MiB limit, so a false header cannot
      // ask for a huge buffer.
      data->resize(length);
      in.read(reinterpret_cast<char*>(data->data()), length);
      if (!in) {
        *why = "dati non letti";
        return false;
      }
      return true;
    }
    // A 17-byte chunk with its body at 20 puts the next header at 38, not 37.
    at = body + length + (length & 1);  // chunks are padded to even sizes
  }
  *why = haveFormat ? "nessun blocco dati" : "nessun formato";
  return false;
}

VoiceModemLine::VoiceModemLine() = default;

// A std::thread destroyed while joinable ends the process, so the reader has to be joined here at
// the latest.
VoiceModemLine::~VoiceModemLine() { (void)Shutdown(); }

int32_t VoiceModemLine::Initialize(const std::string& port, LineCallback callback,
                                   LinePoster poster) {
  if (initialized_) return kLineErrOperationFailed;
  if (port.empty()) return kLineErrOperationUnavail;
  const std::string device = SerialDevicePath(port);
  if (device.empty()) return kLineErrOperationUnavail;
  fd_ = OpenSerialLine(device, kModemLine, true);
  if (fd_ < 0) return kLineErrOperationUnavail;
  callback_ = std::move(callback);
  poster_ = std::move(poster);
  // StopReader leaves this true, and a new reader would return at its first check.
  stopping_ = false;
  initialized_ = true;
  // Started last, because the reader uses fd_ and poster_ without a lock.
  reader_ = std::thread(&VoiceModemLine::Reader, this);
  return 0;
}

int32_t VoiceModemLine::NegotiateApiVersion(uint32_t low, uint32_t high, uint32_t* version) const {
  if (!initialized_) return kLineErrOperationUnavail;
  // The caller's range must include the one version offered: 0x00010003 to 0x00020000 does, and
  // the answer is 0x00010004.
  if (low > kLineApiVersion || high < kLineApiVersion) return kLineErrIncompatibleApiVersion;
  *version = kLineApiVersion;
  return 0;
}

int32_t VoiceModemLine::Open(uint32_t version, uint32_t privileges) {
  if (!initialized_) return kLineErrOperationUnavail;
  if (version != kLineApiVersion) return kLineErrIncompatibleApiVersion;
  std::lock_guard lock(mutex_);
  open_ = true;
  privileges_ = privileges;
  return 0;
}

int32_t VoiceModemLine::GetLineDevStatus() const {
  if (!initialized_) return kLineErrOperationUnavail;
  return open_ ? 0 : kLineErrOperationFailed;
}

// A positive result only says that the command went out; the outcome follows as a kLineReply with
// the same id. Handle and request are recorded before the write, because the reader may see the
// modem's OK before Send returns.
int32_t VoiceModemLine::MakeCall(const std::string& number, uintptr_t* call) {
  if (!initialized_) return kLineErrOperationUnavail;
  int32_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return kLineErrOperationFailed;
    if (call_ != 0) return kLineErrCallUnavail;
    call_ = ++nextCall_;
    // Cleared so that a connected state left by an earlier call does not hide this call's CONNECT.
    callState_ = 0;
    monitoring_ = false;
    *call = call_;
    request = ++nextRequest_;
    pendingReplies_.push_back(request);
  }
  // The semicolon brings the modem back to command state after dialling, so its OK answers the
  // command and the connection is reported later. Written without the lock, which the reader needs
  // meanwhile.
  if (!Send("ATD" + number + ";\r")) return kLineErrOperationFailed;
  return request;
}

int32_t VoiceModemLine::Answer(uintptr_t call) {
  if (!initialized_) return kLineErrOperationUnavail;
  int32_t request = 0;
  {
    std::lock_guard lock(mutex_);
    if (call == 0 || call != call_) return kLineErrInvalCallHandle;
    request = ++nextRequest_;
    pendingReplies_.push_back(request);
  }
  return Send("ATA\r") ? request : kLineErrOperationFailed;
}

int32_t VoiceModemLine::Drop(uintptr_t call) {
  if (!initialized_) return kLineErrOperationUnavail;
  int32_t request = 0;
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    // Handles up to nextCall_ have been given out. With call 1 current and call 2 waiting, Drop(2)
    // sends AT+CHLD=0 and leaves call 1 alone, while Drop(3) is refused.
    if (call == 0 || call > nextCall_) return kLineErrInvalCallHandle;
    current = call == call_;
    request = ++nextRequest_;
    if (current) {
      pendingReplies_.push_back(request);
      // Only noted here; TakeLine reports the idle state when the OK arrives.
      callState_ = kCallStateIdle;
      monitoring_ = false;
    }
  }
  // A waiting call is refused; the current one hung up (its idle follows the modem's OK).
  if (!current) return Send("AT+CHLD=0\r") ? request : kLineErrOperationFailed;
  return Send("ATH\r") ? request : kLineErrOperationFailed;
}

int32_t VoiceModemLine::DeallocateCall(uintptr_t call) {
  if (!initialized_) return kLineErrOperationUnavail;
  std::lock_guard lock(mutex_);
  if (call == 0) return kLineErrInvalCallHandle;
  // Sends nothing to the modem. While call_ is set, MakeCall is refused and a RING is ignored, so
  // this is what makes room for the next call.
  if (call == call_) {
    call_ = 0;
    callState_ = 0;
    monitoring_ = false;
  }
  return 0;
}

int32_t VoiceModemLine::MonitorDigits(uintptr_t call) {
  if (!initialized_) return kLineErrOperationUnavail;
  std::lock_guard lock(mutex_);
  if (call == 0 || call != call_) return kLineErrInvalCallHandle;
  // Holds for this call only: a new call, a drop or a deallocation turns it off.
  monitoring_ = true;
  return 0;
}

int32_t VoiceModemLine::GetWaveId(uintptr_t call, const std::string& deviceClass,
                                  uint32_t* id) const {
  if (!initialized_) return kLineErrOperationUnavail;
  std::lock_guard lock(mutex_);
  if (call == 0 || call != call_) return kLineErrInvalCallHandle;
  if (deviceClass != "wave/in" && deviceClass != "wave/out") return kLineErrOperationFailed;
  *id = 0;
  return 0;
}

int32_t VoiceModemLine::Close() {
  if (!initialized_) return kLineErrOperationUnavail;
  std::lock_guard lock(mutex_);
  // The port, the reader and a current call stay as they are; what ends is the offering of
  // incoming calls and the placing of new ones.
  open_ = false;
  privileges_ = 0;
  return 0;
}

int32_t VoiceModemLine::Shutdown() {
  if (!initialized_) return kLineErrOperationUnavail;
  // Joined before the port closes, since the reader uses fd_, and before mutex_ is taken, since
  // the reader needs it to finish. For the same reason Shutdown must not run on the reader's
  // thread, where the poster is called.
  StopReader();
  CloseSerialLine(&fd_);
  std::lock_guard lock(mutex_);
  initialized_ = false;
  open_ = false;
  call_ = 0;
  queued_.clear();
  pendingReplies_.clear();
  return 0;
}

// Blocks the caller until the sound is written. The replies arrive through the reader, so it must
// not be called from that thread.
int32_t VoiceModemLine::PlayVoice(const WaveFormat& format, const std::vector<uint8_t>& samples,
                                  const std::function<bool()>& stop) {
  if (!initialized_) return kLineErrOperationUnavail;
  if (!VoiceModemTakes(format)) return kLineErrOperationFailed;
  if (!Exchange("AT+FCLASS=8\r", "OK") || !Exchange("AT+VTX\r", "CONNECT"))
    return kLineErrOperationFailed;
  std::vector<uint8_t> chunk;
  // Room for the worst case, a chunk of nothing but DLE, which grows from 1024 to 2048 bytes.
  // Samples 01 10 02 go out as 01 10 10 02.
  chunk.reserve(2 * kVoiceChunkBytes + 2);
  for (size_t at = 0; at < samples.size() && !stop(); at += kVoiceChunkBytes) {
    chunk.clear();
    const size_t end = std::min(samples.size(), at + kVoiceChunkBytes);
    for (size_t i = at; i < end; ++i) {
      chunk.push_back(samples[i]);
      if (samples[i] == kDle) chunk.push_back(kDle);  // a DLE in the samples is doubled
    }
    // A failed write still goes on to the DLE ETX below, which tells the modem that the voice data
    // has ended.
    if (!WriteSerial(fd_, chunk.data(), chunk.size(), kCommandWriteMs)) break;
  }
  const uint8_t end[] = {kDle, kEtx};
  ArmReply();
  if (!WriteSerial(fd_, end, sizeof end, kCommandWriteMs)) {
    (void)AwaitReply("OK", 0);  // disarms
    return kLineErrOperationFailed;
  }
  (void)AwaitReply("OK", kVoiceReplyMs);
  // An early stop gives 0 too; the closing OK is waited for but does not decide the result.
  return 0;
}

void VoiceModemLine::RunQueuedCallbacks() {
  for (;;) {
    Queued q;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
      q = queued_.front();
      queued_.pop_front();
    }
    // Called with mutex_ released, so a callback may itself call Answer, Drop or other methods
    // that lock it. Events queued meanwhile are run by the same loop.
    if (callback_) callback_(q.call, q.message, q.p1, q.p2, q.p3);
  }
}

bool VoiceModemLine::Send(const std::string& command) {
  return fd_ >= 0 && WriteSerial(fd_, reinterpret_cast<const uint8_t*>(command.data()),
                                 command.size(), kCommandWriteMs);
}

// Armed before the command goes out: a modem that answers at once is not missed.
void VoiceModemLine::ArmReply() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  awaiting_ = true;
}

bool VoiceModemLine::Exchange(const std::string& command, const std::string& wanted) {
  ArmReply();
  const bool sent = Send(command);
  // After a failed write the wait is 0 ms but still made, because it disarms: with awaiting_ left
  // set, later replies would never reach the pending requests.
  return AwaitReply(wanted, sent ? kVoiceReplyMs : 0) && sent;
}

bool VoiceModemLine::AwaitReply(const std::string& wanted, int timeoutMs) {
  std::unique_lock lock(mutex_);
  // An ERROR ends the wait early and gives false; another reply, such as CONNECT when OK is
  // wanted, does not end it.
  const bool got = RepliesChanged().wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& line : lines_)
      if (line == wanted || line == "ERROR") return true;
    return false;
  });
  bool ok = false;
  for (const std::string& line : lines_) ok = ok || line == wanted;
  lines_.clear();
  awaiting_ = false;
  return got && ok;
}

void VoiceModemLine::Notify(uintptr_t call, uint32_t message, uintptr_t p1, uintptr_t p2,
                            uintptr_t p3) {
  // The caller holds mutex_. The event is only queued; Reader calls the poster once the lock is
  // free.
  queued_.push_back({call, message, p1, p2, p3});
}

void VoiceModemLine::StopReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Signalled after the flag is set, so a reader woken by it finds stopping_ true.
  wake_.Signal();
  if (reader_.joinable()) reader_.join();
}

void VoiceModemLine::Reader() {
  uint8_t buffer[256];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const long n = ReadSerial(fd_, wake_, buffer, sizeof buffer);
    if (n < 0) {
      // A hung-up pty or a failed line: look again a little later (it may come back).
      (void)WaitSerialInput(fd_, wake_, 100);
      continue;
    }
    bool posted = false;
    {
      std::lock_guard lock(mutex_);
      // The lock is held until the sizes are compared, so nothing can be taken out in between and
      // a difference means new events. The poster then runs once per read, however many there are.
      const size_t before = queued_.size();
      for (long i = 0; i < n; ++i) {
        const uint8_t c = buffer[i];
        // dle_ and partial_ outlive a read: a DLE at the end of one buffer still makes the '5'
        // that opens the next a digit.
        if (dle_) {
          dle_ = false;
          if (IsDtmf(c) && monitoring_ && call_ != 0) Notify(call_, kLineMonitorDigits, c);
          continue;  // DLE DLE and the other shielded codes carry nothing for the line
        }
        if (c == kDle) {
          dle_ = true;
        } else if (c == '\r' || c == '\n') {
          // Of a CR LF pair the second character finds an empty line and is skipped.
          if (!partial_.empty()) TakeLine(partial_);
          partial_.clear();
        } else if (partial_.size() < kMaxLineChars) {
          // Past the limit characters are dropped until the line ends.
          partial_ += static_cast<char>(c);
        }
      }
      posted = queued_.size() != before;
    }
    RepliesChanged().notify_all();
    if (posted && poster_) (void)poster_();
  }
}

// One line from the modem, under mutex_.
void VoiceModemLine::TakeLine(const std::string& line) {
  // Tested first, so a reply to PlayVoice's commands is not taken for that of a call request, nor
  // its CONNECT for a connected call. Other lines, such as BUSY, still count as call events.
  if (awaiting_ && (line == "OK" || line == "ERROR" || line == "CONNECT")) {
    lines_.push_back(line);
    return;
  }
  if (line == "OK" || line == "ERROR" || line == "NO DIALTONE") {
    if (pendingReplies_.empty()) return;
    // Replies are matched by order: with requests 3 and 4 pending, the first OK belongs to 3.
    const int32_t request = pendingReplies_.front();
    pendingReplies_.pop_front();
    // The error goes through uint32_t so that a 64-bit parameter holds 0x80000048 without the sign
    // spread over its upper half.
    Notify(
        call_, kLineReply, static_cast<uintptr_t>(request),
        line == "OK" ? 0 : static_cast<uintptr_t>(static_cast<uint32_t>(kLineErrOperationFailed)));
    // The second half of Drop: the reply comes first, then the idle state.
    if (line == "OK" && callState_ == kCallStateIdle && call_ != 0)
      Notify(call_, kLineCallState, kCallStateIdle, 0, privileges_);
    return;
  }
  if (line == "RING") {
    if (call_ != 0 || !open_ || privileges_ != kCallPrivilegeOwner) return;  // rings repeat
    // With call_ set, the further RINGs of the same call are ignored.
    call_ = ++nextCall_;
    callState_ = kCallStateOffering;
    monitoring_ = false;
    Notify(call_, kLineCallState, kCallStateOffering, 0, kCallPrivilegeOwner);
    return;
  }
  if (StartsWith(line, "+CCWA:")) {  // a second call while one is current
    if (call_ == 0 || !open_ || privileges_ != kCallPrivilegeOwner) return;
    // The waiting call gets a handle but does not become call_, so later lines from the modem
    // still concern the current call.
    Notify(++nextCall_, kLineCallState, kCallStateOffering, 0, kCallPrivilegeOwner);
    return;
  }
  if (call_ == 0) return;
  if (line == "CONNECT" || line == "VCON") {
    // CONNECT and VCON may both come for one call; only the first is reported.
    if (callState_ == kCallStateConnected) return;
    callState_ = kCallStateConnected;
    Notify(call_, kLineCallState, kCallStateConnected, 0, privileges_);
  } else if (line == "BUSY") {
    callState_ = kCallStateBusy;
    Notify(call_, kLineCallState, kCallStateBusy, 0, privileges_);
  } else if (line == "NO ANSWER" || line == "NO CARRIER") {
    // The handle stays current until DeallocateCall, even though the call is over.
    callState_ = kCallStateDisconnected;
    Notify(call_, kLineCallState, kCallStateDisconnected, 0, privileges_);
  }
}

void SetMainLoopLine(VoiceModemLine* line) {
  // Waits for callbacks that are being dispatched, so once a null has been set the main loop no
  // longer uses the old line and it can be destroyed.
  std::lock_guard lock(g_mainLoopLineMutex);
  g_mainLoopLine = line;
}

bool DispatchLineMessage(const ThreadMessage& message) {
  if (message.message != kWmLineCallback) return false;
  // Held while the callbacks run, to keep the line in place; a callback must therefore not call
  // SetMainLoopLine. With no line set the message still counts as handled.
  std::lock_guard lock(g_mainLoopLineMutex);
  if (g_mainLoopLine != nullptr) g_mainLoopLine->RunQueuedCallbacks();
  return true;
}

}  // namespace win32

/*
 * Exchanges input and output words with a serial I/O unit over two ports. A SerialPort owns one
 * line and a thread that passes whatever arrives to its receiver. SerialUnitLine sends the start
 * message on the first port; the answer there triggers the first input request on the second,
 * where input and output answers then alternate. Each complete answer sends the next message from
 * the receive thread, so the poll runs at the unit's own pace. Other threads exchange data with it
 * through the atomic inputWord and outputWord.
 */
#include "modules/controller/serial_unit_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "platform/win32/serial_line.h"
#include "platform/win32/wake_signal.h"

namespace dovrin {
namespace {

constexpr size_t kChunkBytes = 24;
constexpr int kWriteTimeoutMs = 1000;
constexpr int kHangUpRetryMs = 100;  // a line whose far end went looks again
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr uint8_t kStart[] = {0x60, 0x60};
constexpr uint8_t kAskInputs[] = {0x0D, 0x0D};
constexpr uint8_t kOutputs = 0x09;
constexpr size_t kStartAnswer = 6;
constexpr size_t kInputAnswer = 4;
constexpr size_t kOutputAnswer = 3;

// The fields of a settings text split at ",": at most five.
std::vector<std::string> Fields(const std::string& text) {
  // "COM3,115200,n,8,1," gives five fields and the trailing comma adds none. An empty field
  // between two commas is kept, so the later ones hold their positions.
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 5 && start <= text.size()) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      if (start < text.size()) fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

int Number(const std::string& text, int otherwise) {
  // Nine digits at most, so the value fits an int and stoi cannot throw.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return otherwise;
  }
  return std::stoi(text);
}

}  // namespace

std::string SerialDeviceName(int port) {
  // Windows opens only COM1 to COM9 by the plain name; from COM10 on the device prefix is needed.
  if (port < 10) return "COM" + std::to_string(port);
  return "\\\\.\\COM" + std::to_string(port);
}

// Looks at the characters after "COM": "COM7" gives 7 and "COM12," gives 12. The result lies
// between 1 and 15, and text that does not match falls back to 1.
int SerialPortNumber(const std::string& settings) {
  if (settings.size() < 4) return 1;
  const char fourth = settings[3];
  if (fourth >= '2' && fourth <= '9') return fourth - '0';
  if (fourth == '1' && settings.size() > 4 && settings[4] >= '0' && settings[4] <= '5') {
    return 10 + (settings[4] - '0');
  }
  return 1;
}

SerialPort::SerialPort(Receiver receiver) : receiver_(std::move(receiver)) {}

// Joins the receive thread, since destroying a std::thread that is still joinable ends the
// program.
SerialPort::~SerialPort() { Release(); }

// Returns 1 only when this call opened the port; an already open port gives 0, as a failure does.
int SerialPort::Setup(const std::string& settings) {
  if (IsOpen()) return 0;
  // The text as the device-control-string parser takes it: "COM3:115200,n,8,1".
  const std::vector<std::string> fields = Fields(settings);
  if (fields.size() >= 2) baud_ = static_cast<uint32_t>(Number(fields[1], 115200));
  if (fields.size() >= 3 && !fields[2].empty()) parity_ = fields[2][0];
  if (fields.size() >= 4) dataBits_ = Number(fields[3], 8);
  if (fields.size() >= 5) stopBits_ = Number(fields[4], 1);
  port_ = SerialPortNumber(settings);
  // Created before the port opens, because the receive thread dereferences it from its first wait.
  wake_ = std::make_unique<win32::WakeSignal>();
  if (wake_->Valid() && OpenPort()) return 1;
  Release();
  return 0;
}

bool SerialPort::OpenPort() {
  // The line is set as the unit needs it, whatever the settings text said.
  const win32::SerialLineSettings line{115200, 8, 'n', 1};
  fd_ = win32::OpenSerialLine(win32::SerialDevicePath(SerialDeviceName(port_)), line, true);
  if (fd_ < 0) return false;
  win32::PurgeSerial(fd_);
  // Set before the thread starts, or its loop could see false and end at once.
  running_ = true;
  try {
    receiveThread_ = std::thread([this] { ReceiveLoop(); });
  } catch (const std::system_error&) {
    running_ = false;
    win32::CloseSerialLine(&fd_);
    return false;
  }
  (void)win32::SetModemLines(fd_, true, true);  // a pty has no modem lines
  return true;
}

// The flag is cleared before the signal, so the woken thread sees it and leaves, and the
// descriptor is closed only after the join. Taking sendLock_ lets a write in progress finish
// first. Must not be called from the receive thread, which would then join itself.
void SerialPort::ClosePort() {
  running_ = false;
  if (wake_ != nullptr) wake_->Signal();
  if (receiveThread_.joinable()) receiveThread_.join();
  if (fd_ >= 0) {
    (void)win32::SetModemLines(fd_, false, true);
    win32::PurgeSerial(fd_);
  }
  std::lock_guard<std::mutex> hold(sendLock_);
  win32::CloseSerialLine(&fd_);
}

void SerialPort::Release() {
  if (IsOpen() || receiveThread_.joinable()) ClosePort();
  wake_.reset();
}

void SerialPort::Send(const uint8_t* bytes, size_t count) {
  // The second port is written from both receive threads, so the lock keeps messages whole and fd_
  // valid during the write.
  std::lock_guard<std::mutex> hold(sendLock_);
  if (fd_ < 0) return;
  // A failed write is left: the poll goes on with the next answer.
  (void)win32::WriteSerial(fd_, bytes, count, kWriteTimeoutMs);
}

size_t SerialPort::ReadAvailable(uint8_t* buffer, size_t max) {
  const long queued = win32::SerialBytesQueued(fd_);
  if (queued <= 0) return 0;
  // Asks for no more than is queued, so the read does not wait for further bytes.
  const ssize_t got = read(fd_, buffer, std::min(max, static_cast<size_t>(queued)));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

void SerialPort::ReceiveLoop() {
  uint8_t chunk[kChunkBytes];
  while (running_) {
    // A timeout or a wake-up only leads back to the test of running_.
    if (win32::WaitSerialInput(fd_, *wake_, kHangUpRetryMs) != win32::SerialWait::Input) continue;
    for (size_t n; running_ && (n = ReadAvailable(chunk, sizeof chunk)) > 0;) receiver_(chunk, n);
  }
}

SerialUnitLine::SerialUnitLine()
    : first_([this](const uint8_t* b, size_t n) { OnReceive(firstCollect_, b, n); }),
      second_([this](const uint8_t* b, size_t n) { OnReceive(secondCollect_, b, n); }) {}

SerialUnitLine::~SerialUnitLine() { Stop(); }

bool SerialUnitLine::Start(int firstPort, int secondPort) {
  // A line that already runs keeps its ports, even if other numbers are passed.
  if (running_) return true;
  const auto settings = [](int port) { return "COM" + std::to_string(port) + ",115200,n,8,1,"; };
  firstCollect_ = {};
  secondCollect_ = {};
  if (first_.Setup(settings(firstPort)) != 1) return false;
  firstCollect_.state = 1;
  if (second_.Setup(settings(secondPort)) != 1) {
    // Both ports are needed for the exchange, so the first is given back when the second fails.
    first_.Release();
    return false;
  }
  if (secondPort == 0) return false;
  running_ = true;
  // Set before the start message goes out, because its answer makes the first port's thread
  // request inputs on the second.
  secondCollect_.state = 2;
  first_.Send(kStart, sizeof kStart);
  std::this_thread::sleep_for(kSettle);
  return true;
}

void SerialUnitLine::Stop() {
  // Outputs are zeroed while the poll still runs, so the unit gets them before the ports close.
  if (running_) {
    outputWord = 0;
    std::this_thread::sleep_for(kSettle);  // the poll sends the zero outputs meanwhile
  }
  // The first port's thread may still send on the second one here; Send then finds it closed and
  // returns.
  second_.Release();
  first_.Release();
  running_ = false;
}

void SerialUnitLine::AskInputs() { second_.Send(kAskInputs, sizeof kAskInputs); }

void SerialUnitLine::SendOutputs() {
  // Loaded once, so both bytes and the checksum belong to the same word.
  const uint16_t word = outputWord.load();
  const auto low = static_cast<uint8_t>(word & 0xFF);
  const auto high = static_cast<uint8_t>(word >> 8);
  // Low byte first, then an 8-bit sum of the three bytes: 0x1234 is sent as 09 34 12 4F.
  const uint8_t message[] = {kOutputs, low, high, static_cast<uint8_t>(kOutputs + low + high)};
  second_.Send(message, sizeof message);
}

// Answers that come in pieces are collected; bytes beyond an answer are dropped.
void SerialUnitLine::OnReceive(Collect& c, const uint8_t* bytes, size_t count) {
  // Takes no more than the buffer has room for, so a long burst cannot run past its end.
  const size_t room = c.bytes.size() - c.count;
  const size_t take = std::min(room, count);
  std::copy(bytes, bytes + take, c.bytes.begin() + static_cast<std::ptrdiff_t>(c.count));
  c.count += take;
  switch (c.state) {
    case 1:
      if (c.count >= kStartAnswer) {
        c.count = 0;
        AskInputs();
      }
      break;
    case 2:
      if (c.count >= kInputAnswer) {
        // Byte 1 is the low half and byte 2 the high half: 34 12 becomes 0x1234. The first and
        // last bytes of the answer are not examined.
        inputWord = static_cast<uint16_t>(c.bytes[1] | (c.bytes[2] << 8));
        c.count = 0;
        c.state = 3;
        SendOutputs();
      }
      break;
    case 3:
      if (c.count >= kOutputAnswer) {
        // Emptying the buffer and going back to state 2 closes the cycle; the next input request
        // starts another round.
        c.count = 0;
        c.state = 2;
        AskInputs();
      }
      break;
    default:
      c.count = 0;
      break;
  }
}

}  // namespace dovrin

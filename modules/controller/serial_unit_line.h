#pragma once
// The serial-line I/O unit of the controller module: 16 inputs and 16 outputs over two COM
// ports. The first port only starts the exchange; the second carries the poll, whose every
// answer triggers the next request: inputs asked (0x0D 0x0D, 4-byte answer), outputs sent
// (0x09, low, high, check byte; 3-byte answer), and again. Each port reads on a receive thread
// of its own; the point functions read and write the two words from other threads.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace win32 {
class WakeSignal;
}

namespace dovrin {

// The device name a port number opens: "COM3" below 10, "\\.\COM12" from 10 on.
std::string SerialDeviceName(int port);
// The port number of a settings text ("COM12,115200,n,8,1,"): its fourth and fifth
// characters; anything else gives port 1.
int SerialPortNumber(const std::string& settings);

class SerialPort {
 public:
  // Runs on the port's receive thread for each chunk read.
  using Receiver = std::function<void(const uint8_t* bytes, size_t count)>;
  explicit SerialPort(Receiver receiver);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // 1 opened, 0 failed or already open.
  int Setup(const std::string& settings);
  void Release();
  bool IsOpen() const { return fd_ >= 0; }
  // Whole messages: one sender at a time.
  void Send(const uint8_t* bytes, size_t count);
  int PortNumber() const { return port_; }

 private:
  bool OpenPort();
  void ClosePort();
  void ReceiveLoop();
  size_t ReadAvailable(uint8_t* buffer, size_t max);

  Receiver receiver_;
  int fd_ = -1;
  int port_ = 1;
  uint32_t baud_ = 115200;
  int dataBits_ = 8;
  char parity_ = 'n';
  int stopBits_ = 1;
  std::atomic<bool> running_{false};
  std::unique_ptr<win32::WakeSignal> wake_;
  std::thread receiveThread_;
  std::mutex sendLock_;
};

class SerialUnitLine {
 public:
  SerialUnitLine();
  ~SerialUnitLine();

  // Both ports opened and the exchange started; false: the line stays off.
  bool Start(int firstPort, int secondPort);
  // Zero outputs sent (while the unit answers), both ports closed.
  void Stop();
  bool Running() const { return running_; }

  std::atomic<uint16_t> inputWord{0};
  std::atomic<uint16_t> outputWord{0};

 private:
  struct Collect {
    int state = 0;  // 1 start, 2 inputs asked, 3 outputs sent
    size_t count = 0;
    std::array<uint8_t, 80> bytes{};
  };
  void OnReceive(Collect& collect, const uint8_t* bytes, size_t count);
  void SendOutputs();
  void AskInputs();

  Collect firstCollect_, secondCollect_;
  SerialPort first_, second_;
  bool running_ = false;
};

}  // namespace dovrin

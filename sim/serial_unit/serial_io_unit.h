#pragma once
// The serial-line I/O unit at the far ends of two lines (pty masters): 16 inputs and 16
// outputs. The first line takes the start (0x60 0x60) and answers 6 bytes; the second takes
// the input request (0x0D 0x0D), answered 0xAA, low, high, 0x55, and the outputs (0x09, low,
// high, check byte), answered 3 bytes. Answers go out at the pace of a 115200-baud line.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class SerialIoUnit {
 public:
  // The far ends stay the caller's; the unit reads and writes them until destroyed.
  SerialIoUnit(int firstLine, int secondLine);
  ~SerialIoUnit();
  SerialIoUnit(const SerialIoUnit&) = delete;
  SerialIoUnit& operator=(const SerialIoUnit&) = delete;

  void SetInputs(uint16_t word) { inputs_ = word; }
  uint16_t Outputs() const { return outputs_; }
  int Starts() const { return starts_; }
  int OutputMessages() const { return outputMessages_; }
  // The last 64 messages taken on the second line, as they came.
  std::vector<std::vector<uint8_t>> Messages() const;
  // The answers in pieces of two bytes with a pause between.
  void SetSplitAnswers(bool split) { split_ = split; }
  void SetSilent(bool silent) { silent_ = silent; }

 private:
  void Run();
  void Take(int line, uint8_t byte);
  void Answer(int fd, const uint8_t* bytes, size_t count);
  void Keep(const std::vector<uint8_t>& message);

  int first_, second_;
  int wake_[2] = {-1, -1};  // a pipe that ends the thread
  std::atomic<uint16_t> inputs_{0}, outputs_{0};
  std::atomic<int> starts_{0}, outputMessages_{0};
  std::atomic<bool> split_{false}, silent_{false};
  std::vector<uint8_t> pending_[2];
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> messages_;
  std::thread thread_;
};

}  // namespace sim

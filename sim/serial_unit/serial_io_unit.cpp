/*
 * Serves two serial lines from one background thread, which polls both descriptors, feeds the
 * received bytes one at a time to a small message parser and writes the answers itself. An answer
 * sleeps for its line time, so no further byte is taken from either line until it is out. Callers
 * share only atomics and the message log with the thread; the log has its own lock, and partly
 * received messages belong to the thread alone. Destruction wakes the thread through a pipe and
 * joins it before closing that pipe.
 */
#include "sim/serial_unit/serial_io_unit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sim {
namespace {

constexpr auto kByteTime = std::chrono::microseconds(87);  // 10 bits at 115200 baud
constexpr auto kPieceGap = std::chrono::milliseconds(5);
constexpr size_t kMessagesKept = 64;

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SerialIoUnit::SerialIoUnit(int firstLine, int secondLine) : first_(firstLine), second_(secondLine) {
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

SerialIoUnit::~SerialIoUnit() {
  if (wake_[1] >= 0) (void)write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::vector<uint8_t>> SerialIoUnit::Messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

void SerialIoUnit::Run() {
  for (;;) {
    pollfd fds[3] = {{first_, POLLIN, 0}, {second_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(fds, 3, 100);
    // After EINTR the revents are still the zeros set above, so the pass below does nothing and
    // the loop polls again.
    if (n < 0 && errno != EINTR) return;
    if ((fds[2].revents & POLLIN) != 0) return;
    for (int line = 0; line < 2; ++line) {
      if ((fds[line].revents & POLLIN) == 0) {
        // No reader on the near end yet (a pty slave not open): not a busy loop.
        if ((fds[line].revents & (POLLHUP | POLLERR)) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        continue;
      }
      uint8_t bytes[64];
      const ssize_t got = read(fds[line].fd, bytes, sizeof bytes);
      for (ssize_t i = 0; i < got; ++i) Take(line, bytes[i]);
    }
  }
}

void SerialIoUnit::Keep(const std::vector<uint8_t>& message) {
  std::lock_guard<std::mutex> hold(lock_);
  if (messages_.size() == kMessagesKept) messages_.erase(messages_.begin());
  messages_.push_back(message);
}

void SerialIoUnit::Answer(int fd, const uint8_t* bytes, size_t count) {
  if (silent_) return;
  // The whole line time is spent before the first byte, with four byte times added: a 6-byte
  // answer waits 10 * 87 = 870 us.
  std::this_thread::sleep_for(kByteTime * static_cast<int>(count + 4));
  if (!split_) {
    (void)WriteAll(fd, bytes, count);
    return;
  }
  for (size_t at = 0; at < count; at += 2) {
    if (at != 0) std::this_thread::sleep_for(kPieceGap);
    (void)WriteAll(fd, bytes + at, count - at < 2 ? count - at : 2);
  }
}

// Bytes that start no message are passed over.
void SerialIoUnit::Take(int line, uint8_t byte) {
  std::vector<uint8_t>& p = pending_[line];
  p.push_back(byte);
  if (line == 0) {
    if (p.size() == 2 && p[0] == 0x60 && p[1] == 0x60) {
      ++starts_;
      const uint8_t answer[] = {0x60, 0x01, 0x02, 0x03, 0x04, 0x60};
      Answer(first_, answer, sizeof answer);
    }
    // Only a lone 0x60 survives to wait for its partner; two bytes end the attempt whether or not
    // they matched.
    if (p.size() >= 2 || p[0] != 0x60) p.clear();
    return;
  }
  if (p[0] != 0x0D && p[0] != 0x09) {
    p.clear();
    return;
  }
  if (p[0] == 0x0D && p.size() == 2) {
    const bool request = p[1] == 0x0D;
    if (request) {
      Keep(p);
      // One load of the atomic, so that both halves of the answer come from the same word even if
      // SetInputs runs meanwhile.
      const uint16_t word = inputs_;
      const uint8_t answer[] = {0xAA, static_cast<uint8_t>(word & 0xFF),
                                static_cast<uint8_t>(word >> 8), 0x55};
      Answer(second_, answer, sizeof answer);
    }
    p.clear();
  } else if (p[0] == 0x09 && p.size() == 4) {
    Keep(p);
    // The check byte is the low eight bits of the sum: 0x09, 0x34, 0x12 needs 0x4F and sets the
    // outputs to 0x1234. A mismatch leaves the outputs and their count alone, but the message is
    // still logged and answered.
    if (static_cast<uint8_t>(p[0] + p[1] + p[2]) == p[3]) {
      outputs_ = static_cast<uint16_t>(p[1] | (p[2] << 8));
      ++outputMessages_;
    }
    const uint8_t answer[] = {0x09, 0x00, 0x09};
    Answer(second_, answer, sizeof answer);
    p.clear();
  }
}

}  // namespace sim

#pragma once
// Channels of the automation language for tests: a serial port and a TCP channel that keep
// every buffer they are asked to send and answer as the test says, installed in their
// slots for the test's lifetime (every slot is emptied at the end).
//
//   ScopedChannels channels;
//   FakeSerialPort& port = channels.Serial(1, 16);   // slot 1, send capacity 16
//   port.Arrive({1, 2, 3});                          // the receive path: ring + transmit event
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "server/remote/remote_channels.h"

namespace server_testing {

class FakeSerialPort final : public CSerialPort {
 public:
  using CSerialPort::CSerialPort;
  int Write(const uint8_t* buffer, uint16_t length) override;
  // The receive path with these bytes.
  void Arrive(std::initializer_list<uint8_t> bytes);

  std::vector<std::vector<uint8_t>> writes;  // each Write's bytes
  int answer = 1;                            // what Write answers
};

class FakeTcpChannel final : public CTcpChannel {
 public:
  using CTcpChannel::CTcpChannel;
  int Send(const uint8_t* buffer, uint16_t length) override;
  void Arrive(std::initializer_list<uint8_t> bytes);

  std::vector<std::vector<uint8_t>> sends;
  int answer = 1;
};

class ScopedChannels {
 public:
  ScopedChannels();
  ~ScopedChannels();
  ScopedChannels(const ScopedChannels&) = delete;
  ScopedChannels& operator=(const ScopedChannels&) = delete;

  // A new channel in the slot (the slot's channel until the end of the test).
  FakeSerialPort& Serial(int32_t slot, int32_t sendCapacity = kDefaultSendCapacity);
  FakeTcpChannel& Tcp(int32_t slot, int32_t sendCapacity = kDefaultSendCapacity);
};

}  // namespace server_testing

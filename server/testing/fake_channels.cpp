/*
 * Replaces real serial and TCP channels with ones that log outgoing buffers and accept incoming
 * bytes from the test. Outgoing data is copied into writes or sends and answered with answer;
 * Arrive feeds the base class's receive path. ScopedChannels empties the slots before and after,
 * under ExecutiveLock.
 */
#include "server/testing/fake_channels.h"

#include <memory>

#include "platform/win32/lock.h"
#include "server/records/server_globals.h"

namespace server_testing {

int FakeSerialPort::Write(const uint8_t* buffer, uint16_t length) {
  // The bytes are copied, so the sender may reuse its buffer at once.
  writes.emplace_back(buffer, buffer + length);
  return answer;
}

void FakeSerialPort::Arrive(std::initializer_list<uint8_t> bytes) {
  ReceiveChunk(bytes.begin(), bytes.size());
}

int FakeTcpChannel::Send(const uint8_t* buffer, uint16_t length) {
  sends.emplace_back(buffer, buffer + length);
  return answer;
}

void FakeTcpChannel::Arrive(std::initializer_list<uint8_t> bytes) {
  ReceiveChunk(bytes.begin(), bytes.size());
}

ScopedChannels::ScopedChannels() {
  win32::Guard guard(ExecutiveLock());
  DeleteAllChannels();
}

ScopedChannels::~ScopedChannels() {
  win32::Guard guard(ExecutiveLock());
  DeleteAllChannels();
}

FakeSerialPort& ScopedChannels::Serial(int32_t slot, int32_t sendCapacity) {
  auto port = std::make_unique<FakeSerialPort>(sendCapacity);
  // Taken before the move below, which leaves port empty; the reference lasts as long as the
  // installed channel.
  FakeSerialPort& ref = *port;
  win32::Guard guard(ExecutiveLock());
  (void)InstallSerialChannel(slot, std::move(port));
  return ref;
}

FakeTcpChannel& ScopedChannels::Tcp(int32_t slot, int32_t sendCapacity) {
  auto channel = std::make_unique<FakeTcpChannel>(sendCapacity);
  FakeTcpChannel& ref = *channel;
  win32::Guard guard(ExecutiveLock());
  (void)InstallTcpChannel(slot, std::move(channel));
  return ref;
}

}  // namespace server_testing

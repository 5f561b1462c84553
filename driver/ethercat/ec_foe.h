#pragma once
// The FoE client of a slave mailbox: files opened for reading or writing, read and written
// packet by packet (each acknowledged), closed; a slave's BUSY paces the next packet by
// 250 ms. One request at a time; every step is answered within 1000 ms or ends with 1817.
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_mailbox.h"

struct EcatFoeClient {
  static constexpr uint32_t kOpen = 0x01, kToSend = 0x02, kReading = 0x04, kWaitAck = 0x08,
                            kBusy = 0x10, kLastArrived = 0x20;
  EcatRequestQueue<1> queue;
  uint32_t flags = 0;
  bool readPending = false;  // the current read request collects its answer
  std::vector<uint8_t> answer;
  EcatRequestPtr current;
  std::vector<uint8_t> receive;  // buffered read data, at most read mailbox size - 12
  std::vector<uint8_t> unsent;   // write data not acknowledged yet, from offset on
  uint32_t offset = 0;
  uint32_t inFlight = 0;  // bytes of the DATA packet waiting for its acknowledge
  uint32_t packet = 0;
  uint64_t deadline = 0;
  uint64_t busyDeadline = 0;
  uint8_t progress[36] = {};
  uint32_t handle = 0;
};

void EcatFoeTick(EcatMailbox& mailbox);
void EcatFoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& message);
void EcatFoeOnWritten(EcatMailbox& mailbox, uint16_t workingCounter);
// An ERR to the slave unless code is -1, the current request completed unless result is -1,
// then the client reset.
void EcatFoeFinish(EcatMailbox& mailbox, int64_t result, int64_t code, uint32_t length = 0,
                   const uint8_t* data = nullptr);
void EcatFoeReset(EcatFoeClient& client);
uint32_t EcatFoeErrorResult(uint32_t code);

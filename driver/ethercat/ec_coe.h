#pragma once
// The CoE client of a slave mailbox: SDO upload and download (expedited, normal, segmented)
// and the SDO information services, one request at a time, each answered within 1000 ms of
// its last message or completed with 1817.
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_mailbox.h"

struct EcatCoeClient {
  EcatRequestQueue<10> queue;
  bool busy = false;
  uint8_t command = 0;
  uint16_t index = 0;
  uint8_t subindex = 0;
  EcatRequestPtr current;
  std::vector<uint8_t> upload;  // segmented upload or SDO information fragments
  uint32_t uploadSize = 0;      // announced (upload) or capacity (information)
  uint32_t received = 0;
  uint32_t sent = 0;
  uint8_t toggle = 0;
  uint64_t deadline = 0;
};

void EcatCoeTick(EcatMailbox& mailbox);
void EcatCoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& message);
// With a request current: an SDO abort to the slave when code is not 0, the request completed
// with (result, length, data), the client reset.
void EcatCoeAbort(EcatMailbox& mailbox, uint32_t result, uint32_t code, uint32_t length = 0,
                  const uint8_t* data = nullptr);
void EcatCoeReset(EcatCoeClient& client);
// An SDO abort code as a result.
uint32_t EcatSdoAbortResult(uint32_t code);
// An SDO download message: initiate (expedited, normal or segmented start) for n bytes, c of
// them at most in this message; sent := the bytes put in.
std::vector<uint8_t> EcatSdoInitiateDownload(uint8_t completeAccess, uint16_t index,
                                             uint8_t subindex, const uint8_t* data, uint32_t n,
                                             uint32_t room, uint32_t& sent);
// The next download segment of data[sent..n), toggle flipped.
std::vector<uint8_t> EcatSdoDownloadSegment(const uint8_t* data, uint32_t n, uint32_t room,
                                            uint32_t& sent, uint8_t& toggle);

#pragma once
// The SoE client of a slave mailbox: IDN reads (in fragments) and writes, and procedure
// commands, parked in the notification table between their write and the slave's
// notification while the client serves other requests. A request unanswered for 1000 ms is
// given three more seconds, then ends with 1817.
#include <array>
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_mailbox.h"

// Parked procedure commands by IDN: 97 buckets over a fixed set of entries with a free list.
class EcatSoeNotifications {
 public:
  struct Entry {
    uint16_t idn = 0;
    EcatRequestPtr parked;
    bool notified = false;
    uint32_t result = 0;
    Entry* next = nullptr;
  };
  explicit EcatSoeNotifications(size_t entries = 10);
  EcatSoeNotifications(const EcatSoeNotifications&) = delete;
  EcatSoeNotifications& operator=(const EcatSoeNotifications&) = delete;
  // The entry of idn, made when missing: null when no entry is free.
  Entry* AddOrUpdate(uint16_t idn);
  Entry* Find(uint16_t idn);
  void Remove(uint16_t idn);

 private:
  std::vector<Entry> entries_;
  std::array<Entry*, 97> buckets_{};
  Entry* free_ = nullptr;
};

struct EcatSoeClient {
  EcatRequestQueue<20> queue;
  EcatSoeNotifications notifications;
  bool busy = false;
  EcatRequestPtr current;
  std::vector<uint8_t> receive;
  uint32_t received = 0;
  uint32_t retries = 0;
  uint64_t deadline = 0;
  uint8_t header[4] = {};
  uint16_t idn = 0;
};

void EcatSoeTick(EcatMailbox& mailbox);
void EcatSoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& message);
void EcatSoeFinish(EcatMailbox& mailbox, uint32_t result, uint32_t length, const uint8_t* data);
void EcatSoeReset(EcatSoeClient& client);

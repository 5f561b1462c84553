/*
 * Runs SoE requests over the EtherCAT mailbox one at a time: EcatSoeTick sends the next queued
 * request and watches its deadline, EcatSoeOnAnswer matches what comes back, and EcatSoeFinish
 * completes the request and frees the client for the next. A procedure command takes longer: its
 * first write answer parks the request in the notification table under its IDN, a later
 * notification records the result and queues a write of zeros, and the answer to that write
 * completes it. These functions need a mailbox that has an SoE client, since they dereference it
 * unchecked.
 */
#include "driver/ethercat/ec_soe.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kSoeTimeoutMs = 1000;
constexpr uint8_t kRead = 1, kReadResponse = 2, kWrite = 3, kWriteResponse = 4, kNotify = 5,
                  kSlaveInfo = 6;
constexpr uint8_t kIncomplete = 0x08, kError = 0x10;
constexpr uint32_t kProcedure = 1u << 27;  // bit 3 of the request's drive byte
constexpr uint8_t kDataState = 0x01;       // element flag of a notification

bool IsProcedure(const EcatMailboxRequest& r) { return (EcatSoeSelector(r) & kProcedure) != 0; }
uint16_t IdnOf(const EcatMailboxRequest& r) { return static_cast<uint16_t>(EcatSoeSelector(r)); }

bool ValueIsZero(const EcatMailboxRequest& r) {
  // Empty data counts as zero too.
  return std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == 0; });
}

void Append(EcatMailbox& mailbox, const uint8_t* data, uint32_t n, bool last) {
  EcatSoeClient& soe = *mailbox.Soe();
  // The buffer was sized from the first fragment, so fragments that add up to more end the request
  // instead of writing past it.
  if (soe.received + n > soe.receive.size()) {
    return EcatSoeFinish(mailbox, kEcatInvalidLength, 0, nullptr);
  }
  std::memcpy(soe.receive.data() + soe.received, data, n);
  soe.received += n;
  // The length is what arrived, which may be less than the buffer when the last fragment is short.
  if (last) EcatSoeFinish(mailbox, 0, soe.received, soe.receive.data());
}

}  // namespace

// An entry is either on the free list or in one bucket chain, both linked through next. The links
// point into entries_, so the vector must never be resized.
EcatSoeNotifications::EcatSoeNotifications(size_t entries) : entries_(entries) {
  for (Entry& e : entries_) {
    e.next = free_;
    free_ = &e;
  }
}

EcatSoeNotifications::Entry* EcatSoeNotifications::Find(uint16_t idn) {
  for (Entry* e = buckets_[idn % buckets_.size()]; e != nullptr; e = e->next) {
    if (e->idn == idn) return e;
  }
  return nullptr;
}

EcatSoeNotifications::Entry* EcatSoeNotifications::AddOrUpdate(uint16_t idn) {
  // A known IDN gets its entry back unchanged, with its parked request and result.
  if (Entry* e = Find(idn)) return e;
  Entry* e = free_;
  // Null means that all entries are taken; the caller has to handle it.
  if (e == nullptr) return nullptr;
  free_ = e->next;
  e->idn = idn;
  e->parked.reset();
  e->notified = false;
  e->result = 0;
  e->next = buckets_[idn % buckets_.size()];
  buckets_[idn % buckets_.size()] = e;
  return e;
}

void EcatSoeNotifications::Remove(uint16_t idn) {
  // Walking the links rather than the entries lets the head of a chain be unlinked like any other
  // entry.
  Entry** link = &buckets_[idn % buckets_.size()];
  while (*link != nullptr && (*link)->idn != idn) link = &(*link)->next;
  if (*link == nullptr) return;
  Entry* e = *link;
  *link = e->next;
  e->parked.reset();
  e->next = free_;
  free_ = e;
}

// Clears the state of the current request only; the queue and the parked procedures stay.
void EcatSoeReset(EcatSoeClient& soe) {
  soe.current.reset();
  soe.busy = false;
  soe.receive.clear();
  soe.receive.shrink_to_fit();
  soe.received = 0;
  soe.retries = 0;
  std::memset(soe.header, 0, sizeof soe.header);
  soe.idn = 0;
}

void EcatSoeFinish(EcatMailbox& mailbox, uint32_t result, uint32_t length, const uint8_t* data) {
  EcatSoeClient& soe = *mailbox.Soe();
  if (!soe.current) return;
  // A read answer longer than the requester's length is refused without data, not cut.
  if (soe.current->direction == 1 && length > soe.current->length) {
    mailbox.Complete(*soe.current, kEcatInvalidLength, 0, nullptr);
  } else {
    mailbox.Complete(*soe.current, result, length, data);
  }
  // Must follow Complete, because data may point into soe.receive, which this releases.
  EcatSoeReset(soe);
}

void EcatSoeTick(EcatMailbox& mailbox) {
  EcatSoeClient& soe = *mailbox.Soe();
  if (soe.busy) {
    if (mailbox.Now() < soe.deadline) return;
    // A retry only extends the deadline and sends nothing again. With 3 retries of 1000 ms, the
    // request times out about 4 seconds after it was sent, if no fragment renews the deadline.
    if (soe.retries > 0) {
      --soe.retries;
      soe.deadline = mailbox.Now() + kSoeTimeoutMs;
      return;
    }
    return EcatSoeFinish(mailbox, kEcatTimedOut, 0, nullptr);
  }
  // Holds back new requests only; one already sent is still timed above.
  if (mailbox.InitRunning()) return;
  EcatRequestPtr request = soe.queue.Pop();
  if (!request) return;
  // Has to come before current is set, as it would drop the new request.
  EcatSoeReset(soe);
  soe.busy = true;
  soe.current = std::move(request);
  const EcatMailboxRequest& r = *soe.current;
  const bool read = r.direction == 1;
  const uint32_t word = EcatSoeSelector(r);
  soe.idn = static_cast<uint16_t>(word);
  // The selector holds the IDN in bits 0 to 15, the element flags in 16 to 23 and the drive in 24
  // to 26. A write with 0x0A010064 gives drive 2, IDN 100 and the header bytes 43 01 64 00 in hex;
  // the procedure bit is not sent.
  soe.header[0] = static_cast<uint8_t>((read ? kRead : kWrite) | (word >> 24 & 0x07) << 5);
  soe.header[1] = static_cast<uint8_t>(word >> 16);
  soe.header[2] = static_cast<uint8_t>(soe.idn);
  soe.header[3] = static_cast<uint8_t>(soe.idn >> 8);
  std::vector<uint8_t> v(soe.header, soe.header + 4);
  if (!read) {
    // The 10 bytes are the 6-byte mailbox header and the 4-byte SoE header.
    const uint32_t room = mailbox.WriteSize() > 10 ? mailbox.WriteSize() - 10u : 0u;
    const auto n = static_cast<uint32_t>(r.data.size());
    uint32_t sent = n;
    if (n > room && room > 0) {
      // Only the first fragment goes, marked with the fragments that would follow.
      const uint32_t left = (n + room - 1) / room - 1;
      v[0] |= kIncomplete;
      v[2] = static_cast<uint8_t>(left);
      v[3] = static_cast<uint8_t>(left >> 8);
      sent = room;
    }
    v.insert(v.end(), r.data.begin(), r.data.begin() + sent);
  }
  soe.retries = 3;
  soe.deadline = mailbox.Now() + kSoeTimeoutMs;
  mailbox.Write(kEcatMailboxSoe, v.data(), static_cast<uint32_t>(v.size()), kEcatMailboxWritten);
}

void EcatSoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& m) {
  EcatSoeClient& soe = *mailbox.Soe();
  const uint8_t* p = m.bytes;
  if (m.length < 4) return EcatSoeFinish(mailbox, kEcatValueError, 0, nullptr);
  const uint8_t opcode = p[0] & 0x07;
  // Handled before the busy check, because a procedure's notification can arrive with no request
  // outstanding.
  if (opcode == kNotify) {
    if ((p[1] & kDataState) == 0 || m.length < 6) return;
    EcatSoeNotifications::Entry* e = soe.notifications.Find(EcatMailboxLoad16(p + 2));
    // Once notified is set, repeated notifications are ignored, so the cancelling write is queued
    // once.
    if (e == nullptr || !e->parked || e->notified) return;
    const uint16_t status = EcatMailboxLoad16(p + 4);
    if (status == 1 || status == 5 || status == 7) return;  // still running
    e->notified = true;
    e->result = status == 3 ? 0 : kEcatNoAnswer;
    // Cancel the command with a second write of 0; its answer finishes with the result.
    std::fill(e->parked->data.begin(), e->parked->data.end(), 0);
    // With the queue full no second write can follow, so the request is completed here with the
    // result already known.
    if (!soe.queue.Push(e->parked)) {
      mailbox.Complete(*e->parked, e->result, 0, nullptr);
      soe.notifications.Remove(e->idn);
    }
    return;
  }
  if (opcode == kSlaveInfo) return;
  // An answer that comes after its request has timed out is dropped here if nothing else is
  // outstanding.
  if (!soe.busy || !soe.current) return;
  if (p[0] & kError) {
    const uint32_t code = m.length >= 6 ? EcatMailboxLoad16(p + 4) : 0;
    // The device's code goes in the upper half: 0x1001 gives 0x10010700. An answer too short to
    // carry one gives 0x700.
    return EcatSoeFinish(mailbox, code << 16 | 0x700, 0, nullptr);
  }
  const EcatMailboxRequest& r = *soe.current;
  if (opcode == kReadResponse && r.direction == 1) {
    const uint32_t data = m.length - 4u;
    if (p[0] & kIncomplete) {
      if (soe.receive.empty()) {
        // In a fragment the IDN field holds the number of fragments still to come. With 100 bytes
        // here and 2 left, the buffer gets 300 bytes.
        const uint32_t left = EcatMailboxLoad16(p + 2);
        soe.receive.assign(size_t{data} * (left + 1), 0);
        soe.received = 0;
      }
      // Each fragment that is not the last renews the deadline, so a long read is not cut off
      // while data keeps coming.
      soe.deadline = mailbox.Now() + kSoeTimeoutMs;
      return Append(mailbox, p + 4, data, false);
    }
    // A non-empty buffer means that fragments came before, so this is the last one; otherwise the
    // whole value is in this message.
    if (!soe.receive.empty()) return Append(mailbox, p + 4, data, true);
    return EcatSoeFinish(mailbox, 0, data, p + 4);
  }
  if (opcode == kWriteResponse && r.direction != 1) {
    const uint16_t idn = IdnOf(r);
    if (!IsProcedure(r)) {
      EcatSoeNotifications::Entry* e = soe.notifications.Find(idn);
      // A plain write of zero to an IDN with a parked procedure cancels it: the parked request
      // completes as cancelled, then the write itself succeeds.
      if (ValueIsZero(r) && e != nullptr && e->parked) {
        mailbox.Complete(*e->parked, kEcatProcedureCancelled, 0, nullptr);
        soe.notifications.Remove(idn);
      }
      return EcatSoeFinish(mailbox, 0, 0, nullptr);
    }
    EcatSoeNotifications::Entry* e = soe.notifications.Find(idn);
    if (e == nullptr) {
      e = soe.notifications.AddOrUpdate(idn);
      if (e == nullptr) return EcatSoeFinish(mailbox, kEcatProtocolQueueFull, 0, nullptr);
      // The request is moved out before the reset, which would otherwise drop it. The reset clears
      // busy, so other requests can go while the procedure runs.
      e->parked = std::move(soe.current);
      EcatSoeReset(soe);
      return;
    }
    // This is the answer to the write of zeros. The result is copied out first, because Remove
    // returns the entry to the free list.
    if (e->notified && !e->parked) {
      const uint32_t result = e->result;
      soe.notifications.Remove(idn);
      return EcatSoeFinish(mailbox, result, 0, nullptr);
    }
    return;
  }
  // Reached when the opcode does not fit the request's direction, such as a write response to a
  // read; the request fails at once instead of waiting for its deadline.
  EcatSoeFinish(mailbox, kEcatSoeUnexpected, 0, nullptr);
}

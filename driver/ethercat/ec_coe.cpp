/*
 * Runs SDO transfers and SDO information requests over a slave's mailbox, one at a time.
 * EcatCoeTick takes a request from the queue and sends its first message; EcatCoeOnAnswer sorts
 * each reply by CoE service, and the answer handlers either ask for the next piece or complete the
 * request. The progress of a transfer lives in EcatCoeClient: the buffer, the byte counts, the
 * toggle bit and the deadline. Success, failure and timeout all end in EcatCoeAbort, which
 * completes the request and resets the client for the next one.
 */
#include "driver/ethercat/ec_coe.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kCoeTimeoutMs = 1000;
constexpr uint32_t kAbortToggle = 0x05030000;
constexpr uint32_t kAbortNoMemory = 0x05040005;
constexpr uint32_t kAbortTooLong = 0x06070012;
constexpr uint32_t kAbortTooShort = 0x06070010;
constexpr uint32_t kAbortGeneral = 0x08000000;

// The service goes into the top four bits of the little-endian CoE word, so service 2 makes byte 1
// equal 0x20. Bytes 6 to 9 stay zero for the caller to fill with data, a size or an abort code.
std::vector<uint8_t> SdoHeader(uint16_t service, uint8_t command, uint16_t index, uint8_t sub) {
  std::vector<uint8_t> v(10, 0);
  v[1] = static_cast<uint8_t>(service << 4);
  v[2] = command;
  v[3] = static_cast<uint8_t>(index);
  v[4] = static_cast<uint8_t>(index >> 8);
  v[5] = sub;
  return v;
}

void Send(EcatMailbox& mailbox, const std::vector<uint8_t>& message) {
  EcatCoeClient& coe = *mailbox.Coe();
  // Restarted with each message, so the limit applies to one exchange and a long segmented
  // transfer may take longer in total.
  coe.deadline = mailbox.Now() + kCoeTimeoutMs;
  mailbox.Write(kEcatMailboxCoe, message.data(), static_cast<uint32_t>(message.size()),
                kEcatMailboxWritten);
}

// Ends the request without telling the slave, as code 0 suppresses the abort message. The client
// is reset on return, so callers must leave at once.
void Finish(EcatMailbox& mailbox, uint32_t result, uint32_t length, const uint8_t* data) {
  EcatCoeAbort(mailbox, result, 0, length, data);
}

// Relies on the length checks in EcatCoeOnAnswer: at least 3 bytes for a segment and 10 for any
// other command.
void UploadAnswer(EcatMailbox& mailbox, const uint8_t* p, uint16_t n) {
  EcatCoeClient& coe = *mailbox.Coe();
  const uint8_t command = p[2];
  const uint32_t capacity = coe.current->length;
  switch (command >> 5) {
    case 0: {  // upload segment
      // A filled buffer is the sign that a segmented upload was started; a segment without one
      // belongs to no transfer.
      if (coe.upload.empty()) return Finish(mailbox, kEcatValueError, 0, nullptr);
      if ((command & 0x10) != coe.toggle) {
        return EcatCoeAbort(mailbox, kEcatToggleError, kAbortToggle);
      }
      uint32_t data = n - 3u;
      // A 10-byte message may be padded, and bits 1 to 3 count the unused bytes: a value of 4
      // leaves 3 of the 7 as data.
      if (n == 10) data -= (command >> 1) & 7;
      if (command & 0x01) {
        if (coe.received + data != coe.uploadSize) {
          return Finish(mailbox, kEcatInvalidLength, 0, nullptr);
        }
        std::memcpy(coe.upload.data() + coe.received, p + 3, data);
        coe.received += data;
        return Finish(mailbox, 0, coe.received, coe.upload.data());
      }
      // A segment not marked as last must leave room for another, so even reaching the announced
      // size exactly is rejected.
      if (coe.received + data >= coe.uploadSize) {
        return EcatCoeAbort(mailbox, kEcatInvalidLength, kAbortTooLong);
      }
      std::memcpy(coe.upload.data() + coe.received, p + 3, data);
      coe.received += data;
      coe.toggle ^= 0x10;
      return Send(mailbox, SdoHeader(2, static_cast<uint8_t>(0x60 | coe.toggle), 0, 0));
    }
    case 2: {  // initiate upload
      if (command & 0x02) {
        // With the size bit set, bits 2 and 3 count the unused bytes: command 0x4B carries 2.
        // Otherwise the request's own length decides, up to 4.
        const uint32_t bytes =
            (command & 0x01) ? 4u - ((command >> 2) & 3) : std::min<uint32_t>(4, capacity);
        return Finish(mailbox, 0, bytes, p + 6);
      }
      if ((command & 0x01) == 0 || n < 10) {
        return EcatCoeAbort(mailbox, kEcatValueError, kAbortGeneral);
      }
      const uint32_t size = EcatMailboxLoad32(p + 6);
      const uint32_t here = n - 10u;
      if (here == size) {
        // All the data has arrived and the slave has finished, so there is no transfer left to
        // abort, unlike in the cases below.
        if (capacity < size) return Finish(mailbox, kEcatInvalidLength, 0, nullptr);
        return Finish(mailbox, 0, size, p + 10);
      }
      if (here > size) return EcatCoeAbort(mailbox, kEcatInvalidLength, kAbortTooShort);
      if (capacity < size) return EcatCoeAbort(mailbox, kEcatInvalidLength, kAbortTooLong);
      coe.upload.assign(size, 0);
      if (coe.upload.empty() && size > 0) {
        return EcatCoeAbort(mailbox, kEcatNoMemory, kAbortNoMemory);
      }
      // The first message already carries data: with a size of 1000 and n = 138, 128 bytes are
      // stored here and 872 must come in segments.
      std::memcpy(coe.upload.data(), p + 10, here);
      coe.uploadSize = size;
      coe.received = here;
      coe.toggle = 0;
      return Send(mailbox, SdoHeader(2, 0x60, 0, 0));
    }
    case 1:
    case 3: {  // download answers
      if (coe.current->direction != 2) return Finish(mailbox, kEcatInvalidRequest, 0, nullptr);
      const uint32_t total = static_cast<uint32_t>(coe.current->data.size());
      // Both the initiate and the segment answer arrive here; sent already includes the bytes this
      // answer confirms.
      if (coe.sent >= total) return Finish(mailbox, 0, 0, nullptr);
      // Moves coe.sent and coe.toggle on by reference, ready for the next answer.
      return Send(mailbox, EcatSdoDownloadSegment(coe.current->data.data(), total,
                                                  mailbox.WriteSize(), coe.sent, coe.toggle));
    }
    default:
      return Finish(mailbox, kEcatInvalidRequest, 0, nullptr);
  }
}

void InformationAnswer(EcatMailbox& mailbox, const uint8_t* p, uint16_t n) {
  EcatCoeClient& coe = *mailbox.Coe();
  if (n < 6) return Finish(mailbox, kEcatValueError, 0, nullptr);
  const uint8_t opcode = p[2] & 0x7F;
  const uint32_t data = n - 6u;
  if (p[2] & 0x80) {  // incomplete: more fragments follow
    if (coe.upload.empty()) {
      // The first fragment fixes the buffer size, taking it as the largest: 100 bytes with 2
      // fragments left reserve 300.
      const uint32_t left = EcatMailboxLoad16(p + 4);
      coe.uploadSize = data * (left + 1);
      coe.upload.assign(coe.uploadSize, 0);
      coe.received = 0;
    }
    if (coe.received + data > coe.uploadSize) {
      return Finish(mailbox, kEcatInvalidLength, 0, nullptr);
    }
    std::memcpy(coe.upload.data() + coe.received, p + 6, data);
    coe.received += data;
    // The slave sends further fragments unasked, so nothing is written; only the deadline moves
    // on.
    coe.deadline = mailbox.Now() + kCoeTimeoutMs;
    if (mailbox.MayPoll()) mailbox.Read();
    return;
  }
  if (opcode == 7) return Finish(mailbox, kEcatValueError, 0, nullptr);
  if (opcode != 2 && opcode != 4 && opcode != 6) {
    return Finish(mailbox, kEcatInvalidRequest, 0, nullptr);
  }
  // An empty buffer means the answer came in one message and can be passed on directly from the
  // mailbox.
  if (coe.upload.empty()) return Finish(mailbox, 0, data, p + 6);
  if (coe.received + data > coe.uploadSize) {
    return Finish(mailbox, kEcatInvalidLength, 0, nullptr);
  }
  std::memcpy(coe.upload.data() + coe.received, p + 6, data);
  coe.received += data;
  // Reports the bytes received, not uploadSize, because the last fragment may be shorter than the
  // reserved share.
  Finish(mailbox, 0, coe.received, coe.upload.data());
}

}  // namespace

// Several codes share a result and unlisted ones become kEcatOtherAbort, so the slave's exact code
// is not passed on.
uint32_t EcatSdoAbortResult(uint32_t code) {
  switch (code) {
    case 0x05040000:
      return kEcatTimedOut;
    case 0x06010001:
    case 0x06010002:
      return kEcatAccessDenied;
    case 0x06020000:
      return kEcatNoObject;
    case 0x06090011:
      return kEcatNoSubindex;
    case 0x06090030:
    case 0x06090031:
    case 0x06090032:
      return kEcatValueError;
    case 0x08000022:
      return kEcatDeviceState;
    default:
      return kEcatOtherAbort;
  }
}

std::vector<uint8_t> EcatSdoInitiateDownload(uint8_t completeAccess, uint16_t index,
                                             uint8_t subindex, const uint8_t* data, uint32_t n,
                                             uint32_t room, uint32_t& sent) {
  // The 16 bytes are the 6-byte mailbox header and the 10 bytes of SdoHeader. In a smaller mailbox
  // c is 0, and data too long for the expedited form travels in segments alone.
  const uint32_t c = room > 16 ? room - 16u : 0u;
  const uint8_t access = completeAccess ? 0x10 : 0x00;
  if (n <= 4 && n <= c + 4) {
    // For 2 bytes this is 0x0B, which makes the command 0x2B. Zero bytes cannot be expressed in
    // the two-bit count, so the size bit is left out.
    const uint8_t size = n > 0 ? static_cast<uint8_t>(0x03 | (4 - n) << 2) : 0x02;
    std::vector<uint8_t> v =
        SdoHeader(2, static_cast<uint8_t>(0x20 | access | size), index, subindex);
    if (n > 0) std::memcpy(v.data() + 6, data, n);
    sent = n;
    return v;
  }
  std::vector<uint8_t> v = SdoHeader(2, static_cast<uint8_t>(0x21 | access), index, subindex);
  EcatMailboxStore32(v.data() + 6, n);
  // With n = 300 and room = 128, 112 bytes go here, and the 188 left follow in segments of 119 and
  // 69.
  const uint32_t here = std::min(n, c);
  v.insert(v.end(), data, data + here);
  sent = here;
  return v;
}

std::vector<uint8_t> EcatSdoDownloadSegment(const uint8_t* data, uint32_t n, uint32_t room,
                                            uint32_t& sent, uint8_t& toggle) {
  // The overhead is the mailbox header plus 3 bytes. At least one byte is sent even in a tiny
  // mailbox, so the transfer moves forward.
  const uint32_t capacity = room > 9 ? room - 9u : 1u;
  // Needs sent <= n, or the unsigned difference wraps.
  const uint32_t rest = n - sent;
  const uint32_t here = std::min(capacity, rest);
  const bool last = here == rest;
  // A segment is at least 10 bytes: the data padded to 7.
  std::vector<uint8_t> v(std::max<size_t>(3u + here, 10u), 0);
  v[1] = 0x20;  // SDO request
  uint8_t command = toggle;
  if (last) command |= 0x01;
  // A final segment of 3 bytes with toggle 0 gives 0x09: 4 unused bytes in bits 1 to 3, plus the
  // last-segment bit.
  if (here < 7) command |= static_cast<uint8_t>((7 - here) << 1);
  v[2] = command;
  std::copy(data + sent, data + sent + here, v.begin() + 3);
  sent += here;
  toggle ^= 0x10;
  return v;
}

// Leaves the queue untouched, so waiting requests survive; clearing busy lets the next tick take
// one.
void EcatCoeReset(EcatCoeClient& coe) {
  coe.current.reset();
  coe.upload.clear();
  coe.upload.shrink_to_fit();
  coe.busy = false;
  coe.command = 0;
  coe.index = 0;
  coe.subindex = 0;
  coe.uploadSize = coe.received = coe.sent = 0;
  coe.toggle = 0;
}

void EcatCoeAbort(EcatMailbox& mailbox, uint32_t result, uint32_t code, uint32_t length,
                  const uint8_t* data) {
  EcatCoeClient& coe = *mailbox.Coe();
  if (!coe.current) return;
  if (code != 0) {
    std::vector<uint8_t> v = SdoHeader(2, 0x80, 0, 0);
    EcatMailboxStore32(v.data() + 6, code);
    mailbox.Write(kEcatMailboxCoe, v.data(), static_cast<uint32_t>(v.size()), kEcatMailboxWritten);
  }
  // Must come before the reset, which releases the request and the upload buffer that data may
  // point into.
  mailbox.Complete(*coe.current, result, length, data);
  EcatCoeReset(coe);
}

void EcatCoeTick(EcatMailbox& mailbox) {
  EcatCoeClient& coe = *mailbox.Coe();
  if (coe.busy) {
    // The next request is not taken in this tick but in the following one.
    if (mailbox.Now() >= coe.deadline) Finish(mailbox, kEcatTimedOut, 0, nullptr);
    return;
  }
  EcatRequestPtr request = coe.queue.Pop();
  if (!request) return;
  mailbox.Hub().QueueMailboxPoll(&mailbox);
  coe.busy = true;
  // Set before the message is built, because Finish does nothing without a current request and a
  // rejected one would never be completed.
  coe.current = std::move(request);
  const EcatMailboxRequest& r = *coe.current;
  coe.index = r.index;
  coe.subindex = r.subindex;
  std::vector<uint8_t> v;
  switch (r.service) {
    case kEcatSdoAccess:
      if (r.direction == 1) {
        coe.command = static_cast<uint8_t>(0x40 | ((r.flags & 1) ? 0x10 : 0));
        v = SdoHeader(2, coe.command, r.index, r.subindex);
      } else if (r.direction == 2) {
        v = EcatSdoInitiateDownload(r.flags & 1, r.index, r.subindex, r.data.data(),
                                    static_cast<uint32_t>(r.data.size()), mailbox.WriteSize(),
                                    coe.sent);
        coe.command = v[2];
      } else {
        return Finish(mailbox, kEcatInvalidRequest, 0, nullptr);
      }
      break;
    case kEcatSdoList:
    case kEcatSdoObject:
    case kEcatSdoEntry: {
      // Requests use the odd opcodes 1, 3 and 5; InformationAnswer accepts the even ones 2, 4 and
      // 6.
      const uint8_t opcode = r.service == kEcatSdoList ? 1 : r.service == kEcatSdoObject ? 3 : 5;
      v.assign(r.service == kEcatSdoEntry ? 10 : 8, 0);
      v[1] = 0x80;  // SDO information
      v[2] = opcode;
      v[6] = static_cast<uint8_t>(r.index);
      v[7] = static_cast<uint8_t>(r.index >> 8);
      if (r.service == kEcatSdoEntry) {
        v[8] = r.subindex;
        v[9] = r.flags;
      }
      break;
    }
    default:
      return Finish(mailbox, kEcatUnsupportedService, 0, nullptr);
  }
  Send(mailbox, v);
}

void EcatCoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& m) {
  EcatCoeClient& coe = *mailbox.Coe();
  // Drops answers that arrive after a timeout while no request is running.
  if (!coe.busy || !coe.current || m.length < 2) return;
  const uint8_t* p = m.bytes;
  const uint16_t service = EcatMailboxLoad16(p) >> 12;
  if (service == 3) {
    // Only a segment, whose top three command bits are zero, may be shorter than 10 bytes. This
    // lets UploadAnswer read the size field at byte 6.
    if (m.length < 3 || (p[2] >> 5 != 0 && m.length < 10)) {
      return Finish(mailbox, kEcatInvalidLength, 0, nullptr);
    }
    if (coe.current->service != kEcatSdoAccess) return;
    return UploadAnswer(mailbox, p, m.length);
  }
  // The slave sends its abort under the request service, number 2. It has already ended the
  // transfer, so no abort goes back.
  if (service == 2 && m.length >= 10 && (p[2] & 0xE0) == 0x80) {
    return Finish(mailbox, EcatSdoAbortResult(EcatMailboxLoad32(p + 6)), 0, nullptr);
  }
  if (service == 8 && coe.current->service != kEcatSdoAccess)
    InformationAnswer(mailbox, p, m.length);
}

/*
 * Carries file transfers over a slave's mailbox as a small state machine kept in the client's flag
 * bits. The tick takes a queued request when none is current, checks it and sends its message; the
 * slave's answers come in separately and complete the request or trigger the next packet. Read
 * data is buffered and its acknowledge held back until a reader has drained it, while write data
 * stays buffered until the slave has acknowledged it. Failures after a request is accepted pass
 * through one finish routine, which answers the current request before it clears the state.
 */
#include "driver/ethercat/ec_foe.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kStepMs = 1000;
constexpr uint64_t kBusyMs = 250;
constexpr uint8_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kErr = 5, kBusyOpcode = 6;

using Foe = EcatFoeClient;

// Subindex 0x78, flags 0x56 and index 0x1234 give 0x12345678.
uint32_t Value(const EcatMailboxRequest& r) {
  return r.subindex | uint32_t{r.flags} << 8 | uint32_t{r.index} << 16;
}

// The byte count at the head of the request data, and whether the bytes are there.
bool Payload(const EcatMailboxRequest& r, uint32_t& count) {
  // Must come before the subtraction below, which would wrap for fewer than 4 bytes. With 10 bytes
  // of data a count up to 6 passes.
  if (r.data.size() < 4) return false;
  count = EcatMailboxLoad32(r.data.data());
  return count <= r.data.size() - 4;
}

// The word is the password or handle in an open, the packet number in DATA and ACK, and the error
// code in ERR. The context makes the mailbox hand the outcome of the write to EcatFoeOnWritten.
void Send(EcatMailbox& mailbox, uint8_t opcode, uint32_t word, const uint8_t* data, uint32_t n) {
  std::vector<uint8_t> v(6, 0);
  v[0] = opcode;
  EcatMailboxStore32(v.data() + 2, word);
  if (n > 0) v.insert(v.end(), data, data + n);
  mailbox.Write(kEcatMailboxFoe, v.data(), static_cast<uint32_t>(v.size()), kEcatMailboxWritten);
}

// 12 is the 6-byte mailbox header plus the 6-byte FoE header: a 128-byte mailbox carries 116 bytes
// of data. A mailbox too small for both headers gives 0 instead of wrapping.
uint32_t Segment(EcatMailbox& mailbox) {
  return mailbox.WriteSize() > 12 ? mailbox.WriteSize() - 12u : 0u;
}
// Also the size of a full DATA packet from the slave; a shorter one ends the file.
uint32_t ReadCapacity(EcatMailbox& mailbox) {
  return mailbox.ReadSize() > 12 ? mailbox.ReadSize() - 12u : 0u;
}

// Does nothing without a current request, so callers need not check. Never hands over more bytes
// than the requester's buffer holds, and releases the request only after the answer has been built
// from it.
void Complete(EcatMailbox& mailbox, uint32_t result, uint32_t length, const uint8_t* data) {
  Foe& foe = *mailbox.Foe();
  if (!foe.current) return;
  mailbox.Complete(*foe.current, result, std::min(length, foe.current->length), data);
  foe.current.reset();
  foe.readPending = false;
  foe.answer.clear();
}

void CompleteWithHandle(EcatMailbox& mailbox) {
  uint8_t h[4];
  EcatMailboxStore32(h, mailbox.Foe()->handle);
  Complete(mailbox, 0, 4, h);
}

// The n bytes stay in unsent, and offset stays put, until the ACK arrives; that is what lets a
// BUSY packet be sent again. The caller keeps n within the bytes behind offset.
void SendData(EcatMailbox& mailbox, uint32_t n) {
  Foe& foe = *mailbox.Foe();
  foe.inFlight = n;
  foe.flags |= Foe::kWaitAck;
  Send(mailbox, kData, foe.packet, foe.unsent.data() + foe.offset, n);
  foe.deadline = mailbox.Now() + kStepMs;
}

void DeliverRead(EcatMailbox& mailbox) {
  Foe& foe = *mailbox.Foe();
  // Moved into a local because Complete clears foe.answer.
  const std::vector<uint8_t> data = std::move(foe.answer);
  Complete(mailbox, 0, static_cast<uint32_t>(data.size()), data.data());
}

// Afterwards foe.packet is the number expected in the next DATA. Since an ACK invites that packet,
// callers send it only when receive is empty.
void Acknowledge(EcatMailbox& mailbox) {
  Foe& foe = *mailbox.Foe();
  Send(mailbox, kAck, foe.packet, nullptr, 0);
  ++foe.packet;
}

// The next request, checked; true when it became current.
bool Take(EcatMailbox& mailbox, EcatRequestPtr request) {
  Foe& foe = *mailbox.Foe();
  uint32_t count = 0;
  const bool payload = Payload(*request, count);
  const bool open = (foe.flags & Foe::kOpen) != 0;
  const bool handle = Value(*request) == foe.handle;
  uint32_t refused = 0;
  switch (request->service) {
    case kEcatFoeOpenRead:
    case kEcatFoeOpenWrite:
      // An open needs at least one byte behind the count field.
      if (request->data.size() <= 4 || !payload) {
        refused = kEcatInvalidLength;
      } else if (open) {
        // There is one file per mailbox: a second open is refused with the same code as access to
        // a closed one.
        refused = kEcatNotOpen;
      }
      break;
    case kEcatFoeClose:
    case kEcatFoeRead:
      if (!payload || count != 0) {
        refused = kEcatInvalidLength;
      } else if (!handle) {
        refused = kEcatNoSubindex;
      } else if (!open) {
        refused = kEcatNotOpen;
      } else if (request->service == kEcatFoeRead && (foe.flags & Foe::kReading) == 0) {
        refused = kEcatOtherAbort;
      }
      break;
    case kEcatFoeWrite:
      if (!payload) {
        refused = kEcatInvalidLength;
      } else if (!handle) {
        refused = kEcatNoSubindex;
      } else if (!open || (foe.flags & Foe::kReading)) {
        refused = kEcatNotOpen;
      }
      break;
    case kEcatFoeProgress:
      if (!payload || count != 0 || request->length < 36) {
        refused = kEcatInvalidLength;
      } else if (!handle) {
        refused = kEcatNoSubindex;
      } else {
        // Answered on the spot and never made current; needs the right handle but no open file.
        mailbox.Complete(*request, 0, 36, foe.progress);
        return false;
      }
      break;
    default:
      refused = kEcatUnsupportedService;
  }
  if (refused != 0) {
    mailbox.Complete(*request, refused, 0, nullptr);
    return false;
  }
  foe.current = std::move(request);
  const EcatMailboxRequest& r = *foe.current;
  if (r.service == kEcatFoeOpenRead || r.service == kEcatFoeOpenWrite) {
    // A new number for each open, starting at 1, so the handle of an earlier file no longer
    // matches. EcatFoeReset leaves it alone for that reason.
    ++foe.handle;
    // Assigned, not or-ed: no flag of an earlier transfer survives.
    foe.flags = Foe::kOpen | Foe::kToSend;
  } else if (r.service == kEcatFoeRead) {
    foe.readPending = true;
    foe.answer.clear();
    foe.flags |= Foe::kToSend;
  } else if (r.service == kEcatFoeWrite) {
    // Appended behind what earlier writes left over, without the 4-byte count. Payload has already
    // checked that count bytes are there.
    foe.unsent.insert(foe.unsent.end(), r.data.begin() + 4, r.data.begin() + 4 + count);
    foe.flags |= Foe::kToSend;
  } else {
    foe.flags |= Foe::kToSend;
  }
  foe.deadline = mailbox.Now() + kStepMs;
  return true;
}

void SendStep(EcatMailbox& mailbox) {
  Foe& foe = *mailbox.Foe();
  // Cleared first so the step runs once; the ACK of a DATA packet sets it again for a write.
  foe.flags &= ~Foe::kToSend;
  const EcatMailboxRequest& r = *foe.current;
  foe.deadline = mailbox.Now() + kStepMs;
  switch (r.service) {
    case kEcatFoeOpenRead:
    case kEcatFoeOpenWrite: {
      uint32_t count = 0;
      Payload(r, count);
      // A name longer than one message is cut, as an open cannot be split.
      count = std::min(count, Segment(mailbox));
      const bool reading = r.service == kEcatFoeOpenRead;
      if (reading) {
        foe.flags |= Foe::kReading;
        foe.receive.clear();
        foe.receive.reserve(ReadCapacity(mailbox));
      } else {
        foe.flags |= Foe::kWaitAck;
      }
      // The number the slave's reply must carry: a read request is answered by DATA 1, a write
      // request by ACK 0.
      foe.packet = reading ? 1 : 0;
      Send(mailbox, reading ? kRrq : kWrq, Value(r), r.data.data() + 4, count);
      return;
    }
    case kEcatFoeClose:
      if (foe.flags & Foe::kReading) return EcatFoeFinish(mailbox, 0, -1);
      // With room for data in the mailbox, writes leave less than a full packet behind, so this
      // one is short or even empty and marks the end of the file. Its ACK completes the close.
      return SendData(mailbox, static_cast<uint32_t>(foe.unsent.size()) - foe.offset);
    case kEcatFoeRead: {
      if (foe.receive.empty()) {
        // At the end of the file a read succeeds with 0 bytes; before it, the request stays
        // current until ReadingAnswer brings data.
        if (foe.flags & Foe::kLastArrived) DeliverRead(mailbox);
        return;
      }
      const uint32_t room = r.length - static_cast<uint32_t>(foe.answer.size());
      const auto n = std::min<uint32_t>(room, static_cast<uint32_t>(foe.receive.size()));
      foe.answer.insert(foe.answer.end(), foe.receive.begin(), foe.receive.begin() + n);
      foe.receive.erase(foe.receive.begin(), foe.receive.begin() + n);
      // The request is full and bytes remain, so no ACK yet. With 116 bytes buffered, a read of
      // 100 leaves 16 and the slave waits.
      if (!foe.receive.empty()) return DeliverRead(mailbox);
      if (foe.flags & Foe::kLastArrived) {
        Acknowledge(mailbox);
        return DeliverRead(mailbox);
      }
      Acknowledge(mailbox);
      // A read of 200 that found 116 bytes stays current here, and ReadingAnswer adds the other 84
      // from the next packet.
      if (foe.answer.size() >= r.length) DeliverRead(mailbox);
      return;
    }
    case kEcatFoeWrite: {
      const uint32_t rest = static_cast<uint32_t>(foe.unsent.size()) - foe.offset;
      // Less than a full packet is kept for the next write or the close, since a short packet
      // would end the file. With 116-byte segments a write of 300 sends two packets and completes
      // with 68 bytes left.
      if (rest < Segment(mailbox) || Segment(mailbox) == 0) {
        foe.unsent.erase(foe.unsent.begin(), foe.unsent.begin() + foe.offset);
        foe.offset = 0;
        return Complete(mailbox, 0, 0, nullptr);
      }
      return SendData(mailbox, Segment(mailbox));
    }
    default:
      return;
  }
}

void ReadingAnswer(EcatMailbox& mailbox, uint8_t opcode, const uint8_t* p, uint16_t n) {
  Foe& foe = *mailbox.Foe();
  if (opcode != kData) {
    return EcatFoeFinish(mailbox, kEcatToggleError, 4);
  }
  const uint32_t number = EcatMailboxLoad32(p + 2);
  if (number != foe.packet) {
    // The packet before the expected one means our ACK was lost: acknowledge again and drop the
    // data. Other numbers end the transfer.
    if (number + 1 == foe.packet && number != 0) {
      Send(mailbox, kAck, number, nullptr, 0);
      return;
    }
    return EcatFoeFinish(mailbox, kEcatPacketOrder, 5);
  }
  const uint32_t data = n - 6u;
  const uint32_t capacity = ReadCapacity(mailbox);
  if (data > capacity) return EcatFoeFinish(mailbox, kEcatInvalidLength, 4);
  // Zero bytes count too: a file of exactly 232 bytes at capacity 116 ends with an empty third
  // packet.
  if (data < capacity) foe.flags |= Foe::kLastArrived;
  foe.deadline = mailbox.Now() + kStepMs;
  const uint8_t* bytes = p + 6;
  uint32_t taken = 0;
  // A waiting read is served directly; only what it has no room for goes into the buffer.
  if (foe.readPending && foe.current) {
    const uint32_t room = foe.current->length - static_cast<uint32_t>(foe.answer.size());
    taken = std::min(room, data);
    foe.answer.insert(foe.answer.end(), bytes, bytes + taken);
  }
  if (data - taken + foe.receive.size() > capacity) {
    return EcatFoeFinish(mailbox, kEcatInvalidLength, 4);
  }
  foe.receive.insert(foe.receive.end(), bytes + taken, bytes + data);
  if (foe.readPending && foe.current &&
      ((foe.flags & Foe::kLastArrived) || foe.answer.size() >= foe.current->length)) {
    if (foe.receive.empty()) Acknowledge(mailbox);
    return DeliverRead(mailbox);
  }
  // The first DATA is the slave's consent to the open. Its bytes stay in receive for the first
  // read, unacknowledged unless there are none.
  if (number == 1 && foe.current && foe.current->service == kEcatFoeOpenRead) {
    CompleteWithHandle(mailbox);
  }
  if (foe.receive.empty()) Acknowledge(mailbox);
}

void WritingAnswer(EcatMailbox& mailbox, uint8_t opcode, const uint8_t* p, uint16_t n) {
  Foe& foe = *mailbox.Foe();
  const bool waiting = (foe.flags & Foe::kWaitAck) != 0;
  if (opcode == kAck) {
    // An ACK is accepted only for the packet in flight; an unasked or misnumbered one ends the
    // transfer.
    if (!waiting || EcatMailboxLoad32(p + 2) != foe.packet || !foe.current) {
      return EcatFoeFinish(mailbox, kEcatValueError, 5);
    }
    foe.flags &= ~(Foe::kWaitAck | Foe::kBusy);
    foe.deadline = mailbox.Now() + kStepMs;
    if (foe.current->service == kEcatFoeOpenWrite) {
      foe.packet = 1;
      return CompleteWithHandle(mailbox);
    }
    // Only an acknowledge moves the offset and the packet number forward.
    foe.offset += foe.inFlight;
    foe.inFlight = 0;
    ++foe.packet;
    if (foe.current->service == kEcatFoeClose) return EcatFoeFinish(mailbox, 0, -1);
    foe.flags |= Foe::kToSend;  // the next full packet, or the write's completion
    return SendStep(mailbox);
  }
  // The packet was not taken. EcatFoeTick sends again once busyDeadline has passed.
  if (opcode == kBusyOpcode && waiting) {
    foe.flags |= Foe::kBusy;
    foe.busyDeadline = mailbox.Now() + kBusyMs;
    foe.deadline = mailbox.Now() + kStepMs;
    if (n >= 6) {
      std::memcpy(foe.progress, p + 2, 4);
      // Cleared so that a shorter text shows no rest of an earlier one.
      std::memset(foe.progress + 4, 0, 32);
      std::memcpy(foe.progress + 4, p + 6, std::min<uint32_t>(32, n - 6u));
    }
    return;
  }
  EcatFoeFinish(mailbox, kEcatToggleError, 4);
}

}  // namespace

uint32_t EcatFoeErrorResult(uint32_t code) {
  switch (code) {
    case 1:
      return kEcatFoeNotFound;
    case 2:
      return kEcatFoeAccess;
    case 3:
      return kEcatNoMemory;
    case 4:
      return kEcatToggleError;
    case 5:
    case 8:
    case 9:
      return kEcatDeviceState;
    case 6:
      return kEcatFoeDiskFull;
    default:
      // Codes without a case, 0 and 7 among them, end up here.
      return kEcatNoAnswer;
  }
}

// Drops the current request unanswered, so complete it first. The handle, the progress record and
// queued requests survive.
void EcatFoeReset(EcatFoeClient& foe) {
  foe.current.reset();
  foe.flags = 0;
  foe.readPending = false;
  foe.answer.clear();
  foe.receive.clear();
  foe.unsent.clear();
  foe.offset = foe.inFlight = foe.packet = 0;
}

void EcatFoeFinish(EcatMailbox& mailbox, int64_t result, int64_t code, uint32_t length,
                   const uint8_t* data) {
  Foe& foe = *mailbox.Foe();
  if (code != -1) Send(mailbox, kErr, static_cast<uint32_t>(code), nullptr, 0);
  // Has to precede the reset, which discards the request.
  if (result != -1) Complete(mailbox, static_cast<uint32_t>(result), length, data);
  EcatFoeReset(foe);
}

void EcatFoeOnWritten(EcatMailbox& mailbox, uint16_t workingCounter) {
  // A working counter of 1 means the slave took the message, so its reply is fetched at once
  // rather than at the next poll.
  if (workingCounter == 1 && mailbox.MayPoll()) mailbox.Read();
}

void EcatFoeTick(EcatMailbox& mailbox) {
  Foe& foe = *mailbox.Foe();
  const uint64_t now = mailbox.Now();
  if ((foe.flags & Foe::kOpen) && (foe.flags & Foe::kBusy)) {
    // While busy the ordinary deadline is not looked at; SendData starts a new one.
    if (now >= foe.busyDeadline) {
      foe.flags &= ~Foe::kBusy;
      const uint32_t rest = static_cast<uint32_t>(foe.unsent.size()) - foe.offset;
      SendData(mailbox, std::min(rest, Segment(mailbox)));
    }
  } else if ((foe.flags & Foe::kOpen) && now >= foe.deadline) {
    // Runs between requests too: an open file left idle past its deadline is reset, with no
    // request to complete.
    return EcatFoeFinish(mailbox, kEcatTimedOut, -1);
  }
  if (!foe.current) {
    if (EcatRequestPtr request = foe.queue.Pop()) {
      // Asks for an extra tick outside the mailbox's regular turn. The request taken here still
      // sends its first message in this tick.
      mailbox.Hub().QueueMailboxPoll(&mailbox);
      Take(mailbox, std::move(request));
    }
  }
  if ((foe.flags & Foe::kOpen) && (foe.flags & Foe::kToSend) && foe.current) SendStep(mailbox);
}

void EcatFoeOnAnswer(EcatMailbox& mailbox, const EcatMailboxMessage& m) {
  Foe& foe = *mailbox.Foe();
  if ((foe.flags & Foe::kOpen) == 0 || m.length < 6) return;
  const uint8_t opcode = m.bytes[0];
  if (opcode == kErr) {
    const uint32_t code = EcatMailboxLoad32(m.bytes + 2);
    // The slave has ended the transfer itself, so no ERR goes back. The text behind the code
    // becomes the answer data, cut to the requester's length.
    return EcatFoeFinish(mailbox, EcatFoeErrorResult(code), -1, m.length - 6u, m.bytes + 6);
  }
  if (foe.flags & Foe::kReading) return ReadingAnswer(mailbox, opcode, m.bytes, m.length);
  WritingAnswer(mailbox, opcode, m.bytes, m.length);
}

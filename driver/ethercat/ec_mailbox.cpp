/*
 * Moves messages between the master's requests and the slaves' mailboxes. A request goes from the
 * hub to the slave's mailbox and into the queue of a protocol client; the hub's timer ticks the
 * clients, which write messages, and a message read back is checked and dispatched to the client
 * or the running init command. Answers return through the hub's sink. A mailbox remembers the type
 * it wrote last and the init command it is at, and both decide where an answer goes. The hub must
 * be attached to the state machine before requests can reach a slave.
 */
#include "driver/ethercat/ec_mailbox.h"

#include <algorithm>
#include <cstring>

#include "driver/ethercat/ec_coe.h"
#include "driver/ethercat/ec_foe.h"
#include "driver/ethercat/ec_soe.h"
#include "driver/ethercat/ec_state_machine.h"

namespace {

constexpr uint8_t kFprd = 0x04;
constexpr uint8_t kFpwr = 0x05;
// The defaults apply when an init command carries a time-out of 0.
constexpr uint16_t kCoeInitTimeoutMs = 500;
constexpr uint16_t kSoeInitTimeoutMs = 5000;
constexpr uint32_t kInitHead = 40;

}  // namespace

// Low byte first whatever the host's byte order: 34 12 reads as 0x1234.
uint16_t EcatMailboxLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t EcatMailboxLoad32(const uint8_t* p) {
  // The top byte is widened before the shift, because 0x80 or more shifted by 24 does not fit a
  // signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void EcatMailboxStore32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<EcatMailboxInitCommand> ReadMailboxInitCommands(
    const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<EcatMailboxInitCommand> out;
  for (const std::vector<uint8_t>& e : entries) {
    if (e.size() < kInitHead) continue;  // the reader keeps 33 bytes at least
    EcatMailboxInitCommand c;
    c.transitions = EcatMailboxLoad16(&e[0]);
    c.type = EcatMailboxLoad16(&e[2]);
    c.timeoutMs = EcatMailboxLoad16(&e[10]);
    c.retries = EcatMailboxLoad16(&e[12]);
    std::memcpy(c.head, &e[32], 4);
    // The data as long as the entry holds it, whatever its length field says.
    const uint32_t declared = EcatMailboxLoad32(&e[36]);
    // An entry of 50 bytes that declares 20 yields 10. The size check above keeps the subtraction
    // from wrapping.
    const size_t n = std::min<size_t>(declared, e.size() - kInitHead);
    c.data.assign(e.begin() + kInitHead, e.begin() + static_cast<std::ptrdiff_t>(kInitHead + n));
    out.push_back(std::move(c));
  }
  return out;
}

// ---- the mailbox ----

EcatMailbox::EcatMailbox(EcatMailboxHub& hub, EcatSlave& slave, const EcatMailboxConfig& config)
    : hub_(hub), slave_(slave), config_(config) {
  // A client exists only for a protocol the configuration enables; a null pointer means the
  // protocol is off, and the code tests for it throughout.
  if (config.coe) coe_ = std::make_unique<EcatCoeClient>();
  if (config.foe) foe_ = std::make_unique<EcatFoeClient>();
  if (config.soe) soe_ = std::make_unique<EcatSoeClient>();
  initCommands_ = ReadMailboxInitCommands(config.initCommands);
  if (foe_) foe_->receive.reserve(ReadSize() > 12 ? ReadSize() - 12u : 0u);
}

EcatMailbox::~EcatMailbox() {
  // Otherwise the hub's bit table would keep pointing at a destroyed mailbox.
  if (config_.flags & 0x8) hub_.RegisterStateBit(this, config_.stateBit, true);
}

uint16_t EcatMailbox::WriteSize() const { return config_.writeSize; }
uint16_t EcatMailbox::ReadSize() const { return config_.readSize; }
uint64_t EcatMailbox::Now() const { return hub_.Time().nowMs; }

uint32_t EcatMailbox::Post(EcatRequestPtr& request) {
  if (WriteSize() == 0) return kEcatNoAnswer;
  const uint32_t s = request->service;
  uint32_t result = kEcatNoProtocol;
  auto push = [&](auto& queue) { result = queue.Push(request) ? 0 : kEcatProtocolQueueFull; };
  // Queues an early tick, so the client need not wait for the mailbox's regular turn.
  hub_.QueueMailboxPoll(this);
  if (s >= 0xF300 && s <= 0xF3FF && coe_) {
    push(coe_->queue);
  } else if (s >= 0xF400 && s <= 0xF41F && foe_) {
    push(foe_->queue);
  } else if (soe_ && (s == kEcatSoeService || (EcatSoeSelector(*request) >> 16 & 0xFF) == 0)) {
    // Apart from its own service code, SoE takes requests whose selector has bits 16 to 23 clear:
    // index 0x0100 qualifies, 0x0102 does not. A CoE or FoE code whose client is absent can also
    // end up here.
    push(soe_->queue);
  }
  return result;
}

uint32_t EcatMailbox::Write(uint8_t type, const uint8_t* bytes, uint32_t length, uint32_t context) {
  const uint32_t size = WriteSize();
  if (length + kEcatMailboxHeader > size) return kEcatInvalidLength;
  // Padded with zeros to the whole mailbox unless flag 0x1 is set, because a mailbox sync manager
  // reports a message only once its last byte is written.
  std::vector<uint8_t> frame((config_.flags & 0x1) ? length + kEcatMailboxHeader : size, 0);
  frame[0] = static_cast<uint8_t>(length);
  frame[1] = static_cast<uint8_t>(length >> 8);
  // Runs 1 to 7 and back to 1, never 0, so that the slave can tell a new message from a repeated
  // one.
  counter_ = static_cast<uint8_t>(counter_ % 7 + 1);
  frame[5] = static_cast<uint8_t>(type | counter_ << 4);
  if (length > 0) std::memcpy(frame.data() + kEcatMailboxHeader, bytes, length);
  // OnAnswer needs this to know whose write has been answered.
  lastWritten_ = type;
  return hub_.Engine().AddDatagram(&slave_, context, kFpwr, slave_.config->station,
                                   config_.writeOffset, static_cast<uint32_t>(frame.size()),
                                   frame.data());
}

void EcatMailbox::Read() {
  if (slave_.index != kEcatIdleIndex || ReadSize() == 0) return;
  hub_.Engine().AddDatagram(&slave_, kEcatMailboxRead, kFprd, slave_.config->station,
                            config_.readOffset, ReadSize(), nullptr);
}

bool EcatMailbox::MayPoll() const {
  EcatStateMachine* machine = hub_.Machine();
  const bool beyondInit = machine != nullptr && machine->StateWord() >= 0x200;
  // Without flag 0x4, polling stops once the master's state word reaches 0x200, unless cyclic
  // traffic has stalled. Reads triggered by the mailbox-state bits do not pass through here.
  if ((config_.flags & 0x4) == 0 && beyondInit && !hub_.Engine().CyclicStalled()) return false;
  // State 1 is Init, where a slave's mailbox does not work yet; running init commands are the
  // exception.
  return slave_.current != 1 || InitRunning();
}

void EcatMailbox::Tick(uint32_t tick) {
  const uint32_t period = std::max<uint16_t>(config_.pollPeriod, 1);
  // Spreads the slaves over the period by station: with period 10, station 1003 is read on ticks
  // ending in 3. The lower bound of 1 avoids a division by zero.
  if (tick % period == slave_.config->station % period && MayPoll()) Read();
  if (InitRunning() && Now() >= initDeadline_) FailTransition();
  if (coe_) EcatCoeTick(*this);
  if (foe_) EcatFoeTick(*this);
  if (soe_) EcatSoeTick(*this);
}

void EcatMailbox::FailTransition() {
  initIndex_ = kEcatIdleInitIndex;
  // Withdraws the requested state; the remaining init commands of the transition are not sent.
  slave_.requested = slave_.current;
}

bool EcatMailbox::OnAnswer(uint32_t status, uint32_t context, const EcatAnswer* answer) {
  if (context == kEcatMailboxWritten) {
    if (status != 0 || answer == nullptr) {
      if (InitRunning()) FailTransition();
      return true;
    }
    const uint16_t wkc = answer->WorkingCounter();
    // After FoE and CoE the reply is read at once; a reply to SoE waits for a poll or its state
    // bit.
    if (lastWritten_ == kEcatMailboxFoe && foe_) {
      EcatFoeOnWritten(*this, wkc);
    } else if (lastWritten_ == kEcatMailboxCoe && wkc == 1 && MayPoll()) {
      Read();
    }
    return true;
  }
  // Init commands are written with their 16-bit transition code as context, which can equal
  // neither mailbox context, so their write answers are left to the caller.
  if (context != kEcatMailboxRead) return false;
  // A working counter other than 1 is normal here: the slave had no message waiting.
  if (status != 0 || answer == nullptr || answer->WorkingCounter() != 1) return true;
  if (answer->length < kEcatMailboxHeader) return true;
  const uint8_t* d = answer->Data();
  EcatMailboxMessage m;
  m.type = d[5] & 0x0F;
  const uint32_t length = EcatMailboxLoad16(d);
  const uint32_t room = std::min<uint32_t>(answer->length, ReadSize());
  // Both limits count: in a 128-byte mailbox a length field of 123 is refused, because the header
  // takes 6 bytes.
  if (length + kEcatMailboxHeader > room) {
    // A length field past the datagram or the mailbox: the request it answers ends here.
    if (m.type == kEcatMailboxCoe && coe_) EcatCoeAbort(*this, kEcatInvalidLength, 0);
    if (m.type == kEcatMailboxFoe && foe_) EcatFoeFinish(*this, kEcatInvalidLength, -1);
    if (m.type == kEcatMailboxSoe && soe_) EcatSoeFinish(*this, kEcatInvalidLength, 0, nullptr);
    return true;
  }
  // Points into the datagram, not to a copy.
  m.bytes = d + kEcatMailboxHeader;
  m.length = static_cast<uint16_t>(length);
  Dispatch(m);
  return true;
}

void EcatMailbox::Dispatch(const EcatMailboxMessage& m) {
  // While an init command runs, messages of its type belong to it and the client does not see
  // them; other types still reach their clients.
  if (InitRunning() && m.type == initCommands_[initIndex_].type) return InitCommandAnswer(m);
  if (m.type == kEcatMailboxCoe && coe_) EcatCoeOnAnswer(*this, m);
  if (m.type == kEcatMailboxFoe && foe_) EcatFoeOnAnswer(*this, m);
  if (m.type == kEcatMailboxSoe && soe_) EcatSoeOnAnswer(*this, m);
}

bool EcatMailbox::NextInitCommand(uint16_t code) {
  code_ = code;
  // Idle means a new transition and starts at the first command; otherwise the search goes on
  // behind the one just finished.
  const size_t from = initIndex_ == kEcatIdleInitIndex ? 0 : size_t{initIndex_} + 1;
  for (size_t i = from; i < initCommands_.size(); ++i) {
    const EcatMailboxInitCommand& c = initCommands_[i];
    // A command may serve several transitions: a mask of 0x0006 matches both 0x0002 and 0x0004.
    if ((c.transitions & code) == 0) continue;
    const auto n = static_cast<uint32_t>(c.data.size());
    if (c.type == kEcatMailboxCoe) {
      // Command 0x23 gives 1 and is sent; an upload, 0x40, gives 2 and is passed over.
      if ((c.head[0] >> 5) != 1) continue;  // downloads only
      initIndex_ = static_cast<uint16_t>(i);
      initDeadline_ = Now() + (c.timeoutMs ? c.timeoutMs : kCoeInitTimeoutMs);
      initRetries_ = c.retries;
      initToggle_ = 0;
      const std::vector<uint8_t> v =
          EcatSdoInitiateDownload(c.head[0] & 0x10, EcatMailboxLoad16(&c.head[1]), c.head[3],
                                  c.data.data(), n, WriteSize(), initSent_);
      Write(kEcatMailboxCoe, v.data(), static_cast<uint32_t>(v.size()), code);
      return true;
    }
    if (c.type == kEcatMailboxSoe) {
      initIndex_ = static_cast<uint16_t>(i);
      initDeadline_ = Now() + (c.timeoutMs ? c.timeoutMs : kSoeInitTimeoutMs);
      initRetries_ = c.retries;
      // 6 bytes of mailbox header and 4 of SoE header.
      const uint32_t room = WriteSize() > 10 ? WriteSize() - 10u : 0u;
      std::vector<uint8_t> v(c.head, c.head + 4);
      uint32_t sent = n;
      if (n > room && room > 0) {
        // Only the first fragment goes; the command then ends by its deadline.
        v[0] |= 0x08;
        // Fragments still to come, rounded up: 250 bytes with room for 118 need 3, so 2 are left
        // after this one.
        const uint32_t left = (n + room - 1) / room - 1;
        v[2] = static_cast<uint8_t>(left);
        v[3] = static_cast<uint8_t>(left >> 8);
        sent = room;
      }
      v.insert(v.end(), c.data.begin(), c.data.begin() + sent);
      initSent_ = sent;
      Write(kEcatMailboxSoe, v.data(), static_cast<uint32_t>(v.size()), code);
      return true;
    }
  }
  // Idle again before the caller reports the transition as done.
  initIndex_ = kEcatIdleInitIndex;
  return false;
}

void EcatMailbox::InitCommandAnswer(const EcatMailboxMessage& m) {
  const EcatMailboxInitCommand& c = initCommands_[initIndex_];
  const auto n = static_cast<uint32_t>(c.data.size());
  bool next = false;
  if (c.type == kEcatMailboxSoe) {
    // Any SoE answer finishes the command, provided all its data went out.
    next = initSent_ == n;
  } else {
    // Too short to hold the SDO command byte: ignored, and the deadline keeps running.
    if (m.length < 3) return;
    const uint16_t service = EcatMailboxLoad16(m.bytes) >> 12;
    const uint8_t command = m.bytes[2];
    if (service == 2 && (command & 0xE0) == 0x80) {
      next = true;  // aborted: on to the next command
    } else if (service == 3 && ((command >> 5) == 1 || (command >> 5) == 3)) {
      // Service 3 is an SDO response; 3 in the command's top bits confirms the start of a
      // download, 1 a segment. Either one asks for more data or finishes the command.
      if (initSent_ >= n) {
        next = true;
      } else {
        // Each segment gets the full time-out anew.
        initDeadline_ = Now() + (c.timeoutMs ? c.timeoutMs : kCoeInitTimeoutMs);
        const std::vector<uint8_t> v =
            EcatSdoDownloadSegment(c.data.data(), n, WriteSize(), initSent_, initToggle_);
        Write(kEcatMailboxCoe, v.data(), static_cast<uint32_t>(v.size()), code_);
      }
    }
  }
  if (next && !NextInitCommand(code_)) {
    if (EcatStateMachine* machine = hub_.Machine()) machine->MailboxInitDone(slave_, code_);
  }
}

// Echoes the identifying fields so that the requester can match the answer to its request.
// Directions 1 and 3 carry data, 2 only the result; for other directions, or a length without
// data, nothing is delivered.
uint32_t EcatMailbox::Complete(const EcatMailboxRequest& request, uint32_t result, uint32_t length,
                               const uint8_t* data) {
  EcatMailboxRequest answer;
  answer.slave = request.slave;
  answer.invokeId = request.invokeId;
  answer.result = result;
  answer.service = request.service;
  answer.direction = request.direction;
  answer.subindex = request.subindex;
  answer.flags = request.flags;
  answer.index = request.index;
  if (request.direction == 1 || request.direction == 3) {
    if (length > 0 && data == nullptr) return kEcatInvalidRequest;
    answer.length = length;
    if (length > 0) answer.data.assign(data, data + length);
  } else if (request.direction != 2) {
    return kEcatInvalidRequest;
  }
  hub_.DeliverAnswer(answer);
  return 0;
}

// ---- the hub ----

// The slaves may be gone already (the machine is built after the hub).
EcatMailboxHub::~EcatMailboxHub() {
  // Cleared by hand because the mailboxes' destructors use stateBits_, which as a later member
  // would otherwise be destroyed before them.
  mailboxes_.clear();
  engine_.SetMailboxStateSink(nullptr);
}

void EcatMailboxHub::Attach(EcatStateMachine& machine, uint32_t stateAddress, uint32_t stateBits) {
  machine_ = &machine;
  stateAddress_ = stateAddress;
  // Emptied before the old mailboxes go, so their destructors find no bits to remove and none is
  // left dangling.
  stateBits_.assign(stateBits, nullptr);
  mailboxes_.clear();
  mailboxes_.resize(machine.Slaves().size());
  for (size_t i = 0; i < mailboxes_.size(); ++i) {
    EcatSlave& slave = machine.SlaveAt(i);
    if (slave.config->kind != 2 || !slave.config->mailbox) continue;
    mailboxes_[i] = std::make_unique<EcatMailbox>(*this, slave, *slave.config->mailbox);
    // A borrowed pointer: the hub owns the mailbox.
    slave.mailbox = mailboxes_[i].get();
    if (slave.config->mailbox->flags & 0x8) {
      RegisterStateBit(slave.mailbox, slave.config->mailbox->stateBit, false);
    }
  }
}

EcatMailbox* EcatMailboxHub::MailboxOf(size_t slave) {
  return slave < mailboxes_.size() ? mailboxes_[slave].get() : nullptr;
}

uint32_t EcatMailboxHub::PostToSlaveQueue(EcatRequestPtr& request) {
  if (!request) return kEcatNoProtocol;
  if (request->slave == 0xFFFF || request->slave >= mailboxes_.size()) return kEcatNoSuchSlave;
  EcatMailbox* mailbox = mailboxes_[request->slave].get();
  // The slave exists but has no mailbox.
  if (mailbox == nullptr) return kEcatNoAnswer;
  return mailbox->Post(request);
}

void EcatMailboxHub::Timer(uint32_t tick) {
  EcatMailbox* m = nullptr;
  while (read_.Pop(m)) m->Read();
  // In state 0x100 no mailbox is ticked; posted requests stay in their queues.
  if (machine_ == nullptr || machine_->StateWord() == 0x100) return;
  while (poll_.Pop(m)) m->Tick(0);
  // Tick 7 serves positions 2, 7 and 12 with tick number 1, so poll periods count in steps of five
  // timer calls.
  for (size_t i = tick % 5; i < mailboxes_.size(); i += 5) {
    if (mailboxes_[i]) mailboxes_[i]->Tick(tick / 5);
  }
}

int EcatMailboxHub::RegisterStateBit(EcatMailbox* mailbox, uint16_t bit, bool remove) {
  if (bit >= stateBits_.size()) return 0;
  if (remove) {
    // Only the mailbox that holds a bit can give it up.
    if (stateBits_[bit] != mailbox) return 0;
    stateBits_[bit] = nullptr;
    return 1;
  }
  // The first mailbox to claim a bit keeps it.
  if (stateBits_[bit] != nullptr) return 0;
  stateBits_[bit] = mailbox;
  return 1;
}

// Only the area's own datagram counts: another address or length is not its bits.
void EcatMailboxHub::OnMailboxState(const uint8_t* header, uint16_t length) {
  if (EcatMailboxLoad32(header + 2) != stateAddress_) return;
  // Rounded up to whole bytes: 12 bits need a length of exactly 2.
  if (length == 0 || size_t{length} != (stateBits_.size() + 7) / 8) return;
  const uint8_t* data = header + 10;
  for (uint32_t i = 0; i < length; ++i) {
    // A zero byte ends the inner loop at once.
    for (uint32_t j = 0; j < 8 && data[i] != 0; ++j) {
      if ((data[i] >> j & 1) == 0) continue;
      const uint32_t bit = i * 8 + j;
      // Padding bits of the last byte name no mailbox.
      if (bit >= stateBits_.size()) break;
      // Only queued here; the read itself is sent by the next Timer call.
      if (EcatMailbox* m = stateBits_[bit]) read_.Push(m);
    }
  }
}

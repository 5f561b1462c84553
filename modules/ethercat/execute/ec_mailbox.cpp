/*
 * Carries CoE, FoE and SoE requests through the slaves' mailboxes. Submit puts a request on the
 * queue of the matching engine, Step polls, ends what has timed out and starts queued requests,
 * and Done routes each mailbox answer back to its engine. An accepted request belongs to the
 * engines; a finished one passes through DeliverAnswer, which frees it and lends the callback a
 * separate answer record. The init commands of a state transition share the mailbox: while the
 * cursor is not idle, answers go to them and new requests wait.
 */
#include "modules/ethercat/execute/ec_mailbox.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/ethercat/execute/ec_state_machine.h"

namespace ethercat {
namespace {

constexpr std::uint8_t kFPRD = 4, kFPWR = 5;
// These values travel in the low four bits of the mailbox header's last byte, where Done reads
// them back.
constexpr std::uint8_t kTypeCoE = 3, kTypeFoE = 4, kTypeSoE = 5;
// A file larger than this ends its read with 1797: the slave decides how long it sends.
constexpr std::size_t kFoeMaxFile = 16u << 20;
// Also the wait for each FoE frame and for each SoE answer, not just for CoE.
constexpr std::uint32_t kCoeTimeoutMs = 1000;
// The two init times apply when a record's own timeout is 0.
constexpr std::uint16_t kCoeInitTimeoutMs = 500;
constexpr std::uint16_t kSoeInitTimeoutMs = 5000;
constexpr std::uint32_t kFoeBusyMs = 250;
// Two 16-bit progress values and 32 bytes of busy text.
constexpr std::size_t kFoeStatusBytes = 36;

// Abort codes that EndCoe sends to the slave, so that it drops a transfer this side has given up.
constexpr std::uint32_t kAbortToggle = 0x05030000;
constexpr std::uint32_t kAbortNoMemory = 0x05040005;
constexpr std::uint32_t kAbortTooLong = 0x06070010;
constexpr std::uint32_t kAbortTooLarge = 0x06070012;
constexpr std::uint32_t kAbortGeneral = 0x08000000;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  // The top byte is widened before its shift: as an int, 0x80 or more moved up by 24 would run
  // into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  PutLe16(p, static_cast<std::uint16_t>(v));
  PutLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// The record and data pointers lead into the configuration's own bytes, so this must not outlive
// them.
struct InitCmd {
  EcMailboxInitCmdHeader header;
  const std::uint8_t* record;
  const std::uint8_t* data;
};
InitCmd ReadInitCmd(const std::uint8_t* record) {
  return {ReadHeader<EcMailboxInitCmdHeader>(record), record,
          record + sizeof(EcMailboxInitCmdHeader)};
}

}  // namespace

// One zeroed block for the head and the n data bytes behind it, so a single free releases both.
EcMailboxRequest* NewMailboxRequest(std::size_t n) {
  return static_cast<EcMailboxRequest*>(std::calloc(1, kMailboxRequestHead + n));
}

void QueueReadyMailboxes(EcMasterExecute& master, const std::uint8_t* data, std::size_t n) {
  if (!master.mailboxStateBits) return;
  // Bounded by the received data as well as by the configured table. Bit b of byte i stands for
  // entry i * 8 + b: the bytes 0x00 0x04 queue entry 10, and an entry without a mailbox is passed
  // over.
  const std::size_t bytes = std::min(n, MailboxStateBytes(master.mailboxStateSize));
  for (std::size_t i = 0; i < bytes; ++i) {
    for (int b = 0; b < 8; ++b) {
      if (!(data[i] >> b & 1)) continue;
      if (void* mailbox = master.mailboxStateBits[i * 8 + static_cast<std::size_t>(b)])
        master.mailboxReady.Push(mailbox);
    }
  }
}

// Folds the slave's abort codes into the module's results. A code not listed becomes
// kMbxOtherAbort, and the requester does not get the original value.
int SdoAbortResult(std::uint32_t code) {
  switch (code) {
    case 0x05040000:
      return kMbxNoAnswer;
    case 0x06010001:
    case 0x06010002:
      return kMbxNotPermitted;
    case 0x06020000:
      return kMbxNoObject;
    case 0x06090011:
      return kMbxNoSubindex;
    case 0x06090030:
    case 0x06090031:
    case 0x06090032:
      return kMbxInvalid;
    case 0x08000022:
      return kMbxDeviceState;
    default:
      return kMbxOtherAbort;
  }
}

// The CoE engine of one mailbox.
struct EcMailboxEngines::Coe {
  EcRing<EcMailboxRequest*, 10> queue;
  bool busy = false;
  EcMailboxRequest* current = nullptr;
  std::uint8_t* buffer = nullptr;  // a segmented upload's S bytes
  std::uint32_t size = 0;          // S
  std::uint32_t done = 0;          // bytes received or sent
  // Held as 0x00 or 0x10, the way the bit stands in the command byte, so it can be combined and
  // compared directly.
  std::uint8_t toggle = 0;
  bool writeRetry = false;
  bool drainInfo = false;  // the later fragments of an information answer ended early
  EcTimer timer;
};

// The SoE engine of one mailbox, with the writes that wait for their notification.
struct EcMailboxEngines::Soe {
  EcRing<EcMailboxRequest*, 20> queue;
  bool busy = false;
  EcMailboxRequest* current = nullptr;
  // Further waits, not further sends: StepSoe just arms the timer again.
  int retries = 0;
  std::uint8_t* buffer = nullptr;  // fragments of a read
  std::uint32_t size = 0;
  std::uint32_t received = 0;
  bool drain = false;  // the later fragments of a read ended early
  EcTimer timer;
  // A write the slave has accepted but whose requester waits for the notification. It has no
  // timer; it ends by the notification, by a later write of the same IDN that does not wait, or
  // with the engines.
  struct Parked {
    std::uint16_t idn = 0;
    EcMailboxRequest* request = nullptr;
    int result = 0;
  } parked[10];
};

// The FoE engine of one mailbox: file reads and writes.
struct EcMailboxEngines::Foe {
  EcRing<EcMailboxRequest*, 1> queue;
  bool busy = false;
  bool reading = false;
  bool slaveBusy = false;  // a write's packet answered busy: sent again after 250 ms
  bool lastSent = false;   // a write's last (short or empty) packet is out
  EcMailboxRequest* current = nullptr;
  std::vector<std::uint8_t> file;         // a read's bytes so far
  const std::uint8_t* request = nullptr;  // password and name
  std::size_t requestBytes = 0;
  const std::uint8_t* data = nullptr;  // a write's file
  std::size_t dataBytes = 0;
  std::size_t packetStart = 0, packetBytes = 0;  // a write's packet awaiting its acknowledge
  std::uint32_t packet = 0;  // read: the last one taken; write: the one awaiting its acknowledge
  std::uint32_t handle = 0;  // counts the transfers
  std::uint16_t progress[2] = {};
  char busyText[32] = {};
  EcTimer timer, busyTimer;
};

// What the module keeps of each mailbox besides its record.
struct EcMailboxEngines::Run {
  std::unique_ptr<Foe> foe;  // null: no FoE
  std::unique_ptr<Coe> coe;  // null: the slave has no CoE
  std::unique_ptr<Soe> soe;  // null: no SoE
  std::uint16_t code = 0;    // the transition the init commands run for
  // Bytes of the current init command's data already sent; the next segment starts here.
  std::uint32_t initSent = 0;
  std::uint8_t initToggle = 0;
  // The counter of the last answer taken, by which Done knows a repeat.
  std::uint8_t lastCounter = 0;
};

namespace {
// The next request of an idle engine. The init commands' answers share the mailbox: while
// one runs, requests wait for its end.
template <class Engine>
EcMailboxRequest* TakeNext(EcMailboxExecute& mailbox, Engine& e) {
  if (e.busy || mailbox.cursor != kCursorIdle) return nullptr;
  EcMailboxRequest* r = nullptr;
  if (!e.queue.Pop(r) || !r) return nullptr;
  mailbox.slave->master->slaveWork.Push(&mailbox);
  e.busy = true;
  e.current = r;
  return r;
}
}  // namespace

EcMailboxEngines::EcMailboxEngines(EcClock& clock, EcTransport& transport)
    : clock_(clock), transport_(transport) {}

// Queued, running and parked requests are freed without an answer: the callback is not called from
// here.
EcMailboxEngines::~EcMailboxEngines() {
  for (auto& [mailbox, run] : runs_) {
    EcMailboxRequest* r = nullptr;
    if (run->coe) {
      while (run->coe->queue.Pop(r)) std::free(r);
      std::free(run->coe->current);
      std::free(run->coe->buffer);
    }
    if (run->foe) {
      while (run->foe->queue.Pop(r)) std::free(r);
      std::free(run->foe->current);
    }
    if (run->soe) {
      while (run->soe->queue.Pop(r)) std::free(r);
      std::free(run->soe->current);
      std::free(run->soe->buffer);
      for (const Soe::Parked& parked : run->soe->parked) std::free(parked.request);
    }
  }
}

// The engines are made on the first call, from the protocols the record has at that moment. The
// lock covers the map lookup, not the work on the result; the reference stays good afterwards
// because the Run lives behind its own pointer and does not move when the map grows.
EcMailboxEngines::Run& EcMailboxEngines::RunOf(EcMailboxExecute& mailbox) {
  std::lock_guard lock(runsMutex_);
  std::unique_ptr<Run>& run = runs_[&mailbox];
  if (!run) {
    run = std::make_unique<Run>();
    if (mailbox.coe) run->coe = std::make_unique<Coe>();
    if (mailbox.soe) run->soe = std::make_unique<Soe>();
    if (mailbox.foe) run->foe = std::make_unique<Foe>();
  }
  return *run;
}

// On 0 the engines own the request and will free it; on an error it still belongs to the caller.
int EcMailboxEngines::Submit(EcMasterExecute& master, EcMailboxRequest* request) {
  if (!request || request->slave >= master.slaveCount ||
      (master.reservedSlave != 0 && request->slave == master.reservedSlave) ||
      !master.slaves[request->slave]) {
    return kMbxBadSlave;
  }
  EcMailboxExecute* mailbox = master.slaves[request->slave]->mailbox;
  if (!mailbox || mailbox->writeLength == 0 || mailbox->readLength == 0) return kMbxNoMailbox;
  Run& run = RunOf(*mailbox);
  const std::uint32_t c = request->command;
  // Byte 24 is the element byte of the SoE selector that starts at byte 22. A command outside the
  // CoE and FoE ranges with a zero here goes to the SoE engine too.
  const std::uint8_t elements = reinterpret_cast<const std::uint8_t*>(request)[24];
  bool pushed = false;
  // The whole range is accepted here; a code the engine does not know is answered with
  // kMbxUnknownCommand when its turn comes.
  if (c >= 0xF300 && c <= 0xF3FF) {
    if (!run.coe) return kMbxNoEngine;
    pushed = run.coe->queue.Push(request);
  } else if (c >= 0xF400 && c <= 0xF41F) {
    if (!run.foe) return kMbxNoEngine;
    pushed = run.foe->queue.Push(request);
  } else if (c == kCmdSoe || elements == 0) {
    if (!run.soe) return kMbxNoEngine;
    pushed = run.soe->queue.Push(request);
  } else {
    return kMbxNoEngine;
  }
  if (!pushed) return kMbxQueueFull;
  master.slaveWork.Push(mailbox);
  return 0;
}

bool EcMailboxEngines::PollingAllowed(const EcMailboxExecute& mailbox) {
  const EcSlaveExecute& slave = *mailbox.slave;
  const EcMasterExecute& master = *slave.master;
  // While the cyclic exchange runs, its mailbox state bits tell which mailboxes are ready, so an
  // unflagged mailbox is not polled. Once the watchdog has expired those bits can no longer be
  // relied on and polling resumes.
  if (!(mailbox.flags & kMailboxPolled) && ReportedState(master.stateWord) > 1 &&
      !clock_.Expired(master.cyclicWatchdog)) {
    return false;
  }
  // A slave in INIT is left alone unless init commands are under way.
  return !(slave.currentState == 1 && mailbox.cursor == kCursorIdle);
}

void EcMailboxEngines::Read(EcMailboxExecute& mailbox) {
  EcSlaveExecute& slave = *mailbox.slave;
  transport_.Queue(*slave.master, &slave, kTagMailboxRead, kFPRD, slave.stationAddress,
                   mailbox.readStart, mailbox.readLength);
}

void EcMailboxEngines::Send(EcMailboxExecute& mailbox, std::uint8_t type,
                            const std::uint8_t* payload, std::size_t n) {
  EcSlaveExecute& slave = *mailbox.slave;
  std::uint8_t header[6] = {};
  PutLe16(header, static_cast<std::uint16_t>(n));
  header[5] = type;  // counter 0
  const std::span<const std::uint8_t> parts[] = {{header, 6}, {payload, n}};
  // The datagram covers the full writeLength, not just 6 + n bytes: an EtherCAT mailbox counts as
  // filled once its last byte is written.
  transport_.Queue(*slave.master, &slave, kTagMailboxWrite, kFPWR, slave.stationAddress,
                   mailbox.writeStart, mailbox.writeLength, parts);
}

void EcMailboxEngines::SendSdo(EcMailboxExecute& mailbox, std::uint8_t command, std::uint16_t index,
                               std::uint8_t sub, const std::uint8_t data4[4],
                               const std::uint8_t* more, std::size_t moreBytes) {
  std::vector<std::uint8_t> p(10 + moreBytes);
  // Service 2, an SDO request, in the top four bits of the CoE header. Without data4 the four data
  // bytes stay zero.
  PutLe16(p.data(), 0x2000);
  p[2] = command;
  PutLe16(&p[3], index);
  p[5] = sub;
  if (data4) std::memcpy(&p[6], data4, 4);
  if (moreBytes) std::memcpy(&p[10], more, moreBytes);
  Send(mailbox, kTypeCoE, p.data(), p.size());
}

// The three forms of an initiate download; sent counts the bytes it carried.
void EcMailboxEngines::InitiateDownload(EcMailboxExecute& mailbox, std::uint8_t flags,
                                        std::uint16_t index, std::uint8_t sub,
                                        const std::uint8_t* data, std::uint32_t n,
                                        std::uint32_t& sent) {
  // The room left after 6 bytes of mailbox header and 10 of SDO head: 112 in a mailbox of 128.
  const std::uint32_t room = mailbox.writeLength > 16 ? mailbox.writeLength - 16u : 0u;
  std::uint8_t d4[4] = {};
  if (n == 0) {
    sent = 0;
    SendSdo(mailbox, static_cast<std::uint8_t>(0x22 | flags), index, sub, d4, nullptr, 0);
  } else if (n <= 4) {
    // Up to 4 bytes travel inside the head, with the count of unused ones in bits 2 and 3: 2 bytes
    // give 0x23 | 2 << 2 = 0x2B.
    std::memcpy(d4, data, n);
    sent = n;
    SendSdo(mailbox, static_cast<std::uint8_t>(0x23 | flags | (4 - n) << 2), index, sub, d4,
            nullptr, 0);
  } else {
    // The four bytes carry the total instead. Of 200 bytes in a 128-byte mailbox 112 go out now,
    // and the other 88 follow by DownloadSegment once the slave has answered.
    PutLe32(d4, n);
    sent = std::min(n, room);
    SendSdo(mailbox, static_cast<std::uint8_t>(0x21 | flags), index, sub, d4, data, sent);
  }
}

void EcMailboxEngines::DownloadSegment(EcMailboxExecute& mailbox, const std::uint8_t* data,
                                       std::uint32_t n, std::uint32_t& sent, std::uint8_t& toggle) {
  // A segment's head is 3 bytes after the 6 of the mailbox header.
  const std::uint32_t room = mailbox.writeLength > 9 ? mailbox.writeLength - 9u : 0u;
  const std::uint32_t size = std::min(n - sent, room);
  const bool last = sent + size == n;
  // A segment has at least 7 data bytes, and bits 1 to 3 count the unused ones: a last segment of
  // 5 bytes with toggle 0 has the command (7 - 5) << 1 | 1 = 0x05.
  std::vector<std::uint8_t> p(3 + std::max<std::uint32_t>(size, 7));
  PutLe16(p.data(), 0x2000);
  p[2] = static_cast<std::uint8_t>(toggle | (size < 7 ? (7 - size) << 1 : 0) | (last ? 1 : 0));
  std::memcpy(&p[3], data + sent, size);
  sent += size;
  // Flipped after use, so the caller's variable already holds the bit for the next segment.
  toggle ^= 0x10;
  Send(mailbox, kTypeCoE, p.data(), p.size());
}

bool EcMailboxEngines::HasInitCmds(const EcMailboxExecute& mailbox, std::uint16_t code) const {
  for (std::uint16_t i = 0; i < mailbox.initCmdCount; ++i) {
    if (ReadInitCmd(mailbox.initCmds[i]).header.transitions & code) return true;
  }
  return false;
}

void EcMailboxEngines::NextInitCmd(EcMailboxExecute& mailbox, std::uint16_t code) {
  Run& run = RunOf(mailbox);
  run.code = code;
  // Goes on from the present position to the next record whose transitions match, so a call sends
  // at most one command. InitCmdAnswer calls again after the answer; records of a type other than
  // CoE and SoE are passed over.
  for (mailbox.cursor = static_cast<std::uint16_t>(mailbox.cursor + 1);
       mailbox.cursor < mailbox.initCmdCount; ++mailbox.cursor) {
    const InitCmd c = ReadInitCmd(mailbox.initCmds[mailbox.cursor]);
    if (!(c.header.transitions & code)) continue;
    const std::uint32_t n = c.header.dataLength;
    run.initSent = 0;
    run.initToggle = 0;
    if (c.header.mailboxType == kMailboxCoE) {
      clock_.Arm(mailbox.timer, c.header.timeout ? c.header.timeout : kCoeInitTimeoutMs);
      // Only downloads: the record's index, subindex and complete-access bit.
      InitiateDownload(mailbox, c.header.service & 0x10, c.header.indexIdn, c.header.subIndex,
                       c.data, n, run.initSent);
      return;
    }
    if (c.header.mailboxType == kMailboxSoE) {
      clock_.Arm(mailbox.timer, c.header.timeout ? c.header.timeout : kSoeInitTimeoutMs);
      const std::uint32_t room = mailbox.writeLength > 10 ? mailbox.writeLength - 10u : 0u;
      std::vector<std::uint8_t> p(4);
      // The record already holds the four SoE header bytes, starting at its service field.
      std::memcpy(p.data(), c.record + offsetof(EcMailboxInitCmdHeader, service), 4);
      std::uint32_t sent = n;
      if (n > room && room > 0) {
        p[0] |= 0x08;  // incomplete: the later fragments are not sent, it ends at the time-out
        // In a fragment this word counts the fragments after it: 250 bytes with room for 118 give
        // (250 + 117) / 118 - 1 = 2.
        PutLe16(&p[2], static_cast<std::uint16_t>((n + room - 1) / room - 1));
        sent = room;
      }
      p.insert(p.end(), c.data, c.data + sent);
      run.initSent = sent;
      Send(mailbox, kTypeSoE, p.data(), p.size());
      return;
    }
  }
  // Reached when no record is left, or none matched. The cursor is idle before the callback runs,
  // so the callback finds the mailbox free.
  mailbox.cursor = kCursorIdle;
  if (initEnded_) initEnded_(*mailbox.slave, code);
}

// Falling back to the current state drops the transition; initEnded_ is not called, unlike after
// the last command.
void EcMailboxEngines::GiveUpTransition(EcMailboxExecute& mailbox) {
  mailbox.slave->requestedState = mailbox.slave->currentState;
  mailbox.cursor = kCursorIdle;
}

void EcMailboxEngines::InitCmdAnswer(EcMailboxExecute& mailbox, std::uint8_t type,
                                     const std::uint8_t* p, std::size_t n) {
  Run& run = RunOf(mailbox);
  const InitCmd c = ReadInitCmd(mailbox.initCmds[mailbox.cursor]);
  // An answer of another protocol does not end the wait; the command's timer keeps running.
  if (type != c.header.mailboxType) return;
  if (type == kTypeSoE) {
    if (run.initSent == c.header.dataLength) NextInitCmd(mailbox, run.code);
    return;
  }
  if (n < 3) return;
  const std::uint16_t service = Le16(p) >> 12;
  const std::uint8_t command = p[2];
  // An abort does not stop the transition: the next command is sent all the same.
  if (service == 2 && command == 0x80) return NextInitCmd(mailbox, run.code);  // aborted
  const int scs = command >> 5;
  // Service 3 is an SDO response; 3 answers the initiate download and 1 a segment. Anything else
  // leaves the command waiting.
  if (service != 3 || (scs != 1 && scs != 3)) return;
  if (run.initSent >= c.header.dataLength) return NextInitCmd(mailbox, run.code);
  clock_.Arm(mailbox.timer, c.header.timeout ? c.header.timeout : kCoeInitTimeoutMs);
  DownloadSegment(mailbox, c.data, c.header.dataLength, run.initSent, run.initToggle);
}

void EcMailboxEngines::Step(EcMailboxExecute& mailbox, std::uint32_t pass) {
  Run& run = RunOf(mailbox);
  const bool waiting = mailbox.cursor != kCursorIdle || (run.coe && run.coe->busy) ||
                       (run.soe && run.soe->busy) || (run.foe && run.foe->busy);
  const std::uint16_t period = mailbox.pollPeriod;
  // Without a poll period a mailbox is read while an answer is awaited.
  const bool due = period ? mailbox.slave->stationAddress % period == pass % period : waiting;
  if (due && PollingAllowed(mailbox)) Read(mailbox);
  // Done before the engines are stepped, so a transition given up here lets a queued request start
  // in the same pass.
  if (mailbox.cursor != kCursorIdle && clock_.Expired(mailbox.timer)) GiveUpTransition(mailbox);
  if (run.coe) StepCoe(mailbox, run);
  if (run.foe) StepFoe(mailbox, run);
  if (run.soe) StepSoe(mailbox, run);
}

void EcMailboxEngines::Done(EcSlaveExecute& slave, int result, std::uint32_t tag,
                            const EcDatagramView* d) {
  EcMailboxExecute* mailbox = slave.mailbox;
  if (!mailbox) return;
  Run& run = RunOf(*mailbox);
  // A count of 1 shows that the addressed slave took the datagram. Reading an empty mailbox comes
  // back with 0 and is dropped below as no answer.
  const bool answered = result == 0 && d && d->workingCounter == 1;
  if (tag == kTagMailboxWrite) {
    if (answered) {
      if (run.coe) run.coe->writeRetry = false;
      // Reads right after a delivered write instead of waiting for the next poll.
      if (PollingAllowed(*mailbox)) Read(*mailbox);
    } else if (mailbox->cursor != kCursorIdle) {
      // An init command that was not taken ends the transition at once, while a request's failed
      // write is left to its engine's time-out.
      GiveUpTransition(*mailbox);
    }
    return;
  }
  if (!answered || d->length < 6) return;
  const std::size_t n = Le16(d->data);
  // The length comes from the slave, so it must fit with its 6-byte header into what was read
  // before any engine looks at the payload.
  if (n + 6 > d->length) {
    ++counts_.malformed;
    return;
  }
  const std::uint8_t type = d->data[5] & 0x0F;
  const std::uint8_t counter = d->data[5] >> 4;
  // Counter 0 marks a slave that does not count, so it is not checked. The same counter twice in a
  // row is one answer read again, which would otherwise be taken for the next segment.
  if (counter != 0 && counter == run.lastCounter) {
    ++counts_.repeats;
    return;
  }
  run.lastCounter = counter;
  const std::uint8_t* p = d->data + 6;
  if (mailbox->cursor != kCursorIdle) return InitCmdAnswer(*mailbox, type, p, n);
  if (type == kTypeCoE && run.coe) CoeAnswer(*mailbox, run, p, n);
  if (type == kTypeSoE && run.soe) SoeAnswer(run, p, n);
  if (type == kTypeFoE && run.foe) FoeAnswer(*mailbox, run, p, n);
}

void EcMailboxEngines::StepCoe(EcMailboxExecute& mailbox, Run& run) {
  Coe& e = *run.coe;
  // The next queued request waits for a later Step, since this one ends here.
  if (e.busy && clock_.Expired(&e.timer)) return EndCoe(mailbox, run, kMbxNoAnswer);
  EcMailboxRequest* r = TakeNext(mailbox, e);
  if (!r) return;
  e.done = 0;
  e.size = 0;
  e.toggle = 0;
  const std::uint8_t access = r->completeAccess == 1 ? 0x10 : 0;
  if (r->command >= kCmdSdoInfoList && r->command <= kCmdSdoInfoEntry &&
      r->direction == kDirectionUpload) {
    // SDO information: object list (the list type in the index word), object or entry
    // description (the value-information byte from the complete-access byte).
    std::uint8_t p[10] = {0x00, 0x80};
    // The three commands give the opcodes 1, 3 and 5; SdoInfoAnswer expects the replies 2, 4 and
    // 6.
    p[2] = static_cast<std::uint8_t>(1 + 2 * (r->command - kCmdSdoInfoList));
    PutLe16(&p[6], r->index);
    p[8] = r->subIndex;
    p[9] = r->completeAccess;
    Send(mailbox, kTypeCoE, p, r->command == kCmdSdoInfoEntry ? 10 : 8);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    return;
  }
  if (r->command != kCmdSdo ||
      (r->direction != kDirectionUpload && r->direction != kDirectionDownload)) {
    return EndCoe(mailbox, run, kMbxUnknownCommand);
  }
  if (r->direction == kDirectionUpload) {
    SendSdo(mailbox, static_cast<std::uint8_t>(0x40 | access), r->index, r->subIndex, nullptr,
            nullptr, 0);
  } else {
    // Leaves in e.done what the first frame carried; CoeAnswer compares it with the length to
    // decide whether segments follow.
    InitiateDownload(mailbox, access, r->index, r->subIndex, RequestData(r), r->length, e.done);
  }
  e.writeRetry = false;
  clock_.Arm(&e.timer, kCoeTimeoutMs);
}

void EcMailboxEngines::CoeAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p,
                                 std::size_t n) {
  Coe& e = *run.coe;
  // Takes the leftovers of an information answer ended early, even when another request is already
  // running, until a fragment without the incomplete bit arrives.
  if (n >= 3 && (Le16(p) >> 12) == 8 && e.drainInfo) {
    if (!(p[2] & 0x80)) e.drainInfo = false;  // the last of them
    return;
  }
  // An answer that arrives after its request has timed out finds nothing running and is dropped.
  if (!e.busy || !e.current) return;
  if (n < 3) {
    ++counts_.malformed;
    return;
  }
  EcMailboxRequest& r = *e.current;
  const std::uint16_t service = Le16(p) >> 12;
  const std::uint8_t command = p[2];
  if (service == 2 && command == 0x80) {
    if (n < 10) {
      ++counts_.malformed;
      return;
    }
    return EndCoe(mailbox, run, SdoAbortResult(Le32(p + 6)));
  }
  if (service == 8) return SdoInfoAnswer(mailbox, run, p, n);
  if (service != 3 || (command & 0x80)) return;
  const int scs = command >> 5;
  if (scs == 2 && r.direction == kDirectionUpload) {
    if (e.buffer) return EndCoe(mailbox, run, kMbxInvalid);  // a second initiate
    if (n < 10) {
      ++counts_.malformed;
      return;
    }
    const bool expedited = command & 0x02, sized = command & 0x01;
    if (expedited) {
      // Bits 2 and 3 count the unused bytes: command 0x4B has 2 of them and so carries 4 - 2 = 2
      // bytes. Without the size bit all four are delivered.
      const std::size_t bytes = sized ? 4u - ((command >> 2) & 3) : 4u;
      return EndCoe(mailbox, run, 0, 0, p + 6, bytes);
    }
    // Without a size there is nothing to check against the requester's buffer or to allocate by.
    if (!sized) return EndCoe(mailbox, run, kMbxInvalid, kAbortGeneral);
    const std::uint32_t total = Le32(p + 6);
    const std::size_t carried = n - 10;
    // Checked before anything is allocated: the size comes from the wire.
    if (total > r.length) return EndCoe(mailbox, run, kMbxLength, kAbortTooLarge);
    if (carried > total) return EndCoe(mailbox, run, kMbxLength, kAbortTooLong);
    if (carried == total) return EndCoe(mailbox, run, 0, 0, p + 10, carried);
    e.buffer = static_cast<std::uint8_t*>(std::malloc(total));
    if (!e.buffer) return EndCoe(mailbox, run, kMbxNoMemory, kAbortNoMemory);
    std::memcpy(e.buffer, p + 10, carried);
    e.size = total;
    e.done = static_cast<std::uint32_t>(carried);
    e.toggle = 0;
    // 0x60 asks for the first segment, with the toggle bit at 0.
    SendSdo(mailbox, 0x60, r.index, r.subIndex, nullptr, nullptr, 0);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    return;
  }
  if (scs == 0 && r.direction == kDirectionUpload) {
    if (!e.buffer) return EndCoe(mailbox, run, kMbxInvalid);
    if ((command & 0x10) != e.toggle) return EndCoe(mailbox, run, kMbxToggle, kAbortToggle);
    // Just a 10-byte answer carries a count of unused bytes: command 0x05 gives 7 - 2 = 5. In
    // other lengths everything after the 3-byte head is data.
    const std::size_t bytes = n == 10 ? 7u - ((command >> 1) & 7) : n - 3;
    const bool last = command & 0x01;
    if (e.done + bytes > e.size) return EndCoe(mailbox, run, kMbxLength, kAbortTooLarge);
    std::memcpy(e.buffer + e.done, p + 3, bytes);
    e.done += static_cast<std::uint32_t>(bytes);
    if (last) {
      // The last segment must complete exactly the announced size; a short value is an error, not
      // a shorter result.
      if (e.done != e.size) return EndCoe(mailbox, run, kMbxLength);
      return EndCoe(mailbox, run, 0, 0, e.buffer, e.size);
    }
    // The announced bytes are all here, yet the slave says that more will follow.
    if (e.done >= e.size) return EndCoe(mailbox, run, kMbxLength, kAbortTooLarge);
    // The next request and its answer carry the other toggle value: 0x70 follows 0x60.
    e.toggle ^= 0x10;
    SendSdo(mailbox, static_cast<std::uint8_t>(0x60 | e.toggle), r.index, r.subIndex, nullptr,
            nullptr, 0);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    return;
  }
  if ((scs == 1 || scs == 3) && r.direction == kDirectionDownload) {
    // e.done moved on when the data were sent, so this answer confirms everything up to it, and
    // reaching the full length ends the download.
    if (e.done >= r.length) return EndCoe(mailbox, run, 0);
    DownloadSegment(mailbox, RequestData(&r), r.length, e.done, e.toggle);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    return;
  }
  EndCoe(mailbox, run, kMbxInvalid);
}

void EcMailboxEngines::EndCoe(EcMailboxExecute& mailbox, Run& run, int result,
                              std::uint32_t abortCode, const std::uint8_t* data, std::size_t n) {
  Coe& e = *run.coe;
  EcMailboxRequest* r = e.current;
  // Sent before delivery, because DeliverAnswer frees the request whose index and subindex are
  // used here.
  if (abortCode) {
    std::uint8_t code[4];
    PutLe32(code, abortCode);
    SendSdo(mailbox, 0x80, r->index, r->subIndex, code, nullptr, 0);
  }
  // The engine is cleared before the callback can run, but the buffer is held until afterwards,
  // since data may point into it.
  std::uint8_t* buffer = e.buffer;
  e.buffer = nullptr;
  e.current = nullptr;
  e.busy = false;
  e.size = e.done = 0;
  DeliverAnswer(r, result, data, n);
  std::free(buffer);
}

// An SDO information answer: fragments collected into one buffer, sized by the first
// fragment and bounded by the requester's buffer; the last part ends the request.
void EcMailboxEngines::SdoInfoAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p,
                                     std::size_t n) {
  Coe& e = *run.coe;
  EcMailboxRequest& r = *e.current;
  // An information answer that comes while an ordinary SDO request runs is not its answer and
  // leaves it waiting.
  if (r.command < kCmdSdoInfoList || r.command > kCmdSdoInfoEntry) return;
  if (n < 6) {
    ++counts_.malformed;
    return;
  }
  const int opcode = p[2] & 0x7F;
  const bool incomplete = p[2] & 0x80;
  if (opcode == 7) return EndCoe(mailbox, run, kMbxInvalid);
  if (opcode != 2 && opcode != 4 && opcode != 6) return EndCoe(mailbox, run, kMbxParameter);
  // The data follow 2 bytes of CoE header and 4 of information header.
  const std::size_t bytes = n - 6;
  const std::uint8_t* data = p + 6;
  // Ended before its last fragment: the rest are dropped as they come, not taken for the
  // next request's answer.
  const auto endEarly = [&](int result) {
    e.drainInfo = incomplete;
    EndCoe(mailbox, run, result);
  };
  if (!incomplete && !e.buffer) {
    if (bytes > r.length) return EndCoe(mailbox, run, kMbxLength);
    return EndCoe(mailbox, run, 0, 0, data, bytes);
  }
  if (!e.buffer) {
    // The first fragment's size times the fragments left plus itself: 100 bytes with 3 to come
    // give 400. The 64-bit product cannot wrap before it is compared with the requester's length.
    const std::uint64_t size = std::uint64_t{bytes} * (std::uint64_t{Le16(p + 4)} + 1);
    if (size > r.length) return endEarly(kMbxLength);
    // A size of 0 asks for one byte, because malloc(0) may return null and would look like a lack
    // of memory.
    e.buffer = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!e.buffer) return endEarly(kMbxNoMemory);
    e.size = static_cast<std::uint32_t>(size);
    e.done = 0;
  }
  if (e.done + bytes > e.size) return endEarly(kMbxLength);
  std::memcpy(e.buffer + e.done, data, bytes);
  e.done += static_cast<std::uint32_t>(bytes);
  // Delivers what arrived, not the estimated size: the last fragment may be shorter than the
  // first.
  if (!incomplete) return EndCoe(mailbox, run, 0, 0, e.buffer, e.done);
  clock_.Arm(&e.timer, kCoeTimeoutMs);
}

// The answer record: the request's head, the result, the data of an upload; a 26-byte record
// with 1802 when that cannot be allocated. The request is freed.
void EcMailboxEngines::DeliverAnswer(EcMailboxRequest* r, int result, const std::uint8_t* data,
                                     std::size_t n, bool evenOnError) {
  // A download's answer has no data. evenOnError lets the text of an FoE error through together
  // with its result.
  const bool withData = r->direction != kDirectionDownload && (result == 0 || evenOnError);
  EcMailboxRequest* answer = NewMailboxRequest(withData ? n : 0);
  if (answer) {
    std::memcpy(answer, r, kMailboxRequestHead);
    answer->result = static_cast<std::uint32_t>(result);
    answer->length = withData ? static_cast<std::uint32_t>(n) : 0;
    if (withData && n) std::memcpy(RequestData(answer), data, n);
  } else if ((answer = NewMailboxRequest(0))) {
    std::memcpy(answer, r, kMailboxRequestHead);
    answer->result = kMbxNoMemory;
    answer->length = 0;
  }
  // The answer is a full copy, so the request can go before the callback runs. The callback has
  // the answer just for the call and must copy what it keeps; if neither allocation succeeded, it
  // is not called.
  std::free(r);
  if (answer) {
    if (deliver_) deliver_(*answer);
    std::free(answer);
  }
}

namespace {
// The FoE parts of a request's data: after the u32 length of a read-and-write request, the
// password and the name; a write's name ends at its first zero byte and the file follows it.
struct FoeParts {
  const std::uint8_t* request = nullptr;
  std::size_t requestBytes = 0;
  const std::uint8_t* data = nullptr;
  std::size_t dataBytes = 0;
  std::uint32_t leading = 0;  // the length word of a read-and-write request
};
FoeParts SplitFoe(EcMailboxRequest* r, bool write) {
  FoeParts parts;
  const std::uint8_t* d = RequestData(r);
  std::size_t n = r->length;
  if (r->direction == 3) {
    if (n < 4) return parts;
    parts.leading = Le32(d);
    // The length word counts the bytes behind it and is cut to what the request really holds.
    n = std::min<std::size_t>(parts.leading, n - 4);
    d += 4;
  }
  parts.request = d;
  parts.requestBytes = n;
  if (write && n > 4) {
    // The search starts after the 4 password bytes, which may contain zeros. A password, the name
    // "a.b", its zero and 2 file bytes make n = 10: requestBytes is 7 and dataBytes 10 - 7 - 1 =
    // 2.
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(d + 4, 0, n - 4));
    if (zero) {
      parts.requestBytes = static_cast<std::size_t>(zero - d);
      parts.data = zero + 1;
      parts.dataBytes = n - parts.requestBytes - 1;
    }
  }
  return parts;
}
// The handle takes the four selector bytes at the end of the 26-byte head, so it travels back with
// the answer.
std::uint32_t FoeHandleOf(const EcMailboxRequest& r) {
  return Le32(reinterpret_cast<const std::uint8_t*>(&r) + 22);
}
void SetFoeHandle(EcMailboxRequest& r, std::uint32_t handle) {
  PutLe32(reinterpret_cast<std::uint8_t*>(&r) + 22, handle);
}
}  // namespace

void EcMailboxEngines::StepFoe(EcMailboxExecute& mailbox, Run& run) {
  Foe& e = *run.foe;
  // While the slave is busy just the busy timer counts; the ordinary time-out applies again once
  // SendFoeFrame has repeated the frame.
  if (e.busy && e.slaveBusy && clock_.Expired(&e.busyTimer)) {
    e.slaveBusy = false;
    SendFoeFrame(mailbox, e);
  } else if (e.busy && !e.slaveBusy && clock_.Expired(&e.timer)) {
    return EndFoe(run, kMbxNoAnswer);
  }
  // Requests are taken while a transfer runs: continuations and status queries are its.
  EcMailboxRequest* r = nullptr;
  if (mailbox.cursor != kCursorIdle || !e.queue.Pop(r) || !r) return;
  mailbox.slave->master->slaveWork.Push(&mailbox);
  const std::uint32_t c = r->command;
  if (c == kCmdFoeRead || c == kCmdFoeWrite) {
    const FoeParts parts = SplitFoe(r, c == kCmdFoeWrite);
    // Four password bytes and at least one byte of name are required.
    if (parts.requestBytes <= 4) return DeliverAnswer(r, kMbxLength, nullptr, 0);
    if (e.busy) return DeliverAnswer(r, kMbxFoeBusy, nullptr, 0);
    // The password and the name go in one frame.
    if (parts.requestBytes + 8 > mailbox.writeLength)
      return DeliverAnswer(r, kMbxLength, nullptr, 0);
    // Each DATA packet spends 12 bytes on its heads, so a mailbox of this size could not carry any
    // of the file.
    if (c == kCmdFoeRead && mailbox.readLength <= 12)
      return DeliverAnswer(r, kMbxNoMemory, nullptr, 0);
    e.current = r;
    e.busy = true;
    e.reading = c == kCmdFoeRead;
    e.slaveBusy = e.lastSent = false;
    e.file.clear();
    // These pointers lead into the request's own data, so they hold as long as e.current does;
    // EndFoe clears them with it.
    e.request = parts.request;
    e.requestBytes = parts.requestBytes;
    e.data = parts.data;
    e.dataBytes = parts.dataBytes;
    e.packet = 0;
    e.packetStart = e.packetBytes = 0;
    e.progress[0] = e.progress[1] = 0;
    std::memset(e.busyText, 0, sizeof e.busyText);
    SetFoeHandle(*r, ++e.handle);
    return SendFoeFrame(mailbox, e);
  }
  if (c >= kCmdFoeContinue && c <= kCmdFoeContinueLast) {
    if (!e.busy) return DeliverAnswer(r, kMbxFoeBusy, nullptr, 0);
    // A continuation must name the running transfer, so one meant for an earlier transfer cannot
    // push this one on.
    if (FoeHandleOf(*r) != e.handle) return DeliverAnswer(r, kMbxNoSubindex, nullptr, 0);
    const std::uint32_t leading = r->length >= 4 ? Le32(RequestData(r)) : 0;
    if (leading != 0) return DeliverAnswer(r, kMbxLength, nullptr, 0);
    // The transfer goes on at once: a wait on a busy slave ends here.
    if (e.slaveBusy) {
      e.slaveBusy = false;
      SendFoeFrame(mailbox, e);
    }
    return DeliverAnswer(r, 0, nullptr, 0);
  }
  if (c == kCmdFoeStatus) {
    // The answer: busy progress (two u16) and text; the handle in the selector.
    if (r->direction == kDirectionUpload && r->length < kFoeStatusBytes)
      return DeliverAnswer(r, kMbxLength, nullptr, 0);
    std::uint8_t status[kFoeStatusBytes] = {};
    PutLe16(status, e.progress[0]);
    PutLe16(status + 2, e.progress[1]);
    std::memcpy(status + 4, e.busyText, sizeof e.busyText);
    SetFoeHandle(*r, e.handle);
    return DeliverAnswer(r, 0, status, sizeof status);
  }
  DeliverAnswer(r, kMbxUnknownCommand, nullptr, 0);
}

// The frame a transfer waits on: the read or write request before the first packet, then a
// write's current DATA packet.
void EcMailboxEngines::SendFoeFrame(EcMailboxExecute& mailbox, Foe& e) {
  std::vector<std::uint8_t> p;
  // Packet 0 stands for the request itself, so a slave that is busy before the first acknowledge
  // gets the same request again.
  if (e.packet == 0) {
    p = {static_cast<std::uint8_t>(e.reading ? 1 : 2), 0};
    p.insert(p.end(), e.request, e.request + e.requestBytes);
  } else {
    p = {3, 0, 0, 0, 0, 0};
    PutLe32(&p[2], e.packet);
    p.insert(p.end(), e.data + e.packetStart, e.data + e.packetStart + e.packetBytes);
  }
  Send(mailbox, kTypeFoE, p.data(), p.size());
  clock_.Arm(&e.timer, kCoeTimeoutMs);
}

void EcMailboxEngines::FoeAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p,
                                 std::size_t n) {
  Foe& e = *run.foe;
  if (!e.busy || !e.current) return;
  if (n < 6) {
    ++counts_.malformed;
    return;
  }
  const auto send = [&](std::uint8_t opcode, std::uint32_t word) {
    std::uint8_t f[6] = {opcode, 0};
    PutLe32(f + 2, word);
    Send(mailbox, kTypeFoE, f, 6);
  };
  // The packet number of a DATA or acknowledge frame, or the error code.
  const std::uint32_t word = Le32(p + 2);
  const std::uint8_t opcode = p[0];
  if (opcode == 5) {  // error, its text as data
    static constexpr int kMap[] = {kMbxNoMailbox,   kMbxFoeNotFound, kMbxFoeAccess, kMbxNoMemory,
                                   kMbxToggle,      kMbxDeviceState, kMbxFoeExists, kMbxNoMailbox,
                                   kMbxDeviceState, kMbxDeviceState};
    // Codes 1 to 9 go through the table, so 1 becomes kMbxFoeNotFound; 0 and anything from 10 up
    // give kMbxNoMailbox.
    const int result = word < std::size(kMap) && word != 0 ? kMap[word] : kMbxNoMailbox;
    return EndFoe(run, result, p + 6, n - 6, true);
  }
  if (e.reading && opcode == 3) {
    // The slave has missed the acknowledge: confirm again without storing the data twice.
    if (word == e.packet && e.packet != 0) return send(4, word);  // a repeat: ack again
    // Packets are numbered from 1 without gaps; a jump ends the read, after an error to the slave.
    if (word != e.packet + 1) {
      send(5, 5);
      return EndFoe(run, kMbxFoePacket);
    }
    const std::size_t bytes = n - 6;
    if (e.file.size() + bytes > kFoeMaxFile) {
      send(5, 5);
      return EndFoe(run, kMbxLength);
    }
    e.file.insert(e.file.end(), p + 6, p + n);
    e.packet = word;
    send(4, word);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    // A packet that does not fill the mailbox is the last. With readLength 128 a full one has 116
    // bytes, so a file of exactly 116 bytes ends with an empty second packet. The acknowledge has
    // already gone out by then.
    if (bytes + 12 < mailbox.readLength) EndFoe(run, 0, e.file.data(), e.file.size());
    return;
  }
  if (e.reading && opcode == 6) {  // busy: the read goes on
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    return;
  }
  if (!e.reading && opcode == 4) {
    if (word != e.packet) return;  // the acknowledge of a packet sent twice
    if (e.lastSent) return EndFoe(run, 0);
    const std::size_t room = mailbox.writeLength > 12 ? mailbox.writeLength - 12u : 0u;
    // The acknowledge of packet 0 finds both values at 0, so the file starts at its first byte.
    // With room for 116, a file of 300 bytes goes out as 116, 116 and 68.
    e.packetStart += e.packetBytes;
    e.packetBytes = std::min(room, e.dataBytes - e.packetStart);
    // A packet shorter than the room is the last; a file of whole packets ends with an
    // empty one.
    e.lastSent = e.packetBytes < room;
    ++e.packet;
    return SendFoeFrame(mailbox, e);
  }
  if (!e.reading && opcode == 6) {
    e.slaveBusy = true;
    clock_.Arm(&e.busyTimer, kFoeBusyMs);
    clock_.Arm(&e.timer, kCoeTimeoutMs);
    // In a busy frame the two halves of the word are progress values, kept for a status query.
    e.progress[0] = Le16(p + 2);
    e.progress[1] = Le16(p + 4);
    std::memset(e.busyText, 0, sizeof e.busyText);
    // A text of 32 bytes or more fills the field with no closing zero.
    std::memcpy(e.busyText, p + 6, std::min(n - 6, sizeof e.busyText));
    return;
  }
  // An opcode that does not belong to this direction ends the transfer on both sides.
  send(5, 4);
  EndFoe(run, kMbxToggle);
}

void EcMailboxEngines::EndFoe(Run& run, int result, const std::uint8_t* data, std::size_t n,
                              bool evenOnError) {
  Foe& e = *run.foe;
  EcMailboxRequest* r = e.current;
  std::vector<std::uint8_t> file;
  // The data to deliver may lie in e.file. The swap empties the engine's copy but keeps the bytes
  // at their address until this function returns.
  file.swap(e.file);
  e.current = nullptr;
  e.busy = e.slaveBusy = false;
  e.request = e.data = nullptr;
  DeliverAnswer(r, result, data, n, evenOnError);
}

void EcMailboxEngines::StepSoe(EcMailboxExecute& mailbox, Run& run) {
  Soe& e = *run.soe;
  if (e.busy && clock_.Expired(&e.timer)) {
    // Nothing is sent again: the first wait and three more of 1000 ms give the slave 4 seconds in
    // all.
    if (e.retries > 0) {
      --e.retries;
      clock_.Arm(&e.timer, kCoeTimeoutMs);
      return;
    }
    return EndSoe(run, kMbxNoAnswer);
  }
  EcMailboxRequest* r = TakeNext(mailbox, e);
  if (!r) return;
  e.retries = 3;
  e.received = 0;
  const std::uint8_t* selector = reinterpret_cast<const std::uint8_t*>(r) + 22;
  std::vector<std::uint8_t> p(4);
  // The top three bits hold the drive number and the low ones the opcode, 1 for a read and 3 for a
  // write: a read from drive 1 starts with 0x21.
  p[0] = static_cast<std::uint8_t>((selector[3] & 7) << 5 | (r->direction == 1 ? 1 : 3));
  p[1] = selector[2];  // elements
  p[2] = selector[0];
  p[3] = selector[1];
  std::size_t n = r->direction == 1 ? 0 : r->length;
  const std::size_t room = mailbox.writeLength > 10 ? mailbox.writeLength - 10u : 0u;
  if (n > room && room > 0) {
    // Later fragments are not sent: unless the slave answers the first, it ends at 1817.
    p[0] |= 0x08;
    PutLe16(&p[2], static_cast<std::uint16_t>((n + room - 1) / room - 1));
    n = room;
  }
  if (n) p.insert(p.end(), RequestData(r), RequestData(r) + n);
  Send(mailbox, kTypeSoE, p.data(), p.size());
  clock_.Arm(&e.timer, kCoeTimeoutMs);
}

void EcMailboxEngines::SoeAnswer(Run& run, const std::uint8_t* p, std::size_t n) {
  Soe& e = *run.soe;
  const int opcode = n >= 1 ? p[0] & 0x07 : 0;
  const std::uint16_t idn = n >= 4 ? Le16(p + 2) : 0;
  // A notification belongs to a parked write, found by its IDN, and leaves the running request
  // alone.
  if (opcode == 5) {
    if (n <= 4) return;
    for (Soe::Parked& parked : e.parked) {
      if (!parked.request || parked.idn != idn) continue;
      const int kind = p[4];
      if (kind == 1 || kind == 5 || kind == 7) {
        parked.result = kMbxSoePending;  // stays parked
        return;
      }
      EcMailboxRequest* r = parked.request;
      // The slot is emptied before the callback runs, so it can already be filled again.
      parked = {};
      return DeliverAnswer(r, kind == 3 ? 0 : kMbxNoMailbox, nullptr, 0);
    }
    return;
  }
  if (opcode == 2 && e.drain) {
    if (!(p[0] & 0x08)) e.drain = false;  // the last fragment of a read ended early
    return;
  }
  if (opcode == 6 || !e.busy || !e.current) return;
  if (n <= 3) return EndSoe(run, kMbxInvalid);
  EcMailboxRequest& r = *e.current;
  if (p[0] & 0x10) {
    if (n < 6) return EndSoe(run, kMbxInvalid);
    // The slave's error code goes into the upper 16 bits of the result: 0x1001 adds 0x10010000 to
    // kMbxNoMailbox.
    return EndSoe(run, static_cast<int>(kMbxNoMailbox + (std::uint32_t{Le16(p + 4)} << 16)));
  }
  const bool read = r.direction == 1;
  if (opcode == 2 || opcode == 4) {
    // Opcode 2 answers a read and 4 a write; the wrong one of the two ends the request.
    if ((opcode == 2) != read) return EndSoe(run, kMbxNotPermitted);
  } else {
    return EndSoe(run, kMbxSoeOpcode);
  }
  if (read) {
    const std::size_t bytes = n - 4;
    if (p[0] & 0x08) {
      e.drain = true;  // stays set when the read ends here, before its last fragment
      if (!e.buffer) {
        // Sized from the wire, bounded by the requester's buffer first.
        const std::uint64_t size = std::uint64_t{bytes} * (std::uint64_t{idn} + 1);
        if (size > r.length) return EndSoe(run, kMbxLength);
        e.buffer = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
        if (!e.buffer) return EndSoe(run, kMbxNoMemory);
        e.size = static_cast<std::uint32_t>(size);
      }
      if (e.received + bytes > e.size) return EndSoe(run, kMbxLength);
      // The fragment fits and the read goes on, so the rest must reach it instead of being
      // dropped.
      e.drain = false;
      std::memcpy(e.buffer + e.received, p + 4, bytes);
      e.received += static_cast<std::uint32_t>(bytes);
      // Each fragment brings back the full set of waits, so a long read is not limited to 4
      // seconds in all.
      e.retries = 3;
      clock_.Arm(&e.timer, kCoeTimeoutMs);
      return;
    }
    if (!e.buffer) {
      if (bytes > r.length) return EndSoe(run, kMbxLength);
      return EndSoe(run, 0, p + 4, bytes);
    }
    // The requester's length bounds the total even when the announced size was smaller.
    if (e.received + bytes > r.length) return EndSoe(run, kMbxLength);
    // The last part may pass the size the first fragment gave: grow to what came.
    if (e.received + bytes > e.size) {
      auto* grown = static_cast<std::uint8_t*>(std::realloc(e.buffer, e.received + bytes));
      if (!grown) return EndSoe(run, kMbxNoMemory);
      e.buffer = grown;
    }
    std::memcpy(e.buffer + e.received, p + 4, bytes);
    e.received += static_cast<std::uint32_t>(bytes);
    return EndSoe(run, 0, e.buffer, e.received);
  }
  // A write answered: superseded parked writes of its IDN end; one that waits for its
  // notification is parked.
  const std::uint8_t* selector = reinterpret_cast<const std::uint8_t*>(&r) + 22;
  const std::uint16_t written = Le16(selector);
  // This selector bit asks for the answer to be held back until the slave's notification arrives.
  const bool wait = selector[3] & 0x08;
  if (!wait) {
    for (Soe::Parked& parked : e.parked) {
      if (!parked.request || parked.idn != written) continue;
      EcMailboxRequest* old = parked.request;
      parked = {};
      DeliverAnswer(old, kMbxSoeSuperseded, nullptr, 0);
    }
    return EndSoe(run, 0);
  }
  for (Soe::Parked& parked : e.parked) {
    if (parked.request) continue;
    // The request moves from the engine into the slot without being answered or freed, and the
    // engine is free for the next one.
    parked = {written, e.current, 0};
    e.current = nullptr;
    e.busy = false;
    return;
  }
  // With every slot taken the requester gets kMbxQueueFull, although the slave has already
  // answered the write.
  EndSoe(run, kMbxQueueFull);
}

void EcMailboxEngines::EndSoe(Run& run, int result, const std::uint8_t* data, std::size_t n) {
  Soe& e = *run.soe;
  EcMailboxRequest* r = e.current;
  // Same order as in EndCoe: the engine is idle before delivery and the buffer is freed after it.
  // Parked writes are not touched.
  std::uint8_t* buffer = e.buffer;
  e.buffer = nullptr;
  e.current = nullptr;
  e.busy = false;
  e.size = e.received = 0;
  DeliverAnswer(r, result, data, n);
  std::free(buffer);
}

}  // namespace ethercat

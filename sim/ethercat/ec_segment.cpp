/*
 * Simulates a line of EtherCAT slaves, each an array of registers, that answers Ethernet frames as
 * the wire would. Process advances simulated time and steps the slaves, then Pass takes the
 * frame's datagrams through the slaves in order, changing data, addresses and working counters in
 * place. Writes that cover the AL control or receive time registers trigger the state machine or
 * the time latch, and logical datagrams go through the FMMUs. Faults are applied to the finished
 * answer, which is then returned, held or dropped. FakeLink feeds sent frames to a Segment and
 * queues what comes back.
 */
#include "sim/ethercat/ec_segment.h"

#include <algorithm>

namespace sim::ethercat {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::int32_t Le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}
void PutLe32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

enum : std::uint8_t {
  kAPRD = 1,
  kAPWR = 2,
  kAPRW = 3,
  kFPRD = 4,
  kFPWR = 5,
  kFPRW = 6,
  kBRD = 7,
  kBWR = 8,
  kBRW = 9,
  kLRD = 10,
  kLWR = 11,
  kLRW = 12,
};

// A logical datagram through one slave's active FMMUs: inputs read into the data (+1), and
// in OP outputs taken from it (+2).
std::uint16_t Logical(EscSlave& slave, std::uint8_t command, std::uint32_t address,
                      std::uint8_t* data, std::size_t n) {
  // Each direction counts once per slave, however many FMMUs match, so a datagram that both reads
  // and writes adds 3.
  bool read = false, wrote = false;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* f = &slave.registers[kRegFmmu + 16 * i];
    // An FMMU takes 16 bytes; byte 12 is its activate flag, and byte 11 holds the read (1) and
    // write (2) enables tested below.
    if (f[12] != 1) continue;
    const std::uint32_t start =
        f[0] | f[1] << 8 | f[2] << 16 | static_cast<std::uint32_t>(f[3]) << 24;
    const std::uint32_t length = f[4] | f[5] << 8;
    const std::uint32_t physical = f[8] | f[9] << 8;
    // The part of the datagram that this FMMU maps. With start 0x1000, length 8 and a 16-byte
    // datagram at 0x1004, it is 0x1004 to 0x1008: 4 bytes, from physical + 4 to the start of the
    // data.
    const std::uint32_t from = std::max(start, address);
    // Added in 64 bits, since a window near the top of the address space would wrap in 32.
    const auto to = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{start} + length, std::uint64_t{address} + n));
    if (from >= to || physical + (to - start) > slave.registers.size()) continue;
    std::uint8_t* reg = &slave.registers[physical + (from - start)];
    std::uint8_t* bytes = data + (from - address);
    // Copied before the read below overwrites the data, so that an FMMU with both directions
    // writes the master's outputs and not the inputs just fetched.
    const std::vector<std::uint8_t> sent(bytes, bytes + (to - from));  // what the master wrote
    if ((f[11] & 1) && (command == kLRD || command == kLRW)) {
      std::copy(reg, reg + (to - from), bytes);
      read = true;
    }
    if ((f[11] & 2) && (command == kLWR || command == kLRW) &&
        (slave.Word(kRegAlStatus) & 0x0F) == 8) {
      std::copy(sent.begin(), sent.end(), reg);
      wrote = true;
      // What the outputs received is at the inputs at once: an FMMU that reads them after
      // this one, in the same datagram, sees it.
      if (slave.loopback.length) {
        std::copy_n(&slave.registers[slave.loopback.outputs], slave.loopback.length,
                    &slave.registers[slave.loopback.inputs]);
      }
    }
  }
  return static_cast<std::uint16_t>((read ? 1 : 0) + (wrote ? 2 : 0));
}

bool Reads(std::uint8_t c) {
  return c == kAPRD || c == kFPRD || c == kBRD || c == kAPRW || c == kFPRW || c == kBRW;
}
bool Writes(std::uint8_t c) {
  return c == kAPWR || c == kFPWR || c == kBWR || c == kAPRW || c == kFPRW || c == kBRW;
}

bool LegalTransition(std::uint16_t from, std::uint16_t to) {
  // Staying put or stepping down is allowed, and stepping up goes one state at a time through 1,
  // 2, 4, 8. State 3 is reached from 1 and left to 1 alone. So 8 to 2 passes, while 1 to 4 and 2
  // to 3 are refused.
  if (to == from || (to < from && to != 3 && from != 3)) return true;
  if (from == 3 || to == 3) return (from == 1 && to == 3) || (from == 3 && to == 1);
  return (from == 1 && to == 2) || (from == 2 && to == 4) || (from == 4 && to == 8);
}

void RequestAlState(EscSlave& slave) {
  // Pass calls this after the written bytes are in the registers, because the request is read back
  // from there.
  const std::uint16_t control = slave.Word(kRegAlControl);
  std::uint16_t status = slave.Word(kRegAlStatus);
  if (control & 0x10) {
    status &= static_cast<std::uint16_t>(~0x10);  // acknowledged
  } else if (status & 0x10) {
    return;  // an error not yet acknowledged: the request is not looked at
  }
  const std::uint16_t from = status & 0x0F;
  const std::uint16_t to = control & 0x0F;
  if (to == 0) {
    // No state is asked for, so the write serves at most to clear the error flag.
    slave.SetWord(kRegAlStatus, status);
    return;
  }
  // A refused request keeps the current state, raises the error flag and sets the code. Later
  // requests are ignored until one carries the acknowledge bit 0x10.
  if (!LegalTransition(from, to) || (slave.al.refuse != 0 && to == slave.al.refuse)) {
    slave.SetWord(kRegAlStatus, static_cast<std::uint16_t>(from | 0x10));
    slave.SetWord(kRegAlStatusCode, slave.al.code);
    return;
  }
  if (slave.al.delay > 0) {
    // The old state stays visible until Step has counted the frames down. The status is written
    // now so that an acknowledge shows at once.
    slave.al.pending = to;
    slave.al.pendingFrames = slave.al.delay;
    slave.SetWord(kRegAlStatus, status);
    return;
  }
  slave.SetWord(kRegAlStatus, to);
  slave.SetWord(kRegAlStatusCode, 0);
}

// Once per frame: a delayed AL request taken, a drive's ready following its enable.
void Step(EscSlave& slave) {
  // Zero in pending means that nothing waits, and the counter is then left alone. Process runs
  // Step before Pass, so a delay of 1 makes the new state visible to the very next frame.
  if (slave.al.pending && --slave.al.pendingFrames <= 0) {
    slave.SetWord(kRegAlStatus, slave.al.pending);
    slave.SetWord(kRegAlStatusCode, 0);
    slave.al.pending = 0;
  }
  EscSlave::Drive& d = slave.drive;
  if (!d.present) return;
  const bool op = (slave.Word(kRegAlStatus) & 0x0F) == 8;
  std::uint16_t status = slave.Word(d.statusword);
  // enabled was set at the end of the previous Step, so ready trails the control word: with the
  // bit written in one frame, the next Step notes it and the one after raises ready. Leaving OP
  // drops it at once.
  const bool ready = op && d.enabled && !d.dropReady;
  status = static_cast<std::uint16_t>(ready ? (status | 1) : (status & ~1));
  slave.SetWord(d.statusword, status);
  // An offset of 0 means that the drive has no such register.
  if (d.target != 0 && d.actual != 0) {
    if (ready) {
      // Taken in 64 bits, as the distance between two 32-bit positions can exceed 32 bits. With
      // maxStep 300, a target of 1000 is reached from 0 as 300, 600, 900, 1000.
      const std::int64_t to = Le32(&slave.registers.at(d.target));
      const std::int64_t step = std::clamp<std::int64_t>(to - d.position, -d.maxStep, d.maxStep);
      d.position += step;
    }
    // Written when not ready as well, so the drive reports the position where it stands.
    PutLe32(&slave.registers.at(d.actual), static_cast<std::int32_t>(d.position));
  }
  // Set last, so that the change takes effect in the next Step.
  d.enabled = op && (slave.Word(d.controlword) & 1);
}

}  // namespace

EscSlave::EscSlave() {
  registers[kRegType] = 0x11;     // an ESC of its kind
  registers[0x0004] = 8;          // FMMUs
  registers[0x0005] = 8;          // sync managers
  registers[0x0006] = 8;          // kB of process memory
  registers[0x0007] = 0x0F;       // ports
  SetWord(kRegDlStatus, 0x0230);  // port 0 link, loop closed on port 1
  SetWord(kRegAlStatus, 0x0001);  // INIT
}

std::uint16_t EscSlave::Word(std::uint16_t offset) const { return Le16(&registers.at(offset)); }
void EscSlave::SetWord(std::uint16_t offset, std::uint16_t value) {
  PutLe16(&registers.at(offset), value);
}

Segment::Segment(std::size_t slaves) : slaves_(slaves) {}

void Segment::SetCableDelays(std::vector<std::uint32_t> cables, std::vector<std::int64_t> offsets) {
  // Short lists are filled with zeros and long ones cut, giving one entry per slave. The matching
  // size is what switches on LatchReceiveTimes.
  cables.resize(slaves_.size(), 0);
  offsets.resize(slaves_.size(), 0);
  cables_ = std::move(cables);
  offsets_ = std::move(offsets);
  for (std::size_t i = 0; i < slaves_.size(); ++i) {
    EscSlave& slave = slaves_[i];
    slave.SetWord(kRegFeatures, 0x000C);
    std::uint16_t dl = slave.Word(kRegDlStatus);
    // The port 1 bits are cleared and then 0x0800 set on slaves that have another behind them, the
    // same ones that get a port 1 receive time.
    dl = static_cast<std::uint16_t>(dl & ~0x0C00);
    if (i + 1 < slaves_.size()) dl = static_cast<std::uint16_t>(dl | 0x0800);
    slave.SetWord(kRegDlStatus, dl);
  }
}

void Segment::LatchReceiveTimes(std::size_t i) {
  // Without cable delays the receive time registers keep what was written to them.
  if (cables_.size() != slaves_.size()) return;
  std::uint64_t down = 0, beyond = 0;
  for (std::size_t k = 0; k <= i; ++k) down += cables_[k];
  for (std::size_t k = i + 1; k < slaves_.size(); ++k) beyond += cables_[k];
  // A negative offset wraps in the cast, and the unsigned sum then comes out as the subtraction.
  const std::uint64_t port0 = timeNs_ + down + static_cast<std::uint64_t>(offsets_[i]);
  // The frame returns to port 1 after going to the end of the line and back, hence twice the
  // cables beyond. With cables of 100, 50 and 70, slave 1 latches port 0 at time + 150 and port 1
  // at 140 more. The last slave has no port 1 time.
  const std::uint64_t port1 = i + 1 < slaves_.size() ? port0 + 2 * beyond : 0;
  std::uint8_t* r = &slaves_[i].registers[kRegReceiveTimes];
  // Clears what the triggering write put here, and leaves the times of ports 2 and 3 at 0.
  std::fill(r, r + 16, std::uint8_t{0});
  PutLe32(r, static_cast<std::int32_t>(static_cast<std::uint32_t>(port0)));
  PutLe32(r + 4, static_cast<std::int32_t>(static_cast<std::uint32_t>(port1)));
  // The 64-bit time of port 0 is kept whole, where the two above hold the low 32 bits.
  for (int b = 0; b < 8; ++b)
    slaves_[i].registers[kRegReceiveTimeUnit + b] = static_cast<std::uint8_t>(port0 >> (8 * b));
}

void Segment::Pass(Frame& frame) {
  if (frame.size() < 16) return;
  std::size_t ethernet = 14;
  // A VLAN tag moves the EtherType and what follows by 4 bytes.
  if (frame[12] == 0x81 && frame[13] == 0x00) ethernet = 18;
  if (frame.size() < ethernet + 2 || frame[ethernet - 2] != 0x88 || frame[ethernet - 1] != 0xA4)
    return;
  const std::size_t begin = ethernet + 2;
  // The low 11 bits of the EtherCAT header give the length of the datagrams, capped by the bytes
  // really there.
  const std::size_t end = std::min(frame.size(), begin + (Le16(&frame[ethernet]) & 0x7FF));
  // A datagram is a 10-byte header, n data bytes and a 2-byte working counter, hence 12 + n.
  for (std::size_t at = begin; at + 12 <= end;) {
    std::uint8_t* d = &frame[at];
    const std::uint8_t command = d[0];
    const std::uint16_t lengthWord = Le16(d + 6);
    const std::size_t n = lengthWord & 0x7FF;
    if (at + 12 + n > end) break;
    std::uint8_t* data = d + 10;
    std::uint16_t wkc = Le16(d + 10 + n);
    if (command == kLRD || command == kLWR || command == kLRW) {
      // Logical commands use the two address fields as one 32-bit address.
      const std::uint32_t address = Le16(d + 2) | static_cast<std::uint32_t>(Le16(d + 4)) << 16;
      for (EscSlave& slave : slaves_) {
        // SM1's status: bit 3 while an answer waits, as an FMMU mapping it reads it.
        if (slave.mailbox) {
          std::uint8_t& status = slave.registers[kRegSm1Status];
          status = static_cast<std::uint8_t>(slave.mailbox->AnswersWaiting() ? status | 0x08
                                                                             : status & ~0x08);
        }
        wkc = static_cast<std::uint16_t>(wkc + Logical(slave, command, address, data, n));
      }
      PutLe16(d + 10 + n, wkc);
      at += 12 + n;
      // Bit 15 of the length word says that another datagram follows.
      if (!(lengthWord & 0x8000)) break;
      continue;
    }
    for (EscSlave& slave : slaves_) {
      // Read again for each slave, because the slave before may have changed it in the frame.
      const std::uint16_t adp = Le16(d + 2);
      const std::uint16_t ado = Le16(d + 4);
      bool addressed = false;
      switch (command) {
        case kAPRD:
        case kAPWR:
        case kAPRW:
          // The slave that sees 0 is the one meant, and each slave adds 1 in passing. To reach the
          // second one the master sends 0xFFFF: the first slave turns it into 0.
          addressed = adp == 0;
          PutLe16(d + 2, static_cast<std::uint16_t>(adp + 1));
          break;
        case kFPRD:
        case kFPWR:
        case kFPRW:
          addressed = adp == slave.Word(kRegStationAddress);
          break;
        case kBRD:
        case kBWR:
        case kBRW:
          addressed = true;
          PutLe16(d + 2, static_cast<std::uint16_t>(adp + 1));
          break;
        default:
          break;
      }
      // A slave not addressed, or an access running past its registers, leaves data and working
      // counter as they were.
      if (!addressed || ado + n > slave.registers.size()) continue;
      const bool mailboxOn =
          slave.mailbox && (!slave.mailboxFromPreop || (slave.Word(kRegAlStatus) & 0x0F) >= 2);
      // The mailbox takes part in station-addressed plain reads and writes. Where Write or Read
      // returns false, the access goes on to the registers below.
      if (mailboxOn && (command == kFPWR || command == kFPRD)) {
        bool full = false;
        if (command == kFPWR && slave.mailbox->Write(ado, data, n)) {
          wkc = static_cast<std::uint16_t>(wkc + 1);
          continue;
        }
        if (command == kFPRD && slave.mailbox->Read(ado, data, n, full)) {
          // An empty mailbox leaves the working counter alone, which is how the master learns that
          // no answer waits yet.
          if (full) wkc = static_cast<std::uint16_t>(wkc + 1);
          continue;
        }
      }
      std::uint8_t* reg = &slave.registers[ado];
      // Saved before the write, so that a read-write command returns the earlier contents.
      std::vector<std::uint8_t> old(reg, reg + n);
      if (Writes(command)) {
        std::copy(data, data + n, reg);
        // Acts when the write covers the register's first byte, also as part of a longer write.
        if (ado <= kRegAlControl && kRegAlControl < ado + n) RequestAlState(slave);
        if (ado <= kRegReceiveTimes && kRegReceiveTimes < ado + n)
          LatchReceiveTimes(static_cast<std::size_t>(&slave - slaves_.data()));
      }
      if (Reads(command)) {
        if (command == kBRD || command == kBRW) {
          // A broadcast read gathers the slaves' bits by OR, so a bit set in the result was set in
          // at least one slave or already in the data sent.
          for (std::size_t i = 0; i < n; ++i) data[i] |= old[i];
        } else {
          std::copy(old.begin(), old.end(), data);
        }
      }
      wkc = static_cast<std::uint16_t>(
          wkc + ((command == kAPRW || command == kFPRW || command == kBRW) ? 3 : 1));
    }
    PutLe16(d + 10 + n, wkc);
    at += 12 + n;
    if (!(lengthWord & 0x8000)) break;
  }
  frame[6] |= 0x02;  // the source address as it comes back through the last port
}

std::vector<Frame> Segment::Process(const std::uint8_t* frame, std::size_t length) {
  ++framesSeen_;
  // Simulated time moves 1 ms per frame and stands still between frames.
  timeNs_ += 1000000;
  for (EscSlave& slave : slaves_) Step(slave);
  Frame answer(frame, frame + length);
  std::vector<Frame> out;
  // Frames taken by the module line skip the slaves and the faults, although the clock and the
  // slaves' step have already moved on.
  if (modules != nullptr && AxisModuleLine::Takes(frame, length)) {
    if (modules->Answer(answer.data(), answer.size())) out.push_back(std::move(answer));
    return out;
  }
  // Runs before the faults, so a dropped or delayed answer has still had its effect on the slaves;
  // the master misses just the reply.
  Pass(answer);
  if (faults_.drop > 0) {
    --faults_.drop;
    return out;
  }
  if (faults_.truncateTo >= 0) {
    answer.resize(std::min(answer.size(), static_cast<std::size_t>(faults_.truncateTo)));
    // -1 means off, since 0 is a valid cut that leaves an empty frame.
    faults_.truncateTo = -1;
  }
  if (faults_.corruptLength && answer.size() >= 16) {
    // The length field claims 0x7FF bytes whatever the frame really holds.
    PutLe16(&answer[14], static_cast<std::uint16_t>(0x1000 | 0x7FF));
    faults_.corruptLength = false;
  }
  if (faults_.delay > 0) {
    --faults_.delay;
    delayed_.push_back(std::move(answer));
    return out;
  }
  if (faults_.swapNextTwo) {
    faults_.swapNextTwo = false;
    // Held until a later answer gets as far as the end of this function, and then sent after it.
    // If the next one is dropped or delayed, this one goes on waiting.
    swapped_.push_back(std::move(answer));
    return out;
  }
  out.push_back(answer);
  if (faults_.answerTwice) {
    faults_.answerTwice = false;
    out.push_back(answer);
  }
  for (Frame& held : swapped_) out.push_back(std::move(held));
  swapped_.clear();
  return out;
}

std::vector<Frame> Segment::ReleaseDelayed() {
  // The frames are moved out in the order they were held, and the list is cleared so that each is
  // released once.
  std::vector<Frame> out(std::make_move_iterator(delayed_.begin()),
                         std::make_move_iterator(delayed_.end()));
  delayed_.clear();
  return out;
}

void FakeLink::Send(const std::uint8_t* frame, std::size_t length) {
  // Answers are queued during the send, so they can be received as soon as it returns. One send
  // may add none, one or several.
  for (Frame& answer : segment_.Process(frame, length)) received_.push_back(std::move(answer));
}

bool FakeLink::Receive(Frame& frame) {
  // Returns at once when nothing waits, leaving frame unchanged.
  if (received_.empty()) return false;
  frame = std::move(received_.front());
  received_.pop_front();
  return true;
}

}  // namespace sim::ethercat

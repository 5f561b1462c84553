/*
 * Packs acyclic datagrams into Ethernet frames and returns each answer to the owner that queued
 * it. A frame moves from the free list to acyclicFilling, where Queue adds datagrams, then to the
 * pending list once SendFilling has pushed a copy, and back to the free list after its owners have
 * been told the outcome. TickWork drives this once per tick: received frames go through Dispatch,
 * the oldest pending frame is checked for its time-out, and the filling frame is sent last. The
 * pending list stays in sending order, on which both the time-out check and the overtaking rule
 * depend.
 */
#include "modules/ethercat/execute/ec_transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ethercat {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kDatagramsAt = kEthernetHeader + 2;            // after the EtherCAT header
constexpr std::uint32_t kFrameRoom = kMaxFrameBytes - kDatagramsAt;  // 1498

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The cast holds only while links is the first member of EcAcyclicFrame.
EcAcyclicFrame* FrameOf(EcListHead* node) { return reinterpret_cast<EcAcyclicFrame*>(node); }
bool Empty(const EcListHead& head) { return head.next == &head; }
void Unlink(EcListHead& node) {
  node.previous->next = node.next;
  node.next->previous = node.previous;
  // Pointing the node at itself makes a second Unlink harmless.
  node.next = node.previous = &node;
}
// The node must be in no list, or its old neighbours would go on pointing at it.
void Append(EcListHead& head, EcListHead& node) {
  node.previous = head.previous;
  node.next = &head;
  head.previous->next = &node;
  head.previous = &node;
}

std::uint16_t EtherCatLength(const EcAcyclicFrame& frame) {
  return Le16(frame.frame + kEthernetHeader) & kLengthMask;
}

// Commands whose ADP the slaves change on the way (position and broadcast addressing).
bool SlavesChangeAdp(std::uint8_t command) {
  switch (command) {
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 9:
    case 13:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The views point into the frame and copy nothing, so they live only as long as its bytes. On
// success there is at least one datagram, which Dispatch relies on when it reads answer[0]. On
// failure count may already include some datagrams and must be ignored.
bool ParseEtherCatFrame(const std::uint8_t* frame, std::size_t captured, EcDatagramView* datagrams,
                        std::size_t capacity, std::size_t& count) {
  count = 0;
  if (!frame || captured < kDatagramsAt) return false;
  std::size_t ethernet = kEthernetHeader;
  if (frame[12] == 0x81 && frame[13] == 0x00) {
    ethernet += 4;  // a VLAN tag
    if (captured < ethernet + 2) return false;
  }
  // The EtherType 0x88A4 lies at bytes 12 and 13, or at 16 and 17 behind a VLAN tag.
  if (frame[ethernet - 2] != 0x88 || frame[ethernet - 1] != 0xA4) return false;
  const std::uint16_t header = Le16(frame + ethernet);
  if ((header >> 12) != 1) return false;
  const std::size_t begin = ethernet + 2;
  const std::size_t length = header & kLengthMask;
  // captured is at least begin here, so the subtraction cannot wrap.
  if (length > captured - begin) return false;  // padding after it is ignored
  const std::size_t end = begin + length;
  for (std::size_t at = begin;;) {
    if (at + 10 > end || count == capacity) return false;
    const std::uint16_t lengthWord = Le16(frame + at + 6);
    const std::size_t n = lengthWord & kLengthMask;
    // A datagram is a 10-byte header, n data bytes and a 2-byte working counter. With n 0 and
    // begin 16 it needs end to be at least 28.
    if (at + 10 + n + 2 > end) return false;
    EcDatagramView& d = datagrams[count++];
    d.command = frame[at];
    d.index = frame[at + 1];
    d.adp = Le16(frame + at + 2);
    d.ado = Le16(frame + at + 4);
    d.length = static_cast<std::uint16_t>(n);
    d.data = frame + at + 10;
    d.workingCounter = Le16(frame + at + 10 + n);
    at += 12 + n;
    // The flag of the last datagram ends the walk. A flag with nothing behind it fails the size
    // check of the next round.
    if (!(lengthWord & kMoreDatagrams)) return true;
  }
}

int EcTransport::Queue(EcMasterExecute& master, EcSlaveExecute* owner, std::uint32_t tag,
                       std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                       std::uint16_t length, std::span<const std::uint8_t> data,
                       std::uint16_t workingCounter) {
  const std::span<const std::uint8_t> parts[] = {data};
  return Queue(master, owner, tag, command, adp, ado, length, parts, workingCounter);
}

int EcTransport::Queue(EcMasterExecute& master, EcSlaveExecute* owner, std::uint32_t tag,
                       std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                       std::uint16_t length, std::span<const std::span<const std::uint8_t>> parts,
                       std::uint16_t workingCounter) {
  // The largest datagram takes 1484 + 12 = 1496 bytes, so it fits an empty frame of 1498.
  if (length > kAcyclicDataBytes) return kErrDatagramTooLong;
  EcAcyclicFrame* frame = master.acyclicFilling;
  if (frame && (frame->bytesLeft < length + 12u || frame->count >= kAcyclicOwners)) {
    // If the full frame cannot be sent, the new datagram is not queued and the caller gets the
    // error.
    if (const int result = SendFilling(master); result != 0) return result;
    frame = nullptr;
  }
  if (!frame) {
    if (Empty(master.acyclicFree)) return kErrNoFreeFrame;
    frame = FrameOf(master.acyclicFree.next);
    Unlink(frame->links);
    std::memcpy(frame->frame + 6, master.sourceMac, 6);
    // Protocol type 1 in the top four bits, with a length of zero that grows with each datagram.
    PutLe16(frame->frame + kEthernetHeader, 0x1000);
    frame->count = 0;
    frame->bytesLeft = kFrameRoom;
    frame->lastDatagram = nullptr;
    master.acyclicFilling = frame;
  }
  std::uint8_t* at = frame->frame + kDatagramsAt;
  if (std::uint8_t* last = frame->lastDatagram) {
    const std::uint16_t lastWord = Le16(last + 6);
    // The former last datagram now announces a successor, which starts right behind its working
    // counter: after 4 data bytes, at last + 16.
    PutLe16(last + 6, static_cast<std::uint16_t>(lastWord | kMoreDatagrams));
    at = last + 12 + (lastWord & kLengthMask);
  }
  at[0] = command;
  // Only the first datagram carries the frame's index; Dispatch finds the pending frame by it.
  at[1] = frame->lastDatagram ? 0 : frame->index;
  PutLe16(at + 2, adp);
  PutLe16(at + 4, ado);
  PutLe16(at + 6, length);
  PutLe16(at + 8, 0);
  std::size_t filled = 0;
  for (const std::span<const std::uint8_t>& part : parts) {
    // Parts beyond length are cut off: with length 8, parts of 6 and 5 bytes give 6 and 2. Parts
    // of 6 and 1 leave one byte for the zeros below.
    const std::size_t n = std::min(part.size(), std::size_t{length} - filled);
    if (n) std::memcpy(at + 10 + filled, part.data(), n);
    filled += n;
  }
  std::memset(at + 10 + filled, 0, length - filled);
  PutLe16(at + 10 + length, workingCounter);

  frame->owners[frame->count++] = {owner, tag};
  frame->bytesLeft -= length + 12u;
  // A first datagram of 4 bytes turns 0x1000 into 0x1010; a second of 2 bytes adds 14 and makes it
  // 0x101E.
  PutLe16(
      frame->frame + kEthernetHeader,
      static_cast<std::uint16_t>(0x1000 | ((EtherCatLength(*frame) + length + 12) & kLengthMask)));
  frame->lastDatagram = at;
  return 0;
}

// The queue gets a copy because the frame itself stays here for resending and for comparing with
// the answer. Once pushed, the copy belongs to the queue; otherwise it is freed here.
int EcTransport::PushCopy(EcMasterExecute& master, EcAcyclicFrame& frame) {
  const std::size_t bytes = EtherCatLength(frame) + kDatagramsAt;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (!buffer) return kErrNoMemory;
  std::memcpy(buffer, frame.frame, bytes);
  EcSendQueue* queue = master.device ? master.device->sendQueue : nullptr;
  if (!queue || !queue->Push({buffer, buffer, static_cast<std::uint32_t>(bytes)})) {
    std::free(buffer);
    return kErrSendQueueFull;
  }
  return 0;
}

int EcTransport::SendFilling(EcMasterExecute& master) {
  EcAcyclicFrame* frame = master.acyclicFilling;
  if (!frame) return 0;
  // Created at the frame's first sending and kept for its later uses.
  if (!frame->timer) {
    frame->timer = new (std::nothrow) EcTimer{};
    if (!frame->timer) return kErrNoMemory;
  }
  clock_.Arm(frame->timer, kAcyclicTimeoutMs);
  // Two resends make three sendings, so an unanswered frame fails after about 600 ms at the
  // earliest.
  frame->retries = 2;
  // On failure the frame stays in acyclicFilling, so the next call tries it again.
  if (const int result = PushCopy(master, *frame); result != 0) return result;
  Append(master.acyclicPending, frame->links);
  master.acyclicFilling = nullptr;
  return 0;
}

void EcTransport::Report(EcMasterExecute& master, const EcAcyclicOwner& owner, int result,
                         const EcDatagramView* datagram) {
  // A null owner means the master. The two mailbox tags are reserved: a slave's init command with
  // one of them would reach the mailbox handler.
  if (!owner.owner) {
    client_.MasterInitCmd(master, result, owner.tag, datagram);
  } else if (owner.tag == kTagMailboxWrite || owner.tag == kTagMailboxRead) {
    client_.SlaveMailbox(*owner.owner, result, owner.tag, datagram);
  } else {
    client_.SlaveInitCmd(*owner.owner, result, owner.tag, datagram);
  }
}

// The frame must already be unlinked. Its index and timer stay with it for the next use.
void EcTransport::Free(EcMasterExecute& master, EcAcyclicFrame& frame) {
  frame.count = 0;
  frame.lastDatagram = nullptr;
  PutLe16(frame.frame + kEthernetHeader, 0x1000);
  Append(master.acyclicFree, frame.links);
}

void EcTransport::FailFrame(EcMasterExecute& master, EcAcyclicFrame& frame, int result) {
  // The frame leaves the pending list first and joins the free list only after the reports, so an
  // owner that queues a new datagram from its callback cannot get this frame while its owners are
  // still being read.
  Unlink(frame.links);
  for (std::uint32_t i = 0; i < frame.count; ++i) Report(master, frame.owners[i], result, nullptr);
  Free(master, frame);
}

void EcTransport::TickWork(EcMasterExecute& master, std::uint32_t tick) {
  void* ready = nullptr;
  while (master.mailboxReady.Pop(ready)) {
    if (ready) client_.MailboxRead(*static_cast<EcMailboxExecute*>(ready));
  }
  EcFrameEntry received;
  while (master.receivedFrames.Pop(received)) Dispatch(master, received);
  // In this state slaveWork is not drained; its entries wait until the state word changes.
  if (master.stateWord != 0x100) {
    void* work = nullptr;
    while (master.slaveWork.Pop(work)) {
      if (work) client_.MailboxStep(*static_cast<EcMailboxExecute*>(work), 0);
    }
    // Each mailbox has its turn every fifth tick, which spreads the load: tick 7 steps slaves 2, 7
    // and 12 with pass 1.
    for (std::uint32_t i = tick % 5; i < master.mailboxSlaveCount; i += 5) {
      client_.MailboxStep(*master.mailboxSlaves[i], tick / 5);
    }
  }
  if (!Empty(master.acyclicPending)) {
    // Looking at the head is enough, as frames are appended when their timer is armed. A resent
    // frame moves to the tail to keep that order. At most one frame is resent or failed per tick.
    EcAcyclicFrame& first = *FrameOf(master.acyclicPending.next);
    if (clock_.Expired(first.timer)) {
      if (first.retries > 0 && PushCopy(master, first) == 0) {
        --first.retries;
        clock_.Arm(first.timer, kAcyclicTimeoutMs);
        Unlink(first.links);
        Append(master.acyclicPending, first.links);
      } else {
        FailFrame(master, first, kErrNoAnswer);
      }
    }
  }
  // Comes last so that datagrams queued by the callbacks above still leave in this tick.
  SendFilling(master);
}

void EcTransport::Dispatch(EcMasterExecute& master, EcFrameEntry entry) {
  EcDatagramView answer[kAcyclicOwners];
  std::size_t count = 0;
  const bool parsed = ParseEtherCatFrame(entry.data, entry.length, answer, kAcyclicOwners, count);
  EcAcyclicFrame* match = nullptr;
  if (!parsed) {
    ++counts_.malformed;
  } else {
    for (EcListHead* node = master.acyclicPending.next; node != &master.acyclicPending;
         node = node->next) {
      if (FrameOf(node)->index == answer[0].index) {
        match = FrameOf(node);
        break;
      }
    }
    // The answer must repeat what was sent: each datagram's command and length, and the
    // address the slaves leave alone.
    if (match) {
      EcDatagramView sent[kAcyclicOwners];
      std::size_t sentCount = 0;
      ParseEtherCatFrame(match->frame, kMaxFrameBytes, sent, kAcyclicOwners, sentCount);
      // An answer may hold fewer datagrams than were sent, never more; the owners of the missing
      // ones get kErrShortAnswer below.
      if (count > sentCount) match = nullptr;
      for (std::size_t i = 0; match && i < count; ++i) {
        const bool same = answer[i].command == sent[i].command &&
                          answer[i].length == sent[i].length && answer[i].ado == sent[i].ado &&
                          (SlavesChangeAdp(sent[i].command) || answer[i].adp == sent[i].adp);
        if (!same) match = nullptr;
      }
    }
    // Pending frames are left as they are, so a mismatched answer neither completes nor fails one.
    if (!match) ++counts_.unmatched;
  }
  if (match) {
    // The frames sent before it were overtaken.
    while (FrameOf(master.acyclicPending.next) != match) {
      FailFrame(master, *FrameOf(master.acyclicPending.next), kErrOvertaken);
    }
    Unlink(match->links);
    for (std::uint32_t i = 0; i < match->count; ++i) {
      if (i < count) {
        Report(master, match->owners[i], 0, &answer[i]);
      } else {
        Report(master, match->owners[i], kErrShortAnswer, nullptr);
      }
    }
    Free(master, *match);
  }
  // Freed only after the reports, since the datagrams handed to the owners point into this buffer.
  std::free(entry.buffer);
}

}  // namespace ethercat

/*
 * Moves process data between the device's image and the wire. OpenMasterSide binds the cyclic
 * commands to their places in the image, and OnTimer refuses to work until that has succeeded.
 * GetIoState takes in received frames and StartIo settles the previous cycle before it sends the
 * next one, so an answer not taken in by the next StartIo counts as missed. ReceiveFilter passes
 * cyclic answers to CopyInputs, which clears the watches that CountMisses counts. When StartIo
 * stops coming, OnTimer takes over receiving, the send queue and the raw requests.
 */
#include "modules/ethercat/execute/ec_exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/ethercat/execute/ec_mailbox.h"

namespace ethercat {
namespace {

// Works byte by byte, so neither an odd address inside a frame nor the host's byte order matters:
// 0x34 0x12 reads as 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// BuildAndSendCyclic arms the watchdog anew with this time. While it runs and the master is past
// state 1, the mailbox engines do not poll mailboxes that lack the polled flag.
constexpr std::uint32_t kCyclicWatchdogMs = 200;

}  // namespace

EcRawMailboxRequest* NewRawMailboxRequest(std::uint32_t tag, std::uint16_t wait,
                                          const std::uint8_t* datagrams, std::uint16_t length) {
  // Refused rather than cut. The array leaves room for the 16 bytes that ServeRawMailbox puts in
  // front: 14 of Ethernet and 2 of EtherCAT header.
  if (length > sizeof(EcRawMailboxRequest::datagrams)) return nullptr;
  // Taken from calloc because OnTimer releases the record with free; the zeroed bytes also stand
  // for "not complete" and result 0.
  auto* request = static_cast<EcRawMailboxRequest*>(std::calloc(1, sizeof(EcRawMailboxRequest)));
  if (!request) return nullptr;
  request->tag = tag;
  request->wait = wait;
  request->length = length;
  if (length) std::memcpy(request->datagrams, datagrams, length);
  return request;
}

// Rate is in bits per microsecond, and 0 counts as 100, which also avoids a division by zero.
// Short frames are padded to 60 bytes: 28 bytes at rate 100 give (480 + 192) / 100 = 6, rounded
// down.
std::uint32_t WireTime(std::uint32_t bytes, std::uint32_t rate) {
  return (std::max<std::uint32_t>(bytes, 60) * 8 + 192) / (rate ? rate : 100);
}

std::uint16_t EcExchange::StatusWord() const {
  return device_.statusWord ? Le16(device_.statusWord) : 0;
}

// Changes the given bits and keeps the others: clearing 0x0020 in 0x0021 leaves 0x0001. Before the
// open has placed the status word this does nothing.
void EcExchange::SetStatus(std::uint16_t bits, bool on) {
  if (!device_.statusWord) return;
  const std::uint16_t word = Le16(device_.statusWord);
  PutLe16(device_.statusWord, static_cast<std::uint16_t>(on ? (word | bits) : (word & ~bits)));
}

std::uint32_t EcExchange::OpenMasterSide() {
  // A second open must not watch the same command twice.
  watches_.clear();
  EcProcessImage* image = device_.image;
  // Each area must hold the 2-byte tail placed below; smaller sizes would also make the unsigned
  // subtractions wrap.
  if (!image || image->firstSize <= 1 || image->secondSize <= 1 || !image->first ||
      !image->second) {
    return kErrNoImage;
  }
  device_.statusWord = image->second + image->secondSize - kStatusWordBytes;
  device_.transmittedTail = image->first + image->firstSize - 2;
  SetStatus(kStatusOpenedClear, false);
  if (EcMasterExecute* master = device_.master) {
    std::memcpy(master->sourceMac, device_.mac, 6);
    // The request stays at INIT until the commands are bound, so an open that fails on a command
    // leaves it there.
    master->requestedState = 1;
    // The inputs end where the status word begins.
    const std::uint32_t inputs = image->secondSize - kStatusWordBytes;
    for (std::uint32_t f = 0; f < master->cyclicFrameCount; ++f) {
      EcCyclicFrameExecute& frame = *master->cyclicFrames[f];
      std::memcpy(frame.sourceMac, device_.mac, 6);
      for (std::uint16_t i = 0; i < frame.commandCount; ++i) {
        EcCyclicCmdExecute& c = frame.Commands()[i];
        // The offsets point at a datagram's 10-byte header and its data follow, so offset 20 with
        // 8 data bytes needs an area of 38 bytes. The pointers set below skip that header.
        if (std::uint32_t{c.inputOffset} + 10 + c.inputLength > inputs ||
            std::uint32_t{c.outputOffset} + 10 + c.outputLength > image->firstSize) {
          return kErrCommandOutsideImage;
        }
        c.inputPointer = image->second + c.inputOffset + 10;
        c.outputPointer = image->first + c.outputOffset + 10;
        if (c.hasInput) watches_.push_back({&c});
      }
    }
    master->requestedState = master->initHold ? 1 : 2;
  }
  device_.opened = 1;
  device_.wireRate = 100;
  return 1;
}

std::uint32_t EcExchange::OnTimer() {
  if (!device_.opened) return kErrNotOpened;
  // The link is looked at on tick 0 and then each 50th tick. Here 1 means down and 0 means up;
  // another value leaves the last known state alone.
  if (tickTotal_ % 50 == 0) {
    const int link = raw_.LinkState();
    if (link == 1 && device_.linkDown == 0) {
      device_.linkDown = 1;
      SetStatus(kStatusLinkDown, true);
    } else if (link == 0 && device_.linkDown != 0) {
      device_.wireRate = 100;
      device_.linkDown = 0;
      SetStatus(kStatusLinkDown, false);
    }
  }
  // StartIo sets the counter back to 0. Ten ticks without it count up to 10, the eleventh raises
  // the status bit, and the value 11 then keeps later ticks from raising it again after GetIoState
  // has cleared it.
  if (device_.tickCounter < 10) {
    ++device_.tickCounter;
  } else {
    if (device_.tickCounter == 10) {
      SetStatus(kStatusNotDriven, true);
      device_.tickCounter = 11;
    }
    // Nobody drives the exchange: the acyclic traffic keeps moving on its own.
    raw_.HandReceived(
        [this](std::uint8_t* d, std::uint32_t n, bool& keep) { return ReceiveFilter(d, n, keep); });
    DrainSendQueue(0);
    ServeRawMailbox();
  }
  if (EcMasterExecute* master = device_.master) machine_.Step(*master);
  // A request is complete through its answer or through the end of its wait. The datagrams are
  // freed right after the callback, so the receiver must copy what it wants to keep.
  auto* request = static_cast<EcRawMailboxRequest*>(device_.currentRawMailboxRequest);
  if (request && request->complete) {
    if (rawNotify_) {
      const bool ok = request->result == 0;
      rawNotify_(request->result, request->tag, ok ? request->datagrams : nullptr,
                 ok ? request->length : 0);
    }
    std::free(request);
    device_.currentRawMailboxRequest = nullptr;
  }
  if (EcMasterExecute* master = device_.master) machine_.Transport().TickWork(*master, tickTotal_);
  ++tickTotal_;
  return 1;
}

int EcExchange::StartIo() {
  // With the link down nothing is sent or counted as missed, and the tick counter is not reset.
  if (device_.linkDown) return 1;
  if (!device_.image) return 0;
  // Must come before the send: what is still awaited here belongs to the previous cycle, while
  // datagrams marked by BuildAndSendCyclic would count as missed at once.
  CountMisses();
  if (device_.master) BuildAndSendCyclic();
  DrainSendQueue(0);
  ServeRawMailbox();
  device_.tickCounter = 0;
  return 1;
}

int EcExchange::GetIoState() {
  SetStatus(kStatusLinkDown, device_.linkDown != 0);
  SetStatus(kStatusNotDriven, false);
  if (device_.image) {
    raw_.HandReceived(
        [this](std::uint8_t* d, std::uint32_t n, bool& keep) { return ReceiveFilter(d, n, keep); });
  }
  return 0;
}

std::uint32_t EcExchange::ServeRawMailbox() {
  if (auto* current = static_cast<EcRawMailboxRequest*>(device_.currentRawMailboxRequest)) {
    // The wait counts serves, not milliseconds, and the serve that sends is not counted: with 3,
    // the third serve after it ends the request. A completed request keeps its place until OnTimer
    // reports it, and the next one waits behind it.
    if (!current->complete && (current->wait == 0 || --current->wait == 0)) {
      current->complete = true;
      current->result = kErrNoAnswer;
    }
    return 0;
  }
  EcFrameEntry entry;
  if (!device_.rawMailboxQueue || !device_.rawMailboxQueue->Pop(entry)) return 0;
  // The entry's buffer is the request record itself, not a frame; the device holds it until
  // OnTimer frees it.
  auto* request = reinterpret_cast<EcRawMailboxRequest*>(entry.buffer);
  device_.currentRawMailboxRequest = request;
  const std::size_t bytes = std::size_t{request->length} + 16;
  auto* frame = static_cast<std::uint8_t*>(std::malloc(bytes));
  // Without a frame the request stays current and ends through its wait count.
  if (!frame) return 0;
  std::memset(frame, 0xFF, 6);
  std::memcpy(frame + 6, device_.mac, 6);
  frame[12] = 0x88;
  frame[13] = 0xA4;
  // The length sits in the low bits and type 1 in the top four: 44 bytes give 0x102C.
  PutLe16(frame + 14, static_cast<std::uint16_t>(0x1000 | (request->length & kLengthMask)));
  std::memcpy(frame + 16, request->datagrams, request->length);
  raw_.Send(frame, static_cast<std::uint32_t>(bytes));
  std::free(frame);
  return WireTime(static_cast<std::uint32_t>(bytes), device_.wireRate);
}

void EcExchange::CountMisses() {
  bool anyLost = false;
  for (Watch& w : watches_) {
    if (w.awaited) ++w.misses;
    w.awaited = false;
    // Zeroed again in each cycle of the loss, because CopyInputs also writes the data of an answer
    // that came back short.
    if (w.misses >= kCyclesToLoss) {
      // A dead line must not leave stale inputs: a drive's ready bit would stay set.
      std::memset(w.command->inputPointer, 0, w.command->inputLength);
      anyLost = true;
    }
  }
  if (anyLost && !lost_) {
    std::fprintf(
        stderr, "EtherCAT: cyclic data lost for %d cycles: the inputs are zero until they return\n",
        kCyclesToLoss);
  }
  lost_ = anyLost;
  SetStatus(kStatusInputsLost, anyLost);
}

// A budget of 0 sends everything. Otherwise the check follows the send, so the last frame may pass
// the budget: with 10 and frames of 6 microseconds, two go out.
std::uint32_t EcExchange::DrainSendQueue(std::uint32_t budgetUs) {
  std::uint32_t total = 0;
  EcFrameEntry e;
  while (device_.sendQueue && device_.sendQueue->Pop(e)) {
    raw_.Send(e.data, e.length);
    total += WireTime(e.length, device_.wireRate);
    std::free(e.buffer);
    if (budgetUs != 0 && total > budgetUs) break;
  }
  return total;
}

std::uint32_t EcExchange::BuildAndSendCyclic() {
  EcMasterExecute& master = *device_.master;
  const int state = ReportedState(master.stateWord);
  std::uint32_t total = 0;
  for (std::uint32_t f = 0; f < master.cyclicFrameCount; ++f) {
    const EcCyclicFrameExecute& frame = *master.cyclicFrames[f];
    // The word is a mask of states: 0x0C lets states 4 and 8 through and holds back 2.
    if (!(frame.word5 & state)) continue;
    const std::size_t length = (frame.headerWord & kLengthMask) + 16u;
    if (length > kMaxFrameBytes) continue;
    const std::size_t vlan = frame.word3 ? 4 : 0;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(length + vlan));
    if (!buffer) continue;
    std::memcpy(buffer, frame.destinationMac, 6);
    std::memcpy(buffer + 6, frame.sourceMac, 6);
    std::size_t at = 12;
    if (vlan) {
      // The tag is stored lowest byte first: 0x05000081 goes out as 81 00 00 05.
      buffer[at++] = static_cast<std::uint8_t>(frame.word3);
      buffer[at++] = static_cast<std::uint8_t>(frame.word3 >> 8);
      buffer[at++] = static_cast<std::uint8_t>(frame.word3 >> 16);
      buffer[at++] = static_cast<std::uint8_t>(frame.word3 >> 24);
    }
    buffer[at++] = 0x88;
    buffer[at++] = 0xA4;
    const std::size_t header = at;
    at += 2;
    std::uint8_t* last = nullptr;
    for (std::uint16_t i = 0; i < frame.commandCount; ++i) {
      const EcCyclicCmdExecute& c = frame.Commands()[i];
      if (!(c.stateMask & state)) continue;
      const std::uint16_t n = c.header.lengthWord & kLengthMask;
      std::uint8_t* d = buffer + at;
      std::memcpy(d, &c.header, sizeof c.header);
      // Each datagram is first marked as followed by another, since the state mask may drop any
      // later one; the last one taken loses the mark after the loop.
      PutLe16(d + 6, static_cast<std::uint16_t>(n | kMoreDatagrams));
      // Outputs only in OP: before it the slaves get zeros.
      std::memset(d + 10, 0, n);
      if (c.hasOutput && state == 8 && c.outputPointer) {
        std::memcpy(d + 10, c.outputPointer, std::min<std::uint16_t>(c.outputLength, n));
      }
      PutLe16(d + 10 + n, c.commandWord);
      for (Watch& w : watches_) {
        if (w.command == &c) w.awaited = true;
      }
      last = d;
      at += 12u + n;
    }
    if (last) {
      PutLe16(last + 6, static_cast<std::uint16_t>(Le16(last + 6) & ~kMoreDatagrams));
      // The length counts what was really included: one datagram with 32 data bytes in an untagged
      // frame ends at 60, and 60 - 14 - 2 = 44.
      PutLe16(buffer + header,
              static_cast<std::uint16_t>(0x1000 | ((at - header - 2) & kLengthMask)));
      raw_.Send(buffer, static_cast<std::uint32_t>(at));
      total += WireTime(static_cast<std::uint32_t>(at), device_.wireRate);
    }
    std::free(buffer);
  }
  clock_.Arm(master.cyclicWatchdog, kCyclicWatchdogMs);
  return total;
}

// Returns true when the frame was taken. With keep set, its buffer now sits in receivedFrames and
// must stay alive; in the other cases the data are copied or left alone.
bool EcExchange::ReceiveFilter(std::uint8_t* data, std::uint32_t length, bool& keep) {
  keep = false;
  if (length < 14) return false;
  std::size_t ethernet = 14;
  if (data[12] == 0x81 && data[13] == 0x00) ethernet = 18;
  if (length < ethernet + 2 + 10 || data[ethernet - 2] != 0x88 || data[ethernet - 1] != 0xA4 ||
      (Le16(data + ethernet) >> 12) != 1) {
    return false;
  }
  // The first datagram's index routes the frame: 0xFF is the raw request, 0x80 to 0xA7 the acyclic
  // transport, the rest cyclic.
  const std::uint8_t index = data[ethernet + 2 + 1];
  if (index == 0xFF) {
    auto* request = static_cast<EcRawMailboxRequest*>(device_.currentRawMailboxRequest);
    EcDatagramView d[kAcyclicOwners];
    std::size_t count = 0;
    // A request already ended by its wait is not reopened by a late answer, and one shorter than a
    // datagram header has no key to compare.
    if (!request || request->complete || request->length < 10 ||
        !ParseEtherCatFrame(data, length, d, kAcyclicOwners, count)) {
      return false;
    }
    // The key of its first datagram: command, index and length.
    const std::uint16_t sentLength = Le16(request->datagrams + 6) & kLengthMask;
    if (d[0].command != request->datagrams[0] || d[0].index != request->datagrams[1] ||
        d[0].length != sentLength) {
      return false;
    }
    const std::uint16_t answered = Le16(data + ethernet) & kLengthMask;
    if (answered == request->length) {
      std::memcpy(request->datagrams, data + ethernet + 2, answered);
      request->result = 0;
    } else {
      request->result = kErrRawLength;
    }
    request->complete = true;
    return true;
  }
  EcMasterExecute* master = device_.master;
  if (!master) return false;
  if (std::memcmp(data, master->destinationMac, 6) != 0 &&
      std::memcmp(data + 6, master->destinationMac, 6) != 0) {
    return false;
  }
  if (index >= 0x80 && index <= 0xA7) {
    keep = master->receivedFrames.Push({data - win32::kCaptureHeaderBytes, data, length});
    return keep;
  }
  CopyInputs(data, length);
  return true;
}

void EcExchange::CopyInputs(const std::uint8_t* frame, std::size_t captured) {
  EcDatagramView d[kAcyclicOwners];
  std::size_t count = 0;
  // A frame whose lengths run past what was captured is dropped whole.
  if (!ParseEtherCatFrame(frame, captured, d, kAcyclicOwners, count)) return;
  EcMasterExecute& master = *device_.master;
  for (std::size_t i = 0; i < count; ++i) {
    // Found by command, index and length rather than by position, because the state masks can
    // leave commands out of a frame.
    EcDatagramHeader key{};
    key.command = d[i].command;
    key.index = d[i].index;
    key.lengthWord = d[i].length;
    EcCyclicCmdExecute* c = master.cmdLookup.Find(CommandKey(key));
    if (!c || !c->active) continue;
    // Back with count 0 it passed no slave: the data are the master's own.
    if (d[i].workingCounter == 0) continue;
    if (c->mailboxState) QueueReadyMailboxes(master, d[i].data, d[i].length);
    // A wrong count is tallied here but the data are still copied. With 3 expected in OP, an
    // answer of 2 leaves the watch awaited, and a third such cycle in a row zeroes the inputs.
    if (c->workingCounter != 0 && d[i].workingCounter != c->workingCounter) ++countMismatches_;
    if (c->hasInput && c->inputPointer) {
      std::memcpy(c->inputPointer, d[i].data, std::min<std::uint16_t>(d[i].length, c->inputLength));
    }
    // Whole: the expected count in OP; before OP the slaves take no outputs, so any count
    // shows the datagram passed them.
    const bool op = ReportedState(master.stateWord) == 8;
    if (!op || c->workingCounter == 0 || d[i].workingCounter >= c->workingCounter) {
      for (Watch& w : watches_) {
        if (w.command == c) w.awaited = false, w.misses = 0;
      }
    }
  }
}

}  // namespace ethercat

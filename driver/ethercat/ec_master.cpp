/*
 * Packs datagrams into EtherCAT frames, sends them and routes the answers back. Acyclic datagrams
 * collect in the filling frame; Flush queues a copy and moves the frame to the pending list, where
 * it stays until an answer, a loss or a timeout releases it to the pool. Receive only queues
 * acyclic answers, and Timer hands them to their owners on the next tick. Cyclic frames bypass the
 * pool: SendCyclic builds them afresh and Receive copies their inputs directly, through the image
 * pointers that Bind must have set.
 */
#include "driver/ethercat/ec_master.h"

#include <algorithm>
#include <cstring>

// Little-endian whatever the host: bytes 34 12 load as 0x1234.
uint16_t EcatLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void EcatStore16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

namespace {

// The first datagram follows the 14-byte Ethernet header and the 2-byte EtherCAT header. That
// header holds the length in its low 11 bits and the type above them.
constexpr uint32_t kFirstDatagram = 16;
constexpr uint16_t kTypeOne = 0x1000;
constexpr uint16_t kLengthMask = 0x07FF;

void WriteEthernetHead(uint8_t* frame, const std::array<uint8_t, 6>& destination,
                       const std::array<uint8_t, 6>& source) {
  std::memcpy(frame, destination.data(), 6);
  std::memcpy(frame + 6, source.data(), 6);
  frame[12] = 0x88;
  frame[13] = 0xA4;
}

// Microseconds at 100 bits each, with short frames counted as the 60-byte minimum: 60 bytes give
// (480 + 192) / 100 = 6.
uint32_t WireTime(uint32_t length) { return (std::max<uint32_t>(60, length) * 8 + 192) / 100; }

}  // namespace

EcatDatagramEngine::EcatDatagramEngine(const EcatConfiguration& config, EcatDevice& device,
                                       EcatTimeBase& time)
    : device_(device), time_(time), destination_(config.destination), pool_(kEcatAcyclicFrames) {
  std::memcpy(source_.data(), device.Mac(), 6);
  free_.reserve(kEcatAcyclicFrames);
  // Filled backwards because TakeFree pops from the end, so index 128 is used first. The pool must
  // not grow later: free_, pending_ and filling_ point into it.
  for (uint32_t i = kEcatAcyclicFrames; i-- > 0;) {
    pool_[i].index = static_cast<uint8_t>(kEcatFirstAcyclicIndex + i);
    free_.push_back(&pool_[i]);
  }
  cyclic_.reserve(config.frames.size());
  for (const EcatCyclicFrameConfig& f : config.frames) {
    EcatCyclicFrame frame;
    frame.config = f;
    for (const EcatCyclicCommandConfig& c : f.commands) frame.commands.push_back({c});
    cyclic_.push_back(std::move(frame));
  }
  // The configuration reader holds the commands to the lookup's nodes.
  for (EcatCyclicFrame& frame : cyclic_) {
    // The lookup keeps pointers to the commands, so they are inserted only after the vectors have
    // stopped growing.
    for (EcatCyclicCommand& c : frame.commands)
      lookup_.Insert(GetDatagramKey(c.config.header.data()), &c);
  }
}

EcatDatagramEngine::~EcatDatagramEngine() {
  // Answers still queued were kept by Receive and belong to the engine, so they are freed here.
  EcatRxFrame* frame = nullptr;
  while (answers_.Pop(frame)) EcatRxFrame::Free(frame);
}

uint32_t EcatDatagramEngine::FillingDatagrams() const {
  return filling_ != nullptr ? filling_->count : 0;
}

// The master's owner is looked up when the response arrives, not when the datagram is added. It
// may still be null, so callers test the result.
EcatDatagramOwner* EcatDatagramEngine::OwnerOf(const Frame::Owner& o) const {
  return o.owner != nullptr ? o.owner : masterOwner_;
}

EcatDatagramEngine::Frame* EcatDatagramEngine::TakeFree() {
  if (free_.empty()) return nullptr;
  Frame* frame = free_.back();
  free_.pop_back();
  WriteEthernetHead(frame->bytes, destination_, source_);
  EcatStore16(frame->bytes + 14, kTypeOne);
  frame->last = 0;
  frame->count = 0;
  frame->room = kEcatFrameRoom;
  return frame;
}

void EcatDatagramEngine::Release(Frame* frame) {
  frame->count = 0;
  frame->last = 0;
  EcatStore16(frame->bytes + 14, kTypeOne);
  free_.push_back(frame);
}

// Appends to the filling frame, which goes out later through Flush. On an error the datagram has
// not been added and its owner gets no response for it.
uint32_t EcatDatagramEngine::AddDatagram(EcatDatagramOwner* owner, uint32_t context,
                                         uint8_t command, uint16_t adp, uint16_t ado,
                                         uint32_t length, const uint8_t* data,
                                         uint16_t workingCounter) {
  if (length > kEcatMaxDatagramData) return kEcatInvalidLength;
  // A full frame is flushed first. If that fails it remains the filling frame, so a later call can
  // try again.
  if (filling_ != nullptr && (filling_->room < length + kEcatDatagramOverhead ||
                              filling_->count >= kEcatDatagramsPerFrame)) {
    const uint32_t flushed = Flush();
    if (flushed != 0) return flushed;
  }
  if (filling_ == nullptr) {
    filling_ = TakeFree();
    if (filling_ == nullptr) return kEcatNoFreeFrame;
  }
  Frame& f = *filling_;
  uint32_t at = kFirstDatagram;
  uint8_t index = f.index;
  // The previous datagram must announce a successor, and its length gives the new position: after
  // 4 data bytes at offset 16, the next starts at 16 + 12 + 4 = 32. Only the first datagram
  // carries the frame index, which is what answers are matched by.
  if (f.last != 0) {
    uint8_t* previous = f.bytes + f.last;
    const uint16_t word = EcatLoad16(previous + 6);
    EcatStore16(previous + 6, static_cast<uint16_t>(word | kEcatMoreFollows));
    at = f.last + kEcatDatagramOverhead + (word & kLengthMask);
    index = 0;
  }
  uint8_t* d = f.bytes + at;
  d[0] = command;
  d[1] = index;
  EcatStore16(d + 2, adp);
  EcatStore16(d + 4, ado);
  EcatStore16(d + 6, static_cast<uint16_t>(length));
  EcatStore16(d + 8, 0);
  if (data != nullptr) {
    std::memcpy(d + 10, data, length);
  } else {
    std::memset(d + 10, 0, length);
  }
  EcatStore16(d + 10 + length, workingCounter);
  f.owners[f.count++] = {owner, context};
  f.last = at;
  f.room -= length + kEcatDatagramOverhead;
  // The EtherCAT length grows by header, data and counter while the type bits are kept; QueueCopy
  // derives the bytes to send from it.
  const uint16_t header = EcatLoad16(f.bytes + 14);
  EcatStore16(f.bytes + 14,
              static_cast<uint16_t>(
                  (header & ~kLengthMask) |
                  (((header & kLengthMask) + length + kEcatDatagramOverhead) & kLengthMask)));
  return 0;
}

// Sends a copy because the pool frame must survive for a resend. The buffer is freed here only if
// the device refuses it, and the deadline moves only on success.
uint32_t EcatDatagramEngine::QueueCopy(Frame& frame) {
  const uint32_t length = (EcatLoad16(frame.bytes + 14) & kLengthMask) + kEcatFrameHeaderBytes;
  uint8_t* buffer = EcatDevice::AllocFrame(length);
  if (buffer == nullptr) return kEcatNoMemory;
  std::memcpy(buffer, frame.bytes, length);
  if (!device_.QueueFrame(buffer)) {
    EcatDevice::FreeFrame(buffer);
    return kEcatQueueFull;
  }
  frame.deadline = time_.nowMs + kEcatResendMs;
  return 0;
}

uint32_t EcatDatagramEngine::Flush() {
  if (filling_ == nullptr) return 0;
  const uint32_t queued = QueueCopy(*filling_);
  if (queued != 0) return queued;  // stays the one being filled
  filling_->retries = kEcatResends;
  // Cannot overflow: pending_ has a slot for each of the 40 pool frames, and a frame is pending at
  // most once.
  pending_[pendingCount_++] = filling_;
  filling_ = nullptr;
  return 0;
}

void EcatDatagramEngine::Report(Frame& frame, uint32_t status) {
  for (uint32_t i = 0; i < frame.count; ++i) {
    if (EcatDatagramOwner* owner = OwnerOf(frame.owners[i])) {
      owner->OnResponse(status, frame.owners[i].context, nullptr);
    }
  }
}

// Closes the gap by shifting, so the list stays in sending order, which the loss and timeout
// checks depend on.
void EcatDatagramEngine::Unlink(uint32_t position) {
  std::copy(pending_ + position + 1, pending_ + pendingCount_, pending_ + position);
  pending_[--pendingCount_] = nullptr;
}

// Pairs datagrams with owners by position. Owners left over when the answer ends early or a length
// leaves the captured bytes get 1792.
void EcatDatagramEngine::Answer(Frame& frame, const uint8_t* bytes, uint32_t length,
                                uint32_t header) {
  uint32_t at = header + 2;
  uint32_t i = 0;
  for (; i < frame.count; ++i) {
    if (at + kEcatDatagramOverhead > length) break;
    const uint16_t word = EcatLoad16(bytes + at + 6);
    const uint16_t dataLength = word & kLengthMask;
    if (at + kEcatDatagramOverhead + dataLength > length) break;
    const EcatAnswer answer{bytes + at, dataLength};
    if (EcatDatagramOwner* owner = OwnerOf(frame.owners[i])) {
      owner->OnResponse(0, frame.owners[i].context, &answer);
    }
    at += kEcatDatagramOverhead + dataLength;
    if ((word & kEcatMoreFollows) == 0) {
      // This owner has been answered, so it is stepped over before the loop below fails the rest.
      ++i;
      break;
    }
  }
  for (; i < frame.count; ++i) {
    if (EcatDatagramOwner* owner = OwnerOf(frame.owners[i])) {
      owner->OnResponse(kEcatNoAnswer, frame.owners[i].context, nullptr);
    }
  }
}

void EcatDatagramEngine::ProcessAnswers() {
  EcatRxFrame* rx = nullptr;
  while (answers_.Pop(rx)) {
    const uint8_t* bytes = rx->Data();
    const uint32_t length = rx->capturedLength;
    const uint32_t header = EcatHeaderOffset(bytes, length);
    uint32_t match = pendingCount_;
    // The datagram starts 2 bytes after the EtherCAT header and its index is its second byte,
    // hence header + 3.
    if (header != 0 && length >= header + 4) {
      for (uint32_t p = 0; p < pendingCount_; ++p) {
        if (pending_[p]->index == bytes[header + 3]) {
          match = p;
          break;
        }
      }
    }
    if (match == pendingCount_) {
      ++droppedAnswers_;  // a stray or a late duplicate: nothing pending is failed
    } else {
      // With 128, 129 and 130 pending, an answer to 129 fails 128 with 1799, completes 129 and
      // leaves 130 waiting. Each frame is unlinked before its owners are called and released
      // after, so a callback that adds datagrams can neither shift the front nor reuse the frame
      // being read.
      for (uint32_t p = 0; p < match; ++p) {
        Frame* lost = pending_[0];
        Unlink(0);
        Report(*lost, kEcatFrameLost);
        Release(lost);
      }
      Frame* answered = pending_[0];
      Unlink(0);
      Answer(*answered, bytes, length, header);
      Release(answered);
    }
    EcatRxFrame::Free(rx);
  }
}

// Answers go first, so one that has already arrived prevents a needless resend. At most one frame
// times out per tick.
void EcatDatagramEngine::Timer() {
  ProcessAnswers();
  if (pendingCount_ > 0 && time_.nowMs >= pending_[0]->deadline) {
    Frame* oldest = pending_[0];
    Unlink(0);
    // A resent frame gets a new deadline and moves to the back, so the front always expires first.
    // Unanswered, a frame sent at 0 ms is resent at about 200 and 400 and fails at about 600. A
    // resend that cannot be queued fails it at once.
    if (oldest->retries > 0 && QueueCopy(*oldest) == 0) {
      --oldest->retries;
      pending_[pendingCount_++] = oldest;
      Flush();
      return;
    }
    Report(*oldest, kEcatTimedOut);
    Release(oldest);
  }
  Flush();
}

// kept tells the caller that the answer queue now holds the frame and ProcessAnswers will free it.
// Cyclic answers are used up before returning and are not kept.
bool EcatDatagramEngine::Receive(EcatRxFrame* rx, bool& kept) {
  kept = false;
  const uint8_t* bytes = rx->Data();
  const uint32_t length = rx->capturedLength;
  if (length < 12 || (std::memcmp(bytes, destination_.data(), 6) != 0 &&
                      std::memcmp(bytes + 6, destination_.data(), 6) != 0)) {
    return false;
  }
  const uint32_t header = EcatHeaderOffset(bytes, length);
  if (header == 0 || length < header + 4) return false;
  const uint8_t first = bytes[header + 3];
  if (first >= kEcatFirstAcyclicIndex && first < kEcatFirstAcyclicIndex + kEcatAcyclicFrames) {
    if (!answers_.Push(rx)) return false;
    kept = true;
    return true;
  }
  bool taken = false;
  // Bounded by the EtherCAT length as well as the capture, so Ethernet padding is not walked: a
  // 60-byte frame with length 14 ends at 16 + 14 = 30.
  const uint32_t end =
      std::min<uint32_t>(length, header + 2 + (EcatLoad16(bytes + header) & kLengthMask));
  uint32_t at = header + 2;
  while (at + kEcatDatagramOverhead <= end) {
    const uint16_t word = EcatLoad16(bytes + at + 6);
    const uint16_t dataLength = word & kLengthMask;
    if (at + kEcatDatagramOverhead + dataLength > end) break;
    if (EcatCyclicCommand* c = lookup_.Find(GetDatagramKey(bytes + at))) {
      taken = true;
      if (c->config.active != 0 && c->config.mailboxState != 0 && mailboxState_ != nullptr) {
        mailboxState_->OnMailboxState(bytes + at, dataLength);
      }
      if (c->config.active != 0 && c->config.copyInputs != 0 && c->input != nullptr) {
        // A shorter answer updates only the leading bytes; the rest of the input keeps its earlier
        // values.
        std::memcpy(c->input, bytes + at + 10, std::min(dataLength, c->config.inputSize));
      }
    }
    at += kEcatDatagramOverhead + dataLength;
    if ((word & kEcatMoreFollows) == 0) break;
  }
  return taken;
}

uint32_t EcatDatagramEngine::Bind() {
  std::memcpy(source_.data(), device_.Mac(), 6);
  // The last two input bytes are held back from commands: of 1000 bytes 998 are usable, so 8 bytes
  // at 990 fit and 9 do not. Sizes below 2 give 0 instead of wrapping.
  const uint32_t inputRoom = device_.InputSize() >= 2 ? device_.InputSize() - 2 : 0;
  for (EcatCyclicFrame& frame : cyclic_) {
    for (EcatCyclicCommand& c : frame.commands) {
      const uint32_t in = c.config.inputOffset + kEcatCommandImageBias;
      const uint32_t out = c.config.outputOffset + kEcatCommandImageBias;
      c.input = in + c.config.inputSize <= inputRoom ? device_.InputPointer(in, c.config.inputSize)
                                                     : nullptr;
      c.output = device_.OutputPointer(out, c.config.outputSize);
      // Stops at the first command that does not fit, leaving the later ones unbound.
      if (c.input == nullptr || c.output == nullptr) return kEcatImageMismatch;
    }
  }
  return 0;
}

uint32_t EcatDatagramEngine::SendCyclic(uint16_t stateBit) {
  // Set before any frame is built, so the stall check measures calls to this method, even when no
  // frame matches the state.
  cyclicDeadline_ = time_.nowMs + 200;
  uint32_t wireTime = 0;
  for (const EcatCyclicFrame& frame : cyclic_) {
    if ((frame.config.stateMask & stateBit) == 0) continue;
    // A VLAN tag puts 4 bytes between the addresses and the EtherCAT type, moving everything after
    // it from offset 14 to 18.
    const bool vlan = (frame.config.vlanTag & 0xFFFF) != 0;
    const uint32_t head = vlan ? 18 : 14;
    uint8_t* buffer = EcatDevice::AllocFrame(kEcatMaxFrameBytes + 4);
    if (buffer == nullptr) continue;
    std::memcpy(buffer, frame.config.destination.data(), 6);
    std::memcpy(buffer + 6, source_.data(), 6);
    if (vlan) {
      const uint32_t tag = frame.config.vlanTag;
      for (int i = 0; i < 4; ++i) buffer[12 + i] = static_cast<uint8_t>(tag >> (8 * i));
    }
    buffer[head - 2] = 0x88;
    buffer[head - 1] = 0xA4;
    uint32_t at = head + 2;
    uint32_t last = 0;
    for (const EcatCyclicCommand& c : frame.commands) {
      if ((c.config.stateMask & stateBit) == 0) continue;
      const uint16_t n = c.config.DataLength();
      if (at + kEcatDatagramOverhead + n > kEcatMaxFrameBytes) break;  // held by the reader
      uint8_t* d = buffer + at;
      std::memcpy(d, c.config.header.data(), 10);
      // Which command comes last depends on the state masks, so each is marked as followed and the
      // flag is cleared on the last one after the loop.
      EcatStore16(d + 6, static_cast<uint16_t>(n | kEcatMoreFollows));
      std::memset(d + 10, 0, n);
      // Outputs only in OP: before it the slaves get zeros.
      if (stateBit == 8 && c.config.copyOutputs != 0 && c.output != nullptr) {
        std::memcpy(d + 10, c.output, std::min(n, c.config.outputSize));
      }
      EcatStore16(d + 10 + n, c.config.workingCounter);
      last = at;
      at += kEcatDatagramOverhead + n;
    }
    // No command matched the state, so there is nothing to send and the buffer goes back.
    if (last == 0) {
      EcatDevice::FreeFrame(buffer);
      continue;
    }
    EcatStore16(buffer + last + 6,
                static_cast<uint16_t>(EcatLoad16(buffer + last + 6) & ~kEcatMoreFollows));
    // The length excludes both headers: one datagram with 8 data bytes and no tag ends at 36,
    // giving 36 - 14 - 2 = 20.
    EcatStore16(buffer + head, static_cast<uint16_t>(kTypeOne | ((at - head - 2) & kLengthMask)));
    device_.SendFrame(buffer, at);
    wireTime += WireTime(at);
  }
  return wireTime;
}

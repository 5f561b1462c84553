/*
 * Exchanges messages with the drive nodes through two rings in the board window and moves per-tick
 * values through its cyclic areas. The blocking calls build a message, post it to the command ring
 * and read the answer ring until an answer with the same opcode, code and node mask arrives. They
 * take no lock here, so their callers must keep other users off the rings. The tick side never
 * waits: it keeps one request pending for the whole board, holds the transport lock from the post
 * until the answer or the last tick, and moves a channel's sequence on only then.
 * PollMaskedChannels brings cyclic inputs into the channel records; PollMaskedChannelsEx sends the
 * commands out and steps the sequences.
 */
#include "driver/boards/brodda_nodes.h"

#include "driver/board_frame.h"
#include "platform/wdm/io_memory.h"
#include "platform/win32/board_transport.h"

namespace brodda {

namespace {

constexpr uint32_t kHeaderKey = 0xFFFF0000u;  // opcode and code of a header
// Pause between two looks at a ring in the blocking calls; a time-out is checked only after such a
// pause, so it can be overrun by about this much.
constexpr uint32_t kWaitUs = 2000;
constexpr uint32_t kOpcodeTypesOfTwo = 0x2E;  // carries type bytes for its first two values
// A base is added to the high byte of a code to give the opcode: base 32 with code 0x212 gives
// opcode 34, and the header of a message without values is 0x22120001.
constexpr uint32_t kBaseRequest = 32;
constexpr uint32_t kBaseAlternate = 24;
constexpr uint32_t kBaseRead = 18;
constexpr uint16_t kCodeWrite = 123;
constexpr uint16_t kCodeEnable = 124;
constexpr uint16_t kCodeReset = 79;
constexpr uint16_t kCodeSlotTake = 0x212;
constexpr uint16_t kCodeSlotFree = 0x213;
constexpr uint16_t kCodeMapIn = 0xE8;
constexpr uint16_t kCodeMapOut = 0xE7;
// Also sent to a node as the slot when an output is unmapped.
constexpr uint32_t kNoSlotAnswer = 0xFFFFFFFFu;
constexpr uint32_t kModeParameter = 61;
constexpr uint32_t kModeOn = 36;
constexpr uint32_t kModeOff = 1;
constexpr uint32_t kEnabledBit = 1u << 0;  // parameter 60
constexpr uint32_t kFaultBit = 1u << 10;   // parameter 60
constexpr uint32_t kPollAnswerWords = 16;

// The offset is in bytes from the window's start and is not checked here.
volatile uint32_t* Cell(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(window + offset);
}
uint32_t Read(uint8_t* window, uint32_t offset) {
  return wdm::READ_REGISTER_ULONG(Cell(window, offset));
}
void Write(uint8_t* window, uint32_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(Cell(window, offset), value);
}

// The board's indexes are taken modulo the ring, so no access leaves it.
uint32_t Index(uint8_t* window, uint32_t offset) { return Read(window, offset) % kRingWords; }
// Adding the ring size first keeps the unsigned difference from wrapping: write 3 and read
// kRingWords - 2 give 5 words. Equal indexes mean an empty ring.
uint32_t Used(uint32_t write, uint32_t read) { return (write + kRingWords - read) % kRingWords; }
// A zero length counts as one word, the header itself, so a reader still moves past such a
// message.
uint32_t MessageLength(uint32_t header) {
  const uint32_t length = header & 0xFF;
  return length == 0 ? 1 : length;
}

// A message takes its length plus two words for the node mask. If the last free word were filled
// too, the indexes would be equal and a full ring would look empty.
bool Room(uint8_t* window, uint32_t length) {
  const uint32_t used = Used(Index(window, kCommandWrite), Index(window, kCommandRead));
  return kRingWords - used > length + 2;  // one word always stays free
}

// Does not check for room, so Room must have said yes first. The board sees the new words only
// through the write index, which is why the index is stored after all of them.
void Post(uint8_t* window, const uint32_t* message, uint64_t mask) {
  const uint32_t length = MessageLength(message[0]);
  uint32_t at = Index(window, kCommandWrite);
  auto put = [&](uint32_t word) {
    Write(window, kCommandRing + 4 * at, word);
    at = (at + 1) % kRingWords;
  };
  put(static_cast<uint32_t>(mask));
  put(static_cast<uint32_t>(mask >> 32));
  for (uint32_t n = 0; n < length; ++n) put(message[n]);
  Write(window, kCommandWrite, at);  // published last
}

// One whole answer when the ring holds it; the words past the buffer are dropped.
bool Take(uint8_t* window, uint32_t* buffer, uint32_t sizeWords, uint64_t* mask) {
  const uint32_t read = Index(window, kAnswerRead);
  const uint32_t used = Used(Index(window, kAnswerWrite), read);
  // Two mask words and a header are the least an answer can take; below that the header can't be
  // read yet.
  if (used < 3) return false;
  auto at = [&](uint32_t n) { return Read(window, kAnswerRing + 4 * ((read + n) % kRingWords)); };
  const uint32_t header = at(2);
  const uint32_t length = MessageLength(header);
  // An answer that is only partly there is left in place with the read index unmoved, so a later
  // call finds it from its start.
  if (used < 2 + length) return false;
  *mask = uint64_t{at(0)} | uint64_t{at(1)} << 32;
  // The header keeps the full length even when the buffer is shorter, so it may name more words
  // than were stored.
  for (uint32_t n = 0; n < length && n < sizeWords; ++n) buffer[n] = n == 0 ? header : at(2 + n);
  // Moves by the full length, not by the words stored, or the next call would take the dropped
  // words for a mask and header.
  Write(window, kAnswerRead, (read + 2 + length) % kRingWords);  // published last
  return true;
}

uint32_t Since(uint64_t start) { return static_cast<uint32_t>(GetPerformanceTimeMs() - start); }

// A negative time-out never expires. The comparison is strict, so a time-out of 0 expires once a
// full millisecond has passed.
bool Expired(uint64_t start, int32_t timeoutMs) {
  return timeoutMs >= 0 && Since(start) > static_cast<uint32_t>(timeoutMs);
}

}  // namespace

// Lays out a message as header, type bytes packed four to a word, typed values, then raw words.
// One pass over the format checks and counts, a second writes. "%i%i" with base 32 and code 123
// gives two values, one type word and length 4, so the header is 0x207B0004.
int32_t BuildNodeMessage(uint32_t* buffer, uint32_t sizeWords, uint32_t opcodeBase, uint16_t code,
                         const char* format, std::span<const NodeArg> args) {
  const uint32_t opcode = opcodeBase + (code >> 8);
  if (buffer == nullptr || sizeWords == 0 || opcode > 0xFF) return kBadArgument;
  // First the counts, so nothing is written for a message that does not fit.
  uint32_t values = 0;
  // Words of "%r" get no type bytes and go behind all values, wherever they stand in the format.
  uint32_t raw = 0;
  size_t used = 0;
  for (const char* f = format; f != nullptr && *f != '\0'; f += 2) {
    // Too few arguments are refused, but surplus ones are ignored; PostEnable relies on this when
    // it passes two for "%i".
    if (f[0] != '%' || f[1] == '\0' || used >= args.size()) return kBadArgument;
    const NodeArg& arg = args[used++];
    switch (f[1]) {
      case 'i':
        values += 1;
        break;
      case 'l':
        // A 64-bit value goes out as two words, the second with bit 2 added to the type, so the
        // type must come with its low five bits clear.
        if ((arg.type & 0x1F) != 0) return kBadArgument;
        values += 2;
        break;
      case 's':
      case 'r':
        // Only whole words can be sent. A null pointer is accepted for an empty item alone.
        if (arg.bytes % 4 != 0 || (arg.bytes > 0 && arg.words == nullptr)) return kBadArgument;
        if (arg.bytes / 4 > 0xFF) return kBadArgument;
        (f[1] == 's' ? values : raw) += arg.bytes / 4;
        break;
      default:
        return kBadArgument;
    }
  }
  // Five values normally need five type bytes in two words; with this opcode only the first two
  // get one, in a single word.
  const uint32_t typed = opcode == kOpcodeTypesOfTwo && values > 2 ? 2 : values;
  const uint32_t typeWords = (typed + 3) / 4;
  const uint32_t length = 1 + typeWords + values + raw;
  // The length has to fit the buffer and also the low byte of the header.
  if (length > sizeWords || length > 0xFF) return kBadArgument;

  buffer[0] = opcode << 24 | uint32_t{static_cast<uint8_t>(code)} << 16 | length;
  // The type bytes are ORed in one at a time, so their words must start at zero.
  for (uint32_t n = 1; n <= typeWords; ++n) buffer[n] = 0;
  uint32_t value = 0;
  uint32_t rawAt = 1 + typeWords + values;
  // Value n puts its type in byte n % 4 of word 1 + n / 4; value 5 uses the second byte of the
  // second type word. Values past the typed count are stored without one.
  auto put = [&](uint8_t type, uint32_t word) {
    if (value < typed) buffer[1 + value / 4] |= uint32_t{type} << (8 * (value % 4));
    buffer[1 + typeWords + value++] = word;
  };
  used = 0;
  // The first pass accepted the format and the arguments, so this one needs no checks of its own.
  for (const char* f = format; f != nullptr && *f != '\0'; f += 2) {
    const NodeArg& arg = args[used++];
    switch (f[1]) {
      case 'i':
        put(arg.type, arg.low);
        break;
      case 'l':
        put(arg.type, arg.low);
        put(static_cast<uint8_t>(arg.type | 4), arg.high);
        break;
      case 's':
        for (uint32_t n = 0; n < arg.bytes / 4; ++n) put(0, arg.words[n]);
        break;
      default:  // 'r'
        for (uint32_t n = 0; n < arg.bytes / 4; ++n) buffer[rawAt++] = arg.words[n];
        break;
    }
  }
  return kOk;
}

// Waits until the command ring has room, then posts. After a pause an expired time ends the call
// without another look at the ring, and nothing is posted. A negative time-out waits as long as it
// takes.
int32_t SendNodeMessage(uint8_t* window, const uint32_t* message, uint64_t mask, int32_t timeoutMs,
                        uint32_t* elapsedMs) {
  const uint64_t start = GetPerformanceTimeMs();
  const uint32_t length = MessageLength(message[0]);
  int32_t result = kOk;
  while (!Room(window, length)) {
    WaitMicroseconds(kWaitUs);
    if (Expired(start, timeoutMs)) {
      result = kTimeOut;
      break;
    }
  }
  if (result == kOk) Post(window, message, mask);
  if (elapsedMs != nullptr) *elapsedMs = Since(start);
  return result;
}

// Returns the next whole answer, whichever request it belongs to; matching is left to the caller.
// On a time-out the buffer and the mask are unchanged.
int32_t ReceiveNodeAnswer(uint8_t* window, uint32_t* buffer, uint32_t sizeWords, uint64_t* mask,
                          int32_t timeoutMs, uint32_t* elapsedMs) {
  const uint64_t start = GetPerformanceTimeMs();
  int32_t result = kOk;
  while (!Take(window, buffer, sizeWords, mask)) {
    WaitMicroseconds(kWaitUs);
    if (Expired(start, timeoutMs)) {
      result = kTimeOut;
      break;
    }
  }
  if (elapsedMs != nullptr) *elapsedMs = Since(start);
  return result;
}

// For callers that must not wait: kTimeOut here means that the ring has no room now, and nothing
// was written.
int32_t TryPostNodeMessage(uint8_t* window, const uint32_t* message, uint64_t mask) {
  if (!Room(window, MessageLength(message[0]))) return kTimeOut;
  Post(window, message, mask);
  return kOk;
}

bool TryTakeNodeAnswer(uint8_t* window, uint32_t* buffer, uint32_t sizeWords, uint64_t* mask) {
  return Take(window, buffer, sizeWords, mask);
}

// Moves the read index up to the write index, which empties the ring without reading it.
void DropNodeAnswers(uint8_t* window) { Write(window, kAnswerRead, Index(window, kAnswerWrite)); }

// Sends one request and waits for its own answer; other answers met on the way are taken off the
// ring and lost. They pass through the same buffer, so after a failure it may hold a foreign
// answer. It must have room for kMessageWords words.
int32_t NodeExchange(uint8_t* window, uint64_t mask, uint32_t opcodeBase, uint16_t code,
                     int32_t timeoutMs, const char* format, std::span<const NodeArg> args,
                     uint32_t* answer) {
  uint32_t message[kMessageWords];
  int32_t result = BuildNodeMessage(message, kMessageWords, opcodeBase, code, format, args);
  if (result != kOk) return result;
  const uint64_t start = GetPerformanceTimeMs();
  result = SendNodeMessage(window, message, mask, timeoutMs, nullptr);
  if (result != kOk) return result;
  uint32_t own[kMessageWords];
  uint32_t* buffer = answer != nullptr ? answer : own;
  for (;;) {
    // Sending and all receiving share one time budget: with 100 ms allowed and 30 spent, 70 are
    // left. At 0 the ring is still looked at once, and -1 keeps an endless wait endless.
    int32_t left = -1;
    if (timeoutMs >= 0) {
      const uint32_t spent = Since(start);
      left =
          spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int32_t>(spent);
    }
    uint64_t from = 0;
    result = ReceiveNodeAnswer(window, buffer, kMessageWords, &from, left, nullptr);
    if (result != kOk) return result;
    // The answer bit is masked out before the comparison, so a refusal is recognised as this
    // request's answer too. The mask must be equal as a whole; an answer from only some of the
    // addressed nodes doesn't count.
    if ((buffer[0] & kHeaderKey & ~kAnswerOk) == (message[0] & kHeaderKey) && from == mask) {
      return (buffer[0] & kAnswerOk) != 0 ? kOk : kRefused;
    }
  }
}

int32_t NodeRequest(uint8_t* window, uint64_t mask, uint16_t code, bool alternateBase,
                    int32_t timeoutMs, const char* format, std::span<const NodeArg> args) {
  return NodeExchange(window, mask, alternateBase ? kBaseAlternate : kBaseRequest, code, timeoutMs,
                      format, args);
}

int32_t WriteNodeParameter(uint8_t* window, uint64_t mask, uint8_t type, uint16_t index,
                           uint16_t subindex, uint32_t value, int32_t timeoutMs) {
  if (!win32::NodeWritableKind(type)) return kBadArgument;
  // The parameter's type travels with the word that names it; the value itself is sent with type
  // 0.
  const NodeArg args[] = {Item(type, ParameterWord(index, subindex)), Item(0, value)};
  return NodeRequest(window, mask, kCodeWrite, false, timeoutMs, "%i%i", args);
}

// Asks a single node, since one answer is read. The two result words come from words 2 and 3 of
// the answer, and out is left unchanged on failure.
int32_t ReadNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index,
                          uint16_t subindex, uint32_t (&out)[2], int32_t timeoutMs) {
  if (!win32::NodeReadable64Kind(type) || node < 0 || node > kBoardNode) return kBadArgument;
  const NodeArg args[] = {Item(type, ParameterWord(index, subindex))};
  uint32_t answer[kMessageWords] = {};
  const int32_t result =
      NodeExchange(window, NodeBit(node), kBaseRead, 0, timeoutMs, "%i", args, answer);
  if (result == kOk) {
    out[0] = answer[2];
    out[1] = answer[3];
  }
  return result;
}

int32_t EnableNode(uint8_t* window, uint64_t mask, bool on) {
  const NodeArg args[] = {Item(0, on ? 1 : 0)};
  return NodeRequest(window, mask, kCodeEnable, false, kRequestMs, "%i", args);
}

// A null format adds no values, so the message is the header alone, 0x204F0001.
int32_t ResetNode(uint8_t* window, uint64_t mask) {
  return NodeRequest(window, mask, kCodeReset, false, kRequestMs, nullptr, {});
}

// Works in two steps: the board node hands out a slot, then the drive node is told to connect the
// parameter to it. The caller's slot is written only when both succeed.
int32_t MapNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index, uint16_t subindex,
                         uint32_t* slot, Direction direction, int32_t timeoutMs) {
  if (node < 0 || node > kBoardNode || (type & 0x40) != 0) return kBadArgument;
  // Outputs are limited to parameters 450 to 457 with subindex 0 and type 3 or 0x23.
  if (direction == Direction::kOutput &&
      ((type != 3 && type != 0x23) || index < 450 || index > 457 || subindex != 0)) {
    return kBadArgument;
  }
  uint32_t answer[kMessageWords] = {};
  int32_t result = NodeExchange(window, NodeBit(kBoardNode), kBaseRequest, kCodeSlotTake, timeoutMs,
                                nullptr, {}, answer);
  if (result != kOk) return result;
  const uint32_t taken = answer[2];
  // Slot 0 is the sequence word; a slot past the areas would reach outside them.
  if (taken == kNoSlotAnswer || taken == 0 || taken >= kSlots) return kNoSlot;
  const NodeArg args[] = {Item(type, ParameterWord(index, subindex)), Item(0, taken)};
  result =
      NodeRequest(window, NodeBit(node), direction == Direction::kInput ? kCodeMapIn : kCodeMapOut,
                  false, timeoutMs, "%i%i", args);
  if (result == kOk && slot != nullptr) *slot = taken;
  return result;
}

int32_t UnmapNodeParameter(uint8_t* window, int node, uint8_t type, uint16_t index,
                           uint16_t subindex, uint32_t slot, Direction direction,
                           int32_t timeoutMs) {
  if (node < 0 || node > kBoardNode) return kBadArgument;
  int32_t result = kOk;
  // An input is released by mapping parameter word 0 to its slot, an output by giving its
  // parameter the no-slot value.
  if (direction == Direction::kInput) {
    const NodeArg args[] = {Item(0, 0), Item(0, slot)};
    result = NodeRequest(window, NodeBit(node), kCodeMapIn, false, timeoutMs, "%i%i", args);
  } else {
    const NodeArg args[] = {Item(type, ParameterWord(index, subindex)), Item(0, kNoSlotAnswer)};
    result = NodeRequest(window, NodeBit(node), kCodeMapOut, false, timeoutMs, "%i%i", args);
  }
  // The slot goes back after the node was told to let go, so it isn't handed out while still
  // mapped. It is freed even if that request failed, and the first error is the one returned.
  const NodeArg freeArgs[] = {Item(0, slot)};
  const int32_t freed =
      NodeRequest(window, NodeBit(kBoardNode), kCodeSlotFree, false, timeoutMs, "%i", freeArgs);
  return result != kOk ? result : freed;
}

// Reads from whichever of the two input buffers the board selects. Word 0 of each is its sequence:
// if A is selected with 7 noted and reads 8 afterwards, the buffer changed during the read and the
// result is kTorn, with the value still stored.
int32_t ReadCyclic(uint8_t* window, uint32_t slot, uint32_t* value) {
  if (slot == 0 || slot >= kSlots) {
    *value = 0;
    return kBadArgument;
  }
  // Both sequences are noted before the selection is read, so a change that comes in between is
  // noticed as well.
  const uint32_t sequenceA = Read(window, kInputA);
  const uint32_t sequenceB = Read(window, kInputB);
  const bool a = (Read(window, kInputSelect) & 1) != 0;
  const uint32_t buffer = a ? kInputA : kInputB;
  *value = Read(window, buffer + 4 * slot);
  return Read(window, buffer) != (a ? sequenceA : sequenceB) ? kTorn : kOk;
}

// Stores the value in both output buffers. A slot out of range is ignored, so a channel whose slot
// is 0 can't overwrite the sequence words.
void WriteCyclic(uint8_t* window, uint32_t slot, uint32_t value) {
  if (slot == 0 || slot >= kSlots) return;
  Write(window, kOutput1 + 4 * slot, value);
  Write(window, kOutput2 + 4 * slot, value);
}

// ---- the channels around the tick ----

namespace {

bool Present(const PollContext& b, int node) { return (b.presentNodes & NodeBit(node)) != 0; }

// Ends the pending request, answered or not: moves its channel to the next state, clears the entry
// and gives back the lock that PostFor took. The entry is cleared after its channel and next state
// were used and before the lock is free.
void Finish(const PollContext& b) {
  PendingNodeRequest& p = b.channels->pending;
  b.channels->sequence[p.channel] = p.next;
  p = PendingNodeRequest{};
  b.transport->Give(win32::BoardTransportLock::kDriverInterrupt);
}

// The pending request's answer, else one tick less of its 2000 ms; the sequence goes on
// either way (the polling takes no result). The channel whose request ended, or 0.
int ServePending(const PollContext& b) {
  PendingNodeRequest& p = b.channels->pending;
  if (!p.active) return 0;
  const int channel = p.channel;
  // Longer answers are cut, which does no harm as only the header is looked at.
  uint32_t answer[kPollAnswerWords];
  uint64_t from = 0;
  while (TryTakeNodeAnswer(b.window, answer, kPollAnswerWords, &from)) {
    if ((answer[0] & kHeaderKey & ~kAnswerOk) == p.header && from == p.mask) {
      Finish(b);
      return channel;
    }
  }
  // A count of 3 is lowered on two ticks without an answer and the request ends on the third.
  if (p.ticksLeft <= 1) {
    Finish(b);
    return channel;
  }
  --p.ticksLeft;
  return 0;
}

// Posts a channel's request unless another is pending, the lock is held elsewhere or the ring
// is full: it is tried again on a later tick.
void PostFor(const PollContext& b, int channel, uint16_t code, const NodeArg (&args)[2],
             const char* format, uint32_t next) {
  PendingNodeRequest& p = b.channels->pending;
  if (p.active) return;
  uint32_t message[8];
  // Built before the lock is taken, so a refused message leaves nothing to give back.
  if (BuildNodeMessage(message, 8, kBaseRequest, code, format, args) != kOk) return;
  if (!b.transport->TryTake(win32::BoardTransportLock::kDriverInterrupt)) return;
  DropNodeAnswers(b.window);  // what is there is no answer of this request
  const uint64_t mask = NodeBit(channel - 1);
  if (TryPostNodeMessage(b.window, message, mask) != kOk) {
    b.transport->Give(win32::BoardTransportLock::kDriverInterrupt);
    return;
  }
  const uint32_t ticks = b.channels->ticksPerRequest;
  // From here on the lock stays held across ticks until Finish gives it back.
  p = PendingNodeRequest{
      true, channel, next, message[0] & kHeaderKey, mask, ticks == 0 ? 1 : ticks};
}

void PostEnable(const PollContext& b, int channel, bool on, uint32_t next) {
  // The second element only fills the array; "%i" uses the first.
  const NodeArg args[2] = {Item(0, on ? 1 : 0), {}};
  PostFor(b, channel, kCodeEnable, args, "%i", next);
}

void PostMode(const PollContext& b, int channel, uint32_t mode, uint32_t next) {
  const NodeArg args[2] = {Item(2, ParameterWord(kModeParameter, 0)), Item(0, mode)};
  PostFor(b, channel, kCodeWrite, args, "%i%i", next);
}

// Takes a channel one step toward what its control bit asks for. Switching on goes from off
// through enable request, status bit 0 and mode 36 to on. States that need a request change only
// in Finish, so a post that could not be made leaves the state as it is and is repeated on a later
// tick.
void StepSequence(const PollContext& b, int channel, const BroddaChannelRecord& record) {
  BoardChannels& c = *b.channels;
  if (c.pending.active && c.pending.channel == channel) return;  // its answer comes first
  const int node = channel - 1;
  uint32_t& state = c.sequence[channel];
  if ((record.control & BroddaChannelRecord::kEnableRequest) != 0) {
    switch (state) {
      case kSeqOff:
        PostEnable(b, channel, true, kSeqAwaitEnabled);
        break;
      case kSeqAwaitEnabled: {
        uint32_t status = 0;
        // A failed read gives 0 and simply means another look on the next tick.
        ReadCyclic(b.window, c.slotC[node], &status);
        if ((status & kEnabledBit) != 0) state = kSeqEnabled;
        break;
      }
      case kSeqEnabled:
        PostMode(b, channel, kModeOn, kSeqModeSet);
        break;
      case kSeqModeSet:
        state = kSeqOn;
        c.firstPass[channel] = 0;  // the next poll takes a new start position
        break;
      default:
        break;
    }
    return;
  }
  // Posting doesn't change the state at once, so the two lines never both act in one call: the
  // enable is withdrawn first, and the mode follows after that request has ended.
  if (state == kSeqOn) PostEnable(b, channel, false, kSeqDisabling);
  if (state == kSeqDisabling) PostMode(b, channel, kModeOff, kSeqOff);
}

}  // namespace

void PollMaskedChannels(const PollContext& b) {
  if (b.window == nullptr || b.cells == nullptr || b.channels == nullptr ||
      b.cells->channelCount == 0) {
    return;
  }
  BroddaBoardCells& cells = *b.cells;
  cells.polledWord = 0;
  // Channels count from 1 and nodes from 0, so channel 1 is node 0; at most 32 are served.
  const uint32_t count = cells.channelCount <= 32 ? cells.channelCount : 32;
  for (uint32_t n = 1; n <= count; ++n) {
    if (cells.channelUsed[n] == 0) continue;
    BroddaChannelRecord& record = cells.records[n];
    const int node = static_cast<int>(n) - 1;
    if (!Present(b, node)) {
      // Only the ready bit is dropped for an absent node; its values stay as last read.
      record.status &= static_cast<uint8_t>(~BroddaChannelRecord::kNodeReady);
      continue;
    }
    uint32_t a = 0;
    uint32_t v = 0;
    uint32_t status = 0;
    ReadCyclic(b.window, b.channels->slotA[node], &a);  // a torn read still gives its value
    ReadCyclic(b.window, b.channels->slotB[node], &v);
    ReadCyclic(b.window, b.channels->slotC[node], &status);
    if (b.channels->firstPass[n] == 0) {
      b.channels->firstPass[n] = 1;
      // The unsigned sum wraps, so negative values add correctly: 1000 and 0xFFFFFFF6, which is
      // -10, give 990.
      record.startPosition = static_cast<int32_t>(a + v);
      record.flags |= BroddaChannelRecord::kStartTaken;
    }
    // Until the node's enable sequence has ended the drive holds no start of its own: the
    // core keeps following (bit 3 restarts its hand-over), so servo on does not end and no
    // command goes to a node that would not move.
    if ((record.control & BroddaChannelRecord::kEnableRequest) != 0 &&
        b.channels->sequence[n] != kSeqOn) {
      record.flags |= BroddaChannelRecord::kStartTaken;
    }
    record.valueA = static_cast<int32_t>(a);
    record.valueB = static_cast<int32_t>(v);
    if ((status & kFaultBit) == 0) {
      record.status |= BroddaChannelRecord::kNodeReady;
    } else {
      record.status &= static_cast<uint8_t>(~BroddaChannelRecord::kNodeReady);
    }
  }
}

void PollMaskedChannelsEx(const PollContext& b) {
  if (b.window == nullptr || b.cells == nullptr || b.channels == nullptr) return;
  // Done outside the channel loop, so a request still ends and its lock is given back when its
  // channel is no longer used or its node no longer present.
  const int answered = ServePending(b);  // its next step comes on the next tick
  BroddaBoardCells& cells = *b.cells;
  const uint32_t count = cells.channelCount <= 32 ? cells.channelCount : 32;
  for (uint32_t n = 1; n <= count; ++n) {
    const int node = static_cast<int>(n) - 1;
    if (cells.channelUsed[n] == 0 || !Present(b, node)) continue;
    const BroddaChannelRecord& record = cells.records[n];
    // The command goes out on every tick, whatever state the channel's sequence is in.
    WriteCyclic(b.window, b.channels->slotOut[node], static_cast<uint32_t>(record.command));
    // With one request pending at a time, the lowest channel that needs one posts it and the
    // others try again later, so several channels come up one after another.
    if (static_cast<int>(n) != answered) StepSequence(b, static_cast<int>(n), record);
  }
}

}  // namespace brodda

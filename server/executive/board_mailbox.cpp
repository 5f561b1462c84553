/*
 * Sends requests to a motion board and collects its answers through two ring buffers in mapped
 * registers. PackMailboxRequest builds a frame, PostMailboxRequest puts it in the request ring
 * behind a 64-bit node mask, and Exchange waits for the matching answer while a Transaction holds
 * the rings. MapBoardMailbox must first set g_address; while it is 0, exchanges fail and the node
 * functions do nothing. Exchanges return 0 for carried out, -2 for answered but not carried out,
 * and -11 for no mapping or a time-out; refused arguments give -10 before anything is sent.
 */
#include "server/executive/board_mailbox.h"

#include <cstring>
#include <vector>

#include "platform/win32/board_transport.h"
#include "platform/win32/clock.h"
#include "platform/win32/mapped_registers.h"
#include "server/config/axis_definition.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/etel_board.h"

namespace mailbox {

namespace {

constexpr uint32_t kHeaderKey = 0xFFFF0000u;
constexpr uint32_t kOpcodeTypesOfTwo = 0x2E;
constexpr uint32_t kCommandWords = 2048 / 4;
constexpr int kBoardNode = 63;
constexpr uint32_t kNodeRequestBit = 0x400;
constexpr uint32_t kModeRegister = 61;
constexpr uint32_t kModeOwn = 1;
constexpr uint32_t kModeDrive = 36;

uint32_t g_address = 0;

uint32_t Read(uint32_t offset) {
  uint32_t value = 0;
  win32::ReadMappedRegister(g_address + offset, &value);
  return value;
}
void Write(uint32_t offset, uint32_t value) {
  win32::WriteMappedRegister(g_address + offset, value);
}
uint32_t Index(uint32_t offset) { return Read(offset) % kRingWords; }
// Adding the ring size first keeps the subtraction from going below zero: in a ring of 8 words,
// write 1 and read 6 give 3 used. Equal indexes mean empty, so a writer must not fill the ring
// completely.
uint32_t Used(uint32_t write, uint32_t read) { return (write + kRingWords - read) % kRingWords; }
uint32_t CountOf(uint32_t header) { return (header & 0xFF) == 0 ? 1 : header & 0xFF; }

bool Readable32(int kind) { return kind == 3 || win32::NodeWritableKind(kind); }

uint32_t RegisterWord(int index, int subindex) {
  // Index in the low 16 bits, subindex in the next 8, 0x40 in the top byte: index 61 with subindex
  // 0 gives 0x4000003D.
  return (static_cast<uint32_t>(index) & 0xFFFF) | (static_cast<uint32_t>(subindex) & 0xFF) << 16 |
         0x40u << 24;
}

// The side's hold of the rings: the lock the driver published with the window, taken within
// the time-out; the answers in the ring then are no answers of this transaction.
class Transaction {
 public:
  explicit Transaction(int32_t timeoutMs) : lock_(win32::BoardTransportLockOf(g_address)) {
    const uint64_t start = MailboxMillis();
    // With no published lock the loop is skipped and the transaction counts as held. Otherwise one
    // try is made even with a time-out of 0, and a negative time-out waits without end.
    while (lock_ != nullptr && !lock_->TryTake(win32::BoardTransportLock::kServer)) {
      if (timeoutMs >= 0 && MailboxMillis() - start > static_cast<uint64_t>(timeoutMs)) return;
      win32::SleepOnClock(1);
    }
    held_ = true;
    spent_ = static_cast<int32_t>(MailboxMillis() - start);
    // Drops left-over answers by moving the read index up to the write index. This must follow the
    // taking of the lock, or it could throw away another holder's answer.
    Write(kAnswerRead, Index(kAnswerWrite));
  }
  ~Transaction() {
    if (held_ && lock_ != nullptr) lock_->Give(win32::BoardTransportLock::kServer);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool Held() const { return held_; }
  int32_t Spent() const { return spent_; }

 private:
  win32::BoardTransportLock* lock_;
  bool held_ = false;
  int32_t spent_ = 0;
};

int32_t Exchange(const uint32_t* frame, uint64_t mask, int32_t timeoutMs, uint32_t* answer,
                 uint32_t answerWords) {
  if (!MailboxMapped()) return -11;
  Transaction transaction(timeoutMs);
  if (!transaction.Held()) return -11;
  int32_t left = timeoutMs < 0 ? -1 : timeoutMs - transaction.Spent();
  // A negative value means no limit, so a budget overspent on waiting for the lock must become 0.
  if (timeoutMs >= 0 && left < 0) left = 0;
  uint32_t elapsed = 0;
  int32_t result = PostMailboxRequest(frame, mask, left, &elapsed);
  if (result != 0) return result;
  for (;;) {
    // Takes off the time used by the post or the previous wait, so a run of foreign answers cannot
    // stretch the total time-out.
    if (left >= 0)
      left = left > static_cast<int32_t>(elapsed) ? left - static_cast<int32_t>(elapsed) : 0;
    uint64_t from = 0;
    result = AwaitMailboxAnswer(answer, answerWords, &from, left, &elapsed);
    if (result != 0) return result;
    // The carried-out bit is the answer's result, so it is left out of the comparison; the node
    // mask must be equal as well. An answer that does not match has already left the ring and is
    // dropped.
    if ((answer[0] & kHeaderKey & ~kCarriedOut) == (frame[0] & kHeaderKey) && from == mask) {
      return (answer[0] & kCarriedOut) != 0 ? 0 : -2;
    }
  }
}

bool NodeServed(int node) {
  if (!MailboxMapped() || node < 0 || node > kBoardNode) return false;
  if (etel::EtelBoardStatus() != 0) return false;
  uint32_t status = 0;
  GetNodeStatus(node, &status);
  return (status & kNodePresent) != 0;
}

// The one must be 64 bits wide: shifting an int would be undefined for nodes 32 to 63.
uint64_t MaskOf(int node) { return uint64_t{1} << node; }

void WriteMode(int node, uint32_t mode) {
  WriteMailboxRegister(MaskOf(node), 2, kModeRegister, 0, static_cast<int32_t>(mode),
                       kNodeTimeoutMs);
}

}  // namespace

int32_t MapBoardMailbox() {
  const win32::HANDLE board = DriverDevice().board;
  // Without a usable board handle the address stays as it was and the call still returns 0, so
  // callers must ask MailboxMapped whether there is a mapping.
  if (board != kNoHandle && board != kFreeHandle) {
    SetupWords words;
    SetupWords answer;
    if (!SetupRequest(board, DriverIoControl::BoardRegion, &words, sizeof words, &answer,
                      sizeof answer) ||
        answer.value == 0) {
      return -1;
    }
    g_address = static_cast<uint32_t>(answer.value);
  }
  etel::ClearNodeFlags();
  return 0;
}

bool MailboxMapped() { return g_address != 0; }
uint32_t MailboxAddress() { return g_address; }
void ForgetBoardMailbox() { g_address = 0; }

uint64_t MailboxMillis() { return win32::CurrentClock().MonotonicMs(); }

// Goes over format twice: first to check arguments and add up sizes, then to write. Each refusal
// comes before the frame is cleared, so -10 leaves it untouched. The frame holds the header,
// descriptor words, described data words and then raw words.
int32_t PackMailboxRequest(uint32_t* frame, uint32_t capacityBytes, uint32_t base, uint32_t number,
                           const char* format, std::span<const MailboxArg> args) {
  const uint32_t capacity = capacityBytes / 4;
  if (frame == nullptr || capacity == 0) return -10;
  // Numbers above 255 carry into the command byte: 300 adds 1 to base and leaves 44 in the number
  // byte.
  const uint32_t header = (base + number / 256) << 24 | (number % 256) << 16;
  if (format == nullptr) {
    std::memset(frame, 0, capacity * 4);
    frame[0] = header | 1;
    return 0;
  }
  uint32_t dataBytes = 0;
  uint32_t rawBytes = 0;
  size_t used = 0;
  for (const char* f = format; *f != '\0'; f += 2) {
    // The format must be bare pairs such as %i%i. Testing f[1] here keeps the step of two from
    // jumping over the terminator.
    if (f[0] != '%' || f[1] == '\0' || used >= args.size()) return -10;
    const MailboxArg& arg = args[used++];
    switch (f[1]) {
      case 'i':
      case 'f':
        dataBytes += 4;
        break;
      case 'l':
      case 'd':
        if ((arg.descriptor & 0x1F) != 0) return -10;
        dataBytes += 8;
        break;
      case 's':
      case 'r':
        if (arg.bytes > 0 && arg.block == nullptr) return -10;
        if (arg.bytes > capacityBytes) return -10;
        (f[1] == 's' ? dataBytes : rawBytes) += (arg.bytes + 3) / 4 * 4;
        break;
      default:
        return -10;
    }
  }
  const uint32_t n = dataBytes / 4;
  const uint32_t r = rawBytes / 4;
  // Each data word has a descriptor byte, four to a word: 5 data words need 2 descriptor words, so
  // count is 1 + 2 + 5 = 8.
  const uint32_t descriptors = (n + 3) / 4;
  const uint32_t count = 1 + descriptors + n;
  // The header has one byte for the count, which limits a frame to 255 words whatever the
  // capacity.
  if (count + r > capacity || count + r > 0xFF) return -10;
  std::memset(frame, 0, capacity * 4);
  frame[0] = header | count;
  const uint8_t command = static_cast<uint8_t>(frame[0] >> 24);
  uint32_t data = 0;
  uint32_t raw = count;
  auto put = [&](uint8_t descriptor, uint32_t word) {
    // The descriptor of data word k goes to byte k % 4 of word 1 + k / 4. For kOpcodeTypesOfTwo
    // just the first two are written; the space for the others stays reserved as zeros.
    if (command != kOpcodeTypesOfTwo || data < 2) {
      frame[1 + data / 4] |= uint32_t{descriptor} << (8 * (data % 4));
    }
    frame[1 + descriptors + data++] = word;
  };
  auto words = [](const MailboxArg& arg, uint32_t k) {
    uint32_t word = 0;
    const uint32_t at = 4 * k;
    // The last word takes the bytes that remain: a 6-byte block gives 4 and then 2, with the rest
    // zero and no read past its end.
    std::memcpy(&word, static_cast<const uint8_t*>(arg.block) + at,
                arg.bytes - at < 4 ? arg.bytes - at : 4);
    return word;
  };
  used = 0;
  for (const char* f = format; *f != '\0'; f += 2) {
    const MailboxArg& arg = args[used++];
    switch (f[1]) {
      case 'i':
        put(arg.descriptor, static_cast<uint32_t>(arg.integer));
        break;
      case 'f': {
        const auto single = static_cast<float>(arg.real);
        uint32_t word = 0;
        std::memcpy(&word, &single, 4);
        put(arg.descriptor, word);
        break;
      }
      case 'l':
      case 'd': {
        uint64_t wide = static_cast<uint64_t>(arg.integer);
        if (f[1] == 'd') std::memcpy(&wide, &arg.real, 8);
        put(arg.descriptor, static_cast<uint32_t>(wide));
        put(static_cast<uint8_t>(arg.descriptor | 4), static_cast<uint32_t>(wide >> 32));
        break;
      }
      case 's':
        for (uint32_t k = 0; k < (arg.bytes + 3) / 4; ++k) put(0, words(arg, k));
        break;
      default:  // 'r': after the described part
        for (uint32_t k = 0; k < (arg.bytes + 3) / 4; ++k) frame[raw++] = words(arg, k);
        break;
    }
  }
  frame[0] += r;
  return 0;
}

uint32_t WriteMailboxRequest(uint64_t mask, const uint32_t* frame) {
  const uint32_t count = CountOf(frame[0]);
  const uint32_t write = Index(kRequestWrite);
  // Two mask words precede the frame, and at least one slot must stay free, or the write index
  // would meet the read index and the ring would look empty. With 10 free words a frame of 7 fits
  // and one of 8 does not.
  if (count + 2 >= kRingWords - Used(write, Index(kRequestRead))) return 0;
  uint32_t at = write;
  auto put = [&](uint32_t word) {
    Write(kRequestRing + 4 * at, word);
    at = (at + 1) % kRingWords;
  };
  put(static_cast<uint32_t>(mask));
  put(static_cast<uint32_t>(mask >> 32));
  for (uint32_t k = 0; k < count; ++k) put(frame[k]);
  Write(kRequestWrite, at);  // after the words it covers
  return count + 2;
}

int32_t PostMailboxRequest(const uint32_t* frame, uint64_t mask, int32_t timeoutMs,
                           uint32_t* elapsedMs) {
  const uint64_t start = MailboxMillis();
  auto elapsed = [&] { return static_cast<uint32_t>(MailboxMillis() - start); };
  while (WriteMailboxRequest(mask, frame) == 0) {
    win32::SleepOnClock(1);
    if (timeoutMs >= 0 && elapsed() > static_cast<uint32_t>(timeoutMs)) {
      if (elapsedMs != nullptr) *elapsedMs = elapsed();
      return -11;
    }
  }
  if (elapsedMs != nullptr) *elapsedMs = elapsed();
  return 0;
}

int32_t ReadMailboxAnswer(uint64_t* mask, uint32_t* frame, uint32_t capacityWords) {
  const uint32_t read = Index(kAnswerRead);
  const uint32_t used = Used(Index(kAnswerWrite), read);
  // Two mask words and the header must be there before the header's count can be read.
  if (used < 3) return -1;
  auto at = [&](uint32_t k) { return Read(kAnswerRing + 4 * ((read + k) % kRingWords)); };
  const uint32_t header = at(2);
  const uint32_t count = CountOf(header);
  if (used < 2 + count) return -1;  // the board has not finished it
  *mask = uint64_t{at(0)} | uint64_t{at(1)} << 32;
  // A longer answer is cut to the capacity, yet the read index below moves past all of it, so the
  // next read starts at a mask word.
  for (uint32_t k = 0; k < count && k < capacityWords; ++k) frame[k] = k == 0 ? header : at(2 + k);
  Write(kAnswerRead, (read + 2 + count) % kRingWords);
  return 0;
}

// Looks before it sleeps, so an answer already in the ring is returned even with a time-out of 0.
// On -11 neither frame nor mask has been written.
int32_t AwaitMailboxAnswer(uint32_t* frame, uint32_t capacityWords, uint64_t* mask,
                           int32_t timeoutMs, uint32_t* elapsedMs) {
  const uint64_t start = MailboxMillis();
  auto elapsed = [&] { return static_cast<uint32_t>(MailboxMillis() - start); };
  for (;;) {
    if (ReadMailboxAnswer(mask, frame, capacityWords) == 0) {
      if (elapsedMs != nullptr) *elapsedMs = elapsed();
      return 0;
    }
    win32::SleepOnClock(1);
    if (timeoutMs >= 0 && elapsed() > static_cast<uint32_t>(timeoutMs)) {
      if (elapsedMs != nullptr) *elapsedMs = elapsed();
      return -11;
    }
  }
}

int32_t WriteMailboxRegister(uint64_t mask, int kind, int index, int subindex, int32_t value,
                             int32_t timeoutMs) {
  if (!win32::NodeWritableKind(kind)) return -10;
  uint32_t frame[4];
  const MailboxArg args[] = {Int(static_cast<uint8_t>(kind), RegisterWord(index, subindex)),
                             Int(0, value)};
  if (PackMailboxRequest(frame, sizeof frame, kBaseWrite, 0x7B, "%i%i", args) != 0) return -10;
  uint32_t answer[8] = {};
  return Exchange(frame, mask, timeoutMs, answer, 8);
}

namespace {

int32_t ReadRegister(int node, int kind, int index, int subindex, uint32_t* value, int words,
                     int32_t timeoutMs) {
  if (node < 0 || node > kBoardNode) return -10;
  uint32_t frame[3];
  const MailboxArg args[] = {Int(static_cast<uint8_t>(kind), RegisterWord(index, subindex))};
  if (PackMailboxRequest(frame, sizeof frame, kBaseRead, 0, "%i", args) != 0) return -10;
  // Zeroed so that data words missing from a short answer read as 0.
  uint32_t answer[8] = {};
  const int32_t result = Exchange(frame, MaskOf(node), timeoutMs, answer, 8);
  if (result != 0) return result;
  // Data word 0 (and 1) after the header and its descriptor word.
  for (int k = 0; k < words; ++k) value[k] = answer[2 + k];
  return 0;
}

}  // namespace

int32_t ReadMailboxRegister32(int node, int kind, int index, int subindex, uint32_t* value,
                              int32_t timeoutMs) {
  if (!Readable32(kind)) return -10;
  return ReadRegister(node, kind, index, subindex, value, 1, timeoutMs);
}

int32_t ReadMailboxRegister64(int node, int kind, int index, int subindex, uint32_t (&value)[2],
                              int32_t timeoutMs) {
  if (!win32::NodeReadable64Kind(kind)) return -10;
  return ReadRegister(node, kind, index, subindex, value, 2, timeoutMs);
}

int32_t SendMailboxCommand(uint64_t mask, int number, bool flag, int32_t timeoutMs,
                           const char* format, std::span<const MailboxArg> args) {
  std::vector<uint32_t> frame(kCommandWords);
  // 1020 bytes are 255 words, the most the count byte can tell, although the buffer is larger.
  if (PackMailboxRequest(frame.data(), 1020, flag ? kBaseFlagged : kBaseWrite,
                         static_cast<uint32_t>(number), format, args) != 0) {
    return -10;
  }
  std::vector<uint32_t> answer(kCommandWords);
  return Exchange(frame.data(), mask, timeoutMs, answer.data(), kCommandWords);
}

// Gives no result: value stays as the caller set it when the node is not served or the read fails,
// so callers should preset it.
void ReadNodeRegister(int node, int kind, int index, int subindex, uint32_t* value) {
  if (!NodeServed(node)) return;
  ReadMailboxRegister32(node, kind, index, subindex, value, kNodeTimeoutMs);
}

void WriteNodeRegister(int node, int kind, int index, int subindex, int32_t value) {
  if (!NodeServed(node)) return;
  WriteMailboxRegister(MaskOf(node), kind, index, subindex, value, kNodeTimeoutMs);
}

void SetDriveNodeValue(int node, int value, int32_t p1, int32_t p2) {
  if (!NodeServed(node)) return;
  // -1 sets the node's flag and its own mode until -99 undoes both; other values are command
  // numbers sent with p1 and p2.
  if (value == -1) {
    etel::NodeFlag(node) = 1;
    etel::SignalBoardRequest();
    WriteMode(node, kModeOwn);
    return;
  }
  if (value == -99) {
    etel::NodeFlag(node) = 0;
    etel::ClearBoardNodeRequest(node);
    WriteMode(node, kModeDrive);
    return;
  }
  const AxisDefinition* axis = etel::EtelAxisOfNode(node);
  if (axis == nullptr) return;
  const auto status = static_cast<int64_t>(ReadAxisParameter(axis->name, AxisParameter::Status));
  const MailboxArg args[] = {Int(0, p1), Int(0, p2)};
  if ((status & kNodeRequestBit) == 0) {
    SendMailboxCommand(MaskOf(node), value, false, kNodeTimeoutMs, "%i%i", args);
    return;
  }
  // A flag set by -1 means the mode is already right, so commands sent before -99 leave it alone.
  // For nodes above 31 the flag is not consulted and the mode is switched around each command.
  const bool own = node > 31 || etel::NodeFlag(node) == 0;
  if (own) {
    etel::SignalBoardRequest();
    WriteMode(node, kModeOwn);
  }
  // The result is ignored, so the mode is set back even after a failed command.
  SendMailboxCommand(MaskOf(node), value, false, kNodeTimeoutMs, "%i%i", args);
  if (own) {
    etel::ClearBoardNodeRequest(node);
    WriteMode(node, kModeDrive);
  }
}

// A refused call leaves *out unchanged, which is why NodeServed starts its status at 0 and so
// reads it as not present.
void GetNodeStatus(int node, uint32_t* out) {
  if (!MailboxMapped() || node < 0 || node > kBoardNode || out == nullptr) return;
  *out = Read(kNodeStatus + 4 * static_cast<uint32_t>(node));
}

void PollDriveNodes() {
  if (!MailboxMapped()) return;
  uint32_t events[2] = {};
  if (ReadMailboxRegister64(kBoardNode, 0x43, 512, 0, events, kNodeTimeoutMs) != 0) return;
  // One bit per node, low word first: bit 1 of events[1] is node 33.
  const uint64_t mask = uint64_t{events[0]} | uint64_t{events[1]} << 32;
  for (int node = 0; node <= kBoardNode; ++node) {
    if ((mask & MaskOf(node)) == 0) continue;
    uint32_t value = 0;
    // A node whose read fails is passed over so that the others still get their turn.
    if (ReadMailboxRegister32(node, 3, 60, 0, &value, kNodeTimeoutMs) != 0) continue;
    if ((value & kNodeRequestBit) != 0) {
      // The null format makes a frame of the header alone.
      SendMailboxCommand(MaskOf(node), 79, false, kNodeTimeoutMs, nullptr, {});
    }
  }
}

}  // namespace mailbox

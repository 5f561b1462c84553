/*
 * Brings up an ETEL board and exchanges register and command requests with its nodes through
 * mapped registers. InitEtelBoard gets the addresses of two regions from the driver, shifts an
 * FPGA image in through GPIO bits, fills the FPGA registers and then sets up the nodes that
 * configured axes use. After that Transact carries each request: it takes the transport lock,
 * PostEtelRequest writes the slot and rings a doorbell, and WaitEtelAnswer collects the result.
 * g_board holds the addresses, the posted requests and the node flags shared by these steps, and
 * CloseEtelBoard resets it.
 */
#include "server/devicelink/etel_board.h"

#include <cstdio>
#include <string>

#include "platform/win32/board_transport.h"
#include "platform/win32/clock.h"
#include "platform/win32/mapped_registers.h"
#include "platform/win32/notifier.h"
#include "server/config/axis_definition.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_link.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"

namespace etel {

namespace {

constexpr int kChannels = 4;
constexpr int kFlags = 32;
constexpr uint32_t kGpioProgram = 1u << 17;
constexpr uint32_t kGpioReady = 1u << 20;
constexpr uint32_t kGpioData = 1u << 23;
constexpr uint32_t kGpioClock = 1u << 26;
constexpr uint32_t kGpioDone = 1u << 14;
constexpr uint32_t kIntCsrArm = 0x43;
// Together with kWaitRoundMs this bounds the wait for an answer: 20 rounds of 10 ms, about 200 ms.
constexpr int kWaitRounds = 20;
constexpr uint32_t kReadyPollMs = 5;
constexpr uint64_t kChannelsWaitMs = 2000;
constexpr uint32_t kWaitRoundMs = 10;
constexpr int32_t kEtelBoardKind = 220;
constexpr uint32_t kNodeRequestBit = 0x400;  // axis status: the node serves a request
constexpr const char kDefaultBitstream[] = "dsteb3.bin";

// The three request kinds: writes and commands, flagged commands, reads.
enum Kind { kWrite = 0, kFlagged = 1, kRead = 2 };
// Both tables are indexed by Kind, so their order has to follow the enum.
constexpr uint32_t kSlots[] = {kSlotWrite, kSlotFlagged, kSlotRead};
constexpr uint32_t kDoorbells[] = {kDoorbellWrite, kDoorbellFlagged, kDoorbellRead};

// A request that was posted and not yet collected. The commands KindOf accepts all have non-zero
// low 6 bits, so a posted copy reads as pending and a cleared one as free.
struct Copy {
  Request request;
  uint32_t mask = 0;
  bool Pending() const { return (request.words[0] & 0x3F) != 0; }
};

// Addresses of 0 mean that the board is not mapped. The copies are kept per channel and kind,
// which allows one outstanding request for each pair.
struct BoardState {
  uint32_t bridge = 0;
  uint32_t memory = 0;
  int16_t flags[kFlags] = {};
  Copy copies[kChannels][3];
};
BoardState g_board;

uint32_t Read(uint32_t base, uint32_t offset) {
  uint32_t value = 0;
  win32::ReadMappedRegister(base + offset, &value);
  return value;
}
void Write(uint32_t base, uint32_t offset, uint32_t value) {
  win32::WriteMappedRegister(base + offset, value);
}
uint32_t Fpga(uint32_t offset) { return Read(g_board.memory, offset); }
void SetFpga(uint32_t offset, uint32_t value) { Write(g_board.memory, offset, value); }
uint32_t Gpio() { return Read(g_board.bridge, kGpio); }
void SetGpio(uint32_t value) { Write(g_board.bridge, kGpio, value); }

// The low 6 bits of the first word select the kind: 0x7B0020 carries 0x20 and is a write. For
// anything outside the three groups -1 makes PostEtelRequest refuse the request.
int KindOf(uint32_t word0) {
  const uint32_t command = word0 & 0x3F;
  if (command >= 0x20 && command <= 0x27) return kWrite;
  if (command >= 0x18 && command <= 0x1B) return kFlagged;
  if (command == 0x12) return kRead;
  return -1;
}

bool ValidChannel(int channel) { return channel >= 0 && channel < kChannels; }
// Nodes share the four channels in turn: node 5 uses channel 1, as nodes 1 and 9 do.
int ChannelOf(int node) { return node % kChannels; }
// Node 5 gives 0x20. The range test also keeps the shift below the width of the word; other nodes
// give an empty mask.
uint32_t MaskOf(int node) { return node >= 0 && node < 32 ? 1u << node : 0; }

void Box(MessageId text, const std::string& tail = {}) {
  if (Settings().NoMessageBox != 0) return;
  win32::CurrentNotifier().MessageBox(MessageText(MessageId::EtelBoardCaption),
                                      MessageText(text) + tail);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// An address of 0 counts as failure too, since 0 is what marks an unmapped board in g_board.
bool RegionAddress(win32::HANDLE board, int32_t region, uint32_t* address) {
  SetupWords words;
  words.first = region;
  SetupWords answer;
  if (!SetupRequest(board, DriverIoControl::BoardRegion, &words, sizeof words, &answer,
                    sizeof answer)) {
    return false;
  }
  *address = static_cast<uint32_t>(answer.value);
  return *address != 0;
}

bool BoardHandleValid(win32::HANDLE board) { return board != kNoHandle && board != kFreeHandle; }

// The FPGA registers after a load, for the default or the configured image.
void InitialiseFpga(bool configured) {
  struct Cell {
    uint32_t offset, value;
  };
  static constexpr Cell kBoth[] = {{0xB00, 0x1046}, {0xB04, 0xFFC}, {0xB08, 2000}, {0xB0C, 0x866}};
  static constexpr Cell kDefault[] = {{0x800, 3},    {0x804, 0x13}, {0x808, 0x2F}, {0x80C, 0x73},
                                      {0x810, 0x3F}, {0xA00, 1},    {0xA04, 0x1F}, {0xA08, 2},
                                      {0xA0C, 0xAF}, {0xA10, 0},    {0xA14, 0}};
  static constexpr Cell kConfigured[] = {{0xB10, 2},    {0x800, 0x67}, {0x804, 3},    {0x808, 0x13},
                                         {0x80C, 0x74}, {0x810, 0x3F}, {0x814, 0x2F}, {0x818, 0x67},
                                         {0xA00, 1},    {0xA04, 0x3C}, {0xA08, 4},    {0xA0C, 0xFB},
                                         {0xA10, 0},    {0xA14, 0},    {0x3C44, 0},   {0x3840, 0}};
  // The cells common to both images come first, then the set that belongs to the loaded image. The
  // two sets give different values to the same offsets, so configured must match the file that was
  // sent.
  for (const Cell& c : kBoth) SetFpga(c.offset, c.value);
  if (configured) {
    for (const Cell& c : kConfigured) SetFpga(c.offset, c.value);
  } else {
    for (const Cell& c : kDefault) SetFpga(c.offset, c.value);
  }
  // Each 16-byte block gets its own pair of bits: block 0 gets 3, block 1 gets 0xC. The mask
  // matters for block 15 alone, where 0xC0000000 becomes 0x40000000.
  for (uint32_t i = 0; i < 16; ++i) {
    SetFpga(0x2300 + 16 * i, (3u << (2 * i)) & 0x7FFFFFFF);
    SetFpga(0x2308 + 16 * i, 0);
    SetFpga(0x230C + 16 * i, 0);
  }
  SetFpga(0x418, 0xFFFF);
  // One bit per block here: block 0 gets 1 and block 15, at 0x22F0, gets 0x8000. EtelCommand116Set
  // zeroes the same two cells of a node's block again later.
  for (uint32_t i = 0; i < 16; ++i) {
    SetFpga(0x2200 + 16 * i, 1u << i);
    SetFpga(0x2208 + 16 * i, 0);
    SetFpga(0x220C + 16 * i, 0);
  }
  SetFpga(0x410, 0xFFFF);
  win32::SleepOnClock(10);
}

// Sends the image bit by bit and answers 0, -1 when the board does not report ready or done, -2
// when the file cannot be opened and -3 when closing it fails. InitEtelBoard picks its message
// from these codes.
int16_t LoadBitstream(const std::string& name, bool configured) {
  ClearNodeFlags();
  // Program goes low with clock and data, stays low for 10 ms and is then raised; the ready bit is
  // polled only after that.
  SetGpio(Gpio() & ~(kGpioClock | kGpioData | kGpioProgram));
  win32::SleepOnClock(10);
  SetGpio(Gpio() | kGpioProgram);
  // A board that never reports ready would hold the start for ever.
  const uint64_t start = win32::CurrentClock().MonotonicMs();
  while ((Gpio() & kGpioReady) == 0) {
    if (win32::CurrentClock().MonotonicMs() - start > kReadyWaitMs) return -1;
    win32::SleepOnClock(kReadyPollMs);
  }
  std::FILE* file = std::fopen(HostPathOf(Paths().PathSistema + name).c_str(), "rb");
  if (file == nullptr) return -2;
  // The count bounds the transfer. A file that ends earlier leaves the loop through end, after its
  // closing byte of 1 bits.
  for (uint32_t n = 0; n < kBitstreamMostBytes; ++n) {
    const int c = std::fgetc(file);
    const bool end = c == EOF;
    const uint8_t byte = end ? 0xFF : static_cast<uint8_t>(c);  // the end sends eight 1 bits
    // The lowest bit goes first: 0x05 is sent as 1, 0, 1 and then five zeros.
    for (int bit = 0; bit < 8; ++bit) {
      const bool one = ((byte >> bit) & 1) != 0;
      // Two writes per bit: the first sets the data bit with the clock low, the second raises the
      // clock with the data unchanged. The values differ only in kGpioData (0x800000) and
      // kGpioClock (0x4000000); being whole register values, they need no read back for each bit.
      SetGpio(one ? 0x2C30492 : 0x2430492);
      SetGpio(one ? 0x6C30492 : 0x6430492);
    }
    if (end) break;
  }
  SetGpio(Gpio() & ~kGpioClock);
  if (std::fclose(file) != 0) return -3;
  win32::SleepOnClock(100);
  // Tested after the 100 ms pause; the FPGA registers are written only when the board reports the
  // load as done.
  if ((Gpio() & kGpioDone) == 0) return -1;
  InitialiseFpga(configured);
  return 0;
}

// The driver's hooks post on the same channels: a request and its answer run while the server
// holds the lock the driver published with the mapping (waited for at most 2000 ms; -1).
class ChannelsHeld {
 public:
  // Tries the lock every millisecond. Where no lock was published the loop is skipped and the
  // channels count as held at once.
  ChannelsHeld() : lock_(win32::BoardTransportLockOf(g_board.memory)) {
    const uint64_t start = win32::CurrentClock().MonotonicMs();
    while (lock_ != nullptr && !lock_->TryTake(win32::BoardTransportLock::kServer)) {
      // Leaves held_ false, so Transact gives up and the destructor does not release a lock that
      // was not taken.
      if (win32::CurrentClock().MonotonicMs() - start > kChannelsWaitMs) return;
      win32::SleepOnClock(1);
    }
    held_ = true;
  }
  ~ChannelsHeld() {
    if (held_ && lock_ != nullptr) lock_->Give(win32::BoardTransportLock::kServer);
  }
  // A copy would give the lock back a second time.
  ChannelsHeld(const ChannelsHeld&) = delete;
  ChannelsHeld& operator=(const ChannelsHeld&) = delete;
  bool Held() const { return held_; }

 private:
  win32::BoardTransportLock* lock_;
  bool held_ = false;
};

// One complete exchange. The lock is taken before the post and kept until the answer is collected,
// so that no other holder posts on the channel in between. It answers 0 on success, -1 when the
// lock or the answer does not come in time, and otherwise the code of PostEtelRequest.
int32_t Transact(int channel, const Request& request, uint32_t mask, Request* answer) {
  const ChannelsHeld channels;
  if (!channels.Held()) return -1;
  int32_t result = PostEtelRequest(channel, request, mask);
  if (result != 0) return result;
  uint32_t from = 0;
  result = WaitEtelAnswer(channel, answer, &from);
  if (result != 0) return result;
  return (answer->words[0] & kCarriedOut) != 0 ? 0 : -2;
}

// Packs the index into bits 0 to 15 and the subindex into bits 16 to 23 under the fixed top byte
// 0x40: index 219, subindex 1 gives 0x400100DB.
uint32_t RegisterWord(int index, int subindex) {
  return (static_cast<uint32_t>(index) & 0xFFFF) | (static_cast<uint32_t>(subindex) & 0xFF) << 16 |
         0x40u << 24;
}

// The node operations' condition: a mapped board in good state and the node present.
bool NodeServed(int node) {
  if (!EtelBoardMapped() || node < 0 || node > 31) return false;
  // This asks the driver on each call. A failed request gives -1, which refuses the node just as a
  // bad status does.
  if (EtelBoardStatus() != 0) return false;
  return (Fpga(kNodeStatus + 4 * static_cast<uint32_t>(node)) & kNodePresent) != 0;
}

}  // namespace

// Nodes count from 0 and physicalNumberDac from 1, so node 0 belongs to the axis with number 1.
// Empty table slots are skipped, the first match wins, and null means that no axis uses the node.
const AxisDefinition* EtelAxisOfNode(int node) {
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis != nullptr && axis->kindBoardDac == kEtelBoardKind &&
        axis->physicalNumberDac == node + 1) {
      return axis;
    }
  }
  return nullptr;
}

// Returns a reference that callers may assign to without a range check of their own. A node
// outside 0 to 31 gets a spare cell that is set back to 0 on each such call, so it reads 0 and
// what is written there has no effect.
int16_t& NodeFlag(int node) {
  static int16_t none = 0;
  if (node < 0 || node >= kFlags) return none = 0;
  return g_board.flags[node];
}

void ClearNodeFlags() {
  for (int16_t& flag : g_board.flags) flag = 0;
}

bool EtelBoardMapped() { return g_board.memory != 0 && g_board.bridge != 0; }

// Forgets the board without closing a handle, since the board handle is the main one under another
// name. Resetting g_board also drops the node flags and the pending copies, and makes
// EtelBoardMapped answer false.
int16_t CloseEtelBoard() {
  DriverDevice().board = kFreeHandle;
  g_board = BoardState{};
  return 0;
}

int16_t LoadEtelXilinxDefault() { return LoadBitstream(kDefaultBitstream, false); }

int16_t LoadEtelXilinxConfigured() { return LoadBitstream(Settings().XilinxFileETHEL, true); }

// A good answer lies between 0 and 0xFFFF, so -1 cannot be mistaken for a status. 0 is the state
// the callers accept.
int32_t EtelBoardStatus() {
  SetupWords zero;
  SetupWords answer;
  if (!SetupRequest(DriverDevice().board, DriverIoControl::BoardStatus, &zero, sizeof zero, &answer,
                    sizeof answer)) {
    return -1;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(answer.value) & 0xFFFF);
}

// Answers -2 without a board handle, -1 when mapping or loading fails and -3 when the board status
// is not 0; the last two also unmap the board. Trouble with a single node is only shown in a
// message, and the result is still 0.
int16_t InitEtelBoard() {
  const win32::HANDLE board = DriverDevice().board;
  if (!BoardHandleValid(board)) return -2;
  if (!RegionAddress(board, 0, &g_board.bridge) || !RegionAddress(board, 2, &g_board.memory)) {
    CloseEtelBoard();
    return -1;
  }
  // The choice goes by file name: the default name brings its own register set, any other name the
  // configured one.
  const int16_t loaded = Settings().XilinxFileETHEL == kDefaultBitstream
                             ? LoadEtelXilinxDefault()
                             : LoadEtelXilinxConfigured();
  if (loaded != 0) {
    Box(loaded == -2   ? MessageId::EtelXilinxFileMissing
        : loaded == -3 ? MessageId::EtelXilinxFileClose
                       : MessageId::EtelXilinxWrite);
    CloseEtelBoard();
    return -1;
  }
  // Must come after the load, because the register set of a configured image writes 0 to this
  // cell. A Campionatura of 1000 gives 1000 / 166 = 6, less 1 is 5.
  SetFpga(0x3C44, static_cast<uint32_t>(Settings().Campionatura / 166 - 1));
  SetFpga(0x3C40, 0x41);
  // Read and written back so that the other bits of the register are kept.
  Write(g_board.bridge, kIntCsr, Read(g_board.bridge, kIntCsr) | kIntCsrArm);
  win32::SleepOnClock(100);
  const int32_t status = EtelBoardStatus();
  if (status != 0) {
    Box(MessageId::EtelNodeMissing, Hex(static_cast<uint32_t>(status)));
    CloseEtelBoard();
    return -3;
  }
  const uint32_t present = Fpga(kPresentMask);
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis == nullptr || axis->kindBoardDac != kEtelBoardKind) continue;
    const int node = axis->physicalNumberDac - 1;
    // The range is tested before the shift. A node missing from the mask is passed over in
    // silence, while one that is in the mask but not present in its own status word gets a
    // message.
    if (node < 0 || node > 31 || (present & (1u << node)) == 0) continue;
    const uint32_t word = Fpga(kNodeStatus + 4 * static_cast<uint32_t>(node));
    if ((word & kNodePresent) == 0) {
      Box(MessageId::EtelNodeMissing, Hex(word));
      continue;
    }
    const int32_t result = InitEtelNode(node);
    if (result != 0) Box(MessageId::EtelNodeMissing, std::to_string(result));
  }
  return 0;
}

// Writes a request into its slot and rings the doorbell without waiting. The refusals are -10 for
// an unknown kind, a bad channel or an unmapped board, -9 while an earlier request of this channel
// and kind is uncollected, and -8 while its doorbell bit is still set. WaitEtelAnswer has to
// follow to free the copy.
int32_t PostEtelRequest(int channel, const Request& request, uint32_t mask) {
  const int kind = KindOf(request.words[0]);
  if (kind < 0 || !ValidChannel(channel) || !EtelBoardMapped()) return -10;
  Copy& copy = g_board.copies[channel][kind];
  if (copy.Pending()) return -9;
  const uint32_t bit = 1u << channel;
  if ((Fpga(kDoorbells[kind]) & bit) != 0) return -8;
  // A slot takes 16 bytes per channel, the mask and then three words: channel 2 has its mask at
  // +32 and its words at +36, +40 and +44.
  const uint32_t slot = kSlots[kind] + 16 * static_cast<uint32_t>(channel);
  SetFpga(slot, mask);
  for (uint32_t n = 0; n < 3; ++n) SetFpga(slot + 4 + 4 * n, request.words[n]);
  // The doorbell comes last, since it hands the slot over and the contents have to be complete by
  // then.
  SetFpga(kDoorbells[kind], bit);
  copy.request = request;
  copy.mask = mask;
  return 0;
}

// Looks in each round for a pending copy of the channel whose doorbell bit has cleared, and
// answers with the first one found. The answer is built from the stored copy; only a read brings
// new data from the board.
int32_t WaitEtelAnswer(int channel, Request* answer, uint32_t* mask) {
  if (!ValidChannel(channel) || !EtelBoardMapped()) return -1;
  const uint32_t bit = 1u << channel;
  for (int round = 0; round < kWaitRounds; ++round) {
    for (int kind : {kFlagged, kRead, kWrite}) {
      Copy& copy = g_board.copies[channel][kind];
      if (!copy.Pending() || (Fpga(kDoorbells[kind]) & bit) != 0) continue;
      // An error bit for a node in the request's mask holds the answer back, so a write that keeps
      // its error ends in -1 once the rounds run out.
      if (kind == kWrite && (Fpga(kErrorWrite) & copy.mask) != 0) continue;
      if (kind == kFlagged && (Fpga(kErrorFlagged) & copy.mask) != 0) continue;
      *answer = copy.request;
      answer->words[0] |= kCarriedOut;
      // Each channel has 8 bytes of answer, which replace words 1 and 2. For the other kinds these
      // words still hold what was sent.
      if (kind == kRead) {
        answer->words[1] = Fpga(kReadAnswers + 8 * static_cast<uint32_t>(channel));
        answer->words[2] = Fpga(kReadAnswers + 8 * static_cast<uint32_t>(channel) + 4);
      }
      *mask = copy.mask;
      // Frees the channel and kind for the next post; the mask has to be copied out before this.
      copy = Copy{};
      return 0;
    }
    win32::SleepOnClock(kWaitRoundMs);
  }
  return -1;
}

namespace {

// Builds a read, command 0x12, with kind in bits 24 to 27: kind 2 gives 0x02000012. The value is
// taken from word 1 of the answer and stored only on success; a null pointer is accepted.
int32_t ReadRegisterOf(uint32_t mask, int channel, int kind, int index, int subindex,
                       int32_t* value) {
  Request request;
  request.words[0] = (static_cast<uint32_t>(kind) & 15) << 24 | 0x12;
  request.words[1] = RegisterWord(index, subindex);
  Request answer;
  const int32_t result = Transact(channel, request, mask, &answer);
  if (result == 0 && value != nullptr) *value = static_cast<int32_t>(answer.words[1]);
  return result;
}

}  // namespace

// Without a node: the channel's own node.
int32_t ReadEtelRegister(int channel, int kind, int index, int subindex, int32_t* value) {
  // The mask names the node whose number equals the channel, so channel 2 gives 4. The test keeps
  // the shift in range; a bad channel goes on with mask 0 and is refused by PostEtelRequest.
  return ReadRegisterOf(ValidChannel(channel) ? 1u << channel : 0, channel, kind, index, subindex,
                        value);
}

int32_t WriteEtelRegister(uint32_t mask, int kind, int index, int subindex, int32_t value,
                          int channel) {
  Request request;
  // Apart from the kind in bits 24 to 27, this is the word SendEtelCommand builds for command 123
  // (0x7B). Kind 2 gives 0x027B0020.
  request.words[0] = (static_cast<uint32_t>(kind) & 15) << 24 | 0x7B0020;
  request.words[1] = RegisterWord(index, subindex);
  request.words[2] = static_cast<uint32_t>(value);
  Request answer;
  return Transact(channel, request, mask, &answer);
}

// Bit 0x4000 of command selects the flagged kind. The low byte goes to bits 16 to 23 and the part
// above it is added to the base 0x18 or 0x20: 116 gives 0x740020, and 0x4174 gives 0x740019. High
// parts of 0 to 3 stay within the flagged group of KindOf, and 0 to 7 within the writes.
int32_t SendEtelCommand(uint32_t mask, int command, int32_t p1, int32_t p2, int channel) {
  const bool flagged = (command & 0x4000) != 0;
  const uint32_t c = static_cast<uint32_t>(command) & 0x3FFF;
  Request request;
  request.words[0] = (((flagged ? 0x18u : 0x20u) + (c >> 8)) & 0x3F) | (c & 0xFF) << 16;
  request.words[1] = static_cast<uint32_t>(p1);
  request.words[2] = static_cast<uint32_t>(p2);
  Request answer;
  return Transact(channel, request, mask, &answer);
}

// The writes run in order, and the first failure skips the rest and is returned.
int32_t InitEtelNode(int node) {
  const uint32_t mask = MaskOf(node);
  const int channel = ChannelOf(node);
  int32_t result = WriteEtelRegister(mask, 2, 102, 0, 0, channel);
  if (result == 0) result = WriteEtelRegister(mask, 2, 219, 0, 0x3000002, channel);
  if (result == 0) result = WriteEtelRegister(mask, 2, 219, 1, 0x3000007, channel);
  return result;
}

// Limited to nodes 0 to 15 because the register area has 16 blocks. The two cells are zeroed
// before the command goes out.
void EtelCommand116Set(int node) {
  if (node < 0 || node > 15 || !EtelBoardMapped()) return;
  SetFpga(0x2208 + 16 * static_cast<uint32_t>(node), 0);
  SetFpga(0x220C + 16 * static_cast<uint32_t>(node), 0);
  SendEtelCommand(MaskOf(node), 116, 1, 0, ChannelOf(node));
}

void EtelCommand116Clear(int node) {
  if (node < 0 || node > 15 || !EtelBoardMapped()) return;
  SendEtelCommand(MaskOf(node), 116, 0, 0, ChannelOf(node));
}

void SignalBoardRequest() {
  SetupWords words;
  words.first = 0;
  words.value = 1;
  if (SetupRequest(DriverDevice().board, DriverIoControl::BoardRequestWord, &words, sizeof words,
                   nullptr, 0)) {
    // The pause gives the request time to take effect before the caller's next step; it is skipped
    // when nothing was delivered.
    win32::SleepOnClock(10);
  }
}

void ClearBoardNodeRequest(int node) {
  SetupWords words;
  // The node number is shifted by one because selector 0 is the one SignalBoardRequest uses; node
  // 0 clears selector 1.
  words.first = node + 1;
  words.value = 0;
  SetupRequest(DriverDevice().board, DriverIoControl::BoardRequestWord, &words, sizeof words,
               nullptr, 0);
}

// The value -1 takes the node and -99 gives it back; any other value is sent to it as a command.
// Nothing is reported to the caller: an unserved node or one without an axis simply ends the call.
void SetEtelNodeValue(int node, int value, int32_t p1, int32_t p2) {
  if (!NodeServed(node)) return;
  if (value == -1) {
    // The flag marks the node as held, so that later commands leave out their own request and
    // release until -99 clears it.
    NodeFlag(node) = 1;
    SignalBoardRequest();
    EtelCommand116Clear(node);
    return;
  }
  if (value == -99) {
    NodeFlag(node) = 0;
    ClearBoardNodeRequest(node);
    EtelCommand116Set(node);
    return;
  }
  const AxisDefinition* axis = EtelAxisOfNode(node);
  if (axis == nullptr) return;
  const auto status = static_cast<int64_t>(ReadAxisParameter(axis->name, AxisParameter::Status));
  const uint32_t mask = MaskOf(node);
  const int channel = ChannelOf(node);
  // With no request being served by the node, the command can go out directly.
  if ((status & kNodeRequestBit) == 0) {
    SendEtelCommand(mask, value, p1, p2, channel);
    return;
  }
  // If no earlier -1 holds the node, this call brackets the command itself: signal and clear
  // before it, release and set after it. Under a hold the bracket is left out, since its closing
  // half would end the hold too early.
  const bool own = NodeFlag(node) == 0;
  if (own) {
    SignalBoardRequest();
    EtelCommand116Clear(node);
  }
  SendEtelCommand(mask, value, p1, p2, channel);
  if (own) {
    ClearBoardNodeRequest(node);
    EtelCommand116Set(node);
  }
}

void ReadEtelNodeRegister(int node, int kind, int index, int subindex, int32_t* value) {
  if (!NodeServed(node)) return;
  // Addresses the node itself on its shared channel: node 5 gives mask 0x20 on channel 1. The
  // result code is dropped, so value keeps its old content after a failure, and callers should set
  // it beforehand.
  ReadRegisterOf(MaskOf(node), ChannelOf(node), kind, index, subindex, value);
}

void WriteEtelNodeRegister(int node, int kind, int index, int subindex, int32_t value) {
  if (!NodeServed(node)) return;
  WriteEtelRegister(MaskOf(node), kind, index, subindex, value, ChannelOf(node));
}

void GetEtelNodeStatus(int node, uint32_t* out) {
  // Unlike NodeServed, this asks for neither a good board status nor a present node, so the word
  // of a faulty node can be read as well. When refused, out is left untouched.
  if (!EtelBoardMapped() || node < 0 || node > 31 || out == nullptr) return;
  *out = Fpga(kNodeStatus + 4 * static_cast<uint32_t>(node));
}

}  // namespace etel

/*
 * Turns the flat byte area into an EcatConfiguration in one forward pass: header, master init
 * commands, clock words, slave blocks, cyclic frames, each found only by the end of the one
 * before. The sections share one AreaReader whose failure sticks, so a group of reads is checked
 * once at its end. Blocks of init commands are claimed whole from the reader first, then walked
 * entry by entry against their own length. A refusal returns null, and the half-built
 * configuration goes with its unique_ptr.
 */
#include "driver/ethercat/ec_configuration.h"

#include <cstring>

#include "driver/ethercat/ec_containers.h"
#include "driver/ethercat/ec_remap.h"

namespace {

// Little-endian reads that never pass the end: a read past it sets the failure and answers 0.
class AreaReader {
 public:
  AreaReader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

  // Once failed, this answers false for good, so every later read yields 0 and moves nothing. The
  // 64-bit position keeps at_ + bytes from wrapping for the 32-bit lengths passed in.
  bool Has(uint64_t bytes) const { return !failed_ && at_ + bytes <= length_; }
  bool Failed() const { return failed_; }
  uint32_t At() const { return static_cast<uint32_t>(at_); }
  const uint8_t* Here() const { return data_ + at_; }

  uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
  template <size_t N>
  void Bytes(std::array<uint8_t, N>& out) {
    if (!Take(N)) return;
    std::memcpy(out.data(), data_ + at_ - N, N);
  }
  template <size_t N>
  void Chars(std::array<char, N>& out) {
    if (!Take(N)) return;
    std::memcpy(out.data(), data_ + at_ - N, N);
    // Overwrites the last byte taken, so a 32-byte name keeps at most 31 characters and is
    // terminated even when the area fills all 32.
    out[N - 1] = '\0';
  }
  bool Take(uint64_t bytes) {
    if (!Has(bytes)) {
      failed_ = true;
      return false;
    }
    at_ += bytes;
    return true;
  }
  void Fail() { failed_ = true; }

 private:
  uint32_t Little(int bytes) {
    if (!Take(static_cast<uint64_t>(bytes))) return 0;
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint32_t{data_[at_ - bytes + i]} << (8 * i);
    return value;
  }

  const uint8_t* data_;
  uint64_t length_;
  uint64_t at_ = 0;
  bool failed_ = false;
};

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, because p[3] << 24 on a promoted int could reach the sign
// bit. No length is known here; the callers check the entry's header first.
uint32_t Dword(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Stores the reason, if the caller gave a place for it, and yields the null result. A successful
// read leaves the caller's string untouched.
class Refusal {
 public:
  explicit Refusal(std::string* why) : why_(why) {}
  std::unique_ptr<EcatConfiguration> operator()(const std::string& reason) const {
    if (why_ != nullptr) *why_ = reason;
    return nullptr;
  }

 private:
  std::string* why_;
};

// Init commands of a block of blockLength bytes: count entries of 25 + data + flagged copies
// + trailing block each, all inside the block.
bool ReadInitCommands(const uint8_t* block, uint32_t blockLength, uint32_t count,
                      std::vector<EcatInitCommand>& out) {
  constexpr uint32_t kHeader = 25;
  uint64_t at = 0;
  // The count is only a claim until the entries are walked, so the reservation is capped by what
  // the block could hold: 100 bytes reserve at most 5 entries.
  out.reserve(std::min<uint32_t>(count, blockLength / kHeader + 1));
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kHeader > blockLength) return false;
    const uint8_t* e = block + at;
    EcatInitCommand c;
    c.command = e[0];
    c.index = e[1];
    c.adp = Word(e + 2);
    c.ado = Word(e + 4);
    c.length = Word(e + 6) & 0x7FF;
    c.transitions = Word(e + 10);
    c.workingCounter = Word(e + 12);
    const uint16_t trailing = Word(e + 14);
    c.flags = e[16];
    c.timeoutMs = Word(e + 18);
    c.retries = Word(e + 20);
    const uint32_t copies =
        1u + ((c.flags & kEcatValidate) ? 1u : 0u) + ((c.flags & kEcatValidateMask) ? 1u : 0u);
    // A length of 4 with validate and no trailing block gives 25 + 4 * 2 + 0 = 33: data at bytes
    // 24 to 27, validate bytes at 28 to 31, the next entry at 33. Checking the whole size here
    // covers the copies below.
    const uint64_t size = kHeader + uint64_t{c.length} * copies + trailing;
    if (at + size > blockLength) return false;
    const uint8_t* data = e + kHeader - 1;  // data follow the 24-byte header
    c.data.assign(data, data + c.length);
    data += c.length;
    if (c.flags & kEcatValidate) {
      c.validate.assign(data, data + c.length);
      data += c.length;
    }
    // The mask follows the validate bytes when there are any, else the data directly.
    if (c.flags & kEcatValidateMask) c.mask.assign(data, data + c.length);
    out.push_back(std::move(c));
    at += size;
  }
  return true;
}

bool ReadMailboxInitCommands(const uint8_t* block, uint32_t blockLength, uint32_t count,
                             std::vector<std::vector<uint8_t>>& out) {
  constexpr uint32_t kHeader = 33;
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kHeader > blockLength) return false;
    const uint8_t* e = block + at;
    // A dword of 10 and a word of 2 make an entry of 45 bytes. The sum is 64-bit, since a large
    // dword could wrap a 32-bit one.
    const uint64_t size = kHeader + uint64_t{Dword(e + 4)} + Word(e + 8);
    if (at + size > blockLength) return false;
    out.emplace_back(e, e + size);
    at += size;
  }
  return true;
}

// Returns false with why left empty when the area ran out, and with why filled when the content is
// refused; the caller words the first case itself.
bool ReadSlave(AreaReader& r, EcatSlaveConfig& slave, std::string& why) {
  slave.kind = r.U16();
  if (r.Failed()) return false;
  if (slave.kind != 1 && slave.kind != 2) {
    why = "slave block of kind " + std::to_string(slave.kind);
    return false;
  }
  const uint16_t blockLength = r.U16();
  slave.autoIncrement = r.U16();
  slave.station = r.U16();
  const uint16_t count = r.U16();
  r.Chars(slave.name);
  // The pointer is taken before Take moves past the block, and used only once Take succeeds. Take
  // also fails if an earlier read did, which covers the fields above.
  const uint8_t* block = r.Here();
  if (!r.Take(blockLength)) return false;
  if (!ReadInitCommands(block, blockLength, count, slave.initCommands)) {
    why = "slave init commands past their block";
    return false;
  }
  slave.previousStation = r.U16();
  slave.previousPort = r.U16();
  slave.referenceClock = r.U16() != 0;
  // A block of kind 1 ends here; reading on would consume bytes of whatever follows it.
  if (slave.kind == 1) return !r.Failed();
  auto mailbox = std::make_unique<EcatMailboxConfig>();
  mailbox->coe = r.U32() != 0;
  mailbox->foe = r.U32() != 0;
  mailbox->soe = r.U32() != 0;
  mailbox->writeOffset = r.U16();
  mailbox->writeSize = r.U16();
  mailbox->readOffset = r.U16();
  mailbox->readSize = r.U16();
  mailbox->bootWriteOffset = r.U16();
  mailbox->bootWriteSize = r.U16();
  mailbox->bootReadOffset = r.U16();
  mailbox->bootReadSize = r.U16();
  mailbox->pollPeriod = r.U16();
  if (r.U16() != 0) mailbox->flags |= 0x1;
  if (r.U16() != 0) mailbox->flags |= 0x4;
  if (r.U16() != 0) mailbox->flags |= 0x8;
  mailbox->stateBit = r.U16();
  const uint32_t mailboxLength = r.U32();
  const uint16_t mailboxCount = r.U16();
  const uint8_t* mailboxBlock = r.Here();
  if (!r.Take(mailboxLength)) return false;
  if (!ReadMailboxInitCommands(mailboxBlock, mailboxLength, mailboxCount, mailbox->initCommands)) {
    why = "mailbox init commands past their block";
    return false;
  }
  slave.mailbox = std::move(mailbox);
  return true;
}

bool ReadFrame(AreaReader& r, const EcatConfiguration& config, uint32_t& commandsSoFar,
               EcatCyclicFrameConfig& frame, std::string& why) {
  const uint16_t count = r.U16();
  r.Bytes(frame.destination);
  frame.vlanTag = r.U32();
  frame.stateMask = r.U16();
  for (uint16_t& w : frame.words) w = r.U16();
  if (r.Failed()) return false;
  // The total runs across all frames and is checked before the resize: 600 commands in one frame
  // and 401 in the next are refused without allocating the second.
  commandsSoFar += count;
  if (commandsSoFar > kCommandLookupNodes) {
    why = "more than " + std::to_string(kCommandLookupNodes) + " cyclic commands";
    return false;
  }
  uint32_t datagrams = 0;
  frame.commands.resize(count);
  for (EcatCyclicCommandConfig& c : frame.commands) {
    c.inputOffset = r.U16();
    c.outputOffset = r.U16();
    c.inputSize = r.U16();
    c.outputSize = r.U16();
    r.Bytes(c.header);
    c.workingCounter = r.U16();
    c.word = r.U16();
    c.datagramSize = r.U16();
    c.copyInputs = r.U16();
    c.copyOutputs = r.U16();
    c.mailboxState = r.U16();
    c.active = r.U16();
    c.stateMask = r.U16();
    if (r.Failed()) return false;
    // The images get the device's status and control words beyond these sizes.
    const uint32_t inputRoom = config.inputSize;
    const uint32_t outputRoom = config.outputSize;
    // With an input image of 100 bytes, offset 80 and size 10 end at 100 and pass, while size 11
    // is refused. The bias counts even for a command of size 0.
    if (uint32_t{c.inputOffset} + kEcatCommandImageBias + c.inputSize > inputRoom ||
        uint32_t{c.outputOffset} + kEcatCommandImageBias + c.outputSize > outputRoom) {
      why = "cyclic command data past its image";
      return false;
    }
    // The answer's data are copied into the input image at most inputSize bytes, and the
    // outputs fill at most the datagram's data.
    if (c.inputSize > c.DataLength() || c.outputSize > c.DataLength()) {
      why = "cyclic command copies more than its datagram carries";
      return false;
    }
    datagrams += c.DataLength() + kEcatDatagramOverhead;
  }
  if (kEcatFrameHeaderBytes + datagrams > kEcatMaxFrameBytes) {
    why = "cyclic frame longer than " + std::to_string(kEcatMaxFrameBytes) + " bytes";
    return false;
  }
  // Two commands of 100 data bytes give 2 * 112 = 224. The check above leaves at most 1514 - 16 =
  // 1498, below 2048, so the mask cuts nothing off.
  frame.etherCatLength = static_cast<uint16_t>(datagrams & 0x7FF);
  return true;
}

}  // namespace

std::unique_ptr<EcatConfiguration> ReadEcatConfiguration(const uint8_t* area, uint32_t length,
                                                         std::string* why) {
  const Refusal refuse(why);
  if (area == nullptr || length < kEcatMacOnlyBytes) return refuse("no MAC address");
  auto config = std::make_unique<EcatConfiguration>();
  AreaReader r(area, length);
  r.Bytes(config->mac);
  // Shorter areas were refused above, so this is exactly 6 bytes; one of 7 is read as a full
  // header and refused below.
  if (length <= kEcatMacOnlyBytes) {
    config->macOnly = true;
    return config;
  }
  r.Take(8);  // the writer's image pointers
  config->outputSize = r.U32();
  config->inputSize = r.U32();
  config->mailboxLink[0] = r.U16();
  config->mailboxLink[1] = r.U16();
  config->mailboxLinkWord = r.U32();
  config->slaveCapacity = r.U32();
  const uint32_t initLength = r.U32();
  const uint32_t slaveCount = r.U32();
  config->word42 = r.U32();
  r.Bytes(config->destination);
  r.Bytes(config->source);
  config->mailboxStateAddress = r.U32();
  config->mailboxStateBits = r.U32();
  r.Take(32);
  const uint32_t initCount = r.U32();
  // One test serves the whole 102-byte header. It comes before the limits, because failed reads
  // leave zeros that would pass them.
  if (r.Failed()) return refuse("header past the area");
  if (config->outputSize > kEcatImageLimit || config->inputSize > kEcatImageLimit) {
    return refuse("image larger than " + std::to_string(kEcatImageLimit) + " bytes");
  }
  if (config->slaveCapacity > kEcatMaxSlaves) return refuse("slave capacity too large");
  if (slaveCount > config->slaveCapacity) return refuse("more slave blocks than the capacity");
  if (config->mailboxStateBits > kEcatMaxMailboxStateBits) {
    return refuse("mailbox-state area longer than one datagram");
  }

  const uint8_t* initBlock = r.Here();
  if (!r.Take(initLength)) return refuse("master init commands past the area");
  if (!ReadInitCommands(initBlock, initLength, initCount, config->initCommands)) {
    return refuse("master init commands past their block");
  }
  config->referenceClockWord = r.U32();
  config->clockMode = r.U32();
  config->clockRounds = r.U32();
  config->clockWord = r.U32();
  if (r.Failed()) return refuse("clock words past the area");

  std::string reason;
  config->slaves.resize(slaveCount);
  for (uint32_t i = 0; i < slaveCount; ++i) {
    if (!ReadSlave(r, config->slaves[i], reason)) {
      return refuse(reason.empty() ? "slave block " + std::to_string(i + 1) + " past the area"
                                   : reason);
    }
    // A later flag replaces an earlier one: with indexes 2 and 5 flagged the result is 5, and with
    // none it stays -1.
    if (config->slaves[i].referenceClock) config->referenceClock = static_cast<int>(i);
  }

  const uint32_t frameCount = r.U32();
  if (r.Failed()) return refuse("cyclic frame count past the area");
  if (frameCount > kEcatMaxCyclicFrames) return refuse("more than 10 cyclic frames");
  uint32_t commands = 0;
  config->frames.resize(frameCount);
  for (EcatCyclicFrameConfig& frame : config->frames) {
    if (!ReadFrame(r, *config, commands, frame, reason)) {
      return refuse(reason.empty() ? "cyclic frame past the area" : reason);
    }
  }
  return config;
}

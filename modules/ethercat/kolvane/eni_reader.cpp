/*
 * Turns an EtherCAT network description in XML into the packed descriptors the master library
 * takes, and hands them to the device. ReadEniDocument drives it in a fixed order: the master
 * first, because slaves and cyclic commands are added to it, then the slaves, the process image
 * and the cyclic frame. Errors travel as ComError. The two command parsers catch it and drop just
 * their own command, while anywhere else it ends the whole read and its code becomes the return
 * value.
 */
#include "modules/ethercat/kolvane/eni_reader.h"

#include <algorithm>
#include <cstring>

#include "modules/ethercat/kolvane/kolvane_messages.h"

namespace kolvane {
namespace {

using namespace ecatmaster;
using com::XmlNode;

// A COM error raised while reading: it ends the command or the read it happens in.
struct ComError {
  std::int32_t code;
};

// A command longer than one frame can carry could never be sent, and its 11-bit length
// would misdescribe the record.
constexpr std::size_t kMaxCommandData = 1486;

// Throws when the path finds nothing, so callers can use the node unchecked.
XmlNode Required(XmlNode node, std::string_view path) {
  XmlNode found = node.SelectSingle(path);
  if (found.IsNull()) throw ComError{kMissingElement};
  return found;
}

std::int32_t I4(XmlNode node, std::string_view path) {
  const std::optional<std::int32_t> v = com::TextToI4(Required(node, path).Text());
  if (!v) throw ComError{kDispTypeMismatch};
  return *v;
}

// Only a missing element gives nullopt. One that is present but is not a number still throws, so a
// caller's value_or default never hides malformed text.
std::optional<std::int32_t> OptionalI4(XmlNode node, std::string_view path) {
  if (node.SelectSingle(path).IsNull()) return std::nullopt;
  return I4(node, path);
}

std::uint8_t UI1(XmlNode node, std::string_view path) {
  const std::optional<std::uint8_t> v = com::TextToUI1(Required(node, path).Text());
  if (!v) throw ComError{kDispTypeMismatch};
  return *v;
}

// A missing element reads as 0, while unreadable text throws as in UI1.
std::uint8_t OptionalUI1(XmlNode node, std::string_view path) {
  return node.SelectSingle(path).IsNull() ? 0 : UI1(node, path);
}

std::uint16_t OptionalUI2(XmlNode node, std::string_view path) {
  if (node.SelectSingle(path).IsNull()) return 0;
  const std::optional<std::uint16_t> v = com::TextToUI2(node.SelectSingle(path).Text());
  if (!v) throw ComError{kDispTypeMismatch};
  return *v;
}

// Keeps the low 16 bits, so a negative number becomes its two's complement: -1 gives 0xFFFF and -2
// gives 0xFFFE.
std::uint16_t Word(std::int32_t v) { return static_cast<std::uint16_t>(v); }

// Collects the Transition elements into a bit set where each name's bit is its index in kNames: PS
// is 1 << 1 = 2 and OI is 1 << 8 = 256. IP is the exception, because init commands and mailbox
// commands use different bits for it, so the caller supplies that one. Unknown names add nothing,
// so the order of kNames must not change.
std::uint16_t TransitionBits(XmlNode element, std::uint16_t ipBit) {
  static constexpr const char* kNames[] = {"IP", "PS", "PI", "SP", "SO", "SI", "OS", "OP", "OI"};
  std::uint16_t bits = 0;
  for (const XmlNode& t : element.SelectList("Transition")) {
    const std::string text = t.Text();
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (text == kNames[i]) bits |= i == 0 ? ipBit : static_cast<std::uint16_t>(1u << i);
    }
  }
  return bits;
}

// Records packed back to back, with their number. Both end up in 16-bit descriptor fields.
struct Block {
  Bytes bytes;
  std::uint32_t count = 0;
  // The block's sizes are 16-bit fields: a command that would pass them is left out.
  void Append(const Bytes& record, std::size_t limit = 0xFFFF) {
    // Only the record that does not fit is dropped; a shorter one after it may still be added.
    if (bytes.size() + record.size() > limit || count == 0xFFFF) return;
    bytes.insert(bytes.end(), record.begin(), record.end());
    ++count;
  }
};

// Appends the commands in document order. A command the parser rejects is skipped and the rest are
// still read.
template <class Parse>
void ReadCommands(XmlNode node, std::string_view path, Block& block, Parse parse) {
  for (const XmlNode& element : node.SelectList(path)) {
    if (std::optional<Bytes> record = parse(element)) block.Append(*record);
  }
}

// Sets the MAC address, creates the switch if the document has an EoE element, then creates the
// master from a descriptor followed by its init commands. On return master is not null, because
// each failure throws.
void ReadMaster(XmlNode root, CEcDevice& device, IEcMailboxClient* client,
                const std::uint8_t mac[6], std::size_t slaveElements, IEcMaster*& master) {
  const XmlNode element = root.SelectSingle("Config/Master");
  if (element.IsNull()) throw ComError{com::ToInt(com::E_FAIL)};
  // The source address in the document only has to be six bytes long. The address actually set is
  // the caller's mac.
  if (DecodeHex(Required(element, "Info/Source").Text()).size() != 6) {
    throw ComError{com::ToInt(com::E_FAIL)};
  }
  TETHERNET_ADDRESS address{};
  std::memcpy(address.b, mac, 6);
  device.SetMacAddress(address);
  if (const XmlNode eoe = element.SelectSingle("EoE"); !eoe.IsNull()) {
    TEthernetCreateSwitch sw{};
    sw.maxFrames = static_cast<std::uint32_t>(I4(eoe, "MaxFrames"));
    sw.maxMacs = static_cast<std::uint32_t>(I4(eoe, "MaxMACs"));
    sw.maxPorts = static_cast<std::uint32_t>(I4(eoe, "MaxPorts"));
    device.CreateSwitch(&sw);
  }
  Block commands;
  ReadCommands(element, "InitCmds/InitCmd", commands, ParseInitCmd);
  TEcMasterDesc desc{};
  std::memset(desc.destination, 0xFF, 6);
  // A document without slaves still declares one.
  desc.slaveCount = static_cast<std::uint16_t>(slaveElements == 0 ? 1 : slaveElements);
  if (const XmlNode states = element.SelectSingle("MailboxStates"); !states.IsNull()) {
    desc.mailboxStateStart = static_cast<std::uint32_t>(I4(states, "StartAddr"));
    desc.mailboxStateCount = Word(I4(states, "Count"));
  }
  desc.initCmdCount = static_cast<std::uint16_t>(commands.count);
  desc.initCmdSize = static_cast<std::uint16_t>(commands.bytes.size());
  // The library takes one contiguous buffer, the descriptor first and the commands right behind
  // it.
  Bytes buffer(sizeof desc + commands.bytes.size(), 0);
  WriteRecord(buffer.data(), desc);
  std::copy(commands.bytes.begin(), commands.bytes.end(), buffer.begin() + sizeof desc);
  master = device.CreateMaster(reinterpret_cast<const TEcMasterDesc*>(buffer.data()), buffer.size(),
                               client, false);
  if (!master) throw ComError{com::ToInt(com::E_FAIL)};
}

// False when the slave is skipped (no physical address).
bool ReadSlave(XmlNode element, IEcMaster& master, std::uint16_t autoIncAddr) {
  // A missing address skips the slave, but one that is not a number throws and ends the read.
  const std::optional<std::int32_t> physAddr = OptionalI4(element, "Info/PhysAddr");
  if (!physAddr) return false;
  Block commands, coe, soe, aoe;
  ReadCommands(element, "InitCmds/InitCmd", commands, ParseInitCmd);
  const auto mailboxParser = [](std::uint16_t protocol) {
    return [protocol](XmlNode e) { return ParseMailboxCmd(e, protocol); };
  };
  ReadCommands(element, "Mailbox/AoE/InitCmds/InitCmd", aoe, mailboxParser(kProtocolAoE));
  ReadCommands(element, "Mailbox/CoE/InitCmds/InitCmd", coe, mailboxParser(kProtocolCoE));
  ReadCommands(element, "Mailbox/SoE/InitCmds/InitCmd", soe, mailboxParser(kProtocolSoE));
  Block mailbox;
  // The library gets one mailbox list per slave, joined here as CoE, SoE, AoE, whatever order the
  // document has them in.
  for (const Block* b : {&coe, &soe, &aoe}) {
    mailbox.bytes.insert(mailbox.bytes.end(), b->bytes.begin(), b->bytes.end());
    mailbox.count += b->count;
  }
  // Each block fits 16 bits by itself but the sum may not: 40000 and 30000 bytes make 70000. Such
  // a slave is left out rather than described with cut sizes.
  if (mailbox.bytes.size() > 0xFFFF || mailbox.count > 0xFFFF) return false;

  TEcSlaveDesc desc{};
  desc.autoIncAddr = autoIncAddr;
  desc.physAddr = Word(*physAddr);
  desc.type = 1;
  const std::string name = Required(element, "Info/Name").Text();
  // Longer names are cut to 31 bytes. The descriptor was zeroed, so a shorter name is followed by
  // zeros.
  std::memcpy(desc.name, name.data(), std::min<std::size_t>(name.size(), 31));
  if (const XmlNode mbx = element.SelectSingle("Mailbox"); !mbx.IsNull()) {
    // A Mailbox element, even an empty one, makes the slave type 2.
    desc.type = 2;
    desc.sendStart = Word(OptionalI4(mbx, "Send/Start").value_or(0));
    desc.sendLength = Word(OptionalI4(mbx, "Send/Length").value_or(0));
    desc.recvStart = Word(OptionalI4(mbx, "Recv/Start").value_or(0));
    desc.recvLength = Word(OptionalI4(mbx, "Recv/Length").value_or(0));
    // The flag records that the element was there, so a poll time of 0 differs from none at all.
    // The status bit address below works the same way.
    if (const std::optional<std::int32_t> poll = OptionalI4(mbx, "Recv/PollTime")) {
      desc.pollTime = Word(*poll);
      desc.flags |= kSlavePollTime;
    }
    if (const std::optional<std::int32_t> bit = OptionalI4(mbx, "Recv/StatusBitAddr")) {
      desc.statusBitAddr = Word(*bit);
      desc.flags |= kSlaveStatusBit;
    }
    // Protocols are split over two fields: AoE and EoE are slave flags, the other three are
    // protocol bits.
    for (const XmlNode& p : mbx.SelectList("Protocol")) {
      const std::string text = p.Text();
      if (text == "AoE") desc.flags |= kSlaveAoE;
      if (text == "EoE") desc.flags |= kSlaveEoE;
      if (text == "CoE") desc.protocols |= kProtocolBitsCoE;
      if (text == "FoE") desc.protocols |= kProtocolBitFoE;
      if (text == "SoE") desc.protocols |= kProtocolBitSoE;
    }
  }
  desc.initCmdCount = static_cast<std::uint16_t>(commands.count);
  desc.initCmdSize = static_cast<std::uint16_t>(commands.bytes.size());
  desc.mailboxCmdCount = static_cast<std::uint16_t>(mailbox.count);
  desc.mailboxCmdSize = static_cast<std::uint16_t>(mailbox.bytes.size());
  // Layout is descriptor, init commands, mailbox commands. The counts and sizes set above are what
  // let the library find the borders.
  Bytes buffer(sizeof desc, 0);
  WriteRecord(buffer.data(), desc);
  buffer.insert(buffer.end(), commands.bytes.begin(), commands.bytes.end());
  buffer.insert(buffer.end(), mailbox.bytes.begin(), mailbox.bytes.end());
  return master.AddSlave(buffer.data(), buffer.size()) != 0;
}

// Gives at least 2 bytes: a missing image or a ByteSize of 0, 1 or less than zero all yield 2, and
// 40 stays 40.
std::uint32_t ImageSize(XmlNode root, std::string_view path) {
  const XmlNode image = root.SelectSingle(path);
  const std::int32_t size = image.IsNull() ? 0 : OptionalI4(image, "ByteSize").value_or(0);
  return static_cast<std::uint32_t>(std::max<std::int32_t>(size, 2));
}

// Gathers the Cmd elements under Frame into a single descriptor and one AddCyclicFrame call.
// Unlike an init command, a malformed command here is not skipped: its ComError ends the whole
// read.
void ReadCyclic(XmlNode cyclic, IEcMaster& master) {
  static constexpr const char* kStates[] = {"INIT", "PREOP", "SAFEOP", "OP"};
  const std::vector<XmlNode> commands = cyclic.SelectList("Frame/Cmd");
  // One slot more than there are commands, because slot 0 holds the header. The header is written
  // last, when its count and byte total are known.
  Bytes buffer((commands.size() + 1) * sizeof(TEcCyclicCmdDesc), 0);
  TEcCyclicFrameHeader header{};
  std::memset(header.destination, 0xFF, 6);
  header.fourteen = 14;
  std::size_t last = 0;
  const std::uint32_t start = master.MailboxStateStart();
  // The bit count is rounded up to whole bytes: 10 bits take (10 + 7) / 8 = 2 bytes, so the range
  // is start and start + 1.
  const std::uint32_t end = start + (std::uint32_t{master.MailboxStateBits()} + 7) / 8;
  for (const XmlNode& element : commands) {
    TEcCyclicCmdDesc c{};
    c.cmd = UI1(element, "Cmd");
    // Commands 10 to 12 take a single 32-bit address. The others pack Adp into the low word and
    // Ado into the high word: Adp 0x03E9 with Ado 0x0130 gives 0x013003E9.
    if (c.cmd >= 10 && c.cmd <= 12) {
      c.addr = static_cast<std::uint32_t>(I4(element, "Addr"));
    } else {
      c.addr = Word(I4(element, "Adp")) | std::uint32_t{Word(I4(element, "Ado"))} << 16;
    }
    const auto n = static_cast<std::uint16_t>(OptionalI4(element, "DataLength").value_or(0) &
                                              kInitCmdLengthMask);
    // Each command is marked as having a successor, since it is not yet known which of the later
    // ones will be kept. The mark is taken off the last one after the loop.
    c.length = static_cast<std::uint16_t>(n | kMoreCommands);
    // The datagram is 12 bytes longer than its data, so 4 data bytes count as 16 here and in the
    // header's total.
    c.datagramBytes = static_cast<std::uint16_t>(n + 12);
    for (const XmlNode& s : element.SelectList("State")) {
      const std::string text = s.Text();
      for (std::size_t i = 0; i < std::size(kStates); ++i) {
        if (text == kStates[i]) c.states |= static_cast<std::uint8_t>(1u << i);
      }
    }
    c.cnt = Word(OptionalI4(element, "Cnt").value_or(0));
    if (const std::optional<std::int32_t> in = OptionalI4(element, "InputOffs")) {
      c.inputOffs = Word(*in);
      c.inputBytes = c.datagramBytes;
      c.flags |= kCyclicInputs;
    }
    if (const std::optional<std::int32_t> out = OptionalI4(element, "OutputOffs")) {
      c.outputOffs = Word(*out);
      c.outputBytes = c.datagramBytes;
      // An output offset on a command other than these four is stored but does not set the output
      // flag.
      const bool writes = c.cmd == 5 || c.cmd == 8 || c.cmd == 11 || c.cmd == 12;
      if (writes) c.flags |= kCyclicOutputs;
    }
    // Marks a command 10 whose address falls in the mailbox state range the master was created
    // with.
    if (c.cmd == 10 && c.addr >= start && c.addr < end) c.flags |= kCyclicMailboxState;
    // Commands that carry neither inputs nor outputs are dropped, and the mailbox state flag alone
    // does not keep one. This comes before the counters, so kept commands stay packed without
    // gaps.
    if (!(c.flags & (kCyclicInputs | kCyclicOutputs))) continue;
    ++header.count;
    header.datagramBytes = static_cast<std::uint16_t>(header.datagramBytes + c.datagramBytes);
    // The count was raised just before, so the first kept command goes to slot 1 and leaves slot 0
    // to the header.
    last = header.count * sizeof(TEcCyclicCmdDesc);
    WriteRecord(buffer.data() + last, c);
  }
  // Without a kept command there is no last one to correct and no frame to add.
  if (header.count == 0) return;
  auto lastCommand = ReadRecord<TEcCyclicCmdDesc>(buffer.data() + last);
  lastCommand.length = static_cast<std::uint16_t>(lastCommand.length & ~kMoreCommands);
  WriteRecord(buffer.data() + last, lastCommand);
  WriteRecord(buffer.data(), header);
  // The size covers slots of dropped commands too. They stay zero at the end, and the header's
  // count says how many are in use.
  master.AddCyclicFrame(buffer.data(), buffer.size());
}

}  // namespace

// Two digits make a byte, upper or lower case. One character that is not a hex digit, a space
// included, empties the whole result, and an odd last digit is ignored: "12a" gives just 0x12.
Bytes DecodeHex(std::string_view text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  for (char c : text) {
    if (digit(c) < 0) return {};
  }
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return bytes;
}

// Builds one init command record: header, data, validate data, mask, comment, closing zero byte.
// Gives nullopt when a required element is missing, a number is unreadable or the sizes do not
// agree, and ReadCommands then leaves the command out.
std::optional<Bytes> ParseInitCmd(XmlNode element) {
  try {
    const XmlNode commentNode = element.SelectSingle("Comment");
    std::string comment = commentNode.IsNull() ? std::string() : commentNode.Text();
    // The comment's length is stored in 16 bits.
    if (comment.size() > 0xFFFF) comment.resize(0xFFFF);
    Bytes data;
    if (const XmlNode d = element.SelectSingle("Data"); !d.IsNull()) {
      data = DecodeHex(d.Text());
    } else {
      // Without Data the command carries DataLength zero bytes. The range is checked before
      // allocating, so a negative or huge number never reaches assign.
      const std::int32_t n = I4(element, "DataLength");
      if (n < 0 || static_cast<std::size_t>(n) > kMaxCommandData) return std::nullopt;
      data.assign(static_cast<std::size_t>(n), 0);
    }
    if (data.size() > kMaxCommandData) return std::nullopt;
    TEcInitCmdDesc h{};
    Bytes validate, mask;
    if (const XmlNode v = element.SelectSingle("Validate"); !v.IsNull()) {
      validate = DecodeHex(Required(v, "Data").Text());
      // The header has one length for data, validate data and mask, so all three must be equally
      // long or the parts behind them could not be located.
      if (validate.size() != data.size()) return std::nullopt;
      h.flags |= kValidateData;
      if (const XmlNode m = v.SelectSingle("DataMask"); !m.IsNull()) {
        mask = DecodeHex(m.Text());
        if (mask.size() != data.size()) return std::nullopt;
        h.flags |= kValidateMask;
      }
      h.timeout = Word(OptionalI4(v, "Timeout").value_or(0));
    }
    h.transitions = TransitionBits(element, kTransitionIP);
    // Shares the field with the transition bits, so it is added after they are set.
    if (OptionalI4(element, "BeforeSlave").value_or(0) == 1) h.transitions |= kBeforeSlave;
    if (const XmlNode r = element.SelectSingle("Requires"); !r.IsNull()) {
      const std::string text = r.Text();
      if (text == "cycle") h.flags |= kRequiresCycle;
      if (text == "frame") h.flags |= kRequiresFrame;
    }
    h.cmd = UI1(element, "Cmd");
    if (h.cmd >= 10 && h.cmd <= 12) {
      h.addr = static_cast<std::uint32_t>(I4(element, "Addr"));
    } else {
      h.addr = Word(I4(element, "Adp")) | std::uint32_t{Word(I4(element, "Ado"))} << 16;
    }
    // A missing Cnt means 0xFFFF here, whereas cyclic commands default to 0.
    h.cnt = Word(OptionalI4(element, "Cnt").value_or(0xFFFF));
    h.retries = Word(I4(element, "Retries"));
    h.length = static_cast<std::uint16_t>(data.size() & kInitCmdLengthMask);
    h.commentLength = static_cast<std::uint16_t>(comment.size());
    Bytes record(sizeof h, 0);
    WriteRecord(record.data(), h);
    record.insert(record.end(), data.begin(), data.end());
    record.insert(record.end(), validate.begin(), validate.end());
    record.insert(record.end(), mask.begin(), mask.end());
    record.insert(record.end(), comment.begin(), comment.end());
    // The closing zero is not counted in commentLength, but it is part of the record and so of the
    // block's size.
    record.push_back(0);
    return record;
  } catch (const ComError&) {
    return std::nullopt;
  }
}

// Builds one mailbox command record: header, a protocol part for CoE or SoE, data, closing zero
// byte. For AoE the data follows the header directly. Nearly every element may be absent and then
// counts as zero, so nullopt comes from unreadable numbers or data that is too long.
std::optional<Bytes> ParseMailboxCmd(XmlNode element, std::uint16_t protocol) {
  try {
    const XmlNode d = element.SelectSingle("Data");
    const Bytes data = d.IsNull() ? Bytes{} : DecodeHex(d.Text());
    if (data.size() > kMaxCommandData) return std::nullopt;
    TEcMailboxCmdDesc h{};
    h.transitions = TransitionBits(element, kMailboxTransitionIP);
    h.protocol = protocol;
    h.timeout = Word(OptionalI4(element, "Timeout").value_or(0));
    Bytes part;
    if (protocol == kProtocolCoE) {
      TEcCoePart coe{};
      coe.index = Word(OptionalI4(element, "Index").value_or(0));
      coe.subIndex = OptionalUI1(element, "SubIndex");
      // The command specifier sits in the top three bits, so Ccs 1 becomes 0x20 and Ccs 2 becomes
      // 0x40. The low bits stay free for the complete access flag.
      coe.ccs = static_cast<std::uint8_t>((OptionalUI1(element, "Ccs") & 7) << 5);
      const XmlNode access = element.SelectSingle("CompleteAccess");
      if (!access.IsNull() && access.Text() == "1") coe.ccs |= kCoeCompleteAccess;
      // Counts the data alone, while the header's length below also includes the protocol part.
      coe.length = static_cast<std::uint32_t>(data.size());
      part.resize(sizeof coe);
      WriteRecord(part.data(), coe);
    } else if (protocol == kProtocolSoE) {
      TEcSoePart soe{};
      // The low three bits hold the op code and the top three the drive number: OpCode 3 with
      // DriveNo 1 gives 0x23.
      soe.opDrive = static_cast<std::uint8_t>((OptionalUI1(element, "OpCode") & 7) |
                                              (OptionalUI1(element, "DriveNo") & 7) << 5);
      soe.elements = kSoeValueElement;
      soe.idn = OptionalUI2(element, "IDN");
      part.resize(sizeof soe);
      WriteRecord(part.data(), soe);
    }
    part.insert(part.end(), data.begin(), data.end());
    // Taken before the closing zero is added, so that byte is not counted.
    h.length = static_cast<std::uint32_t>(part.size());
    Bytes record(sizeof h, 0);
    WriteRecord(record.data(), h);
    record.insert(record.end(), part.begin(), part.end());
    record.push_back(0);
    return record;
  } catch (const ComError&) {
    return std::nullopt;
  }
}

// Returns 0 on success, otherwise the code of the first error that ended the read. Calls already
// made on the device are not undone then.
int ReadEniDocument(const com::XmlDocument& document, CEcDevice& device, IEcMailboxClient* client,
                    const std::uint8_t mac[6]) {
  const XmlNode root = document.DocumentElement();
  if (root.IsNull()) return com::ToInt(com::E_FAIL);
  try {
    const std::vector<XmlNode> slaves = root.SelectList("Config/Slave");
    IEcMaster* master = nullptr;
    ReadMaster(root, device, client, mac, slaves.size(), master);
    std::uint16_t autoIncAddr = 0;
    for (const XmlNode& slave : slaves) {
      // The address counts down from 0 and wraps in 16 bits: 0, 0xFFFF, 0xFFFE. It moves on only
      // when the master took the slave, so a skipped one uses up no address.
      if (ReadSlave(slave, *master, autoIncAddr)) --autoIncAddr;
    }
    const std::uint32_t inputs = ImageSize(root, "Config/ProcessImage/Inputs");
    const std::uint32_t outputs = ImageSize(root, "Config/ProcessImage/Outputs");
    // Outputs come first in this call; both are 32-bit numbers, so swapping them would still
    // compile.
    device.CreateImage(outputs, inputs);
    if (const XmlNode cyclic = root.SelectSingle("Config/Cyclic"); !cyclic.IsNull()) {
      ReadCyclic(cyclic, *master);
    }
    return 0;
  } catch (const ComError& error) {
    ShowMessage("Kolvane", "Com Error");
    return error.code;
  }
}

}  // namespace kolvane

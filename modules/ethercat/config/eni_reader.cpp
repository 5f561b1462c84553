/*
 * Turns an EtherCAT network description in XML into one EcDeviceConf, or fails with a reason text.
 * LoadEniConf and LoadEniText parse the document and pass it to LoadDocument, which builds the
 * master, then the slaves in document order, the process images and at last the cyclic frame.
 * Values are read through Fields, which keeps the first error, so a caller can read a whole
 * element and test once at its end. Init commands become byte records joined into blocks; an
 * element that makes no record is left out, while a bad master, slave or cyclic value ends the
 * load.
 */
#include "modules/ethercat/config/eni_reader.h"

#include <algorithm>

namespace ethercat {
namespace {

using com::XmlNode;
using Bytes = std::vector<std::uint8_t>;

// Reads the values under one element; the first value that is missing where it is required,
// or that does not convert, marks the read failed and names it.
class Fields {
 public:
  explicit Fields(XmlNode node) : node_(node) {}

  // The path may carry a predicate, so Protocol[.='FoE'] asks for an element with that very text.
  bool Has(std::string_view path) const { return !node_.SelectSingle(path).IsNull(); }
  std::string Text(std::string_view path) const { return node_.SelectSingle(path).Text(); }
  // The text, when the element is there.
  std::optional<std::string> Optional(std::string_view path) const {
    const XmlNode node = node_.SelectSingle(path);
    if (node.IsNull()) return std::nullopt;
    return node.Text();
  }
  // The number, when the element is there (one that does not convert fails the read).
  std::optional<std::int32_t> OptionalNumber(std::string_view path) {
    const XmlNode node = node_.SelectSingle(path);
    if (node.IsNull()) return std::nullopt;
    if (const std::optional<std::int32_t> value = com::TextToI4(node.Text())) return value;
    // The caller gets nullopt here just as for an absent element, and only Failed() tells the two
    // apart; ReadSlaveConf relies on that for PhysAddr.
    Fail(path, "is not a number");
    return std::nullopt;
  }

  // Without a fallback the element is required. The fallback covers an absent element only: text
  // that does not convert fails the read in either case, and the 0 then returned is a filler that
  // must not be used before Failed() is checked.
  std::int32_t Number(std::string_view path, std::optional<std::int32_t> fallback = {}) {
    const XmlNode node = node_.SelectSingle(path);
    if (node.IsNull()) return Missing(path, fallback);
    if (const std::optional<std::int32_t> value = com::TextToI4(node.Text())) return *value;
    return Fail(path, "is not a number");
  }
  // Keeps the low 16 bits of a signed number and does not fail on a larger one: -1 becomes 0xFFFF
  // and 65537 becomes 1.
  std::uint16_t Word(std::string_view path, std::optional<std::int32_t> fallback = {}) {
    return static_cast<std::uint16_t>(Number(path, fallback));
  }
  std::uint8_t Byte(std::string_view path, std::optional<std::uint8_t> fallback = {}) {
    const XmlNode node = node_.SelectSingle(path);
    if (node.IsNull()) return static_cast<std::uint8_t>(Missing(path, fallback));
    if (const std::optional<std::uint8_t> value = com::TextToUI1(node.Text())) return *value;
    return static_cast<std::uint8_t>(Fail(path, "is not a byte"));
  }
  // The fallback is mandatory here, so an absent element is never an error.
  std::uint16_t UnsignedWord(std::string_view path, std::uint16_t fallback) {
    const XmlNode node = node_.SelectSingle(path);
    if (node.IsNull()) return fallback;
    if (const std::optional<std::uint16_t> value = com::TextToUI2(node.Text())) return *value;
    return static_cast<std::uint16_t>(Fail(path, "is not a 16-bit number"));
  }

  // Bit set of the texts of a list compared with the names, each name the next bit.
  template <std::size_t N>
  std::uint16_t Bits(std::string_view path, const char* const (&names)[N],
                     const std::uint16_t (&bits)[N]) const {
    // A text that matches no name is ignored and a repeated one changes nothing. With the
    // transition tables, the two elements IP and PS give 0x0001 | 0x0002 = 0x0003.
    std::uint16_t set = 0;
    for (const XmlNode& node : node_.SelectList(path)) {
      const std::string text = node.Text();
      for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) set |= bits[i];
      }
    }
    return set;
  }

  // Later errors are dropped, so the message names the first value that went wrong. An empty why
  // means that path is already a full message, as when a child reader's error is passed up. The 0
  // lets the number readers return the call's result directly.
  int Fail(std::string_view path, std::string_view why) {
    if (error_.empty())
      error_ = why.empty() ? std::string(path) : std::string(path) + " " + std::string(why);
    return 0;
  }
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  // A template because Byte passes an 8-bit fallback and Number a 32-bit one.
  template <class T>
  std::int32_t Missing(std::string_view path, std::optional<T> fallback) {
    if (fallback) return *fallback;
    return Fail(path, "is missing");
  }

  XmlNode node_;
  std::string error_;
};

// Name and bit are paired by index, so both tables must change together; Bits takes one N for the
// two and does not compile when their lengths differ.
constexpr const char* kTransitionNames[] = {"IP", "PS", "PI", "SP", "SO", "SI", "OS", "OP", "OI"};
constexpr std::uint16_t kTransitionBits[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010,
                                             0x0020, 0x0040, 0x0080, 0x0100};
constexpr const char* kStateNames[] = {"INIT", "PREOP", "SAFEOP", "OP"};
constexpr std::uint16_t kStateBits[] = {1, 2, 4, 8};

// The -1 for any other character has to be tested before the value is shifted into a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Starts a record: the resize cuts it to the header, so this has to come before data is appended.
// The header is copied as it lies in memory, which makes the struct's layout the record's layout.
template <class Header>
void Put(Bytes& record, const Header& header) {
  record.resize(sizeof header);
  std::memcpy(record.data(), &header, sizeof header);
}

// The data of a command: hex bytes, where any other character makes it empty.
Bytes CommandData(const std::string& text) { return ParseHexBytes(text).value_or(Bytes{}); }

// Builds one mailbox record: header, data, one zero byte. CoE and SoE share the header and differ
// in how they fill the index, subindex and service fields. Data that is absent or not hexadecimal
// gives a record with no data, but a number that does not convert gives no record.
std::optional<Bytes> ReadMailboxInitCmd(XmlNode element, std::uint16_t type) {
  Fields f(element);
  const std::optional<std::string> text = f.Optional("Data");
  const Bytes data = text ? CommandData(*text) : Bytes{};
  EcMailboxInitCmdHeader header{};
  header.transitions = f.Bits("Transition", kTransitionNames, kTransitionBits);
  header.timeout = f.Word("Timeout", 0);
  if (type == kMailboxCoE) {
    header.indexIdn = f.Word("Index", 0);
    header.subIndex = f.Byte("SubIndex", 0);
    // The three low bits of Ccs move to the top of the byte: 1 becomes 0x20.
    header.service = static_cast<std::uint8_t>((f.Byte("Ccs", 0) & 7) << 5);
  } else {
    // The operation code takes bits 0-2 and the drive number bits 5-7: OpCode 3 with DriveNo 1
    // gives 0x23.
    header.service =
        static_cast<std::uint8_t>((f.Byte("OpCode", 0) & 7) | ((f.Byte("DriveNo", 0) & 7) << 5));
    // Byte 33 holds the element flags (0), bytes 34-35 the IDN.
    const std::uint16_t idn = f.UnsignedWord("IDN", 0);
    // The IDN is spread over two fields so that its bytes follow the flags byte in little-endian
    // order: 0x1234 gives indexIdn 0x3400, whose low byte is the zero flags, and subIndex 0x12.
    header.indexIdn = static_cast<std::uint16_t>((idn & 0xFF) << 8);
    header.subIndex = static_cast<std::uint8_t>(idn >> 8);
  }
  if (f.Failed()) return std::nullopt;
  header.mailboxType = type;
  // Both lengths count the data alone; the zero byte appended at the end is in neither.
  header.lengthPlus8 = static_cast<std::uint32_t>(data.size() + 8);
  header.dataLength = static_cast<std::uint32_t>(data.size());
  Bytes record;
  Put(record, header);
  record.insert(record.end(), data.begin(), data.end());
  record.push_back(0);
  return record;
}

// Records lie back to back with no separator, so count has to match what is in bytes. Code that
// joins two blocks by hand must add up both.
struct Block {
  Bytes bytes;
  std::uint32_t count = 0;
  void Append(const Bytes& record) {
    bytes.insert(bytes.end(), record.begin(), record.end());
    ++count;
  }
};

Block ReadInitCmds(XmlNode node, std::string_view path, std::optional<Bytes> (*read)(XmlNode)) {
  Block block;
  for (const XmlNode& element : node.SelectList(path)) {
    // A rejected element adds neither bytes nor count and reports no error, so the load goes on
    // without that command.
    if (std::optional<Bytes> record = read(element)) block.Append(*record);
  }
  return block;
}

// Exactly six bytes written as twelve hexadecimal digits.
bool ReadMac(const std::string& text, std::uint8_t (&mac)[6]) {
  // The length is tested first because ParseHexBytes ignores a final odd digit: thirteen digits
  // would also come back as six bytes.
  if (text.size() != 12) return false;
  const std::optional<Bytes> bytes = ParseHexBytes(text);
  if (!bytes || bytes->size() != 6) return false;
  std::copy(bytes->begin(), bytes->end(), mac);
  return true;
}

EcMasterConf* ReadMasterConf(EcDeviceConf* device, XmlNode element, std::uint32_t slaveCapacity,
                             std::string& error) {
  Fields f(element);
  const std::optional<std::string> source = f.Optional("Info/Source");
  // The address goes straight into the device, before a master exists.
  if (!source || !ReadMac(*source, device->mac)) {
    error = "Config/Master/Info/Source is not an Ethernet address of twelve hexadecimal digits";
    return nullptr;
  }
  const Block commands = ReadInitCmds(element, "InitCmds/InitCmd", ReadInitCmdConf);
  EcMasterValues values;
  // The element is optional, but once it is there both StartAddr and Count are required.
  if (const XmlNode states = element.SelectSingle("MailboxStates"); !states.IsNull()) {
    Fields s(states);
    values.mailboxStateAddress = static_cast<std::uint32_t>(s.Number("StartAddr"));
    values.mailboxStateSize = s.Word("Count");
    if (s.Failed()) {
      error = "Config/Master/MailboxStates/" + s.Error();
      return nullptr;
    }
  }
  // The capacity is the number of slave elements, and at least 1 for a description without slaves.
  values.slaveCapacity = std::max<std::uint32_t>(slaveCapacity, 1);
  // The values point into the local block, so they are good only until this function returns.
  values.initCmdBlock = commands.bytes.data();
  values.initCmdCount = commands.count;
  values.initCmdBlockSize = static_cast<std::uint32_t>(commands.bytes.size());
  EcMasterConf* master = CreateMasterConf(device, values);
  if (!master) error = "the master could not be built";
  return master;
}

// A null slave with failed false means that this slave is skipped and the load goes on.
struct SlaveRead {
  EcSlaveConf* slave = nullptr;
  bool failed = false;  // the whole load fails
};

SlaveRead ReadSlaveConf(EcMasterConf* master, XmlNode element, std::uint16_t autoIncAddress,
                        bool& referenceClock, std::string& error) {
  Fields f(element);
  const std::optional<std::int32_t> physAddr = f.OptionalNumber("Info/PhysAddr");
  // A slave without PhysAddr is skipped. One whose PhysAddr is not a number passes this line,
  // because f has then failed, and ends the load at the common check below.
  if (!physAddr && !f.Failed()) return {};
  EcSlaveValues values;
  values.stationAddress = static_cast<std::uint16_t>(physAddr.value_or(0));
  values.autoIncAddress = autoIncAddress;
  const Block commands = ReadInitCmds(element, "InitCmds/InitCmd", ReadInitCmdConf);
  Block mailboxCommands = ReadInitCmds(element, "Mailbox/CoE/InitCmds/InitCmd", ReadCoEInitCmdConf);
  const Block soe = ReadInitCmds(element, "Mailbox/SoE/InitCmds/InitCmd", ReadSoEInitCmdConf);
  // CoE commands come first, then SoE, in one block with one total count.
  mailboxCommands.bytes.insert(mailboxCommands.bytes.end(), soe.bytes.begin(), soe.bytes.end());
  mailboxCommands.count += soe.count;

  if (const XmlNode port = element.SelectSingle("PreviousPort[@Selected='1']"); !port.IsNull()) {
    Fields p(port);
    const std::string name = p.Text("Port");
    // Any other text, A among them, gives port 0.
    values.previousPort = name == "B" ? 1 : name == "C" ? 2 : name == "D" ? 3 : 0;
    values.previousPortAddress = p.Word("PhysAddr", 0);
    // A child reader's error is moved into f with its path in front, so the single f.Failed()
    // check below covers the child elements too.
    if (p.Failed()) f.Fail("PreviousPort/" + p.Error(), "");
  }
  if (const XmlNode dc = element.SelectSingle("DC"); !dc.IsNull()) {
    Fields d(dc);
    if (d.Number("ReferenceClock", 0) == 1) values.dcReference = 1;
    if (d.Failed()) f.Fail("DC/" + d.Error(), "");
  }
  const std::optional<std::string> nameText = f.Optional("Info/Name");
  if (!nameText) f.Fail("Info/Name", "is missing");
  const std::string name = nameText.value_or("");
  // Only the pointer is stored, so the local name has to live until CreateSlaveConf has run.
  values.name = name.c_str();

  if (const XmlNode mailbox = element.SelectSingle("Mailbox"); !mailbox.IsNull()) {
    values.kind = kSlaveMailbox;
    Fields m(mailbox);
    values.writeStart = m.Word("Send/Start", 0);
    values.writeLength = m.Word("Send/Length", 0);
    values.readStart = m.Word("Recv/Start", 0);
    values.readLength = m.Word("Recv/Length", 0);
    if (const std::optional<std::int32_t> time = m.OptionalNumber("Recv/PollTime")) {
      // Clamped to 0 through 327675 (5 * 0xFFFF): -5 becomes 0 and 400000 becomes 327675. The
      // clamp comes before the cast, which would turn a negative time into a huge one.
      values.pollTime = static_cast<std::uint32_t>(std::clamp<std::int32_t>(*time, 0, 5 * 0xFFFF));
      values.polled = true;
    }
    if (const std::optional<std::int32_t> bit = m.OptionalNumber("Recv/StatusBitAddr")) {
      values.stateBit = static_cast<std::uint16_t>(*bit);
      values.hasStateBit = true;
    }
    if (m.Has("Protocol[.='CoE']")) values.coe = values.soe = true;
    if (m.Has("Protocol[.='FoE']")) values.foe = true;
    if (m.Has("Protocol[.='SoE']")) values.soe = true;
    if (m.Failed()) f.Fail("Mailbox/" + m.Error(), "");
    values.mailboxInitCmdBlock = mailboxCommands.bytes.data();
    values.mailboxInitCmdCount = static_cast<std::uint16_t>(mailboxCommands.count);
    values.mailboxInitCmdBlockSize = static_cast<std::uint32_t>(mailboxCommands.bytes.size());
  }
  if (f.Failed()) {
    error = "Config/Slave " + f.Error();
    return {nullptr, true};
  }
  // The slave's own block has a 16-bit size and count, while the mailbox block has a 32-bit size,
  // so only its count is tested. That count was already cast above; returning here keeps a cut
  // value from being used.
  if (commands.bytes.size() > 0xFFFF || commands.count > 0xFFFF || mailboxCommands.count > 0xFFFF) {
    error = "Config/Slave " + name + ": its init commands do not fit its 16-bit block";
    return {nullptr, true};
  }
  values.initCmdBlock = commands.bytes.data();
  values.initCmdCount = static_cast<std::uint16_t>(commands.count);
  values.initCmdBlockSize = static_cast<std::uint16_t>(commands.bytes.size());
  EcSlaveConf* slave = CreateSlaveConf(master, values);
  // The flag is raised only for a slave that was really built, so a skipped one does not switch
  // the master's dcMode.
  if (slave && values.dcReference) referenceClock = true;
  return {slave, false};
}

// Gathers the commands of all Frame elements into one list and adds them as a single cyclic frame.
// Returns 0 on success and also when there is nothing to add; any other result comes with a text
// in error.
int ReadCyclicConf(EcMasterConf* master, XmlNode cyclic, std::string& error) {
  std::vector<EcCyclicCmdValues> commands;
  for (const XmlNode& element : cyclic.SelectList("Frame/Cmd")) {
    Fields f(element);
    EcCyclicCmdValues command;
    command.header.index = 1;
    command.header.command = f.Byte("Cmd");
    if (IsLogicalCommand(command.header.command)) {
      command.header.address = static_cast<std::uint32_t>(f.Number("Addr"));
      const std::uint32_t start = master->mailboxStateAddress;
      // Command 10 is a logical read. One whose address lies inside the master's mailbox state
      // area is marked; the end of that area is exclusive.
      if (command.header.command == 10 && command.header.address >= start &&
          command.header.address < start + MailboxStateBytes(master->mailboxStateSize)) {
        command.mailboxState = 1;
      }
    } else {
      // Adp fills the low half and Ado the high half: Adp 0x1001 with Ado 0x0130 gives 0x01301001.
      command.header.address = f.Word("Adp") | (std::uint32_t{f.Word("Ado")} << 16);
    }
    const std::int32_t n = f.Number("DataLength", 0);
    // After an earlier failure this test is skipped, so that the first error is the one reported
    // further down.
    if (!f.Failed() && (n < 0 || static_cast<std::uint32_t>(n) > kCommandDataBytes)) {
      error = "Config/Cyclic/Frame/Cmd/DataLength " + std::to_string(n) + " does not fit one frame";
      return kErrFrameTooLong;
    }
    const auto length = static_cast<std::uint16_t>(n & kLengthMask);
    // Each command is marked as followed by another; the mark on the last one is taken off after
    // the loop.
    command.header.lengthWord = static_cast<std::uint16_t>(length | kMoreDatagrams);
    command.stateMask = f.Bits("State", kStateNames, kStateBits);
    command.workingCounter = f.Word("Cnt", 0);
    if (const std::optional<std::int32_t> offset = f.OptionalNumber("InputOffs")) {
      command.inputOffset = static_cast<std::uint16_t>(*offset);
      command.inputLength = length;
      command.hasInput = 1;
    }
    if (const std::optional<std::int32_t> offset = f.OptionalNumber("OutputOffs")) {
      command.outputOffset = static_cast<std::uint16_t>(*offset);
      command.outputLength = length;
      command.hasOutput = 1;
    }
    if (f.Failed()) {
      error = "Config/Cyclic/Frame/Cmd/" + f.Error();
      return -1;
    }
    // A command with neither input nor output offset is dropped, though its values have been
    // checked by then.
    if (command.hasInput || command.hasOutput) commands.push_back(command);
  }
  if (commands.empty()) return 0;
  if (commands.size() > 0xFFFF) {
    error = "Config/Cyclic holds more commands than one frame can";
    return kErrFrameTooLong;
  }
  // This can only be done now: which command ends the list is not known until those without
  // offsets have been dropped.
  commands.back().header.lengthWord &= static_cast<std::uint16_t>(~kMoreDatagrams);
  EcCyclicFrameValues frame;
  frame.commands = commands.data();
  frame.commandCount = static_cast<std::uint16_t>(commands.size());
  const int result = AddCyclicFrameConf(master, frame);
  if (result != 0 && error.empty()) {
    error = result == kErrFrameTooLong
                ? "the cyclic commands need more than one frame (" +
                      std::to_string(kFrameDatagramBytes) + " bytes of datagrams)"
                : "the cyclic frame could not be added (" + std::to_string(result) + ")";
  }
  return result;
}

// Never gives less than 2 bytes: an absent element, a ByteSize of 0 and a bad one all return 2.
// The bad one is told apart only by error, which the caller has to check.
std::uint32_t ImageSize(XmlNode root, std::string_view path, std::string& error) {
  const XmlNode image = root.SelectSingle(path);
  if (image.IsNull()) return 2;
  Fields f(image);
  const std::int32_t size = f.Number("ByteSize", 0);
  if (f.Failed() || size < 0) {
    if (error.empty()) error = std::string(path) + "/ByteSize is not a size";
    return 2;
  }
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(size), 2);
}

DevicePtr LoadDocument(const com::XmlDocument& document, std::string& error) {
  const XmlNode root = document.DocumentElement();
  if (root.IsNull()) {
    error = "the document has no element";
    return nullptr;
  }
  // From here on each early return lets the deleter free the partly built device.
  DevicePtr device(NewDeviceConf());
  if (!device) {
    error = "out of memory";
    return nullptr;
  }
  // Collected before the master is made, since their number sets its slave capacity. Skipped
  // slaves leave part of that capacity unused.
  const std::vector<XmlNode> slaves = root.SelectList("Config/Slave");
  const XmlNode masterElement = root.SelectSingle("Config/Master");
  if (masterElement.IsNull()) {
    error = "Config/Master is missing";
    return nullptr;
  }
  EcMasterConf* master =
      ReadMasterConf(device.get(), masterElement, static_cast<std::uint32_t>(slaves.size()), error);
  if (!master) return nullptr;
  std::uint16_t autoIncAddress = 0;
  for (const XmlNode& element : slaves) {
    bool referenceClock = false;
    const SlaveRead read = ReadSlaveConf(master, element, autoIncAddress, referenceClock, error);
    if (read.failed) return nullptr;
    if (!read.slave) continue;
    // Position addresses count down from 0 with 16-bit wrap: 0, 0xFFFF, 0xFFFE. Because the step
    // comes after the skip test, a skipped slave takes no position.
    --autoIncAddress;
    if (referenceClock) master->dcMode = 3;
  }
  const std::uint32_t inputs = ImageSize(root, "Config/ProcessImage/Inputs", error);
  const std::uint32_t outputs = ImageSize(root, "Config/ProcessImage/Outputs", error);
  // One check serves both image sizes, as ImageSize reports a bad one through error alone.
  if (!error.empty()) return nullptr;
  if (!CreateProcessImage(device.get(), inputs, outputs)) {
    error = "out of memory for the process images";
    return nullptr;
  }
  if (const XmlNode cyclic = root.SelectSingle("Config/Cyclic"); !cyclic.IsNull()) {
    if (ReadCyclicConf(master, cyclic, error) != 0) return nullptr;
  }
  return device;
}

}  // namespace

// Empty text gives an empty vector, not nullopt. Spaces and a 0x prefix are refused like any other
// character that is not a digit.
std::optional<Bytes> ParseHexBytes(std::string_view text) {
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // The odd last character is dropped but must still be a digit: "1aF" gives the one byte 0x1A,
  // "1aG" gives nullopt.
  if (text.size() % 2 == 1 && HexDigit(text.back()) < 0) return std::nullopt;
  return bytes;
}

// Lays out one record as header, data, expected data, mask, comment and a zero byte. Each nullopt
// makes ReadInitCmds leave the command out.
std::optional<Bytes> ReadInitCmdConf(XmlNode element) {
  Fields f(element);
  std::string comment = f.Optional("Comment").value_or("");
  // The header holds the comment's length in 16 bits, so a longer comment is cut to 65535 bytes.
  if (comment.size() > 0xFFFF) comment.resize(0xFFFF);
  Bytes data;
  if (const std::optional<std::string> text = f.Optional("Data")) {
    data = CommandData(*text);
  } else {
    // Without Data the length is required and stands for that many zero bytes: 4 gives four zeros.
    // The limit is tested before the vector is filled.
    const std::int32_t n = f.Number("DataLength");
    if (n < 0 || static_cast<std::size_t>(n) > kInitCmdDataBytes) return std::nullopt;
    data.assign(static_cast<std::size_t>(n), 0);
  }
  // Longer data could never be sent, and its record would no longer walk by the size rule.
  if (f.Failed() || data.size() > kInitCmdDataBytes) return std::nullopt;

  EcInitCmdHeader header{};
  Bytes validateData, validateMask;
  if (const XmlNode validate = element.SelectSingle("Validate"); !validate.IsNull()) {
    Fields v(validate);
    const std::optional<std::string> expectedText = v.Optional("Data");
    if (!expectedText) return std::nullopt;
    const std::optional<Bytes> expected = ParseHexBytes(*expectedText);
    // Expected data and mask must be as long as the data, because the header has one length for
    // all three and only flags to say which are present.
    if (!expected || expected->size() != data.size()) return std::nullopt;
    validateData = *expected;
    header.flags |= kInitCmdValidateData;
    if (const std::optional<std::string> maskText = v.Optional("DataMask")) {
      const std::optional<Bytes> mask = ParseHexBytes(*maskText);
      if (!mask || mask->size() != data.size()) return std::nullopt;
      validateMask = *mask;
      header.flags |= kInitCmdValidateMask;
    }
    header.validateTimeout = v.Word("Timeout", 0);
    if (v.Failed()) return std::nullopt;
  }
  header.transitions = f.Bits("Transition", kTransitionNames, kTransitionBits);
  // Shares the word with the transition bits, so it is set after Bits has assigned that word.
  if (f.Number("BeforeSlave", 0) == 1) header.transitions |= kBeforeSlaves;
  if (const std::optional<std::string> needs = f.Optional("Requires")) {
    if (*needs == "cycle") header.flags |= kInitCmdNewCycle;
    if (*needs == "frame") header.flags |= kInitCmdNewFrame;
  }
  header.command = f.Byte("Cmd");
  if (IsLogicalCommand(header.command)) {
    header.address = static_cast<std::uint32_t>(f.Number("Addr"));
  } else {
    header.address = f.Word("Adp") | (std::uint32_t{f.Word("Ado")} << 16);
  }
  // An absent Cnt becomes 0xFFFF here, whereas ReadCyclicConf uses 0. Retries has no fallback and
  // is required.
  header.workingCounter = f.Word("Cnt", 0xFFFF);
  header.retries = f.Word("Retries");
  if (f.Failed()) return std::nullopt;
  header.lengthWord = static_cast<std::uint16_t>(data.size() & kLengthMask);
  header.commentLength = static_cast<std::uint16_t>(comment.size());

  // The order must stay fixed, as the parts are found by adding up lengths. Two data bytes with
  // expected data, mask and a five-letter comment take the header plus 2 + 2 + 2 + 5 + 1 = 12
  // bytes.
  Bytes record;
  Put(record, header);
  record.insert(record.end(), data.begin(), data.end());
  record.insert(record.end(), validateData.begin(), validateData.end());
  record.insert(record.end(), validateMask.begin(), validateMask.end());
  record.insert(record.end(), comment.begin(), comment.end());
  record.push_back(0);
  return record;
}

std::optional<Bytes> ReadCoEInitCmdConf(XmlNode element) {
  return ReadMailboxInitCmd(element, kMailboxCoE);
}

std::optional<Bytes> ReadSoEInitCmdConf(XmlNode element) {
  return ReadMailboxInitCmd(element, kMailboxSoE);
}

// The caller's error is written only on failure and may be null. The path goes in front of the
// reason, which LoadEniText cannot do.
DevicePtr LoadEniConf(const std::string& hostPath, std::string* error) {
  com::XmlDocument document;
  std::string why;
  if (!document.LoadFile(hostPath, &why)) {
    if (error) *error = hostPath + ": " + why;
    return nullptr;
  }
  DevicePtr device = LoadDocument(document, why);
  if (!device && error) *error = hostPath + ": " + why;
  return device;
}

DevicePtr LoadEniText(std::string_view text, std::string* error) {
  com::XmlDocument document;
  std::string why;
  if (!document.LoadText(text, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  DevicePtr device = LoadDocument(document, why);
  if (!device && error) *error = why;
  return device;
}

}  // namespace ethercat

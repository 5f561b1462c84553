#pragma once
// The descriptor records the master library reads: byte layouts, little-endian, every byte
// not named zero. Built in zero-filled buffers by the network-description reader and read
// back here with memcpy, never as objects in place.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ecatmaster {

#pragma pack(push, 1)

// One register init command: this header, then the data, the validation data and mask
// where flagged, then the comment and its zero.
struct TEcInitCmdDesc {
  std::uint8_t cmd;
  std::uint8_t zero1;
  std::uint32_t addr;  // logical address, or ADP (low) and ADO (high)
  std::uint16_t length;
  std::uint16_t zero8;
  std::uint16_t transitions;
  std::uint16_t cnt;
  std::uint16_t commentLength;
  std::uint8_t flags;
  std::uint8_t zero17;
  std::uint16_t timeout;
  std::uint16_t retries;
  std::uint16_t zero22;
};
static_assert(sizeof(TEcInitCmdDesc) == 24);
static_assert(offsetof(TEcInitCmdDesc, cmd) == 0);
static_assert(offsetof(TEcInitCmdDesc, addr) == 2);
static_assert(offsetof(TEcInitCmdDesc, length) == 6);
static_assert(offsetof(TEcInitCmdDesc, transitions) == 10);
static_assert(offsetof(TEcInitCmdDesc, cnt) == 12);
static_assert(offsetof(TEcInitCmdDesc, commentLength) == 14);
static_assert(offsetof(TEcInitCmdDesc, flags) == 16);
static_assert(offsetof(TEcInitCmdDesc, timeout) == 18);
static_assert(offsetof(TEcInitCmdDesc, retries) == 20);

inline constexpr std::uint16_t kInitCmdLengthMask = 0x07FF;
inline constexpr std::uint16_t kBeforeSlave = 0x8000;
inline constexpr std::uint8_t kRequiresCycle = 0x01;
inline constexpr std::uint8_t kRequiresFrame = 0x02;
inline constexpr std::uint8_t kValidateData = 0x04;
inline constexpr std::uint8_t kValidateMask = 0x08;
// Transition bits; a mailbox command's IP is its own bit.
inline constexpr std::uint16_t kTransitionIP = 0x0001;
inline constexpr std::uint16_t kMailboxTransitionIP = 0x4000;

// One mailbox init command: this header, then the protocol part of `length` bytes and a zero.
struct TEcMailboxCmdDesc {
  std::uint16_t transitions;
  std::uint16_t protocol;
  std::uint32_t length;
  std::uint16_t zero8;
  std::uint16_t timeout;
  std::uint8_t zero12[20];
};
static_assert(sizeof(TEcMailboxCmdDesc) == 32);
static_assert(offsetof(TEcMailboxCmdDesc, protocol) == 2);
static_assert(offsetof(TEcMailboxCmdDesc, length) == 4);
static_assert(offsetof(TEcMailboxCmdDesc, timeout) == 10);

inline constexpr std::uint16_t kProtocolAoE = 1;
inline constexpr std::uint16_t kProtocolCoE = 3;
inline constexpr std::uint16_t kProtocolSoE = 5;

// The protocol parts of CoE and SoE (at offset 32 of the mailbox command), then the data.
struct TEcCoePart {
  std::uint8_t ccs;  // specifier in bits 5-7, 0x10 complete access
  std::uint16_t index;
  std::uint8_t subIndex;
  std::uint32_t length;
};
static_assert(sizeof(TEcCoePart) == 8);
static_assert(offsetof(TEcCoePart, index) == 1);
static_assert(offsetof(TEcCoePart, subIndex) == 3);
static_assert(offsetof(TEcCoePart, length) == 4);
inline constexpr std::uint8_t kCoeCompleteAccess = 0x10;

struct TEcSoePart {
  std::uint8_t opDrive;  // opcode in bits 0-2, drive number in bits 5-7
  std::uint8_t elements;
  std::uint16_t idn;
  std::uint32_t zero4;
};
static_assert(sizeof(TEcSoePart) == 8);
static_assert(offsetof(TEcSoePart, elements) == 1);
static_assert(offsetof(TEcSoePart, idn) == 2);
inline constexpr std::uint8_t kSoeValueElement = 0x40;

// The master: this header, then its init commands back to back.
struct TEcMasterDesc {
  std::uint8_t zero0[8];
  std::uint8_t destination[6];
  std::uint16_t slaveCount;
  std::uint8_t zero16[38];
  std::uint32_t mailboxStateStart;
  std::uint16_t mailboxStateCount;  // bits
  std::uint8_t zero60[2];
  std::uint16_t initCmdCount;
  std::uint16_t initCmdSize;
  std::uint8_t zero66[20];
};
static_assert(sizeof(TEcMasterDesc) == 86);
static_assert(offsetof(TEcMasterDesc, destination) == 8);
static_assert(offsetof(TEcMasterDesc, slaveCount) == 14);
static_assert(offsetof(TEcMasterDesc, mailboxStateStart) == 54);
static_assert(offsetof(TEcMasterDesc, mailboxStateCount) == 58);
static_assert(offsetof(TEcMasterDesc, initCmdCount) == 62);
static_assert(offsetof(TEcMasterDesc, initCmdSize) == 64);

// A slave: this header, then its init commands, then its CoE, SoE and AoE mailbox commands.
struct TEcSlaveDesc {
  std::uint16_t autoIncAddr;
  std::uint16_t physAddr;
  std::uint16_t type;  // 1, or 2 with a mailbox
  std::uint8_t flags;
  std::uint8_t protocols;
  std::uint16_t statusBitAddr;
  std::uint16_t pollTime;
  char name[32];
  std::uint8_t zero44[10];
  std::uint16_t sendStart;
  std::uint16_t sendLength;
  std::uint16_t recvStart;
  std::uint16_t recvLength;
  std::uint16_t initCmdCount;
  std::uint16_t initCmdSize;
  std::uint16_t mailboxCmdCount;
  std::uint16_t mailboxCmdSize;
  std::uint8_t zero70[26];
};
static_assert(sizeof(TEcSlaveDesc) == 96);
static_assert(offsetof(TEcSlaveDesc, physAddr) == 2);
static_assert(offsetof(TEcSlaveDesc, type) == 4);
static_assert(offsetof(TEcSlaveDesc, flags) == 6);
static_assert(offsetof(TEcSlaveDesc, protocols) == 7);
static_assert(offsetof(TEcSlaveDesc, statusBitAddr) == 8);
static_assert(offsetof(TEcSlaveDesc, pollTime) == 10);
static_assert(offsetof(TEcSlaveDesc, name) == 12);
static_assert(offsetof(TEcSlaveDesc, sendStart) == 54);
static_assert(offsetof(TEcSlaveDesc, sendLength) == 56);
static_assert(offsetof(TEcSlaveDesc, recvStart) == 58);
static_assert(offsetof(TEcSlaveDesc, recvLength) == 60);
static_assert(offsetof(TEcSlaveDesc, initCmdCount) == 62);
static_assert(offsetof(TEcSlaveDesc, initCmdSize) == 64);
static_assert(offsetof(TEcSlaveDesc, mailboxCmdCount) == 66);
static_assert(offsetof(TEcSlaveDesc, mailboxCmdSize) == 68);

inline constexpr std::uint8_t kSlavePollTime = 0x04;
inline constexpr std::uint8_t kSlaveStatusBit = 0x08;
inline constexpr std::uint8_t kSlaveAoE = 0x40;
inline constexpr std::uint8_t kSlaveEoE = 0x80;
inline constexpr std::uint8_t kProtocolBitsCoE = 0x05;
inline constexpr std::uint8_t kProtocolBitFoE = 0x02;
inline constexpr std::uint8_t kProtocolBitSoE = 0x04;

// The EoE switch.
struct TEthernetCreateSwitch {
  std::uint32_t maxPorts;
  std::uint32_t maxFrames;
  std::uint32_t maxMacs;
  std::uint8_t zero12[20];
};
static_assert(sizeof(TEthernetCreateSwitch) == 32);
static_assert(offsetof(TEthernetCreateSwitch, maxFrames) == 4);
static_assert(offsetof(TEthernetCreateSwitch, maxMacs) == 8);

// The cyclic frame: a header record, then one record per command kept, 30 bytes each.
struct TEcCyclicFrameHeader {
  std::uint8_t destination[6];
  std::uint16_t datagramBytes;  // sum of (data length + 12)
  std::uint16_t count;
  std::uint8_t zero10[17];
  std::uint8_t fourteen;
  std::uint8_t zero28[2];
};
static_assert(sizeof(TEcCyclicFrameHeader) == 30);
static_assert(offsetof(TEcCyclicFrameHeader, datagramBytes) == 6);
static_assert(offsetof(TEcCyclicFrameHeader, count) == 8);
static_assert(offsetof(TEcCyclicFrameHeader, fourteen) == 27);

struct TEcCyclicCmdDesc {
  std::uint8_t cmd;
  std::uint8_t zero1;
  std::uint32_t addr;
  std::uint16_t length;  // low 11 bits; 0x8000 on every command but the last
  std::uint8_t zero8[4];
  std::uint16_t datagramBytes;
  std::uint16_t inputOffs;
  std::uint16_t outputOffs;
  std::uint16_t inputBytes;
  std::uint16_t outputBytes;
  std::uint16_t flags;
  std::uint16_t cnt;
  std::uint8_t states;
  std::uint8_t zero27[3];
};
static_assert(sizeof(TEcCyclicCmdDesc) == 30);
static_assert(offsetof(TEcCyclicCmdDesc, addr) == 2);
static_assert(offsetof(TEcCyclicCmdDesc, length) == 6);
static_assert(offsetof(TEcCyclicCmdDesc, datagramBytes) == 12);
static_assert(offsetof(TEcCyclicCmdDesc, inputOffs) == 14);
static_assert(offsetof(TEcCyclicCmdDesc, outputOffs) == 16);
static_assert(offsetof(TEcCyclicCmdDesc, inputBytes) == 18);
static_assert(offsetof(TEcCyclicCmdDesc, outputBytes) == 20);
static_assert(offsetof(TEcCyclicCmdDesc, flags) == 22);
static_assert(offsetof(TEcCyclicCmdDesc, cnt) == 24);
static_assert(offsetof(TEcCyclicCmdDesc, states) == 26);

inline constexpr std::uint16_t kCyclicInputs = 0x1;
inline constexpr std::uint16_t kCyclicOutputs = 0x2;
inline constexpr std::uint16_t kCyclicMailboxState = 0x4;
inline constexpr std::uint16_t kMoreCommands = 0x8000;

#pragma pack(pop)

template <class Record>
Record ReadRecord(const std::uint8_t* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}
template <class Record>
void WriteRecord(std::uint8_t* bytes, const Record& record) {
  std::memcpy(bytes, &record, sizeof record);
}

// The size rules the blocks are walked with; 0 when the record does not fit in `room`.
std::size_t InitCmdDescSize(const std::uint8_t* record, std::size_t room);
std::size_t MailboxCmdDescSize(const std::uint8_t* record, std::size_t room);

}  // namespace ecatmaster

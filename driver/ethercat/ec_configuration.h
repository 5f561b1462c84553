#pragma once
// The kernel master's reading of the configuration area (request 0x224CD0), written by the
// configuration module. The area comes from the server, so nothing in it is trusted: every
// length and count is checked against the area's length and the master's tables before
// anything is built, and an area that fails a check builds nothing (the request answers 0).
//
// Checks: each field inside the area; slave blocks at most the slave capacity (at most
// kEcatMaxSlaves), each of kind 1 or 2 (another kind has no known end); every init command
// of a block inside its block; at most kEcatMaxCyclicFrames cyclic frames and
// kCommandLookupNodes cyclic commands in all; image sizes at most kEcatImageLimit, and each
// cyclic command's data inside the process data of its image (the device's status and
// control words get 2 bytes of their own beyond them); a frame's datagrams inside one
// 1514-byte frame; a mailbox-state area one datagram can read. An area of 6 bytes or less
// carries only the MAC address.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint32_t kEcatMaxSlaves = 1024;
inline constexpr uint32_t kEcatMaxCyclicFrames = 10;
inline constexpr uint32_t kEcatMaxFrameBytes = 1514;
inline constexpr uint32_t kEcatFrameHeaderBytes = 16;  // Ethernet 14 + EtherCAT 2
inline constexpr uint32_t kEcatDatagramOverhead = 12;  // header 10 + working counter 2
// The mailbox-state area is read by one datagram: its bits fit one frame's datagram data.
inline constexpr uint32_t kEcatMaxMailboxStateBits =
    (kEcatMaxFrameBytes - kEcatFrameHeaderBytes - kEcatDatagramOverhead) * 8;
inline constexpr uint32_t kEcatDeviceWordBytes = 2;  // status / control word, beyond
inline constexpr uint32_t kEcatMacOnlyBytes = 6;
// A cyclic command's image offsets count from 10 bytes before its data in the image.
inline constexpr uint32_t kEcatCommandImageBias = 10;

// Transition masks and flags of an init command.
inline constexpr uint16_t kEcatBeforeSlaves = 0x8000;
inline constexpr uint8_t kEcatValidate = 0x04;
inline constexpr uint8_t kEcatValidateMask = 0x08;
inline constexpr uint16_t kEcatNoWorkingCounter = 0xFFFF;

struct EcatInitCommand {
  uint8_t command = 0;
  uint8_t index = 0;
  uint16_t adp = 0;
  uint16_t ado = 0;
  uint16_t length = 0;  // data bytes (11 bits)
  uint16_t transitions = 0;
  uint16_t workingCounter = 0;  // kEcatNoWorkingCounter: not checked
  uint8_t flags = 0;
  uint16_t timeoutMs = 0;
  uint16_t retries = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> validate;  // when flags has kEcatValidate
  std::vector<uint8_t> mask;      // when flags has kEcatValidateMask
};

struct EcatMailboxConfig {
  bool coe = false, foe = false, soe = false;
  uint16_t writeOffset = 0, writeSize = 0, readOffset = 0, readSize = 0;
  uint16_t bootWriteOffset = 0, bootWriteSize = 0, bootReadOffset = 0, bootReadSize = 0;
  uint16_t pollPeriod = 0;
  uint16_t flags = 0;  // bit 0 write only the bytes used, 2 poll always, 3 state bit
  uint16_t stateBit = 0;
  // The mailbox init commands, each entry's bytes as the area holds them (the mailbox
  // protocols read them; until they exist a mailbox slave steps as one without).
  std::vector<std::vector<uint8_t>> initCommands;
};

struct EcatSlaveConfig {
  uint16_t kind = 0;  // 1 without mailbox, 2 with
  uint16_t autoIncrement = 0;
  uint16_t station = 0;
  std::array<char, 32> name{};
  std::vector<EcatInitCommand> initCommands;
  uint16_t previousStation = 0;
  uint16_t previousPort = 0;
  bool referenceClock = false;
  std::unique_ptr<EcatMailboxConfig> mailbox;  // kind 2
};

struct EcatCyclicCommandConfig {
  uint16_t inputOffset = 0, outputOffset = 0, inputSize = 0, outputSize = 0;
  std::array<uint8_t, 10> header{};
  uint16_t workingCounter = 0;
  uint16_t word = 0;
  uint16_t datagramSize = 0;
  uint16_t copyInputs = 0, copyOutputs = 0, mailboxState = 0, active = 0, stateMask = 0;
  uint16_t DataLength() const {
    return static_cast<uint16_t>((header[6] | header[7] << 8) & 0x7FF);
  }
};

struct EcatCyclicFrameConfig {
  std::array<uint8_t, 6> destination{};
  uint32_t vlanTag = 0;
  uint16_t stateMask = 0;
  std::array<uint16_t, 3> words{};
  std::vector<EcatCyclicCommandConfig> commands;
  uint16_t etherCatLength = 0;  // the datagrams' bytes (11 bits)
};

struct EcatConfiguration {
  std::array<uint8_t, 6> mac{};
  bool macOnly = false;
  uint32_t outputSize = 0;
  uint32_t inputSize = 0;
  uint16_t mailboxLink[2] = {};
  uint32_t mailboxLinkWord = 0;
  uint32_t slaveCapacity = 0;
  uint32_t word42 = 0;
  std::array<uint8_t, 6> destination{};
  std::array<uint8_t, 6> source{};
  // The logical area whose bits tell which mailboxes hold mail, and its length in bits.
  uint32_t mailboxStateAddress = 0;
  uint32_t mailboxStateBits = 0;
  std::vector<EcatInitCommand> initCommands;
  uint32_t referenceClockWord = 0;
  uint32_t clockMode = 0;
  uint32_t clockRounds = 0;
  uint32_t clockWord = 0;
  std::vector<EcatSlaveConfig> slaves;
  std::vector<EcatCyclicFrameConfig> frames;
  int referenceClock = -1;  // index of the last slave flagged as reference clock
};

// The configuration, or null with the reason in why (when given).
std::unique_ptr<EcatConfiguration> ReadEcatConfiguration(const uint8_t* area, uint32_t length,
                                                         std::string* why = nullptr);

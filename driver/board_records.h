#pragma once
// The board record as the resolvers need it: what a board device registers in its
// DriverState table so that the core can bind axis channels and PLC points to its cells.
// The board classes own the meaning of the cells; the resolvers only mark what they hand
// out (used flags, the highest channel in use) and return addresses at the kind's stride.
#include <cstddef>
#include <cstdint>

// The 40-byte channel record a counter board shares with the core; the core owns the cells
// not named here. The board code moves the named ones to and from the board around each tick.
struct BoardChannelRecord {
  static constexpr uint32_t kCaptureRequest = 0x1;     // in flags: set by the core
  static constexpr uint32_t kChannelEnable = 0x10000;  // in status: set by the core

  uint8_t coreCells[12];
  uint32_t flags;     // bit 0 capture request, cleared when a capture arrives
  uint32_t command;   // written to the board after each tick
  uint32_t count;     // the channel's count (or feedback value)
  uint32_t captured;  // the captured value
  uint32_t coreCell28;
  uint32_t capturedFlag;  // 1: a capture arrived
  uint32_t status;        // the channel's status bits; bit 16 the enable
};
static_assert(sizeof(BoardChannelRecord) == 40);
static_assert(offsetof(BoardChannelRecord, flags) == 12);
static_assert(offsetof(BoardChannelRecord, command) == 16);
static_assert(offsetof(BoardChannelRecord, count) == 20);
static_assert(offsetof(BoardChannelRecord, captured) == 24);
static_assert(offsetof(BoardChannelRecord, capturedFlag) == 32);
static_assert(offsetof(BoardChannelRecord, status) == 36);

// What the core reaches of a Tarvik counter and I/O board (ResolveIoPoint kind 12, PLC kinds
// 17 and 19). Channels go by their number 1-4 (k = number - 1 on the board); index 0 is a
// cell of its own that no channel service touches.
struct TarvikBoardCells {
  static constexpr int kChannels = 4;
  static constexpr int kIoWords = 3;

  BoardChannelRecord channels[kChannels + 1] = {};
  uint8_t channelUsed[kChannels + 1] = {};
  int32_t channelsInUse = 0;    // highest channel number resolved; no channel work while 0
  uint32_t inputWords[4] = {};  // registers 0x50-0x5C, low 16 bits
  uint8_t inputWordsUsed = 0;
  uint16_t ioInputs[kIoWords] = {};  // registers 0x60-0x68 as read
  uint8_t ioInputsUsed = 0;
  uint16_t ioOutputs[kIoWords] = {};  // to 0x60-0x68 after each tick
  uint8_t ioOutputsEnabled = 0;       // set by the resolver: the core writes them
};

// What the core reaches of a Zelmir six-channel board (PLC kinds 12, 13 and 14). Channels go
// by their number 1-6 (the board's channel i = number - 1); block 0 is a cell of its own.
struct ZelmirBoardCells {
  static constexpr int kChannels = 6;

  BoardChannelRecord channels[kChannels + 1] = {};
  uint8_t channelUsed[kChannels + 1] = {};
  uint32_t digitalInputs = 0;  // refreshed before each tick while used
  uint8_t digitalInputsUsed = 0;
  uint32_t digitalOutputs = 0;  // taken after each tick while used
  uint8_t digitalOutputsUsed = 0;
  uint32_t analogOutputs[5] = {};  // by number 1-4, 12 bits sent
  uint32_t analogInputs[5] = {};   // by number 1-4, 12 bits each
};

struct BoardRecord {
  // Axis channels (ResolveIoPoint): index 0-64 at strides of 40, 42, 44 or 48 bytes.
  static constexpr int kChannels = 65;
  static constexpr int kChannelBytes = 48;  // the widest channel block

  uint8_t channelUsed[kChannels] = {};        // 1 once the core bound the channel
  int32_t highestUsed = 0;                    // highest channel index bound so far
  uint8_t channelSubAddress[kChannels] = {};  // kinds that keep the sub-address per channel
  uint8_t channelParts[kChannels] = {};       // EtherCAT I/O modules: 1 or 2 parts
  alignas(8) uint8_t channels[kChannels * kChannelBytes] = {};
  alignas(8) uint8_t secondChannels[kChannels * kChannelBytes] = {};  // second set / part

  // PLC points (ResolvePlcPoint), one area per point family of the board.
  static constexpr int kWords = 64;
  static constexpr int kBlocks = 33;
  static constexpr int kBlockBytes = 40;

  uint8_t inputUsed = 0;                // some input of the board is bound
  uint8_t outputUsed = 0;               // some output of the board is bound
  uint8_t pointInputUsed[kWords] = {};  // by point number (sub or idx)
  uint8_t pointOutputUsed[kWords] = {};
  uint32_t wordInputs[kWords] = {};                             // 32-bit input words by number
  uint32_t wordOutputs[kWords] = {};                            // 32-bit output words by number
  alignas(8) uint8_t blockOutputs[kBlocks * kBlockBytes] = {};  // 40-byte output blocks
  uint8_t byteInputs[2] = {};                                   // a two-byte input area
  uint8_t byteOutputs[2] = {};
  uint32_t quadInputs[5] = {};  // a four-word area, words 1-4
  uint32_t quadOutputs[5] = {};
  uint32_t oneInput = 0;  // the unit's one input word
  uint32_t oneOutput = 0;

  uint8_t moduleUsed = 0;  // EtherCAT module tables: module in use
  uint32_t portBase = 0;   // I/O port boards: base of the board's ports
};

// The 42-byte axis record a TEB board shares with the core, at the resolver's stride of 42
// (so records sit on 2-byte boundaries). The core owns the cells not named here; the TEB
// hooks move the named ones to and from the board around each tick.
#pragma pack(push, 2)
struct TebAxisRecord {
  static constexpr uint32_t kCaptureRequest = 1u << 1;   // in flags: set by the core
  static constexpr uint32_t kStartTaken = 1u << 3;       // in flags: the start position is new
  static constexpr uint32_t kEnableRequest = 1u << 16;   // in flags: set by the core
  static constexpr uint32_t kCaptureArrived = 1u << 1;   // in captureFlags
  static constexpr uint16_t kStatusBitClear = 1u << 15;  // in status: board status bit 26 clear

  uint32_t flags;
  uint32_t command;  // written to the board after each tick
  uint32_t coreCell8;
  uint32_t startPosition;  // feedback word 0 + word 1 of the first running cycle
  uint32_t feedback1;
  uint32_t feedback0;
  uint32_t coreCell24;
  uint32_t captured;
  uint32_t captureFlags;
  uint16_t status;
  uint8_t coreCells38[4];
};
#pragma pack(pop)
static_assert(sizeof(TebAxisRecord) == 42);
static_assert(offsetof(TebAxisRecord, startPosition) == 12);
static_assert(offsetof(TebAxisRecord, feedback1) == 16);
static_assert(offsetof(TebAxisRecord, feedback0) == 20);
static_assert(offsetof(TebAxisRecord, captured) == 28);
static_assert(offsetof(TebAxisRecord, captureFlags) == 32);
static_assert(offsetof(TebAxisRecord, status) == 36);

// What the core reaches of a TEB board (ResolveIoPoint kind 18): axes by number 1-8 (the
// board's axis k = number - 1); record 0 is a cell of its own that no hook touches. The
// resolver starts an axis's link (state 1) and clears its start flag; the hooks do the rest.
struct TebBoardCells {
  static constexpr int kAxes = 8;
  enum LinkState : uint8_t { kLinkNone = 0, kLinkStarting = 1, kLinkRunning = 2 };

  TebAxisRecord records[kAxes + 1] = {};
  uint8_t linkState[kAxes] = {};
  uint32_t startFlag[kAxes] = {};  // 0 until the first running cycle took the start position
  uint32_t sequence[kAxes] = {};   // the enable/disable sequence's state
  uint32_t axisCount = 0;          // highest axis number resolved; no axis work while 0
  uint32_t boardStatus = 0;        // the last low 16 bits of the board's status word
};

// The TEB command channel's driver side, driver-wide: per channel (0-3) and command class,
// a copy of the one pending command (opcode bits 0-5 of word 0 non-zero = pending) and its
// tag (the axis mask of the command).
struct TebCommandCopies {
  static constexpr int kChannels = 4;
  static constexpr int kClasses = 3;  // 32, 18, 24
  uint32_t words[kChannels][kClasses][3] = {};
  uint32_t tags[kChannels][kClasses] = {};
};

// The 44-byte record a SERCOS drive shares with the core (kinds 200-202); the board classes
// move the named cells around each tick, the core owns the rest.
struct SercosAxisExchange {
  static constexpr uint32_t kMarkerRequest = 0x1;  // in requests: set by the core
  static constexpr uint32_t kProbeRequest = 0x2;
  static constexpr uint32_t kReady = 0x1;  // in status
  static constexpr uint32_t kHomeSwitch = 0x2;
  static constexpr uint32_t kDriveEnable = 0x10000;  // set by the core

  uint32_t coreCells[3];
  uint32_t requests;
  int32_t command;  // to the drive after each tick
  int32_t value1;   // telegram values 1 and 2 from the drive
  int32_t value2;
  int32_t marker;   // captured marker position
  int32_t probe;    // captured probe value
  uint32_t result;  // 1 marker captured, 2 probe sequence finished
  uint32_t status;
};
static_assert(sizeof(SercosAxisExchange) == 44);
static_assert(offsetof(SercosAxisExchange, requests) == 12);
static_assert(offsetof(SercosAxisExchange, marker) == 28);
static_assert(offsetof(SercosAxisExchange, status) == 40);

// What the core reaches of a SERCOS or SERCOS III board (axis kind 17, PLC kind 22): drives
// 1-32 (SERCOS 1-8) by number (record n - 1), output points by drive, input points by number.
inline constexpr int kSercosBoardDrives = 8;
struct SercosBoardCells {
  static constexpr int kDrives = 32;

  int32_t driveCount = 0;  // highest drive bound: every per-drive step stops below it
  uint8_t driveBound[kDrives] = {};
  SercosAxisExchange exchange[kDrives] = {};
  uint32_t outputValues[kDrives] = {};  // to write entry 0 of each drive while enabled
  uint8_t outputBound[kDrives] = {};
  uint8_t writeValuesEnabled = 0;
  uint32_t inputWords[kDrives + 1] = {};  // by number 1-32; the board moves nothing here
  uint8_t inputBound[kDrives + 1] = {};
  uint8_t anyInputBound = 0;
};

// A Cavrel unit's images as the core reaches them (the input and output tables of
// driver_cells.h point into them): 624 bytes each way, twelve 48-byte drive-unit blocks and
// the board's header bytes (576 command, 578 phase; 578 of the input is the board's busy byte).
inline constexpr uint32_t kCavrelImageBytes = 624;
struct CavrelUnitImages {
  alignas(8) uint8_t input[kCavrelImageBytes] = {};   // CavrelInputImage, from the board
  alignas(8) uint8_t output[kCavrelImageBytes] = {};  // CavrelOutputImage, to the board
};

// The core's cells of the Cavrel I/O link (unit 0's board): the resolver asks for the link
// (request 1; 2 once the service has started it) and raises the module count; module k's
// words are at index k (1-31), outputs taken before each exchange (low 16 bits), inputs
// given after it.
inline constexpr uint32_t kCavrelIoLinkModules = 31;
struct CavrelIoLinkCells {
  uint8_t request = 0;  // IoLinkRequest: 0 not wanted, 1 start it, 2 running
  uint16_t moduleCount = 0;
  uint32_t outputs[kCavrelIoLinkModules + 1] = {};
  uint32_t inputs[kCavrelIoLinkModules + 1] = {};
};

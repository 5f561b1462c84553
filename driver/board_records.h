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

// The 42-byte channel record a Brodda board shares with the core (kind 18 when no TEB board is
// started), at the resolver's stride of 42; the core owns the cells not named here. Its
// layout agrees with TebAxisRecord where both name a cell, so one drive type serves both.
#pragma pack(push, 2)
struct BroddaChannelRecord {
  static constexpr uint8_t kStartTaken = 1u << 3;     // in flags: the start position is new
  static constexpr uint8_t kEnableRequest = 1u << 0;  // in control: set by the core
  static constexpr uint8_t kNodeReady = 1u << 7;      // in status

  uint8_t flags;
  uint8_t coreCell1;
  uint8_t control;
  uint8_t coreCell3;
  int32_t command;  // to the node's output slot after each tick
  uint32_t coreCell8;
  int32_t startPosition;  // value A + value B of the first pass
  int32_t valueA;         // parameter 7
  int32_t valueB;         // parameter 2
  uint8_t coreCells24[13];
  uint8_t status;
  uint8_t coreCells38[4];
};
#pragma pack(pop)
static_assert(sizeof(BroddaChannelRecord) == 42);
static_assert(offsetof(BroddaChannelRecord, control) == 2);
static_assert(offsetof(BroddaChannelRecord, command) == 4);
static_assert(offsetof(BroddaChannelRecord, startPosition) == 12);
static_assert(offsetof(BroddaChannelRecord, valueA) == 16);
static_assert(offsetof(BroddaChannelRecord, status) == 37);

// What the core reaches of a Brodda board: channels by number 1-32 (record n; record 0 is a
// cell of its own), declared by the resolver, which raises the highest channel.
struct BroddaBoardCells {
  static constexpr int kChannels = 32;
  BroddaChannelRecord records[kChannels + 1] = {};
  uint8_t channelUsed[kChannels + 1] = {};
  uint32_t channelCount = 0;
  uint32_t polledWord = 0;  // cleared by every tick's polling while channels are declared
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

// A MECHATROLINK board's axis record (40 bytes, shared with the core's type-11 counter
// channel): the board's interrupt sends the first four command cells and the output word to
// the board's DSP after each tick and reads the feedback words before it.
struct MlinkAxisRecord {
  uint32_t command;   // to DSP 0xA0000004 (the core's preset value)
  uint32_t oneShot;   // to 0xA0000008 when not 0, then cleared (the core's preset strobe)
  uint32_t spare;     // not sent
  uint32_t command2;  // to 0xA000001C (the core's counter control)
  uint32_t output;    // to 0x2000 (the core's DAC word)
  uint32_t feedback1;
  uint32_t feedback2;
  uint32_t feedback3;
  uint32_t handshake;  // bits 0 and 1 agree before and after the feedback reads
  uint32_t coreCell36;
};
static_assert(sizeof(MlinkAxisRecord) == 40);
static_assert(offsetof(MlinkAxisRecord, output) == 16);
static_assert(offsetof(MlinkAxisRecord, feedback1) == 20);
static_assert(offsetof(MlinkAxisRecord, handshake) == 32);

// What the core reaches of a MECHATROLINK board (axis kind 11, PLC kinds 7 and 10): axes by
// number 1-32 (record n - 1), the board's 16-bit I/O word by byte, the axes' I/O words.
struct MlinkBoardCells {
  static constexpr int kAxes = 32;

  uint32_t axisCount = 0;  // highest axis number bound: the cycle stops below it
  uint8_t active[kAxes] = {};
  MlinkAxisRecord records[kAxes] = {};
  uint32_t inputWords[kAxes] = {};  // from DSP 0x2010 + 0x100i while bound
  uint8_t inputBound[kAxes] = {};
  uint8_t outputBound[kAxes] = {};  // the record's output word goes out
  uint8_t ioInputEnabled = 0;
  uint8_t ioOutputEnabled = 0;
  // DSP 0xA0000400: the low 16 bits are the board's inputs and outputs (the core's cells
  // are 4 bytes wide).
  alignas(4) uint8_t ioInputs[4] = {};
  alignas(4) uint8_t ioOutputs[4] = {};
};

// A MECHATROLINK-II axis as the core reaches it (axis kind 19, 42 bytes): the core's
// requests and target in, the station's feedback out.
#pragma pack(push, 2)
struct Mlink2CoreAxis {
  static constexpr uint32_t kLatchRequest = 1u << 0;   // in control; the driver clears it
  static constexpr uint32_t kMotionRequest = 1u << 2;  // in control
  static constexpr uint32_t kServoRequest = 1u << 16;  // in control

  uint32_t control;
  int32_t target;
  uint8_t coreCells8[8];
  int32_t actual;    // monitor 3; the target while a latch is armed; the latch when taken
  int32_t monitor2;  // monitor 2
  int32_t latched;   // monitor 4 at the latch
  uint32_t coreCell28;
  uint32_t latchDone;  // 1 once a latch completed
  uint32_t status;     // low 16 bits rebuilt every cycle
  uint16_t bindingWord;
};
#pragma pack(pop)
static_assert(sizeof(Mlink2CoreAxis) == 42);
static_assert(offsetof(Mlink2CoreAxis, actual) == 16);
static_assert(offsetof(Mlink2CoreAxis, latchDone) == 32);
static_assert(offsetof(Mlink2CoreAxis, status) == 36);

// What the core reaches of a MECHATROLINK-II board (axis kind 19, PLC kind 23). Axes go by
// number; the link has 8 stations (axis n on station n), so only axes 1-8 bind.
struct Mlink2BoardCells {
  static constexpr int kStations = 8;
  static constexpr int kPoints = 15;

  uint32_t axisCount = 0;  // highest axis number bound
  uint8_t active[kStations] = {};
  uint16_t axisTags[kStations][2] = {};  // 0x40 and the axis number, set at binding
  Mlink2CoreAxis axes[kStations] = {};
  // PLC points 1-15 by direction (index = number); no data moves through them.
  uint32_t inputPoints[kPoints + 1] = {};
  uint32_t outputPoints[kPoints + 1] = {};
  uint8_t inputEnabled[kPoints + 1] = {};
  uint8_t outputEnabled[kPoints + 1] = {};
  uint8_t anyInputEnabled = 0;
  uint8_t anyOutputEnabled = 0;
};

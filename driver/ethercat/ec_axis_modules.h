#pragma once
// The system's own raw-Ethernet axis modules beside the EtherCAT slaves: family A (16 modules
// of 4 channels: counting or plain channels, frequency outputs with a sign, latches on a
// probe) and family B (10 modules of two banks of 6 channels: counters with latches, and pulse
// outputs whose emitted pulses are counted back into a position). One frame per family and
// cycle carries one record per module in use; the modules in line answer into their records.
//
// The core binds the channels' 40-byte records (point kinds 25, 35 and 36). Before the tick the
// answers move into the records, after it the records' outputs into the tables the next frame
// is built from. Buffers are fixed: nothing is allocated per cycle.
//
// Frame A holds 16 records and the service record (995 bytes): its buffer holds 1000 and
// answers are taken up to that.
#include <cstdint>

#include "driver/mailbox.h"

inline constexpr int kModulesA = 16;
inline constexpr int kModulesB = 10;
inline constexpr uint32_t kFrameABytes = 1000;
inline constexpr uint32_t kFrameBBytes = 1316;
inline constexpr uint32_t kRecordABytes = 52;
inline constexpr uint32_t kRecordBBytes = 130;
inline constexpr uint8_t kModuleAnswered = 0x55;
inline constexpr uint8_t kRawPositionMode = 65;
inline constexpr uint32_t kModuleEventBytes = 81;

// The channel record the core shares with the modules (40 bytes).
struct AxisChannelRecord {
  uint8_t head[12];
  uint32_t command;  // bit 0 arm latch A, bit 1 arm latch B (bank 2: bit 1 arm its latch)
  int32_t output;    // signed frequency (counting, bank 2) or a 16-bit value
  int32_t input;     // position or raw count
  int32_t latchA;
  int32_t latchB;  // bank 2: the latched position
  uint32_t latchEvent;
  uint16_t status;      // the module's channel status
  uint8_t outputFlags;  // bit 0 enable; bank 2: bit 1 direction, bit 2 hold at standstill
  uint8_t spare;
};
static_assert(sizeof(AxisChannelRecord) == 40);

// ---- family A ----

struct AxisModuleATable {
  uint16_t overdue = 0;
  uint16_t missed = 0;
  bool interrupt = false, error = false;
  uint8_t validWords = 0;
  uint16_t counts[4] = {}, latched[4] = {};
  uint8_t probe[4] = {}, inputs[4] = {};
  uint16_t scaled[4] = {};
  uint16_t status[4] = {};
  uint16_t samples[3][3] = {};
  uint8_t slot = 0;
  uint16_t accepted[3] = {};
  uint8_t latchSelect[4] = {}, latchIdle[4] = {};
  uint16_t outputs[4] = {};
  uint8_t outputFlags[4] = {};
  uint16_t outputWords[3] = {};
  // The signs of channels 1 and 2 in the last answer (as sent in its frame), and in the one
  // before: the pulses an answer counts were made at the frame before it.
  uint8_t answeredSigns = 0, pulseSigns = 0;
  // Channels 1 and 2: the pulses the answers since the last tick counted, forward and
  // reverse, each answer's signed by its frame before (two answers may come in one cycle).
  int32_t forwardPulses[2] = {}, reversePulses[2] = {};
};

struct AxisModuleA {
  uint32_t index = 0;
  uint16_t configWord = 0;
  uint16_t overdue = 0;
  uint16_t outputHold = 0;
  uint8_t interruptBytes = 0;
  uint32_t errorCount = 0;
  uint8_t validWords = 0;
  uint16_t interruptCount = 0;
  uint32_t inUse = 0;
  uint32_t highestChannel = 0;
  uint16_t mode[4] = {};  // 0 plain, 1 counting
  struct Channel {
    uint32_t lastExtended = 0, previous = 0;
    uint64_t second = 0, secondPrevious = 0;
    int32_t position = 0, secondPosition = 0;
    uint16_t direction = 1;  // 1 forward, 0xFFFF reverse
  } channels[4];
  uint8_t channelInUse[4] = {};
  AxisChannelRecord records[4] = {};
  int32_t scaled[4] = {};
  uint8_t controlEnable[3] = {};
  uint16_t controlWords[3] = {};
  uint8_t outputEnable[3] = {};
  uint16_t outputWords[3] = {};
  uint32_t latchAState[4] = {}, latchBState[4] = {};

  void Reset();
  uint16_t TakeInterruptCount() {
    const uint16_t n = interruptCount;
    interruptCount = 0;
    return n;
  }
};

// ---- family B ----

struct AxisModuleBTable {
  uint16_t b2Counts[6] = {}, b2Latched[6] = {};
  uint16_t b1Counts[6] = {}, b1Latched[6] = {};
  uint8_t b1Done = 0, b2Done = 0;
  uint8_t positionMode = 0;
  uint16_t inputWords[3] = {};
  uint16_t pairInputs[2] = {};
  uint16_t status[6] = {};
  uint8_t b1Armed = 0, b1Select = 0, b2Running = 0, b2Armed = 0;
  uint32_t periods[6] = {};
  uint8_t b2Enable[6] = {}, direction[6] = {}, idle[6] = {};
  uint16_t b1Outputs[6] = {};
  uint8_t b1Enable[6] = {};
  uint16_t pairOutputs[2] = {};
  uint16_t outputWords[3] = {};
  // Bank 2: the direction mask the last answer brings back (as its frame sent it). The pulses
  // an answer counts were made at the frame before it, so they are signed by the mask of the
  // answer before (a channel's declaration sets its bit).
  uint8_t answeredDirection = 0;
  // Bank 2: the pulses the answers since the last tick counted, forward and reverse (answers
  // may come late, several in a cycle).
  int32_t forwardPulses[6] = {}, reversePulses[6] = {};
};

struct AxisModuleB {
  uint32_t index = 0;
  struct Pulse {
    uint32_t last = 0, previous = 0;
    int32_t position = 0;
  } pulses[6];
  int16_t directionState[6] = {};
  uint16_t configWord = 0;
  uint16_t link[2] = {};
  struct Bank {
    uint32_t inUse = 0;
    uint32_t highestChannel = 0;
    uint8_t state[6] = {};  // 0 unused, 1 newly declared, 2 running
    AxisChannelRecord records[6] = {};
  } banks[2];
  uint8_t inputEnable[3] = {};
  uint32_t inputWords[3] = {};
  uint8_t outputEnable[3] = {};
  uint32_t outputWords[3] = {};
  uint8_t pairInputEnable = 0;
  uint16_t pairInputs[2] = {};
  uint8_t pairOutputEnable = 0;
  uint16_t pairOutputs[2] = {};
  uint32_t latchACounter[6] = {}, latchBCounter[6] = {}, b2LatchCounter[6] = {};
  int32_t runningDirection[6] = {};
  uint32_t zeroCycles[6] = {};
  int32_t holdCycles[6] = {};
  // Module 0 counts the cycles whose requests had no answer for the network card's watchdog.
  uint32_t lostAnswers = 0;
  uint8_t lostAnswerByte = 0;

  void Reset();
  bool InUse() const { return banks[0].inUse != 0 || banks[1].inUse != 0; }
};

// Both families with their tables and frames.
class AxisModuleFamilies {
 public:
  AxisModuleFamilies();
  AxisModuleFamilies(const AxisModuleFamilies&) = delete;
  AxisModuleFamilies& operator=(const AxisModuleFamilies&) = delete;

  AxisModuleA a[kModulesA];
  AxisModuleATable tableA[kModulesA];
  int moduleCountA = 0;
  AxisModuleB b[kModulesB];
  AxisModuleBTable tableB[kModulesB];
  int moduleCountB = 0;

  // The service record of family A: the mailbox request's local blocks (indexes -10 and -11):
  // the switch, the 16 bytes sent and the 32 answered.
  MailboxLocalBlocks service;
  uint8_t serviceLast = 0;

  // The resolvers' channels (kinds 25, 35 and 36); null when out of range.
  AxisChannelRecord* DeclareA(int module, int channel, uint8_t flagByte);
  AxisChannelRecord* DeclareB(int module, int channel, int bank);

  // Frames: the length to send (0: no module in use).
  uint32_t BuildFrameA();
  uint32_t BuildFrameB();
  const uint8_t* FrameA() const { return frameA_; }
  const uint8_t* FrameB() const { return frameB_; }
  // An answer: true when it is this family's (its addresses and the length sent).
  bool ReceiveFrameA(const uint8_t* frame, uint32_t length);
  bool ReceiveFrameB(const uint8_t* frame, uint32_t length);

  // Around the tick.
  void BeforeTick();
  void AfterTick();
  // Family A's halves alone (a carrier that serves no family B).
  void BeforeTickA();
  void AfterTickA();

  // Bus start: frames and tables cleared.
  void ResetFrames();
  // The master stops: the module lists cleared.
  void ClearModuleListA();
  void ResetModulesB();
  bool AnyInUse() const;
  bool AnyInUseA() const;
  bool AnyInUseB() const;

  // 0x224844's report (kModuleEventBytes): family A's interrupt bytes at 8 + i (then cleared)
  // and error counts at 40 + 2i; family B's lost-answer bytes at 24 + i (then cleared) and
  // lost-answer counts at 40 + 2i, over A's when both are there.
  void ReportEvents(uint8_t* out);
  // The same report of family A alone, its valid-word counts at 24 + i.
  void ReportEventsA(uint8_t* out);
  // 0x224C88: the configuration word of every module of both families.
  void SetConfigWords(uint16_t word);

 private:
  void ParseA();
  void ParseB();
  void UpdateDriveState(int i);
  void CopyAxisFeedback(int i);
  void ReadModuleAxes(int i);
  void WriteModuleAxes(int i);
  void DeclareChannelB(int i, int bank, int c);

  uint8_t frameA_[kFrameABytes] = {};
  uint32_t frameALength_ = 0;
  uint8_t frameB_[kFrameBBytes] = {};
  uint32_t frameBLength_ = 0;
  uint16_t frameCounter_ = 0;
};

// The 16-bit count of a module extended against the last 32-bit value.
uint32_t ExtendModuleCount(uint32_t last, uint16_t count);
// The period in 25 MHz ticks of a pulse output at |f| pulses per second.
uint32_t ModulePeriod(int32_t f);

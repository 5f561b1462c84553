#pragma once
// The MECHATROLINK-II link of the MECHATROLINK-II board: the ASIC as master of 8 slave
// stations in 32-byte mode, the station command sequences and the axis records shared with
// the core (Mlink2CoreAxis, board_records.h).
//
// ASIC window: 16-bit registers, register n at byte 2n (0 command, 1 status, 2 events and
// acknowledge, 4 error status, 9 memory address, 10 memory data: every access of 10 moves
// through ASIC memory from the address last written to 9). Control block: word 0 board
// command (5 stop), word 1 interrupt enable (bit 0), word 2 watchdog kick, word 3 output 3.
//
// ASIC memory: W = 17 words a station, N = 9 stations (the master and slaves 1-8), two banks
// of 306 words; station s transmits at bank + W s and answers at bank + 153 + W s; the
// communication parameters at 612. A receive header of 0x00FF means no new answer: the
// station keeps its last one.
//
// Stations run CONNECT, ALM_CLR, SENS_ON, SYNC_SET to SMON, where a servo request edge sends
// SV_ON or SV_OFF and a motion request INTERPOLATE (LATCH while a latch is armed) until the
// request falls. An alarm at SMON or beyond restarts a station: 0xC9 at SMON, any other but
// 0x00 and 0x99 from CONNECT. After a close without a stop the stations that answered get
// DISCONNECT; the next open has them wait (0x99) for its echo and connect again.
#include <cstdint>

#include "driver/board_records.h"

inline constexpr int kMlink2Stations = Mlink2BoardCells::kStations;
inline constexpr uint16_t kMlink2Marker = 0x1020;
inline constexpr int kMlink2PollReads = 65535;
inline constexpr int kMlink2BankPollReads = 20;

// Main command codes.
enum Mlink2Command : uint8_t {
  kMlink2AlarmClear = 0x06,
  kMlink2SyncSet = 0x0D,
  kMlink2Connect = 0x0E,
  kMlink2Disconnect = 0x0F,
  kMlink2SensorOn = 0x23,
  kMlink2Monitor = 0x30,
  kMlink2ServoOn = 0x31,
  kMlink2ServoOff = 0x32,
  kMlink2Interpolate = 0x34,
  kMlink2Latch = 0x38,
  kMlink2Waiting = 0x99,
  kMlink2None = 0xFF,
};

// The start's parameter block and station table.
inline constexpr uint16_t kMlink2Parameters[11] = {1, 0xC109, 1, 8, 4000, 360, 32, 0, 1, 0, 0};
inline constexpr uint8_t kMlink2StationTable[9] = {0xFF, 0x41, 0x42, 0x43, 0x44,
                                                   0x45, 0x46, 0x47, 0x48};

// The ASIC handle.
struct Mlink2Handle {
  uint16_t slaves = 0;
  uint16_t words = 0;     // W
  uint16_t bankMode = 0;  // 0x100: two banks
  uint16_t bank = 0;      // of the current receive
  uint16_t savedAddress = 0;
  uint16_t transmit[2] = {};
  uint16_t receive[2] = {};
  uint16_t parameters = 0;
  uint16_t marker = 0;
  uint16_t counter = 0;
};

// The values SetDefaultParameter derives from the block.
struct Mlink2Setup {
  uint16_t r[4] = {};
  uint16_t c[18] = {};
};
// 0, or -2, -3, -9, -12 for a refused block.
int Mlink2DefaultParameters(const uint16_t (&p)[11], Mlink2Setup* out);

struct Mlink2Edge {
  uint16_t request = 0;
  uint16_t remembered = 0;
  uint16_t idle = 0;
  uint16_t rising = 0;
  uint16_t falling = 0;
  void Detect();
};

struct Mlink2Station {
  uint8_t transmit[32] = {};
  uint8_t receive[32] = {};
  uint16_t current = 0;
  uint16_t watchdog = 0;
};

struct Mlink2AxisRecord {
  uint16_t processed = 0;
  uint8_t code = kMlink2None;  // last built for the station
  uint8_t bytes[16] = {};      // command bytes 1-15
  uint8_t response[16] = {};
  Mlink2Edge servo;
  Mlink2Edge motion;
  uint16_t latchArmed = 0;
  uint16_t latchDone = 0;
  uint8_t echo = 0;
  uint8_t alarm = 0x99;
  uint16_t status = 0;
  uint8_t selection = 0;
  int32_t monitors[12] = {};  // by code 0-11 (7 not kept)
  uint16_t ioMonitor = 0;
  int32_t target = 0;
  int32_t previousTarget = 0;
};

class Mlink2Link {
 public:
  explicit Mlink2Link(Mlink2BoardCells& cells) : cells_(cells) {}

  // The ASIC window and the control block (null: detached; no step touches them then).
  void Attach(uint8_t* asic, uint8_t* control);

  int CheckAsicMemory(uint16_t pattern);
  // The start-up sequence; a failing step traces its label. 0 or its result.
  int SequentInit(const uint16_t (&parameters)[11], const uint8_t (&stations)[9]);

  void ClearAxisRecords();
  void ClearAxisCommands();
  void InitStationBuffers(bool firstOpen);
  void ResetStationCommands();
  void ClearLatches();

  // The cycle, around the core's tick.
  int ReceiveResponses();
  void ProcessResponses();
  void PublishAxisFeedback();
  void TakeCoreRequests();
  void SelectCommands();
  void AdvanceCommands();
  void BuildCommands();
  void SendCommands();

  const Mlink2Handle& Handle() const { return handle_; }
  const Mlink2Station& Station(int i) const { return stations_[i]; }
  const Mlink2AxisRecord& Axis(int i) const { return axes_[i]; }

 private:
  uint16_t Reg(int n) const;
  void SetReg(int n, uint16_t value) const;
  void SetControl(int word, uint16_t value) const;
  uint16_t ControlWord(int word) const;
  bool Poll(int reg, uint16_t bit, bool set, int reads) const;
  void WriteMemory(uint16_t address, uint16_t value) const;
  int AxisCount() const;
  void AdvanceCounter();
  void Rearm();
  void StoreResponse(Mlink2AxisRecord& r, const uint8_t* response, bool monitors, uint8_t code);
  void StoreStationCommand(int station, uint8_t code);
  void BuildSimple(Mlink2Station& s, uint8_t code, bool subCommand);

  Mlink2BoardCells& cells_;
  uint8_t* asic_ = nullptr;
  uint8_t* control_ = nullptr;
  Mlink2Handle handle_;
  Mlink2Station stations_[kMlink2Stations];
  Mlink2AxisRecord axes_[kMlink2Stations];
  uint32_t latchState_[kMlink2Stations] = {};
};

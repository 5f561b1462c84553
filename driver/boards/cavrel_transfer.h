#pragma once
// The Cavrel unit's configuration and calibration transfer: the unit record with the server's
// block, the transfer state machine and the 624-byte packets it writes to the host-to-board
// area (all values little-endian).
//
// The calibration goes first, table by table (kinds 30 table 4, 31 table 1, 32 table 2,
// 33 table 3), then the twelve configuration entries in eight packets (kind 103); the last
// packet of each goes twice. Close sends two packets of phase 205 (kind 107).
#include <cstddef>
#include <cstdint>

#include "driver/board_records.h"

inline constexpr uint32_t kCavrelBlockBytes = 17568;
inline constexpr uint32_t kCavrelConfigurationBytes = 3776;
inline constexpr uint32_t kCavrelCalibrationBytes = 13792;
static_assert(kCavrelConfigurationBytes + kCavrelCalibrationBytes == kCavrelBlockBytes);

// CavrelLinkState.
enum CavrelLink : uint32_t {
  kCavrelLinkOpened = 1,
  kCavrelLinkIdle = 2,
  kCavrelLinkCalibration = 3,  // also the idle state that alternates with 2
  kCavrelLinkConfiguration = 4,
  kCavrelLinkRunning = 5,
  kCavrelLinkClosing = 7,
};

// Transfer codes.
enum CavrelTransferCode : uint32_t {
  kCavrelTransferIdle = 100,
  kCavrelTransferCalibration = 102,
  kCavrelTransferConfiguration = 103,
  kCavrelTransferConfigured = 105,
  kCavrelTransferClosing = 107,
};

// What StepCavrelTransfer returns.
inline constexpr int kCavrelPacketReady = 0;
inline constexpr int kCavrelNothingToSend = 202;

// Packet layout.
inline constexpr uint32_t kCavrelRecords = 12;
inline constexpr uint32_t kCavrelRecordBytes = 48;
inline constexpr uint32_t kCavrelRecordValues = 10;
inline constexpr uint32_t kCavrelCommandByte = 576;
inline constexpr uint32_t kCavrelPhaseByte = 578;
inline constexpr uint32_t kCavrelTransferByte = 579;
inline constexpr uint32_t kCavrelTable4Byte = 584;

// Calibration tables inside the calibration copy.
inline constexpr uint32_t kCavrelTable1 = 0;      // 128 rows of 40 bytes
inline constexpr uint32_t kCavrelTable2 = 5120;   // 12 x 10 x 10 values, plane-major
inline constexpr uint32_t kCavrelTable3 = 9920;   // 12 x 10 entries of 8 values
inline constexpr uint32_t kCavrelTable4 = 13760;  // 8 values
// The configuration's twelve 240-byte entries (60 values each) start here.
inline constexpr uint32_t kCavrelConfigurationEntries = 896;

struct CavrelTransferState {
  uint32_t code = kCavrelTransferIdle;
  uint32_t step = 0;
  uint32_t plane = 0;
  uint32_t tableRow = 0;  // table 1
  uint32_t column = 0;
  uint32_t row = 0;
};

struct CavrelUnitRecord {
  uint32_t linkState = 0;  // CavrelLinkState
  uint32_t startWords[15] = {};
  uint8_t configuration[kCavrelConfigurationBytes] = {};
  uint8_t calibration[kCavrelCalibrationBytes] = {};
  CavrelTransferState transfer;
  alignas(8) uint8_t packet[kCavrelImageBytes] = {};  // CavrelPacket
};

void InitCavrelTransfer(uint32_t code, CavrelTransferState& transfer, uint8_t* packet);
// kCavrelPacketReady when record.packet holds a packet to send, kCavrelNothingToSend when
// there is none; a code other than the record's leaves everything as it is.
int StepCavrelTransfer(uint32_t code, CavrelUnitRecord& record);
// Fills record.packet for one kind (30-33, 103, 105, 107) and moves the counters on.
void BuildCavrelPacket(uint32_t kind, CavrelUnitRecord& record);

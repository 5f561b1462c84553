#pragma once
// CanOpenConfig.txt's [CanOpen] section: the flags of the axis handling, the board entries
// and the node entries (one per PDO pair of a node), with the image sizes they give.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnel {

constexpr int kImageBytes = 1024;
constexpr int kMaxBoardEntries = 16;
constexpr int kMaxNodeEntries = 128;
constexpr int32_t kUnset = -1;

struct BoardEntry {
  int32_t type = 1;
  int32_t number = 1;
  int32_t master = 0;
  int32_t statusOffset = kUnset;  // four status bytes in the input image
  int32_t baud = 0;               // kbit/s
  int32_t sync = 0;               // 0: none, else the SYNC period value
};

struct NodeEntry {
  int32_t node = 1;
  int32_t rxPdo = 1;  // the node's transmit PDO the master receives
  int32_t txPdo = 1;  // the node's receive PDO the master sends
  int32_t rxBytes = 1;
  int32_t txBytes = 1;
  int32_t rxOffset = kUnset;
  int32_t txOffset = kUnset;
  int32_t emergencyOffset = kUnset;  // eight bytes
  int32_t master = 1;
  // Filled at start-up.
  bool missing = false;
  uint32_t driverBit = 0;
};

struct CanOpenFlags {
  int32_t checkStopPosition = 1;  // FlagCheckStopPosizione
  int32_t followingError = 1;
  int32_t signalFollowingError = 0;
  int32_t signalFault = 1;
  int32_t signalFaultHome = 1;
  int32_t checkStopTorque = 1;
};

struct CanOpenConfig {
  int32_t numMaxSegment = 5;
  CanOpenFlags flags;
  std::vector<BoardEntry> boards;  // at most 16
  std::vector<NodeEntry> nodes;    // at most 128
  int32_t inputBytes = 0;
  int32_t outputBytes = 0;
};

// Reads the section (values in plain decimal); flags and NumMaxSegment missing or "-999" are
// written back with their defaults. Values out of range are replaced as the module's table
// says; an area that passes the 1024-byte images gets offset -1 and NumMaxSegment above 128
// reads as 128.
CanOpenConfig ReadCanOpenConfig(const std::string& path);

// The bit-timing index of a bit rate, or -1 for a rate the board does not run.
int BitTimingIndex(int32_t kbits);

}  // namespace quarnel

#pragma once
// The board record as the resolvers need it: what a board device registers in its
// DriverState table so that the core can bind axis channels and PLC points to its cells.
// The board classes own the meaning of the cells; the resolvers only mark what they hand
// out (used flags, the highest channel in use) and return addresses at the kind's stride.
#include <cstdint>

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

#pragma once
// The images the axis interface adapters hand out for a board of their kind, as the PLC
// points of the adapter board kinds bind to them. Unless a lookup is installed (tests install
// one of their own), the channel blocks of the point resolver answer (RtAxisAdapterImage):
// the same cells the adapters' point-kind lookups find for a counter channel.
#include <cstdint>

struct RtPortRecord;

// An image: its first byte and how many bytes from there belong to it; none when bytes is 0.
struct RtAdapterImage {
  uint8_t* data = nullptr;
  uint32_t bytes = 0;
};

class RtAdapterImages {
 public:
  virtual ~RtAdapterImages() = default;
  // The image of the adapter of boardKind for (board, address, channel); channel is 0 where
  // the kind names none.
  virtual RtAdapterImage Find(int boardKind, int board, int32_t address, int channel) = 0;
};

// Installs a lookup (null: none, every image is missing); returns the one replaced.
RtAdapterImages* RtInstallAdapterImages(RtAdapterImages* images);

RtAdapterImage RtFindAdapterImage(int boardKind, int board, int32_t address, int channel);

// What a lookup found: the channel's register block, image or I/O byte (an I/O port number
// for a port board), and how many bytes from there belong to it. Nothing: address 0.
struct RtBoardCell {
  uintptr_t address = 0;
  uint64_t bytes = 0;
  bool port = false;                   // address is an I/O port base
  RtPortRecord* portRecord = nullptr;  // port boards: the board's record
  bool Found() const { return address != 0 && bytes > 0; }
  uint8_t* Bytes() const { return port ? nullptr : reinterpret_cast<uint8_t*>(address); }
};

// Point-kind lookup (form a): the packed point kind << 24 | board << 16 | address << 8 |
// channel through ResolveIoPoint; nothing without asking when board or address is above 15
// or the channel is 0 or above maxChannel. The cell is the resolver's channel block.
RtBoardCell RtPointKindLookup(uint8_t kind, int maxChannel, int board, int address, int channel);

// The image a PLC point of an adapter board kind binds to (analog outputs of kinds 7, 15,
// 17, 28 and 30 on the channel blocks of types 11, 20, 30, 60 and 61); none for any other
// kind or an absent board.
RtAdapterImage RtAxisAdapterImage(int boardKind, int board, int32_t address, int channel);

#include "driver/core/points/rt_adapter_images.h"

#include <atomic>

#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"

namespace {

std::atomic<RtAdapterImages*> installed{nullptr};

bool IsDummy(uintptr_t address) {
  const uintptr_t dummy = reinterpret_cast<uintptr_t>(DummyCell);
  return address == 0 || (address >= dummy && address < dummy + kDummyCellBytes);
}

// Bytes of the channel block the resolver hands out for a point kind.
uint64_t ChannelBlockBytes(uint8_t kind) {
  switch (kind) {
    case 0x11:
      return 44;  // Sercos
    case 0x12:    // TEB
    case 0x13:
      return 42;  // MECHATROLINK-II
    case 0x1E:
      return 48;  // EtherCAT drive table
    default:
      return 40;  // counter channels and EtherCAT modules
  }
}

}  // namespace

RtAdapterImages* RtInstallAdapterImages(RtAdapterImages* images) {
  return installed.exchange(images);
}

RtAdapterImage RtFindAdapterImage(int boardKind, int board, int32_t address, int channel) {
  RtAdapterImages* images = installed.load();
  const RtAdapterImage image = images != nullptr
                                   ? images->Find(boardKind, board, address, channel)
                                   : RtAxisAdapterImage(boardKind, board, address, channel);
  return image.data != nullptr && image.bytes > 0 ? image : RtAdapterImage{};
}

RtBoardCell RtPointKindLookup(uint8_t kind, int maxChannel, int board, int address, int channel) {
  if (board < 0 || board > 15 || address < 0 || address > 15 || channel < 1 ||
      channel > maxChannel) {
    return {};
  }
  const uint32_t point = (uint32_t{kind} << 24) | (static_cast<uint32_t>(board) << 16) |
                         (static_cast<uint32_t>(address) << 8) | static_cast<uint32_t>(channel);
  const uintptr_t cell = ResolveIoPoint(point);
  if (IsDummy(cell) || cell == kAbsentPortBase) return {};
  return RtBoardCell{cell, ChannelBlockBytes(kind)};
}

// The PLC board kinds whose analog outputs lie on a counter channel's block: the lookup of
// the channel's interface type (11, 20, 30, 60, 61) answers for (board, address, channel).
RtAdapterImage RtAxisAdapterImage(int boardKind, int board, int32_t address, int channel) {
  struct KindLookup {
    int boardKind;
    uint8_t pointKind;
    int maxChannel;
  };
  static constexpr KindLookup kKinds[] = {
      {7, 0x0B, 4}, {15, 0x0D, 6}, {17, 0x0C, 6}, {28, 0x23, 6}, {30, 0x24, 6}};
  for (const KindLookup& kind : kKinds) {
    if (kind.boardKind != boardKind) continue;
    if (address < 0 || address > 0xFF) return {};
    const RtBoardCell cell = RtPointKindLookup(kind.pointKind, kind.maxChannel, board,
                                               static_cast<int>(address), channel);
    if (!cell.Found()) return {};
    return RtAdapterImage{cell.Bytes(), static_cast<uint32_t>(cell.bytes)};
  }
  return {};
}

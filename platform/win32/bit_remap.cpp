/*
 * Add cuts a field wherever either side crosses a byte boundary and appends the pieces to one flat
 * array, which both copies walk in the order added. It changes nothing until every check has
 * passed, so a refused field leaves the map as it was. The copies compare busSize once with the
 * highest bus byte Add recorded; the local buffer comes without a size and must reach every
 * piece's local byte.
 */
#include "platform/win32/bit_remap.h"

#include <algorithm>
#include <cstring>

namespace {

// Needs firstBit + bits to be at most 8: 3 bits from bit 2 give 7 << 2 = 0x1C.
uint8_t MaskOf(uint32_t firstBit, uint32_t bits) {
  return static_cast<uint8_t>(((1u << bits) - 1u) << firstBit);
}

}  // namespace

// Ten bits from bus bit 6 to local bit 3 split into 2, 3 and 5, so three pieces.
uint32_t RemapPiecesNeeded(uint32_t bits, uint32_t busBit, uint32_t localBit) {
  uint32_t pieces = 0;
  uint64_t bus = busBit;
  uint64_t local = localBit;
  while (bits > 0) {
    const uint32_t n = std::min(
        {bits, 8u - static_cast<uint32_t>(bus % 8), 8u - static_cast<uint32_t>(local % 8)});
    bits -= n;
    bus += n;
    local += n;
    ++pieces;
  }
  return pieces;
}

RemapAdd BitRemap::Add(uint32_t bits, uint32_t busBit, uint32_t localBit) {
  if (groupCount_ >= kRemapCapacity) return RemapAdd::TooManyFields;
  // 64-bit ends: a field near 2^32 bits must not wrap round to a small offset.
  const uint64_t busEnd = uint64_t{busBit} + bits;
  const uint64_t localEnd = uint64_t{localBit} + bits;
  if (bits > 0 && (busEnd > uint64_t{busLimit_} * 8 || localEnd > uint64_t{localLimit_} * 8)) {
    return RemapAdd::PastImage;
  }
  // Counted with the same cuts as the loop below, which can then fill pieces_ without a check of
  // its own.
  if (pieceCount_ + RemapPiecesNeeded(bits, busBit, localBit) > kRemapCapacity) {
    return RemapAdd::TooManyPieces;
  }
  RemapGroup& group = groups_[groupCount_++];
  group.pieceCount = 0;
  group.firstPiece = pieceCount_;
  uint32_t bus = busBit;
  uint32_t local = localBit;
  while (bits > 0) {
    RemapPiece& piece = pieces_[pieceCount_++];
    piece.busBit = static_cast<uint16_t>(bus % 8);
    piece.localBit = static_cast<uint16_t>(local % 8);
    piece.busByte = bus / 8;
    piece.localByte = local / 8;
    const uint32_t n = std::min({bits, 8u - piece.busBit, 8u - piece.localBit});
    piece.busMask = MaskOf(piece.busBit, n);
    piece.localMask = MaskOf(piece.localBit, n);
    busBytesUsed_ = std::max(busBytesUsed_, piece.busByte + 1);
    bits -= n;
    bus += n;
    local += n;
    ++group.pieceCount;
  }
  return RemapAdd::Added;
}

void BitRemap::BusToLocal(const uint8_t* bus, uint32_t busSize, uint8_t* local) const {
  if (busSize < busBytesUsed_) return;
  for (uint32_t i = 0; i < pieceCount_; ++i) {
    const RemapPiece& p = pieces_[i];
    const auto v = static_cast<uint8_t>((((bus[p.busByte] & p.busMask) >> p.busBit) << p.localBit) &
                                        p.localMask);
    local[p.localByte] = static_cast<uint8_t>(v | (local[p.localByte] & ~p.localMask));
  }
}

void BitRemap::LocalToBus(const uint8_t* local, uint8_t* bus, uint32_t busSize) const {
  std::memset(bus, 0, busSize);
  if (busSize < busBytesUsed_) return;
  for (uint32_t i = 0; i < pieceCount_; ++i) {
    const RemapPiece& p = pieces_[i];
    const auto v = static_cast<uint8_t>(
        (((local[p.localByte] & p.localMask) >> p.localBit) << p.busBit) & p.busMask);
    // Keeps what earlier pieces put in this byte; where fields overlap on the bus, the later one
    // wins.
    bus[p.busByte] = static_cast<uint8_t>(v | (bus[p.busByte] & ~p.busMask));
  }
}

#pragma once
// Bit-field maps between two byte images, cut once into byte pieces so that each copy is one
// masked shift and merge per piece. The server's EtherCAT remap and the driver's EtherCAT
// master both use it: the bus side is the EtherCAT image, the local side the exchange half
// (server) or the core's field-bus image (driver).
//
// A map is a list of fields {bits, bus bit offset, local bit offset}, bit 0 the least
// significant bit of byte 0. A direction holds at most 1024 fields and 1024 pieces, and every
// piece lies inside both image limits given at construction; a field that would break either
// is refused whole, so the copies never touch a byte past an image.
#include <array>
#include <cstdint>

inline constexpr uint32_t kRemapCapacity = 1024;
// What the kernel master's tables may reach: its largest EtherCAT image and the core's
// field-bus images. The server checks the tables it sends against the same numbers.
inline constexpr uint32_t kKernelRemapBusBytes = 65536;
inline constexpr uint32_t kKernelRemapCoreBytes = 2048;

struct RemapPiece {
  uint16_t busBit;    // first bit inside the bus byte
  uint16_t localBit;  // first bit inside the local byte
  uint8_t busMask;
  uint8_t localMask;
  uint32_t busByte;
  uint32_t localByte;
};

struct RemapGroup {
  uint32_t pieceCount;
  uint32_t firstPiece;
};

enum class RemapAdd {
  Added,
  TooManyFields,  // 1024 fields already
  TooManyPieces,  // the field's pieces pass 1024
  PastImage,      // a bit of the field lies past one of the images
};

class BitRemap {
 public:
  // The highest byte count each side may address.
  BitRemap(uint32_t busLimit, uint32_t localLimit) : busLimit_(busLimit), localLimit_(localLimit) {}

  void Clear() {
    groupCount_ = 0;
    pieceCount_ = 0;
    busBytesUsed_ = 0;
  }

  // Cuts one field into pieces; a field of 0 bits is a group without pieces.
  RemapAdd Add(uint32_t bits, uint32_t busBit, uint32_t localBit);

  // Inputs: bus image to local image; bits of the local image outside every piece stay. A bus
  // image smaller than the pieces need copies nothing.
  void BusToLocal(const uint8_t* bus, uint32_t busSize, uint8_t* local) const;
  // Outputs: the bus image is cleared over busSize, then the local image's bits go in. A bus
  // image smaller than the pieces need gets zeros only.
  void LocalToBus(const uint8_t* local, uint8_t* bus, uint32_t busSize) const;

  uint32_t GroupCount() const { return groupCount_; }
  uint32_t PieceCount() const { return pieceCount_; }
  // Bytes of the bus image the pieces reach (the highest bus byte + 1).
  uint32_t BusBytesUsed() const { return busBytesUsed_; }
  const RemapGroup& Group(uint32_t i) const { return groups_[i]; }
  const RemapPiece& Piece(uint32_t i) const { return pieces_[i]; }

 private:
  uint32_t busLimit_;
  uint32_t localLimit_;
  uint32_t groupCount_ = 0;
  uint32_t pieceCount_ = 0;
  uint32_t busBytesUsed_ = 0;
  std::array<RemapGroup, kRemapCapacity> groups_{};
  std::array<RemapPiece, kRemapCapacity> pieces_{};
};

// Pieces a field of bits needs from these two start bits.
uint32_t RemapPiecesNeeded(uint32_t bits, uint32_t busBit, uint32_t localBit);

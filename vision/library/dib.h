#pragma once
// CDib: an 8-bit device-independent bitmap in memory (bottom-up rows, each padded to a
// multiple of 4 bytes) with its information header, colour table and palette, and the
// bitmap file format around it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vision/library/state.h"

namespace pixora {

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kBitsOffset = kFileHeaderBytes + sizeof(BitmapHeader);  // 1078

class CDib {
 public:
  // From a slot's picture (width x height bytes, bottom-up); the palette is borrowed.
  CDib(const Palette* palette, const BitmapHeader& header, const uint8_t* slotPixels, int width,
       int height);
  // From an array of width x height bytes, rows in order, copied into padded rows. The
  // palette is borrowed when given.
  CDib(const Palette* palette, const BitmapHeader& header, const uint8_t* pixels, int width,
       int height, bool borrowPalette);

  // The 8-bit bitmap file of the given size (0 x 0: the file's own, width 1-8191 and height
  // 1-32767), or nullopt when the file is not one: "BM", an information header of 40 bytes or
  // more, 8 bits, no compression, exactly that width and height (negative: top-down rows,
  // turned over here), and all rows within the file.
  static std::optional<CDib> Read(const std::string& path, int width, int height,
                                  std::string* why = nullptr);

  int ColourCount() const;
  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t RowBytes() const { return RowBytesOf(width_); }
  static size_t RowBytesOf(int width) { return (static_cast<size_t>(width) + 3) / 4 * 4; }
  const std::vector<uint8_t>& Bits() const { return bits_; }
  const Palette* GetPalette() const { return palette_; }
  bool PaletteBorrowed() const { return paletteBorrowed_; }

  // The file: file header, information header, colour table, bits. The bytes written, 0 on
  // a failed write.
  size_t Write(std::FILE* file) const;
  // The same with the row size of the given width.
  size_t WriteWithWidth(std::FILE* file, int width) const;

 private:
  CDib() = default;

  std::vector<uint8_t> bits_;
  BitmapHeader header_{};
  bool paletteBorrowed_ = true;
  const Palette* palette_ = nullptr;
  std::unique_ptr<Palette> ownPalette_;
  int width_ = 0;
  int height_ = 0;
};

// Writes a file through a temporary file beside it, flushed to disk and renamed over the
// target, so a failure leaves the old file as it was. write gets the open file and says
// whether it succeeded.
bool ReplaceFile(const std::string& path, const std::function<bool(int fd)>& write);
// The bitmap file of a CDib written by ReplaceFile, its rows as wide as the CDib's or, when
// given, as rowWidth's.
bool ReplaceWithDib(const std::string& path, const CDib& dib, std::optional<int> rowWidth);

}  // namespace pixora

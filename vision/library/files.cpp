// Bitmap files into and out of slots, and a rectangle as a 1-bit TIFF file.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vision/library/dib.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The rectangle of a TIFF file: its end limited to the last column and row, its start to
// the picture, and the result cut to the picture (a start left of the picture would
// otherwise keep its whole width).
Region TiffRectangle(const VisionState& state, int slot, int x, int y, int s1, int s2) {
  const PixelPoint at = ToPixel(state, slot, x, y);
  // For example, a start at column 90 with s1 = 30 in a picture 100 wide gives an end of 99, so
  // the extent passed on is 9 columns.
  const int64_t endColumn = std::min<int64_t>(at.column + s1, state.width - 1);
  const int64_t endRow = std::min<int64_t>(at.row + s2, state.height - 1);
  const int64_t column = std::min<int64_t>(at.column, state.width - 1);
  const int64_t row = std::min<int64_t>(at.row, state.height - 1);
  return CutRectangle(state, std::max<int64_t>(column, 0), std::max<int64_t>(row, 0),
                      endColumn - column, endRow - row);
}

// Each row must hold at least width values, as they are read without a bounds check.
bool WriteTiff(int fd, const std::string& name, const std::vector<std::vector<uint8_t>>& rows,
               uint32_t width) {
  // TIFFClose closes the descriptor it works on, so libtiff gets a duplicate and the caller's fd
  // stays open.
  const int own = ::dup(fd);
  if (own < 0) return false;
  TIFF* tiff = TIFFFdOpen(own, name.c_str(), "w");
  // A failed open leaves the duplicate with this function, which must close it or leak a
  // descriptor.
  if (!tiff) {
    ::close(own);
    return false;
  }
  const auto height = static_cast<uint32_t>(rows.size());
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  // With this photometric a 1 bit shows as white, so non-zero pixels come out white and zero
  // pixels black.
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 96.0);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 96.0);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // The default strip size is derived from the scanline size, so the width and sample tags have to
  // be set before it.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tiff)), 0);
  // Ten pixels need (10 + 7) / 8 = 2 bytes; a shorter scanline buffer would be overrun below, so
  // nothing is written then.
  bool written = line.size() >= (width + 7) / 8;
  for (uint32_t r = 0; written && r < height; ++r) {
    // Bits are only ORed in, so the previous row has to be cleared first.
    std::fill(line.begin(), line.end(), 0);
    for (uint32_t c = 0; c < width; ++c) {
      // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1.
      if (rows[r][c] != 0) line[c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
    }
    written = TIFFWriteScanline(tiff, line.data(), r, 0) == 1;
  }
  // TIFFClose returns nothing, so the flush is what reveals a late write error. It stands first in
  // the condition so that it runs even after a failed row.
  written = TIFFFlush(tiff) == 1 && written;
  TIFFClose(tiff);
  return written;
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

int LoadBmpImage(const char* fileName, int slot) {
  VisionState& state = State();
  if (!state.initialised || !fileName) return 0;
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen) return 0;
  const std::optional<CDib> dib = CDib::Read(fileName, state.width, state.height);
  if (!dib) return 0;
  uint8_t* pixels = state.images[*chosen].pixels.get();
  // Copied row by row because the bitmap's rows are RowBytes() apart, while the slot's rows follow
  // each other at exactly the picture's width.
  for (int r = 0; r < state.height; ++r) {
    std::memcpy(pixels + static_cast<size_t>(state.width) * r,
                dib->Bits().data() + dib->RowBytes() * r, state.width);
  }
  return 1;
}

int SaveBmpImage(int /*unused*/, const char* fileName, int slot) {
  VisionState& state = State();
  if (!state.initialised || !fileName) return 0;
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen) return 0;
  // Palette 0 and header 0 serve whichever slot is saved; only the pixels come from the chosen
  // one.
  const CDib dib(&state.palettes[0], state.headers[0], state.images[*chosen].pixels.get(),
                 state.width, state.height);
  return ReplaceWithDib(fileName, dib, std::nullopt) ? 1 : 0;
}

int SaveFileTiff(int x, int y, int s1, int s2, const char* fileName, int slot) {
  VisionState& state = State();
  if (!state.initialised || !fileName) return 0;
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen) return 0;
  const Region box = TiffRectangle(state, *chosen, x, y, s1, s2);
  // A TIFF file of no pixels is no picture: refused.
  if (box.Empty()) return 0;
  const uint8_t* pixels = state.images[*chosen].pixels.get();
  // The right and bottom edges are exclusive, so the plain difference is the pixel count.
  const auto width = static_cast<size_t>(box.right - box.left);
  std::vector<std::vector<uint8_t>> rows;
  for (int64_t r = box.top; r < box.bottom; ++r) {
    const uint8_t* from = pixels + state.IndexOf(static_cast<int>(box.left), static_cast<int>(r));
    rows.emplace_back(from, from + width);
  }
  const bool written = ReplaceFile(fileName, [&](int fd) {
    return WriteTiff(fd, fileName, rows, static_cast<uint32_t>(width));
  });
  return written ? 1 : 0;
}

}  // extern "C"

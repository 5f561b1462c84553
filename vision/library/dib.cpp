/*
 * Converts 8-bit pictures between tightly packed pixel arrays, padded bitmap rows in memory and
 * bitmap files on disk. A CDib is built from pixels in memory or by Read, which checks the file's
 * headers against its real size before it allocates and reads any rows. Header fields go through
 * little-endian byte helpers, so neither alignment nor host byte order matters. Writing runs from
 * ReplaceWithDib through ReplaceFile, which supplies a temporary file, to WriteWithWidth, and the
 * target changes only at the final rename.
 */
#include "vision/library/dib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pixora {
namespace {

// Stores the low 16 bits, low byte first; Put32 relies on the upper half being dropped here. The
// value 1078 (0x0436) becomes the bytes 36 04.
void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value);
  Put16(at + 2, value >> 16);
}
uint32_t Get16(const uint8_t* at) { return at[0] | static_cast<uint32_t>(at[1]) << 8; }
uint32_t Get32(const uint8_t* at) { return Get16(at) | Get16(at + 2) << 16; }

// Closes a descriptor when it goes.
struct Descriptor {
  // -1 means nothing to close. Code that closes the descriptor itself must set this back, or the
  // destructor would close the number a second time.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// pread may deliver fewer bytes than asked, so the loop goes on until all have arrived. End of
// file before that is a failure, and the buffer may then be partly filled.
bool ReadAt(int fd, uint8_t* into, size_t bytes, off_t at) {
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, into, bytes, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    bytes -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace

// Fields not set here stay zero: no compression, and a used-colours count of 0, which ColourCount
// turns into 256 from the 8 bits per pixel. The colour table starts out all black.
BitmapHeader MakeBitmapHeader(int width, int height) {
  BitmapHeader header{};
  Put32(header.data(), kInfoHeaderBytes);
  Put32(header.data() + 4, static_cast<uint32_t>(width));
  Put32(header.data() + 8, static_cast<uint32_t>(height));
  Put16(header.data() + 12, 1);  // planes
  Put16(header.data() + 14, 8);  // bits per pixel
  return header;
}

CDib::CDib(const Palette* palette, const BitmapHeader& header, const uint8_t* slotPixels, int width,
           int height)
    : header_(header), paletteBorrowed_(true), palette_(palette), width_(width), height_(height) {
  const size_t row = RowBytes();
  // Zeroing first gives the padding a fixed value. A width of 5 has rows of 8 bytes: 5 copied from
  // the source, then 3 zeros.
  bits_.assign(row * static_cast<size_t>(height), 0);
  for (int r = 0; r < height; ++r) {
    std::memcpy(bits_.data() + row * r, slotPixels + static_cast<size_t>(width) * r, width);
  }
}

CDib::CDib(const Palette* palette, const BitmapHeader& header, const uint8_t* pixels, int width,
           int height, bool borrowPalette)
    : CDib(palette, header, pixels, width, height) {
  // Only the flag differs: the palette pointer is stored and not copied in either case, so the
  // palette must outlive this object.
  paletteBorrowed_ = borrowPalette;
}

int CDib::ColourCount() const {
  const uint32_t used = Get32(header_.data() + 32);
  // The cap at 256 keeps the table within the header array, from which WriteWithWidth writes 40 +
  // 4 * count bytes in one go.
  if (used != 0) return static_cast<int>(std::min<uint32_t>(used, 256));
  switch (Get16(header_.data() + 14)) {
    case 1:
      return 2;
    case 4:
      return 16;
    case 8:
      return 256;
    default:
      return 0;
  }
}

size_t CDib::Write(std::FILE* file) const { return WriteWithWidth(file, width_); }

size_t CDib::WriteWithWidth(std::FILE* file, int width) const {
  // The smaller row size keeps fwrite inside a stored row. With a stored width of 10 (rows of 12
  // bytes) and a given width of 5, the first 8 bytes of each row are written.
  const size_t row = std::min(RowBytesOf(width), RowBytes());
  const size_t image = row * static_cast<size_t>(height_);
  const size_t colours = static_cast<size_t>(ColourCount()) * 4;
  // With 256 colours this is 14 + 40 + 1024 = 1078.
  const size_t offset = kFileHeaderBytes + kInfoHeaderBytes + colours;
  uint8_t head[kFileHeaderBytes] = {'B', 'M'};
  Put32(head + 2, static_cast<uint32_t>(offset + image));
  Put32(head + 10, static_cast<uint32_t>(offset));
  BitmapHeader info = header_;
  Put32(info.data() + 4, static_cast<uint32_t>(width));
  Put32(info.data() + 20, static_cast<uint32_t>(image));
  if (std::fwrite(head, 1, sizeof head, file) != sizeof head) return 0;
  if (std::fwrite(info.data(), 1, kInfoHeaderBytes + colours, file) != kInfoHeaderBytes + colours)
    return 0;
  for (int r = 0; r < height_; ++r) {
    if (std::fwrite(bits_.data() + RowBytes() * r, 1, row, file) != row) return 0;
  }
  // Never 0, as the headers alone count, so 0 is free to mean a failed write.
  return offset + image;
}

std::optional<CDib> CDib::Read(const std::string& path, int width, int height, std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<CDib> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Without waiting: a pipe named like a picture would otherwise hold the caller for ever.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return refuse("cannot be opened");
  struct stat status {};
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return refuse("not a file");
  const auto size = static_cast<uint64_t>(status.st_size);
  uint8_t head[kFileHeaderBytes + kInfoHeaderBytes];
  if (size < sizeof head || !ReadAt(file.fd, head, sizeof head, 0)) return refuse("too short");
  if (head[0] != 'B' || head[1] != 'M') return refuse("not a bitmap");
  const uint8_t* info = head + kFileHeaderBytes;
  if (Get32(info) < kInfoHeaderBytes) return refuse("unknown information header");
  if (Get16(info + 14) != 8) return refuse("not 8 bits per pixel");
  if (Get32(info + 16) != 0) return refuse("compressed");
  const auto fileWidth = static_cast<int32_t>(Get32(info + 4));
  const auto fileHeight = static_cast<int32_t>(Get32(info + 8));
  const bool topDown = fileHeight < 0;
  // Widened to 64 bits before negating, because the lowest 32-bit value has no positive
  // counterpart in 32 bits.
  const int64_t fileRows = topDown ? -static_cast<int64_t>(fileHeight) : fileHeight;
  if (width == 0 && height == 0) {
    if (fileWidth < 1 || fileWidth > kMaxWidth || fileRows < 1 || fileRows > kMaxHeight)
      return refuse("size out of range");
    width = fileWidth;
    height = static_cast<int>(fileRows);
  } else if (fileWidth != width || fileRows != height) {
    return refuse("not the picture's size");
  }
  const uint64_t offset = Get32(head + 10);
  const uint64_t row = RowBytesOf(width);
  // The offset is compared first, so that size - offset cannot wrap around.
  if (offset > size || row * static_cast<uint64_t>(height) > size - offset)
    return refuse("rows past the end of the file");
  CDib dib;
  dib.width_ = width;
  dib.height_ = height;
  dib.bits_.assign(row * height, 0);
  if (!ReadAt(file.fd, dib.bits_.data(), dib.bits_.size(), static_cast<off_t>(offset)))
    return refuse("unreadable");
  if (topDown) {
    // Swapping stops at the middle: with 5 rows, 0 trades with 4 and 1 with 3, while row 2 stays.
    for (int r = 0; r < height / 2; ++r) {
      std::swap_ranges(dib.bits_.begin() + row * r, dib.bits_.begin() + row * (r + 1),
                       dib.bits_.begin() + row * (height - 1 - r));
    }
  }
  // Built afresh rather than copied from the file, so the height is positive, matching the rows as
  // they now lie.
  dib.header_ = MakeBitmapHeader(width, height);
  // The colour table as far as the file holds it before the bits.
  const uint64_t tableAt = kFileHeaderBytes + Get32(info);
  // The table ends where the pixels begin. A 40-byte header with pixels at 118 leaves 64 bytes, or
  // 16 colours; the other entries stay black.
  const uint64_t tableBytes = std::min<uint64_t>(offset > tableAt ? offset - tableAt : 0, 256 * 4);
  if (tableBytes > 0) {
    ReadAt(file.fd, dib.header_.data() + kInfoHeaderBytes, tableBytes, static_cast<off_t>(tableAt));
  }
  dib.ownPalette_ = std::make_unique<Palette>();
  for (int v = 0; v < 256; ++v) {
    const uint8_t* entry = dib.header_.data() + kInfoHeaderBytes + 4 * v;
    // Table entries lie in the file as blue, green, red and a spare byte.
    dib.ownPalette_->entries[v] = Rgb(entry[2], entry[1], entry[0]);
  }
  // The palette lives on the heap, so this pointer stays valid when the CDib is moved out to the
  // caller.
  dib.palette_ = dib.ownPalette_.get();
  dib.paletteBorrowed_ = false;
  return dib;
}

bool ReplaceWithDib(const std::string& path, const CDib& dib, std::optional<int> rowWidth) {
  return ReplaceFile(path, [&](int fd) {
    // fclose closes the descriptor beneath the stream, while ReplaceFile still needs its own for
    // fsync; hence the duplicate.
    const int own = ::dup(fd);
    std::FILE* file = own < 0 ? nullptr : ::fdopen(own, "wb");
    if (!file) {
      if (own >= 0) ::close(own);
      return false;
    }
    const bool ok = (rowWidth ? dib.WriteWithWidth(file, *rowWidth) : dib.Write(file)) != 0;
    // fclose comes first so that it runs even after a failed write. It flushes the buffer, so its
    // result counts too.
    return std::fclose(file) == 0 && ok;
  });
}

bool ReplaceFile(const std::string& path, const std::function<bool(int fd)>& write) {
  const std::filesystem::path target(path);
  std::error_code error;
  if (std::filesystem::is_directory(target, error)) return false;
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string temporary =
      (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
      ("." + target.filename().string() + ".XXXXXX");
  Descriptor file{::mkstemp(temporary.data())};
  if (file.fd < 0) return false;
  // A file that is replaced keeps its permissions; a new one gets the usual ones.
  struct stat old {};
  mode_t mode;
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives a
    // new file 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkstemp creates the file for its owner alone, hence the fchmod. The data is synced before the
  // rename, so the new name cannot reach the disk ahead of its contents.
  bool written = ::fchmod(file.fd, mode) == 0 && write(file.fd) && ::fsync(file.fd) == 0;
  written = ::close(file.fd) == 0 && written;
  file.fd = -1;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  Descriptor folder{::open(std::filesystem::path(temporary).parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The target is already replaced by now, so a failure here does not change the result.
  if (folder.fd >= 0) ::fsync(folder.fd);
  return true;
}

}  // namespace pixora

namespace pixora {

// Packs each entry as 0x00RRGGBB: table bytes 10 20 30 (hex) become 0x302010.
ColourTable ColoursOf(const BitmapHeader& header) {
  ColourTable colours{};
  for (int v = 0; v < 256; ++v) {
    const uint8_t* entry = header.data() + kInfoHeaderBytes + 4 * v;
    colours[v] =
        static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[1]) << 8 | entry[0];
  }
  return colours;
}

}  // namespace pixora

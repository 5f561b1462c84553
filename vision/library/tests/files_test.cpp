/*
 * Runs the library's bitmap and TIFF calls on real files and has the results judged by OpenCV,
 * libtiff and the raw bytes. The fixture gives a test its own temporary folder, opens a slot on
 * request and fills it with a pattern that tells rows and columns apart. A typical test saves the
 * slot, reads the file by other means, clears the buffer and loads it back. Damaged files are made
 * by changing single header bytes of a good one, so that a refusal has one cause.
 */
#include <sys/stat.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "vision/library/dib.h"
#include "vision/library/palettes.h"
#include "vision/library/state.h"
#include "vision/library/tests/library_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces what the file held; the unnamed stream closes at the end of the statement, so the bytes
// can be read straight afterwards.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FilesTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    folder_ = fs::temp_directory_path() /
              ("pixora_files_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process number would spoil the tests that
    // count files or expect none.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Removing entries needs write permission on the folder, so the owner's rights are put back
    // first.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder_);
    LibraryTest::TearDown();
  }
  // Opens slot 0. A failed open is reported but does not stop the test, and the null buffer is
  // returned.
  uint8_t* Open(int width, int height) {
    uint8_t* buffer = nullptr;
    EXPECT_EQ(OpenCPixora(width, height, &buffer, 0, nullptr), 1);
    return buffer;
  }
  // Every pixel a pattern of its column and picture row.
  static void Fill(uint8_t* buffer, int width, int height) {
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        // The value wraps at 256: column 40, row 5 gives 280 + 15 = 295, stored as 39. Going
        // through IndexOf leaves the order of the rows in memory to the library.
        buffer[State().IndexOf(c, r)] = static_cast<uint8_t>(c * 7 + r * 3);
      }
    }
  }
  // The slot as a top-down picture.
  static cv::Mat AsMat(const uint8_t* buffer) {
    const VisionState& state = State();
    // The matrix owns its pixels, so clearing the slot later does not change a picture taken
    // before.
    cv::Mat picture(state.height, state.width, CV_8UC1);
    for (int r = 0; r < state.height; ++r) {
      std::memcpy(picture.ptr(r), buffer + state.IndexOf(0, r), state.width);
    }
    return picture;
  }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

bool Equal(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first, because the pixel comparison needs matching matrices; the &&
  // stops before it otherwise.
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST_F(FilesTest, SavedBitmapIsReadByOthersAndLoadsBack) {
  uint8_t* buffer = Open(768, 575);
  Fill(buffer, 768, 575);
  const cv::Mat picture = AsMat(buffer);
  const std::string file = Path("slot.bmp");
  ASSERT_EQ(SaveBmpImage(0, file.c_str(), 0), 1);
  // The bitmap is 14 + 40 bytes of headers, 256 palette entries of 4 bytes and the pixels: 1078 +
  // 768 * 575 = 442678.
  EXPECT_EQ(fs::file_size(file), 442678u);
  // No conversion is asked for, so the type check in Equal also requires the palette to read as
  // plain grey.
  const cv::Mat read = cv::imread(file, cv::IMREAD_UNCHANGED);
  EXPECT_TRUE(Equal(read, picture));
  // The slot is cleared so that the load, and not the old contents, must bring the picture back.
  std::fill(buffer, buffer + 441600, 0);
  ASSERT_EQ(LoadBmpImage(file.c_str(), 0), 1);
  EXPECT_TRUE(Equal(AsMat(buffer), picture));
  // The folder holds the file alone: the temporary file went into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, LoadsAnotherWritersBitmapAndTopDownRows) {
  PIXORA_NEED_PICTURE(camera, "camera.png");
  const cv::Mat picture = cv::imread(camera, cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(picture.cols, 512);
  const std::string file = Path("camera.bmp");
  ASSERT_TRUE(cv::imwrite(file, picture));
  uint8_t* buffer = Open(512, 512);
  ASSERT_EQ(LoadBmpImage(file.c_str(), 0), 1);
  EXPECT_TRUE(Equal(AsMat(buffer), picture));
  // The same rows stored top-down (a negative height) load the same picture.
  ASSERT_EQ(SaveBmpImage(0, file.c_str(), 0), 1);
  std::string bytes = ReadBytes(file);
  const int32_t negative = -512;
  // The height is at byte 22, after the 14-byte file header and two 4-byte fields of the next one.
  std::memcpy(bytes.data() + 22, &negative, 4);
  // The reversal reads from a copy; taking the rows from the string being changed would mirror the
  // second half from rows already replaced. A width of 512 is a multiple of 4, so there is no
  // padding to carry along.
  std::string rows = bytes.substr(1078);
  for (int r = 0; r < 512; ++r) bytes.replace(1078 + r * 512, 512, rows, (511 - r) * 512, 512);
  WriteBytes(file, bytes);
  std::fill(buffer, buffer + 512 * 512, 0);
  ASSERT_EQ(LoadBmpImage(file.c_str(), 0), 1);
  EXPECT_TRUE(Equal(AsMat(buffer), picture));
}

TEST_F(FilesTest, RefusesFilesThatAreNotItsBitmapsAndKeepsTheSlot) {
  uint8_t* buffer = Open(64, 32);
  Fill(buffer, 64, 32);
  const std::vector<uint8_t> before(buffer, buffer + 64 * 32);
  ASSERT_EQ(SaveBmpImage(0, Path("good.bmp").c_str(), 0), 1);
  const std::string good = ReadBytes(Path("good.bmp"));
  cv::Mat grey(32, 64, CV_8UC1, cv::Scalar(9));
  cv::Mat colour(32, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat narrow(32, 60, CV_8UC1, cv::Scalar(9));
  ASSERT_TRUE(cv::imwrite(Path("png.png"), grey));
  // OpenCV picks the format from the extension, so the PNG is written under its own name and then
  // renamed. The load has to judge by the contents.
  fs::rename(Path("png.png"), Path("png.bmp"));
  ASSERT_TRUE(cv::imwrite(Path("colour.bmp"), colour));
  // The colour file is at least as large as the slot, so its size alone cannot be the reason for
  // the refusal.
  ASSERT_GE(fs::file_size(Path("colour.bmp")), 64u * 32u);
  ASSERT_TRUE(cv::imwrite(Path("narrow.bmp"), narrow));
  std::string rle = good;
  rle[14 + 16] = 1;  // BI_RLE8
  WriteBytes(Path("rle.bmp"), rle);
  // One byte is missing from the last row; the cut at 1000 bytes below ends inside the palette,
  // before byte 1078.
  WriteBytes(Path("short.bmp"), good.substr(0, good.size() - 1));
  WriteBytes(Path("thousand.bmp"), good.substr(0, 1000));
  std::string header = good;
  header[14] = 12;  // an OS/2 core header
  WriteBytes(Path("core.bmp"), header);
  std::string far = good;
  far[10] = far[11] = far[12] = far[13] = '\xff';  // the bits beyond the end of the file
  WriteBytes(Path("offset.bmp"), far);
  fs::create_directories(Path("folder.bmp"));
  ASSERT_EQ(::mkfifo(Path("pipe.bmp").c_str(), 0600), 0);  // no writer: refused, not waited on
  for (const char* name :
       {"png.bmp", "colour.bmp", "narrow.bmp", "rle.bmp", "short.bmp", "thousand.bmp", "core.bmp",
        "offset.bmp", "folder.bmp", "pipe.bmp", "missing.bmp"}) {
    EXPECT_EQ(LoadBmpImage(Path(name).c_str(), 0), 0) << name;
    // A refusal must come before the first pixel is written, so the whole slot is compared after
    // each name.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64 * 32), before) << name;
  }
  EXPECT_EQ(LoadBmpImage(Path("good.bmp").c_str(), 3), 0);  // an empty slot
  EXPECT_EQ(LoadBmpImage(nullptr, 0), 0);
}

TEST_F(FilesTest, FailedSavesKeepTheOldFile) {
  uint8_t* buffer = Open(64, 32);
  Fill(buffer, 64, 32);
  const std::string file = Path("kept.bmp");
  WriteBytes(file, "old contents");
  // Read and write for the owner with read for the group is an unusual mix for a new file, so
  // finding it again after the save shows that it was carried over.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(SaveBmpImage(0, file.c_str(), 5), 0);  // slot 5 is empty
  EXPECT_EQ(SaveFileTiff(0, 0, 4, 4, file.c_str(), 5), 0);
  EXPECT_EQ(ReadBytes(file), "old contents");
  // A folder as the target, an unwritable folder: 0 and no file.
  fs::create_directories(Path("sub"));
  EXPECT_EQ(SaveBmpImage(0, Path("sub").c_str(), 0), 0);
  EXPECT_TRUE(fs::is_directory(Path("sub")));
  fs::permissions(Path("sub"), fs::perms::owner_read | fs::perms::owner_exec);
  // The rights may not bind the user running the test, so the refusals are checked where the
  // folder really is unwritable.
  if (::access(Path("sub").c_str(), W_OK) != 0) {  // root writes anywhere
    EXPECT_EQ(SaveBmpImage(0, Path("sub/a.bmp").c_str(), 0), 0);
    EXPECT_EQ(SaveFileTiff(0, 0, 4, 4, Path("sub/a.tif").c_str(), 0), 0);
    EXPECT_FALSE(fs::exists(Path("sub/a.bmp")));
  }
  EXPECT_EQ(SaveBmpImage(0, Path("missing/a.bmp").c_str(), 0), 0);
  EXPECT_EQ(SaveBmpImage(0, (file + "/a.bmp").c_str(), 0), 0);  // below a file
  EXPECT_EQ(SaveFileTiff(0, 0, 4, 4, (file + "/a.tif").c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(Path("missing")));
  // With no slot open the save is refused too, and the old file must survive that as well.
  testing::CloseAll();
  EXPECT_EQ(SaveBmpImage(0, file.c_str(), 0), 0);
  EXPECT_EQ(ReadBytes(file), "old contents");
  // A save that replaces the file keeps its permissions.
  Open(64, 32);
  ASSERT_EQ(SaveBmpImage(0, file.c_str(), 0), 1);
  EXPECT_EQ(fs::file_size(file), 1078u + 64u * 32u);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FilesTest, ABitmapFromAPixelArrayPadsItsRows) {
  Open(6, 3);
  const uint8_t pixels[18] = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60, 7, 8, 9, 7, 8, 9};
  BitmapHeader header = MakeBitmapHeader(6, 3);
  const CDib dib(&State().palettes[0], State().headers[0], pixels, 6, 3, true);
  // Rows are filled up to a multiple of 4 bytes, so 6 pixels take 8.
  EXPECT_EQ(dib.RowBytes(), 8u);
  EXPECT_EQ(dib.ColourCount(), 256);
  EXPECT_TRUE(dib.PaletteBorrowed());
  EXPECT_EQ(dib.Bits()[8], 10);  // the second row after 2 padding bytes
  EXPECT_EQ(dib.Bits()[6], 0);
  header[32] = 16;  // colours used
  EXPECT_EQ(CDib(nullptr, header, pixels, 6, 3, false).ColourCount(), 16);
  header[32] = 0;
  // With colours used back at 0, the count follows from the bits per pixel at byte 14: 4 bits give
  // 16 colours, and 24 bits need no table.
  header[14] = 4;
  EXPECT_EQ(CDib(nullptr, header, pixels, 6, 3, false).ColourCount(), 16);
  header[14] = 24;
  EXPECT_EQ(CDib(nullptr, header, pixels, 6, 3, false).ColourCount(), 0);
  // Written whole and with a narrower width: OpenCV reads both (rows bottom-up).
  for (int width : {6, 4}) {
    const std::string file = Path("array" + std::to_string(width) + ".bmp");
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const size_t written = width == 6 ? dib.Write(out) : dib.WriteWithWidth(out, width);
    std::fclose(out);
    // The padding follows the written width: 6 pixels take 8 bytes a row and 1102 in all, 4 pixels
    // take 4 and 1090.
    EXPECT_EQ(written, 1078u + (width == 6 ? 8u : 4u) * 3u);
    EXPECT_EQ(fs::file_size(file), written);
    const cv::Mat read = cv::imread(file, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(read.cols, width);
    ASSERT_EQ(read.rows, 3);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < width; ++c) {
        // The array's first row is the bottom one in the file, so OpenCV returns it as row 2. At
        // width 4 the last two pixels of an array row are dropped, while the step through the
        // array stays 6.
        EXPECT_EQ(read.at<uint8_t>(2 - r, c), pixels[r * 6 + c]) << c << "," << r;
      }
    }
  }
}

// Reads a 1-bit TIFF file back through libtiff: its fields and its packed rows.
struct TiffFile {
  // TIFFGetField takes untyped pointers and writes the size its tag calls for, so these widths
  // must match: 32 bits for the dimensions, 16 for the small fields, float for the resolutions. A
  // file that does not open leaves them at zero.
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, orientation = 0, planar = 0,
           unit = 0;
  float xResolution = 0, yResolution = 0;
  std::vector<std::vector<uint8_t>> rows;
};

TiffFile ReadTiff(const std::string& path) {
  TiffFile result;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return result;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &result.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &result.height);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &result.bits);
  TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &result.samples);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &result.photometric);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &result.compression);
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &result.orientation);
  TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &result.planar);
  TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &result.unit);
  TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &result.xResolution);
  TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &result.yResolution);
  std::vector<uint8_t> line(TIFFScanlineSize(tiff));
  for (uint32_t r = 0; r < result.height; ++r) {
    // A failed read ends the loop early, and the number of rows then shows it.
    if (TIFFReadScanline(tiff, line.data(), r, 0) != 1) break;
    result.rows.push_back(line);
  }
  TIFFClose(tiff);
  return result;
}

TEST_F(FilesTest, TiffOfARectangleIsOneBitPerPixel) {
  uint8_t* buffer = Open(768, 575);
  Fill(buffer, 768, 575);
  // A pixel at 0 makes sure that both bit values occur in the rectangle.
  buffer[State().IndexOf(384, 287)] = 0;  // the corner pixel black
  const std::string file = Path("box.tif");
  // The rectangle from (0, 0): columns 384-393, rows 287-291.
  ASSERT_EQ(SaveFileTiff(0, 0, 10, 5, file.c_str(), 0), 1);
  const TiffFile tiff = ReadTiff(file);
  EXPECT_EQ(tiff.width, 10u);
  EXPECT_EQ(tiff.height, 5u);
  EXPECT_EQ(tiff.bits, 1);
  EXPECT_EQ(tiff.samples, 1);
  EXPECT_EQ(tiff.photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(tiff.compression, COMPRESSION_NONE);
  EXPECT_EQ(tiff.orientation, ORIENTATION_TOPLEFT);
  EXPECT_EQ(tiff.planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(tiff.unit, RESUNIT_INCH);
  EXPECT_EQ(tiff.xResolution, 96.0f);
  EXPECT_EQ(tiff.yResolution, 96.0f);
  ASSERT_EQ(tiff.rows.size(), 5u);
  const cv::Mat read = cv::imread(file, cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(read.cols, 10);
  ASSERT_EQ(read.rows, 5);
  for (int r = 0; r < 5; ++r) {
    ASSERT_EQ(tiff.rows[r].size(), 2u);
    // Ten pixels fill one byte and two bits of the next; the six bits left over must be 0.
    EXPECT_EQ(tiff.rows[r][1] & 0x3f, 0) << r;
    for (int c = 0; c < 10; ++c) {
      const bool set = buffer[State().IndexOf(384 + c, 287 + r)] != 0;
      // The leftmost pixel is the highest bit: column 9 is in byte 1, shifted down by 7 - 1 = 6.
      // Levels other than 0 count as set.
      EXPECT_EQ((tiff.rows[r][c / 8] >> (7 - c % 8)) & 1, set ? 1 : 0) << c << "," << r;
      EXPECT_EQ(read.at<uint8_t>(r, c), set ? 255 : 0) << c << "," << r;
    }
  }
}

TEST_F(FilesTest, TiffRectanglesStayInsideThePicture) {
  Open(768, 575);
  struct Case {
    int x, y, s1, s2;
    uint32_t width, height;
  };
  // Centred coordinates start at column 384, row 287. So x = 374 means column 758, and ten columns
  // would reach 768; nine are kept. An x of -390 means column -6, which is raised to 0 while the
  // width stays 10.
  const Case cases[] = {
      {374, 0, 10, 2, 9, 2},                // to the right edge: a column short
      {-384, 287, 768, 575, 767, 574},      // the whole picture: a column and a row short
      {-1000, 1000, 2000, 2000, 768, 575},  // its start raised to 0 keeps its size: cut
      {-390, 287, 10, 1, 10, 1},            // so one starting left of the picture
  };
  for (const Case& c : cases) {
    const std::string file = Path("edge.tif");
    ASSERT_EQ(SaveFileTiff(c.x, c.y, c.s1, c.s2, file.c_str(), 0), 1) << c.x;
    const TiffFile tiff = ReadTiff(file);
    EXPECT_EQ(tiff.width, c.width) << c.x << "," << c.y;
    EXPECT_EQ(tiff.height, c.height) << c.x << "," << c.y;
  }
  // A negative size is refused before a file is made.
  EXPECT_EQ(SaveFileTiff(0, 0, -5, 4, Path("none.tif").c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(Path("none.tif")));
}

}  // namespace
}  // namespace pixora

/*
 * Checks region transforms by their visible effects: FFT2 gives a handle, ViewFft shows its stored
 * half spectrum, the filters change that spectrum in place, and iFFT2 or LoadMemoryFFT2 draws into
 * the picture. The tests work on the library's shared state, so the handle a call returns depends
 * on the records still open. Expected values come from small regions worked out by hand, from the
 * picture as it was before, and from numpy through a helper script.
 */
#include "vision/library/fft.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vision/library/pixora.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

constexpr double kPi = 3.141592653589793;

class FftTest : public testing::PictureTest {
 protected:
  // FFT2 is expected to return 1 even when no record is free; a handle of 0 is then the sign that
  // none was taken. A refused region returns 0 instead, so tests of refusals call FFT2 directly.
  static int Take(int x, int y, int s1, int s2) {
    int handle = -1;
    EXPECT_EQ(FFT2(x, y, s1, s2, &handle, 0), 1);
    return handle;
  }
  // Copies the spectrum, so a test can compare it with the record after a filter has changed that
  // in place. Real and imaginary parts alternate, and a row stores columns / 2 + 1 entries: 4 rows
  // of 8 columns give 2 * 4 * 5 = 40 doubles. A handle without a record gives an empty vector.
  static std::vector<double> Spectrum(int handle) {
    const std::optional<FftView> view = ViewFft(handle);
    if (!view) return {};
    return {view->spectrum, view->spectrum + 2 * view->rows * (view->columns / 2 + 1)};
  }
  // Counts complex entries whose two parts are both exactly zero. A handle without a record also
  // counts 0, so a test has to make sure of the record by other means.
  static int ZeroEntries(int handle) {
    const std::vector<double> s = Spectrum(handle);
    int zeros = 0;
    for (size_t i = 0; i < s.size(); i += 2) zeros += s[i] == 0.0 && s[i + 1] == 0.0 ? 1 : 0;
    return zeros;
  }
};

TEST_F(FftTest, RoundTripRestoresTheRegionTwice) {
  PIXORA_NEED_PICTURE(path, "camera.png");
  ASSERT_TRUE(OpenPicture(path));
  const cv::Mat before = AsMat();
  const int handle = Take(X(100), Y(120), 256, 256);
  ASSERT_GE(handle, 1);
  // The picture is overwritten with a level of its own, so restored pixels can only come from the
  // spectrum and a write outside the region shows up as something other than 7.
  std::fill_n(State().images[0].pixels.get(), State().PixelCount(), uint8_t{7});
  // The second round shows that the inverse leaves the stored spectrum usable; an inverse that
  // worked in its place would write a different picture now.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(iFFT2(handle), 1);
    for (int r = 0; r < 512; ++r) {
      for (int c = 0; c < 512; ++c) {
        const bool inside = c >= 100 && c < 356 && r >= 120 && r < 376;
        // One level less is accepted, since a result just under a whole number loses a level when
        // it is cut to an integer.
        const int was = before.at<uint8_t>(r, c);
        if (!inside)
          ASSERT_EQ(At(c, r), 7);
        else
          ASSERT_TRUE(At(c, r) == was || At(c, r) == was - 1)
              << c << "," << r << " round " << round;
      }
    }
  }
  EXPECT_EQ(closeFFT2(handle), 1);
  EXPECT_EQ(closeFFT2(handle), 0);
  EXPECT_EQ(iFFT2(handle), 0);
}

TEST_F(FftTest, SpectrumShapeAndTheFiltersCentre) {
  OpenRandom(64, 48, 2);
  const int handle = Take(X(10), Y(10), 8, 4);
  const std::optional<FftView> view = ViewFft(handle);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->rows, 4);
  EXPECT_EQ(view->columns / 2 + 1, 5);
  // The random region must start without zero entries, or the counts below would not measure the
  // filter alone.
  ASSERT_EQ(ZeroEntries(handle), 0);
  // An inner cut of radius 1 takes the centre entry alone: row 2, column 2.
  ASSERT_EQ(HigthLowPassFilter_iFFT2(handle, 1.0, 0.0, 1, 0, 0), 1);
  const std::vector<double> s = Spectrum(handle);
  EXPECT_EQ(ZeroEntries(handle), 1);
  // Five entries are stored per row, so row 2, column 2 is entry 12 and its real part is at index
  // 24.
  EXPECT_EQ(s[2 * (2 * 5 + 2)], 0.0);
  // The outer cut with R2 = 0 leaves nothing.
  ASSERT_EQ(HigthLowPassFilter_iFFT2(handle, 0.0, 0.0, 0, 0, 1), 1);
  // All 4 * 5 = 20 stored entries are zero now.
  EXPECT_EQ(ZeroEntries(handle), 20);
}

TEST_F(FftTest, SpectrumFilters) {
  OpenRandom(64, 48, 3);
  const int a = Take(X(10), Y(10), 16, 8);
  // The two regions hold the same number of pixels but differ in shape, 16 by 8 against 8 by 16.
  // The product then returns 1 and leaves the first spectrum as it was.
  const int b = Take(X(20), Y(20), 8, 16);
  const std::vector<double> original = Spectrum(a);
  EXPECT_EQ(Multy_iFTT2(a, b), 1);
  EXPECT_EQ(Spectrum(a), original);
  // Handle 9 has no record, yet the call returns 1 because the first handle has one; with neither
  // present it returns 0.
  EXPECT_EQ(Multy_iFTT2(a, 9), 1);
  EXPECT_EQ(Multy_iFTT2(9, 10), 0);
  EXPECT_EQ(SetZeroPartialFFT2(a, 1, 2, 3, 4, 5, 6, 7, 8), 1);
  EXPECT_EQ(SetZeroPartialFFT2(9, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(Spectrum(a), original);
  // Multiplying by i four times is the identity; by 2 then 0.5 too.
  EXPECT_EQ(Filter_iFFT2(a, 0, 1, 0, 1, 2, 0, 0.5, 0), 1);
  // The arguments are four complex factors, i, i, 2 and 0.5. Their product is -1, so the spectrum
  // comes back with its sign turned.
  const std::vector<double> turned = Spectrum(a);
  for (size_t i = 0; i < original.size(); ++i) EXPECT_NEAR(turned[i], -original[i], 1e-12);
  EXPECT_EQ(ClearBelowModulFFT2(a, 0.0), 1);
  EXPECT_EQ(Spectrum(a), turned);
  // The limit is a percentage of the largest modulus: 50 clears the entries below half of it,
  // while 0 above cleared nothing.
  double largest = 0.0;
  for (size_t i = 0; i < turned.size(); i += 2)
    largest = std::max(largest, std::hypot(turned[i], turned[i + 1]));
  ASSERT_EQ(ClearBelowModulFFT2(a, 50.0), 1);
  const std::vector<double> cleared = Spectrum(a);
  for (size_t i = 0; i < turned.size(); i += 2) {
    const bool below = std::hypot(turned[i], turned[i + 1]) < largest * 0.5;
    EXPECT_EQ(cleared[i], below ? 0.0 : turned[i]);
  }
  // Squared into itself: the product of the spectrum with itself.
  const int c = Take(X(30), Y(30), 16, 8);
  const std::vector<double> z = Spectrum(c);
  EXPECT_EQ(Multy_iFTT2(c, c), 1);
  const std::vector<double> squared = Spectrum(c);
  // Indexes 2 and 3 are the real and imaginary parts of entry 1, and (x + iy) squared is x * x - y
  // * y plus 2xy times i. Both operands are the same record, so a product that stored its real
  // part too early would spoil the imaginary one.
  EXPECT_NEAR(squared[2], z[2] * z[2] - z[3] * z[3], 1e-12);
  EXPECT_NEAR(squared[3], 2 * z[2] * z[3], 1e-12);
}

TEST_F(FftTest, RefusalsTakeNoRecord) {
  EXPECT_EQ(FFT2(0, 0, 8, 8, nullptr, 0), 0);  // closed
  Open(64, 48, 100);
  int handle = -1;
  struct Case {
    int x, y, s1, s2;
  };
  // Regions must keep clear of the picture's edge: a start at 0 is refused, and so is 56 + 8 = 64,
  // the full width. A second size below 1 makes the first a radius, so radius 5 around column 5
  // fails by reaching column 0. INT_MIN is there because it cannot be negated or doubled within an
  // int.
  for (const Case& c :
       {Case{X(0), Y(10), 8, 8}, Case{X(10), Y(0), 8, 8}, Case{X(56), Y(10), 8, 8},
        Case{X(10), Y(10), -8, 8}, Case{X(10), Y(10), 0, 8}, Case{X(32), Y(24), 0, 0},
        Case{X(5), Y(24), 5, -1}, Case{X(32), Y(24), INT_MIN, 0}}) {
    // The handle is set to -1 before the call, so the 0 found afterwards was written by the
    // refusal itself.
    handle = -1;
    EXPECT_EQ(FFT2(c.x, c.y, c.s1, c.s2, &handle, 0), 0) << c.x << "," << c.y << "," << c.s1;
    EXPECT_EQ(handle, 0);
  }
  // Nothing has been taken yet, so 1 and 16 are valid numbers without a record, while 0, 17 and -1
  // lie outside the range. The null outputs must not be written for them.
  for (int h : {0, 1, 16, 17, -1}) {
    EXPECT_EQ(iFFT2(h), 0);
    EXPECT_EQ(LoadMemoryFFT2(h, 10.0), 0);
    EXPECT_EQ(ClearBelowModulFFT2(h, 5.0), 0);
    EXPECT_EQ(Filter_iFFT2(h, 1, 0, 1, 0, 1, 0, 1, 0), 0);
    EXPECT_EQ(HigthLowPassFilter_iFFT2(h, 1, 2, 1, 1, 1), 0);
    EXPECT_EQ(GetFirsts3FrequencyFFT2(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
  }
  // Sixteen records in a row is also proof that the refusals above used none up.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(Take(X(10), Y(10), 8, 8), i);
  EXPECT_EQ(Take(X(10), Y(10), 8, 8), 0);  // all in use
  EXPECT_EQ(closeFFT2(5), 1);
  // With 5 the one free record, the next transform has to reuse its number.
  EXPECT_EQ(Take(X(10), Y(10), 8, 8), 5);
}

TEST_F(FftTest, HoleLargerThanTheRingGivesAZeroSpectrum) {
  Open(64, 48, 100);
  const int handle = Take(X(32), Y(24), 10, -20);
  ASSERT_GE(handle, 1);
  // A radius of 10 makes a square of 20 by 20, stored as 20 rows of 11 entries. The hole of radius
  // 20 covers the whole ring, so no pixel enters the transform.
  EXPECT_EQ(ZeroEntries(handle), 20 * 11);
}

TEST_F(FftTest, WriteBackGoesWhereTheRegionWasRead) {
  Open(64, 48, 100);
  const int handle = Take(X(10), Y(10), 16, 8);
  // The centre moves after the transform. An inverse that worked out the region again from centred
  // coordinates would land far outside this 64 by 48 picture.
  ASSERT_EQ(SetOffsetCenterImage(1000.0, -1000.0, 0), 1);
  ASSERT_EQ(HigthLowPassFilter_iFFT2(handle, 0.0, 0.0, 0, 0, 1), 1);  // all zero
  ASSERT_EQ(iFFT2(handle), 1);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      const bool inside = c >= 10 && c < 26 && r >= 10 && r < 18;
      ASSERT_EQ(At(c, r), inside ? 0 : 100) << c << "," << r;
    }
  }
  ASSERT_EQ(LoadMemoryFFT2(handle, 10.0), 1);  // zero entries: 255, phase and modulus
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      // The drawing is 17 columns wide, one more than the region: phase and modulus take 16 / 2 +
      // 1 = 9 columns each and share column 18, so they run over 10-18 and 18-26.
      const bool inside = c >= 10 && c <= 26 && r >= 10 && r < 18;
      ASSERT_EQ(At(c, r), inside ? 255 : 100) << c << "," << r;
    }
  }
}

// Values above 255 and below 0 are limited, not wrapped.
TEST_F(FftTest, InverseIsLimitedToTheLevels) {
  Open(64, 48, 200);
  for (int c = 10; c < 18; ++c) At(c, 12) = 20;
  const int handle = Take(X(10), Y(10), 8, 8);
  // Doubling turns 200 into 400, which must stop at 255, and the row of 20 into 40, or 39 after
  // truncation.
  ASSERT_EQ(Filter_iFFT2(handle, 2.0, 0, 1, 0, 1, 0, 1, 0), 1);
  ASSERT_EQ(iFFT2(handle), 1);
  EXPECT_EQ(At(12, 10), 255);
  EXPECT_TRUE(At(12, 12) == 40 || At(12, 12) == 39) << int{At(12, 12)};
  // The filter works on the spectrum already doubled, so the total factor is -2 and 200 becomes
  // -400, limited to 0.
  ASSERT_EQ(Filter_iFFT2(handle, -1.0, 0, 1, 0, 1, 0, 1, 0), 1);
  ASSERT_EQ(iFFT2(handle), 1);
  EXPECT_EQ(At(12, 10), 0);
}

TEST_F(FftTest, LoadMemoryScalesTheLogModulus) {
  OpenRandom(64, 48, 8);
  const int handle = Take(X(10), Y(10), 16, 8);
  // Row 13 of the modulus picture, columns 18-26: the same whatever the base.
  auto modulusRow = [] {
    std::vector<int> row;
    for (int c = 18; c <= 26; ++c) row.push_back(At(c, 13));
    return row;
  };
  ASSERT_EQ(LoadMemoryFFT2(handle, 10.0), 1);
  const std::vector<int> first = modulusRow();
  // At least one of the nine pixels must lie below 255; a fully saturated row would be equal for
  // different bases without proving anything.
  EXPECT_LT(std::count(first.begin(), first.end(), 255), 9);
  // The quotient of two logarithms is the same in each base, so scaling by the largest removes it.
  // The values 0, -3, 1 and NaN are no usable bases and must still give the same picture.
  for (double base : {2.0, 0.0, -3.0, 1.0, std::nan("")}) {
    ASSERT_EQ(LoadMemoryFFT2(handle, base), 1);
    EXPECT_EQ(modulusRow(), first) << base;
  }
  // A lone pixel: every modulus equal, each 255.
  CloseCPixora(0);
  Open(64, 48, 0);
  At(10, 10) = 100;
  const int single = Take(X(10), Y(10), 16, 8);
  ASSERT_EQ(LoadMemoryFFT2(single, 10.0), 1);
  for (int c = 19; c <= 26; ++c) EXPECT_EQ(At(c, 13), 255) << c;  // 18 shows the phase
}

TEST_F(FftTest, ThreeCosinesGiveTheirThreeFrequencies) {
  Open(128, 96);
  const int rows = 64, columns = 64;
  // The amplitudes add up to 110, so the levels stay within 128 - 110 = 18 and 128 + 110 = 238 and
  // no cosine is clipped. They fall in size, which fixes the order in which the three frequencies
  // are expected.
  const double amplitude[3] = {60.0, 35.0, 15.0};
  const int frequency[3] = {5, 9, 14};
  for (int i = 0; i < rows; ++i) {
    double value = 128.0;
    for (int k = 0; k < 3; ++k)
      value += amplitude[k] * std::cos(2.0 * kPi * frequency[k] * i / rows);
    for (int j = 0; j < columns; ++j) At(20 + j, 10 + i) = static_cast<uint8_t>(std::lround(value));
  }
  const int handle = Take(X(20), Y(10), columns, rows);
  ASSERT_EQ(HigthLowPassFilter_iFFT2(handle, 1.0, 0.0, 1, 0, 0), 1);  // the mean, at the centre
  double re[3], im[3], angle[3], modulus[3];
  int column[3], row[3];
  ASSERT_EQ(
      GetFirsts3FrequencyFFT2(handle, &re[0], &im[0], &angle[0], &modulus[0], &column[0], &row[0],
                              &re[1], &im[1], &angle[1], &modulus[1], &column[1], &row[1], &re[2],
                              &im[2], &angle[2], &modulus[2], &column[2], &row[2]),
      1);
  for (int k = 0; k < 3; ++k) {
    // The pattern moves a row frequency f to rows/2 +- f and the columns to a quarter.
    EXPECT_EQ(column[k], columns / 4) << k;
    // Frequency 5 lies at row 32 - 5 = 27 or 32 + 5 = 37, the two signs of the same cosine, and
    // either is accepted.
    EXPECT_EQ(std::abs(row[k] - rows / 2), frequency[k]) << k;
    // A cosine splits its amplitude in halves between its two signs, and the column pattern + + -
    // - passes on sqrt(0.5) of that: 60 gives about 21.2. The tolerance covers the rounding of the
    // pixels to whole levels.
    EXPECT_NEAR(modulus[k], amplitude[k] / 2 * std::sqrt(0.5), 0.4) << k;
    EXPECT_NEAR(angle[k], std::atan2(im[k], re[k]) * 180.0 / kPi, 1e-12);
  }
}

// numpy's rfft2 of the sign-modulated region, divided by its size, on a rectangle and a ring.
TEST_F(FftTest, SpectrumEqualsNumpy) {
  PIXORA_NEED_PICTURE(path, "camera.png");
  const char* python = "/usr/bin/python3";
  ASSERT_EQ(::access(python, X_OK), 0) << python;
  namespace fs = std::filesystem;
  // The process number keeps test runs at the same time out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("pixora_fft_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Case {
    int left, top, s1, s2;
  };
  // The cases are a rectangle, a full disc (hole radius 0) and a ring with a hole of radius 6.
  for (const Case& c : {Case{100, 80, 64, 48}, Case{250, 260, 20, 0}, Case{250, 260, 20, -6}}) {
    ASSERT_TRUE(OpenPicture(path));
    const bool ring = c.s2 < 1;
    const int handle = Take(X(c.left), Y(c.top), c.s1, c.s2);
    ASSERT_GE(handle, 1);
    const int rows = ring ? 2 * c.s1 : c.s2, columns = ring ? 2 * c.s1 : c.s1;
    const int top = ring ? c.top - c.s1 : c.top, left = ring ? c.left - c.s1 : c.left;
    std::vector<double> region(static_cast<size_t>(rows * columns), 0.0);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < columns; ++j) {
        if (ring) {
          const int d = top + i - c.top;
          // Half the width of a circle of radius a at distance e from its centre, cut to an
          // integer, and 0 outside it: radius 20 at distance 12 gives sqrt(400 - 144) = 16.
          auto chord = [](int a, int e) {
            return a * a - e * e > 0 ? static_cast<int>(std::sqrt(a * a - e * e)) : 0;
          };
          const int e = chord(c.s1, d), h = chord(-c.s2, d);
          const int column = left + j;
          // Both ends are left out: with half width 16 the columns from left - 15 to left + 15
          // about the centre remain.
          if (column <= c.left - e || column >= c.left + e) continue;
          // The second size is negative or 0 here, so the row tests keep what lies at or beyond
          // the hole's radius, and the column tests keep what lies beside the hole in the rows
          // between.
          if (!(top + i >= c.top - c.s2 || top + i <= c.top + c.s2 || column >= c.left + h ||
                column <= c.left - h))
            continue;
        }
        // The sign changes with each row and after two columns, which moves the zero frequency to
        // rows / 2 and columns / 4.
        const double sign = (i + j / 2) % 2 != 0 ? -1.0 : 1.0;
        region[static_cast<size_t>(i * columns + j)] = At(left + j, top + i) * sign;
      }
    }
    const std::vector<double> spectrum = Spectrum(handle);
    // The unnamed stream closes at the end of the statement, so the data is on file before the
    // script starts.
    std::ofstream(folder / "input.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(region.data()),
               static_cast<std::streamsize>(region.size() * 8));
    std::ofstream(folder / "spectrum.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(spectrum.data()),
               static_cast<std::streamsize>(spectrum.size() * 8));
    const std::string command = std::string(python) + " " + PIXORA_TESTS_DIR + "/rfft2_oracle.py " +
                                folder.string() + " " + std::to_string(rows) + " " +
                                std::to_string(columns);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    CloseCPixora(0);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pixora

namespace pixora {
namespace {

// The last close frees every record and the integration's sums: a new open starts at
// handle 1 and without a running integration.
TEST_F(FftTest, LastCloseFreesRecordsAndIntegration) {
  Open(64, 48, 100);
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(Take(X(10), Y(10), 8, 8), i);
  // The fifth argument 1 starts the sums; the call with 2 after the reopening needs sums already
  // running and therefore returns 0.
  ASSERT_EQ(IntegrationOfRegion(0, 0, 5, 5, 1, 0), 1);
  ASSERT_NE(State().integration, nullptr);
  ASSERT_EQ(CloseCPixora(0), 1);
  EXPECT_EQ(State().integration, nullptr);
  EXPECT_FALSE(ViewFft(1));
  Open(64, 48, 100);
  EXPECT_EQ(IntegrationOfRegion(0, 0, 5, 5, 2, 0), 0);
  EXPECT_EQ(Take(X(10), Y(10), 8, 8), 1);
  EXPECT_EQ(Take(X(10), Y(10), 8, 8), 2);
}

}  // namespace
}  // namespace pixora

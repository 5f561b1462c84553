// Frequency-domain filtering of a region: the spectrum of a rectangle or ring on FFTW, its
// filters, its strongest terms, its picture and the inverse transform back into the slot.
#include "vision/library/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr double kPi = 3.141592653589793;

// One transform with its buffers and plans. The plans are tied to the addresses of these buffers,
// so a buffer cannot be exchanged without planning again. There is no destructor: a copy shares
// the pointers, and exactly one copy may be passed to Free.
struct FftState {
  int inUse = 0;  // 0 free, else the handle
  int slot = 0;
  bool ring = false;
  // The square's or rectangle's top-left pixel when FFT2 read it: every write-back goes
  // there, whatever the offsets have become since.
  int64_t left = 0, top = 0;
  int64_t centreColumn = 0, centreRow = 0, radius = 0, hole = 0;
  int rows = 0, columns = 0;
  fftw_plan forward = nullptr;
  fftw_plan backward = nullptr;
  // Room for the spectrum: after the forward transform it holds the backward transform's
  // copy of the spectrum, which FFTW's c2r overwrites.
  double* input = nullptr;
  // Holds the spectrum already divided by the pixel count. The filters change it in place and
  // iFFT2 leaves it intact.
  fftw_complex* spectrum = nullptr;
  double* output = nullptr;
  fftw_complex* Work() const { return reinterpret_cast<fftw_complex*>(input); }

  // The transform of real values is symmetric, so FFTW stores only half of each row plus one
  // entry: 8 columns give 5, and 7 give 4.
  int SpectrumColumns() const { return columns / 2 + 1; }
  size_t SpectrumSize() const {
    return static_cast<size_t>(rows) * static_cast<size_t>(SpectrumColumns());
  }
  // Whether a pixel of the square belongs to the ring (a rectangle takes all); a hole
  // larger than the ring leaves no pixel.
  bool Takes(int64_t column, int64_t row) const {
    // The hole is passed negated, the same form in which FFT2 receives it as size2.
    return !ring || PixelRegion(centreColumn, centreRow, radius, -hole).Contains(column, row);
  }
};

std::array<FftState, kFftRecordCount>& Records() {
  static std::array<FftState, kFftRecordCount> records;
  return records;
}

// Also handles a record that Allocate left half built and one never used, since its pointers start
// as null. The closing reset sets inUse to 0, which gives the place back to FFT2.
void Free(FftState& record) {
  if (record.forward) fftw_destroy_plan(record.forward);
  if (record.backward) fftw_destroy_plan(record.backward);
  fftw_free(record.input);
  fftw_free(record.spectrum);
  fftw_free(record.output);
  record = FftState{};
}

// The record of a handle in use, or null.
FftState* RecordOf(int handle) {
  // The range is tested before the handle is used as an index; handle 1 is the record at index 0.
  if (!State().initialised || handle < 1 || handle > kFftRecordCount) return nullptr;
  FftState& record = Records()[static_cast<size_t>(handle - 1)];
  return record.inUse ? &record : nullptr;
}

double Modulus(const fftw_complex& z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }
bool NonZero(const fftw_complex& z) { return z[0] != 0.0 || z[1] != 0.0; }

// Drops the fraction and wraps modulo 256, so -63.75 becomes -63 and then 193. The clamp comes
// first because converting a double beyond the integer's range is undefined.
uint8_t Wrapped(double value) {
  const auto whole = static_cast<int64_t>(std::trunc(std::clamp(value, -1e9, 1e9)));
  return static_cast<uint8_t>(((whole % 256) + 256) % 256);
}

// Walks the half spectrum row by row and passes each entry by reference, so a visitor can change
// it in place.
template <class Visit>
void ForEachEntry(FftState& record, Visit&& visit) {
  const int k = record.SpectrumColumns();
  for (int i = 0; i < record.rows; ++i) {
    for (int j = 0; j < k; ++j) visit(record.spectrum[static_cast<size_t>(i) * k + j], i, j);
  }
}

// Each region pixel with its entry of a real array of the record (the input, or the
// inverse transform's output) and the sign pattern's value there: -1 where the row plus half
// the column (truncated) is odd. It moves the spectrum's origin to the filters' centre.
template <class Visit>
void ForEachPixel(const FftState& record, const VisionState& state, uint8_t* pixels, double* values,
                  Visit&& visit) {
  for (int i = 0; i < record.rows; ++i) {
    const int64_t row = record.top + i;
    uint8_t* line = pixels + state.IndexOf(static_cast<int>(record.left), static_cast<int>(row));
    double* entries = values + static_cast<size_t>(i) * static_cast<size_t>(record.columns);
    // The signs repeat every 2 rows and every 4 columns. In a 64 x 64 region a constant grey
    // therefore lands at row 32, column 16, which is the centre HigthLowPassFilter_iFFT2 computes
    // as 64 / 2 and 33 / 2.
    const double rowSign = i % 2 != 0 ? -1.0 : 1.0;
    if (record.ring) {
      for (int j = 0; j < record.columns; ++j) {
        // Entries outside the ring are not visited at all, so FFT2 has to zero the input
        // beforehand and iFFT2 leaves those pixels unchanged.
        if (record.Takes(record.left + j, row))
          visit(entries[j], line[j], (j / 2) % 2 != 0 ? -rowSign : rowSign);
      }
      continue;
    }
    // Columns in fours: + + - - along the row.
    int j = 0;
    for (; j + 4 <= record.columns; j += 4) {
      visit(entries[j], line[j], rowSign);
      visit(entries[j + 1], line[j + 1], rowSign);
      visit(entries[j + 2], line[j + 2], -rowSign);
      visit(entries[j + 3], line[j + 3], -rowSign);
    }
    for (; j < record.columns; ++j)
      visit(entries[j], line[j], (j / 2) % 2 != 0 ? -rowSign : rowSign);
  }
}

// On failure the pieces already obtained stay in the record, and the caller has to pass it to
// Free.
bool Allocate(FftState& record) {
  const auto pixels = static_cast<size_t>(record.rows) * static_cast<size_t>(record.columns);
  // Sized for both uses of the buffer. With 3 rows of 5 columns there are 15 pixels, but the
  // spectrum copy takes 9 complex entries, which are 18 doubles.
  record.input = fftw_alloc_real(std::max(pixels, 2 * record.SpectrumSize()));
  record.output = fftw_alloc_real(pixels);
  record.spectrum = fftw_alloc_complex(record.SpectrumSize());
  if (!record.input || !record.output || !record.spectrum) return false;
  // FFTW takes the slowest-varying dimension first, hence rows before columns. FFTW_ESTIMATE plans
  // without touching the arrays.
  record.forward = fftw_plan_dft_r2c_2d(record.rows, record.columns, record.input, record.spectrum,
                                        FFTW_ESTIMATE);
  record.backward = fftw_plan_dft_c2r_2d(record.rows, record.columns, record.Work(), record.output,
                                         FFTW_ESTIMATE);
  return record.forward && record.backward;
}

}  // namespace

void FreeFftRecords() {
  for (FftState& record : Records()) Free(record);
}

// The view is given the address of the record's own spectrum, which closeFFT2 and FreeFftRecords
// release; it must not be used after either.
std::optional<FftView> ViewFft(int handle) {
  const FftState* record = RecordOf(handle);
  if (!record) return std::nullopt;
  return FftView{record->rows, record->columns, &record->spectrum[0][0]};
}

}  // namespace pixora

using namespace pixora;

extern "C" {

// Reads a region, transforms it and stores the record under a handle. A positive size2 means a
// rectangle with its corner at the point; otherwise size1 is the radius of a ring around the point
// and the absolute size2 its hole. The table entry is filled only once everything has succeeded.
int FFT2(int x, int y, int size1, int size2, int* handle, int slot) {
  if (handle) *handle = 0;
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  // Takes the first free place, so the number of a closed handle is given out again.
  auto free = std::find_if(Records().begin(), Records().end(),
                           [](const FftState& r) { return r.inUse == 0; });
  // A full table returns 1 with the handle left at 0, so the return value alone does not tell a
  // caller that a spectrum exists.
  if (free == Records().end()) return 1;
  FftState record;
  record.slot = *chosen;
  const PixelPoint at = ToPixel(state, *chosen, x, y);
  if (size2 <= 0) {
    const int64_t radius = std::llabs(int64_t{size1});
    // The region must stay clear of the picture's border: with radius 10 in a picture 100 wide,
    // the centre column may run from 11 to 89.
    if (radius < 1 || at.column + radius >= state.width || at.row + radius >= state.height ||
        at.column - radius <= 0 || at.row - radius <= 0)
      return 0;
    record.ring = true;
    record.centreColumn = at.column;
    record.centreRow = at.row;
    record.radius = radius;
    record.hole = std::llabs(int64_t{size2});
    record.left = at.column - radius;
    record.top = at.row - radius;
    // The square spans the offsets -radius to radius - 1, so its side is even.
    record.rows = record.columns = static_cast<int>(2 * radius);
  } else {
    if (size1 < 1 || at.column + size1 >= state.width || at.row + size2 >= state.height ||
        at.column <= 0 || at.row <= 0)
      return 0;
    record.left = at.column;
    record.top = at.row;
    record.rows = size2;
    record.columns = size1;
  }
  if (!Allocate(record)) {
    Free(record);
    return 0;
  }
  const auto index = static_cast<int>(free - Records().begin());
  record.inUse = index + 1;
  if (record.ring)
    std::fill_n(record.input, static_cast<size_t>(record.rows) * record.columns, 0.0);
  ForEachPixel(record, state, state.currentImage, record.input,
               [](double& value, uint8_t& pixel, double sign) { value = pixel * sign; });
  fftw_execute(record.forward);
  // FFTW scales neither direction, so a round trip would multiply by the pixel count. Dividing
  // here lets iFFT2 use its output as it comes.
  const double count = static_cast<double>(record.rows) * record.columns;
  ForEachEntry(record, [&](fftw_complex& z, int, int) {
    z[0] /= count;
    z[1] /= count;
  });
  *free = record;
  if (handle) *handle = record.inUse;
  return 1;
}

// Writes the region back into the slot that FFT2 read, whichever image is current now. It can be
// called again after further filtering, because the transform consumes only a copy of the
// spectrum.
int iFFT2(int handle) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  VisionState& state = State();
  uint8_t* pixels = state.images[static_cast<size_t>(record->slot)].pixels.get();
  if (!pixels) return 0;
  std::copy_n(&record->spectrum[0][0], 2 * record->SpectrumSize(), &record->Work()[0][0]);
  fftw_execute(record->backward);
  ForEachPixel(*record, state, pixels, record->output,
               [](double& value, uint8_t& pixel, double sign) {
                 // The same sign as in FFT2 is applied a second time and cancels out. The fraction
                 // is cut and the result limited to a byte: 99.7 becomes 99, and -3 becomes 0.
                 pixel = static_cast<uint8_t>(std::clamp(std::trunc(value * sign), 0.0, 255.0));
               });
  return 1;
}

int SetZeroPartialFFT2(int handle, int, int, int, int, int, int, int, int) {
  return RecordOf(handle) ? 1 : 0;
}

// Draws the spectrum over the region itself, the logarithm of the modulus to the right and the
// phase to the left, so the pixels there are replaced. The spectrum does not change.
int LoadMemoryFFT2(int handle, double base) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  VisionState& state = State();
  uint8_t* pixels = state.images[static_cast<size_t>(record->slot)].pixels.get();
  if (!pixels) return 0;
  // The base cancels out of the scaling; one that has no logarithm above 0 counts as 10.
  const double scale = base > 1.0 && std::isfinite(base) ? std::log10(base) : 1.0;
  auto log = [&](double v) { return std::log10(v) / scale; };
  double largest = 0.0, smallest = 1e31;
  ForEachEntry(*record, [&](fftw_complex& z, int, int) {
    if (!NonZero(z)) return;
    largest = std::max(largest, Modulus(z));
    smallest = std::min(smallest, Modulus(z));
  });
  auto put = [&](int64_t column, int64_t row, uint8_t value) {
    if (record->Takes(column, row))
      pixels[state.IndexOf(static_cast<int>(column), static_cast<int>(row))] = value;
  };
  // Stays 0 when the non-zero entries share one modulus or there are none; the modulus half is
  // then all 255 and no division by zero occurs.
  const double range = largest > smallest ? log(largest) - log(smallest) : 0.0;
  ForEachEntry(*record, [&](fftw_complex& z, int i, int k) {
    uint8_t value = 255;
    // The smallest modulus maps to 0. With moduli from 1 to 1000, an entry of 10 gives 255 * 1 / 3
    // = 85.
    if (NonZero(z) && range > 0.0)
      value = Wrapped(255.0 * (log(Modulus(z)) - log(smallest)) / range);
    put(record->left + record->columns / 2 + k, record->top + i, value);
  });
  // The phase is drawn second and wins where the halves meet: with 64 columns, both passes write
  // the column at offset 32.
  ForEachEntry(*record, [&](fftw_complex& z, int i, int k) {
    const uint8_t value = NonZero(z) ? Wrapped(std::atan2(z[1], z[0]) * 255.0 / (2.0 * kPi)) : 255;
    put(record->left + k, record->top + i, value);
  });
  return 1;
}

int closeFFT2(int handle) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  Free(*record);
  return 1;
}

// Multiplies every entry by the four complex factors a + bi, c + di, e + fi and g + hi in turn. An
// unused factor must be 1, 0, since a pair 0, 0 clears the whole spectrum. The picture changes
// only when iFFT2 is called.
int Filter_iFFT2(int handle, double a, double b, double c, double d, double e, double f, double g,
                 double h) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  for (const auto& factor : {std::pair{a, b}, std::pair{c, d}, std::pair{e, f}, std::pair{g, h}}) {
    const double p = factor.first, q = factor.second;
    ForEachEntry(*record, [&](fftw_complex& z, int, int) {
      // Both parts are computed before either is stored, because each needs the old values.
      const double re = z[0] * p - z[1] * q;
      const double im = z[1] * p + z[0] * q;
      z[0] = re;
      z[1] = im;
    });
  }
  return 1;
}

// Clears up to three zones around the centre: inside r1, inside r2 but outside r1, and outside r2.
// Setting only outerCut keeps the low frequencies, while only innerCut removes them.
int HigthLowPassFilter_iFFT2(int handle, double r1, double r2, int innerCut, int ringCut,
                             int outerCut) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  const int centreRow = record->rows / 2;
  const int centreColumn = record->SpectrumColumns() / 2;
  auto inside = [&](double radius, int i, int k) {
    const double dy = i - centreRow;
    const double square = radius * radius - dy * dy;
    // Half the disc's width in this row, with the fraction cut. For radius 5 and a row 3 from the
    // centre, the square is 16 and half is 4, so the 7 columns nearer than 4 count as inside.
    const double half = square > 0.0 ? std::trunc(std::sqrt(square)) : 0.0;
    return centreRow - radius < i && i < centreRow + radius && centreColumn - half < k &&
           k < centreColumn + half;
  };
  ForEachEntry(*record, [&](fftw_complex& z, int i, int k) {
    const bool disc1 = inside(r1, i, k), disc2 = inside(r2, i, k);
    if ((innerCut && disc1) || (ringCut && disc2 && !disc1) || (outerCut && !disc2))
      z[0] = z[1] = 0.0;
  });
  return 1;
}

// The product replaces the spectrum of the first handle, and the second keeps its own. Only two
// unusable handles give 0; one unusable handle or differing sizes give 1 with nothing multiplied.
int Multy_iFTT2(int handleA, int handleB) {
  FftState* a = RecordOf(handleA);
  FftState* b = RecordOf(handleB);
  if (!a && !b) return 0;
  if (!a || !b || a->rows != b->rows || a->columns != b->columns) return 1;
  for (size_t index = 0; index < a->SpectrumSize(); ++index) {
    // Local copies also keep the result right when both handles are the same and the spectrum is
    // multiplied by itself.
    const double ar = a->spectrum[index][0], ai = a->spectrum[index][1];
    const double br = b->spectrum[index][0], bi = b->spectrum[index][1];
    a->spectrum[index][0] = ar * br - ai * bi;
    a->spectrum[index][1] = ai * br + ar * bi;
  }
  return 1;
}

int GetFirsts3FrequencyFFT2(int handle, double* re1, double* im1, double* angle1, double* modulus1,
                            int* column1, int* row1, double* re2, double* im2, double* angle2,
                            double* modulus2, int* column2, int* row2, double* re3, double* im3,
                            double* angle3, double* modulus3, int* column3, int* row3) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  struct Out {
    double *re, *im, *angle, *modulus;
    int *column, *row;
  };
  const Out outs[3] = {{re1, im1, angle1, modulus1, column1, row1},
                       {re2, im2, angle2, modulus2, column2, row2},
                       {re3, im3, angle3, modulus3, column3, row3}};
  // Each pass looks only strictly below the modulus found before it, so equal moduli are reported
  // once: 9, 9, 7, 4 yields 9, 7 and 4. Among equals the first in row order is taken.
  double ceiling = INFINITY;
  for (const Out& out : outs) {
    const fftw_complex* best = nullptr;
    int bestRow = 0, bestColumn = 0;
    double bestModulus = 0.0;
    ForEachEntry(*record, [&](fftw_complex& z, int i, int k) {
      const double modulus = Modulus(z);
      if (!NonZero(z) || modulus >= ceiling || (best && modulus <= bestModulus)) return;
      best = &z;
      bestModulus = modulus;
      bestRow = i;
      bestColumn = k;
    });
    const double re = best ? (*best)[0] : 0.0, im = best ? (*best)[1] : 0.0;
    // Any output pointer may be null. A pass that finds nothing writes zeros.
    if (out.re) *out.re = re;
    if (out.im) *out.im = im;
    if (out.angle) *out.angle = best ? std::atan2(im, re) * 180.0 / kPi : 0.0;
    if (out.modulus) *out.modulus = bestModulus;
    if (out.column) *out.column = bestColumn;
    if (out.row) *out.row = bestRow;
    if (best)
      ceiling = bestModulus;
    else
      ceiling = 0.0;  // nothing below: the later passes find nothing either
  }
  return 1;
}

// Takes two passes because the limit depends on the largest modulus. With 200 as the largest and
// 10 percent, the limit is 20: entries below it become zero and an entry at the limit stays.
int ClearBelowModulFFT2(int handle, double percent) {
  FftState* record = RecordOf(handle);
  if (!record) return 0;
  double largest = 0.0;
  ForEachEntry(*record, [&](fftw_complex& z, int, int) {
    if (NonZero(z)) largest = std::max(largest, Modulus(z));
  });
  const double limit = largest * percent * 0.01;
  ForEachEntry(*record, [&](fftw_complex& z, int, int) {
    if (NonZero(z) && Modulus(z) < limit) z[0] = z[1] = 0.0;
  });
  return 1;
}

}  // extern "C"
